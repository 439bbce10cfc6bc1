#pragma once
// The program's own folders (its configuration folder: history, settings, the worker, the Python
// environment, the project indexes; the runtime folder; and the install root of a self-updating
// install), which no writer of project files (the model's tools, the gateway, the loopback
// service) creates, writes, moves or deletes anything in, even when the project's folder holds
// them.
//
// Folders are told apart by device and inode, taken from the folders the confined walk holds
// open, so a link or another spelling of the path leads to the same verdict. A folder that does
// not exist yet is known by its nearest existing parent and the names below it: the walk may
// make the parents on the way, never the folder itself, and nothing is renamed onto that road (a
// folder moved there would bring the missing folder with it). A file with several names cannot
// be traced to its other names cheaply: a regular file with more than one link on the file
// system of one of the folders is taken for one of the program's files.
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

// A regular file with more than one name on one of `devices`: it may be one of the program's files
// under another name.
bool may_be_linked_to(const struct stat& file, const std::vector<dev_t>& devices);

class OwnFolders;

// The program's own folders in this process (configuration, runtime, install root), named once at
// start-up, so that every writer of project files keeps out of them whichever thread or service
// it runs for, without being handed them. Empty until named.
void name_program_folders(std::vector<std::filesystem::path> folders);
// OwnFolders::of the named folders and `more`, as they are now.
OwnFolders program_folders(const std::vector<std::filesystem::path>& more = {});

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
    // After the last name of a path: true when that path, made now, would be a folder on the way
    // to one of the folders not made yet (an existing one: the nearest existing parent of such a
    // folder, or a folder above it). A folder renamed there could bring the missing one with it.
    bool on_road_to_missing(const Progress& progress, const struct stat* existing) const;
    // The file systems the existing folders lie on (see may_be_linked_to).
    std::vector<dev_t> devices() const;

    bool empty() const { return own_.empty() && missing_.empty(); }

private:
    struct Missing {
        FolderId parent;                 // the nearest existing folder above it
        std::vector<std::string> names;  // the names below that folder, down to it
    };
    std::vector<FolderId> own_;
    std::vector<FolderId> holders_;  // the existing folders above the own ones
    std::vector<Missing> missing_;
    std::vector<FolderId> missing_holders_;  // the nearest existing parents of the missing ones, and above
};

}  // namespace orvel
