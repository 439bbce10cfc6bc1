#pragma once
// Runs one office-document request with the embedded worker script in a child Python process:
// chooses the interpreter, installs the script in the application folder, hands the embedded
// worker's code to the isolated interpreter from memory (documents/worker_code: the installed file
// is never what runs), writes the request on the child's standard input, watches its standard
// error for progress lines under an idle limit, a total limit and an optional cancel flag
// (documents/watched_child), and reads the one JSON answer of its standard output.
//
// Threads: a run blocks its calling thread (see documents/watched_child); the progress callback is
// only ever called on the calling thread. Runs share nothing but the script file and the byte
// code kept for each interpreter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "documents/cancel_flag.hpp"
#include "documents/watched_child.hpp"
#include "os/process.hpp"

namespace orvel {

inline constexpr std::size_t WORKER_KEPT_ERROR_LINES = 20;
// The address space of a worker and of what it starts (LibreOffice): the second guard, after the
// worker's own size checks, against a document that inflates far beyond its size. A worker that
// reaches it fails with its French text for exhausted memory.
inline constexpr std::uint64_t OFFICE_WORKER_MEMORY_LIMIT = 2ull * 1024 * 1024 * 1024;
inline constexpr const char* WORKER_SCRIPT_NAME = "office_worker.py";
inline constexpr const char* OFFICE_EMPTY_RESULT = "résultat bureautique vide";
inline constexpr const char* OFFICE_UNKNOWN_ERROR = "erreur bureautique inconnue";
inline constexpr const char* PATH_ARG_ERROR = "path doit être une chaîne non vide";

// The options of one worker run.
struct WorkerRunOptions {
    std::function<void(const std::string&)> progress;  // the text after "PROGRESS "
    // Read once per pass of the watch loop, while the interpreter is prepared, while the run waits
    // for memory and while it waits for another run's compilation of the worker's code.
    CancelFlag cancel;
    // Both count from the start of the run, the compilation of the worker's code included.
    std::chrono::milliseconds idle_limit = OFFICE_IDLE_LIMIT;
    std::chrono::milliseconds total_limit = OFFICE_TOTAL_LIMIT;
};

// The last non-progress, non-blank standard-error lines of a run, oldest first.
using KeptErrorLines = std::deque<std::string>;

// Where the interpreter comes from when the environment names none. Tests replace the runtime
// manager and the fallback environment; an empty function counts as "nothing to give". Both
// honour the request's cancel flag while they prepare.
struct InterpreterSources {
    // An interpreter path, nothing (no runtime for this system) or an error text.
    std::function<Result<std::optional<std::filesystem::path>>(const std::filesystem::path& app_dir,
                                                               const CancelFlag& cancel)>
        runtime;
    std::function<Result<std::filesystem::path>(const std::filesystem::path& app_dir, const CancelFlag& cancel)>
        fallback;
};
// The Python runtime manager, then the fallback environment.
InterpreterSources default_interpreter_sources();

// The interpreter of a run: PYTHON when set and not blank (untrimmed, unchecked), the development
// interpreter of a development build when it exists, the runtime, then the fallback environment.
Result<std::filesystem::path> choose_interpreter(const std::filesystem::path& app_dir,
                                                 const InterpreterSources& sources, const CancelFlag& cancel = {});

// The embedded worker script.
std::string_view embedded_worker_script();

// Makes `app_dir`/office_worker.py hold exactly `script`: left untouched when it already does,
// else written to a temporary file beside it and renamed over it. Safe against concurrent installs.
Result<std::filesystem::path> install_worker_script(const std::filesystem::path& app_dir, std::string_view script);

// Runs one request and gives the answer's `result`, or an error text.
Result<Json> execute_worker(const Json& request, const std::filesystem::path& app_dir,
                            const WorkerRunOptions& options,
                            const InterpreterSources& sources = default_interpreter_sources());

// The worker's code: its text, and the path Python shows for it (__file__, sys.argv[0]). The
// file at that path is never read to run the worker.
struct WorkerScript {
    std::filesystem::path shown_path;
    std::string_view source;
};

// The same with a ready interpreter and script: what remains once both are chosen.
Result<Json> run_worker_process(const std::filesystem::path& interpreter, const WorkerScript& script,
                                const Json& request, const WorkerRunOptions& options);

// execute_worker with the limits of the agent's office tools (180 s idle, 900 s total) and the
// cancel flag of the turn that asks, if any; a result that is not a text is OFFICE_EMPTY_RESULT.
Result<std::string> run_office_request(const Json& request, const std::filesystem::path& app_dir,
                                       const CancelFlag& cancel = {},
                                       const InterpreterSources& sources = default_interpreter_sources());

// The `path` of tool arguments: a text whose trimmed form is not empty, returned untrimmed.
Result<std::string> require_path_arg(const Json& arguments);

// One standard-error line: a progress line goes to the callback, another non-blank line is kept
// (the oldest dropped beyond WORKER_KEPT_ERROR_LINES), a blank one is dropped.
void handle_worker_stderr_line(const std::string& line, const std::function<void(const std::string&)>& progress,
                               KeptErrorLines& kept);

// "exit code: N", or "signal: N" for a child killed by a signal.
std::string describe_exit_status(const os::ExitStatus& status);

// The error of an answer that is not one JSON value, with the kept lines after it.
std::string unreadable_answer_error(const os::ExitStatus& status, const std::string& parse_error,
                                    const KeptErrorLines& kept);

// The worker's output read as exactly one JSON value, after a lossy UTF-8 decoding and trimming.
Result<Json> parse_worker_output(std::string_view output);

// The run's result from the worker's answer object.
Result<Json> interpret_worker_answer(const Json& answer);

}  // namespace orvel
