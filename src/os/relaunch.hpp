#pragma once
// The running program's own file, and its replacement by another program in the same process.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::os {

// The program's executable with every link resolved; nothing when the system does not say.
std::optional<std::filesystem::path> executable_path();

class Relauncher {
public:
    virtual ~Relauncher() = default;
    // Replaces this process with `program` (no arguments) whose environment is exactly
    // `environment` ("NAME=value" lines). Returns only on failure, with the system's error text.
    virtual std::string replace_process(const std::filesystem::path& program,
                                        const std::vector<std::string>& environment) = 0;
};

// execve, after marking every descriptor but the standard three close-on-exec so that the new
// program finds its ports free.
std::unique_ptr<Relauncher> make_system_relauncher();
Relauncher& relauncher();
void set_relauncher(std::unique_ptr<Relauncher> relauncher);

}  // namespace orvel::os
