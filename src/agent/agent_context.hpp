#pragma once
// Building the agent context of a project: the tools offered to the model, the platform
// addresses and an HTTP client of its own, the model name and the project's folders.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/turn.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "documents/rag.hpp"

namespace orvel {


inline constexpr const char* AUTH_PROXY_URL_MISSING = "AUTH_PROXY_URL manquant : ce poste n'est pas enrôlé";

// Whether a project's documents can be searched: an indexing of the project runs now, or its
// index holds passages.
using DocumentSearchCheck =
    std::function<bool(const std::filesystem::path& config_dir, const std::string& session_id)>;

// True when the project's index database exists and at least one file has passages in it. A
// missing, unreadable or foreign file counts as empty; the index is not created here.
bool index_holds_passages(const std::filesystem::path& config_dir, const std::string& session_id);

// The check used for a chat turn: an indexing of the project held in the application state, or
// passages in its index.
DocumentSearchCheck document_search_check(const Guarded<std::optional<IndexJob>>& indexing);

// The model name: the project's model when not blank (kept as written), else MODEL_NAME whatever
// it holds, else the default model.
std::string choose_model_name(const std::string& project_model);

// The working folder made absolute against the current folder (left relative when that cannot
// be read) and normalised lexically: "." dropped, ".." removes the component before it (never
// above the root); nothing is resolved on disk.
std::filesystem::path absolute_session_dir(const std::string& working_dir);

// The agent context of a project. `working_dir` is empty for a project without a folder.
// Errors: AUTH_PROXY_URL_MISSING, or the text of `build_mtls_client`.
Result<AgentContext> build_tool_catalogue(const std::string& working_dir, const std::string& kind,
                                          const std::filesystem::path& config_dir, const std::string& session_id,
                                          const std::string& model,
                                          const DocumentSearchCheck& documents_searchable = index_holds_passages);

}  // namespace orvel
