#include "shell/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "os/atomic_file.hpp"
#include "shell/config.hpp"
#include "os/env.hpp"
#include "files/gateway_client.hpp"
#include "documents/python_runtime.hpp"
#include "os/folders.hpp"
#include "files/own_folders.hpp"
#include "files/server.hpp"
#include "os/relaunch.hpp"
#include "shell/update_package.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

#ifndef ORVEL_DEFAULT_PLATFORM_HOST
#define ORVEL_DEFAULT_PLATFORM_HOST "plateforme.orvel.example"
#endif

constexpr const char* LOG = "[orvel-deskapp] ";

void log_line(const std::string& text) {
    std::string line = LOG + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Plain detached thread; failing to start one stops the program.
template <class F>
void start_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::exception& e) {
        stop_program(std::string("failed to spawn thread: ") + e.what());
    }
}

void merge_config_into_environment(const AppConfig& config) {
    const std::pair<const char*, const std::optional<std::string>*> pairs[] = {
        {"AUTH_PROXY_URL", &config.auth_proxy_url},
        {"AUTH_PROXY_CERT", &config.auth_proxy_cert},
        {"AUTH_PROXY_KEY", &config.auth_proxy_key},
        {"AUTH_PROXY_CA", &config.auth_proxy_ca},
    };
    for (const auto& [variable, field] : pairs)
        if (!env::exists(variable) && field->has_value()) env::set(variable, **field);
}

std::optional<GatewaySettings> gateway_settings_from_environment() {
    GatewaySettings settings;
    std::string* slots[] = {&settings.url, &settings.cert, &settings.key, &settings.ca};
    const char* names[] = {"GATEWAY_URL", "GATEWAY_CERT", "GATEWAY_KEY", "GATEWAY_CA"};
    for (int i = 0; i < 4; ++i) {
        auto value = env::get(names[i]);
        if (!value) return std::nullopt;
        *slots[i] = *value;
    }
    return settings;
}

std::string choose_platform_address() {
    auto value = env::get("AUTH_PROXY_URL");
    std::string address = value && !is_blank_unicode(*value) ? *value : default_platform_address();
    env::set("AUTH_PROXY_URL", address);
    return address;
}

Status run_history_schema(sql::Database& db) { return db.exec(HISTORY_SCHEMA); }

// SQLite's full check: a damaged page (an index that lost its entries, say) would otherwise show
// a project's conversations as gone and take new rows on top of the damage. `quick_check` does
// not compare indexes with their tables.
Status check_history_integrity(sql::Database& db) {
    auto check = TRY(db.prepare("PRAGMA integrity_check"));
    auto step = TRY(check.step());
    if (step == sql::Step::Row && check.text(0) == "ok") return {};
    return fail("fichier endommagé (" + (step == sql::Step::Row ? check.text(0) : std::string("aucune réponse")) + ")");
}

// A file that fails the check is closed untouched (the schema is not run on it), so that its
// bytes stay as they were for whoever recovers them.
Result<sql::Database> open_history_file(const std::filesystem::path& config_dir) {
    const auto path = config_dir / "history.db";
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("historique local : " + os_error_text(ec.value()));
    auto db = sql::Database::open(path.string(), 5000);
    if (!db) return fail("historique local : " + db.error());
    if (auto s = check_history_integrity(*db); !s) return fail("historique local : " + s.error());
    if (auto s = run_history_schema(*db); !s) return fail("historique local : " + s.error());
    return db;
}

}  // namespace

std::string default_platform_address() { return std::string("https://") + ORVEL_DEFAULT_PLATFORM_HOST + ":8446"; }

