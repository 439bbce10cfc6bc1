/*
 * Takes one tool call through a fixed path: read_tool_call extracts its parts,
 * parse_tool_arguments turns them into an object or an error, decide_write gates the names that
 * is_write_tool knows, run_checked_call executes, and run_tool_call stores and appends the result.
 * Bad arguments and tool failures become result text for the model, so the turn goes on; only a
 * failed store ends it. Two orders matter: a write's approval is stored before the write runs, and
 * a result is stored before it joins the message list. Source numbers keep rising from call to
 * call through a counter the caller owns.
 */
#include "agent/tool_calls.hpp"

#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "agent/turn.hpp"
#include "agent/approval_text.hpp"
#include "agent/fs_tools.hpp"
#include "base/text.hpp"
#include "agent/tool_definitions.hpp"

namespace orvel {

namespace {

// The trailing space belongs to the marker: number_source_markers strips all five characters and
// writes its own space after the number.
constexpr std::string_view UNNUMBERED_MARKER = "[S?] ";

// Gives the empty text for a non-object, a missing key or a non-text value alike, so callers need
// no checks but cannot tell these cases apart.
std::string text_member(const SortedJson& object, const char* key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

size_t character_count(std::string_view text) {
    size_t count = 0;
    // Counts the UTF-8 bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9, A9 is
    // skipped, so it counts as one character.
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80) ++count;
    return count;
}

// The count covers the raw JSON text of the arguments, escapes and punctuation included, not just
// the content the model wanted to write.
std::string cut_call_text(std::string_view name, std::string_view arguments) {
    const std::string advice =
        name == "write_file"
            ? "écris le fichier en plusieurs appels de write_file de moins de 15 000 caractères chacun : le premier "
              "sans append, les suivants avec append = true"
            : "découpe ce que tu veux écrire en plusieurs appels plus courts (par exemple un document par parties ou "
              "par sections)";
    return "ton appel à " + std::string(name) + " a été coupé avant la fin : ses arguments (" +
           std::to_string(character_count(arguments)) +
           " caractères reçus) dépassent la longueur maximale d'une réponse. Rien n'a été exécuté. Ne renvoie pas le "
           "même appel : " + advice + ".";
}

void report(const ToolCallHooks& hooks, const std::string& stage, const std::string& detail) {
    if (hooks.progress) hooks.progress(stage, detail);
}

bool is_cancelled(const std::atomic<bool>* cancelled) { return cancelled && cancelled->load(); }

// This message goes to the store only; the model's message list receives just the tool result.
SortedJson approval_message(const ToolCall& call, const SortedJson& arguments, std::string content, bool approved) {
    return {{"role", "approval"},         {"content", std::move(content)}, {"tool_call_id", call.id},
            {"name", call.name},          {"arguments", arguments},        {"approved", approved}};
}

// The decided write: stored before anything runs. Gives the error that ends the turn, if any.
std::optional<std::string> store_approval(const ToolCallHooks& hooks, const SortedJson& message) {
    auto stored = hooks.store(message);
    if (!stored) return stored.error();
    return std::nullopt;
}

// What a call produced, before it becomes the two forms of the result message.
struct CallResult {
    std::string text;
    std::uint64_t unread_chars = 0;  // characters of a long file counted but not kept
    bool is_error = false;
};

CallResult error_result(const std::string& error) { return {TOOL_ERROR_PREFIX + error, 0, true}; }

CallResult ordinary_result(const ToolCall& call, const SortedJson& arguments, const ToolText& result,
                           std::uint64_t& next_source) {
    // Annotation must come first, since it puts in the unnumbered markers that the next step
    // replaces. The unread count passes through for the later truncation.
    const std::string annotated = annotate_tool_result(call.name, arguments, result.text);
    return {number_source_markers(annotated, next_source), result.unread_chars, false};
}

// Read-only refusal or the user's approval of a write. Gives the refusal's result when the call
// must not run, or the error that ends the turn.
struct WriteDecision {
    // At most one field is set; both empty means the call may run.
    std::optional<std::string> refusal;
    std::optional<std::string> end_of_turn;
};

WriteDecision decide_write(const ToolCall& call, const SortedJson& arguments, bool read_only,
                           const ToolCallHooks& hooks) {
    const std::string description = describe_write_action(call.name, arguments);
    if (read_only) {
        report(hooks, "approval", READ_ONLY_REFUSED_DETAIL);
        auto message = approval_message(call, arguments, description + READ_ONLY_REFUSAL_SUFFIX, false);
        // A failed store takes precedence over the refusal: the turn ends and the model gets no
        // result.
        if (auto end = store_approval(hooks, message)) return {std::nullopt, end};
        return {READ_ONLY_REFUSAL_RESULT, std::nullopt};
    }
    // The decision is stored as taken; a cancellation found after it still keeps the write from
    // running (below).
    bool approved = false;
    // Asked again at each write, so a changed setting applies from the next write on.
    if (hooks.auto_approve_writes && hooks.auto_approve_writes()) {
        approved = true;
    } else {
        os::Dialogs& dialogs = hooks.dialogs ? *hooks.dialogs : os::dialogs();
        approved = ask_write_approval(dialogs, description, hooks.cancelled);
    }
    report(hooks, "approval", approved ? APPROVED_DETAIL : REFUSED_DETAIL);
    // Because this comes before execution, a failed store ends the turn with the write not run.
    if (auto end = store_approval(hooks, approval_message(call, arguments, description, approved)))
        return {std::nullopt, end};
    // Example: the turn is cancelled at 40 ms and Yes arrives at 60 ms, inside the first 100 ms
    // slice. The approval is stored as granted, yet this check still returns the refusal.
    if (!approved || is_cancelled(hooks.cancelled)) return {USER_REFUSAL_RESULT, std::nullopt};
    return {};
}

CallResult run_checked_call(const ToolCall& call, const SortedJson& arguments, std::uint64_t& next_source,
                            const ToolCallHooks& hooks) {
    if (!hooks.execute) return error_result("outil inconnu : " + call.name);
    // The executor's own error also becomes text for the model, so a failing tool does not stop
    // the turn.
    ToolOutcome outcome = hooks.execute(call.name, arguments);
    if (!outcome) return error_result(outcome.error());
    return ordinary_result(call, arguments, *outcome, next_source);
}

}  // namespace

ToolCall read_tool_call(const SortedJson& element) {
    ToolCall call;
    call.id = text_member(element, "id");
    if (!element.is_object()) return call;
    auto function = element.find("function");
    if (function == element.end() || !function->is_object()) return call;
    call.name = text_member(*function, "name");
    auto arguments = function->find("arguments");
    // Other types keep the default text "{}", which later parses to an empty object, so a tool
    // without parameters can still run.
    if (arguments != function->end() && (arguments->is_string() || arguments->is_object())) call.arguments = *arguments;
    return call;
}

Result<SortedJson> parse_tool_arguments(const ToolCall& call, const std::optional<std::string>& finish_reason) {
    if (call.arguments.is_object()) return call.arguments;
    const std::string text = call.arguments.is_string() ? call.arguments.get<std::string>() : std::string("{}");
    // Depth is checked on the raw text, before the parser builds a tree from it.
    if (!json_depth_within_limit(text)) return fail(INVALID_ARGUMENTS_PREFIX + std::string(JSON_TOO_DEEP));
    SortedJson parsed;
    try {
        parsed = SortedJson::parse(text);
    } catch (const SortedJson::parse_error& e) {
        // The parser counts bytes from 1 and reports the end of input as one past the last. {"a":1
        // has 6 bytes and fails at 7, so it was cut; {"a":1}x has 8 and fails at 8, so it is
        // merely invalid.
        const bool unfinished = e.byte > text.size();
        if (unfinished || finish_reason == "length") return fail(cut_call_text(call.name, text));
        return fail(INVALID_ARGUMENTS_PREFIX + std::string(e.what()));
    } catch (const std::exception& e) {
        // Catches the library's other errors, such as the out-of-range one for a number like
        // 1e999.
        return fail(INVALID_ARGUMENTS_PREFIX + std::string(e.what()));
    }
    if (!parsed.is_object()) return fail(ARGUMENTS_NOT_OBJECT);
    return parsed;
}

std::string annotate_tool_result(std::string_view name, const SortedJson& arguments, std::string_view text) {
    // The two batch readers delimit their files differently, with three equals signs against five,
    // so each needs its own pair of delimiters.
    if (name == "read_multiple_files") return annotate_batch_sources(text, "=== ", " ===");
    if (name == "read_files_batch") return annotate_batch_sources(text, "===== ", " =====");
    if (name == "read_office_file" || name == "read_text_file") {
        const std::string path = text_member(arguments, "path");
        // Without a usable path there is nothing to hand to annotate_document_sources, so the text
        // passes unmarked.
        if (is_blank_unicode(path)) return std::string(text);
        return annotate_document_sources(trim_unicode(path), text);
    }
    return std::string(text);
}

// With next_source at 4, "[S?] a\nb\n[S?] c" becomes "[S4] a\nb\n[S5] c" and the counter ends at
// 6. A marker in the middle of a line is left alone.
std::string number_source_markers(std::string_view text, std::uint64_t& next_source) {
    std::string numbered;
    numbered.reserve(text.size());
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.substr(0, UNNUMBERED_MARKER.size()) == UNNUMBERED_MARKER) {
            numbered += "[S" + std::to_string(next_source++) + "] ";
            numbered += line.substr(UNNUMBERED_MARKER.size());
        } else {
            numbered += line;
        }
        // Leaving before the newline is added keeps the number of line ends unchanged, whether or
        // not the text ends with one.
        if (end == std::string_view::npos) break;
        numbered += '\n';
        start = end + 1;
    }
    return numbered;
}

