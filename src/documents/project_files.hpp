#pragma once
// The documents panel's side in the core: the project's indexable files joined with their state
// in the index, the per-file exclusion, and the index's size.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "documents/project_walk.hpp"
#include "documents/rag_db.hpp"

namespace orvel::rag {

inline constexpr const char* UNKNOWN_PROJECT_FILE_TEXT = "Fichier inconnu dans le dossier du projet : ";
inline constexpr const char* INDEXING_RUNNING_TEXT =
    "Une indexation est déjà en cours : attends qu'elle se termine, ou arrête-la.";

struct ProjectFileInfo {
    std::string path;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string status;  // pending, outdated, indexed, empty, failed, excluded
    int64_t chunks = 0;
    std::optional<std::string> error;
};

// The panel's status of a walked file from its `files` row (none: never indexed).
std::string project_file_status(const FileState* row, int64_t walked_mtime);

// One entry per walked file, stable-sorted on the Unicode lower-case form of the path compared
// by UTF-8 bytes. Rows whose path the walk did not find are left out.
std::vector<ProjectFileInfo> project_file_list(const std::vector<WalkedFile>& walked, const FileStates& states);

Json project_file_info_json(const ProjectFileInfo& info);

}  // namespace orvel::rag
