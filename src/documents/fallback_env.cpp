/*
 * Builds a Python virtual environment under the application folder and returns the path of its
 * interpreter. ensure_pyenv compares a marker file with the requirement list, takes a lock,
 * compares again, then creates the environment, installs the libraries and writes the marker. Both
 * child processes go through run_step, which obeys the same deadline and cancel flag as the wait
 * for the lock. Each stage puts its own prefix before the error text, so the message tells which
 * one failed.
 */
#include "documents/fallback_env.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <optional>
#include <thread>
#include <variant>

#include "base/text.hpp"
#include "base/assets.hpp"
#include "os/atomic_file.hpp"
#include "documents/watched_child.hpp"
#include "documents/worker_code.hpp"
#include "os/process.hpp"

namespace orvel {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* CREATE_PREFIX = "création de l’environnement Python bureautique : ";
constexpr const char* INSTALL_PREFIX = "installation des bibliothèques bureautiques : ";
constexpr const char* FINISH_PREFIX = "finalisation de l’environnement bureautique : ";
constexpr const char* TIMEOUT_TEXT = "délai dépassé";
constexpr const char* VENV_HINT = " — sur Debian/Ubuntu, installez le paquet manquant avec : sudo apt install python3-venv";

// The static is built on the first call, and the language makes that first call thread-safe.
std::mutex& preparation_lock() {
    static std::mutex lock;
    return lock;
}

// How one preparation step ended.
struct StepOutcome {
    os::ExitStatus status;
    std::string stderr_text;  // decoded with replacement characters, trimmed
};

// A step that did not run to its end: it could not start, or it was stopped.
struct StepFailure {
    bool not_started = false;
    std::string text;
};

// Reads until end of file, which comes only once every writer has closed its end of the pipe. An
// interrupted read is tried again; any other read error ends the loop and keeps the bytes gathered
// so far.
std::string drain(os::UniqueFd fd) {
    std::string bytes;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Runs one child with empty input to its end, or until the deadline or the cancel flag.
std::variant<StepOutcome, StepFailure> run_step(const os::ChildSpec& spec, Clock::time_point deadline,
                                                const CancelFlag& cancel) {
    auto started = os::RunningChild::start(spec);
    if (!started.ok()) return StepFailure{true, started.error()};
    os::RunningChild child = std::move(started).value();
    // Closes the child's input at once, so a child that reads it meets end of file instead of
    // waiting for ever.
    child.take_stdin().reset();
    std::string stderr_bytes;
    std::thread out_reader, err_reader;
    auto join = [&] {
        if (out_reader.joinable()) out_reader.join();
        if (err_reader.joinable()) err_reader.join();
    };
    try {
        // Each pipe gets its own reader because a child blocks when it writes to a full pipe, and
        // would then never exit. The standard output is read only to be thrown away; the error
        // output becomes the text of a failed step.
        out_reader = std::thread([fd = child.take_stdout()]() mutable { drain(std::move(fd)); });
        err_reader = std::thread([fd = child.take_stderr(), &stderr_bytes]() mutable { stderr_bytes = drain(std::move(fd)); });
    } catch (const std::system_error& e) {
        // The first reader may already be running when the second cannot start. Killing the child
        // lets that reader reach end of file, and joining it is required because destroying a
        // joinable std::thread ends the program.
        child.kill_and_reap();
        join();
        return StepFailure{true, os_error_text(e.code().value())};
    }
    std::optional<std::string> stopped;
    os::ExitStatus status;
    for (;;) {
        // The child's state is looked at before the cancel flag and the deadline, so a child that
        // has already exited is reported by its own status even when the time has just run out.
        auto state = child.try_wait();
        if (!state.ok()) {
            stopped = state.error();
            break;
        }
        if (*state) {
            status = **state;
            break;
        }
        // When both apply, the cancel text wins over the timeout text.
        if (is_cancelled(cancel)) stopped = OFFICE_CANCELLED_TEXT;
        else if (Clock::now() >= deadline) stopped = TIMEOUT_TEXT;
        if (stopped) break;
        std::this_thread::sleep_for(WORKER_POLL_INTERVAL);
    }
    // On a stop, the kill must come before the join, since the readers wait for the pipes to
    // close. The join must in turn come before stderr_bytes is read, because the reader thread
    // writes to it.
    child.kill_and_reap();
    join();
    if (stopped) return StepFailure{false, *stopped};
    return StepOutcome{status, trim_unicode(to_valid_utf8(stderr_bytes))};
}

// Ready means that the interpreter exists and the marker holds exactly the expected list. The file
// test follows symbolic links, so a link whose target is gone counts as not ready, as does a
// marker that cannot be read.
bool is_ready(const fs::path& interpreter, const fs::path& marker, const std::string& expected) {
    std::error_code ec;
    if (!fs::is_regular_file(interpreter, ec)) return false;
    auto content = read_whole_file(marker);
    return content.ok() && *content == expected;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

// Both steps run isolated (-I: the current folder, PYTHON* variables and the user's site folder
// play no part in what Python loads) from the application folder, with the worker's cleaned
// environment: with "-m", Python would otherwise look for the module (venv, pip, ensurepip) first
// in the folder it was started from, which may be a project folder the model writes to, and
// anything run there would leave its mark in the environment every worker then loads.
os::ChildSpec python_step(const fs::path& program, std::vector<std::string> args, const fs::path& app_dir) {
    // Put in front because Python hands everything after the module name of "-m" to that module;
    // at the end, "-I" would reach venv or pip instead of the interpreter.
    args.insert(args.begin(), "-I");
    return os::ChildSpec{program, std::move(args), app_dir, isolated_python_environment()};
}

Status create_environment(const fs::path& app_dir, const fs::path& environment, const PyenvSettings& settings,
                          Clock::time_point deadline) {
    std::error_code ec;
    // The folder must exist before the step starts, since it is also the child's working
    // directory. A folder that is already there is not an error.
    fs::create_directories(app_dir, ec);
    if (ec) return fail(CREATE_PREFIX + os_error_text(ec.value()));
    const os::ChildSpec venv =
        python_step(settings.system_python, {"-m", "venv", "--system-site-packages", environment.string()}, app_dir);
    auto step = run_step(venv, deadline, settings.cancel);
    if (auto* failure = std::get_if<StepFailure>(&step)) {
        if (failure->not_started)
            return fail(CREATE_PREFIX + failure->text + " (Python 3 est-il installé sur ce poste ?)");
        return fail(CREATE_PREFIX + failure->text);
    }
    const StepOutcome& outcome = std::get<StepOutcome>(step);
    // A child ended by a signal counts as failed whatever its exit code field holds.
    if (outcome.status.signaled || outcome.status.code != 0) {
        // The package hint is added only when the error text names ensurepip, the module that puts
        // pip into a new environment.
        const bool missing_ensurepip = outcome.stderr_text.find("ensurepip") != std::string::npos;
        return fail(CREATE_PREFIX + outcome.stderr_text + (missing_ensurepip ? VENV_HINT : ""));
    }
    return {};
}

Status install_libraries(const fs::path& app_dir, const fs::path& interpreter, const std::vector<std::string>& specs,
                         const PyenvSettings& settings, Clock::time_point deadline) {
    std::vector<std::string> args{"-m", "pip", "install", "--quiet", "--disable-pip-version-check"};
    // Each requirement line becomes one argument, inner spaces included.
    args.insert(args.end(), specs.begin(), specs.end());
    // pip runs under the environment's own interpreter, which is what makes it install there and
    // not into the system's Python.
    const os::ChildSpec pip = python_step(interpreter, std::move(args), app_dir);
    auto step = run_step(pip, deadline, settings.cancel);
    if (auto* failure = std::get_if<StepFailure>(&step)) return fail(INSTALL_PREFIX + failure->text);
    const StepOutcome& outcome = std::get<StepOutcome>(step);
    if (outcome.status.signaled || outcome.status.code != 0) return fail(INSTALL_PREFIX + outcome.stderr_text);
    return {};
}

}  // namespace

PyenvSettings default_pyenv_settings() {
    PyenvSettings settings;
    if (auto list = assets::find("resource:office_requirements.txt")) settings.requirements = std::string(list->bytes);
    return settings;
}

std::vector<std::string> requirement_specs(std::string_view requirements) {
    std::vector<std::string> specs;
    while (!requirements.empty()) {
        std::size_t end = requirements.find('\n');
        // Without a newline, end is npos and the line is all that remains; the next statement then
        // empties the view, which ends the loop.
        std::string_view line = requirements.substr(0, end);
        requirements = end == std::string_view::npos ? std::string_view() : requirements.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string trimmed = trim_unicode(line);
        // Only a "#" at the start drops a line; one further along stays in the requirement. The
        // text "a\r\n\n# note\n b " gives "a" and "b".
        if (!trimmed.empty() && trimmed.front() != '#') specs.push_back(std::move(trimmed));
    }
    return specs;
}

Result<fs::path> ensure_pyenv(const fs::path& app_dir) { return ensure_pyenv(app_dir, default_pyenv_settings()); }

Result<fs::path> ensure_pyenv(const fs::path& app_dir, const PyenvSettings& settings) {
    const fs::path environment = app_dir / "pyenv";
    const fs::path interpreter = environment / "bin" / "python";
    const fs::path marker = environment / ".ready";
    const std::vector<std::string> specs = requirement_specs(settings.requirements);
    // The marker text is built from the cleaned lines, so a change to comments or blank lines
    // alone keeps the environment, while a new order of the same lines makes it again.
    const std::string expected = join_lines(specs);
    if (is_ready(interpreter, marker, expected)) return interpreter;

    // Set before the wait for the lock, so waiting uses up the same limit: with 15 minutes in all,
    // 4 spent waiting leave 11 for both steps.
    const Clock::time_point deadline = Clock::now() + settings.total_limit;
    // Polled rather than waited for, so that a request waiting while another prepares still
    // honours its cancel flag and its limit.
    std::unique_lock lock(preparation_lock(), std::defer_lock);
    while (!lock.try_lock()) {
        if (is_cancelled(settings.cancel)) return fail(CREATE_PREFIX + std::string(OFFICE_CANCELLED_TEXT));
        if (Clock::now() >= deadline) return fail(CREATE_PREFIX + std::string(TIMEOUT_TEXT));
        std::this_thread::sleep_for(WORKER_POLL_INTERVAL);
    }
    // The previous holder of the lock may have just prepared the same list; without this second
    // test each waiter would run both steps again.
    if (is_ready(interpreter, marker, expected)) return interpreter;
    TRY(create_environment(app_dir, environment, settings, deadline));
    TRY(install_libraries(app_dir, interpreter, specs, settings, deadline));
    // Reached only when both steps succeeded, since this file is what lets later calls skip them.
    // The first ready test reads it without the lock, so it is replaced in one piece.
    if (auto written = write_file_atomically(marker, expected); !written.ok())
        return fail(FINISH_PREFIX + written.error());
    return interpreter;
}

}  // namespace orvel
