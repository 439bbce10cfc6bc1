/*
 * Holds the dialogs used by the whole program in one slot. The slot is given a factory for
 * ClosedDialogs, whose answers are "closed" or nothing, so an early caller gets a cancellation at
 * once instead of blocking. set_dialogs passes the replacement to the same slot.
 */
#include "os/dialogs.hpp"

#include "os/service_slot.hpp"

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

ServiceSlot<Dialogs>& slot() {
    static ServiceSlot<Dialogs> installed([] { return std::make_unique<ClosedDialogs>(); });
    return installed;
}

}  // namespace

Dialogs& dialogs() { return slot().get(); }

void set_dialogs(std::unique_ptr<Dialogs> replacement) { slot().set(std::move(replacement)); }

}  // namespace orvel::os
