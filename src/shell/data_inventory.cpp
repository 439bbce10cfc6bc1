/*
 * Joins the platform's account-data answer with rows measured on this computer, and clears local
 * history left by projects missing from the platform's list. The inventory puts up with partial
 * failure: a refused account request becomes an error field beside the local rows, and a session
 * list that cannot be read only costs the names and the unlisted part. The clearing command is
 * strict and stops at the first failure, because it deletes. Both rely on unlisted_history, which
 * compares the ids in history.db with the listed sessions.
 */
#include "shell/data_inventory.hpp"

#include <exception>
#include <map>
#include <set>
#include <system_error>

#include "shell/commands.hpp"
#include "shell/vault_session.hpp"
#include "platform/exchange_log.hpp"
#include "history/local_history.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "base/text.hpp"
#include "vault/envelope.hpp"
#include "vault/sealed.hpp"
#include "vault/vault_state.hpp"

namespace orvel {

namespace {

// The shift divides by 1024 and rounds down: 1023 bytes show as 0, 3000 as 2.
std::string kibibytes(uintmax_t bytes) { return std::to_string(bytes >> 10); }

// A missing or unreadable file counts as 0. The error test matters because file_size returns the
// largest uintmax_t on failure, which would otherwise appear as an enormous size.
uintmax_t file_length(const std::filesystem::path& path) {
    std::error_code error;
    const uintmax_t length = std::filesystem::file_size(path, error);
    return error ? 0 : length;
}

// Without an open database, or when its usage cannot be read, the counts stay at 0 and the row is
// still shown. The file's length is measured apart from the counts.
Json history_row(AppState& state) {
    const auto path = state.config_dir / "history.db";
    int64_t conversations = 0;
    int64_t messages = 0;
    if (state.history_db) {
        auto usage = local_history_usage(*state.history_db);
        if (usage) {
            for (const auto& project : *usage) {
                conversations += project.conversations;
                messages += project.messages;
            }
        }
    }
    return stored_item_json(
        "Historique local : " + path.string(),
        format_text("{} conversation(s), {} message(s) des projets « sur ce poste » ({} Ko)",
                    {std::to_string(conversations), std::to_string(messages), kibibytes(file_length(path))}),
        "titres et messages chiffrés avec la clé de chaque projet ; seuls les dates et les rôles sont lisibles");
}

// Whether the credential store keeps this user's key for the envelope the state holds.
bool device_key_remembered_for(AppState& state, const std::string& user) {
    // The envelope's kid says which key to look for, so without an envelope the answer is false
    // and the credential store is not read.
    return state.envelope.with([&](const std::shared_ptr<const Envelope>& envelope) {
        return envelope && read_device_key(user, envelope->kid).has_value();
    });
}

Json keyring_row(bool remembered) {
    if (!remembered) return stored_item_json("Trousseau du système", "rien (clé non mémorisée)", "");
    return stored_item_json("Trousseau du système", "la clé de votre compte (« Se souvenir sur ce poste »)",
                            "protégée par le système ; gardée après la déconnexion, effacée par « Oublier ce poste » "
                            "(Réglages)");
}

// The number of entries found in the folder is shown as the number of indexes. A folder that does
// not exist yet gives 0 index and 0 Ko.
Json index_row(AppState& state) {
    const auto folder = state.config_dir / "rag";
    const FolderUsage usage = measure_folder(folder);
    return stored_item_json("Index des documents : " + folder.string(),
                            format_text("{} index (un par projet avec dossier), {} Ko",
                                        {std::to_string(usage.entries), kibibytes(usage.bytes)}),
                            "en clair sur ce poste, comme les fichiers dont il est tiré : passages de texte et vecteurs");
}

// The description is fixed text and config.json is not opened: a change to what that file holds
// must be carried over here by hand.
Json configuration_row(AppState& state) {
    return stored_item_json("Configuration : " + (state.config_dir / "config.json").string(),
                            "adresse du serveur, dernier identifiant utilisé",
                            "aucun contenu de conversation, aucun mot de passe");
}

// Only the number of logged exchanges is measured, at the moment of the call; the rest is fixed
// text.
Json memory_row() {
    return stored_item_json(
        "Mémoire de l'application",
        format_text("la clé de votre compte déverrouillée, les conversations non conservées, le journal des échanges ({})",
                    {std::to_string(snapshot_exchanges().size())}),
        "effacée à la déconnexion ou à la fermeture de l'application");
}

Json folders_row() {
    return stored_item_json("Dossiers de vos projets", "vos fichiers, lus et écrits par l'assistant avec votre accord",
                            "inchangés par le chiffrement : ce sont vos fichiers, sur votre poste");
}

// Project id -> opened name, ids in ascending byte order.
Json project_names(const std::vector<SessionInfo>& sessions, const Vault& vault) {
    // The map supplies the ascending order, and an id listed twice keeps the name read last.
    std::map<std::string, std::string> names;
    for (const auto& session : sessions) names[session.id] = open_session_info(vault, clone_session_info(session)).name;
    Json out = Json::object();
    for (auto& [id, name] : names) out[id] = std::move(name);
    return out;
}

// This row names the same file as history_row, whose totals cover the whole database: the
// conversations counted here are included there as well, so the two rows must not be added up.
Json unlisted_row(AppState& state, const UnlistedHistory& unlisted) {
    return stored_item_json(
        "Historique local : " + (state.config_dir / "history.db").string(),
        format_text("{} conversation(s), {} message(s) de projets que la plateforme ne connaît plus",
                    {std::to_string(unlisted.conversations), std::to_string(unlisted.messages)}),
        "chiffrés avec la clé de projets supprimés, donc illisibles ; « Effacer de ce poste » les retire");
}

}  // namespace

Result<Json> fetch_account_data(const PlatformClient& platform, std::string_view token) {
    auto answer = TRY(send_platform(platform, {"GET", "/account/data", std::string(token), std::nullopt}, GATEWAY_SUBJECT));
    return read_platform_json(answer);
}

Json stored_item_json(std::string_view where, std::string_view what, std::string_view form) {
    // The views are copied into strings, since callers pass temporaries that end with the call.
    return Json{{"where", std::string(where)}, {"what", std::string(what)}, {"form", std::string(form)}};
}

// Looks at the folder's direct entries only, without going down into subfolders. A 3000-byte file,
// a subfolder and a link give 3 entries and 3000 bytes.
FolderUsage measure_folder(const std::filesystem::path& folder) {
    FolderUsage usage;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return usage;
    // Advancing with an error code instead of ++ keeps a listing failure from throwing; the loop
    // then ends and the totals reached so far are returned.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        ++usage.entries;
        std::error_code status_error;
        // symlink_status looks at the link itself, so the size of a link's target, possibly
        // outside the folder, is not added.
        if (it->symlink_status(status_error).type() == std::filesystem::file_type::regular && !status_error)
            usage.bytes += file_length(it->path());
    }
    return usage;
}

