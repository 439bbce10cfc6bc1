#include "history/history.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "history/local_history.hpp"
#include "base/crypto.hpp"
#include "platform/exchange_log.hpp"
#include "history/history_internal.hpp"
#include "history/local_history.hpp"
#include "os/clock.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "vault/sealed.hpp"
#include "base/text.hpp"

namespace orvel {

const char* const HISTORY_SCHEMA = R"(
PRAGMA secure_delete = ON;
CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    title TEXT NOT NULL,
    auto_title INTEGER NOT NULL DEFAULT 1,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS conversations_session ON conversations(session_id, updated_at);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    enc TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_conversation ON messages(conversation_id, id);
)";

// ---- shared helpers (history_internal.hpp) ----------------------------------------------------

namespace history_detail {

double now() { return std::max(0.0, os::now_seconds()); }

Result<const PlatformClient*> platform_of(const HistoryAccess& access) {
    if (!access.platform) return fail(NOT_ENROLLED_TEXT);
    return access.platform.get();
}

Result<const Vault*> vault_of(const HistoryAccess& access) {
    if (!access.vault) return fail(VAULT_LOCKED);
    return access.vault.get();
}

Result<HistoryDb*> database_of(const HistoryAccess& access) {
    if (!access.history_db) return fail(std::string(LOCAL_HISTORY_PREFIX) + "base indisponible");
    return access.history_db.get();
}

MemoryStore& memory_of(const HistoryAccess& access) {
    // Only a HistoryAccess built by hand can lack it: give it a store of its own rather than crash.
    static MemoryStore detached;
    return access.memory ? *access.memory : detached;
}

std::string conversations_path(std::string_view session_id) {
    return "/sessions/" + path_segment(session_id) + "/conversations";
}

std::string conversation_path(std::string_view session_id, std::string_view conversation_id) {
    return conversations_path(session_id) + "/" + path_segment(conversation_id);
}

bool is_string_id(const SortedJson& entry, std::string_view id) {
    if (!entry.is_object()) return false;
    auto found = entry.find("id");
    return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

MemoryConversation* find_memory_conversation(std::vector<MemoryConversation>& list, std::string_view id) {
    for (auto& conversation : list)
        if (is_string_id(conversation.record, id)) return &conversation;
    return nullptr;
}

}  // namespace history_detail

using namespace history_detail;

// ---- records -----------------------------------------------------------------------------------

ProjectRef copy_project_ref(const SessionInfo& session) {
    return ProjectRef{session.id, session.storage, session.wrapped_key};
}

// ---- message forms ---------------------------------------------------------------------------

SortedJson strip_message_meta(const SortedJson& message) {
    if (!message.is_object()) return SortedJson::object();
    SortedJson stripped = message;
    for (const char* key : {"id", "created_at", "feedback"}) stripped.erase(key);
    return stripped;
}

namespace {

std::string described(const SortedJson& value) { return json_type_description(Json(value)); }

Result<ChatMessage> read_chat_message(const SortedJson& element) {
    if (!element.is_object()) return fail("invalid type: " + described(element) + ", expected struct ChatMessage");
    ChatMessage message;
    auto role = element.find("role");
    if (role == element.end()) return fail("missing field `role`");
    if (!role->is_string()) return fail("invalid type: " + described(*role) + ", expected a string");
    message.role = role->get<std::string>();
    for (auto it = element.begin(); it != element.end(); ++it) {
        if (it.key() == "role") continue;
        if (it.key() == "content") {
            message.content = it.value();
        } else if (it.key() == "created_at") {
            if (it->is_number()) message.created_at = it->get<double>();
            else if (!it->is_null()) return fail("invalid type: " + described(*it) + ", expected f64");
        } else {
            message.extra.emplace(it.key(), it.value());
        }
    }
    return message;
}

SortedJson number_or_null(double value) { return std::isfinite(value) ? SortedJson(value) : SortedJson(nullptr); }

}  // namespace

Result<std::vector<ChatMessage>> to_chat_messages(const std::vector<SortedJson>& messages) {
    std::vector<ChatMessage> records;
    records.reserve(messages.size());
    for (const auto& element : messages) {
        auto record = read_chat_message(element);
        if (!record) return fail(UNREADABLE_HISTORY_PREFIX + record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

std::string messages_to_json(std::vector<ChatMessage> messages) {
    Json array = Json::array();
    for (auto& message : messages) {
        Json object = Json::object();
        object["role"] = std::move(message.role);
        object["content"] = Json(message.content);
        for (auto& [key, value] : message.extra) object[key] = Json(value);
        object["created_at"] = message.created_at ? Json(number_or_null(*message.created_at)) : Json(nullptr);
        array.push_back(std::move(object));
    }
    return dump_json(array);
}

namespace {

SortedJson unreadable_message() { return SortedJson{{"role", "error"}, {"content", UNREADABLE_MESSAGE_TEXT}}; }

Result<SortedJson> open_message_object(const Vault& vault, const ProjectRef& project, std::string_view sealed) {
    auto key = TRY(load_project_key(vault, project.id, project.wrapped_key));
    auto plaintext = TRY(open_value(key, sealed, label::project_text(project.id)));
    auto value = TRY(parse_json(plaintext));
    if (!value.is_object()) return fail("not an object");
    return SortedJson(value);
}

}  // namespace

SortedJson open_stored_message(const Vault& vault, const ProjectRef& project, std::string_view sealed,
                               const SortedJson& id, double created_at, const std::optional<SortedJson>& feedback) {
    auto opened = open_message_object(vault, project, sealed);
    SortedJson message = opened ? std::move(*opened) : unreadable_message();
    if (!message.contains("content")) message["content"] = nullptr;
    message["id"] = id;
    message["created_at"] = number_or_null(created_at);
    if (feedback) message["feedback"] = *feedback;
    return message;
}

// ---- automatic titles -------------------------------------------------------------------------

namespace {

constexpr std::size_t TITLE_MAX_CHARS = 60;

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// The words of a line (runs of Unicode white space between them dropped), joined by one space.
std::string collapse_white_space(std::string_view line) {
    std::string out;
    bool pending_space = false;
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(line.size());
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(line.data()), i, n, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

}  // namespace

std::string shorten_title(std::string_view text) {
    std::string line;
    for (auto candidate : split_lines(text)) {
        if (is_blank_unicode(candidate)) continue;
        line = collapse_white_space(candidate);
        break;
    }
    if (line.empty()) return DEFAULT_CONVERSATION_TITLE;
    if (utf8_length(line) <= TITLE_MAX_CHARS) return line;

    std::string cut = line.substr(0, utf8_prefix(line, TITLE_MAX_CHARS));
    auto space = cut.rfind(' ');
    if (space != std::string::npos && space != 0) cut.resize(space);
    while (!cut.empty() && std::string_view(" ,.:;").find(cut.back()) != std::string_view::npos) cut.pop_back();
    return cut + "…";
}

std::string derive_auto_title(const SortedJson& message, std::string_view text, const std::vector<std::string>& images) {
    if (message.is_object()) {
        auto workflow = message.find("workflow_title");
        if (workflow != message.end() && workflow->is_string())
            return shorten_title(WORKFLOW_TITLE_MARK + workflow->get<std::string>());
    }
    if (is_blank_unicode(text) && !images.empty()) return shorten_title(IMAGE_TITLE);
    return shorten_title(text);
}

// ---- creating a conversation ------------------------------------------------------------------

namespace {

SortedJson new_conversation_object(const ProjectRef& project) {
    const double created = now();
    return SortedJson{{"id", random_hex(16)},
                      {"session_id", project.id},
                      {"title", DEFAULT_CONVERSATION_TITLE},
                      {"created_at", created},
                      {"updated_at", created},
                      {"message_count", 0},
                      {"estimated_cost_eur", 0.0}};
}

Result<SortedJson> create_server_conversation(const HistoryAccess& access, const ProjectRef& project) {
    const PlatformClient* platform = TRY(platform_of(access));
    PlatformRoute route{"POST", conversations_path(project.id), access.token, SortedJson::object()};
    auto answer = TRY(send_platform_with_retry(*platform, route, CREATE_CONVERSATION_SUBJECT));
    return SortedJson(TRY(read_platform_json(answer)));
}

}  // namespace

Result<SortedJson> create_conversation(const HistoryAccess& access, const ProjectRef& project) {
    if (project.storage == "server") return create_server_conversation(access, project);
    SortedJson conversation = new_conversation_object(project);
    const std::string id = conversation["id"];
    if (project.storage == "local") {
        HistoryDb* db = TRY(database_of(access));
        const double created = conversation["created_at"];
        TRY(insert_local_conversation(*db, id, project.id, DEFAULT_CONVERSATION_TITLE, created, created));
        return conversation;
    }
    memory_of(access).with([&](auto& store) {
        store[project.id].push_back(MemoryConversation{conversation, {}});
    });
    return conversation;
}

// ---- storing a message --------------------------------------------------------------------------

namespace {

std::string role_of(const SortedJson& message) {
    if (message.is_object()) {
        auto role = message.find("role");
        if (role != message.end() && role->is_string()) return role->get<std::string>();
    }
    return "user";
}

// A stored count read back: a signed integer, else 0.
int64_t stored_count(const SortedJson& record) {
    auto count = record.find("message_count");
    if (count == record.end()) return 0;
    if (count->is_number_integer() && !count->is_number_unsigned()) return count->get<int64_t>();
    if (count->is_number_unsigned() && count->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(count->get<uint64_t>());
    return 0;
}

Result<SortedJson> store_in_memory(const HistoryAccess& access, const ProjectRef& project,
                                   std::string_view conversation_id, const std::string& role,
                                   const SortedJson& sealable, const std::optional<std::string>& title) {
    const double stamp = now();
    SortedJson stored = sealable;
    stored["id"] = nullptr;
    stored["created_at"] = stamp;

    const bool kept = memory_of(access).with([&](auto& store) {
        auto list = store.find(project.id);
        if (list == store.end()) return false;
        MemoryConversation* conversation = find_memory_conversation(list->second, conversation_id);
        if (!conversation) return false;
        conversation->messages.push_back(stored);
        SortedJson& record = conversation->record;
        record["updated_at"] = stamp;
        if (role == "user") {
            const int64_t previous = stored_count(record);
            record["message_count"] = previous < std::numeric_limits<int64_t>::max() ? previous + 1 : previous;
        }
        if (title) record["title"] = *title;
        return true;
    });
    if (!kept) return fail(CONVERSATION_NOT_FOUND);

    // Journaled once the message is really kept, so the privacy view never shows a message that
    // was refused.
    record_local_storage("Message gardé en mémoire seulement",
                         "Mémoire de l'application (projet « aucune conservation »)", "",
                         {StoredItem{"Mémoire de l'application",
                                     format_text("le message ({} octets)", {std::to_string(dump_json(sealable).size())}),
                                     "en clair, effacé à la fermeture de l'application ; rien n'est envoyé à la "
                                     "passerelle pour le conserver"}});
    return stored;
}

Result<SortedJson> store_locally(const HistoryAccess& access, const ProjectRef& project,
                                 std::string_view conversation_id, const std::string& role, SortedJson sealable,
                                 const std::string& sealed, const std::optional<std::string>& sealed_title) {
    HistoryDb* db = TRY(database_of(access));
    const double stamp = now();
    auto row = TRY(insert_local_message(*db, project.id, conversation_id, role, sealed, sealed_title, stamp));

    const std::string detail = sealed.substr(0, utf8_prefix(sealed, 48)) + "…";
    record_local_storage("Message conservé sur ce poste", "history.db, dans le dossier de l'application", detail,
                         {StoredItem{"history.db (ce poste)",
                                     format_text("le message ({} caractères chiffrés)",
                                                 {std::to_string(utf8_length(sealed))}),
                                     "chiffré avec la clé du projet ; rien n'est envoyé à la passerelle pour le "
                                     "conserver"}});
    sealable["id"] = row.row_id;
    sealable["created_at"] = stamp;
    return sealable;
}

Result<SortedJson> store_on_platform(const HistoryAccess& access, const ProjectRef& project,
                                     std::string_view conversation_id, const std::string& role,
                                     SortedJson sealable, const std::string& sealed,
                                     const std::optional<std::string>& sealed_title) {
    const PlatformClient* platform = TRY(platform_of(access));
    SortedJson body{{"role", role}, {"enc", sealed}};
    if (sealed_title) body["title"] = *sealed_title;
    auto workflow = sealable.find("workflow_id");
    if (workflow != sealable.end() && workflow->is_string()) body["workflow_id"] = *workflow;

    PlatformRoute route{"POST", conversation_path(project.id, conversation_id) + "/messages", access.token,
                        std::move(body)};
    auto answer = TRY(send_platform_with_retry(*platform, route, STORE_HISTORY_SUBJECT));
    const Json reply = TRY(read_platform_json(answer));

    SortedJson id = nullptr;
    SortedJson created_at = now();
    if (reply.is_object()) {
        if (auto found = reply.find("id"); found != reply.end()) id = SortedJson(*found);
        if (auto found = reply.find("created_at"); found != reply.end() && found->is_number())
            created_at = found->get<double>();
    }
    sealable["id"] = std::move(id);
    sealable["created_at"] = std::move(created_at);
    return sealable;
}

}  // namespace

Result<SortedJson> store_message(const HistoryAccess& access, const ProjectRef& project,
                                 std::string_view conversation_id, const SortedJson& message,
                                 const std::optional<std::string>& title) {
    const std::string role = role_of(message);
    SortedJson sealable = strip_message_meta(message);
    if (project.storage == "none") return store_in_memory(access, project, conversation_id, role, sealable, title);

    const Vault* vault = TRY(vault_of(access));
    const std::string sealed = TRY(seal_project_text(*vault, project.id, project.wrapped_key, dump_json(sealable)));
    std::optional<std::string> sealed_title;
    if (title) sealed_title = TRY(seal_project_text(*vault, project.id, project.wrapped_key, *title));

    if (project.storage == "local")
        return store_locally(access, project, conversation_id, role, std::move(sealable), sealed, sealed_title);
    return store_on_platform(access, project, conversation_id, role, std::move(sealable), sealed, sealed_title);
}

// ---- loading a conversation ---------------------------------------------------------------------

Result<std::vector<SortedJson>> fetch_server_messages(const PlatformClient& platform, std::string_view token,
                                                      std::string_view session_id,
                                                      std::string_view conversation_id) {
    PlatformRoute route{"GET", conversation_path(session_id, conversation_id) + "/messages", std::string(token),
                        std::nullopt};
    auto answer = TRY(send_platform(platform, route, GATEWAY_SUBJECT));
    auto list = TRY(read_message_list(answer));
    return std::vector<SortedJson>(list.begin(), list.end());
}

namespace {

Result<std::vector<SortedJson>> load_local(const HistoryAccess& access, const ProjectRef& project,
                                           std::string_view conversation_id) {
    HistoryDb* db = TRY(database_of(access));
    const Vault* vault = TRY(vault_of(access));
    auto rows = TRY(read_local_messages(*db, project.id, conversation_id));
    std::vector<SortedJson> messages;
    messages.reserve(rows.size());
    for (const auto& row : rows)
        messages.push_back(open_stored_message(*vault, project, row.enc, SortedJson(row.id), row.created_at));
    return messages;
}

std::vector<SortedJson> load_memory(const HistoryAccess& access, const ProjectRef& project,
                                    std::string_view conversation_id) {
    return memory_of(access).with([&](auto& store) -> std::vector<SortedJson> {
        auto list = store.find(project.id);
        if (list == store.end()) return {};
        MemoryConversation* conversation = find_memory_conversation(list->second, conversation_id);
        return conversation ? conversation->messages : std::vector<SortedJson>{};
    });
}

SortedJson open_server_element(const Vault& vault, const ProjectRef& project, SortedJson element) {
    if (!element.is_object()) return element;
    auto enc = element.find("enc");
    if (enc == element.end() || !enc->is_string()) return element;  // stored before sealing existed
    SortedJson id = element.value("id", SortedJson(nullptr));
    auto created = element.find("created_at");
    const double created_at = created != element.end() && created->is_number() ? created->get<double>() : 0.0;
    std::optional<SortedJson> feedback;
    if (auto found = element.find("feedback"); found != element.end()) feedback = *found;
    return open_stored_message(vault, project, enc->get_ref<const std::string&>(), id, created_at, feedback);
}

Result<std::vector<SortedJson>> load_from_platform(const HistoryAccess& access, const ProjectRef& project,
                                                   std::string_view conversation_id) {
    const PlatformClient* platform = TRY(platform_of(access));
    const Vault* vault = TRY(vault_of(access));
    auto elements = TRY(fetch_server_messages(*platform, access.token, project.id, conversation_id));
    for (auto& element : elements) element = open_server_element(*vault, project, std::move(element));
    return elements;
}

}  // namespace

Result<std::vector<SortedJson>> load_conversation(const HistoryAccess& access, const ProjectRef& project,
                                                  std::string_view conversation_id) {
    if (project.storage == "local") return load_local(access, project, conversation_id);
    if (project.storage == "none") return load_memory(access, project, conversation_id);
    return load_from_platform(access, project, conversation_id);
}

}  // namespace orvel
