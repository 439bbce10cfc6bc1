#pragma once
// Automatic updates: the update task, the slot of the update that waits to be installed, the
// question to the user, and the install at once or at exit.
//
// The plug-in (our updater) checks the feed, downloads a package and keeps it only when its
// signature verifies, and installs it beside the running version (shell/update_package.hpp).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "shell/app_context.hpp"
#include "shell/update_download.hpp"
#include "shell/update_package.hpp"

namespace orvel {

// Downloaded and verified, not yet installed.
struct PendingUpdate {
    AvailableUpdate update;
    std::string package;
};
using PendingUpdateSlot = Guarded<std::optional<PendingUpdate>>;

// Where the plug-in looks and what it trusts; built from the static application context.
struct UpdaterSettings {
    std::string feed_url;
    std::string public_key;  // base64 of the raw Ed25519 key
    std::string running_version;
    std::string platform_key = UPDATE_PLATFORM_KEY;
    std::optional<std::filesystem::path> install_root;  // nothing: this placement cannot be updated
    DownloadLimits feed_limits = download_limits(uint64_t{1} << 20);
    DownloadLimits package_limits = download_limits(uint64_t{256} << 20);
};

// The plug-in's three operations; each error has a display text.
struct UpdatePlugin {
    std::function<Result<std::optional<AvailableUpdate>>()> check;
    std::function<Result<std::string>(const AvailableUpdate&)> download;  // verified package bytes
    std::function<Status(const PendingUpdate&)> install;
};
UpdatePlugin make_update_plugin(UpdaterSettings settings);

// The update host, key and install folders built into the program, for one started from `executable`.
UpdaterSettings updater_settings(const AppContext& context, const std::optional<std::filesystem::path>& executable);
// Why this program cannot update itself (no signing key built in, an install it does not own),
// or nothing when it can.
std::optional<std::string> updates_unavailable(const UpdaterSettings& settings);

// What the update task needs beside the plug-in; tests replace the waits and the question.
struct UpdateTask {
    UpdatePlugin plugin;
    // Waits that long; false when the task must end (the process is going).
    std::function<bool(std::chrono::seconds)> wait;
    // Asks the user; true for "Redémarrer maintenant".
    std::function<bool(const std::string& message)> ask_restart;
    // Called after an update installed at the user's request (the host starts the new version).
    std::function<void()> after_install_now;
};

inline constexpr std::chrono::seconds FIRST_UPDATE_CHECK{5};
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};

// The update task: checks 5 s after start, then every 6 hours until it has downloaded an update
// and asked the user about it.
void auto_update_loop(PendingUpdateSlot& slot, const UpdateTask& task);

// The native question "Mise à jour"; true for "Redémarrer maintenant", false for "Plus tard" or
// a closed dialog.
bool restart_dialog(const std::string& message);

// Installs the update held in the slot, if any; the slot is empty afterwards whatever happens.
// True when an update was installed.
bool install_pending_update(PendingUpdateSlot& slot, const UpdatePlugin& plugin);

// The waits of the real task: a plain sleep.
bool sleep_for_update_task(std::chrono::seconds duration);

// After "Redémarrer maintenant": starts <root>/current/bin/orvel-desktopapp in place of this process
// with the environment this process was started with, not the one start-up and `enroll` wrote
// config.json's values into (the new version reads config.json itself: a platform address changed
// by `enroll` would otherwise lose to the old one). Returns only when that fails, after one line on
// standard error.
void start_installed_version(const std::filesystem::path& install_root);

}  // namespace orvel
