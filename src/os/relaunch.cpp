/*
 * Finds the running executable and replaces the process image with another program through execve.
 * The relauncher in use is held in a ServiceSlot, so another implementation can be installed
 * before or after first use.
 */
#include "os/relaunch.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "base/text.hpp"
#include "os/service_slot.hpp"

namespace orvel::os {

namespace {

class SystemRelauncher final : public Relauncher {
public:
    std::string replace_process(const std::filesystem::path& program,
                                const std::vector<std::string>& environment) override {
        // execve takes pointers to mutable characters, so the entries are copied; `pointers`
        // refers to these copies and is filled once they are all in place.
        std::vector<std::string> entries(environment);
        std::vector<char*> pointers;
        for (auto& entry : entries) pointers.push_back(entry.data());
        pointers.push_back(nullptr);
        // Marked close-on-exec rather than closed: should exec fail, this process keeps working.
        ::syscall(SYS_close_range, 3U, UINT_MAX, CLOSE_RANGE_CLOEXEC);
        // The program's path is also its only argument, argv[0].
        std::string name = program.string();
        char* const arguments[] = {name.data(), nullptr};
        ::execve(name.c_str(), arguments, pointers.data());
        // Reached only when execve failed, with the process otherwise still running.
        return os_error_text(errno);
    }
};

ServiceSlot<Relauncher>& slot() {
    static ServiceSlot<Relauncher> installed([] { return make_system_relauncher(); });
    return installed;
}

}  // namespace

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    // Once the running file has been deleted, the link no longer resolves and the result is empty.
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::unique_ptr<Relauncher> make_system_relauncher() { return std::make_unique<SystemRelauncher>(); }

Relauncher& relauncher() { return slot().get(); }

// Installing null brings the system relauncher back at the next relauncher() call.
void set_relauncher(std::unique_ptr<Relauncher> replacement) { slot().set(std::move(replacement)); }

}  // namespace orvel::os
