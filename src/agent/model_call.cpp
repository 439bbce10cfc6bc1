/*
 * Builds one chat completion request from the conversation, sends it and turns the reply into
 * parsed JSON or an error text. Token limits and temperature are read through the environment
 * helper, then old tool results are blanked until the estimated size fits, and the resulting body
 * is posted. A connection cut gets one more attempt after a pause, with the very same body. The
 * cancel flag is shared by the request, the pause and the choice of the final error text.
 */
#include "agent/model_call.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include "os/env.hpp"
#include "platform/exchange_log.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "base/text.hpp"

namespace orvel {
namespace {

constexpr auto CUT_RETRY_DELAY = std::chrono::seconds(2);
constexpr auto CANCEL_POLL = std::chrono::milliseconds(20);

// Unsigned subtraction would wrap to a huge number, which as a budget would let everything
// through; here 5 - 8 gives 0.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Decimal digits with an optional leading "+"; no spaces, no sign "-", nothing that overflows.
std::optional<uint64_t> read_token_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    // from_chars stops at the first character it can't use, so "12k" yields 12 with `end` on the
    // "k"; the check on `end` refuses it.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The text is not trimmed, so a value with a leading or trailing space gives the fallback, as a
// missing one does. "0" is a valid count and is kept.
uint64_t token_setting(const char* name, uint64_t fallback) {
    auto text = env::get(name);
    if (!text) return fallback;
    return read_token_count(*text).value_or(fallback);
}

// A decimal number as written by people: optional sign, digits with an optional fraction and
// exponent, or inf / infinity / nan. Independent of the process locale.
std::optional<double> read_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // from_chars accepts a minus sign itself, so without this test "+-1" would be read as -1.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The type is checked before get_ref, which throws when the value is not a string.
bool is_image_part(const SortedJson& part) {
    if (!part.is_object()) return false;
    auto type = part.find("type");
    return type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url";
}

bool is_tool_message(const SortedJson& message) {
    if (!message.is_object()) return false;
    auto role = message.find("role");
    return role != message.end() && role->is_string() && role->get_ref<const std::string&>() == "tool";
}

bool is_omitted(const SortedJson& message) {
    auto content = message.find("content");
    return content != message.end() && content->is_string() &&
           content->get_ref<const std::string&>() == OMITTED_TOOL_RESULT;
}

HttpError no_client_failure(const std::string& url) {
    return HttpError{HttpErrorKind::Build, "requête impossible à construire pour " + url + " : aucun client HTTP", {}};
}

HttpRequest chat_request(const AgentContext& context, std::string_view token, const std::string& body,
                         const std::atomic<bool>* cancel) {
    return HttpRequest{"POST",
                       context.chat_url,
                       {{"Authorization", "Bearer " + std::string(token)},
                        {"Content-Type", "application/json"},
                        {"X-Session-Id", context.session_id},
                        {"X-Conversation-Id", context.conversation_id},
                        {"X-Client-Timeout", MODEL_CLIENT_TIMEOUT}},
                       body,
                       cancel};
}

// 401 is tested first so that it yields the bare UNAUTHENTICATED text instead of the general
// status description. In the 2xx range the nesting depth is checked before the parser runs, and
// parser exceptions become an error result.
Result<SortedJson> read_model_answer(const HttpResponse& answer) {
    if (answer.status == 401) return fail(UNAUTHENTICATED);
    if (answer.status >= 200 && answer.status <= 299) {
        if (!json_depth_within_limit(answer.body)) return fail(std::string("réponse du modèle illisible : ") + JSON_TOO_DEEP);
        try {
            return SortedJson::parse(answer.body);
        } catch (const std::exception& e) {
            return fail(std::string("réponse du modèle illisible : ") + e.what());
        }
    }
    return fail(describe_http_status("Le modèle", answer.status, answer.body));
}

}  // namespace

// A `wait` hook replaces the real sleep entirely. Otherwise the delay is slept in slices of at
// most CANCEL_POLL, so a cancel during a 2 s pause is noticed after about 20 ms.
void TurnCallControl::pause(std::chrono::milliseconds delay) const {
    if (wait) {
        wait(delay);
        return;
    }
    auto end = std::chrono::steady_clock::now() + delay;
    while (!cancelled()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, CANCEL_POLL));
    }
}

uint64_t model_context_tokens() { return token_setting("MODEL_CONTEXT_TOKENS", DEFAULT_MODEL_CONTEXT_TOKENS); }

uint64_t model_max_output_tokens() {
    return token_setting("MODEL_MAX_OUTPUT_TOKENS", DEFAULT_MODEL_MAX_OUTPUT_TOKENS);
}

double model_temperature() {
    auto text = env::get("MODEL_TEMPERATURE");
    if (!text) return DEFAULT_MODEL_TEMPERATURE;
    auto value = read_decimal(trim_unicode(*text));
    // NaN needs its own test because both range comparisons are false for it; infinity is caught
    // by the upper bound.
    if (!value || std::isnan(*value) || *value < 0 || *value > 2) return DEFAULT_MODEL_TEMPERATURE;
    return *value;
}

