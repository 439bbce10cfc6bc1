#pragma once
// A world for the conversation-history tests: the fake platform with the history routes, a
// history.db file in a temporary folder, a memory store and an unlocked vault with project keys.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app_state.hpp"
#include "default_routes.hpp"
#include "vault/envelope.hpp"
#include "platform/exchange_log.hpp"
#include "fake_platform.hpp"
#include "history/history.hpp"
#include "history_routes.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"
#include "vault/sealed.hpp"
#include "test_support.hpp"

namespace orvel::testing_support {

struct HistoryWorld {
    TempDir dir;
    test_peers::HistoryRouteState routes;  // outlives the platform (declared before it)
    std::unique_ptr<test_peers::FakePlatform> platform;
    MemoryStore memory;
    std::shared_ptr<HistoryDb> db = std::make_shared<HistoryDb>();
    SecretKey master = SecretKey::random();
    std::shared_ptr<Vault> vault = std::make_shared<Vault>(key_id(master), master);
    HistoryAccess access;
    std::vector<std::chrono::milliseconds> waits;
    std::mutex waits_mutex;

    HistoryWorld() {
        auto opened = sql::Database::open((dir.path() / "history.db").string());
        EXPECT_TRUE(opened.ok());
        if (opened) db->db = std::move(*opened);
        EXPECT_TRUE(db->db.exec(HISTORY_SCHEMA).ok());
        auto started = test_peers::FakePlatform::start();
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
        if (started) platform = std::move(*started);
        if (platform) test_peers::install_history_routes(*platform, routes);
        access.platform = std::make_shared<PlatformClient>(platform_client_for(*platform));
        access.token = test_peers::DEFAULT_TOKEN;
        access.vault = vault;
        access.history_db = db;
        access.memory = &memory;
        set_retry_wait_for_tests([this](std::chrono::milliseconds wait) {
            std::lock_guard lock(waits_mutex);
            waits.push_back(wait);
        });
        clear_exchanges();
    }
    ~HistoryWorld() { set_retry_wait_for_tests(nullptr); }

    // A project with a fresh project key (cached in the vault, wrapped with the master key).
    ProjectRef project(const std::string& storage, const std::string& id = "p1") {
        ProjectKeyMaterial key = new_project_key(*vault, id);
        return ProjectRef{id, storage, key.wrapped_key};
    }

    // Opens a sealed project text the way another session would: a fresh vault from the master
    // key, the project key unwrapped from `wrapped_key`.
    Result<std::string> open_as_owner(const ProjectRef& project, const std::string& sealed) const {
        Vault fresh(key_id(master), master);
        auto key = load_project_key(fresh, project.id, project.wrapped_key);
        if (!key) return fail(key.error());
        return open_value(*key, sealed, label::project_text(project.id));
    }
};

// The local-storage entries of the exchange log, oldest first.
inline std::vector<LocalRecord> local_records() {
    std::vector<LocalRecord> records;
    for (const auto& entry : snapshot_exchanges())
        if (entry.local) records.push_back(*entry.local);
    return records;
}

}  // namespace orvel::testing_support
