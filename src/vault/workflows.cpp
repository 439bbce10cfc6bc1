/*
 * Turns platform replies into workflow records, and seals title and content before a create or a
 * save. Personal fields are sealed with the vault's master key, shared ones with the organisation
 * key; kind is sent as it is. list_all_workflows shows the full path: fetch and open the personal
 * records, call ensure_org_keys, append the shared records, sort. ensure_org_keys has to run
 * before list_shared_workflows, which only reads the organisation state the vault then holds. A
 * failure in the personal part is returned as an error, while one in the shared part only shortens
 * the list.
 */
#include "vault/workflows.hpp"


#include <algorithm>
#include <cstdio>
#include <array>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "vault/sealed.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

constexpr const char* RECORD_EXPECTATION = "struct WorkflowInfo";
constexpr size_t REQUIRED_FIELDS = 6;
// The position of a name is its field number, used by the switch in read_field: "created_at" is at
// 4 and goes to case 4. Moving or inserting a name means changing that switch, and REQUIRED_FIELDS
// if it falls among the first six.
constexpr std::array<const char*, 13> FIELD_NAMES = {
    "id",     "title",  "kind",          "content",   "created_at", "updated_at", "shared",
    "mine",   "author", "former_member", "withdrawn", "key_version", "unreadable"};

Error invalid_type(const Json& value, std::string_view expected) { return fail(json_invalid_type(value, expected)); }

Status read_flag(const Json& value, bool& out) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    out = value.get<bool>();
    return {};
}

Status read_optional_version(const Json& value, std::optional<int64_t>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    // Tested before the signed read: 9223372036854775808 is one above the int64_t maximum and
    // would turn negative on conversion.
    if (value.is_number_unsigned() &&
        value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail("invalid value: " + json_type_description(value) + ", expected i64");
    if (!value.is_number_integer()) return invalid_type(value, "i64");
    out = value.get<int64_t>();
    return {};
}

// Reads field number `index` (declaration order) into the record.
Status read_field(size_t index, const Json& value, WorkflowInfo& info) {
    switch (index) {
        case 0: return read_json_text(value, info.id);
        case 1: return read_json_text(value, info.title);
        case 2: return read_json_text(value, info.kind);
        case 3: return read_json_text(value, info.content);
        case 4: return read_json_number(value, info.created_at);
        case 5: return read_json_number(value, info.updated_at);
        case 6: return read_flag(value, info.shared);
        case 7: return read_flag(value, info.mine);
        case 8: return read_json_optional_text(value, info.author);
        case 9: return read_flag(value, info.former_member);
        case 10: return read_flag(value, info.withdrawn);
        case 11: return read_optional_version(value, info.key_version);
        default: return read_flag(value, info.unreadable);
    }
}

Error unreadable_reply(const std::string& cause) { return fail(UNREADABLE_REPLY_PREFIX + cause); }

std::string workflow_path(std::string_view id) { return "/workflows/" + path_segment(id); }

SortedJson sealed_fields_body(std::string_view title, std::string_view kind, std::string_view content) {
    // The caller must have sealed title and content already: nothing is checked here, and kind is
    // sent as given.
    return SortedJson{{"title", title}, {"kind", kind}, {"content", content}};
}

// A personal text sealed with the master key under the workflow label (fresh nonce each time).
std::string seal_personal(const Vault& vault, std::string_view text) {
    return seal_value(vault.master_key, text, label::WORKFLOW);
}

}  // namespace

// ---- the record -------------------------------------------------------------------------------

Result<WorkflowInfo> read_workflow_info(const Json& value) {
    if (!value.is_object()) return invalid_type(value, RECORD_EXPECTATION);
    WorkflowInfo info;
    // Serves twice: a field number met again is refused inside the loop, and a required one still
    // absent after it is reported.
    std::set<size_t> seen;
    for (const auto& [key, field] : value.items()) {
        size_t index = 0;
        while (index < FIELD_NAMES.size() && key != FIELD_NAMES[index]) ++index;
        if (index == FIELD_NAMES.size()) continue;  // keys of other names are ignored
        if (!seen.insert(index).second) return fail("duplicate field `" + key + "`");
        TRY(read_field(index, field, info));
    }
    for (size_t index = 0; index < REQUIRED_FIELDS; ++index)
        if (!seen.count(index)) return fail(std::string("missing field `") + FIELD_NAMES[index] + "`");
    return info;
}

