#pragma once
// The descriptor walk under every confined file operation. A path already resolved under the
// canonical working folder is reached again from the folder's descriptor one component at a time,
// never following a link, and the operation then acts relative to the open parent folder. A link
// swapped into the path at any moment makes the operation fail instead of leading it out of the
// folder. Only regular files are read or replaced: a FIFO, device or socket is refused at once,
// without blocking.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "files/confined_file.hpp"
#include "files/own_folders.hpp"
#include "os/unique_fd.hpp"

namespace orvel {

// Component-wise containment: /a/b contains /a/b and /a/b/c, not /a/bc.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);
// The components of `path` below `root`, which contains it.
std::vector<std::string> components_below(const std::filesystem::path& root, const std::filesystem::path& path);

// The error of a file that is neither a regular file nor a folder.
FileOpError not_regular_file_error();

// One entry of the working folder: its parent folder, held open, and its name there ("." for the
// working folder itself).
struct ConfinedEntry {
    os::UniqueFd parent;
    std::string name;
    std::filesystem::path path;  // the resolved path, for the caller's texts
    // Set by reach_entry_for_writing alone: only such an entry is written, made or renamed.
    bool writable = false;
    // A folder renamed here could bring one of the program's folders not made yet with it.
    bool on_road_to_own = false;
    // The file systems of the program's folders, where a file with several names is not written.
    std::vector<dev_t> own_devices;
};

enum class MissingFolders { Refuse, Create };

// Walks from `canonical_root` down to the parent of `resolved` (a path inside it, as
// resolve_in_workdir gives) without following any link, for reading: nothing is made. A path not
// inside the root -> OutsideWorkdir; a component that is no longer a folder (a link swapped in) ->
// Io with the system's error.
FileResult<ConfinedEntry> reach_entry(const std::filesystem::path& canonical_root,
                                      const std::filesystem::path& resolved);

// The same walk for a write, the one way to an entry that the operations below change. With
// MissingFolders::Create, each missing folder on the way is made. A path inside one of the
// program's own folders, whose last entry is one of them or a folder above one, or a regular file
// that may be one of their files under another name (more than one link on their file system) is
// OutsideWorkdir too, and none of them is made.
FileResult<ConfinedEntry> reach_entry_for_writing(const std::filesystem::path& canonical_root,
                                                  const std::filesystem::path& resolved, MissingFolders missing,
                                                  const OwnFolders& own);

// Opens the entry for reading: a regular file, or a folder (whose reading then fails with the
// system's error for a folder). A link is not followed; anything else is refused.
FileResult<ConfinedFile> open_entry_for_reading(const ConfinedEntry& entry);
// Opens the entry as a folder to list it; a link is not followed.
FileResult<os::UniqueFd> open_entry_folder(const ConfinedEntry& entry);
// The entry's metadata; a link is not followed.
FileResult<struct stat> stat_entry(const ConfinedEntry& entry);

// The changes, on entries reached for writing only (any other is OutsideWorkdir).
// Replaces the file whole (a temporary file beside it renamed over it).
FileStatus replace_entry(const ConfinedEntry& entry, std::string_view bytes);
// Adds the bytes at the end of the file, creating it when missing. The file opened is looked at
// again: one with several names on the program's file systems is left unchanged.
FileStatus append_entry(const ConfinedEntry& entry, std::string_view bytes);
// Makes the folder; an existing folder is no error.
FileStatus make_entry_folder(const ConfinedEntry& entry);
// Renames one entry over another (a link is moved, or replaced, as a link). Nothing is renamed
// onto the road to one of the program's folders not made yet.
FileStatus rename_entry(const ConfinedEntry& from, const ConfinedEntry& to);

}  // namespace orvel
