#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "files/fileops.hpp"
#include "files/own_folders.hpp"
#include "shell/commands.hpp"
#include "shell/config.hpp"
#include "shell/dispatcher.hpp"
#include "os/env.hpp"
#include "history/history.hpp"
#include "history/local_history.hpp"
#include "shell/startup.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;

namespace {

// What the background threads were started with; shared with the threads, which may outlive a test.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> started;
    std::optional<std::string> seen_token;
    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        started.push_back(what);
    }
};

struct StartFixture {
    TempDir home;
    std::map<std::string, std::string> variables;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    StartFixture() {
        variables["HOME"] = home.path().string();
        variables["XDG_CONFIG_HOME"] = (home.path() / "config").string();
        variables["XDG_DATA_HOME"] = (home.path() / "data").string();
    }
    // Start-up names the program's folders for the whole process: none outlives its test.
    ~StartFixture() { name_program_folders({}); }
    std::filesystem::path config_dir() const { return home.path() / "config" / "com.pelmar.orvel-desktopapp"; }

    void write_config(const std::string& text) {
        std::filesystem::create_directories(config_dir());
        std::ofstream(config_dir() / "config.json", std::ios::binary) << text;
    }

    BackgroundThreads recording_threads() {
        BackgroundThreads t;
        auto r = recorder;
        t.prepare_python = [r](std::filesystem::path) { r->note("python"); };
        t.local_server = [r](std::optional<std::string> token, WorkingDirCell) {
            {
                std::lock_guard lock(r->mutex);
                r->seen_token = token;
            }
            r->note("server");
        };
        t.gateway = [r](GatewaySettings, WorkingDirCell) { r->note("gateway"); };
        return t;
    }
    std::optional<std::string> seen_token() {
        std::lock_guard lock(recorder->mutex);
        return recorder->seen_token;
    }
    bool was_started(const std::string& what) {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(recorder->mutex);
                auto& started = recorder->started;
                if (std::find(started.begin(), started.end(), what) != started.end()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Runs start-up and returns what it wrote to standard error.
    std::string start(std::shared_ptr<AppState>& state) {
        env::reset_for_tests(variables);
        ::testing::internal::CaptureStderr();
        state = setup_app(build_app_context(), recording_threads());
        return ::testing::internal::GetCapturedStderr();
    }
};

const std::string GATEWAY_LINE =
    "[orvel-deskapp] GATEWAY_URL/GATEWAY_CERT/GATEWAY_KEY/GATEWAY_CA non définis — connexion à la gateway désactivée "
    "pour cette session.\n";

}  // namespace

TEST(Startup, HistorySchemaIsTheExactText) {
    EXPECT_EQ(std::string(HISTORY_SCHEMA).size(), 624u);
    EXPECT_EQ(HISTORY_SCHEMA[0], '\n');
}

TEST(Startup, NoConfigAndNoVariablesUsesTheDefaultAddress) {
    StartFixture f;
    std::shared_ptr<AppState> state;
    std::string err = f.start(state);
    EXPECT_EQ(env::get("AUTH_PROXY_URL"), default_platform_address());
    EXPECT_EQ(default_platform_address().rfind("https://", 0), 0u);
    EXPECT_NE(default_platform_address().find(":8446"), std::string::npos);
    ASSERT_NE(state->platform.get(), nullptr);
    EXPECT_FALSE(state->platform.get()->client->mutual_tls);
    EXPECT_EQ(state->config_dir, f.config_dir());
    EXPECT_EQ(state->version, "0.0.62");
    EXPECT_EQ(env::get("ORVEL_RUNTIME_DIR"), (f.home.path() / "data" / "com.pelmar.orvel-desktopapp").string());
    EXPECT_EQ(err, GATEWAY_LINE);
    EXPECT_TRUE(f.was_started("python"));
    EXPECT_TRUE(f.was_started("server"));
    EXPECT_FALSE(f.seen_token().has_value());
    EXPECT_TRUE(std::filesystem::exists(f.config_dir() / "history.db"));
}

TEST(Startup, EnvironmentWinsOverConfigEvenWhenBlankOrEmpty) {
    StartFixture f;
    f.write_config(R"({"auth_proxy_url": "https://from-config:1", "auth_proxy_cert": "/c.pem",
                      "auth_proxy_key": "/k.pem", "auth_proxy_ca": "/ca.pem"})");
    f.variables["AUTH_PROXY_URL"] = "   ";
    f.variables["AUTH_PROXY_CERT"] = "";
    std::shared_ptr<AppState> state;
    std::string err = f.start(state);
    // the blank address is present (config not applied) but unusable: the default is used
    EXPECT_EQ(env::get("AUTH_PROXY_URL"), default_platform_address());
    EXPECT_EQ(env::get("AUTH_PROXY_CERT"), "");
    EXPECT_EQ(env::get("AUTH_PROXY_KEY"), "/k.pem");
    EXPECT_EQ(env::get("AUTH_PROXY_CA"), "/ca.pem");
    // all three set, the empty certificate path cannot be read: not enrolled
    EXPECT_EQ(state->platform.get(), nullptr);
    EXPECT_NE(err.find("[orvel-deskapp] Auth Proxy indisponible : lecture du certificat du poste : "), std::string::npos);
}