Json workflow_info_to_json(const WorkflowInfo& info) {
    Json out = Json::object();
    out["id"] = info.id;
    out["title"] = info.title;
    out["kind"] = info.kind;
    out["content"] = info.content;
    out["created_at"] = info.created_at;
    out["updated_at"] = info.updated_at;
    out["shared"] = info.shared;
    out["mine"] = info.mine;
    // An unset author or key version is written as null, not left out, so the object has all 13
    // keys each time; read_optional_version takes that null back as unset.
    out["author"] = info.author ? Json(*info.author) : Json(nullptr);
    out["former_member"] = info.former_member;
    out["withdrawn"] = info.withdrawn;
    out["key_version"] = info.key_version ? Json(*info.key_version) : Json(nullptr);
    out["unreadable"] = info.unreadable;
    return out;
}

Result<WorkflowInfo> parse_workflow_reply(const HttpResponse& answer) {
    Json value = TRY(read_platform_json(answer));
    auto info = read_workflow_info(value);
    if (!info) return unreadable_reply(info.error());
    return std::move(*info);
}

Result<std::vector<WorkflowInfo>> read_workflow_list(const HttpResponse& answer) {
    Json value = TRY(read_platform_json(answer));
    if (!value.is_array()) return unreadable_reply(json_invalid_type(value, "a sequence"));
    std::vector<WorkflowInfo> list;
    list.reserve(value.size());
    for (const auto& element : value) {
        auto info = read_workflow_info(element);
        // One bad record fails the whole list, so a caller does not mistake a partial list for a
        // full one.
        if (!info) return unreadable_reply(info.error());
        list.push_back(std::move(*info));
    }
    return list;
}

// ---- personal fields ----------------------------------------------------------------------------

std::string decrypt_workflow_field(const Vault& vault, std::string_view stored) {
    // A workflow written before sealing existed keeps its plain text.
    if (!is_sealed_value(stored)) return std::string(stored);
    auto opened = open_value(vault.master_key, stored, label::WORKFLOW);
    // A value that does not open becomes a fixed text instead of an error, so one damaged record
    // does not block the whole list.
    return opened ? std::move(*opened) : std::string(UNREADABLE_WORKFLOW_FIELD);
}

WorkflowInfo open_workflow_fields(const Vault& vault, WorkflowInfo info) {
    info.title = decrypt_workflow_field(vault, info.title);
    info.content = decrypt_workflow_field(vault, info.content);
    return info;
}

std::string trim_newlines(std::string_view text) {
    // Only '\n' is cut, so the indentation of the first line stays: "\n\n  a\nb\n" has begin 2 and
    // end 6, and the 5 characters "  a\nb" remain.
    size_t begin = text.find_first_not_of('\n');
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of('\n');
    return std::string(text.substr(begin, end - begin + 1));
}

void sort_workflows_by_title(std::vector<WorkflowInfo>& list) {
    // The lower-cased key is computed once per record instead of at each comparison. Stable
    // sorting keeps equal titles in their incoming order, which in list_all_workflows puts a
    // personal record before a shared one.
    std::vector<std::pair<std::string, WorkflowInfo>> keyed;
    keyed.reserve(list.size());
    // std::move is only a cast here; the record is moved when the pair is built, after
    // lower_unicode has read the title.
    for (auto& info : list) keyed.emplace_back(lower_unicode(info.title), std::move(info));
    // std::string compares its bytes as unsigned char: UTF-8 byte order, a prefix first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    list.clear();
    for (auto& [key, info] : keyed) list.push_back(std::move(info));
}

// ---- platform operations ------------------------------------------------------------------------

