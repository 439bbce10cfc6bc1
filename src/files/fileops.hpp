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
#include "files/confined_file.hpp"
#include "files/own_folders.hpp"
#include "base/result.hpp"

namespace orvel {

// The current project's folder, shared with the loopback file service and the gateway client.
using WorkingDirCell = std::shared_ptr<Guarded<std::optional<std::filesystem::path>>>;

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

// resolve_in_workdir, then open_resolved_file.
FileResult<ConfinedFile> open_workdir_file(const std::filesystem::path& root, std::string_view request);

// Opens for reading a path that resolve_in_workdir returned under canonical_root, walking down from
// the root one folder at a time without following any link. Only a regular file (or a folder, whose
// reading fails) is opened: a FIFO, device or socket is refused without blocking.
FileResult<ConfinedFile> open_resolved_file(const std::filesystem::path& canonical_root,
                                            const std::filesystem::path& resolved);

// Drops a UTF-8 character cut at the end of `bytes` by a read limit.
void drop_cut_character(std::string& bytes);
// How many bytes at the end of `bytes` begin a UTF-8 character that is cut short (0 to 3).
std::size_t cut_character_length(std::string_view bytes);

// The file as UTF-8 text ("stream did not contain valid UTF-8" otherwise). With max_bytes, no more
// than that many bytes are read, and a character cut by the limit is left out.
FileResult<std::string> read_workdir_file(const std::filesystem::path& root, std::string_view request,
                                          std::optional<std::size_t> max_bytes = std::nullopt);

// The writes below keep out of the program's own folders (files/own_folders.hpp), as they stand at
// the call, whoever writes: a target inside one of them, reached by any route, is OutsideWorkdir.
// `own` is the program's folders named at start-up unless the caller knows more of them.

// Resolves the request and creates its missing parent folders; the file itself is neither created
// nor truncated. The path is resolved again after the folders exist and that result is returned.
// For writers that can only be handed a path (another process); our own writes use
// write_workdir_file, which never reopens the path by name.
FileResult<std::filesystem::path> prepare_workdir_write(const std::filesystem::path& root, std::string_view request,
                                                        const OwnFolders& own = program_folders());

// Creates or replaces the confined file whole with `bytes`, creating missing parent folders: the
// bytes go to a temporary file beside it that is renamed over it, so the old content stays whole
// until the new one is complete. Every folder on the way is walked without following links.
FileStatus write_workdir_file(const std::filesystem::path& root, std::string_view request, std::string_view bytes,
                              const OwnFolders& own = program_folders());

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
                              const std::vector<std::string>& paragraphs, const OwnFolders& own = program_folders());
FileResult<std::string> read_workdir_docx(const std::filesystem::path& root, std::string_view request);

// The text of the body's top-level paragraphs (direct-child runs only), joined with "\n".
// Errors: the system's text, or "docx illisible : ...". The path's final component must not be a link.
FileResult<std::string> read_docx_text(const std::filesystem::path& path,
                                       std::uint64_t max_document_xml_bytes = kMaxDocxDocumentXmlBytes);
// The same on a file already opened for reading.
FileResult<std::string> read_docx_text(ConfinedFile file,
                                       std::uint64_t max_document_xml_bytes = kMaxDocxDocumentXmlBytes);

}  // namespace orvel