TEST(Startup, AddressIsKeptWithItsSpaces) {
    StartFixture f;
    f.variables["AUTH_PROXY_URL"] = " https://plateforme.test:8446 ";
    std::shared_ptr<AppState> state;
    f.start(state);
    EXPECT_EQ(env::get("AUTH_PROXY_URL"), " https://plateforme.test:8446 ");
    ASSERT_NE(state->platform.get(), nullptr);
    EXPECT_EQ(state->platform.get()->base_url, " https://plateforme.test:8446 ");
}

TEST(Startup, ConfigAddressIsAppliedWhenTheVariableIsAbsent) {
    StartFixture f;
    f.write_config(R"({"auth_proxy_url": "https://from-config:8446"})");
    f.variables["LOCAL_AGENT_WRITE_TOKEN"] = "";
    std::shared_ptr<AppState> state;
    f.start(state);
    EXPECT_EQ(env::get("AUTH_PROXY_URL"), "https://from-config:8446");
    EXPECT_TRUE(f.was_started("server"));
    EXPECT_EQ(f.seen_token(), std::optional<std::string>(""));
}

TEST(Startup, TheWriteTokenGoesToTheServiceAndToNoChildProcess) {
    StartFixture f;
    f.variables["LOCAL_AGENT_WRITE_TOKEN"] = "jeton-secret";
    std::shared_ptr<AppState> state;
    f.start(state);
    EXPECT_TRUE(f.was_started("server"));
    EXPECT_EQ(f.seen_token(), std::optional<std::string>("jeton-secret"));
    for (const std::string& entry : env::child_environment())
        EXPECT_EQ(entry.find("jeton-secret"), std::string::npos) << entry;
}

TEST(Startup, GatewayStartsOnlyWithAllFourVariables) {
    struct Case {
        std::map<std::string, std::string> gateway;
        bool starts;
    };
    const std::vector<Case> cases = {
        {{{"GATEWAY_URL", "wss://g"}, {"GATEWAY_CERT", "c"}, {"GATEWAY_KEY", "k"}}, false},
        {{{"GATEWAY_URL", ""}, {"GATEWAY_CERT", "c"}, {"GATEWAY_KEY", "k"}, {"GATEWAY_CA", "a"}}, true},
        {{{"GATEWAY_URL", "\xff"}, {"GATEWAY_CERT", "c"}, {"GATEWAY_KEY", "k"}, {"GATEWAY_CA", "a"}}, false},
    };
    for (const auto& c : cases) {
        StartFixture f;
        for (auto& [k, v] : c.gateway) f.variables[k] = v;
        std::shared_ptr<AppState> state;
        std::string err = f.start(state);
        EXPECT_EQ(err.find("GATEWAY_URL/GATEWAY_CERT") != std::string::npos, !c.starts);
        if (c.starts) {
            EXPECT_TRUE(f.was_started("gateway"));
        }
    }
}

TEST(Startup, UnusableHistoryFolderFallsBackToMemory) {
    StartFixture f;
    // the configuration folder is a file: history.db cannot be created under it
    std::filesystem::create_directories(f.home.path() / "config");
    std::ofstream(f.config_dir()) << "not a folder";
    std::shared_ptr<AppState> state;
    std::string err = f.start(state);
    EXPECT_NE(err.find("[orvel-deskapp] historique local : "), std::string::npos) << err;
    EXPECT_NE(err.find(" — conversations « sur ce poste » gardées en mémoire seulement\n"), std::string::npos);
    std::lock_guard lock(state->history_db->mutex);
    auto count = state->history_db->db.prepare("SELECT count(*) FROM conversations");
    ASSERT_TRUE(count.ok()) << count.error();
}

TEST(Startup, ExistingHistoryKeepsItsRowsAndGetsSecureDelete) {
    StartFixture f;
    {
        std::filesystem::create_directories(f.config_dir());
        auto db = sql::Database::open((f.config_dir() / "history.db").string());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec(HISTORY_SCHEMA).ok());
        ASSERT_TRUE(db->exec("INSERT INTO conversations VALUES ('c1','p1','t',1,1.0,2.0)").ok());
    }
    std::shared_ptr<AppState> state;
    f.start(state);
    std::lock_guard lock(state->history_db->mutex);
    auto rows = state->history_db->db.prepare("SELECT count(*) FROM conversations");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(*rows->step(), sql::Step::Row);
    EXPECT_EQ(rows->integer(0), 1);
    auto secure = state->history_db->db.prepare("PRAGMA secure_delete");
    ASSERT_EQ(*secure->step(), sql::Step::Row);
    EXPECT_EQ(secure->integer(0), 1);
}