Result<std::vector<WorkflowInfo>> fetch_workflows(const PlatformClient& platform, std::string_view token) {
    auto answer = TRY(send_platform(platform, {"GET", "/workflows", std::string(token), std::nullopt}));
    return read_workflow_list(answer);
}

Result<WorkflowInfo> patch_workflow(const PlatformClient& platform, std::string_view token, std::string_view id,
                                    std::string_view title, std::string_view kind, std::string_view content) {
    auto answer = TRY(send_platform(
        platform, {"PATCH", workflow_path(id), std::string(token), sealed_fields_body(title, kind, content)}));
    return parse_workflow_reply(answer);
}

Result<Json> draft_workflow_blocking(const PlatformClient& platform, std::string_view token, const SortedJson& body) {
    PlatformRoute route{"POST", "/workflows/draft", std::string(token), body};
    route.time_limit = DRAFT_TIME_LIMIT;
    auto answer = TRY(send_platform(platform, route, DRAFT_SUBJECT));
    return read_platform_json(answer);
}

namespace {

// A shared record opened under the organisation key, or marked unreadable.
void open_shared_record(WorkflowInfo& info, const OrganizationKeyState& org) {
    info.shared = true;
    // A record without its own version is opened with the organisation's current one. With
    // key_version 3 and org.version 4, 3 is used for both fields.
    int64_t version = info.key_version.value_or(org.version);
    auto title = open_org_field(*org.key, info.title, org.id, version);
    auto content = open_org_field(*org.key, info.content, org.id, version);
    // Both or neither: a half-opened record would show sealed text beside clear text. On failure
    // the content is cleared and the flag set, and list_shared_workflows tests that flag before
    // unsharing.
    if (title && content) {
        info.title = std::move(*title);
        info.content = std::move(*content);
        return;
    }
    info.title = UNREADABLE_SHARED_WORKFLOW;
    info.content.clear();
    info.unreadable = true;
}

}  // namespace

std::vector<WorkflowInfo> list_shared_workflows(const PlatformClient& platform, std::string_view token,
                                                const Vault& vault) {
    // This shared_ptr copy keeps key, id and version from one state together, even if the slot is
    // replaced while a request runs.
    auto org = vault.organization.get();
    if (!org || !org->key) return {};
    auto reply = platform_json_request(platform, token, "GET", "/workflows/shared");
    if (!reply || !*reply || !(*reply)->is_array()) return {};
    std::vector<WorkflowInfo> shared;
    for (const auto& element : **reply) {
        auto info = read_workflow_info(element);
        if (!info) return {};  // one bad record drops the whole shared part
        shared.push_back(std::move(*info));
    }
    // The second pass starts once every record has been read, because it can send requests: a
    // malformed record must stop the listing before anything changes on the platform.
    std::vector<WorkflowInfo> listed;
    for (auto& info : shared) {
        open_shared_record(info, *org);
        // The unreadable test needs open_shared_record to have run. Without it, the placeholder
        // title and the emptied content would be handed to unshare_as_personal as the owner's
        // text.
        if (info.withdrawn && info.mine && !info.unreadable) {
            // The owner's withdrawn workflow comes back as a personal one.
            if (!unshare_as_personal(platform, token, vault, info.id, info.title, info.content)) continue;
            // Reached only when the unsharing succeeded; after a failure the record is left out of
            // this listing. The local copy is edited to look personal, with no second fetch.
            info.shared = false;
            info.withdrawn = false;
            info.key_version.reset();
            info.author.reset();
        }
        listed.push_back(std::move(info));
    }
    return listed;
}

