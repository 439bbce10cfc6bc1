/*
 * Answers dialogs from a queue without showing anything. Each kind goes through show, which logs
 * the dialog and takes one answer under the same lock, so the log order matches the order in which
 * answers are used up. The caller then translates the text into its own result type.
 */
#include "os/fakes/scripted_dialogs.hpp"

#include <algorithm>
#include <cctype>

namespace orvel::os {

namespace {

std::optional<size_t> decimal_index(const std::string& text) {
    // Nine digits at most, so stoul cannot overflow: 999999999 fits in 32 bits. "12" gives 12,
    // while "-1" and "1a" give nothing.
    if (text.empty() || text.size() > 9) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    return static_cast<size_t>(std::stoul(text));
}

}  // namespace

void ScriptedDialogs::push_answers(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    for (auto& answer : answers) answers_.push_back(std::move(answer));
}

std::vector<ShownDialog> ScriptedDialogs::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::string ScriptedDialogs::show(ShownDialog dialog) {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::move(dialog));
    if (answers_.empty()) return "closed";
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

std::optional<size_t> ScriptedDialogs::message(const std::string& title, const std::string& text, DialogKind,
                                               const std::vector<std::string>& buttons) {
    std::string answer = show({"message", title, text, buttons});
    std::optional<size_t> pressed;
    // With no buttons at all, even "yes" ends as closed, because index 0 is already out of range
    // below.
    if (answer == "yes") pressed = 0;
    else if (answer == "no") pressed = 1;
    else pressed = decimal_index(answer);
    if (pressed && *pressed >= buttons.size()) return std::nullopt;  // no such button: closed
    return pressed;
}

YesNo ScriptedDialogs::ask_yes_no(const std::string& title, const std::string& text) {
    std::string answer = show({"yes_no", title, text, {"Oui", "Non"}});
    if (answer == "yes") return YesNo::Yes;
    if (answer == "no") return YesNo::No;
    return YesNo::Closed;
}

std::optional<std::string> ScriptedDialogs::pick_folder(const std::string& title) {
    std::string answer = show({"folder", title, "", {}});
    // Any other text is returned as the folder, even "yes".
    if (answer == "closed" || answer == "no" || answer.empty()) return std::nullopt;
    return answer;
}

}  // namespace orvel::os
