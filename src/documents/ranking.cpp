/*
 * Turns per-passage similarity and keyword counts into one search order, returned as indices into
 * the caller's candidate vector, which is never reordered. Both fuse_rankings and top_fused start
 * from fused_scores, which sorts the candidates once per criterion and adds up a share for each
 * position reached. Only positions count in the sum, so the two criteria need no common scale. No
 * state is kept between calls.
 */
#include "documents/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvel::rag {

namespace {

// Highest first, a value that is not a number last; false for two equal keys.
bool ranks_before(float a, float b) {
    // With a plain a > b, NaN would tie with every number, which breaks the strict weak ordering
    // that std::sort requires.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

// Distinct terms outweigh repetition: 2 terms with 2 matches go before 1 term with 50 matches.
bool keyword_before(const RankedCandidate& a, const RankedCandidate& b) {
    if (a.terms_found != b.terms_found) return a.terms_found > b.terms_found;
    return a.matches > b.matches;
}

// The position counts from zero, hence the + 1: the first place gives 1/61, the third 1/63.
float contribution(std::size_t position) {
    return 1.0f / static_cast<float>(position + RRF_K + 1);
}

std::vector<std::size_t> all_indices(std::size_t count) {
    std::vector<std::size_t> indices(count);
    std::iota(indices.begin(), indices.end(), 0);
    return indices;
}

// The fused score of every candidate.
std::vector<float> fused_scores(const std::vector<RankedCandidate>& candidates) {
    std::vector<float> fused(candidates.size(), 0.0f);
    const std::vector<std::size_t> semantic = sort_by_similarity(candidates);
    for (std::size_t r = 0; r < semantic.size(); ++r) fused[semantic[r]] += contribution(r);
    std::vector<std::size_t> with_terms;
    // A candidate without a term gets no keyword share but keeps its similarity share. First by
    // similarity and third by keywords gives 1/61 + 1/63, about 0.0323, against 0.0164 for first
    // by similarity alone.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].terms_found > 0) with_terms.push_back(i);
    const std::vector<std::size_t> keyword = sort_by_keyword_score(candidates, std::move(with_terms));
    for (std::size_t r = 0; r < keyword.size(); ++r) fused[keyword[r]] += contribution(r);
    return fused;
}

}  // namespace

std::vector<std::size_t> sort_by_similarity(const std::vector<RankedCandidate>& candidates) {
    std::vector<std::size_t> indices = all_indices(candidates.size());
    // Unstable sort with the index as the last key: the same order as a stable sort, faster.
    std::sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
        const float x = candidates[a].similarity, y = candidates[b].similarity;
        if (ranks_before(x, y)) return true;
        if (ranks_before(y, x)) return false;
        return a < b;
    });
    return indices;
}

std::vector<std::size_t> sort_by_keyword_score(const std::vector<RankedCandidate>& candidates,
                                               std::vector<std::size_t> indices) {
    std::stable_sort(indices.begin(), indices.end(),
                     [&](std::size_t a, std::size_t b) { return keyword_before(candidates[a], candidates[b]); });
    return indices;
}

std::vector<std::size_t> sort_by_fused_score(const std::vector<float>& fused) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < fused.size(); ++i)
        if (fused[i] > 0.0f) indices.push_back(i);
    std::stable_sort(indices.begin(), indices.end(),
                     [&](std::size_t a, std::size_t b) { return ranks_before(fused[a], fused[b]); });
    return indices;
}

std::vector<std::size_t> fuse_rankings(const std::vector<RankedCandidate>& candidates) {
    return sort_by_fused_score(fused_scores(candidates));
}

std::vector<std::size_t> top_fused(const std::vector<RankedCandidate>& candidates, std::size_t count) {
    const std::vector<float> fused = fused_scores(candidates);
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < fused.size(); ++i)
        if (fused[i] > 0.0f) indices.push_back(i);
    // The clamp keeps the middle iterator below within the vector when fewer candidates exist than
    // were asked for.
    count = std::min(count, indices.size());
    std::partial_sort(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(count), indices.end(),
                      [&](std::size_t a, std::size_t b) {
                          if (ranks_before(fused[a], fused[b])) return true;
                          if (ranks_before(fused[b], fused[a])) return false;
                          // std::partial_sort is not stable, so the index breaks ties; without it
                          // the result could differ from the start of fuse_rankings.
                          return a < b;
                      });
    indices.resize(count);
    return indices;
}

}  // namespace orvel::rag
