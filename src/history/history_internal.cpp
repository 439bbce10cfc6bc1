/*
 * Gives the conversation stores their common steps: reaching the parts of a HistoryAccess,
 * building platform paths, finding memory records, and sealing messages and titles. Missing parts
 * and failed sealings come back as errors, while the small JSON readers answer with a default or
 * an empty value instead of failing. Apart from the fallback memory store, no state is kept here.
 */
#include "history/history_internal.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "history/local_history.hpp"
#include "history/message_forms.hpp"
#include "os/clock.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "vault/sealed.hpp"

namespace orvel::history_detail {

double now() { return std::max(0.0, os::now_seconds()); }

// The pointer is borrowed: `access` must keep the object alive while it is used. The same holds
// for vault_of and database_of.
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
    // The fallback is one static object, so accesses without a memory store share it until the
    // process ends.
    return access.memory ? *access.memory : detached;
}

std::string conversations_path(std::string_view session_id) {
    return "/sessions/" + path_segment(session_id) + "/conversations";
}

std::string conversation_path(std::string_view session_id, std::string_view conversation_id) {
    return conversations_path(session_id) + "/" + path_segment(conversation_id);
}

Status read_change_answer(const HttpResponse& answer) {
    // A 204 with an empty body succeeds here because it holds no JSON to parse. An empty 404 goes
    // on to read_platform_json, as does a 200 with `{}`, whose parsed value is dropped.
    if (answer.status >= 200 && answer.status <= 299 && is_blank_unicode(answer.body)) return {};
    TRY(read_platform_json(answer));
    return {};
}

bool is_string_id(const SortedJson& entry, std::string_view id) {
    if (!entry.is_object()) return false;
    auto found = entry.find("id");
    // The string test must come before get_ref, which throws on another type; a numeric id 7
    // therefore does not match "7".
    return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

// The pointer aims into `list`, so use it before entries are added or removed; null means no
// match.
MemoryConversation* find_memory_conversation(std::vector<MemoryConversation>& list, std::string_view id) {
    for (auto& conversation : list)
        if (is_string_id(conversation.record, id)) return &conversation;
    return nullptr;
}

SortedJson new_conversation_object(const ProjectRef& project) {
    // One clock reading serves both times, so they start out equal.
    const double created = now();
    return SortedJson{{"id", random_hex(16)},
                      {"session_id", project.id},
                      {"title", DEFAULT_CONVERSATION_TITLE},
                      {"created_at", created},
                      {"updated_at", created},
                      {"message_count", 0},
                      {"estimated_cost_eur", 0.0}};
}

std::string role_of(const SortedJson& message) {
    if (message.is_object()) {
        auto role = message.find("role");
        if (role != message.end() && role->is_string()) return role->get<std::string>();
    }
    return "user";
}

// Gives all the parts or an error: if the title cannot be sealed, the sealed message is dropped
// too. The role stays outside the sealed text as a separate clear value.
Result<SealedMessage> seal_for_storage(const HistoryAccess& access, const ProjectRef& project,
                                       const SortedJson& message, const std::optional<std::string>& title) {
    SealedMessage out;
    out.role = role_of(message);
    out.sealable = strip_message_meta(message);
    const Vault* vault = TRY(vault_of(access));
    out.sealed = TRY(seal_project_text(*vault, project.id, project.wrapped_key, dump_json(out.sealable)));
    if (title) out.sealed_title = TRY(seal_project_text(*vault, project.id, project.wrapped_key, *title));
    return out;
}

std::optional<std::string> string_at(const SortedJson& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

SortedJson copy_at(const SortedJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? SortedJson(nullptr) : *it;
}

// A number held as text, such as "12", gives 0, which the caller cannot tell from a real 0.
double number_at(const SortedJson& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

Result<std::string> sealed_title(const Vault& vault, const ProjectRef& project, const std::string& title) {
    // Sealing a sealed title again would add a second layer, and opening it once would not give
    // the title back.
    if (is_sealed_value(title)) return title;
    return seal_project_text(vault, project.id, project.wrapped_key, title);
}

// Takes the same steps as seal_for_storage (strip, dump, seal); keep the two alike so that
// messages from both have one form.
Result<std::string> seal_message_text(const Vault& vault, const ProjectRef& project, const SortedJson& message) {
    return seal_project_text(vault, project.id, project.wrapped_key, dump_json(strip_message_meta(message)));
}

// Checks nothing: the caller must pass a title already sealed, and a null time from copy_at stays
// null.
SortedJson transfer_conversation(SortedJson id, std::string title, SortedJson created_at, SortedJson updated_at,
                                 SortedJson messages) {
    return SortedJson{{"id", std::move(id)},
                      {"title", std::move(title)},
                      {"created_at", std::move(created_at)},
                      {"updated_at", std::move(updated_at)},
                      {"messages", std::move(messages)}};
}

}  // namespace orvel::history_detail
