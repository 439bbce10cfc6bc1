#pragma once
// The running program's own file, and its replacement by another program in the same process.
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::os {

// The program's executable with every link resolved; nothing when the system does not say.
std::optional<std::filesystem::path> executable_path();

// Replaces this process with `program` (no arguments, same environment), after closing every
// descriptor but the standard three so that the new program finds its ports free. Returns only
// on failure, with the system's error text.
std::string replace_process(const std::filesystem::path& program);

}  // namespace orvel::os
