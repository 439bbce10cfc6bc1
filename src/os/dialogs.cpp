#include "os/dialogs.hpp"

#include "os/fakes/scripted_dialogs.hpp"
#include "os/service_slot.hpp"

namespace orvel::os {

namespace {

// Until the window installs the native dialogs, every question counts as closed.
ServiceSlot<Dialogs>& slot() {
    static ServiceSlot<Dialogs> installed([] { return std::make_unique<ScriptedDialogs>(); });
    return installed;
}

}  // namespace

Dialogs& dialogs() { return slot().get(); }

void set_dialogs(std::unique_ptr<Dialogs> replacement) { slot().set(std::move(replacement)); }

}  // namespace orvel::os
