#pragma once
// Dialogs answered from a queue of scripted answers, for tests and the test page host.
// Each answer is "yes", "no", "closed", or a folder path for the folder picker. For a message with
// custom buttons "yes" presses the first button, "no" the second, and a decimal index names any
// button. A dialog shown with no answer left counts as closed.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "os/dialogs.hpp"

namespace orvel::os {

struct ShownDialog {
    std::string kind;  // "message", "yes_no" or "folder"
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    bool operator==(const ShownDialog&) const = default;
};

class ScriptedDialogs : public Dialogs {
public:
    void push_answers(std::vector<std::string> answers);
    std::vector<ShownDialog> shown() const;

    std::optional<size_t> message(const std::string& title, const std::string& text, DialogKind kind,
                                  const std::vector<std::string>& buttons) override;
    YesNo ask_yes_no(const std::string& title, const std::string& text) override;
    void close_open_questions() override {}
    std::optional<std::string> pick_folder(const std::string& title) override;

private:
    // Records the dialog and takes the next answer ("closed" when none is left).
    std::string show(ShownDialog dialog);

    mutable std::mutex mutex_;
    std::deque<std::string> answers_;
    std::vector<ShownDialog> shown_;
};

}  // namespace orvel::os