namespace {

// Makes the index conversations_session lose every entry: its root page becomes an empty leaf
// (the table keeps its rows). The file stays a database SQLite opens and reads without complaint.
void empty_the_session_index(const std::filesystem::path& file) {
    int64_t page_size = 0, root = 0;
    {
        auto db = sql::Database::open(file.string());
        ASSERT_TRUE(db.ok());
        auto size = db->prepare("PRAGMA page_size");
        ASSERT_TRUE(size.ok());
        ASSERT_EQ(*size->step(), sql::Step::Row);
        page_size = size->integer(0);
        auto page = db->prepare("SELECT rootpage FROM sqlite_schema WHERE name = 'conversations_session'");
        ASSERT_TRUE(page.ok());
        ASSERT_EQ(*page->step(), sql::Step::Row);
        root = page->integer(0);
    }
    std::string empty_leaf(static_cast<size_t>(page_size), '\0');
    empty_leaf[0] = 0x0A;  // leaf page of an index, no cell, no free block
    empty_leaf[5] = static_cast<char>((page_size >> 8) & 0xFF);  // cell content starts at the page's end
    empty_leaf[6] = static_cast<char>(page_size & 0xFF);
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp((root - 1) * page_size);
    out.write(empty_leaf.data(), static_cast<std::streamsize>(empty_leaf.size()));
}

std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* TWO_CONVERSATIONS = "INSERT INTO conversations VALUES ('c1','p1','t',1,1.0,2.0),('c2','p1','t',1,1.0,3.0)";

// A sound history.db at `file`: the tables and what `statements` put in them.
void write_history(const std::filesystem::path& file, const std::string& statements) {
    std::filesystem::create_directories(file.parent_path());
    auto db = sql::Database::open(file.string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec(HISTORY_SCHEMA).ok());
    ASSERT_TRUE(db->exec(statements).ok()) << statements;
}

}  // namespace

