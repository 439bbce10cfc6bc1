#pragma once
// The two web tools of a chat turn: `search_web` (the platform's web search, five short entries)
// and `read_web_page` (a page's extracted text, one window at a time, headed by a source
// marker). Both refuse a request already served in the turn and stop after a per-turn limit,
// with texts that tell the model what to do instead; the page recognises the repeat refusals by
// "a déjà été effectuée dans ce tour" and "a déjà été lue à cette position dans ce tour".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/turn.hpp"
#include "base/json.hpp"
#include "agent/model_call.hpp"
#include "base/result.hpp"
#include "agent/tool_usage.hpp"

namespace orvel {

inline constexpr uint64_t MAX_WEB_SEARCHES = 8;      // per turn; the 9th new search is refused
inline constexpr uint64_t MAX_EMPTY_WEB_SEARCHES = 3;  // then search_web is withdrawn
inline constexpr size_t WEB_RESULTS_SHOWN = 5;
inline constexpr uint64_t MAX_PAGE_READS = 10;       // per turn; the 11th new (address, start) is refused

inline constexpr const char* SEARCH_WEB_TOOL = "search_web";
inline constexpr const char* READ_WEB_PAGE_TOOL = "read_web_page";
inline constexpr const char* EMPTY_URL_TEXT = "url ne peut pas être vide";

// The `search_web` branch of the tool executor. `arguments` is the call's JSON object (`query`:
// a text; anything else counts as the empty text). Refuses a query already searched this turn
// (trimmed and lower-cased; the empty query is never compared) and new searches beyond
// MAX_WEB_SEARCHES, counting the refusal in `refusals`; withdraws the tool once 8 searches were
// counted or 3 came back empty. The error of the result is the text for the model.
Result<std::string> execute_search_web(const AgentContext& context, std::string_view token, ToolUsage& searches,
                                       ToolRefusals& refusals, const SortedJson& arguments,
                                       const TurnCallControl& control = {});

// The `read_web_page` branch: `url` (a text, else empty) and `start` (a non-negative JSON
// integer, else 0). Refuses an (address trimmed, start) pair already read this turn and new reads
// beyond MAX_PAGE_READS; withdraws the tool at 10 reads. Emits ("tool", "Lecture de la page
// <url>") before reading.
Result<std::string> execute_read_web_page(
    const AgentContext& context, std::string_view token, ToolUsage& reads, ToolRefusals& refusals,
    const SortedJson& arguments, const std::function<void(const std::string& stage, const std::string& detail)>& progress,
    const TurnCallControl& control = {});

// One web search for the raw query, called once more 2 seconds after a connection cut mid-way.
// Success: the result entries, or the "Aucun résultat pour « ... »" advice text. Errors:
// "recherche web : ..." (transport), "La recherche web ..." (status), "réponse recherche web
// illisible : ..." (a 2xx body that is not JSON).
Result<std::string> run_search_web(const AgentContext& context, std::string_view query, std::string_view token,
                                   const TurnCallControl& control = {});

// One page window from `start`, called once more 2 seconds after a connection cut mid-way.
// Success: [position line] "[S?] <url>[ · <title>]" line, then the text. Errors: EMPTY_URL_TEXT
// (no request), "lecture de la page web : ..." (transport), "Page illisible (<url>) : <detail>"
// (422), "La lecture de page web ..." (other status), "réponse de lecture de page illisible : ...".
Result<std::string> run_read_web_page(const AgentContext& context, std::string_view url, uint64_t start,
                                      std::string_view token, const TurnCallControl& control = {});

}  // namespace orvel
