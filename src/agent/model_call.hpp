#pragma once
// One model call of a chat turn: the message list fitted into the model's context window, the
// chat-completions request, its two layers of retries, and the French texts of its failures.
//
//   auto answer = call_model(context, messages, token, offered_tools, force_final_answer,
//                            {&turn_cancel.cancelled});
//   if (!answer) return answer.take_error();   // already the turn's final text
//   // answer->at("choices")... is read by the turn loop
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn.hpp"
#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"

namespace orvel {

inline constexpr uint64_t DEFAULT_MODEL_CONTEXT_TOKENS = 262144;
inline constexpr uint64_t DEFAULT_MODEL_MAX_OUTPUT_TOKENS = 16384;
inline constexpr double DEFAULT_MODEL_TEMPERATURE = 0.3;
// Kept free in the window besides the answer, before the tool definitions are counted.
inline constexpr uint64_t CONTEXT_RESERVE_TOKENS = 35000;
inline constexpr uint64_t IMAGE_PART_TOKENS = 1500;

// Put in place of a tool result that no longer fits the window (101 bytes).
inline constexpr const char* OMITTED_TOOL_RESULT =
    "[Résultat d'outil omis pour respecter la fenêtre de contexte du modèle ; l'action a bien eu lieu.]";
// The user message that asks for the final answer once too many tool calls were refused (365 bytes).
inline constexpr const char* FINAL_ANSWER_REQUEST =
    "Plusieurs de tes appels d'outils ont été refusés dans cette réponse (appels répétés ou limites atteintes) : "
    "tu as atteint la limite d'actions pour cette question. N'appelle plus aucun outil : réponds maintenant à ma "
    "question avec les informations déjà réunies, en citant tes sources et en précisant ce qui reste incertain ou "
    "n'a pas pu être vérifié.";
// The page recognises this one by "tout le temps de réponse disponible" (358 bytes).
inline constexpr const char* ANSWER_OUT_OF_TIME_TEXT =
    "L'assistant a passé tout le temps de réponse disponible à analyser ta demande, sans parvenir à écrire sa "
    "réponse : elle est sans doute trop vaste pour être traitée en une seule fois. Découpe-la en plusieurs messages "
    "(par exemple d'abord le compte rendu, puis la liste des points qui divergent), ou choisis un autre modèle dans "
    "l'en-tête du projet.";
inline constexpr const char* NO_ANSWER_TEXT =
    "Le modèle n'a renvoyé aucune réponse, même après une nouvelle tentative. Réessaie ta question, éventuellement "
    "reformulée.";
// What a platform call of a turn gives when the turn was stopped while it ran.
inline constexpr const char* TURN_CANCELLED_TEXT = "Traitement annulé.";
// Announced to the platform as the longest wait the program accepts for an answer, in seconds.
inline constexpr const char* MODEL_CLIENT_TIMEOUT = "600";

// How a turn's platform calls wait before calling again, and the flag that stops them.
struct TurnCallControl {
    // The turn's cancel flag: a request in flight is given up at once, a wait is cut short and
    // nothing further is sent. Null: the call cannot be stopped.
    const std::atomic<bool>* cancel = nullptr;
    // The wait before the extra call after a connection cut mid-way; empty: a real sleep (cut
    // short by `cancel`). The waits while the platform is unreachable are those of
    // `send_with_reach_retry` (tests: `set_retry_wait_for_tests`).
    std::function<void(std::chrono::milliseconds)> wait;

    bool cancelled() const { return cancel && cancel->load(); }
    // Waits `delay` with `wait` or a sleep that ends early when the turn is cancelled.
    void pause(std::chrono::milliseconds delay) const;
};

// Settings, read from the environment at every call; an unset, non-Unicode or unreadable value
// gives the default. The token counts: decimal digits with an optional leading "+", nothing
// else. The temperature: trimmed, a decimal number from 0 to 2.
uint64_t model_context_tokens();
uint64_t model_max_output_tokens();
double model_temperature();

// A cheap token estimate of one message or tool definition: 2 × ⌊c / 5⌋ + 1 where c counts the
// characters of its compact JSON text, plus 1500 per image part of a message's content array
// (those parts are left out of the character count).
uint64_t estimate_tokens(const SortedJson& value);

// A copy of the messages that fits the budget: oldest tool results first, their `content` is
// replaced by OMITTED_TOOL_RESULT until the estimated total is within `budget` or no tool result
// is left to blank. Nothing else is dropped, shortened or reordered.
std::vector<SortedJson> fit_messages(const std::vector<SortedJson>& messages, uint64_t budget);

// The token budget of the messages for a context: the window (context − output) less the reserve
// (CONTEXT_RESERVE_TOKENS + the estimate of every tool definition of the context), never below 0.
uint64_t message_budget(const AgentContext& context);

// The chat-completions body: model, the fitted messages (then the final-answer request when
// forced), temperature, max_tokens, `tools` when any are offered and `tool_choice` "none" when
// forced with tools. Keys in byte order.
SortedJson chat_completion_body(const AgentContext& context, const std::vector<SortedJson>& messages,
                                const std::vector<ToolDefinition>& tools, bool force_final_answer);

// POSTs a body to the context's chat-completions address with the bearer token, X-Session-Id,
// X-Conversation-Id and X-Client-Timeout; sent again after 2, 4 and 6 seconds while the platform
// cannot be reached (four attempts at most, each journaled). The answer whatever its status, or
// the transport failure.
HttpOutcome post_chat_completion(const AgentContext& context, std::string_view token, const SortedJson& body,
                                 const std::atomic<bool>* cancel = nullptr);

// One model call: fits a copy of `messages`, builds the body, posts it (and once more 2 seconds
// after a connection cut mid-way), and gives the whole JSON body of a 2xx answer. Errors:
// "appel au modèle : ..." (transport), "non authentifié" (401), "Le modèle ..." (other status),
// "réponse du modèle illisible : ..." (a 2xx body that is not JSON), TURN_CANCELLED_TEXT when the
// turn was cancelled before an answer came.
Result<SortedJson> call_model(const AgentContext& context, const std::vector<SortedJson>& messages,
                              std::string_view token, const std::vector<ToolDefinition>& tools,
                              bool force_final_answer, const TurnCallControl& control = {});

// The turn's final text when the model keeps answering with nothing: ANSWER_OUT_OF_TIME_TEXT
// for the finish reason "length", NO_ANSWER_TEXT otherwise.
std::string empty_answer_error(const std::optional<std::string>& finish_reason);

}  // namespace orvel
