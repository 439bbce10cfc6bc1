#include "os/dialogs.hpp"

#include <mutex>
#include <vector>

#include "os/fakes/scripted_dialogs.hpp"

namespace orvel::os {

namespace {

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
    // Until the window installs the native dialogs, every question counts as closed.
    if (!slot.current) slot.current = std::make_unique<ScriptedDialogs>();
    return *slot.current;
}

void set_dialogs(std::unique_ptr<Dialogs> replacement) {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    if (slot.current) slot.retired.push_back(std::move(slot.current));
    slot.current = std::move(replacement);
}

}  // namespace orvel::os
