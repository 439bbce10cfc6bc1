#include "os/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "base/random.hpp"
#include "os/unique_fd.hpp"

namespace orvel {

namespace {

// Hidden, and carrying the program's name: no user file of ours is named so by chance.
constexpr std::string_view kTempMark = ".orvel-tmp-";
constexpr std::size_t kTempDigits = 16;
// NAME_MAX on the file systems we write to; a longer temporary name would fail to be created.
constexpr std::size_t kMaxNameBytes = 255;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Fills the open file and gives it the replaced file's owner (where allowed) and permissions;
// 0, or the errno of the first failure.
int fill_temp_file(int fd, std::string_view bytes, const struct stat* existing) {
    if (int err = write_all(fd, bytes); err != 0) return err;
    if (existing != nullptr) {
        // Another owner is kept when the system lets us; the permissions always are.
        if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) { /* not ours to give away */ }
        if (::fchmod(fd, existing->st_mode & 07777) != 0) return errno;
    }
    if (::fsync(fd) != 0) return errno;
    return 0;
}

// The file is written while it has no name at all (O_TMPFILE), then given the temporary name just
// before the rename: a process killed while writing leaves nothing in the folder. 0, the errno of
// a failure, or -1 when the file system cannot make unnamed files.
int write_unnamed_temp_file(int dir_fd, const std::string& temp, std::string_view bytes, const struct stat* existing) {
    os::UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd.valid()) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : errno;
    if (int err = fill_temp_file(fd.get(), bytes, existing); err != 0) return err;
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0 ? -1 : errno;
    return 0;
}

// 0, or the errno of the first failure; the temporary file is gone after a failure.
int write_temp_file(int dir_fd, const std::string& temp, std::string_view bytes, const struct stat* existing) {
    if (int err = write_unnamed_temp_file(dir_fd, temp, bytes, existing); err != -1) return err;
    os::UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return errno;
    int err = fill_temp_file(fd.get(), bytes, existing);
    if (::close(fd.release()) != 0 && err == 0) err = errno;
    if (err != 0) ::unlinkat(dir_fd, temp.c_str(), 0);
    return err;
}

// The folder's new entry is durable once the folder itself is flushed.
void sync_folder(int dir_fd) {
    os::UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) ::fsync(folder.get());
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error_text(errno));
    std::string out;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

std::string temp_name_beside(std::string_view name) {
    uint8_t noise[kTempDigits / 2];
    random_bytes(noise, sizeof noise);
    std::string temp(kTempMark);
    for (uint8_t b : noise) {
        temp += "0123456789abcdef"[b >> 4];
        temp += "0123456789abcdef"[b & 15];
    }
    temp += '-';
    temp += name.substr(0, kMaxNameBytes - temp.size());
    return temp;
}

bool is_temp_name(std::string_view name) {
    if (!name.starts_with(kTempMark)) return false;
    name.remove_prefix(kTempMark.size());
    if (name.size() < kTempDigits + 1 || name[kTempDigits] != '-') return false;
    for (char c : name.substr(0, kTempDigits))
        if (!is_lower_hex(c)) return false;
    return true;
}

int replace_file_at(int dir_fd, const std::string& name, std::string_view bytes) {
    struct stat existing;
    bool exists = ::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return errno;
    if (exists && S_ISDIR(existing.st_mode)) return EISDIR;
    const bool keep_attributes = exists && S_ISREG(existing.st_mode);

    const std::string temp = temp_name_beside(name);
    if (int err = write_temp_file(dir_fd, temp, bytes, keep_attributes ? &existing : nullptr); err != 0) return err;
    // The rename replaces the entry itself: a link put in its place is replaced, never followed.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return err;
    }
    sync_folder(dir_fd);
    return 0;
}

void remove_stale_temp_files_at(int dir_fd, TempNameTest is_ours, std::chrono::seconds min_age) {
    os::UniqueFd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) return;
    DIR* folder = ::fdopendir(listing.get());
    if (folder == nullptr) return;
    listing.release();
    const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(min_age.count());
    while (const dirent* entry = ::readdir(folder)) {
        if (!is_ours(entry->d_name)) continue;
        struct stat info;
        if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_mtime >= cutoff) continue;
        ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
    ::closedir(folder);
}

void remove_stale_temp_files(const std::filesystem::path& folder, TempNameTest is_ours) {
    os::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) remove_stale_temp_files_at(dir.get(), is_ours);
}

namespace {

Status write_in_folder(const std::filesystem::path& path, std::string_view bytes, bool tidy) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    os::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fail(os_error_text(errno));
    if (tidy) remove_stale_temp_files_at(dir.get());
    if (int err = replace_file_at(dir.get(), path.filename().string(), bytes); err != 0) return fail(os_error_text(err));
    return {};
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    return write_in_folder(path, bytes, false);
}

Status write_own_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    return write_in_folder(path, bytes, true);
}

}  // namespace orvel
