/*
 * Runs the model's web searches and page reads and turns each platform reply into French text for
 * the model. An `execute_` function reads its values leniently from the call's arguments, builds
 * the key that detects repeats, asks `refusal_of_call` for a refusal, and only then hands over to
 * the matching `run_` function. That one sends through `send_with_cut_retry` and turns a transport
 * error, a bad HTTP status or an unreadable body into a failed result. The caller's `ToolUsage`
 * and `ToolRefusals` carry counts and withdrawn tools between calls, so the same objects must be
 * passed throughout a turn.
 */
#include "agent/web_tools.hpp"


#include <optional>
#include <vector>

#include "platform/platform_requests.hpp"
#include "base/text.hpp"

namespace orvel {
namespace {

constexpr auto CUT_RETRY_DELAY = std::chrono::seconds(2);

// The page finds repeats by a phrase of this text, so a rewording must keep that phrase. The query
// is quoted as the model wrote it, not in the normalised form used for the comparison.
std::string repeated_search_text(std::string_view query) {
    return format_text(
        "Cette recherche (« {} ») a déjà été effectuée dans ce tour : les résultats seraient identiques. Réponds "
        "avec les informations déjà obtenues, ou reformule une requête nettement différente si c'est réellement "
        "nécessaire.",
        {query});
}

std::string search_limit_text() {
    return format_text(
        "Limite de {} recherches web atteinte pour cette réponse. N'effectue plus de nouvelle recherche : réponds "
        "maintenant avec les informations déjà réunies, même partielles, en précisant si besoin ce qui reste "
        "incertain.",
        {std::to_string(MAX_WEB_SEARCHES)});
}

std::string repeated_page_text(std::string_view url) {
    return format_text(
        "Cette page (« {} ») a déjà été lue à cette position dans ce tour. Utilise le texte déjà obtenu, ou passe "
        "`start` pour lire la suite.",
        {url});
}

std::string page_limit_text() {
    return format_text(
        "Limite de {} lectures de pages web atteinte pour cette réponse. Réponds maintenant avec les informations "
        "déjà réunies, en citant tes sources.",
        {std::to_string(MAX_PAGE_READS)});
}

// The text at `key` of an object; empty when the value is not an object, or the key is missing
// or not a text.
template <class J>
std::string text_at(const J& object, const char* key) {
    // A template because platform replies are `Json` while call arguments are `SortedJson`.
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// A non-negative JSON integer at `key`, or nothing.
std::optional<uint64_t> count_at(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // The unsigned test comes first so that a value above the signed 64-bit maximum is not read
    // through `int64_t`, where it could turn negative and be dropped.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

WebRequestTarget web_target(const AgentContext& context, const TurnCallControl& control) {
    return WebRequestTarget{context.client, context.base_url, context.session_id, context.conversation_id,
                            control.cancel};
}

// Sends once, and once more 2 seconds after a connection cut mid-way.
template <class Send>
HttpOutcome send_with_cut_retry(const TurnCallControl& control, Send send) {
    HttpOutcome outcome = send();
    // Only a transport error recognised as a cut is retried. An HTTP error status such as 500 is a
    // successful outcome here and goes back to the caller at once.
    if (!outcome && is_connection_cut(outcome.error()) && !control.cancelled()) {
        control.pause(CUT_RETRY_DELAY);
        // The turn may be cancelled during the pause, so the flag is read again. The first error
        // is then returned, and the `run_` functions replace it with the cancelled text.
        if (!control.cancelled()) outcome = send();
    }
    return outcome;
}

// Call it only once `has_results` is true, because `results` is read without a check. An entry
// with title "A", address "u" and content "c" becomes "- A (u)", then "c" on the next line,
// indented by two spaces.
std::string search_entries(const Json& reply) {
    std::string out;
    if (reply.contains("relaxed_query") && reply["relaxed_query"].is_string())
        out = format_text("(Aucun résultat pour la requête exacte : résultats de la recherche élargie « {} », sans "
                          "guillemets.)\n",
                          {reply["relaxed_query"].get_ref<const std::string&>()});
    const Json& results = reply["results"];
    for (size_t i = 0; i < results.size() && i < WEB_RESULTS_SHOWN; ++i) {
        if (i > 0) out += "\n";
        out += "- " + text_at(results[i], "title") + " (" + text_at(results[i], "url") + ")\n  " +
               text_at(results[i], "content");
    }
    return out;
}

// The text must go on starting with "Aucun résultat": `execute_search_web` recognises an empty
// search by that prefix alone.
std::string no_result_text(const Json& reply, std::string_view query) {
    std::vector<std::string> engines;
    if (reply.is_object() && reply.contains("unresponsive_engines") && reply["unresponsive_engines"].is_array())
        for (const auto& engine : reply["unresponsive_engines"])
            if (engine.is_string()) engines.push_back(engine.get<std::string>());

    std::string out = "Aucun résultat pour « " + std::string(query) + " »";
    // Silent engines are named in preference to the remark on quotes, since they may explain the
    // empty result. Only the straight double quote selects that remark; « » does not.
    if (!engines.empty()) {
        out += ". Moteurs de recherche qui n'ont pas répondu : ";
        for (size_t i = 0; i < engines.size(); ++i) out += (i ? ", " : "") + engines[i];
        out += " — la recherche web est peut-être partiellement indisponible.";
    } else if (query.find('"') != std::string_view::npos) {
        out += ", même sans guillemets.";
    } else {
        out += ".";
    }
    out += format_text(
        " Essaie au plus une requête plus courte (2 à 4 mots-clés, sans guillemets). Après {} recherches vides, la "
        "recherche web ne sera plus disponible pour cette question : réponds alors avec les documents du projet et "
        "tes connaissances, en indiquant clairement ce que tu n'as pas pu vérifier.",
        {std::to_string(MAX_EMPTY_WEB_SEARCHES)});
    return out;
}

// Every other shape of reply counts as no result, so a 2xx body holding just `[]` leads to the
// advice text and not to an error.
bool has_results(const Json& reply) {
    return reply.is_object() && reply.contains("results") && reply["results"].is_array() && !reply["results"].empty();
}

std::string page_text(const Json& reply) {
    const std::string text = text_at(reply, "text");
    const std::string title = text_at(reply, "title");
    const auto start = count_at(reply, "start");
    const auto next_start = count_at(reply, "next_start");
    // Without a usable `total_chars`, the length of the received text stands in for the page's
    // total.
    const uint64_t total = count_at(reply, "total_chars").value_or(utf8_length(text));

    std::string out;
    // A `next_start` means that more text follows. With start 0, next_start 5000 and total 12000
    // the line reads "caractères 0 à 5000 sur 12000" and proposes start=5000. A last window from
    // 10000 reads "10000 à 12000 sur 12000". A page that fits in one window from 0 gets no such
    // line.
    if (next_start) {
        out = format_text("Extrait : caractères {} à {} sur {}. Pour la suite, rappelle read_web_page avec start={}.\n",
                          {std::to_string(start.value_or(0)), std::to_string(*next_start), std::to_string(total),
                           std::to_string(*next_start)});
    } else if (start && *start != 0) {
        out = format_text("Extrait : caractères {} à {} sur {} (fin de la page).\n",
                          {std::to_string(*start), std::to_string(total), std::to_string(total)});
    }
    // The address shown is the one in the reply, not the one the model asked for.
    out += "[S?] " + text_at(reply, "url");
    if (!title.empty()) out += " · " + title;
    out += "\n" + text;
    return out;
}

void withdraw_search_when_spent(const ToolUsage& searches, ToolRefusals& refusals) {
    if (searches.calls >= MAX_WEB_SEARCHES || searches.empty_results >= MAX_EMPTY_WEB_SEARCHES)
        refusals.exhausted_tools.insert(SEARCH_WEB_TOOL);
}

// The key of a page read: the trimmed address and the start, in one text ("\n" cannot end a
// trimmed address, and the start is digits only).
std::string page_key(std::string_view url, uint64_t start) { return trim_unicode(url) + "\n" + std::to_string(start); }

// An unusable value means the top of the page: -5, "200" as a text and a missing `start` all give
// 0, and so share one key in the repeat check.
uint64_t start_argument(const SortedJson& arguments) {
    if (!arguments.is_object()) return 0;
    auto it = arguments.find("start");
    if (it == arguments.end()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return 0;
}

}  // namespace

Result<std::string> run_search_web(const AgentContext& context, std::string_view query, std::string_view token,
                                   const TurnCallControl& control) {
    const WebRequestTarget target = web_target(context, control);
    HttpOutcome outcome = send_with_cut_retry(control, [&] { return query_web_search(target, token, query); });
    if (!outcome) {
        // Cancellation is tested before the error is described, so that a request that failed in a
        // cancelled turn is not reported as a platform fault.
        if (control.cancelled()) return fail(TURN_CANCELLED_TEXT);
        return fail(describe_platform_error("recherche web", outcome.error()));
    }
    const HttpResponse& answer = outcome.value();
    if (answer.status < 200 || answer.status > 299)
        return fail(describe_http_status("La recherche web", answer.status, answer.body));
    auto reply = parse_json(answer.body);
    if (!reply) return fail("réponse recherche web illisible : " + reply.error());
    if (has_results(*reply)) return search_entries(*reply);
    return no_result_text(*reply, query);
}

Result<std::string> run_read_web_page(const AgentContext& context, std::string_view url, uint64_t start,
                                      std::string_view token, const TurnCallControl& control) {
    if (is_blank_unicode(url)) return fail(EMPTY_URL_TEXT);
    const WebRequestTarget target = web_target(context, control);
    HttpOutcome outcome = send_with_cut_retry(control, [&] { return fetch_web_page(target, token, url, start); });
    if (!outcome) {
        if (control.cancelled()) return fail(TURN_CANCELLED_TEXT);
        return fail(describe_platform_error("lecture de la page web", outcome.error()));
    }
    const HttpResponse& answer = outcome.value();
    // Status 422 is handled before the general range test, which would otherwise catch it and lose
    // the wording that names the page and the reason.
    if (answer.status == 422)
        return fail(format_text("Page illisible ({}) : {}",
                                {url, extract_error_detail(answer.body).value_or("raison inconnue")}));
    if (answer.status < 200 || answer.status > 299)
        return fail(describe_http_status("La lecture de page web", answer.status, answer.body));
    auto reply = parse_json(answer.body);
    if (!reply) return fail("réponse de lecture de page illisible : " + reply.error());
    return page_text(*reply);
}

Result<std::string> execute_search_web(const AgentContext& context, std::string_view token, ToolUsage& searches,
                                       ToolRefusals& refusals, const SortedJson& arguments,
                                       const TurnCallControl& control) {
    const std::string query = text_at(arguments, "query");
    // Used only for the repeat check: " Météo Paris " and "météo paris" count as the same search,
    // while the request below carries the query as given.
    const std::string normalized = lower_unicode(trim_unicode(query));

    std::optional<std::string> refusal = refusal_of_call(searches, refusals, normalized, MAX_WEB_SEARCHES,
                                                         repeated_search_text(query), search_limit_text());
    // Done before the refusal returns, so that a refused call also leaves the tool withdrawn once
    // a limit is reached.
    withdraw_search_when_spent(searches, refusals);
    if (refusal) return fail(*refusal);

    auto outcome = run_search_web(context, query, token, control);
    // Only a successful reply that starts with this prefix counts as empty; a failed request does
    // not. Results of a widened search start with "(Aucun résultat", and the parenthesis keeps
    // them from matching.
    if (outcome && outcome->rfind("Aucun résultat", 0) == 0) ++searches.empty_results;
    // Repeated because the line above may just have raised the count: the third empty search
    // withdraws the tool here.
    withdraw_search_when_spent(searches, refusals);
    return outcome;
}

Result<std::string> execute_read_web_page(
    const AgentContext& context, std::string_view token, ToolUsage& reads, ToolRefusals& refusals,
    const SortedJson& arguments, const std::function<void(const std::string& stage, const std::string& detail)>& progress,
    const TurnCallControl& control) {
    const std::string url = text_at(arguments, "url");
    const uint64_t start = start_argument(arguments);
    const std::string key = page_key(url, start);

    std::optional<std::string> refusal =
        refusal_of_call(reads, refusals, key, MAX_PAGE_READS, repeated_page_text(url), page_limit_text());
    // Placed before both the refusal and the read, so that reaching the limit withdraws the tool
    // even when the read itself then fails.
    if (reads.calls >= MAX_PAGE_READS) refusals.exhausted_tools.insert(READ_WEB_PAGE_TOOL);
    if (refusal) return fail(*refusal);

    // Reported only past the refusal check, so the page never announces a read that was refused.
    // An empty callback is allowed.
    if (progress) progress("tool", "Lecture de la page " + url);
    return run_read_web_page(context, url, start, token, control);
}

}  // namespace orvel
