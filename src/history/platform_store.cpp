/*
 * Keeps a project's conversations on the platform, sealing titles and messages before they are
 * sent and opening them after they are fetched. The store class at the end mostly hands its work
 * to the functions above it, which take the platform client and the vault from the access and
 * return the first failure they meet. The ids of known conversations are the shared state: a
 * fetched list replaces them, creating adds one, removing drops one, and the existence check reads
 * them before asking the platform. The legacy flag changes only creation, which then goes to the
 * memory store, and import, which then does nothing.
 */
#include "history/platform_store.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "history/history_internal.hpp"
#include "history/history_list.hpp"
#include "history/memory_store.hpp"
#include "history/message_forms.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "vault/sealed.hpp"

namespace orvel {

using namespace history_detail;

namespace {

// Sends an empty object and returns the platform's answer as it came. The id is chosen by the
// platform, and the caller reads it from that answer.
Result<SortedJson> create_server_conversation(const HistoryAccess& access, const ProjectRef& project) {
    const PlatformClient* platform = TRY(platform_of(access));
    PlatformRoute route{"POST", conversations_path(project.id), access.token, SortedJson::object()};
    route.abort = access.abort;
    auto answer = TRY(send_platform_with_retry(*platform, route, CREATE_CONVERSATION_SUBJECT));
    return SortedJson(TRY(read_platform_json(answer)));
}

// Sends the sealed text and returns the open message, completed with the id and time the platform
// gave it, so the caller need not load it again.
Result<SortedJson> store_on_platform(const HistoryAccess& access, const ProjectRef& project,
                                     std::string_view conversation_id, const std::string& role,
                                     SortedJson sealable, const std::string& sealed,
                                     const std::optional<std::string>& sealed_title) {
    const PlatformClient* platform = TRY(platform_of(access));
    SortedJson body{{"role", role}, {"enc", sealed}};
    // Without a new title the key is left out of the body altogether, not sent as null.
    if (sealed_title) body["title"] = *sealed_title;
    auto workflow = sealable.find("workflow_id");
    // The workflow id travels beside the sealed text, readable by the platform. A value that is
    // not a string is not sent.
    if (workflow != sealable.end() && workflow->is_string()) body["workflow_id"] = *workflow;

    PlatformRoute route{"POST", conversation_path(project.id, conversation_id) + "/messages", access.token,
                        std::move(body)};
    // The stop flag is not attached to this route, unlike in create_server_conversation: a message
    // stored after a stop is still sent, but under its own time limit.
    if (access.abort && access.abort->load()) route.time_limit = STORE_AFTER_STOP_TIME_LIMIT;
    auto answer = TRY(send_platform_with_retry(*platform, route, STORE_HISTORY_SUBJECT));
    const Json reply = TRY(read_platform_json(answer));

    SortedJson id = nullptr;
    // The local clock stands in when the answer gives no numeric `created_at`. An answer that is
    // not an object also leaves the id null.
    SortedJson created_at = now();
    if (reply.is_object()) {
        if (auto found = reply.find("id"); found != reply.end()) id = SortedJson(*found);
        if (auto found = reply.find("created_at"); found != reply.end() && found->is_number())
            created_at = found->get<double>();
    }
    // The metadata is added only now, after the sealed text was made and sent, so it is never part
    // of what was sealed.
    sealable["id"] = std::move(id);
    sealable["created_at"] = std::move(created_at);
    return sealable;
}

SortedJson open_server_element(const Vault& vault, const ProjectRef& project, SortedJson element) {
    if (!element.is_object()) return element;
    auto enc = element.find("enc");
    if (enc == element.end() || !enc->is_string()) return element;  // stored before sealing existed
    SortedJson id = element.value("id", SortedJson(nullptr));
    auto created = element.find("created_at");
    // A missing or non-numeric time becomes 0, because open_stored_message needs a number.
    const double created_at = created != element.end() && created->is_number() ? created->get<double>() : 0.0;
    std::optional<SortedJson> feedback;
    // A `feedback` key holding null still counts as given, so the opened message keeps the key
    // with null; only an absent key leaves it out.
    if (auto found = element.find("feedback"); found != element.end()) feedback = *found;
    return open_stored_message(vault, project, enc->get_ref<const std::string&>(), id, created_at, feedback);
}

Result<std::vector<SortedJson>> load_from_platform(const HistoryAccess& access, const ProjectRef& project,
                                                   std::string_view conversation_id) {
    const PlatformClient* platform = TRY(platform_of(access));
    const Vault* vault = TRY(vault_of(access));
    auto elements = TRY(fetch_server_messages(*platform, access.token, project.id, conversation_id, access.abort));
    // Each message is opened in its own slot, so order and count stay those of the platform. One
    // that cannot be opened becomes an error message there and does not fail the list.
    for (auto& element : elements) element = open_server_element(*vault, project, std::move(element));
    return elements;
}

// The platform's list, whose ids are kept as the project's known conversations.
Result<std::vector<SortedJson>> fetch_and_remember(const HistoryAccess& access, const PlatformClient& platform,
                                                   const ProjectRef& project) {
    auto entries = TRY(fetch_server_conversations(platform, access.token, project.id));
    // Reached only after a successful fetch, so a failed one leaves the known ids as they were.
    // Replacing the whole set also drops conversations that no longer exist on the platform.
    if (access.known) {
        std::vector<std::string> ids;
        for (const auto& entry : entries)
            if (auto id = string_at(entry, "id")) ids.push_back(std::move(*id));
        access.known->replace(access.token, project.id, std::move(ids));
    }
    return entries;
}

// Returns the platform's entries with only `title` changed, from its stored form to readable text.
// Listing also refreshes the known ids, through fetch_and_remember.
Result<std::vector<SortedJson>> collect_from_platform(const HistoryAccess& access, const ProjectRef& project) {
    const PlatformClient* platform = TRY(platform_of(access));
    const Vault* vault = TRY(vault_of(access));
    auto entries = TRY(fetch_and_remember(access, *platform, project));
    for (auto& entry : entries) {
        if (!entry.is_object()) continue;  // read_conversation_infos refuses it
        auto title = entry.find("title");
        // A missing or non-string title takes the default one, which then goes through the same
        // opening call as a stored title.
        const std::string source =
            title != entry.end() && title->is_string() ? title->get<std::string>() : DEFAULT_CONVERSATION_TITLE;
        entry["title"] = open_project_text(*vault, project.id, project.wrapped_key, source, UNREADABLE_TITLE);
    }
    return entries;
}

// Text that is already sealed is passed on unopened, so exporting it needs no project key here.
// Only a message without a string `enc` is sealed on the way out.
Result<SortedJson> platform_transfer_message(const Vault& vault, const ProjectRef& project, const SortedJson& message) {
    std::string enc;
    if (auto stored = string_at(message, "enc"))
        enc = std::move(*stored);
    else  // stored before messages were sealed: its open content travels sealed
        enc = TRY(seal_message_text(vault, project, message));
    return SortedJson{{"role", copy_at(message, "role")}, {"enc", std::move(enc)}, {"created_at", copy_at(message, "created_at")}};
}

// All or nothing: one title or message that fails ends the export with that failure, and no
// partial list is returned. It makes one request for the list, then fetches the messages of each
// conversation in turn.
Result<std::vector<SortedJson>> export_platform(const HistoryAccess& access, const ProjectRef& project) {
    const Vault& vault = *TRY(vault_of(access));
    const PlatformClient& platform = *TRY(platform_of(access));
    std::vector<SortedJson> exported;
    // Fetched directly and not through fetch_and_remember, so an export leaves the known ids
    // untouched.
    for (const auto& entry : TRY(fetch_server_conversations(platform, access.token, project.id))) {
        const std::string id = string_at(entry, "id").value_or("");
        std::string title =
            TRY(sealed_title(vault, project, string_at(entry, "title").value_or(DEFAULT_CONVERSATION_TITLE)));
        SortedJson messages = SortedJson::array();
        for (const auto& message : TRY(fetch_server_messages(platform, access.token, project.id, id)))
            messages.push_back(TRY(platform_transfer_message(vault, project, message)));
        exported.push_back(transfer_conversation(id, std::move(title), copy_at(entry, "created_at"),
                                                 copy_at(entry, "updated_at"), std::move(messages)));
    }
    return exported;
}

// Sends the conversations in order, in groups of at most IMPORT_BATCH_SIZE. With a size of 2, five
// conversations would go as 2, 2 and 1. A failing batch stops the rest, but those already accepted
// stay on the platform, so a failure does not mean that nothing was imported.
Status send_to_platform(const HistoryAccess& access, const ProjectRef& project,
                        const std::vector<SortedJson>& conversations) {
    // Returns before the platform client is looked up, so an empty import succeeds even when there
    // is none.
    if (conversations.empty()) return {};
    const PlatformClient& platform = *TRY(platform_of(access));
    const std::string path = "/sessions/" + path_segment(project.id) + "/conversations/import";
    for (std::size_t start = 0; start < conversations.size(); start += IMPORT_BATCH_SIZE) {
        const std::size_t end = std::min(conversations.size(), start + IMPORT_BATCH_SIZE);
        SortedJson batch = SortedJson::array();
        for (std::size_t i = start; i < end; ++i) batch.push_back(conversations[i]);
        SortedJson body{{"conversations", std::move(batch)}};
        PlatformRoute route{"POST", path, access.token, std::move(body)};
        route.time_limit = IMPORT_TIME_LIMIT;
        auto answer = TRY(send_platform(platform, route, IMPORT_SUBJECT));
        // The content of the answer is not used; it is read so that a refused or unreadable answer
        // stops the import before the next batch.
        TRY(read_platform_json(answer));
    }
    return {};
}

// Works with the access it was built with for its whole life, so a different token or stop flag
// needs a new store.
class PlatformConversationStore final : public ConversationStore {
public:
    PlatformConversationStore(HistoryAccess access, bool legacy) : access_(std::move(access)), legacy_(legacy) {}