// A history.db with a damaged page is not used: the program keeps conversations in memory, says
// so once, and leaves the file byte for byte as it was for whoever recovers it.
TEST(Startup, ADamagedHistoryRunsInMemoryAndIsLeftAsItWas) {
    StartFixture f;
    const auto file = f.config_dir() / "history.db";
    ASSERT_NO_FATAL_FAILURE(write_history(file, TWO_CONVERSATIONS));
    empty_the_session_index(file);
    {
        // The kind of damage a quick check does not see.
        auto db = sql::Database::open(file.string());
        ASSERT_TRUE(db.ok());
        auto quick = db->prepare("PRAGMA quick_check");
        ASSERT_TRUE(quick.ok());
        ASSERT_EQ(*quick->step(), sql::Step::Row);
        EXPECT_EQ(quick->text(0), "ok");
    }
    const std::string before = bytes_of(file);

    std::shared_ptr<AppState> state;
    std::string err = f.start(state);
    EXPECT_NE(err.find("[orvel-deskapp] historique local : fichier endommagé ("), std::string::npos) << err;
    EXPECT_NE(err.find("conversations_session"), std::string::npos) << err;
    EXPECT_NE(err.find(" — conversations « sur ce poste » gardées en mémoire seulement\n"), std::string::npos) << err;
    ASSERT_TRUE(state->history_db->in_memory);

    // A turn of a project kept on this computer goes to memory, not into the file.
    ASSERT_TRUE(insert_local_conversation(*state->history_db, "c3", "p1", "Nouvelle conversation", 4.0, 4.0).ok());
    ASSERT_TRUE(insert_local_message(*state->history_db, "p1", "c3", "user", "orve1:x", std::nullopt, 5.0).ok());
    auto listed = list_local_conversations(*state->history_db, "p1");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(bytes_of(file), before);
    EXPECT_FALSE(std::filesystem::exists(f.config_dir() / "history.db-journal"));
}

// SQLite's full check reads the whole of history.db: seconds for a large history not in the
// system's cache. Start-up hands it to a thread of its own and returns, so that the window and the
// page start; whatever reaches history.db waits for the verdict. Here the check is held on a gate:
// start-up returns and a command that does not touch history.db answers meanwhile, a read of
// history.db answers only once the check has spoken, and a damaged file still ends in memory with
// its bytes kept.
TEST(Startup, TheWindowDoesNotWaitForTheHistoryCheck) {
    using namespace std::chrono_literals;
    enum class Damage { None, EmptiedIndex, Truncated, ZeroFilled, GarbageHeader };
    const std::pair<Damage, const char*> damages[] = {
        {Damage::None, "sound"},         {Damage::EmptiedIndex, "emptied index"}, {Damage::Truncated, "truncated"},
        {Damage::ZeroFilled, "zero-filled"}, {Damage::GarbageHeader, "garbage header"},
    };
    for (const auto& [damage, name] : damages) {
        SCOPED_TRACE(name);
        const bool damaged = damage != Damage::None;
        StartFixture f;
        const auto file = f.config_dir() / "history.db";
        // Enough pages for a cut to fall inside the tables.
        ASSERT_NO_FATAL_FAILURE(write_history(
            file, std::string(TWO_CONVERSATIONS) +
                      "; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
                      "INSERT INTO messages (conversation_id, role, enc, created_at) "
                      "SELECT 'c1', 'user', hex(randomblob(1000)), i FROM n"));
        const auto size = std::filesystem::file_size(file);
        if (damage == Damage::EmptiedIndex) empty_the_session_index(file);
        if (damage == Damage::Truncated) std::filesystem::resize_file(file, size / 2);
        if (damage == Damage::ZeroFilled) std::ofstream(file, std::ios::binary) << std::string(size, '\0');
        if (damage == Damage::GarbageHeader) {
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            out.write(std::string(100, 'x').data(), 100);
        }
        const std::string before = bytes_of(file);

        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::promise<void> check_started;
        BackgroundThreads threads = f.recording_threads();
        threads.history_check = [opened, &check_started](std::function<void()> check) {
            std::thread([opened, check = std::move(check)] {
                opened.wait();
                check();
            }).detach();
            check_started.set_value();
        };
        env::reset_for_tests(f.variables);
        auto starting = std::async(std::launch::async, [&] { return setup_app(build_app_context(), threads); });
        if (starting.wait_for(20s) != std::future_status::ready) {
            gate.set_value();  // lets a start-up that waited for the check end before failing
            FAIL() << "start-up waited for the history check";
        }
        std::shared_ptr<AppState> state = starting.get();
        ASSERT_EQ(check_started.get_future().wait_for(0s), std::future_status::ready);

        testing_support::NullEvents events;
        Runtime runtime;
        CommandEnv env{*state, events, runtime};
        auto status = run_command(env, *find_command("get_status"), Json::object());
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["version"], "0.0.62");

        auto listing = std::async(std::launch::async, [&] { return list_local_conversations(*state->history_db, "p1"); });
        EXPECT_EQ(listing.wait_for(300ms), std::future_status::timeout) << "history.db read before its verdict";
        ::testing::internal::CaptureStderr();
        gate.set_value();
        ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
        state->history_db->mutex.wait_for_verdict();
        const std::string err = ::testing::internal::GetCapturedStderr();
        auto listed = listing.get();
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(history_runs_in_memory(*state->history_db), damaged);
        EXPECT_EQ(listed->size(), damaged ? 0u : 2u);
        EXPECT_EQ(err.find("gardées en mémoire seulement") != std::string::npos, damaged) << err;
        if (damaged) {
            EXPECT_EQ(bytes_of(file), before);
        }
    }
}

