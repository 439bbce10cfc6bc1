#pragma once
// The order of the document search: every passage ranked by similarity and, when it holds a
// query term, by keywords; the two ranks fused by reciprocal rank (1 / (60 + rank), in 32-bit
// floats). Every sort is stable: ties keep the order in which the passages were read.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::rag {

inline constexpr std::size_t RRF_K = 60;
inline constexpr std::size_t TOP_PASSAGES = 6;

struct RankedCandidate {
    float similarity = 0.0f;
    uint64_t terms_found = 0;
    uint64_t matches = 0;
};

// Stable orders of candidate indices, highest first. A similarity or fused score that is not a
// number ranks below every number.
std::vector<std::size_t> sort_by_similarity(const std::vector<RankedCandidate>& candidates);
std::vector<std::size_t> sort_by_keyword_score(const std::vector<RankedCandidate>& candidates,
                                               std::vector<std::size_t> indices);
std::vector<std::size_t> sort_by_fused_score(const std::vector<float>& fused);

// Every candidate index in fused order.
std::vector<std::size_t> fuse_rankings(const std::vector<RankedCandidate>& candidates);

// The first `count` indices of `fuse_rankings`, found without sorting everything twice.
std::vector<std::size_t> top_fused(const std::vector<RankedCandidate>& candidates, std::size_t count);

}  // namespace orvel::rag
