/*
 * Texts and queries pass through the same normalization and the same splitter, `for_each_token`,
 * so a term and a token can be matched by comparing bytes. A query becomes a list of terms through
 * `query_terms`; a passage is scored against them from its raw text, or from a token stream made
 * beforehand, which saves normalizing it again. Both routes count with `count_term` and sum with
 * `score_of_counts`, so they give the same score for the same passage. The vector similarity at
 * the end is independent of all this.
 */
#include "documents/keywords.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

namespace orvel::rag {

// Entries are compared byte for byte with normalized tokens, so a new one must be lower-case and
// without accents or it never matches. Elided words need their stem here: "qu'il" splits at the
// apostrophe into "qu" and "il", and both are listed.
const std::vector<std::string_view> KEYWORD_STOP_WORDS{
    "au",   "aux",   "avec",   "ce",    "ces",     "cet",     "cette",    "dans",  "de",    "des",   "du",
    "elle", "en",    "est",    "et",    "il",      "ils",     "je",       "la",    "le",    "les",   "leur",
    "leurs", "lui",  "ma",     "mais",  "me",      "mes",     "mon",      "ne",    "nos",   "notre", "nous",
    "on",   "ou",    "par",    "pas",   "pour",    "qu",      "que",      "qui",   "sa",    "se",    "ses",
    "son",  "sont",  "sur",    "ta",    "te",      "tes",     "ton",      "tu",    "un",    "une",   "vos",
    "votre", "vous", "y",      "a",     "l",       "d",       "s",        "n",     "c",     "j",     "m",
    "t",    "quel",  "quelle", "quels", "quelles", "comment", "combien",  "quand", "the",   "of",    "and",
    "to",   "in",    "is",     "for"};

namespace {

// The folded form of U+00E0..U+00FF; 0 where the letter stays.
constexpr char LATIN1_FOLD[32] = {
    'a', 'a', 'a', 'a', 'a', 'a', 0,   'c',  // à á â ã ä å æ ç
    'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // è é ê ë ì í î ï
    0,   'n', 'o', 'o', 'o', 'o', 'o', 0,    // ð ñ ò ó ô õ ö ÷
    0,   'u', 'u', 'u', 'u', 'y', 0,   'y',  // ø ù ú û ü ý þ ÿ
};

void append_code_point(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    // The macro checks neither bounds nor validity; the buffer has room for the longest UTF-8 form
    // of a code point.
    U8_APPEND_UNSAFE(buffer, length, c);
    out.append(buffer, static_cast<size_t>(length));
}

void append_folded(std::string& out, UChar32 c) {
    // Expects a letter already in lower case, as the table starts at U+00E0. For é, U+00E9, the
    // index is 9 and gives 'e'; a 0 entry fails the test and the letter is written unchanged.
    if (c >= 0xE0 && c <= 0xFF && LATIN1_FOLD[c - 0xE0]) {
        out.push_back(LATIN1_FOLD[c - 0xE0]);
        return;
    }
    append_code_point(out, c);
}

// Reads the code point at `i` and moves past it; an invalid sequence reads as U+FFFD.
UChar32 next_code_point(std::string_view text, size_t& i) {
    UChar32 c = 0;
    int32_t at = static_cast<int32_t>(i);
    // The macro moves forward even over an ill-formed sequence, which is what lets the calling
    // loops end on any input. It needs `i` to be below the text's size.
    U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
    i = static_cast<size_t>(at);
    return c < 0 ? 0xFFFD : c;
}

bool is_token_character(UChar32 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(c);
    // Number characters outside the alphabetic property still belong to a token, so "m²" stays one
    // token.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

template <class Visit>
void for_each_token(std::string_view normalized, Visit visit) {
    // `start` is the offset of the open token, or npos between tokens. The views given to `visit`
    // point into `normalized` and live no longer than its bytes.
    size_t i = 0;
    size_t start = std::string_view::npos;
    while (i < normalized.size()) {
        const size_t at = i;
        const unsigned char byte = static_cast<unsigned char>(normalized[i]);
        // ASCII bytes skip the decoder, but both branches must advance `i`. U+FFFD is not a token
        // character, so an invalid byte separates tokens.
        const bool inside = byte < 0x80 ? (++i, is_token_character(byte)) : is_token_character(next_code_point(normalized, i));
        if (inside && start == std::string_view::npos) start = at;
        if (!inside && start != std::string_view::npos) {
            visit(normalized.substr(start, at - start));
            start = std::string_view::npos;
        }
    }
    // A token that reaches the end of the text has no separator after it to close it in the loop.
    if (start != std::string_view::npos) visit(normalized.substr(start));
}

size_t character_count(std::string_view text) {
    size_t count = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped: "œu" has three bytes and counts
    // as 2.
    for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

void count_term(std::string_view token, const std::vector<std::string>& terms, std::vector<uint64_t>& counts) {
    // `counts` runs parallel to `terms` and must have its size. The match is on the beginning of
    // the token: "contrats" raises the count of "contrat" and, if it is also a term, that of
    // "contrats".
    for (size_t t = 0; t < terms.size(); ++t)
        if (token.size() >= terms[t].size() && token.compare(0, terms[t].size(), terms[t]) == 0) ++counts[t];
}

KeywordScore score_of_counts(const std::vector<uint64_t>& counts) {
    KeywordScore score;
    for (uint64_t count : counts) {
        // Counts of 3, 0 and 1 give `terms_found` 2 and `matches` 4.
        score.terms_found += count > 0;
        score.matches += count;
    }
    return score;
}

}  // namespace

std::string normalize_for_keywords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
            ++i;
            continue;
        }
        const UChar32 c = next_code_point(text, i);
        if (c < 0xC0) {
            append_code_point(out, c);
        } else if (c == 0x130) {
            // The one letter whose full lower-case mapping is two characters: i and a combining dot.
            out += "i\xCC\x87";
        } else {
            // Lower-casing comes first because the fold table knows only small letters: É becomes
            // é, then e. It also brings Ÿ, U+0178, into the table's range as ÿ.
            append_folded(out, u_tolower(c));
        }
    }
    return out;
}

