/*
 * Keeps a map from project id to indexing progress behind one mutex, and turns the report of a run
 * into JSON.
 */
#include "documents/index_progress.hpp"

#include <map>
#include <mutex>

namespace orvel::rag {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, IndexProgress> entries;
};

// Built on first use, so callers do not depend on the order in which static objects are set up.
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void set_index_progress(const std::string& project_id, IndexProgress progress) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries[project_id] = std::move(progress);
}

// Returns a copy made under the lock, so the caller can read it while the run goes on writing. No
// entry gives nullopt, which differs from an entry with zero files done.
std::optional<IndexProgress> get_index_progress(const std::string& project_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.entries.find(project_id);
    if (found == r.entries.end()) return std::nullopt;
    return found->second;
}

// Erasing an id without an entry does nothing.
void clear_index_progress(const std::string& project_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries.erase(project_id);
}

Json serialize_index_report(const IndexReport& report) {
    Json json = Json::object();
    json["discovered"] = report.discovered;
    json["empty"] = report.empty;
    json["indexed"] = report.indexed;
    json["skipped"] = report.skipped;
    json["excluded"] = report.excluded;
    json["removed"] = report.removed;
    json["failed"] = report.failed;
    json["total_files"] = report.total_files;
    json["total_chunks"] = report.total_chunks;
    json["cancelled"] = report.cancelled;
    if (!report.walk_complete) json["walk_incomplete"] = true;
    return json;
}

}  // namespace orvel::rag
