#include "documents/office_runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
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

using Clock = std::chrono::steady_clock;

constexpr std::string_view PROGRESS_PREFIX = "PROGRESS ";
constexpr std::size_t STDERR_BUFFER_BYTES = 8 * 1024;
constexpr const char* INSTALL_PREFIX = "préparation de l’outil bureautique : ";
constexpr const char* START_PREFIX = "lancement de l’outil bureautique : ";
constexpr const char* SEND_PREFIX = "envoi à l’outil bureautique : ";
constexpr const char* READ_PREFIX = "lecture de la sortie de l’outil bureautique : ";

// Lines of the child's standard error, from its reader thread to the watch loop.
class LineChannel {
public:
    void send(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::deque<std::string> take_all() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Splits standard error into lines at "\n" (one "\r" before it dropped). A line that is not UTF-8
// is decoded with replacement characters: stopping here would leave the child writing into a full
// pipe and the run ending in a false idle time-out.
void read_worker_stderr(os::UniqueFd fd, LineChannel& channel) {
    std::string pending;
    char buffer[STDERR_BUFFER_BYTES];
    auto send_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        channel.send(to_valid_utf8(line));
    };
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1)
            send_line(std::string_view(pending).substr(start, newline - start));
        pending.erase(0, start);
    }
    if (!pending.empty()) send_line(pending);
}

// Standard output read to its end, or the read error.
struct StdoutCapture {
    std::string bytes;
    int error = 0;
    bool finished = false;
};

void read_worker_stdout(os::UniqueFd fd, StdoutCapture& capture) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            capture.error = errno;
            break;
        }
        if (n == 0) break;
        capture.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    capture.finished = true;
}

// One run's child and reader threads. Whatever way the run ends, the child is killed and reaped
// before the threads are joined (a live child would keep them reading forever).
class WorkerRun {
public:
    explicit WorkerRun(os::RunningChild child) : child_(std::move(child)) {}
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;
    ~WorkerRun() {
        child_.kill_and_reap();
        join_readers();
    }

    Status start_readers() {
        try {
            stdout_thread_ = std::thread(read_worker_stdout, child_.take_stdout(), std::ref(stdout_));
            stderr_thread_ = std::thread(read_worker_stderr, child_.take_stderr(), std::ref(lines_));
        } catch (const std::system_error& e) {
            return fail(os_error_text(e.code().value()));
        }
        return {};
    }

    // The worker's code, then the request; closing the pipe marks the request's end.
    Status send(std::string input, const Json& request) {
        input += dump_json(request);
        os::UniqueFd input_pipe = child_.take_stdin();
        if (int error = os::write_to_pipe(input_pipe.get(), input); error != 0)
            return fail(SEND_PREFIX + os_error_text(error));
        return {};
    }

    os::RunningChild& child() { return child_; }
    LineChannel& lines() { return lines_; }

    void stop() {
        child_.kill_and_reap();
        join_readers();
    }
    void join_stderr() {
        if (stderr_thread_.joinable()) stderr_thread_.join();
    }
    const StdoutCapture& join_stdout() {
        if (stdout_thread_.joinable()) stdout_thread_.join();
        return stdout_;
    }

private:
    void join_readers() {
        join_stderr();
        join_stdout();
    }

    os::RunningChild child_;
    LineChannel lines_;
    StdoutCapture stdout_;
    std::thread stdout_thread_;
    std::thread stderr_thread_;
};

// The program's environment without the variables that change what Python loads or how it runs
// (PYTHONPATH, PYTHONPYCACHEPREFIX, PYTHONSTARTUP, PYTHONHOME, ...): the worker runs isolated and
// ignores them, and what it starts (a converter) does not receive them either.
std::vector<std::string> worker_environment() {
    std::vector<std::string> environment;
    for (std::string& entry : env::child_environment())
        if (!entry.starts_with("PYTHON")) environment.push_back(std::move(entry));
    environment.push_back("PYTHONUTF8=1");
    environment.push_back("PYTHONIOENCODING=utf-8");
    environment.push_back("PYTHONNOUSERSITE=1");
    return environment;
}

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
    std::string error;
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
    std::optional<std::string> runtime_error;
    if (sources.runtime) {
        auto runtime = sources.runtime(app_dir, cancel);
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
    auto holds_script = [&] {
        auto current = read_whole_file(target);
        return current.ok() && *current == script;
    };
    if (holds_script()) return target;
    std::error_code ec;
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
        if (progress) progress(line.substr(PROGRESS_PREFIX.size()));
        return;
    }
    if (is_blank_unicode(line)) return;
    if (kept.size() >= WORKER_KEPT_ERROR_LINES) kept.pop_front();
    kept.push_back(line);
}

std::string idle_timeout_text(std::chrono::milliseconds limit) {
    return "délai de l’outil bureautique dépassé (" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s sans progression)";
}

std::string total_timeout_text(std::chrono::milliseconds limit) {
    return "délai de l’outil bureautique dépassé (plus de " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count() / 60) + " min)";
}

std::string describe_exit_status(const os::ExitStatus& status) {
    return (status.signaled ? "signal: " : "exit code: ") + std::to_string(status.code);
}

std::string unreadable_answer_error(const os::ExitStatus& status, const std::string& parse_error,
                                    const KeptErrorLines& kept) {
    std::string text = "réponse de l’outil bureautique illisible (" + describe_exit_status(status) + ") : " + parse_error;
    if (kept.empty()) return text;
    text += "\n";
    for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? "\n" : "") + kept[i];
    return text;
}

