#include "os/dialogs.hpp"

#include <mutex>
#include <vector>

namespace orvel::os {

namespace {

// Until the window installs the native dialogs, every question counts as closed.
class ClosedDialogs : public Dialogs {
public:
    std::optional<size_t> message(const std::string&, const std::string&, DialogKind,
                                  const std::vector<std::string>&) override {
        return std::nullopt;
    }
    YesNo ask_yes_no(const std::string&, const std::string&) override { return YesNo::Closed; }
    void close_open_questions() override {}
    std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
};

struct Installed {
    std::mutex mutex;
    std::unique_ptr<Dialogs> current;
    // Replaced implementations stay alive: a caller may still be inside one of their dialogs.
    std::vector<std::unique_ptr<Dialogs>> retired;
};

Installed& installed() {
    static Installed slot;
    return slot;
}

}  // namespace

Dialogs& dialogs() {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    if (!slot.current) slot.current = std::make_unique<ClosedDialogs>();
    return *slot.current;
}

void set_dialogs(std::unique_ptr<Dialogs> replacement) {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    if (slot.current) slot.retired.push_back(std::move(slot.current));
    slot.current = std::move(replacement);
}

}  // namespace orvel::os
