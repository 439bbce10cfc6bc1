/*
 * Matches the files found by the project walk with their index rows, gives each a status for
 * display, and sorts the list. A path without a row travels on as a null pointer, which means it
 * was never indexed.
 */
#include "documents/project_files.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace orvel::rag {

namespace {

ProjectFileInfo file_info(const WalkedFile& file, const FileState* row) {
    ProjectFileInfo info;
    info.path = file.path;
    info.size = file.size;
    info.mtime = file.mtime;
    info.status = project_file_status(row, file.mtime);
    // An excluded file shows 0 chunks and no error, whatever its row still holds.
    if (row && !row->excluded) {
        info.chunks = row->chunk_count;
        if (row->status == STATUS_FAILED) info.error = row->error;
    }
    return info;
}

}  // namespace

// Any difference in time counts as a change, older or newer: a file indexed at 100 and walked at
// 90 is "outdated". A failed one with a changed time goes back to pending.
std::string project_file_status(const FileState* row, int64_t walked_mtime) {
    if (!row) return STATUS_PENDING;
    if (row->excluded) return "excluded";
    const bool is_done = row->status == STATUS_INDEXED || row->status == STATUS_EMPTY;
    if (row->file_mtime == walked_mtime) {
        if (is_done || row->status == STATUS_FAILED) return row->status;
        return STATUS_PENDING;
    }
    return is_done ? "outdated" : STATUS_PENDING;
}

std::vector<ProjectFileInfo> project_file_list(const std::vector<WalkedFile>& walked, const FileStates& states) {
    // Holds the lower-cased path so that it is computed once per file, not at each comparison.
    struct Keyed {
        std::string key;
        ProjectFileInfo info;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(walked.size());
    for (const WalkedFile& file : walked) {
        auto row = states.find(file.path);
        keyed.push_back({lower_unicode(file.path), file_info(file, row == states.end() ? nullptr : &row->second)});
    }
    // std::string compares as unsigned bytes: UTF-8 byte order, a prefix first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<ProjectFileInfo> list;
    list.reserve(keyed.size());
    for (Keyed& entry : keyed) list.push_back(std::move(entry.info));
    return list;
}

Json project_file_info_json(const ProjectFileInfo& info) {
    Json json = Json::object();
    json["path"] = info.path;
    json["size"] = info.size;
    json["mtime"] = info.mtime;
    json["status"] = info.status;
    json["chunks"] = info.chunks;
    json["error"] = info.error ? Json(*info.error) : Json(nullptr);
    return json;
}

}  // namespace orvel::rag
