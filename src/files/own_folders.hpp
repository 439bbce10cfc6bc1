#pragma once
// The program's own folders (its configuration folder: history, settings, the worker, the Python
// environment, the project indexes; and the runtime folder), which the model's tools never
// create, write, move or delete anything in, even when the project's folder holds them.
//
// Folders are told apart by device and inode, taken from the folders the confined walk holds
// open, so a link or another spelling of the path leads to the same verdict. A folder that does
// not exist yet is known by its nearest existing parent and the names below it: the walk may
// make the parents on the way, never the folder itself.
//
// A value describes the folders as they were when it was made: make one per operation.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

FolderId folder_id(const struct stat& info);

class OwnFolders {
public:
    OwnFolders() = default;
    // The folders as they are now; empty paths are skipped.
    static OwnFolders of(const std::vector<std::filesystem::path>& folders);

    // Where a walk stands with respect to the folders not made yet: for each, how many of the
    // names below its existing parent the walk has followed (nothing when off that road).
    using Progress = std::vector<std::optional<std::size_t>>;
    Progress start() const { return Progress(missing_.size()); }

    // The walk's first folder, held open: true when it is one of the folders or lies inside one
    // (its parents are looked at through ".." from the descriptor, not by name).
    bool holds_root(int folder_fd) const;
    // A folder the walk has opened below its first one: true when it is one of the folders.
    bool enter(const struct stat& folder, Progress& progress) const;
    // The walk goes down to `name` from the folder it stands in: true when that names one of
    // the folders not made yet.
    bool step(const std::string& name, Progress& progress) const;
    // The last entry of a path (a link not followed): true when it is one of the folders or a
    // folder above one (moving it would move them).
    bool is_own_or_above(const struct stat& entry) const;

    bool empty() const { return own_.empty() && missing_.empty(); }

private:
    struct Missing {
        FolderId parent;                 // the nearest existing folder above it
        std::vector<std::string> names;  // the names below that folder, down to it
    };
    std::vector<FolderId> own_;
    std::vector<FolderId> holders_;  // the existing folders above the own ones
    std::vector<Missing> missing_;
};

}  // namespace orvel
