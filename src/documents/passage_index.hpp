#pragma once
// The project's passages kept in memory for the document search: every vector in one contiguous
// block with its sum of squares, and every passage's keyword tokens, loaded once from the index
// and loaded again when another connection changed the index (SQLite's data version). Only the
// passages that make the result are read back from the index for their text.
//
// Threads: one cache for the process, behind one lock held for a whole search; the scoring of a
// search is shared among the machine's cores, each scoring a contiguous share of the passages.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "documents/ranking.hpp"
#include "documents/rag_db.hpp"

namespace orvel::rag {

// One passage of a search result, with its figures.
struct FoundPassage {
    std::string file_path;
    std::string label;
    std::string text;
    float similarity = 0.0f;
    uint64_t terms_found = 0;
};

// The passages of one index, as held in memory.
struct PassageSnapshot {
    std::vector<int64_t> row_ids;
    std::vector<uint64_t> vector_offsets;  // passage i's components: [offsets[i], offsets[i + 1])
    std::vector<float> components;
    std::vector<float> squares;            // each vector's sum of squares, in index order
    std::vector<uint64_t> stream_offsets;  // passage i's tokens: [offsets[i], offsets[i + 1])
    std::string streams;                   // normalised tokens joined by spaces

    std::size_t size() const { return row_ids.size(); }
    // Bytes held, the vectors' own included.
    std::size_t memory_bytes() const;
};

Result<std::shared_ptr<const PassageSnapshot>> load_passage_snapshot(sql::Database& db);

// Similarity and keyword score of every passage for a query vector and its terms.
std::vector<RankedCandidate> score_passages(const PassageSnapshot& snapshot, const std::vector<float>& query,
                                            const std::vector<std::string>& terms, unsigned threads = 0);

// The search's best passages, in fused order: read from the cache (loaded or refreshed first).
Result<std::vector<FoundPassage>> cached_top_passages(const std::filesystem::path& config_dir,
                                                      const std::string& project_id, const std::vector<float>& query,
                                                      std::string_view raw_query);

// The same figures from the index itself, every row read and scored one after the other: the
// reference the cache must always agree with.
Result<std::vector<FoundPassage>> scanned_top_passages(sql::Database& db, const std::vector<float>& query,
                                                       std::string_view raw_query);

// Forgets the passages held in memory (the project was closed, the user signed out).
void drop_passage_cache();

}  // namespace orvel::rag
