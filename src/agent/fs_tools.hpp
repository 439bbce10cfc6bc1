#pragma once
// The agent's eight file tools on the project folder, and the source headers placed on the texts
// the model reads.
//
// Each tool takes the call's arguments (a JSON text, or an object used as it is) and answers its
// success text or its error text. Approval of the write tools happens before they are called.
//
// Paths are confined twice: the requested path is joined onto the project folder and folded
// lexically, then its existing components are resolved on disk, so that a link inside the folder
// that leads out of it is refused for reads and writes alike. Each tool then reaches the resolved
// place again from the project folder's descriptor without following links (files/confined_entry),
// so a link swapped in after the check makes the tool fail instead of leaving the folder; a
// replaced file goes through a temporary file renamed over it and never loses its old content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "files/own_folders.hpp"

namespace orvel {

inline constexpr const char* OUTSIDE_SESSION_DIR = "chemin en dehors du répertoire de session";

// The characters of a tool result that the model is shown; the rest is only counted.
inline constexpr std::size_t TOOL_RESULT_MAX_CHARS = 50000;

// A tool's text of which only the beginning was kept: `text` is valid UTF-8 and, when
// `unread_chars` is not 0, holds exactly TOOL_RESULT_MAX_CHARS characters, followed in the source
// by `unread_chars` more characters (invalid bytes counting as U+FFFD) that were counted while
// streaming past them, never held. The model's cut formats it as it would the whole text.
struct ToolText {
    std::string text;
    std::uint64_t unread_chars = 0;

    bool operator==(const ToolText&) const = default;
};

// The arguments of one tool call. A JSON text that is not an object, or a value that is not an
// object, behaves as if every key were missing.
class ToolArgs {
public:
    ToolArgs(const Json& value);
    ToolArgs(const SortedJson& value);
    ToolArgs(std::string_view json_text);
    ToolArgs(const char* json_text) : ToolArgs(std::string_view(json_text)) {}
    ToolArgs(const std::string& json_text) : ToolArgs(std::string_view(json_text)) {}

    // The value of a key when it is a JSON string.
    std::optional<std::string> text(std::string_view key) const;
    // The value of a key, or nothing when the key is missing or the arguments are no object.
    const Json* find(std::string_view key) const;
    // The arguments as an object (empty when they were none).
    const Json& object() const { return object_; }

private:
    Json object_;
};

// A path inside the project folder.
struct ConfinedPath {
    std::filesystem::path path;   // the folded absolute path, as shown in error texts
    std::filesystem::path real;   // the same place with its existing components resolved on disk
    std::filesystem::path entry;  // like `real`, but a link in the last place is the link itself
    std::filesystem::path root;   // the project folder resolved on disk
};

// The extension of a path's file name after its last dot, ASCII letters lower-cased; nothing for
// a name without a dot, starting with its only dot, for "..", or for an extension that is not UTF-8.
std::optional<std::string> lower_extension(std::string_view path);

// "." dropped, each ".." removes the component before it (dropped at the root). No disk access.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// The requested path inside the project folder, or OUTSIDE_SESSION_DIR (also for a link leading
// out), or the system's error text when a component cannot be resolved.
Result<ConfinedPath> confine_to_session_dir(const std::filesystem::path& session_dir, std::string_view requested);

// "{system message} (os error {code}) : {path}".
std::string describe_io_error(int error_number, const std::filesystem::path& path);

// The tools. `session_dir` is the project folder: absolute and folded lexically.
Result<std::string> list_directory(const ToolArgs& args, const std::filesystem::path& session_dir);
// HTML pages go to the HTML extraction of the office folder, office and archive formats are
// refused, and other files are read as UTF-8 text (bad bytes become U+FFFD). Of a text longer
// than TOOL_RESULT_MAX_CHARS only the beginning is kept; the rest of the file is counted.
Result<ToolText> read_text_file(const ToolArgs& args, const AgentContext& context);
// "=== {path} ===" blocks joined by blank lines, kept and counted like read_text_file's text.
Result<ToolText> read_multiple_files(const ToolArgs& args, const std::filesystem::path& session_dir);
Result<std::string> search_files(const ToolArgs& args, const std::filesystem::path& session_dir);
Result<std::string> get_file_info(const ToolArgs& args, const std::filesystem::path& session_dir);
// The write tools refuse, as a path outside the project, anything inside the program's own
// folders `own` (the dispatch passes those of the project's context besides the ones named at
// start-up), moving a folder above one, and a rename that would make one.
Result<std::string> write_file(const ToolArgs& args, const std::filesystem::path& session_dir,
                               const OwnFolders& own = program_folders());
Result<std::string> create_directory(const ToolArgs& args, const std::filesystem::path& session_dir,
                                     const OwnFolders& own = program_folders());
Result<std::string> move_file(const ToolArgs& args, const std::filesystem::path& session_dir,
                              const OwnFolders& own = program_folders());

// ---- Source headers -------------------------------------------------------------------------

// The unit of a page, sheet or slide header line ("page 3", "feuille Ventes", "diapositive 2").
std::optional<std::string> source_unit_label(std::string_view line);
// The text with a "[S?] " header line before each unit, or one on top when it has none.
std::string annotate_document_sources(std::string_view label, std::string_view text);
// Every file part of a multi-file result gets its headers; error parts are left as they are.
std::string annotate_batch_sources(std::string_view text, std::string_view prefix, std::string_view suffix);
// The highest n of the markers "[S{n}]" in a text, 0 when there is none. A number too large to
// have a successor in 64 bits is skipped.
std::uint64_t highest_source_number(std::string_view text);

}  // namespace orvel
