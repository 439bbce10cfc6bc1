#pragma once
// The walk of a project folder for the documents the index covers: every file whose extension is
// an indexable kind, with its path relative to the folder, its modification time and its size.
// Only regular files are listed: a FIFO, device or socket is passed over.
// The walk is bounded (WALK_ENTRY_LIMIT entries) and never fails on a single entry.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvel::rag {

inline constexpr size_t WALK_ENTRY_LIMIT = 20000;

struct WalkedFile {
    std::string path;   // below the project folder, "/"-separated, valid UTF-8 (U+FFFD replacements)
    int64_t mtime = 0;  // whole seconds since 1970, rounded down; 0 before 1970 or when unreadable
    uint64_t size = 0;  // 0 when unreadable
};

struct ProjectWalk {
    std::vector<WalkedFile> files;  // depth first: a folder's files, then its sub-folders, last listed first
    // False when the entry limit stopped the walk or a folder could not be listed: the list then
    // says nothing about the files it lacks, which must not be taken for deleted ones.
    bool complete = true;
};

// True for a file name whose extension (after the last ".", not a leading one) is one of the
// indexable kinds, compared after ASCII lower-casing.
bool is_indexable_file_name(std::string_view name);

// Walks the project folder. Fails only when the folder itself cannot be resolved (the system's
// text, "No such file or directory (os error 2)"). Folders named ".*", "node_modules" and
// "__pycache__" are not entered; links are followed only to targets inside the folder.
Result<ProjectWalk> walk_project_files(const std::filesystem::path& root);

}  // namespace orvel::rag