namespace {

Result<WorkflowInfo> save_shared_workflow(const PlatformClient& platform, std::string_view token, const Vault& vault,
                                          std::string_view id, const std::string& title, std::string_view kind,
                                          const std::string& content) {
    // The organisation state is only copied here, never refreshed: the list refreshes it.
    auto org = vault.organization.get();
    if (!org) return fail(NO_ORGANIZATION_TEXT);
    if (!org->key) return fail(ORGANIZATION_KEY_MISSING_TEXT);
    // Both fields are sealed under the version the body announces as key_version, since
    // open_shared_record passes that number back when opening.
    std::string sealed_title = seal_org_field(*org->key, title, org->id, org->version);
    std::string sealed_content = seal_org_field(*org->key, content, org->id, org->version);
    SortedJson body{{"key_version", org->version}, {"kind", kind}, {"title", sealed_title}, {"content", sealed_content}};
    auto reply = TRY(platform_json_request(platform, token, "PATCH", workflow_path(id), std::move(body)));
    if (!reply) return fail(WORKFLOW_NOT_FOUND_TEXT);
    WorkflowInfo saved = TRY(read_workflow_info(*reply));
    // The caller's own text replaces the fields of the reply, so nothing has to be opened, and the
    // version and flags are set whatever the reply says.
    saved.title = title;
    saved.content = content;
    saved.key_version = org->version;
    saved.shared = true;
    saved.mine = true;
    return saved;
}

}  // namespace

Result<WorkflowInfo> save_workflow(const PlatformClient& platform, std::string_view token, const Vault& vault,
                                   std::string_view id, std::string_view title, std::string_view kind,
                                   std::string_view content, bool shared) {
    // The title loses white space at both ends, the content only its outer newlines. This comes
    // before the branch, so both kinds of save store the same text.
    std::string clean_title = trim_unicode(title);
    std::string clean_content = trim_newlines(content);
    if (shared) {
        // The organisation state is only copied here, never refreshed: the list refreshes it.
        return save_shared_workflow(platform, token, vault, id, clean_title, kind, clean_content);
    }
    std::string sealed_title = seal_personal(vault, clean_title);
    std::string sealed_content = seal_personal(vault, clean_content);
    auto saved = TRY(patch_workflow(platform, token, id, sealed_title, kind, sealed_content));
    // Unlike the shared branch, this opens what the platform sent back, so the caller sees the
    // stored text.
    return open_workflow_fields(vault, std::move(saved));
}

Result<std::vector<WorkflowInfo>> list_all_workflows(const PlatformClient& platform, std::string_view token,
                                                     const Vault& vault, std::string_view account_username) {
    std::vector<WorkflowInfo> list = TRY(fetch_workflows(platform, token));
    for (auto& info : list) info = open_workflow_fields(vault, std::move(info));
    // A failure here is only logged, and the shared part goes on with whatever organisation state
    // the vault already holds.
    auto refreshed = ensure_org_keys({platform, token, vault, std::string(account_username)});
    if (!refreshed)
        std::fprintf(stderr, "[organisation] clé partagée indisponible pour l'instant : %s\n", refreshed.error().c_str());
    for (auto& info : list_shared_workflows(platform, token, vault)) list.push_back(std::move(info));
    sort_workflows_by_title(list);
    return list;
}

Result<WorkflowInfo> create_personal_workflow(const PlatformClient& platform, std::string_view token,
                                              const Vault& vault, std::string_view title, std::string_view kind,
                                              std::string_view content) {
    std::string sealed_title = seal_personal(vault, trim_unicode(title));
    std::string sealed_content = seal_personal(vault, trim_newlines(content));
    auto answer = TRY(send_platform(
        platform, {"POST", "/workflows", std::string(token), sealed_fields_body(sealed_title, kind, sealed_content)}));
    WorkflowInfo created = TRY(parse_workflow_reply(answer));
    return open_workflow_fields(vault, std::move(created));
}

Status delete_workflow_record(const PlatformClient& platform, std::string_view token, std::string_view id) {
    auto answer = TRY(send_platform(platform, {"DELETE", workflow_path(id), std::string(token), std::nullopt}));
    TRY(read_platform_json(answer));
    return {};
}

Json workflows_to_json(const std::vector<WorkflowInfo>& list) {
    // Starts as an array because a default Json is null, which an empty list would otherwise
    // return.
    Json out = Json::array();
    for (const auto& info : list) out.push_back(workflow_info_to_json(info));
    return out;
}

}  // namespace orvel
