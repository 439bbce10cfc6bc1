#pragma once
// The progress of the running indexings, one entry per project, shared by the whole process: the
// run writes it, the indexing status, the document search and the tool catalogue read it.
// The report of one run, and its JSON for the page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace orvel::rag {

struct IndexProgress {
    std::string current;  // the file being handled; empty before the first
    uint64_t done = 0;    // files already handled in this run
    uint64_t total = 0;   // files to handle in this run
};

void set_index_progress(const std::string& project_id, IndexProgress progress);
std::optional<IndexProgress> get_index_progress(const std::string& project_id);
void clear_index_progress(const std::string& project_id);

struct IndexReport {
    uint64_t discovered = 0;
    uint64_t empty = 0;
    uint64_t indexed = 0;
    uint64_t skipped = 0;
    uint64_t excluded = 0;
    uint64_t removed = 0;
    std::vector<std::string> failed;  // "<path> : <error>", in processing order
    int64_t total_files = 0;
    int64_t total_chunks = 0;
    bool cancelled = false;
    // False when the walk did not see the whole folder (entry limit, unreadable folder): the
    // forgetting of vanished files was then left out, so that no file it missed loses its passages.
    bool walk_complete = true;
};

// The report's keys in the page's order; "walk_incomplete": true is added after them when the
// walk was incomplete.
Json serialize_index_report(const IndexReport& report);

}  // namespace orvel::rag