    Result<SortedJson> create(const ProjectRef& project) override {
        // A project not encrypted yet gets its new conversation in the memory store, while its
        // messages go to the platform: the routing the platform expects of such projects.
        if (legacy_) return memory_conversation_store(access_)->create(project);
        SortedJson created = TRY(create_server_conversation(access_, project));
        // Recording the new id lets `contains` accept the conversation without listing again. An
        // answer without a string id is still returned, but nothing is recorded.
        if (auto id = string_at(created, "id"); id && access_.known) access_.known->add(access_.token, project.id, *id);
        return created;
    }

    Result<SortedJson> store(const ProjectRef& project, std::string_view conversation_id, const SortedJson& message,
                             const std::optional<std::string>& title) override {
        // Sealing comes before any request, so a message or title that cannot be sealed is never
        // sent in any form.
        SealedMessage sealed = TRY(seal_for_storage(access_, project, message, title));
        return store_on_platform(access_, project, conversation_id, sealed.role, std::move(sealed.sealable),
                                 sealed.sealed, sealed.sealed_title);
    }

    Result<std::vector<SortedJson>> load(const ProjectRef& project, std::string_view conversation_id) override {
        return load_from_platform(access_, project, conversation_id);
    }

    Result<std::vector<SortedJson>> list(const ProjectRef& project) override {
        return collect_from_platform(access_, project);
    }

