/*
 * `execute_worker` gathers what a run needs in order, interpreter, script file, then memory, and
 * `run_worker_process` launches the child, feeds it and turns its output into a result. A run can
 * fail at three levels, each with its own text: the child did not finish by itself, its output is
 * not one JSON value, or its answer reports an error. The exit status only appears in the second
 * case, so a readable answer counts even when the child ends with a non-zero code.
 */
#include "documents/office_runner.hpp"

#include <sstream>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "documents/fallback_env.hpp"
#include "documents/python_runtime.hpp"
#include "documents/worker_code.hpp"
#include "documents/worker_memory.hpp"
#include "base/assets.hpp"
#include "os/atomic_file.hpp"
#include "os/env.hpp"

namespace orvel {

namespace {

// The final space belongs to the prefix: "PROGRESS 3/10" passes on "3/10", while a line without
// that space is treated as ordinary error output.
constexpr std::string_view PROGRESS_PREFIX = "PROGRESS ";
constexpr const char* INSTALL_PREFIX = "préparation de l’outil bureautique : ";

// Line and column (from 1) of a byte offset.
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i <= offset && i < text.size(); ++i) {
        if (i == offset) {
            ++column;
            break;
        }
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// A SAX pass that only checks the form and keeps the reader's message.
class FormCheck : public nlohmann::json_sax<Json> {
public:
    // Stays empty unless the parser reports an error. The text is copied because the exception is
    // only lent for the duration of the callback.
    std::string error;
    // In each of these handlers, true tells the parser to go on; the values themselves are
    // discarded.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }
};

}  // namespace

// ---- interpreter and script ----------------------------------------------------------------

InterpreterSources default_interpreter_sources() {
    return {[](const std::filesystem::path& app_dir, const CancelFlag& cancel) {
                // Settings are made anew for each call, so one request's cancel flag is not left
                // behind for the next.
                RuntimeSettings settings = default_runtime_settings();
                settings.cancel = cancel;
                return ensure_python_runtime(app_dir, settings);
            },
            [](const std::filesystem::path& app_dir, const CancelFlag& cancel) {
                PyenvSettings settings = default_pyenv_settings();
                settings.cancel = cancel;
                return ensure_pyenv(app_dir, settings);
            }};
}

Result<std::filesystem::path> choose_interpreter(const std::filesystem::path& app_dir,
                                                 const InterpreterSources& sources, const CancelFlag& cancel) {
    if (auto named = env::get("PYTHON"); named && !is_blank_unicode(*named)) return std::filesystem::path(*named);
#ifdef ORVEL_DEV_SOURCE_DIR
    // Development builds only: in a user's build anyone able to create this path would choose the
    // interpreter that receives the user's token.
    std::filesystem::path development = std::filesystem::path(ORVEL_DEV_SOURCE_DIR) / "../../.venv/bin/python";
    if (std::error_code ec; std::filesystem::exists(development, ec)) return development;
#endif
    // Kept so that the runtime's failure is the one reported if the fallback fails too. With
    // runtime error A and fallback error B the caller sees A; if the runtime merely had nothing to
    // give, it sees B.
    std::optional<std::string> runtime_error;
    if (sources.runtime) {
        auto runtime = sources.runtime(app_dir, cancel);
        // Two levels are unwrapped here: the result, then the optional inside it. Success with an
        // empty optional is no error and moves on to the fallback.
        if (runtime.ok() && *runtime) return **runtime;
        if (!runtime.ok()) runtime_error = runtime.error();
    }
    if (!sources.fallback) return fail(runtime_error.value_or("aucun interpréteur Python disponible"));
    auto fallback = sources.fallback(app_dir, cancel);
    if (fallback.ok()) return std::move(fallback).value();
    return fail(runtime_error.value_or(fallback.error()));
}

std::string_view embedded_worker_script() {
    auto script = assets::find("resource:office_worker.py");
    return script ? script->bytes : std::string_view();
}

Result<std::filesystem::path> install_worker_script(const std::filesystem::path& app_dir, std::string_view script) {
    const std::filesystem::path target = app_dir / WORKER_SCRIPT_NAME;
    // A missing or unreadable file counts as not holding the script. The whole content is
    // compared, so a script that differs from the embedded one is replaced.
    auto holds_script = [&] {
        auto current = read_whole_file(target);
        return current.ok() && *current == script;
    };
    if (holds_script()) return target;
    std::error_code ec;
    // Reports no error when the folder already exists.
    std::filesystem::create_directories(app_dir, ec);
    if (ec) return fail(INSTALL_PREFIX + os_error_text(ec.value()));
    auto written = write_own_file_atomically(target, script);
    // A concurrent run may have installed the same bytes while this one failed to.
    if (!written.ok() && !holds_script()) return fail(INSTALL_PREFIX + written.error());
    return target;
}

// ---- one run ---------------------------------------------------------------------------------

void handle_worker_stderr_line(const std::string& line, const std::function<void(const std::string&)>& progress,
                               KeptErrorLines& kept) {
    if (line.starts_with(PROGRESS_PREFIX)) {
        // The line is consumed even without a callback, so progress never pushes real error lines
        // out of `kept`.
        if (progress) progress(line.substr(PROGRESS_PREFIX.size()));
        return;
    }
    if (is_blank_unicode(line)) return;
    // Dropping before adding keeps the size within the limit: the 21st line removes the first.
    if (kept.size() >= WORKER_KEPT_ERROR_LINES) kept.pop_front();
    kept.push_back(line);
}

std::string describe_exit_status(const os::ExitStatus& status) {
    return (status.signaled ? "signal: " : "exit code: ") + std::to_string(status.code);
}

std::string unreadable_answer_error(const os::ExitStatus& status, const std::string& parse_error,
                                    const KeptErrorLines& kept) {
    std::string text = "réponse de l’outil bureautique illisible (" + describe_exit_status(status) + ") : " + parse_error;
    if (kept.empty()) return text;
    text += "\n";
    // The line break goes between the kept lines only, so the message does not end with one.
    for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "\n" : "") + kept[i];
    return text;
}