// The list must be complete, because a project absent from it is taken as gone, and an empty list
// makes every local project unlisted. With a and b listed and a and c in the database, c having 2
// conversations and 9 messages, the result is c, 2 and 9.
Result<UnlistedHistory> unlisted_history(HistoryDb& db, const std::vector<SessionInfo>& listed) {
    std::set<std::string> known;
    for (const auto& session : listed) known.insert(session.id);
    UnlistedHistory unlisted;
    for (auto& id : TRY(local_history_projects(db)))
        if (!known.count(id)) unlisted.projects.push_back(std::move(id));
    for (const auto& usage : TRY(local_history_usage(db))) {
        if (known.count(usage.session_id)) continue;
        unlisted.conversations += usage.conversations;
        unlisted.messages += usage.messages;
    }
    return unlisted;
}

Json local_inventory(AppState& state) {
    const auto user = signed_in_user(state);
    Json rows = Json::array();
    rows.push_back(history_row(state));
    // With nobody signed in, the key lookup is skipped and the row says that nothing is
    // remembered.
    rows.push_back(keyring_row(user && device_key_remembered_for(state, *user)));
    rows.push_back(index_row(state));
    rows.push_back(configuration_row(state));
    rows.push_back(memory_row());
    rows.push_back(folders_row());
    return rows;
}

namespace commands {

Result<Json> data_inventory(CommandCall& call) {
    AppState& state = call.state();
    const std::string& token = call.token();
    const PlatformClient& platform = call.platform();
    const std::shared_ptr<Vault>& vault = call.vault();

    // The body already runs on a blocking worker: the requests run here one after the other.
    std::optional<Result<Json>> account;
    // An error returned by the request goes on to the reply's error field below; only an exception
    // ends the command here.
    try {
        account.emplace(fetch_account_data(platform, token));
    } catch (const std::exception& e) {
        return fail(INVENTORY_TASK_PREFIX + std::string(e.what()));
    }
    // Left unset when the list cannot be read, which differs from an empty list: an empty one is a
    // real answer with no projects, and may show local history as unlisted.
    std::optional<std::vector<SessionInfo>> sessions;
    try {
        if (auto listed = fetch_all_sessions(platform, token)) sessions = std::move(*listed);
    } catch (const std::exception&) {
        // The names only label the platform's entries: without them the page still shows them.
    }
    Json names = sessions ? project_names(*sessions, *vault) : Json::object();

    Json reply = Json::object();
    // The error key exists only when server is null.
    if (*account) {
        reply["server"] = std::move(**account);
    } else {
        reply["server"] = nullptr;
        reply["error"] = account->error();
    }
    reply["names"] = std::move(names);
    reply["local"] = local_inventory(state);
    // Only a list read whole tells which projects are gone.
    if (sessions && state.history_db) {
        // A failure to read the local history here is passed over: the reply simply lacks the
        // unlisted part.
        auto unlisted = unlisted_history(*state.history_db, *sessions);
        if (unlisted && !unlisted->projects.empty()) {
            // Appended after the fixed rows, so their positions do not change. The unlisted key is
            // present only together with this row.
            reply["local"].push_back(unlisted_row(state, *unlisted));
            reply["unlisted"] = Json{{"conversations", unlisted->conversations}, {"messages", unlisted->messages}};
        }
    }
    reply["localTitle"] = LOCAL_INVENTORY_TITLE;
    return reply;
}

// Removes from history.db what projects the platform no longer lists left there (conversations
// and recorded moves), the list read again now; replies with the number of such projects.
Result<Json> forget_unlisted_history(CommandCall& call) {
    AppState& state = call.state();
    // A failed listing must end the command here: carrying on without the full list would delete
    // the history of projects that still exist.
    const auto sessions = TRY(fetch_all_sessions(call.platform(), call.token()));
    if (!state.history_db) return Json(0);
    const UnlistedHistory unlisted = TRY(unlisted_history(*state.history_db, sessions));
    // Projects cleared before a failure stay cleared, and the error then replaces the count.
    for (const auto& id : unlisted.projects) {
        TRY(delete_local_session_history(*state.history_db, id));
        TRY(clear_pending_move(*state.history_db, id));
    }
    return Json(unlisted.projects.size());
}

}  // namespace commands

}  // namespace orvel