    Result<bool> contains(const ProjectRef& project, std::string_view conversation_id) override {
        // A conversation of the list last shown (or made since) needs no request; any other id is
        // looked up in a fresh list, which then becomes the known one.
        if (access_.known && access_.known->knows(access_.token, project.id, conversation_id)) return true;
        const PlatformClient* platform = TRY(platform_of(access_));
        // A failed fetch is returned as a failure and not as false, so callers can tell "not
        // there" from "could not be checked".
        for (const auto& entry : TRY(fetch_and_remember(access_, *platform, project)))
            if (is_string_id(entry, conversation_id)) return true;
        return false;
    }

    // The title is sealed first, and only the sealed form is sent. The known conversations hold
    // ids alone, so a rename leaves them unchanged.
    Status rename(const ProjectRef& project, std::string_view conversation_id, std::string_view title) override {
        const Vault* vault = TRY(vault_of(access_));
        const std::string sealed = TRY(seal_project_text(*vault, project.id, project.wrapped_key, title));
        const PlatformClient* platform = TRY(platform_of(access_));
        return patch_conversation_title(*platform, access_.token, project.id, conversation_id, sealed);
    }

    Status remove(const ProjectRef& project, std::string_view conversation_id) override {
        const PlatformClient* platform = TRY(platform_of(access_));
        PlatformRoute route{"DELETE", conversation_path(project.id, conversation_id), access_.token, std::nullopt};
        // Forgotten whatever the answer says (it may be gone even when the answer does not
        // read): at worst the next check of this id lists again.
        if (access_.known) access_.known->remove(access_.token, project.id, conversation_id);
        auto answer = TRY(send_platform(*platform, route, GATEWAY_SUBJECT));
        return read_change_answer(answer);
    }

    Result<std::vector<SortedJson>> export_all(const ProjectRef& project) override {
        return export_platform(access_, project);
    }

    // The platform takes conversations only into "server": no project moves into a legacy mode.
    Status import_all(const ProjectRef& project, const std::vector<SortedJson>& conversations) override {
        if (legacy_) return {};
        return send_to_platform(access_, project, conversations);
    }

    // The platform's copies are the platform's to remove; nothing is kept here.
    Status discard_all(const ProjectRef&) override { return {}; }

private:
    HistoryAccess access_;
    bool legacy_;
};

}  // namespace

// Each call builds a separate store; two stores made from the same access share only what that
// access points to, such as the known ids.
std::unique_ptr<ConversationStore> platform_conversation_store(const HistoryAccess& access, bool legacy) {
    return std::make_unique<PlatformConversationStore>(access, legacy);
}

}  // namespace orvel