bool ask_write_approval(os::Dialogs& dialogs, const std::string& description, const std::atomic<bool>* cancelled) {
    if (is_cancelled(cancelled)) return false;
    // Shared with the thread that fulfils it. `dialogs` is captured by reference instead, which
    // holds because the thread is joined before this function returns.
    auto answer = std::make_shared<std::promise<os::YesNo>>();
    std::future<os::YesNo> answered = answer->get_future();
    std::thread asker([&dialogs, description, answer] {
        os::YesNo reply = os::YesNo::Closed;
        try {
            reply = dialogs.ask_yes_no(APPROVAL_DIALOG_TITLE, description);
        } catch (const std::exception&) {
            // A dialog that cannot be shown gives no answer: the write is refused.
        }
        answer->set_value(reply);
    });
    bool cancelled_while_open = false;
    // Cancellation does not leave the loop: it closes the question and keeps waiting, since the
    // thread must come back from the dialog before it can be joined.
    while (answered.wait_for(APPROVAL_POLL_SLICE) != std::future_status::ready) {
        if (!is_cancelled(cancelled)) continue;
        // Closed again at every slice: the question may reach the window only after the first close.
        cancelled_while_open = true;
        dialogs.close_open_questions();
    }
    asker.join();
    const os::YesNo reply = answered.get();
    // A Yes that arrived before the cancellation was seen is the user's decision; the caller still
    // refuses to run the write once the turn is cancelled.
    return reply == os::YesNo::Yes && !cancelled_while_open;
}

