#pragma once
// Changing where a project keeps its conversations: "server" (the platform), "local" (history.db
// on this computer) or "none" (this run's memory only). The platform is told the new mode, the
// conversations follow it (history_transfer.hpp), the copies this computer no longer needs are
// removed, and the open project is refreshed. The command body is declared in commands.hpp.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_state.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"
#include "platform/session_info.hpp"

namespace orvel {

inline constexpr const char* UNKNOWN_STORAGE_MODE = "Mode de conservation inconnu.";
inline constexpr const char* STORAGE_TASK_PREFIX = "tâche de changement de mode : ";
inline constexpr const char* STORAGE_ANSWER_LOST =
    "La plateforme n'a pas répondu au changement de mode de conservation : le déplacement des conversations "
    "se terminera à la prochaine ouverture du projet.";
inline constexpr const char* LOCAL_HISTORY_IN_MEMORY =
    "L'historique de ce poste n'a pas pu être ouvert au démarrage : des conversations conservées « sur ce poste » "
    "seraient perdues à la fermeture. Choisis un autre mode, ou redémarre l'application.";

// "server", "local" or "none", compared exactly (the legacy "plain" is not one to choose).
bool is_storage_mode(std::string_view storage);

// The blocking work of a mode change, for the project `session_id` as GET /sessions lists it.
// When it already has that mode, the mode is not sent again, but the move an interrupted earlier
// change left half-done is finished (finish_session_move): conversations left on this computer are
// moved where the mode keeps them (dropped for "none"), and for "local" those the platform still
// holds and history.db lacks are brought into it. Otherwise the move is recorded in history.db
// (the next opening of the project finishes it if it is cut short), then by the new mode,
//   "server": mode change, then the conversations imported into the platform (an earlier partial
//             copy merged); when that copy fails the platform is put back on the old mode;
//   "local":  conversations copied into history.db in one transaction (an earlier copy replaced),
//             then the mode change (refused: the copies are removed again);
//   "none":   mode change only;
// then the old local copies are removed (history.db for old "local", memory for old "none").
// A mode change left without an answer is looked up in the project list: taken, the move goes
// on; not taken, it is refused; unknown, STORAGE_ANSWER_LOST, the copies already made staying
// for the next opening to settle. The first failure is the result and the later steps do not run;
// `accepted_record` then receives the platform's record, opened, when the platform kept the new
// mode. Gives the platform's record with its name and folder opened.
Result<SessionInfo> apply_storage_mode(AppState& state, std::shared_ptr<const PlatformClient> platform,
                                       const std::string& token, const std::string& session_id,
                                       const std::string& storage, std::shared_ptr<const Vault> vault,
                                       std::optional<SessionInfo>* accepted_record = nullptr);

}  // namespace orvel
