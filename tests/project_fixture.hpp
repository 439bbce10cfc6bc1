#pragma once
// A signed-in, enrolled workstation with an unlocked vault and a history.db in a temporary
// folder, in front of a fake platform (real TLS) that keeps project records.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "default_routes.hpp"
#include "vault/envelope.hpp"
#include "fake_platform.hpp"
#include "history/history.hpp"
#include "history_routes.hpp"
#include "platform/platform_requests.hpp"
#include "platform_test_client.hpp"
#include "vault/sealed.hpp"
#include "session_routes.hpp"
#include "storage_routes.hpp"
#include "shell/startup.hpp"
#include "test_support.hpp"

namespace orvel::testing_support {

namespace peers = orvel::test_peers;

struct ProjectFixture {
    TempDir dir;
    peers::SessionRouteState sessions;   // both outlive the platform, whose handlers use them
    peers::HistoryRouteState history;    // conversations of projects stored on the platform
    std::unique_ptr<peers::FakePlatform> platform;
    std::shared_ptr<AppState> state = bare_state(dir / "config");
    NullEvents events;
    Runtime runtime;
    CommandEnv env{*state, events, runtime};
    SecretKey master = SecretKey::random();
    std::shared_ptr<Vault> vault = std::make_shared<Vault>(key_id(master), master);

    ProjectFixture() {
        set_retry_wait_for_tests([](std::chrono::milliseconds) {});
        state->history_db = open_history_db(dir.path());
        auto started = peers::FakePlatform::start();
        EXPECT_TRUE(started) << started.error();
        if (!started) return;
        platform = std::move(*started);
        peers::install_session_routes(*platform, sessions);
        peers::install_history_routes(*platform, history);
        state->platform.set(std::make_shared<const PlatformClient>(platform_client_for(*platform)));
        state->login.set(LoginResult{peers::DEFAULT_TOKEN, peers::DEFAULT_USER, 4e9});
        state->vault.set(vault);
    }
    ~ProjectFixture() { set_retry_wait_for_tests(nullptr); }

    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        return run_command(env, *find_command(name), args);
    }

    // A project made on another device of the same account: its key is wrapped with the master
    // key but not in this vault's cache; name and folder sealed with it. Stored on the platform.
    Json add_sealed_project(const std::string& id, const std::string& name, const std::string& folder,
                            const std::string& storage, const std::string& kind = "code") {
        Vault other_device(key_id(master), master);
        ProjectKeyMaterial key = new_project_key(other_device, id);
        std::string sealed_name = *seal_project_text(other_device, id, key.wrapped_key, name);
        std::string sealed_folder =
            folder.empty() ? std::string() : *seal_project_text(other_device, id, key.wrapped_key, folder);
        Json record = peers::session_record(id, sealed_name, sealed_folder, kind, storage, key.wrapped_key);
        sessions.add(record);
        return record;
    }

    // The history operations' view of this state.
    HistoryAccess access() {
        HistoryAccess a;
        a.platform = state->platform.get();
        a.token = peers::DEFAULT_TOKEN;
        a.vault = vault;
        a.history_db = state->history_db;
        a.memory = &state->memory_conversations;
        return a;
    }

    ProjectRef project_ref(const std::string& id) {
        auto record = sessions.find(id);
        if (!record) return ProjectRef{id, "none", std::nullopt};
        ProjectRef ref{id, (*record)["storage"].get<std::string>(), std::nullopt};
        if ((*record)["wrapped_key"].is_string()) ref.wrapped_key = (*record)["wrapped_key"].get<std::string>();
        return ref;
    }

    // A new conversation of the project holding the given user messages (the first one titles it);
    // its id.
    std::string add_conversation(const std::string& project_id, const std::vector<std::string>& texts) {
        ProjectRef ref = project_ref(project_id);
        auto made = create_conversation(access(), ref);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (!made) return "";
        std::string id = (*made)["id"].get<std::string>();
        for (size_t i = 0; i < texts.size(); ++i) {
            SortedJson message{{"role", "user"}, {"content", texts[i]}};
            // The first user message names the conversation, as a chat turn does.
            std::optional<std::string> title;
            if (i == 0) title = derive_auto_title(message, texts[i], {});
            auto stored = store_message(access(), ref, id, message, title);
            EXPECT_TRUE(stored) << (stored ? "" : stored.error());
        }
        return id;
    }

    // Opens the project as the switch command would, without a request.
    void open_project(const std::string& id, std::optional<std::string> conversation = std::nullopt) {
        auto record = sessions.find(id);
        ASSERT_TRUE(record);
        auto info = deserialize_session_info(*record);
        ASSERT_TRUE(info);
        SessionInfo opened = open_session_info(*vault, *info);
        if (!opened.working_dir.empty()) state->working_dir->set(std::filesystem::path(opened.working_dir));
        state->current_session.set(opened);
        state->current_conversation.set(std::move(conversation));
    }

    void start_turn() { state->running_turn.set(std::make_shared<TurnCancel>()); }
};

// The same workstation whose platform also changes storage modes, imports conversations and
// answers the account-data request.
// The contents of a conversation's messages as `load_conversation` opens them with the project
// taken as stored in `storage`; "?" for a content that is not a text.
inline std::vector<std::string> loaded_contents(ProjectFixture& f, ProjectRef project, const std::string& storage,
                                                const std::string& conversation_id) {
    project.storage = storage;
    auto messages = load_conversation(f.access(), project, conversation_id);
    EXPECT_TRUE(messages) << (messages ? "" : messages.error());
    std::vector<std::string> out;
    if (messages)
        for (const auto& m : *messages) out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "?");
    return out;
}

struct StorageProjectFixture : ProjectFixture {
    peers::StorageRouteState storage;
    StorageProjectFixture() {
        if (platform) peers::install_storage_routes(*platform, sessions, history, storage);
    }
    // The routes use `storage`, which goes before the platform the base class holds. The client
    // goes first so that the server has no kept-alive connection to wait for.
    ~StorageProjectFixture() {
        state->platform.set(nullptr);
        if (platform) platform->stop();
    }
};

inline std::string reply_text(const Result<Json>& r) { return r.ok() ? dump_json(*r) : "ERR " + r.error(); }

}  // namespace orvel::testing_support
