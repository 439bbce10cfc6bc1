#pragma once
// The fallback Python environment of the office worker, used when no runtime can be installed: a
// virtual environment made once in the application folder ("pyenv") from the system's Python,
// with the worker's libraries installed by pip from the embedded requirement list, and marked
// complete with the list it installed. Later calls return its interpreter at once for as long as
// the list is unchanged.
//
// Both steps run the interpreter isolated, from the application folder, with the worker's cleaned
// environment: no folder the program happens to be started from, and no PYTHON* variable, adds
// code to what they run.
//
// Threads: may be called from any thread. Concurrent first preparations are serialised by one
// process-wide lock (the ready test runs once without it and again under it); a caller waiting
// for it still stops at its cancel flag and its total limit.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "documents/cancel_flag.hpp"

namespace orvel {

struct PyenvSettings {
    std::string requirements;  // the requirement list's text
    // The system's own interpreter, never whatever "python" comes first on the PATH.
    std::filesystem::path system_python = "/usr/bin/python3";
    // Both steps together may last this long; a request's cancel stops them too.
    std::chrono::milliseconds total_limit{15 * 60'000};
    CancelFlag cancel;
};

// The embedded requirement list and the default limit.
PyenvSettings default_pyenv_settings();

// The requirement lines: trimmed, without blank lines and "#" comments, in their order.
std::vector<std::string> requirement_specs(std::string_view requirements);

// The environment's interpreter, made first when missing or marked with another list.
Result<std::filesystem::path> ensure_pyenv(const std::filesystem::path& app_dir);
Result<std::filesystem::path> ensure_pyenv(const std::filesystem::path& app_dir, const PyenvSettings& settings);

}  // namespace orvel
