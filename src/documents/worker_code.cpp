#include "documents/worker_code.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/crypto.hpp"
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

std::mutex codes_mutex;
std::map<std::string, std::string> kept_codes;  // identity + source digest -> magic + marshal

// The byte code, or an empty text when the interpreter could not make it.
std::string compile_with(const std::filesystem::path& interpreter, const std::filesystem::path& shown_path,
                         std::string_view source, const std::vector<std::string>& environment) {
    auto compiled = os::run_child(
        os::ChildSpec{interpreter, isolated_args(WORKER_COMPILER, shown_path), std::nullopt, environment},
        std::string(source));
    if (!compiled.ok() || compiled->exit_code != 0 || compiled->stdout_text.size() <= 4) return {};
    return std::move(compiled->stdout_text);
}

}  // namespace

WorkerLaunch worker_launch(const std::filesystem::path& interpreter, const std::filesystem::path& shown_path,
                           std::string_view source, const std::vector<std::string>& environment) {
    const std::string key = interpreter_identity(interpreter) + '\0' + shown_path.string() + '\0' +
                            to_hex(sha256(as_bytes(source)));
    std::string code;
    {
        std::lock_guard lock(codes_mutex);
        auto kept = kept_codes.find(key);
        if (kept != kept_codes.end()) {
            code = kept->second;
        } else {
            code = compile_with(interpreter, shown_path, source, environment);
            if (!code.empty()) {
                if (kept_codes.size() >= MAX_KEPT_CODES) kept_codes.clear();
                kept_codes.emplace(key, code);
            }
        }
    }
    WorkerLaunch launch{isolated_args(WORKER_BOOTSTRAP, shown_path), {}};
    const std::string_view body = code.empty() ? source : std::string_view(code);
    launch.input_prefix = (code.empty() ? "source " : "code ") + std::to_string(body.size()) + "\n";
    launch.input_prefix += body;
    return launch;
}

}  // namespace orvel
