#pragma once
// Process start: the start-up hook that resolves the configuration folder, merges config.json
// into the environment, starts the background threads, builds the platform client, opens
// history.db and builds the application state.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/app_state.hpp"
#include "files/gateway_client.hpp"

namespace orvel {

// The bodies of the three background threads; tests replace them.
struct BackgroundThreads {
    std::function<void(std::filesystem::path config_dir)> prepare_python;
    std::function<void(std::optional<std::string> token, WorkingDirCell cell)> local_server;
    std::function<void(GatewaySettings settings, WorkingDirCell cell)> gateway;
    // The update task; it holds the pending-update slot itself.
    std::function<void()> update_task;
    // Runs SQLite's check of history.db (and what follows from its verdict) beside the UI thread;
    // everything that reaches history.db waits for it. Empty: the check runs before setup_app
    // returns.
    std::function<void(std::function<void()> check)> history_check;
};
BackgroundThreads default_background_threads();

// The built-in platform address used when AUTH_PROXY_URL is unset or blank.
std::string default_platform_address();

// The program's own folders, which no writer of project files touches: the configuration folder,
// the runtime folder, and the install root when `executable` runs from a self-updating install.
std::vector<std::filesystem::path> program_folder_paths(const std::filesystem::path& config_dir,
                                                        const std::optional<std::filesystem::path>& executable);

// Runs every start-up step and returns the application state. Stops the program (message on
// standard error, exit) only where start-up cannot go on: no configuration folder, no database
// even in memory.
std::shared_ptr<AppState> setup_app(const AppContext& context, const BackgroundThreads& threads);

// Opens history.db in `config_dir`, or the in-memory fallback (one line on standard error) when
// the file cannot be opened, fails SQLite's integrity check (it is then left as it is) or refuses
// the schema.
std::shared_ptr<HistoryDb> open_history_db(const std::filesystem::path& config_dir);
// The same, with the opening and the check handed to `run_check`: the connection comes back at
// once, and its lock waits for the verdict.
std::shared_ptr<HistoryDb> open_history_db(const std::filesystem::path& config_dir,
                                           const std::function<void(std::function<void()>)>& run_check);

// Stops the program with a message on standard error.
[[noreturn]] void stop_program(const std::string& message);

}  // namespace orvel