// Temporary files a killed write of config.json left behind go at the next start, ours and those of
// earlier versions; a young one may be a write of another instance under way and stays, and so does
// anything else.
TEST(Startup, StaleConfigurationTemporaryFilesAreRemoved) {
    StartFixture f;
    std::filesystem::create_directories(f.config_dir());
    const auto old_temp = f.config_dir() / "config.json.tmp-0123456789ab";
    const auto old_ours = f.config_dir() / ".orvel-tmp-0123456789abcdef-config.json";
    const auto young_temp = f.config_dir() / "config.json.tmp-abcdef012345";
    const auto young_ours = f.config_dir() / ".orvel-tmp-fedcba9876543210-config.json";
    const auto others = {f.config_dir() / "notes.tmp-personnel", f.config_dir() / "notes.tmp-0123456789ab",
                         f.config_dir() / "config.json.tmp-0123456789abc"};
    for (const auto& path : {old_temp, old_ours, young_temp, young_ours}) std::ofstream(path) << "{";
    for (const auto& path : others) std::ofstream(path) << "{";
    const auto ten_minutes_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
    for (const auto& path : {old_temp, old_ours}) std::filesystem::last_write_time(path, ten_minutes_ago);
    for (const auto& path : others) std::filesystem::last_write_time(path, ten_minutes_ago);

    std::shared_ptr<AppState> state;
    f.start(state);
    EXPECT_FALSE(std::filesystem::exists(old_temp));
    EXPECT_FALSE(std::filesystem::exists(old_ours));
    EXPECT_TRUE(std::filesystem::exists(young_temp));
    EXPECT_TRUE(std::filesystem::exists(young_ours));
    for (const auto& path : others) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// The home folder taken as a project holds the configuration and runtime folders: start-up names
// them, so that the writes of the gateway and the loopback service keep out of them too.
TEST(Startup, TheProgramsFoldersAreNamedForEveryWriterOfProjectFiles) {
    StartFixture f;
    std::shared_ptr<AppState> state;
    f.start(state);
    const std::filesystem::path home = f.home.path();
    for (const char* path : {"config/com.pelmar.orvel-desktopapp/config.json",
                             "data/com.pelmar.orvel-desktopapp/python-runtime/v/.ready"}) {
        auto written = write_workdir_file(home, path, "x");
        ASSERT_FALSE(written.ok()) << path;
        EXPECT_TRUE(written.error().is_outside()) << path;
    }
    EXPECT_TRUE(write_workdir_file(home, "data/notes.txt", "x").ok());
}

// A program started from <root>/current/bin (a self-updating install) counts its install root
// among its own folders; one started from anywhere else does not.
TEST(Startup, TheInstallRootOfASelfUpdatingInstallIsOneOfTheProgramsFolders) {
    TempDir dir;
    const std::filesystem::path root = std::filesystem::canonical(dir.path()) / "opt" / "orvel";
    const std::filesystem::path config = dir.path() / "config";
    std::filesystem::create_directories(root / "versions" / "0.0.62" / "bin");
    std::filesystem::create_directory_symlink("versions/0.0.62", root / "current");
    env::reset_for_tests({{"ORVEL_RUNTIME_DIR", (dir.path() / "runtime").string()}});
    using Paths = std::vector<std::filesystem::path>;
    EXPECT_EQ(program_folder_paths(config, root / "versions" / "0.0.62" / "bin" / "orvel-desktopapp"),
              (Paths{config, dir.path() / "runtime", root}));
    EXPECT_EQ(program_folder_paths(config, dir.path() / "build" / "orvel-desktopapp"),
              (Paths{config, dir.path() / "runtime"}));
    EXPECT_EQ(program_folder_paths(config, std::nullopt), (Paths{config, dir.path() / "runtime"}));
}