// `counters` is passed by value but holds references, so its increments reach the turn's own
// counts.
std::optional<std::string> run_tool_call(const SortedJson& element, const std::optional<std::string>& finish_reason,
                                         std::string_view project_kind, ToolCallCounters counters,
                                         const ToolCallHooks& hooks, std::vector<SortedJson>& messages) {
    const ToolCall call = read_tool_call(element);
    report(hooks, "tool", "Exécution de l’outil " + call.name);

    CallResult result;
    auto arguments = parse_tool_arguments(call, finish_reason);
    // Bad arguments are settled before the write check, so the user is not asked about a call that
    // cannot run.
    if (!arguments) {
        result = error_result(arguments.error());
    } else if (is_write_tool(call.name)) {
        WriteDecision decision = decide_write(call, *arguments, is_read_only_kind(project_kind), hooks);
        // Returns before the count and the message list change, as no tool ran and there is no
        // result to record.
        if (decision.end_of_turn) return decision.end_of_turn;
        // A refusal is an ordinary result: is_error stays false and the text has no error prefix.
        result = decision.refusal ? CallResult{*decision.refusal, 0, false}
                                  : run_checked_call(call, *arguments, counters.next_source, hooks);
    } else {
        result = run_checked_call(call, *arguments, counters.next_source, hooks);
    }

    // Only the model's form is shortened here; when unread_chars is 0, the store still receives
    // the whole text.
    const std::string model_text = truncate_tool_result(result.text, result.unread_chars);
    ++counters.tool_call_count;
    // A long file was only partly kept: the stored form says so, as the model's form does.
    const std::string stored_text = result.unread_chars ? model_text : result.text;
    const SortedJson stored = {
        {"role", "tool"}, {"tool_call_id", call.id}, {"content", stored_text}, {"is_error", result.is_error}};
    auto saved = hooks.store(stored);
    // The tool may already have acted, so the text warns against repeating it. The count has moved
    // by now, but `messages` stays without this result.
    if (!saved)
        return "L’outil " + call.name + " a terminé, mais son résultat n’a pas pu être enregistré : " + saved.error() +
               ". Ne pas relancer automatiquement l’action.";
    report(hooks, "result", "Résultat reçu de " + call.name);
    messages.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", model_text}});
    return std::nullopt;
}

}  // namespace orvel
