/*
 * Turns an HTML page of the office folder into readable text, and reads such files within a byte
 * limit. Script and style blocks go first, because once the tags are dropped their contents could
 * not be told from prose. Tags are dropped next, then entities are decoded, so that a written
 * "&lt;b&gt;" stays in the text as "<b>" instead of vanishing as a tag. Line folding comes last,
 * since it tidies the line breaks that block tags leave behind. The steps are pure functions that
 * share no state.
 */
#include "agent/file_text.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <optional>

#include "base/text.hpp"
#include "files/fileops.hpp"

namespace orvel {

namespace {

// ---- HTML helpers ------------------------------------------------------------------------------------

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects a name already in lower case. Opening and closing tags of these elements both become a
// line break, so "<p>x</p>" gives a line break on each side of x.
bool is_block_name(std::string_view name) {
    static const std::array<std::string_view, 23> names = {
        "p",  "br", "li", "tr", "h1",  "h2",  "h3",   "h4",   "h5",    "h6",    "ul",      "ol",
        "hr", "div", "pre", "head", "table", "thead", "tbody", "title", "section", "article", "blockquote"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string drop_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            out += text[i++];
            continue;
        }
        std::size_t close = text.find('>', i + 1);
        if (close == std::string_view::npos) break;  // a tag still open at the end is dropped
        // Leading slashes are skipped so that "</p>" is read as "p", and the name stops at the
        // first character that is no letter or digit: "<br/>" gives "br". A comment or doctype has
        // an empty name here and adds no line break.
        std::size_t j = i + 1;
        while (j < close && text[j] == '/') ++j;
        std::string name;
        while (j < close && is_ascii_alnum(text[j])) name += ascii_lower(text[j++]);
        if (is_block_name(name)) out += '\n';
        i = close + 1;
    }
    return out;
}

void append_code_point(std::string& out, std::uint32_t code) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    // U8_APPEND reports a code point it cannot encode through `error`, and nothing is then
    // appended. Four bytes are the longest UTF-8 sequence.
    U8_APPEND(buffer, length, 4, static_cast<UChar32>(code), error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// Takes the reference without "&" and ";". "#233" and "#xE9" (14 * 16 + 9) both give 233.
// Surrogates and values past the last code point are refused, which leaves the reference in the
// text as written.
std::optional<std::uint32_t> numeric_reference(std::string_view name) {
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t code = 0;  // at most 9 digits: no overflow
    for (char c : digits) {
        int value = (c >= '0' && c <= '9') ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
        if (value < 0) return std::nullopt;
        code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(value);
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return static_cast<std::uint32_t>(code);
}

std::optional<std::string> decode_entity(std::string_view name) {
    if (name == "lt") return "<";
    if (name == "gt") return ">";
    if (name == "amp") return "&";
    if (name == "quot") return "\"";
    if (name == "apos" || name == "#39") return "'";
    if (name == "nbsp") return " ";
    if (auto code = numeric_reference(name)) {
        std::string out;
        append_code_point(out, *code);
        return out;
    }
    return std::nullopt;
}

// One pass, never decoding its own output: "&amp;lt;" becomes "&lt;" and stays so.
std::string decode_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        std::size_t semicolon = text.find(';', i + 1);
        if (semicolon != std::string_view::npos) {
            std::string_view name = text.substr(i + 1, semicolon - i - 1);
            // The limit of 10 bytes is what bounds numeric_reference to 9 digits after the "#";
            // raising it would call for an overflow check there.
            if (!name.empty() && name.size() <= 10) {
                if (auto decoded = decode_entity(name)) {
                    out += *decoded;
                    i = semicolon + 1;
                    continue;
                }
            }
        }
        // Only the "&" is consumed, so a reference further on is still found. In "A & B &lt;" the
        // first "&" pairs with the only semicolon and fails as " B &lt", then the scan reaches
        // "&lt;" and decodes it.
        out += '&';
        ++i;
    }
    return out;
}

// Trims each line and keeps one empty line out of a run: "a", "", "", " b" becomes "a", "", "b".
// Each kept line gets a line break, the last one included, which html_to_text trims off.
std::string fold_lines(std::string_view text) {
    std::string out;
    bool previous_empty = false;  // the start counts as after a non-empty line
    std::size_t start = 0;
    // Start may equal the size, so that the piece after a final line break is handled as a line
    // too.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(start, end - start);
        if (end < text.size() && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string line = trim_unicode(raw);
        if (!line.empty()) {
            out += line;
            out += '\n';
            previous_empty = false;
        } else {
            if (!previous_empty) out += '\n';
            previous_empty = true;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

Result<std::string> read_office_folder_text(const OfficeClient& office, std::string_view path, std::size_t max_bytes) {
    auto resolved = resolve_in_workdir(office.working_dir, path);
    if (!resolved.ok()) return fail(resolved.error_text());
    auto file = open_workdir_file(office.working_dir, path);
    if (!file.ok()) {
        if (file.error().is_outside()) return fail(file.error_text());
        return fail("lecture impossible : " + file.error_text());
    }
    auto bytes = file->read_bytes(max_bytes);
    if (!bytes.ok()) return fail("lecture impossible : " + bytes.error_text());
    // A full buffer may have stopped in the middle of a character. A shorter read reached the end
    // of the file, so a broken last character there is left for the UTF-8 check to refuse.
    if (bytes->size() == max_bytes) drop_cut_character(*bytes);
    if (!is_valid_utf8(*bytes)) return fail("lecture impossible : stream did not contain valid UTF-8");
    return std::move(bytes).value();
}


// ---- HTML ------------------------------------------------------------------------------------

std::string remove_element_blocks(std::string_view text, std::string_view name) {
    // Lower-casing touches ASCII bytes only and keeps the length, so positions found in `lower`
    // are valid in `text`.
    std::string lower(text);
    for (char& c : lower) c = ascii_lower(c);
    // Appended piece by piece: g++ 12's optimiser warns (-Wrestrict) about "<" + std::string.
    std::string opening = "<";
    opening += name;
    std::string closing = "</";
    closing += name;
    closing += '>';
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = lower.find(opening, pos);
        if (open == std::string::npos) {
            out.append(text.substr(pos));
            return out;
        }
        std::size_t after = open + opening.size();
        char next = after < text.size() ? text[after] : '\0';
        // The name must end here, otherwise "<styled>" would count as "<style". Such a near match
        // is copied out and the search goes on behind it.
        if (after >= text.size() || !(next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f' ||
                                      next == '\v' || next == '/' || next == '>')) {
            out.append(text.substr(pos, after - pos));
            pos = after;
            continue;
        }
        out.append(text.substr(pos, open - pos));
        std::size_t tag_end = text.find('>', after);
        if (tag_end == std::string_view::npos) {
            out.append(text.substr(open));
            return out;
        }
        std::size_t close = lower.find(closing, tag_end + 1);
        // A block that is never closed takes the rest of the text with it, as happens when the
        // byte limit cuts a page inside a script.
        if (close == std::string::npos) return out;
        pos = close + closing.size();
    }
}

std::string html_to_text(std::string_view html) {
    std::string text = remove_element_blocks(remove_element_blocks(html, "script"), "style");
    text = fold_lines(decode_entities(drop_tags(text)));
    return std::string(trim_end_unicode(text));
}

Result<std::string> extract_file_text(const AgentContext& context, std::string_view path) {
    if (!context.office) return fail(NO_OFFICE_FOLDER_TEXT);
    std::string html = TRY(read_office_folder_text(*context.office, path, HTML_MAX_BYTES));
    std::string text = html_to_text(html);
    // The notice is a success, not an error: the file was read but has nothing to show.
    if (is_blank_unicode(text)) {
        return "[Aucun texte extractible dans « " + std::string(path) +
               " » après retrait du script/CSS embarqué : ce fichier ne contient peut-être que du contenu généré "
               "dynamiquement.]";
    }
    return text;
}

}  // namespace orvel
