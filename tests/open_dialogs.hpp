// A Yes/No dialog that stays open until it is closed from outside, as a window would.
#pragma once

#include <condition_variable>
#include <mutex>

#include "os/fakes/scripted_dialogs.hpp"

namespace orvel::testing_support {

class OpenDialogs : public os::ScriptedDialogs {
public:
    os::YesNo ask_yes_no(const std::string&, const std::string&) override {
        std::unique_lock lock(lock_);
        ++asked;
        open_.notify_all();
        open_.wait(lock, [this] { return closed > 0; });
        return os::YesNo::Closed;
    }
    void close_open_questions() override {
        std::lock_guard lock(lock_);
        ++closed;
        open_.notify_all();
    }
    void wait_until_asked() {
        std::unique_lock lock(lock_);
        open_.wait(lock, [this] { return asked > 0; });
    }
    int asked = 0, closed = 0;

private:
    std::mutex lock_;
    std::condition_variable open_;
};

}  // namespace orvel::testing_support
