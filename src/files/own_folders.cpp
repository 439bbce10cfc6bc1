/*
 * Turns folder paths into a snapshot of device and inode pairs, so that a walk through a project's
 * folder can tell when it meets one of them. `of` sorts the given folders into existing ones and
 * missing ones, and notes what lies above each. A walk takes its Progress from `start`; `enter`
 * then sets a missing folder's count to 0 at its nearest existing parent, and `step` raises it
 * name by name. The Progress belongs to the walk, so the snapshot itself stays unchanged.
 */
#include "files/own_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/guarded.hpp"
#include "os/unique_fd.hpp"

namespace orvel {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<FolderId>& ids, const FolderId& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The existing folders above `folder` (followed to its real place), up to the file system's root.
std::vector<FolderId> folders_above(const fs::path& folder) {
    std::vector<FolderId> above;
    // The links must be resolved first: climbing the path as written would list the folders above
    // a link, not those above its target.
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) return above;
    fs::path path(real);
    std::free(real);
    // For /a/b this notes /a, then /; the folder itself is left out, and / alone gives nothing.
    while (path.has_relative_path()) {
        path = path.parent_path();
        struct stat info;
        if (::stat(path.c_str(), &info) == 0) above.push_back(folder_id(info));
    }
    return above;
}

Guarded<std::vector<fs::path>>& named_folders() {
    static Guarded<std::vector<fs::path>> named;
    return named;
}

}  // namespace

void name_program_folders(std::vector<fs::path> folders) { named_folders().set(std::move(folders)); }

// The paths are looked up again at each call, so a folder created since it was named moves from
// the missing ones to the existing ones.
OwnFolders program_folders(const std::vector<fs::path>& more) {
    std::vector<fs::path> folders = named_folders().get();
    folders.insert(folders.end(), more.begin(), more.end());
    return OwnFolders::of(folders);
}

FolderId folder_id(const struct stat& info) { return FolderId{info.st_dev, info.st_ino}; }

// Folders are left out because their link count commonly exceeds one without any second name.
bool may_be_linked_to(const struct stat& file, const std::vector<dev_t>& devices) {
    return S_ISREG(file.st_mode) && file.st_nlink > 1 &&
           std::find(devices.begin(), devices.end(), file.st_dev) != devices.end();
}

OwnFolders OwnFolders::of(const std::vector<fs::path>& folders) {
    OwnFolders own;
    for (const fs::path& given : folders) {
        if (given.empty()) continue;
        std::error_code ec;
        fs::path path = fs::absolute(given, ec).lexically_normal();
        if (ec) continue;
        if (!path.has_filename()) path = path.parent_path();  // a trailing separator
        std::vector<std::string> missing_names;
        // With only /home/u existing, /home/u/x/y gathers y, then x, and stops at /home/u;
        // reversed, the names read x, y, the order in which `step` meets them.
        for (;;) {
            struct stat info;
            if (::stat(path.c_str(), &info) == 0) {
                if (missing_names.empty()) {
                    own.own_.push_back(folder_id(info));
                    for (const FolderId& id : folders_above(path)) own.holders_.push_back(id);
                } else {
                    std::reverse(missing_names.begin(), missing_names.end());
                    own.missing_.push_back(Missing{folder_id(info), std::move(missing_names)});
                    own.missing_holders_.push_back(folder_id(info));
                    for (const FolderId& id : folders_above(path)) own.missing_holders_.push_back(id);
                }
                break;
            }
            if (errno != ENOENT && errno != ENOTDIR) break;  // nothing to compare with: skipped
            // The parent of / is / again, so climbing on would never end.
            if (!path.has_relative_path()) break;
            missing_names.push_back(path.filename().string());
            path = path.parent_path();
        }
    }
    return own;
}

bool OwnFolders::holds_root(int folder_fd) const {
    if (empty()) return false;
    // A duplicate is climbed from, so that closing it leaves the caller's descriptor open.
    os::UniqueFd current(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; current.valid() && depth < 4096; ++depth) {
        struct stat info;
        if (::fstat(current.get(), &info) != 0) return false;
        if (contains(own_, folder_id(info))) return true;
        os::UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat parent_info;
        if (!parent.valid() || ::fstat(parent.get(), &parent_info) != 0) return false;
        if (folder_id(parent_info) == folder_id(info)) return false;  // the file system's root
        current = std::move(parent);
    }
    return false;
}

bool OwnFolders::enter(const struct stat& folder, Progress& progress) const {
    const FolderId id = folder_id(folder);
    if (contains(own_, id)) return true;
    // Several missing folders may share this parent, so the loop goes through them all.
    for (std::size_t i = 0; i < missing_.size(); ++i)
        if (missing_[i].parent == id) progress[i] = 0;
    return false;
}

// For the names x, y, the step x moves the count from 0 to 1 and y completes it, giving true.
// Another name drops that folder until `enter` meets its parent again. A count is dropped on
// reaching the end, so it stays a valid index.
bool OwnFolders::step(const std::string& name, Progress& progress) const {
    bool reaches_missing = false;
    for (std::size_t i = 0; i < missing_.size(); ++i) {
        std::optional<std::size_t>& followed = progress[i];
        if (!followed) continue;
        const std::vector<std::string>& names = missing_[i].names;
        if (names[*followed] != name) {
            followed.reset();
        } else if (++*followed == names.size()) {
            reaches_missing = true;
            followed.reset();
        }
    }
    return reaches_missing;
}

bool OwnFolders::is_own_or_above(const struct stat& entry) const {
    if (!S_ISDIR(entry.st_mode)) return false;
    const FolderId id = folder_id(entry);
    return contains(own_, id) || contains(holders_, id);
}

// A count still held after the last `step` means that names remain below this path, so it would be
// a parent of the missing folder.
bool OwnFolders::on_road_to_missing(const Progress& progress, const struct stat* existing) const {
    for (const std::optional<std::size_t>& followed : progress)
        if (followed) return true;
    return existing != nullptr && S_ISDIR(existing->st_mode) && contains(missing_holders_, folder_id(*existing));
}

std::vector<dev_t> OwnFolders::devices() const {
    std::vector<dev_t> found;
    for (const FolderId& id : own_)
        if (std::find(found.begin(), found.end(), id.device) == found.end()) found.push_back(id.device);
    return found;
}

}  // namespace orvel