void stop_program(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

BackgroundThreads default_background_threads() {
    BackgroundThreads threads;
    threads.prepare_python = [](std::filesystem::path dir) { prepare_python_at_startup(std::move(dir)); };
    threads.local_server = [](std::optional<std::string> token, WorkingDirCell cell) {
        run_local_server(std::move(token), std::move(cell));
    };
    threads.gateway = [](GatewaySettings s, WorkingDirCell cell) {
        run_gateway_client(std::move(s.url), std::move(s.cert), std::move(s.key), std::move(s.ca), std::move(cell));
    };
    // The full check reads the whole file (seconds for a large history not in the system's cache):
    // the window and the page start meanwhile.
    threads.history_check = [](std::function<void()> check) { start_thread(std::move(check)); };
    return threads;
}

namespace {

// Makes `handle` the file's connection when the file passes, else the in-memory fallback.
void settle_history_db(HistoryDb& handle, const std::filesystem::path& config_dir) {
    auto db = open_history_file(config_dir);
    if (db) {
        handle.db = std::move(*db);
        return;
    }
    log_line(db.error() + " — conversations « sur ce poste » gardées en mémoire seulement");
    auto memory = sql::Database::open(":memory:", 5000);
    if (!memory) stop_program("SQLite en mémoire: historique local : " + memory.error());
    if (auto s = run_history_schema(*memory); !s) stop_program("SQLite en mémoire: historique local : " + s.error());
    handle.db = std::move(*memory);
    handle.in_memory = true;
}

}  // namespace

std::shared_ptr<HistoryDb> open_history_db(const std::filesystem::path& config_dir,
                                           const std::function<void(std::function<void()>)>& run_check) {
    auto handle = std::make_shared<HistoryDb>();
    handle->mutex.hold_until_verdict();
    run_check([handle, config_dir] {
        settle_history_db(*handle, config_dir);
        handle->mutex.give_verdict();
    });
    return handle;
}

std::shared_ptr<HistoryDb> open_history_db(const std::filesystem::path& config_dir) {
    return open_history_db(config_dir, [](std::function<void()> check) { check(); });
}

std::vector<std::filesystem::path> program_folder_paths(const std::filesystem::path& config_dir,
                                                        const std::optional<std::filesystem::path>& executable) {
    std::vector<std::filesystem::path> folders = {config_dir, runtime_root(config_dir)};
    if (executable)
        if (auto install_root = install_root_of(*executable)) folders.push_back(*install_root);
    return folders;
}

std::shared_ptr<AppState> setup_app(const AppContext& context, const BackgroundThreads& threads) {
    auto roaming = os::roaming_app_data();
    if (!roaming) stop_program("dossier de config introuvable");
    const std::filesystem::path config_dir = *roaming / context.identifier;
    // config.json is rarely rewritten: what a killed write left beside it goes now.
    remove_stale_temp_files(config_dir, is_config_temp_name);

    merge_config_into_environment(load_config(config_dir));
    if (auto local = os::local_app_data(); local && !env::exists("ORVEL_RUNTIME_DIR"))
        env::set("ORVEL_RUNTIME_DIR", (*local / context.identifier).string());
    // The write token is the loopback service's alone: no child process started later inherits it.
    auto token = env::get("LOCAL_AGENT_WRITE_TOKEN");
    env::unset("LOCAL_AGENT_WRITE_TOKEN");
    // Threads start below: from here on the environment changes only inside the store.
    env::freeze_process_environment();
    // Before the loopback service and the gateway start taking writes.
    name_program_folders(program_folder_paths(config_dir, os::executable_path()));

    if (threads.prepare_python) start_thread([f = threads.prepare_python, config_dir] { f(config_dir); });

    auto working_dir = std::make_shared<Guarded<std::optional<std::filesystem::path>>>();
    if (threads.local_server) start_thread([f = threads.local_server, token, working_dir] { f(token, working_dir); });

    if (auto gateway = gateway_settings_from_environment()) {
        if (threads.gateway) start_thread([f = threads.gateway, s = *gateway, working_dir] { f(s, working_dir); });
    } else {
        log_line("GATEWAY_URL/GATEWAY_CERT/GATEWAY_KEY/GATEWAY_CA non définis — connexion à la gateway désactivée "
                 "pour cette session.");
    }

    const std::string address = choose_platform_address();
    std::shared_ptr<const PlatformClient> platform;
    if (auto client = build_mtls_client())
        platform = std::make_shared<const PlatformClient>(PlatformClient{address, *client});
    else
        log_line("Auth Proxy indisponible : " + client.error());

    if (threads.update_task) start_thread(threads.update_task);

    auto state = std::make_shared<AppState>();
    state->config_dir = config_dir;
    state->version = context.version;
    state->working_dir = working_dir;
    state->history_db =
        threads.history_check ? open_history_db(config_dir, threads.history_check) : open_history_db(config_dir);
    state->platform.set(platform);
    return state;
}

}  // namespace orvel
