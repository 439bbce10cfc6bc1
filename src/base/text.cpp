/*
 * Scans UTF-8 with ICU to trim, lower-case, check, measure and repair text, and adds small helpers
 * for escapes, patterns, system errors and prefixes. The forward scans share next_code_point,
 * which passes an invalid sequence in one step, so counting, cutting and repairing agree on where
 * characters begin. ICU offsets are int32_t, hence the conversions from size_t. The one-ended
 * trims return views into the caller's bytes, which must outlive them.
 */
#include "base/text.hpp"

#include <cctype>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace orvel {

namespace {

// Decodes the code point at `i`; false on an invalid sequence (then `i` moves past it).
bool next_code_point(std::string_view s, int32_t& i, UChar32& c) {
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    return c >= 0;
}

}  // namespace

std::string_view trim_start_unicode(std::string_view text) {
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t i = begin;
        UChar32 c;
        // `i` reads one character ahead, and `begin` follows once that character proves to be
        // white space. An invalid sequence counts as text and ends the trim.
        if (!next_code_point(text, i, c) || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    return text.substr(static_cast<size_t>(begin));
}

std::string_view trim_end_unicode(std::string_view text) {
    int32_t end = static_cast<int32_t>(text.size());
    while (end > 0) {
        int32_t i = end;
        UChar32 c;
        // U8_PREV moves `i` back to the start of the preceding character, so `end` stays on a
        // character boundary.
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return text.substr(0, static_cast<size_t>(end));
}

std::string trim_unicode(std::string_view text) { return std::string(trim_end_unicode(trim_start_unicode(text))); }

std::string lower_unicode(std::string_view text) {
    std::string out;
    // The length can change: U+0130 takes two bytes and becomes "i" plus a combining dot, three
    // bytes. Invalid sequences come out as U+FFFD.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool is_blank_unicode(std::string_view text) { return trim_unicode(text).empty(); }

bool is_valid_utf8(std::string_view bytes) {
    int32_t i = 0, n = static_cast<int32_t>(bytes.size());
    while (i < n) {
        UChar32 c;
        if (!next_code_point(bytes, i, c)) return false;
    }
    return true;
}

size_t utf8_length(std::string_view text) {
    size_t count = 0;
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        // The result is ignored on purpose: a cut-short E2 82 counts once, like the single U+FFFD
        // to_valid_utf8 writes for it.
        next_code_point(text, i, c);
        ++count;
    }
    return count;
}

size_t utf8_prefix(std::string_view text, size_t count) {
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    // For "été" and a count of 2, `i` goes 0, 2, 3, so the cut falls after the "t".
    for (size_t k = 0; k < count && i < n; ++k) {
        UChar32 c;
        next_code_point(text, i, c);
    }
    return static_cast<size_t>(i);
}

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // A replacement takes three bytes and may stand for one: 61 FF 62 grows from 3 bytes to 5. The
    // spare 8 cover four of these.
    out.reserve(bytes.size() + 8);
    int32_t i = 0, n = static_cast<int32_t>(bytes.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        if (next_code_point(bytes, i, c))
            out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        else
            out.append("\xEF\xBF\xBD");
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Decoded bytes are not read again: "%2541" gives "%41", since 2 * 16 + 5 is 37, the
            // code of '%'.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto it = values.begin();
    size_t pos = 0;
    while (pos < pattern.size()) {
        auto hole = pattern.find("{}", pos);
        // Once the values run out, remaining holes stay as written: "a {} b {}" with x alone gives
        // "a x b {}". Only the pattern is searched, so a "{}" inside a value is not filled.
        if (hole == std::string_view::npos || it == values.end()) {
            out.append(pattern.substr(pos));
            break;
        }
        out.append(pattern.substr(pos, hole - pos));
        out.append(*it++);
        pos = hole + 2;
    }
    return out;
}

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    // Only `text` is lowered, so a capital in `prefix` cannot match. The unsigned cast is needed
    // because std::tolower is undefined for negative characters.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace orvel
