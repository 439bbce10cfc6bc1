/*
 * Gathers what a chat turn needs to know about its project before the first model call. The build
 * starts from the platform address, without which it fails, then picks the tools, creates the HTTP
 * client and fills in the addresses, the model name and the folders. Whether document search is
 * offered depends on a check passed in by the caller, which may look at a running indexing job as
 * well as at the index on disk. Paths are normalised as text only, so a folder that does not exist
 * gives a result too.
 */
#include "agent/agent_context.hpp"


#include <system_error>
#include <vector>

#include "os/env.hpp"
#include "platform/platform_client.hpp"
#include "platform/platform_requests.hpp"
#include "documents/rag_db.hpp"
#include "platform/session_info.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "agent/tool_definitions.hpp"

namespace orvel {

namespace {

constexpr int INDEX_BUSY_TIMEOUT_MS = 10000;

std::vector<std::string> path_components(const std::string& path) {
    std::vector<std::string> components;
    size_t start = 0;
    // `<=` lets the loop run once more at the end of the text: "a/" gives "a" and "", and an empty
    // path gives one empty component. The last pass sets `start` to size + 1, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

std::filesystem::path normalise_lexically(const std::string& path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> kept;
    for (auto& component : path_components(path)) {
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            // With nothing left to remove the ".." is simply dropped, so "/a/../../b" becomes
            // "/b".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(std::move(component));
    }
    std::string joined = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) joined += '/';
        joined += kept[i];
    }
    // Only a relative path can end up empty, as with "a/.."; an absolute one keeps at least its
    // "/".
    if (joined.empty()) return std::filesystem::path(".");
    return joined;
}

}  // namespace

bool index_holds_passages(const std::filesystem::path& config_dir, const std::string& session_id) {
    const std::filesystem::path path = rag::index_database_path(config_dir, session_id);
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    auto db = sql::Database::open(path.string(), INDEX_BUSY_TIMEOUT_MS);
    if (!db) return false;
    // Opened without the schema or the journal change: the check leaves the index as it is.
    auto counts = rag::count_indexed(*db);
    return counts && counts->files > 0;
}

DocumentSearchCheck document_search_check(const Guarded<std::optional<IndexJob>>& indexing) {
    // The function returned keeps a reference to `indexing`, which must therefore outlive every
    // copy of it.
    return [&indexing](const std::filesystem::path& config_dir, const std::string& session_id) {
        // One copy of the job serves both tests, so a job that ends or changes in between cannot
        // mix two states.
        const std::optional<IndexJob> job = indexing.get();
        if (job && job->session_id == session_id) return true;
        return index_holds_passages(config_dir, session_id);
    };
}

std::string choose_model_name(const std::string& project_model) {
    if (!is_blank_unicode(project_model)) return project_model;
    if (auto configured = env::get("MODEL_NAME")) return *configured;
    return DEFAULT_MODEL;
}

std::filesystem::path absolute_session_dir(const std::string& working_dir) {
    if (!working_dir.empty() && working_dir.front() == '/') return normalise_lexically(working_dir);
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (error) return normalise_lexically(working_dir);
    return normalise_lexically(current.string() + "/" + working_dir);
}

Result<AgentContext> build_tool_catalogue(const std::string& working_dir, const std::string& kind,
                                          const std::filesystem::path& config_dir, const std::string& session_id,
                                          const std::string& model, const DocumentSearchCheck& documents_searchable) {
    const bool has_folder = !working_dir.empty();
    const std::optional<std::string> base_url = env::get("AUTH_PROXY_URL");
    if (!base_url) return fail(AUTH_PROXY_URL_MISSING);

    AgentContext context;
    // The order of the `&&` matters: the check runs only for a project with a folder, and an empty
    // `std::function` is never called, which would throw.
    context.tools = catalogue_tools({.has_folder = has_folder,
                                     .documents_searchable =
                                         has_folder && documents_searchable && documents_searchable(config_dir, session_id),
                                     .read_only = is_read_only_kind(kind)});
    context.client = TRY(build_mtls_client());
    context.base_url = *base_url;
    context.chat_url = platform_url(*base_url, "/v1/chat/completions");
    context.search_url = platform_url(*base_url, "/v1/search");
    context.embeddings_url = platform_url(*base_url, "/v1/embeddings");
    context.model = choose_model_name(model);
    context.config_dir = config_dir;
    context.kind = kind;
    context.session_id = session_id;
    if (has_folder) {
        // Set before the office client, which is built from the value held in `session_dir`.
        context.session_dir = absolute_session_dir(working_dir);
        context.office = OfficeClient{*context.session_dir, config_dir};
    }
    return context;
}

}  // namespace orvel
