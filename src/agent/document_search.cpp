/*
 * Runs one document search for the model under the turn's rules. The query is trimmed and
 * lower-cased into a key, which refusal_of_call judges against the turn's shared ToolUsage and
 * ToolRefusals. An accepted call goes to the body with the query as the model wrote it. The usual
 * body comes from index_search_body, which fills a search target from the context. A failed search
 * takes its key out of the seen set again, so the usage record must outlive the single call.
 */
#include "agent/document_search.hpp"

#include <optional>

#include "base/text.hpp"
#include "documents/document_search.hpp"

namespace orvel {

namespace {

constexpr const char* TOOL_NAME = "search_project_documents";

std::string repeated_search_text(std::string_view query) {
    return format_text(
        "Cette recherche dans les documents du projet (« {} ») a déjà été effectuée dans ce tour : les résultats "
        "seraient identiques. Réponds avec les passages déjà obtenus, ou reformule une requête nettement différente "
        "si c'est réellement nécessaire.",
        {query});
}

std::string search_limit_text() {
    return format_text(
        "Limite de {} recherches dans les documents du projet atteinte pour cette réponse. N'effectue plus de "
        "nouvelle recherche : réponds maintenant avec les passages déjà réunis, même partiels, en précisant si besoin "
        "ce qui reste incertain.",
        {std::to_string(MAX_DOCUMENT_SEARCHES)});
}

std::string query_argument(const SortedJson& arguments) {
    if (!arguments.is_object()) return {};
    auto found = arguments.find("query");
    return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

DocumentSearchBody index_search_body(const TurnCallControl& control) {
    // The control is captured by value, and copied once more into the wait callback, so neither
    // closure refers back to the caller's object.
    return [control](const AgentContext& context, std::string_view query, std::string_view token) {
        rag::DocumentSearchTarget target;
        target.embeddings.client = context.client;
        target.embeddings.url = context.embeddings_url;
        target.embeddings.session_id = context.session_id;
        target.embeddings.conversation_id = context.conversation_id;
        target.embeddings.wait = [control](std::chrono::milliseconds delay) { control.pause(delay); };
        target.config_dir = context.config_dir;
        target.project_id = context.session_id;
        return rag::search_project_index(target, query, token);
    };
}

Result<std::string> execute_search_project_documents(const AgentContext& context, std::string_view token,
                                                     ToolUsage& searches, ToolRefusals& refusals,
                                                     const SortedJson& arguments, const DocumentSearchBody& body) {
    // A missing or non-text query reads as the empty text, which also gives an empty key.
    const std::string query = query_argument(arguments);
    // " Budget " and "BUDGET" both become "budget" and count as the same search.
    const std::string key = lower_unicode(trim_unicode(query));

    std::optional<std::string> refusal = refusal_of_call(searches, refusals, key, MAX_DOCUMENT_SEARCHES,
                                                         repeated_search_text(query), search_limit_text());
    // Done before the refusal is returned, so a refused call at the limit marks the tool as
    // exhausted too.
    if (searches.calls >= MAX_DOCUMENT_SEARCHES) refusals.exhausted_tools.insert(TOOL_NAME);
    if (refusal) return fail(*refusal);

    Result<std::string> outcome = body(context, query, token);
    // An embedding or index failure says nothing of the query: asking again must stay possible.
    if (!outcome && !key.empty()) searches.seen.erase(key);
    return outcome;
}

}  // namespace orvel