Result<Json> parse_worker_output(std::string_view output) {
    const std::string text = trim_unicode(to_valid_utf8(output));
    if (text.empty()) return fail("EOF while parsing a value at line 1 column 0");
    std::istringstream stream(text);
    FormCheck check;
    if (!Json::sax_parse(stream, &check, nlohmann::detail::input_format_t::json, false))
        return fail(check.error.empty() ? std::string("invalid JSON") : check.error);
    std::streamoff end = stream.tellg();
    std::size_t consumed = end < 0 ? text.size() : static_cast<std::size_t>(end);
    // A bare number or literal is only known to end at the character after it.
    char first = text.front();
    if (consumed < text.size() && first != '{' && first != '[' && first != '"' && consumed > 0) --consumed;
    std::size_t rest = consumed;
    while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t' || text[rest] == '\n' || text[rest] == '\r'))
        ++rest;
    if (rest < text.size()) return fail("trailing characters at " + position_text(text, rest));
    return parse_json(std::string_view(text).substr(0, consumed));
}

Result<Json> interpret_worker_answer(const Json& answer) {
    if (answer.is_object()) {
        auto ok = answer.find("ok");
        if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
            auto result = answer.find("result");
            if (result == answer.end()) return fail(OFFICE_EMPTY_RESULT);
            return *result;
        }
        auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) return fail(error->get<std::string>());
    }
    return fail(OFFICE_UNKNOWN_ERROR);
}

Result<Json> run_worker_process(const std::filesystem::path& interpreter, const WorkerScript& script,
                                const Json& request, const WorkerRunOptions& options) {
    std::vector<std::string> environment = worker_environment();
    WorkerLaunch launch = worker_launch(interpreter, script.shown_path, script.source, environment);
    os::ChildSpec spec{interpreter, std::move(launch.args), std::nullopt, std::move(environment)};
    auto started = os::RunningChild::start(spec);
    if (!started.ok()) return fail(START_PREFIX + started.error());
    WorkerRun run(std::move(started).value());
    if (auto limited = run.child().limit_address_space(OFFICE_WORKER_MEMORY_LIMIT); !limited.ok())
        return fail(START_PREFIX + limited.error());
    if (auto readers = run.start_readers(); !readers.ok()) return fail(START_PREFIX + readers.error());
    TRY(run.send(launch.input_prefix, request));

    const Clock::time_point start = Clock::now();
    Clock::time_point last_activity = start;
    KeptErrorLines kept;
    os::ExitStatus status;
    for (;;) {
        for (std::string& line : run.lines().take_all()) {
            last_activity = Clock::now();
            handle_worker_stderr_line(line, options.progress, kept);
        }
        auto state = run.child().try_wait();
        if (!state.ok()) return fail(state.error());
        if (*state) {
            status = **state;
            break;
        }
        if (is_cancelled(options.cancel)) return fail(OFFICE_CANCELLED_TEXT);
        const Clock::time_point now = Clock::now();
        if (now - last_activity >= options.idle_limit) return fail(idle_timeout_text(options.idle_limit));
        if (now - start >= options.total_limit) return fail(total_timeout_text(options.total_limit));
        std::this_thread::sleep_for(WORKER_POLL_INTERVAL);
    }

    run.join_stderr();
    for (std::string& line : run.lines().take_all()) handle_worker_stderr_line(line, options.progress, kept);
    const StdoutCapture& output = run.join_stdout();
    if (output.error != 0) return fail(READ_PREFIX + os_error_text(output.error));
    if (!output.finished) return fail("lecture de la sortie de l’outil bureautique interrompue");
    auto answer = parse_worker_output(output.bytes);
    if (!answer.ok()) return fail(unreadable_answer_error(status, answer.error(), kept));
    return interpret_worker_answer(*answer);
}

Result<Json> execute_worker(const Json& request, const std::filesystem::path& app_dir,
                            const WorkerRunOptions& options, const InterpreterSources& sources) {
    std::filesystem::path interpreter = TRY(choose_interpreter(app_dir, sources, options.cancel));
    std::filesystem::path installed = TRY(install_worker_script(app_dir, embedded_worker_script()));
    // Waiting for memory counts in neither limit: those measure the worker's own run.
    auto memory = office_worker_memory().reserve(OFFICE_WORKER_MEMORY_LIMIT, options.cancel);
    if (!memory) return fail(OFFICE_CANCELLED_TEXT);
    // What runs is the embedded copy itself, not the file just checked, which could change after.
    return run_worker_process(interpreter, WorkerScript{installed, embedded_worker_script()}, request, options);
}

Result<std::string> run_office_request(const Json& request, const std::filesystem::path& app_dir,
                                       const InterpreterSources& sources) {
    Json result = TRY(execute_worker(request, app_dir, WorkerRunOptions{}, sources));
    if (!result.is_string()) return fail(OFFICE_EMPTY_RESULT);
    return result.get<std::string>();
}

Result<std::string> require_path_arg(const Json& arguments) {
    if (arguments.is_object()) {
        auto path = arguments.find("path");
        if (path != arguments.end() && path->is_string() && !is_blank_unicode(path->get<std::string>()))
            return path->get<std::string>();
    }
    return fail(PATH_ARG_ERROR);
}

}  // namespace orvel
