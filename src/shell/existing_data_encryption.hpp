#pragma once
// Sealing what the platform still keeps in the clear from before the account had a key vault:
// projects whose storage is "plain" (their name, folder, conversation titles and messages) and
// workflows with a field that is not a sealed value. One run goes through all of them, reports
// its progress as it goes, and tells the platform at the end that the old clear copies may go.
//
// A project's new key enters the vault's cache only once the platform has accepted the project
// sealed with it: a run that fails half-way leaves no key behind that later messages could be
// sealed with and that no stored record could open.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/platform_client.hpp"
#include "platform/session_info.hpp"
#include "vault/vault.hpp"

namespace orvel {

inline constexpr const char* ENCRYPTION_TASK_PREFIX = "tâche de chiffrement : ";
inline constexpr const char* ENCRYPTION_SUBJECT = "chiffrement du projet";
inline constexpr const char* ENCRYPTION_ALREADY_RUNNING = "Le chiffrement de tes données est déjà en cours.";
inline constexpr const char* ENCRYPTION_DURING_TURN =
    "L'assistant n'a pas fini de répondre : attends la fin de sa réponse avant de lancer le chiffrement.";
inline constexpr const char* TURN_DURING_ENCRYPTION =
    "Le chiffrement de tes données est en cours : attends qu'il se termine avant d'envoyer un message.";

inline constexpr const char* MIGRATE_EVENT = "vault-migrate";
inline constexpr const char* MIGRATE_WORKFLOWS_LABEL = "Chiffrement de vos workflows";
inline constexpr const char* MIGRATE_CLEANUP_LABEL = "Effacement de l’ancienne version non chiffrée";

// Receives each progress step: items finished before it, items in all, and what is under way.
using MigrateProgress = std::function<void(uint64_t done, uint64_t total, const std::string& label)>;

// The payload of the "vault-migrate" event.
Json migrate_progress_json(uint64_t done, uint64_t total, const std::string& label);

// The whole run, on the calling worker. Every failure ends it at once and is the result; what
// the platform accepted before stays sealed there, and a later run takes up only what is still
// in the clear. The completion request goes out only after every project and workflow went through.
Status encrypt_existing_data(const PlatformClient& platform, const std::string& token, const Vault& vault,
                             const MigrateProgress& progress);

// POST /sessions/{id}/encrypt with the sealed project (300 s allowed), the files key in the header
// x-files-key when given; the platform's record.
Result<SessionInfo> encrypt_session(const PlatformClient& platform, std::string_view token, std::string_view session_id,
                                    const SortedJson& body, const std::optional<std::string>& files_key_text);

// POST /account/encryption/complete {}: the platform may now drop the clear copies.
Status complete_encryption(const PlatformClient& platform, std::string_view token);

}  // namespace orvel