// Image parts cost a flat IMAGE_PART_TOKENS each, whatever the length of their data; the rest is
// estimated from the length of its JSON text.
uint64_t estimate_tokens(const SortedJson& value) {
    if (value.is_object()) {
        auto content = value.find("content");
        if (content != value.end() && content->is_array()) {
            uint64_t images = 0;
            SortedJson others = SortedJson::array();
            for (const auto& part : *content) {
                if (is_image_part(part))
                    ++images;
                else
                    others.push_back(part);
            }
            if (images > 0) {
                SortedJson rest = value;
                rest["content"] = std::move(others);
                // `rest` holds no image part any more, so the recursion goes one level deep at
                // most.
                return IMAGE_PART_TOKENS * images + estimate_tokens(rest);
            }
        }
    }
    // The division comes first and rounds down: 12 characters give 2 * (12 / 5) + 1 = 5. The final
    // 1 keeps the estimate above zero.
    return 2 * (utf8_length(dump_json(value)) / 5) + 1;
}

// Blanks tool results from the oldest on, and only as many as the budget requires. Messages stay
// in place with their other keys intact. Once no tool result is left to blank, the list is
// returned even if it is still over budget.
std::vector<SortedJson> fit_messages(const std::vector<SortedJson>& messages, uint64_t budget) {
    std::vector<SortedJson> fitted = messages;
    uint64_t total = 0;
    for (const auto& message : fitted) total += estimate_tokens(message);
    size_t next = 0;  // no message before this one is left to blank
    while (total > budget) {
        while (next < fitted.size() && !(is_tool_message(fitted[next]) && !is_omitted(fitted[next]))) ++next;
        if (next == fitted.size()) break;
        SortedJson& message = fitted[next];
        uint64_t before = estimate_tokens(message);
        message["content"] = OMITTED_TOOL_RESULT;
        // A message going from 41 to 9 takes 32 off the total. A result shorter than the
        // placeholder takes off nothing, and the loop moves on to the next one.
        total = saturating_sub(total, saturating_sub(before, estimate_tokens(message)));
        ++next;
    }
    return fitted;
}

// What remains for messages after the answer's allowance, the fixed reserve and the tool
// definitions. The tools counted are those of the context, even when a call sends none. A budget
// of 0 makes fit_messages blank every tool result.
uint64_t message_budget(const AgentContext& context) {
    uint64_t reserve = CONTEXT_RESERVE_TOKENS;
    for (const auto& tool : context.tools) reserve += estimate_tokens(tool);
    uint64_t window = saturating_sub(model_context_tokens(), model_max_output_tokens());
    return saturating_sub(window, reserve);
}

SortedJson chat_completion_body(const AgentContext& context, const std::vector<SortedJson>& messages,
                                const std::vector<ToolDefinition>& tools, bool force_final_answer) {
    SortedJson list = SortedJson::array();
    for (auto& message : fit_messages(messages, message_budget(context))) list.push_back(std::move(message));
    // Added after fitting, so this request is not counted in the total.
    if (force_final_answer) list.push_back(SortedJson{{"content", FINAL_ANSWER_REQUEST}, {"role", "user"}});

    SortedJson body{{"max_tokens", model_max_output_tokens()},
                    {"messages", std::move(list)},
                    {"model", context.model},
                    {"temperature", model_temperature()}};
    if (!tools.empty()) {
        body["tools"] = SortedJson(tools);
        // The definitions are still sent with a forced final answer; "none" forbids calling them.
        // The key is set only alongside `tools`.
        if (force_final_answer) body["tool_choice"] = "none";
    }
    return body;
}

HttpOutcome post_chat_completion(const AgentContext& context, std::string_view token, const SortedJson& body,
                                 const std::atomic<bool>* cancel) {
    if (!context.client) return no_client_failure(context.chat_url);
    // Serialized once, outside the lambda, so each request built by it carries the same text.
    const std::string text = dump_json(body);
    return send_with_reach_retry(*context.client, [&] { return chat_request(context, token, text, cancel); });
}

Result<SortedJson> call_model(const AgentContext& context, const std::vector<SortedJson>& messages,
                              std::string_view token, const std::vector<ToolDefinition>& tools,
                              bool force_final_answer, const TurnCallControl& control) {
    const SortedJson body = chat_completion_body(context, messages, tools, force_final_answer);
    HttpOutcome outcome = post_chat_completion(context, token, body, control.cancel);
    if (!outcome && is_connection_cut(outcome.error()) && !control.cancelled()) {
        control.pause(CUT_RETRY_DELAY);
        // Cancel is tested again because it may have come during the pause; `outcome` then still
        // holds the cut error, and the cancelled text is returned below.
        if (!control.cancelled()) outcome = post_chat_completion(context, token, body, control.cancel);
    }
    if (!outcome) {
        if (control.cancelled()) return fail(TURN_CANCELLED_TEXT);
        return fail(describe_platform_error("appel au modèle", outcome.error()));
    }
    return read_model_answer(outcome.value());
}

// A missing finish reason compares unequal to "length" and so gives NO_ANSWER_TEXT.
std::string empty_answer_error(const std::optional<std::string>& finish_reason) {
    return finish_reason == std::optional<std::string>("length") ? ANSWER_OUT_OF_TIME_TEXT : NO_ANSWER_TEXT;
}

}  // namespace orvel
