/*
 * Builds the error values shared by the confined operations and implements a handle that owns one
 * open descriptor. The handle closes it on destruction or when another handle is moved in, and -1
 * marks a handle that owns nothing. Reading advances the descriptor's own position, while asking
 * for the size leaves it unchanged.
 */
#include "files/confined_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/text.hpp"

namespace orvel {

namespace fs = std::filesystem;

FileOpError outside_workdir_error() { return FileOpError{FileOpError::Kind::OutsideWorkdir, 0, {}}; }

FileOpError os_io_error(int error_number) {
    return FileOpError{FileOpError::Kind::Io, error_number, os_error_text(error_number)};
}

FileOpError own_io_error(std::string message) {
    return FileOpError{FileOpError::Kind::Io, 0, std::move(message)};
}

std::string format_fileop_error(const FileOpError& error) {
    return error.is_outside() ? std::string(OUTSIDE_WORKDIR_TEXT) : error.message;
}

// ---- ConfinedFile ------------------------------------------------------------------------------

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

ConfinedFile::~ConfinedFile() {
    if (fd_ >= 0) ::close(fd_);
}

FileResult<std::uint64_t> ConfinedFile::size() const {
    struct stat info;
    if (::fstat(fd_, &info) != 0) return os_io_error(errno);
    return static_cast<std::uint64_t>(info.st_size);
}

FileResult<std::string> ConfinedFile::read_bytes(std::optional<std::size_t> max_bytes) {
    std::size_t limit = max_bytes.value_or(SIZE_MAX);
    std::string bytes;
    // The size is only a hint for the reservation, so a failed fstat is ignored here. The cap of
    // 1u << 26 bytes (64 MiB) keeps a huge file from claiming its memory up front.
    if (auto known = size(); known.ok()) bytes.reserve(std::min<std::uint64_t>(*known, std::min<std::size_t>(limit, 1u << 26)));
    char buffer[65536];
    while (bytes.size() < limit) {
        // With a limit of 100000, the first read asks for 65536 bytes and, once that is filled,
        // the next asks for 34464.
        std::size_t want = std::min(sizeof buffer, limit - bytes.size());
        ssize_t n = ::read(fd_, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_io_error(errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace orvel
