#pragma once
// The error of every confined file operation, and a file of the working folder held open.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace orvel {

inline constexpr const char* OUTSIDE_WORKDIR_TEXT = "Chemin hors du dossier de travail autorisé";

// The error of every confined operation.
struct FileOpError {
    enum class Kind { OutsideWorkdir, Io };
    Kind kind = Kind::Io;
    int code = 0;         // Io: errno for an operating-system error, 0 for the program's own errors
    std::string message;  // Io: the text shown, e.g. "No such file or directory (os error 2)"

    bool is_outside() const { return kind == Kind::OutsideWorkdir; }
};

FileOpError outside_workdir_error();
// An operating-system error: "<strerror> (os error <code>)".
FileOpError os_io_error(int error_number);
// An error the program makes itself and reports as I/O ("docx illisible : ...").
FileOpError own_io_error(std::string message);

// "Chemin hors du dossier de travail autorisé", or the Io error's own text.
std::string format_fileop_error(const FileOpError& error);

// A value or a FileOpError. Works with TRY inside functions that return a FileResult.
template <class T>
using FileResult = Result<T, FileOpError>;
using FileStatus = FileResult<void>;

// The text a FileResult shows for its error.
inline std::string error_text_of(const FileOpError& error) { return format_fileop_error(error); }

// The same outcome with the error turned into its text.
template <class T>
Result<T> as_text_result(FileResult<T>&& result) {
    if (!result.ok()) return fail(result.error_text());
    return std::move(result).value();
}
inline Status as_text_result(FileStatus&& result) {
    if (!result.ok()) return fail(result.error_text());
    return {};
}

// A confined file opened for reading. The final open never follows a link, and the folders on the
// way are opened one by one without following links either, so a link swapped in after the check
// fails instead of escaping the folder.
class ConfinedFile {
public:
    ConfinedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ConfinedFile(ConfinedFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    ConfinedFile& operator=(ConfinedFile&& other) noexcept;
    ConfinedFile(const ConfinedFile&) = delete;
    ConfinedFile& operator=(const ConfinedFile&) = delete;
    ~ConfinedFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Hands the descriptor over to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }

    // Raw bytes from the current position up to the end, or at most max_bytes of them.
    FileResult<std::string> read_bytes(std::optional<std::size_t> max_bytes = std::nullopt);
    // The file's size in bytes.
    FileResult<std::uint64_t> size() const;

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace orvel
