#pragma once
// The keyword side of the document search: the accent-folded lower-case form of a text, its
// tokens, the terms of a query, the count of query terms found in a passage, and the cosine
// similarity of two embedding vectors.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::rag {

// The 81 words never used as query terms, compared with normalised tokens.
extern const std::vector<std::string_view> KEYWORD_STOP_WORDS;

// Each character lower-cased ("A"-"Z" to "a"-"z", U+0080-U+00BF unchanged, from U+00C0 the full
// Unicode lower-case mapping), then the Latin-1 accented letters folded to their base letter
// (à→a, ç→c, é→e, ..., ÿ→y); æ, ð, ø, þ, œ, ß and the rest stay as they are. Invalid UTF-8 bytes
// read as U+FFFD.
std::string normalize_for_keywords(std::string_view text);

// The tokens of a normalised text: maximal runs of Unicode alphabetic or numeric characters and
// "_", left to right.
std::vector<std::string_view> keyword_tokens(std::string_view normalized);

// The tokens of a normalised text joined by single spaces (no token holds a space): the form the
// search keeps in memory and scans.
std::string token_stream(std::string_view normalized);

// The distinct tokens of the normalised query of 2 characters or more that are not stop words,
// in order of first appearance.
std::vector<std::string> query_terms(std::string_view query);

struct KeywordScore {
    uint64_t terms_found = 0;  // terms that begin at least one token
    uint64_t matches = 0;      // tokens beginning with a term, summed over the terms
};

// The score of a passage given as its token stream.
KeywordScore keyword_score_of_stream(const std::vector<std::string>& terms, std::string_view stream);
// The score of a passage text as stored.
KeywordScore keyword_score(const std::vector<std::string>& terms, std::string_view text);

// Dot product over the square roots of both sums of squares, all sums in 32-bit floats in index
// order; 0 when q is empty, the lengths differ or a sum of squares is 0.
float cosine_similarity(const std::vector<float>& q, const float* v, std::size_t v_size);
inline float cosine_similarity(const std::vector<float>& q, const std::vector<float>& v) {
    return cosine_similarity(q, v.data(), v.size());
}

}  // namespace orvel::rag