Result<Json> parse_worker_output(std::string_view output) {
    const std::string text = trim_unicode(to_valid_utf8(output));
    // Answered before the parser runs, which also guarantees that `text.front()` below has a
    // character to read.
    if (text.empty()) return fail("EOF while parsing a value at line 1 column 0");
    std::istringstream stream(text);
    FormCheck check;
    // The last argument, false, lets the parser stop after the first value instead of requiring
    // the end of the input. What follows that value is examined below, to give an error with its
    // own position.
    if (!Json::sax_parse(stream, &check, nlohmann::detail::input_format_t::json, false))
        return fail(check.error.empty() ? std::string("invalid JSON") : check.error);
    // A negative position means the stream reached its end, so the value took the whole text.
    std::streamoff end = stream.tellg();
    std::size_t consumed = end < 0 ? text.size() : static_cast<std::size_t>(end);
    // A bare number or literal is only known to end at the character after it.
    char first = text.front();
    if (consumed < text.size() && first != '{' && first != '[' && first != '"' && consumed > 0) --consumed;
    std::size_t rest = consumed;
    while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t' || text[rest] == '\n' || text[rest] == '\r'))
        ++rest;
    if (rest < text.size()) return fail("trailing characters at " + position_text(text, rest));
    // The first pass kept no values, so the accepted part is parsed again to build the result.
    return parse_json(std::string_view(text).substr(0, consumed));
}

Result<Json> interpret_worker_answer(const Json& answer) {
    if (answer.is_object()) {
        auto ok = answer.find("ok");
        // Only the boolean true is success; 1 or "true" falls through to the error branch.
        if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
            auto result = answer.find("result");
            // A missing `result` is an error, but a null one is returned as it is;
            // `run_office_request` later refuses it for not being a text.
            if (result == answer.end()) return fail(OFFICE_EMPTY_RESULT);
            return *result;
        }
        auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) return fail(error->get<std::string>());
    }
    // Reached by an answer that is not an object, and by a failure whose `error` is missing or not
    // a text.
    return fail(OFFICE_UNKNOWN_ERROR);
}

Result<Json> run_worker_process(const std::filesystem::path& interpreter, const WorkerScript& script,
                                const Json& request, const WorkerRunOptions& options) {
    // Both limits count from here: compiling the worker's code is part of the run.
    const WatchLimits limits{options.cancel, options.idle_limit, options.total_limit, WatchClock::now()};
    std::vector<std::string> environment = isolated_python_environment();
    // Reads `environment`, so it must come before the move into `spec` on the next statement.
    WorkerLaunch launch = TRY(worker_launch(interpreter, script.shown_path, script.source, environment, limits));
    os::ChildSpec spec{interpreter, std::move(launch.args), std::nullopt, std::move(environment)};
    KeptErrorLines kept;
    // The launch's prefix must come first on standard input, with the request directly after it.
    // The callback refers to the local `kept`, which is valid because this call blocks until the
    // run is over.
    WatchOutcome outcome = run_watched_child(
        spec, std::move(launch.input_prefix) + dump_json(request), limits,
        [&](const std::string& line) { handle_worker_stderr_line(line, options.progress, kept); },
        OFFICE_WORKER_MEMORY_LIMIT);
    // Without a normal end there is no output worth parsing; the watcher's own error text is
    // returned.
    if (!outcome.exited) return fail(std::move(outcome.error));
    auto answer = parse_worker_output(outcome.output);
    if (!answer.ok()) return fail(unreadable_answer_error(outcome.status, answer.error(), kept));
    return interpret_worker_answer(*answer);
}

Result<Json> execute_worker(const Json& request, const std::filesystem::path& app_dir,
                            const WorkerRunOptions& options, const InterpreterSources& sources) {
    // Preparing an interpreter can take long, so it is done before any memory is reserved and does
    // not hold back other runs.
    std::filesystem::path interpreter = TRY(choose_interpreter(app_dir, sources, options.cancel));
    std::filesystem::path installed = TRY(install_worker_script(app_dir, embedded_worker_script()));
    // Waiting for memory counts in neither limit: those measure the worker's own run.
    auto memory = office_worker_memory().reserve(OFFICE_WORKER_MEMORY_LIMIT, options.cancel);
    if (!memory) return fail(OFFICE_CANCELLED_TEXT);
    // What runs is the embedded copy itself, not the file just checked, which could change after.
    return run_worker_process(interpreter, WorkerScript{installed, embedded_worker_script()}, request, options);
}

Result<std::string> run_office_request(const Json& request, const std::filesystem::path& app_dir,
                                       const CancelFlag& cancel, const InterpreterSources& sources) {
    // The default limits are kept and no progress callback is set, so progress lines from these
    // runs are dropped.
    WorkerRunOptions options;
    options.cancel = cancel;
    Json result = TRY(execute_worker(request, app_dir, options, sources));
    if (!result.is_string()) return fail(OFFICE_EMPTY_RESULT);
    return result.get<std::string>();
}

Result<std::string> require_path_arg(const Json& arguments) {
    if (arguments.is_object()) {
        auto path = arguments.find("path");
        if (path != arguments.end() && path->is_string() && !is_blank_unicode(path->get<std::string>()))
            return path->get<std::string>();
    }
    // Arguments that are not an object, a missing key, a number and a blank text all end here with
    // the same message.
    return fail(PATH_ARG_ERROR);
}

}  // namespace orvel