std::vector<std::string_view> keyword_tokens(std::string_view normalized) {
    std::vector<std::string_view> tokens;
    for_each_token(normalized, [&](std::string_view token) { tokens.push_back(token); });
    return tokens;
}

std::string token_stream(std::string_view normalized) {
    std::string stream;
    for_each_token(normalized, [&](std::string_view token) {
        if (!stream.empty()) stream.push_back(' ');
        stream.append(token);
    });
    return stream;
}

std::vector<std::string> query_terms(std::string_view query) {
    // The tokens are views into this local string, so the terms kept below are copies.
    const std::string normalized = normalize_for_keywords(query);
    std::vector<std::string> terms;
    for_each_token(normalized, [&](std::string_view token) {
        // Counted in characters, not bytes: "œ" takes two bytes but is dropped as a single
        // character.
        if (character_count(token) < 2) return;
        if (std::find(KEYWORD_STOP_WORDS.begin(), KEYWORD_STOP_WORDS.end(), token) != KEYWORD_STOP_WORDS.end()) return;
        // Duplicates are judged after folding, so "Résumé resume" yields one term and a repeated
        // word does not weigh twice in the score.
        if (std::find(terms.begin(), terms.end(), token) != terms.end()) return;
        terms.emplace_back(token);
    });
    return terms;
}

KeywordScore keyword_score_of_stream(const std::vector<std::string>& terms, std::string_view stream) {
    if (terms.empty()) return {};
    std::vector<uint64_t> counts(terms.size(), 0);
    size_t start = 0;
    while (start < stream.size()) {
        size_t end = stream.find(' ', start);
        if (end == std::string_view::npos) end = stream.size();
        count_term(stream.substr(start, end - start), terms, counts);
        // Steps over the single space. For "devis signe" the tokens are [0,5) and [6,11); the last
        // one sets `start` to 12, past the end, which stops the loop.
        start = end + 1;
    }
    return score_of_counts(counts);
}

KeywordScore keyword_score(const std::vector<std::string>& terms, std::string_view text) {
    if (terms.empty()) return {};
    const std::string normalized = normalize_for_keywords(text);
    std::vector<uint64_t> counts(terms.size(), 0);
    for_each_token(normalized, [&](std::string_view token) { count_term(token, terms, counts); });
    return score_of_counts(counts);
}

float cosine_similarity(const std::vector<float>& q, const float* v, std::size_t v_size) {
    // The length test must precede the loop, which reads `v` at each index of `q`.
    if (q.empty() || v_size != q.size()) return 0.0f;
    float dot = 0.0f, qq = 0.0f, vv = 0.0f;
    for (size_t i = 0; i < q.size(); ++i) {
        dot += q[i] * v[i];
        qq += q[i] * q[i];
        vv += v[i] * v[i];
    }
    // A zero vector has no direction and would make the division 0/0. Otherwise, {3,4} and {4,3}
    // give 24 / (5 × 5) = 0.96.
    if (qq == 0.0f || vv == 0.0f) return 0.0f;
    return dot / (std::sqrt(qq) * std::sqrt(vv));
}

}  // namespace orvel::rag
