#pragma once
// Child processes with piped standard streams and no console (posix_spawn).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvel::os {

struct ChildSpec {
    std::filesystem::path program;          // absolute, or searched on PATH when relative
    std::vector<std::string> args;          // without the program itself
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::string> environment;   // NAME=value; empty means the store's environment
};

struct ChildResult {
    int exit_code = -1;                     // -1 when killed by a signal
    std::string stdout_text;
    std::string stderr_text;
};

// Runs the child to its end: writes `input` to its standard input then closes it, reads both
// output streams on their own threads (each line of standard error also goes to `on_stderr_line`).
Result<ChildResult> run_child(const ChildSpec& spec, const std::string& input,
                              const std::function<void(const std::string&)>& on_stderr_line = {});

}  // namespace orvel::os
