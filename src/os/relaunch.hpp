#pragma once
// The running program's own file, and its replacement by another program in the same process.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel::os {

// The program's executable with every link resolved; nothing when the system does not say.
std::optional<std::filesystem::path> executable_path();

// Replaces this process with `program` (no arguments; this process's environment plus the
// "NAME=value" entries of `restored`), after marking every descriptor but the standard three
// close-on-exec so that the new program finds its ports free. Returns only on failure, with the
// system's error text.
std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& restored = {});

}  // namespace orvel::os
