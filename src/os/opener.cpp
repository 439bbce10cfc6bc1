/*
 * Hands files, folders and addresses to an external launcher program and turns its exit code into
 * a Status. The open calls meet in launch, which spawns the launcher, leaves a detached thread to
 * reap it and waits a limited time for that thread's answer. Both sides share one LauncherExit.
 * The opener in use sits in a ServiceSlot and is built on first use unless one was installed
 * before.
 */
#include "os/opener.hpp"
#include "os/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "os/atomic_file.hpp"
#include "os/env.hpp"
#include "os/service_slot.hpp"

namespace orvel::os {

namespace {

// The parenthesis opened here is closed by each case: 3 gives "xdg-open a échoué (code 3 : aucun
// programme pour l'ouvrir)", while a code without a text, such as -1, gives "(code -1)".
std::string launcher_failure(int code) {
    std::string text = "xdg-open a échoué (code " + std::to_string(code);
    switch (code) {
        case 1: return text + " : arguments refusés)";
        case 2: return text + " : fichier introuvable)";
        case 3: return text + " : aucun programme pour l'ouvrir)";
        case 4: return text + " : l'ouverture a échoué)";
        default: return text + ")";
    }
}

// The launcher's exit code once known; a detached thread reaps the launcher whenever it ends.
struct LauncherExit {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex and empty until the launcher is reaped; -1 means it did not exit
    // normally.
    std::optional<int> code;
};

class SystemOpener final : public Opener {
public:
    SystemOpener(std::filesystem::path launcher, std::chrono::milliseconds wait)
        : launcher_(std::move(launcher)), wait_(wait) {}

    Status open_path(const std::string& path) override { return launch(path); }
    Status open_url(const std::string& url) override { return launch(url); }

    // "/a/b.txt" opens "/a"; a bare "b.txt" has no parent part, so the current directory is
    // opened.
    Status reveal_in_folder(const std::string& path) override {
        std::filesystem::path parent = std::filesystem::path(path).parent_path();
        return launch(parent.empty() ? std::string(".") : parent.string());
    }

private:
    Status launch(const std::string& target) {
        pid_t pid = TRY(spawn_detached(target));
        // Shared ownership, because launch may return on timeout while the thread still has to
        // store the code.
        auto exit = std::make_shared<LauncherExit>();
        try {
            std::thread([pid, exit] { reap(pid, *exit); }).detach();
        } catch (const std::system_error&) {
            // With no thread to be had, the launcher is reaped here, so this call lasts until it
            // ends, whatever `wait_` says.
            reap(pid, *exit);
        }
        std::unique_lock lock(exit->mutex);
        // The predicate covers a code stored before the wait began as well as spurious wake-ups.
        // False means the time ran out, which counts as success.
        if (!exit->changed.wait_for(lock, wait_, [&] { return exit->code.has_value(); })) return {};
        if (*exit->code != 0) return fail(launcher_failure(*exit->code));
        return {};
    }

    static void reap(pid_t pid, LauncherExit& exit) {
        int status = 0;
        int code = -1;
        int reaped;
        while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (reaped < 0) code = 0;  // reaped elsewhere (SIGCHLD ignored): its answer is unknown, not a failure
        else if (WIFEXITED(status)) code = WEXITSTATUS(status);
        // Storing the code under the lock keeps launch from missing the notification between its
        // check and its sleep.
        std::lock_guard lock(exit.mutex);
        exit.code = code;
        exit.changed.notify_all();
    }

    // The launcher runs in a session of its own with its standard streams on /dev/null, so what it
    // starts outlives us and never writes into our streams.
    Result<pid_t> spawn_detached(const std::string& target) {
        // `envp` points into these strings, so they must stay unchanged until the spawn returns.
        std::vector<std::string> env_texts = env::child_environment();
        std::vector<char*> envp;
        for (auto& text : env_texts) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::string program = launcher_.string();
        std::string argument = target;
        // The target is one argument and passes through no shell, so spaces and quotes need no
        // escaping.
        char* argv[] = {program.data(), argument.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int error = spawn_with_clean_signals(pid, launcher_, &actions, argv, envp.data(), true);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) return fail(os_error_text(error));
        return pid;
    }

    std::filesystem::path launcher_;
    std::chrono::milliseconds wait_;
};

ServiceSlot<Opener>& slot() {
    static ServiceSlot<Opener> installed([] { return make_system_opener(); });
    return installed;
}

}  // namespace

bool url_allowed_for_opener(const std::string& url) {
    for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
        if (starts_with_ignoring_ascii_case(url, prefix)) return true;
    return false;
}

std::unique_ptr<Opener> make_system_opener() {
    return make_system_opener("xdg-open", std::chrono::milliseconds(3000));
}

std::unique_ptr<Opener> make_system_opener(const std::filesystem::path& launcher, std::chrono::milliseconds wait) {
    return std::make_unique<SystemOpener>(launcher, wait);
}

Opener& opener() { return slot().get(); }

// Installing null makes the next opener() call build the system one again.
void set_opener(std::unique_ptr<Opener> replacement) { slot().set(std::move(replacement)); }

}  // namespace orvel::os
