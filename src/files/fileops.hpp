#pragma once
// File operations confined to the working folder of the open project.
//
// Every request (a path text received from the platform, a local client or the agent) is turned into
// a real path under the working folder, or refused. Both "/" and "\" separate components; anything
// that looks absolute (a leading separator, a drive letter and colon, a UNC or device prefix) is
// refused before the file system is touched. Existing components are canonicalised one by one, so a
// symbolic link that leads out of the folder is refused however deep it lies.
//
// The functions keep no state: callers pass the working folder they hold for each request.
// Word documents (write_docx_file, read_docx_text) live in fileops_docx.cpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"

namespace orvel {

// The current project's folder, shared with the loopback file service and the gateway client.
using WorkingDirCell = std::shared_ptr<Guarded<std::optional<std::filesystem::path>>>;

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

// Lexical join of a request onto a (canonical) root, without touching the file system.
// "." and empty components are dropped; ".." may not climb above the root; a leading separator,
// a drive letter with a colon, a UNC or device prefix -> OutsideWorkdir.
FileResult<std::filesystem::path> join_within_root(const std::filesystem::path& root,
                                                   std::string_view request);

// The real path of a request under the canonical root: existing components in canonical form,
// a missing tail as written. A link leading out of the root -> OutsideWorkdir; a root that cannot be
// canonicalised, a dangling link or any other metadata failure -> Io.
FileResult<std::filesystem::path> resolve_in_workdir(const std::filesystem::path& root,
                                                     std::string_view request);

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

// resolve_in_workdir, then open_resolved_file.
FileResult<ConfinedFile> open_workdir_file(const std::filesystem::path& root, std::string_view request);

// Opens for reading a path that resolve_in_workdir returned under canonical_root, walking down from
// the root one folder at a time without following any link. Only a regular file (or a folder, whose
// reading fails) is opened: a FIFO, device or socket is refused without blocking.
FileResult<ConfinedFile> open_resolved_file(const std::filesystem::path& canonical_root,
                                            const std::filesystem::path& resolved);

// The file as UTF-8 text ("stream did not contain valid UTF-8" otherwise). With max_bytes, no more
// than that many bytes are read, and a character cut by the limit is left out.
FileResult<std::string> read_workdir_file(const std::filesystem::path& root, std::string_view request,
                                          std::optional<std::size_t> max_bytes = std::nullopt);

// Resolves the request and creates its missing parent folders; the file itself is neither created
// nor truncated. The path is resolved again after the folders exist and that result is returned.
// For writers that can only be handed a path (another process); our own writes use
// write_workdir_file, which never reopens the path by name.
FileResult<std::filesystem::path> prepare_workdir_write(const std::filesystem::path& root,
                                                        std::string_view request);

// Creates or replaces the confined file whole with `bytes`, creating missing parent folders: the
// bytes go to a temporary file beside it that is renamed over it, so the old content stays whole
// until the new one is complete. Every folder on the way is walked without following links.
FileStatus write_workdir_file(const std::filesystem::path& root, std::string_view request, std::string_view bytes);

// The entry names of a confined folder ("" or "." is the root), sorted by their UTF-8 bytes
// (case-sensitive: "Beta" < "Zeta" < "alpha"). Invalid UTF-8 in a name becomes U+FFFD.
FileResult<std::vector<std::string>> list_workdir(const std::filesystem::path& root,
                                                  std::string_view request);

// A relative request passes unchanged. An absolute one is brought to canonical form and must lie
// inside the canonical working folder; the part below the folder is returned ("" for the folder
// itself). Errors: "Chemin hors du dossier de travail autorisé", or the system's text when the
// folder cannot be canonicalised.
Result<std::string> relative_to_workdir(const std::filesystem::path& root, std::string_view requested);

// relative_to_workdir, then resolve_in_workdir; errors as text. Creates nothing.
Result<std::filesystem::path> confine_to_workdir(const std::filesystem::path& root,
                                                 std::string_view path);

// ---- Word documents -------------------------------------------------------------------------

// The uncompressed size above which the main part of a Word document is refused on reading.
inline constexpr std::uint64_t kMaxDocxDocumentXmlBytes = 64ull * 1024 * 1024;

// Writes a minimal Word document with one paragraph per text (line feeds removed, carriage returns
// kept). The package goes to a temporary file beside the target and is renamed over it, so a failed
// write leaves any previous document whole. Errors: the system's text, or "écriture docx : ...".
FileStatus write_docx_file(const std::vector<std::string>& paragraphs, const std::filesystem::path& path);

// write_docx_file and read_docx_text on a request confined to the working folder, with the same
// walk as write_workdir_file and read_workdir_file.
FileStatus write_workdir_docx(const std::filesystem::path& root, std::string_view request,
                              const std::vector<std::string>& paragraphs);
FileResult<std::string> read_workdir_docx(const std::filesystem::path& root, std::string_view request);

// The text of the body's top-level paragraphs (direct-child runs only), joined with "\n".
// Errors: the system's text, or "docx illisible : ...". The path's final component must not be a link.
FileResult<std::string> read_docx_text(const std::filesystem::path& path,
                                       std::uint64_t max_document_xml_bytes = kMaxDocxDocumentXmlBytes);
// The same on a file already opened for reading.
FileResult<std::string> read_docx_text(ConfinedFile file,
                                       std::uint64_t max_document_xml_bytes = kMaxDocxDocumentXmlBytes);

}  // namespace orvel
