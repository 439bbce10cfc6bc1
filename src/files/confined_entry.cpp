/*
 * Reaches a file or folder below a root folder by opening each folder on the way relative to the
 * one before, then reads, writes, makes or renames the last component relative to its open parent.
 * A reach function comes first and yields the entry that the operations take. The walk for writing
 * also checks each folder and name against the program's own folders, and it alone marks an entry
 * writable, which the changing operations require. What gets opened for reading or appending is
 * examined again through its own descriptor.
 */
#include "files/confined_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os/atomic_file.hpp"

namespace orvel {

namespace fs = std::filesystem;

namespace {

// O_PATH gives a descriptor that only marks a place in the tree, so a folder that may be crossed
// but not listed still works. O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH, O_NOFOLLOW
// alone would open the link itself instead of failing.
constexpr int kFolderWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_readable_kind(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// The next folder down, made first when asked and missing. Made folders are opened like any
// other, so a link put in their place in between is refused too.
FileResult<os::UniqueFd> step_down(int dir, const std::string& name, MissingFolders missing) {
    os::UniqueFd next(::openat(dir, name.c_str(), kFolderWalk));
    if (next.valid()) return next;
    if (errno != ENOENT || missing == MissingFolders::Refuse) return os_io_error(errno);
    // EEXIST means someone else made the entry since the first open. That is no failure here,
    // because the second open decides whether it is a real folder.
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return os_io_error(errno);
    next.reset(::openat(dir, name.c_str(), kFolderWalk));
    if (!next.valid()) return os_io_error(errno);
    return next;
}

// Only ENOENT counts as missing. After any other error the entry is taken to exist, and the
// caller's next step on it reports the system's error.
bool entry_exists(int dir, const std::string& name) {
    struct stat info;
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Back to blocking reads and writes once the descriptor is known to be a regular file.
void clear_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

ConfinedEntry entry_at(os::UniqueFd parent, std::string name, const fs::path& resolved) {
    ConfinedEntry entry;
    entry.parent = std::move(parent);
    entry.name = std::move(name);
    entry.path = resolved;
    return entry;
}

}  // namespace

// Compares names only, without touching the disk or resolving "..", so both paths must already be
// resolved. With root /a/b and path /a, the path runs out first and the answer is false.
bool path_within(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

// Skips as many components as the root has, so path_within must have held, or the iterator would
// run past the end. The empty component left by a trailing slash is dropped: /w and /w/x/ give
// just x.
std::vector<std::string> components_below(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) ++p;
    std::vector<std::string> parts;
    for (; p != path.end(); ++p) {
        if (!p->empty()) parts.push_back(p->string());
    }
    return parts;
}

FileOpError not_regular_file_error() {
    return own_io_error("fichier spécial refusé : seuls les fichiers ordinaires sont lus et écrits");
}

// For root /w and path /w/a/b.txt the parts are a and b.txt: the walk opens /w, then a, and
// returns b.txt as a name inside a. The last component is not opened or looked at, so a missing
// file is only found out by the operation that follows.
FileResult<ConfinedEntry> reach_entry(const fs::path& canonical_root, const fs::path& resolved) {
    if (!path_within(canonical_root, resolved)) return outside_workdir_error();
    os::UniqueFd dir(::open(canonical_root.c_str(), kFolderWalk));
    if (!dir.valid()) return os_io_error(errno);
    std::vector<std::string> parts = components_below(canonical_root, resolved);
    if (parts.empty()) return entry_at(std::move(dir), ".", resolved);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        dir = TRY(step_down(dir.get(), parts[i], MissingFolders::Refuse));
    return entry_at(std::move(dir), parts.back(), resolved);
}

FileResult<ConfinedEntry> reach_entry_for_writing(const fs::path& canonical_root, const fs::path& resolved,
                                                  MissingFolders missing, const OwnFolders& own) {
    if (!path_within(canonical_root, resolved)) return outside_workdir_error();
    os::UniqueFd dir(::open(canonical_root.c_str(), kFolderWalk));
    if (!dir.valid()) return os_io_error(errno);
    std::vector<std::string> parts = components_below(canonical_root, resolved);
    // The program's own folders count as outside: checked on each folder held open on the way,
    // and on the last entry, before anything is made or changed.
    if (own.holds_root(dir.get())) return outside_workdir_error();
    // The progress follows the walk in two ways: step takes a name before that folder is opened or
    // made, and enter takes the metadata of the folder once it is open. Keep both in this order
    // for each component.
    OwnFolders::Progress progress = own.start();
    struct stat info;
    if (::fstat(dir.get(), &info) != 0) return os_io_error(errno);
    if (own.enter(info, progress)) return outside_workdir_error();
    bool looked_ahead = false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (own.step(parts[i], progress)) return outside_workdir_error();
        // Below the first missing folder every folder is new, known by its name alone: all the
        // names are checked before the first one is made.
        if (!looked_ahead && !entry_exists(dir.get(), parts[i])) {
            // For parts x, y, z with x missing, y and z are checked here before x is made, so a
            // refusal leaves no half-made path behind. Once is enough, since this pass covers
            // every remaining name.
            looked_ahead = true;
            // A copy, so that the names tried ahead do not advance the progress of the real walk.
            OwnFolders::Progress ahead = progress;
            for (std::size_t j = i + 1; j < parts.size(); ++j)
                if (own.step(parts[j], ahead)) return outside_workdir_error();
        }
        dir = TRY(step_down(dir.get(), parts[i], missing));
        if (::fstat(dir.get(), &info) != 0) return os_io_error(errno);
        if (own.enter(info, progress)) return outside_workdir_error();
    }
    ConfinedEntry entry = entry_at(std::move(dir), parts.empty() ? "." : parts.back(), resolved);
    // At this point info holds the last folder opened, which is the root when there are no parts.
    // Otherwise the entry's own metadata replaces it below, and the pointer is null when that
    // cannot be read, as for a file still to be created.
    const struct stat* existing = &info;  // the root itself when the path names it
    if (!parts.empty()) {
        if (own.step(parts.back(), progress)) return outside_workdir_error();
        existing = ::fstatat(entry.parent.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? &info : nullptr;
    }
    // Kept in the entry so that append_entry can repeat the link check on the file it really
    // opens.
    entry.own_devices = own.devices();
    if (existing && (own.is_own_or_above(*existing) || may_be_linked_to(*existing, entry.own_devices)))
        return outside_workdir_error();
    entry.on_road_to_own = own.on_road_to_missing(progress, existing);
    // Set last, after every refusal above has had its chance to return.
    entry.writable = true;
    return entry;
}

FileResult<ConfinedFile> open_entry_for_reading(const ConfinedEntry& entry) {
    // Looked at before opening: opening a FIFO or a device can block or act on the device.
    struct stat info = TRY(stat_entry(entry));
    // The same error that opening a link with O_NOFOLLOW gives, so callers see one result
    // whichever step meets the link.
    if (S_ISLNK(info.st_mode)) return os_io_error(ELOOP);
    if (!is_readable_kind(info.st_mode)) return not_regular_file_error();
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the check,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    os::UniqueFd fd(::openat(entry.parent.get(), entry.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return os_io_error(errno);
    // Again on what was opened, in case the entry was swapped in between.
    if (::fstat(fd.get(), &info) != 0) return os_io_error(errno);
    if (!is_readable_kind(info.st_mode)) return not_regular_file_error();
    clear_nonblocking(fd.get());
    return ConfinedFile(fd.release(), entry.path);
}

// Opened with O_RDONLY rather than the walk's O_PATH, because an O_PATH descriptor cannot be used
// to list a folder.
FileResult<os::UniqueFd> open_entry_folder(const ConfinedEntry& entry) {
    os::UniqueFd fd(
        ::openat(entry.parent.get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return os_io_error(errno);
    return fd;
}

FileResult<struct stat> stat_entry(const ConfinedEntry& entry) {
    struct stat info;
    if (::fstatat(entry.parent.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return os_io_error(errno);
    return info;
}

FileStatus replace_entry(const ConfinedEntry& entry, std::string_view bytes) {
    if (!entry.writable) return outside_workdir_error();
    struct stat info;
    // A missing entry passes, since replacing may create the file. Links and folders pass too: the
    // rename replaces a link itself and fails on a folder with the system's error. No link count
    // is checked here, because the name receives a new file and the old one's other names keep
    // their content.
    if (::fstatat(entry.parent.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode))
        return not_regular_file_error();
    if (int err = replace_file_at(entry.parent.get(), entry.name, bytes); err != 0) return os_io_error(err);
    return {};
}

FileStatus append_entry(const ConfinedEntry& entry, std::string_view bytes) {
    if (!entry.writable) return outside_workdir_error();
    // Without O_NONBLOCK, opening a FIFO that has no reader would block; with it the open fails at
    // once. The kind is checked on the descriptor, before any byte is written.
    os::UniqueFd fd(::openat(entry.parent.get(), entry.name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd.valid()) return os_io_error(errno);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return os_io_error(errno);
    if (!S_ISREG(info.st_mode)) return not_regular_file_error();
    // What was opened may differ from what the walk saw: a file made a link of the program's since.
    if (may_be_linked_to(info, entry.own_devices)) return outside_workdir_error();
    clear_nonblocking(fd.get());
    int err = write_all(fd.get(), bytes);
    // Some file systems report a failed write only at close, so its error counts unless write_all
    // already gave one. Releasing first keeps the descriptor from being closed twice.
    if (::close(fd.release()) != 0 && err == 0) err = errno;
    if (err != 0) return os_io_error(err);
    return {};
}

FileStatus make_entry_folder(const ConfinedEntry& entry) {
    if (!entry.writable) return outside_workdir_error();
    if (::mkdirat(entry.parent.get(), entry.name.c_str(), 0777) == 0) return {};
    // Saved at once, because the fstatat below can overwrite errno.
    int err = errno;
    // The name is taken: a folder there is success, while a file or a link, even one to a folder,
    // still returns EEXIST.
    if (err == EEXIST) {
        struct stat info;
        if (::fstatat(entry.parent.get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            return {};
    }
    return os_io_error(err);
}

FileStatus rename_entry(const ConfinedEntry& from, const ConfinedEntry& to) {
    // Only the target's road matters, since that is where the renamed folder's contents would
    // appear.
    if (!from.writable || !to.writable || to.on_road_to_own) return outside_workdir_error();
    // Both names are resolved in the parents held open since the walk, so changes to the folders
    // above them do not redirect the rename. Between two file systems it fails with EXDEV; nothing
    // is copied instead.
    if (::renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) != 0)
        return os_io_error(errno);
    return {};
}

}  // namespace orvel
