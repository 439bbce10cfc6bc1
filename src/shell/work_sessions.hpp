#pragma once
// Work sessions (projects): listing, opening, creating, renaming, deleting and reconfiguring the
// projects the platform keeps, and picking a project folder on this computer.
//
// A project with a project key keeps its name and folder sealed with that key; every record that
// arrives from the platform is opened here (`open_project_record`) before it reaches the page or
// the application state, and a new project's id and key are made on this computer.
// The command bodies are declared in commands.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_state.hpp"
#include "history/history.hpp"
#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"
#include "vault/sealed.hpp"
#include "platform/session_info.hpp"

namespace orvel {

inline constexpr const char* PROJECT_NOT_FOUND = "Projet introuvable.";
inline constexpr const char* FOLDER_REQUIRED = "Ce type de projet nécessite un dossier.";
inline constexpr const char* FOLDER_NOT_ABSOLUTE = "Le dossier du projet doit être un chemin absolu.";
inline constexpr const char* DEFAULT_PROJECT_NAME = "Nouveau projet";
// Told to the page when what a storage move cut short could not be settled at an opening.
inline constexpr const char* MOVE_NOT_FINISHED_NOTICE =
    "Le déplacement des conversations de ce projet n'a pas pu se terminer : {}. Celles qui restent à déplacer "
    "ne sont pas affichées ; il sera repris à la prochaine ouverture du projet.";
// Sent once a project opened before start-up's check of history.db had spoken is settled:
// {session_id, and notice (MOVE_NOT_FINISHED_NOTICE) when it could not be}.
inline constexpr const char* HISTORY_SETTLED_EVENT = "history-settled";
// The answer to an opening that waited for start-up's check of history.db while another project was
// opened, created or deleted, or the user signed out: what came later stands, and the page says
// nothing of it.
inline constexpr const char* OPENING_SUPERSEDED = "Ouverture du projet remplacée par une ouverture plus récente.";
// The one kind of project that may have no folder.
inline constexpr const char* DISCUSSION_KIND = "discussion";

// The first record whose id equals `id` (byte comparison).
std::optional<SessionInfo> find_session(const std::vector<SessionInfo>& sessions, std::string_view id);
// `id` when an entry of the list has that id.
std::optional<std::string> find_conversation(const std::vector<ConversationInfo>& conversations,
                                             std::string_view id);

// A new project's id (16 random bytes as 32 lower-case hex digits) with its project key, which is
// cached in the vault under that id.
ProjectKeyMaterial make_session_key(const Vault& vault);

// Opens a record's name and folder with the project key (open_session_info). A project that has a
// wrapped key keeps its folder sealed, so a folder that arrives in clear for it did not come from
// this computer: it is dropped (the project opens without a folder), so the platform cannot choose
// which local folder the file services open. With `announce`, one line on standard error says so.
SessionInfo open_project_record(const Vault& vault, SessionInfo info, bool announce);

// The folder of a new project: `working_dir` when given and not empty. A kind other than
// "discussion" needs one; a folder must be an absolute path.
Result<std::optional<std::string>> new_project_folder(std::string_view kind,
                                                      const std::optional<std::string>& working_dir);

// POST /sessions with the creation body, the answer read with read_session_info (not opened).
Result<SessionInfo> create_work_session_blocking(const PlatformClient& platform, const std::string& token,
                                                 const SortedJson& body);

// Reads the answer of a request whose value is dropped: a 2xx with an empty body is a success,
// anything else goes through read_platform_json.
Status read_done_answer(const HttpResponse& answer);

// The name a picked folder suggests: its last component when it is valid UTF-8, else
// "Nouveau projet" (also for a path without a last component, such as "/").
std::string suggested_project_name(std::string_view path);

}  // namespace orvel
