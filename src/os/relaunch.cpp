#include "os/relaunch.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "base/text.hpp"

namespace orvel::os {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& restored) {
    std::vector<std::string> entries(restored);
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
    for (auto& entry : entries) environment.push_back(entry.data());
    environment.push_back(nullptr);
    // Marked close-on-exec rather than closed: should exec fail, this process keeps working.
    ::syscall(SYS_close_range, 3U, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    std::string name = program.string();
    char* const arguments[] = {name.data(), nullptr};
    ::execve(name.c_str(), arguments, environment.data());
    return os_error_text(errno);
}

}  // namespace orvel::os
