#include "documents/worker_code.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/crypto.hpp"
#include "os/env.hpp"
#include "os/process.hpp"

namespace orvel {

namespace {

// Reads what goes before the request: one header line "code N" or "source N", then N bytes. Byte
// code starts with the magic number of the interpreter that made it; code made by another one is
// refused rather than run. The rest of standard input is left to the worker: the request.
constexpr const char* WORKER_BOOTSTRAP = R"(import sys, marshal
from importlib.util import MAGIC_NUMBER
script = sys.argv[1]
stream = sys.stdin.buffer
kind, size = stream.readline().split()
body = stream.read(int(size))
if kind == b"code":
    if body[:4] != MAGIC_NUMBER:
        sys.exit("code compilé pour un autre interpréteur")
    code = marshal.loads(memoryview(body)[4:])
else:
    code = compile(body, script, "exec", dont_inherit=True)
del body
sys.argv[:] = [script]
main = type(sys)("__main__")
main.__file__ = script
main.__builtins__ = __builtins__
sys.modules["__main__"] = main
exec(code, main.__dict__)
)";

// Compiles the source on standard input; prints the magic number and the marshalled code.
constexpr const char* WORKER_COMPILER = R"(import sys, marshal
from importlib.util import MAGIC_NUMBER
code = compile(sys.stdin.buffer.read(), sys.argv[1], "exec", dont_inherit=True)
sys.stdout.buffer.write(MAGIC_NUMBER + marshal.dumps(code))
)";

// Entries beyond this many are forgotten (only tests run more than one or two sources).
constexpr std::size_t MAX_KEPT_CODES = 8;

std::vector<std::string> isolated_args(const char* code, const std::filesystem::path& shown_path) {
    return {"-I", "-X", "utf8", "-u", "-c", code, shown_path.string()};
}

// The interpreter's name and the identity of the file it leads to: a new interpreter installed
// under the same name makes new byte code.
std::string interpreter_identity(const std::filesystem::path& interpreter) {
    std::string identity = interpreter.string();
    struct stat info {};
    if (::stat(interpreter.c_str(), &info) == 0) {
        for (auto value : {static_cast<long long>(info.st_dev), static_cast<long long>(info.st_ino),
                           static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtim.tv_sec),
                           static_cast<long long>(info.st_mtim.tv_nsec), static_cast<long long>(info.st_ctim.tv_sec),
                           static_cast<long long>(info.st_ctim.tv_nsec)})
            identity += '\0' + std::to_string(value);
    }
    return identity;
}

// Byte code made for this process: identity + source digest -> magic + marshal. The keys of
// `compiling` are being compiled by one run now; `changed` tells the others when that ends.
std::mutex codes_mutex;
std::condition_variable codes_changed;
std::map<std::string, std::string> kept_codes;
std::set<std::string> compiling;

// The byte code; an empty text when the interpreter could not make it (the source is handed
// over instead); an error when the run's limits or cancel flag stopped the compiling child.
Result<std::string> compile_with(const std::filesystem::path& interpreter, const std::filesystem::path& shown_path,
                                 std::string_view source, const std::vector<std::string>& environment,
                                 const WatchLimits& limits) {
    WatchOutcome compiled =
        run_watched_child(os::ChildSpec{interpreter, isolated_args(WORKER_COMPILER, shown_path), std::nullopt, environment},
                          std::string(source), limits, {});
    if (compiled.stopped) return fail(std::move(compiled.error));
    if (!compiled.exited || compiled.status.signaled || compiled.status.code != 0 || compiled.output.size() <= 4)
        return std::string();
    return std::move(compiled.output);
}

// The kept byte code of `key`, or the one this run compiles; while another run compiles it, this
// one waits, within its own limits (the wait is no activity) and cancel flag.
Result<std::string> code_for(const std::string& key, const std::filesystem::path& interpreter,
                             const std::filesystem::path& shown_path, std::string_view source,
                             const std::vector<std::string>& environment, const WatchLimits& limits) {
    const WatchClock::time_point waiting_since = WatchClock::now();
    std::unique_lock lock(codes_mutex);
    for (;;) {
        if (auto kept = kept_codes.find(key); kept != kept_codes.end()) return kept->second;
        if (!compiling.contains(key)) break;
        if (auto stop = limits.stop_text(waiting_since)) return fail(std::move(*stop));
        codes_changed.wait_for(lock, WORKER_POLL_INTERVAL);
    }
    compiling.insert(key);
    lock.unlock();
    // Whatever way this compilation ends, the waiting runs learn it.
    struct CompilingMark {
        const std::string& key;
        ~CompilingMark() {
            {
                std::lock_guard done(codes_mutex);
                compiling.erase(key);
            }
            codes_changed.notify_all();
        }
    } mark{key};
    Result<std::string> code = compile_with(interpreter, shown_path, source, environment, limits);
    if (code.ok() && !code->empty()) {
        std::lock_guard keep(codes_mutex);
        if (kept_codes.size() >= MAX_KEPT_CODES) kept_codes.clear();
        kept_codes.emplace(key, *code);
    }
    return code;
}

}  // namespace

std::vector<std::string> isolated_python_environment() {
    std::vector<std::string> environment;
    for (std::string& entry : env::child_environment())
        if (!entry.starts_with("PYTHON")) environment.push_back(std::move(entry));
    environment.push_back("PYTHONUTF8=1");
    environment.push_back("PYTHONIOENCODING=utf-8");
    environment.push_back("PYTHONNOUSERSITE=1");
    return environment;
}

Result<WorkerLaunch> worker_launch(const std::filesystem::path& interpreter, const std::filesystem::path& shown_path,
                                   std::string_view source, const std::vector<std::string>& environment,
                                   const WatchLimits& limits) {
    const std::string key = interpreter_identity(interpreter) + '\0' + shown_path.string() + '\0' +
                            to_hex(sha256(as_bytes(source)));
    const std::string code = TRY(code_for(key, interpreter, shown_path, source, environment, limits));
    WorkerLaunch launch{isolated_args(WORKER_BOOTSTRAP, shown_path), {}};
    const std::string_view body = code.empty() ? source : std::string_view(code);
    launch.input_prefix = (code.empty() ? "source " : "code ") + std::to_string(body.size()) + "\n";
    launch.input_prefix += body;
    return launch;
}

}  // namespace orvel
