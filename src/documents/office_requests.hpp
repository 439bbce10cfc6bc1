#pragma once
// The agent's office tool calls turned into worker requests. Every path the model gives (the
// target, the sources of a merge, the stamped image, the images of PDF pages) is confined to the
// project's working folder before the worker sees it, and written into the request as an
// absolute path.
//
// Threads: an OfficeClient is only read once built, so the turn and the batch reader's threads
// share it without a lock.
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "documents/office_runner.hpp"

namespace orvel {

inline constexpr const char* NO_OFFICE_FOLDER_TEXT =
    "Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible.";
inline constexpr const char* SOURCES_NOT_TEXTS = "sources doit être une liste de chaînes de caractères";
inline constexpr const char* UNKNOWN_OFFICE_OPERATION = "operation bureautique inconnue";
// The operations of the write tool; anything else (a read included) is refused before it runs.
inline constexpr std::array<const char*, 6> WRITE_OPERATIONS = {"write_cell", "write_docx", "write_pptx",
                                                                "write_pdf",  "merge_pdf",  "insert_pdf_image"};

// The office-document access of one project with a folder.
struct OfficeClient {
    std::filesystem::path working_dir;  // the project's folder, absolute
    std::filesystem::path config_dir;   // the application folder: worker script and environments

    // The document's text ({"path", "sheet"?} arguments), or an error text. `base_url` and
    // `token` let the worker ask the platform's OCR for scanned PDF pages. The cancel flag (the
    // asking turn's) stops the read wherever it waits: interpreter, memory, compile or worker.
    Result<std::string> read(const Json& arguments, const std::string& base_url, const std::string& token,
                             const CancelFlag& cancel = {},
                             const InterpreterSources& sources = default_interpreter_sources()) const;
};

// The canonical working folder as the requests' `workdir`: the worker reaches every path of a
// request from that folder without following links, so a folder swapped for a link after the
// path was checked here leads nowhere.
Result<std::string> worker_workdir_text(const OfficeClient& office);

// The project's office access, or NO_OFFICE_FOLDER_TEXT.
Result<OfficeClient> office_client_or_error(const std::optional<OfficeClient>& office);

// The worker request of a read, with the resolved absolute path; nothing runs.
Result<Json> build_read_request(const OfficeClient& office, const Json& arguments, const std::string& base_url,
                                const std::string& token);

// Nothing when the arguments' `operation` is one of WRITE_OPERATIONS, else UNKNOWN_OFFICE_OPERATION.
Status require_write_operation(const Json& arguments);

// The worker request of a write: the call's arguments with every path resolved and the keys only
// the program sets (`gateway_url`, `auth_token`, `workdir`) never taken from them. The operation
// must be a write; the target may not lie in the program's own folders (refused as outside the
// working folder). The target's missing parent folders are created after those two checks.
Result<Json> confine_write_request(const OfficeClient& office, const Json& arguments);

// confine_write_request, then the run; the worker's one-line summary or an error text.
Result<std::string> build_write_request(const OfficeClient& office, const Json& arguments,
                                        const InterpreterSources& sources = default_interpreter_sources());

}  // namespace orvel
