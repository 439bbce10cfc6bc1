#pragma once
// Shared helpers of the test suites: temporary folders and a bare application state.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/turn_support.hpp"
#include "shell/app_state.hpp"
#include "shell/runtime.hpp"

namespace orvel::testing_support {

// A temporary folder removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        path_ = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes a file whole, creating its missing folders.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// An application state as start-up builds it, on an in-memory history database.
inline std::shared_ptr<AppState> bare_state(const std::filesystem::path& config_dir) {
    auto state = std::make_shared<AppState>();
    state->config_dir = config_dir;
    state->version = "0.0.62";
    state->working_dir = std::make_shared<Guarded<std::optional<std::filesystem::path>>>();
    state->history_db = std::make_shared<HistoryDb>();
    auto db = sql::Database::open(":memory:");
    if (db) state->history_db->db = std::move(*db);
    return state;
}

// A project record with the given identity, every other field at its default.
inline SessionInfo project_record(std::string id, std::string name, std::string folder, std::string kind,
                                  double created_at = 1.0) {
    SessionInfo info;
    info.id = std::move(id);
    info.name = std::move(name);
    info.working_dir = std::move(folder);
    info.kind = std::move(kind);
    info.created_at = created_at;
    return info;
}

// A cached agent context of the given project, every other field empty.
inline std::shared_ptr<AgentContext> agent_context_for(std::string session_id) {
    auto context = std::make_shared<AgentContext>();
    context->session_id = std::move(session_id);
    return context;
}

class NullEvents : public EventSink {
public:
    void emit(const std::string&, const Json&) override {}
};

// The turn's progress events, in order, as "stage | detail".
class ProgressEvents : public EventSink {
public:
    void emit(const std::string& event, const Json& payload) override {
        if (event != AGENT_PROGRESS_EVENT) return;
        const std::string stage = payload.value("stage", "");
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(stage + " | " + payload.value("detail", ""));
        }
        if (on_stage) on_stage(stage);
    }
    // Called after each event is recorded, on the turn's thread.
    std::function<void(const std::string& stage)> on_stage;
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

}  // namespace orvel::testing_support
