#pragma once
// The worker's code as the runner hands it to Python. The interpreter is never pointed at a file
// to load the worker from: the script's text, or the byte code that the same interpreter compiled
// from that text for this process and that is kept in its memory, goes in front of the request on
// the child's standard input. Nothing on disk that someone could change between a check and the
// start (a script, a compiled form beside it, a cache folder named by the environment) runs in
// its place. Compiling once per interpreter spares each request the ~30 ms that compiling the
// whole worker costs.
//
// The interpreter runs isolated (-I): the environment's PYTHON* variables, the user's site folder
// and the current folder play no part in what it loads. A virtual environment's own libraries
// still load (they come from the pyvenv.cfg beside the interpreter).
//
// The compiling child is watched like the worker (documents/watched_child), under the limits and
// the cancel flag of the run that started it.
//
// Threads: safe from any thread. One compilation per interpreter and source at a time: the runs
// that need the same one wait for its result, each within its own limits and cancel flag, and
// compile it themselves when the run that compiled it stopped without it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "documents/watched_child.hpp"

namespace orvel {

// How one worker starts: the interpreter's arguments, and the bytes that go on its standard input
// before the request.
struct WorkerLaunch {
    std::vector<std::string> args;
    std::string input_prefix;
};

// The program's environment for a Python child, without the variables that change what Python
// loads or how it runs (PYTHONPATH, PYTHONPYCACHEPREFIX, PYTHONSTARTUP, PYTHONHOME, ...): the
// isolated children ignore them, and what they start (a converter, pip's build steps) does not
// receive them either. Text in and out is UTF-8; the user's site folder stays out.
std::vector<std::string> isolated_python_environment();

// The start of a worker running `source`, shown to Python as `shown_path` (its __file__ and
// sys.argv[0]). The byte code is made at the first call for an interpreter and this source; when
// it cannot be made, the text itself is handed over and compiled at each start. Fails with the
// cancel or time-out text when `limits` end the run while the code is compiled or waited for.
Result<WorkerLaunch> worker_launch(const std::filesystem::path& interpreter, const std::filesystem::path& shown_path,
                                   std::string_view source, const std::vector<std::string>& environment,
                                   const WatchLimits& limits);

}  // namespace orvel
