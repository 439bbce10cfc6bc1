/*
 * Runs the update cycle: wait, check the feed, download, park the verified package in a slot, ask
 * the user, then install. The loop works through the functions held in the task and its plug-in,
 * which make_update_plugin builds over one shared settings object. The slot links the background
 * loop to install_pending_update, which empties it whether the user accepts the restart or the
 * install comes later. Errors in the cycle become lines on standard error, and a failed check or
 * download is tried again after the next wait.
 */
#include "shell/updater.hpp"

#include <cstdio>
#include <thread>

#include "os/dialogs.hpp"
#include "os/env.hpp"
#include "os/relaunch.hpp"

namespace orvel {

namespace {

void write_line(const std::string& text) {
    // The line is built whole and written by one fwrite, so lines from several threads don't mix:
    // stdio locks the stream for each call.
    std::string line = "[orvel-deskapp] " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void report_task_failure(const std::string& text) { write_line("mise à jour automatique : " + text); }

std::string ready_message(const std::string& version) {
    return "La version " + version +
           " de l’application est prête.\n\nRedémarrer maintenant pour l’installer (quelques secondes) ? Sinon, "
           "elle s’installera automatiquement à la fermeture.";
}

// One check, and the download when there is an update. True when the task is over.
bool check_and_offer(PendingUpdateSlot& slot, const UpdateTask& task) {
    auto checked = task.plugin.check();
    if (!checked) {
        report_task_failure("vérification : " + checked.error());
        return false;
    }
    // No newer version gives the same false as an error, so the loop keeps checking.
    if (!*checked) return false;
    const AvailableUpdate& update = **checked;
    auto package = task.plugin.download(update);
    if (!package) {
        report_task_failure("téléchargement de la version " + update.version + " : " + package.error());
        return false;
    }
    // Stored before the question, so an answer of "Plus tard" leaves the package ready for a later
    // install. `update` is copied here, which keeps its version usable for the message below.
    slot.set(PendingUpdate{update, std::move(*package)});
    // The order matters: after_install_now runs only once the install has succeeded. A refusal or
    // a failed install still ends the task with true.
    if (task.ask_restart(ready_message(update.version)) && install_pending_update(slot, task.plugin) &&
        task.after_install_now)
        task.after_install_now();
    return true;
}

}  // namespace

void auto_update_loop(PendingUpdateSlot& slot, const UpdateTask& task) {
    if (!task.wait(FIRST_UPDATE_CHECK)) return;
    while (!check_and_offer(slot, task))
        if (!task.wait(UPDATE_CHECK_INTERVAL)) return;
}

bool restart_dialog(const std::string& message) {
    auto pressed = os::dialogs().message("Mise à jour", message, os::DialogKind::Info,
                                         {"Redémarrer maintenant", "Plus tard"});
    // 0 is the position of "Redémarrer maintenant" in the button list above, so reordering the
    // buttons would change the answer.
    return pressed == size_t{0};
}

bool install_pending_update(PendingUpdateSlot& slot, const UpdatePlugin& plugin) {
    // Taken out before installing, so a failed install isn't tried again from the slot.
    std::optional<PendingUpdate> pending = slot.take();
    if (!pending) return false;
    Status installed = plugin.install(*pending);
    if (!installed) write_line("installation de la mise à jour : " + installed.error());
    return installed.ok();
}

bool sleep_for_update_task(std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
    return true;
}

void start_installed_version(const std::filesystem::path& install_root) {
    const auto program = install_root / "current" / "bin" / "orvel-desktopapp";
    std::string error = os::relauncher().replace_process(program, env::start_environment());
    write_line("redémarrage après la mise à jour : " + error);
}

UpdaterSettings updater_settings(const AppContext& context, const std::optional<std::filesystem::path>& executable) {
    UpdaterSettings settings;
    settings.feed_url = context.update_endpoint;
    settings.public_key = context.update_public_key;
    settings.running_version = context.version;
    if (executable) settings.install_root = install_root_of(*executable);
    if (!context.update_ca_file.empty()) {
        settings.feed_limits.ca_file = context.update_ca_file;
        settings.package_limits.ca_file = context.update_ca_file;
    }
    return settings;
}

std::optional<std::string> updates_unavailable(const UpdaterSettings& settings) {
    if (settings.public_key.empty()) return "aucune clé de signature dans cette version";
    if (!settings.install_root) return "installation non modifiable par le programme (paquet système ou dossier de compilation)";
    return std::nullopt;
}

UpdatePlugin make_update_plugin(UpdaterSettings settings) {
    // The three lambdas outlive this call, so they share ownership of the settings.
    auto shared = std::make_shared<const UpdaterSettings>(std::move(settings));
    UpdatePlugin plugin;
    plugin.check = [shared]() -> Result<std::optional<AvailableUpdate>> {
        std::string feed = TRY(https_get(shared->feed_url, shared->feed_limits));
        return read_update_feed(feed, shared->platform_key, shared->running_version);
    };
    plugin.download = [shared](const AvailableUpdate& update) -> Result<std::string> {
        DownloadLimits limits = shared->package_limits;
        if (update.size) {
            // With the default limit of 268435456 bytes, an announced 300000000 is refused before
            // any request; 50000000 passes and becomes the cap for this download.
            if (*update.size > limits.max_bytes)
                return fail("paquet de " + std::to_string(*update.size) + " octets, au-delà de la limite");
            limits.max_bytes = *update.size;
        }
        std::string package = TRY(https_get(update.url, limits));
        if (update.size && package.size() != *update.size)
            return fail("paquet incomplet (" + std::to_string(package.size()) + " octets sur " +
                        std::to_string(*update.size) + ")");
        TRY(verify_update_package(as_bytes(package), update, shared->public_key));
        return package;
    };
    plugin.install = [shared](const PendingUpdate& pending) -> Status {
        // The plug-in can be built without an install root, and dereferencing the empty optional
        // would be undefined behaviour.
        if (!shared->install_root)
            return fail("installation non modifiable par le programme (paquet système ou dossier de compilation)");
        return install_package(*shared->install_root, pending.update.version, pending.package);
    };
    return plugin;
}

}  // namespace orvel
