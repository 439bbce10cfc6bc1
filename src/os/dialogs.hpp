#pragma once
// Native dialogs. Calls block the calling thread until the user answers; the GTK implementation
// runs the dialog on the GTK main thread. Never call from the GTK main thread itself.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvel::os {

enum class DialogKind { Info, Warning, Error };
enum class YesNo { Yes, No, Closed };

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A message with custom buttons: the index of the pressed button, or nothing when closed.
    virtual std::optional<size_t> message(const std::string& title, const std::string& text,
                                          DialogKind kind, const std::vector<std::string>& buttons) = 0;
    virtual YesNo ask_yes_no(const std::string& title, const std::string& text) = 0;
    // Closes a Yes/No dialog that is still open (a cancelled turn); it then answers Closed.
    virtual void close_open_questions() = 0;
    // A folder chosen by the user, or nothing.
    virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
};

Dialogs& dialogs();
void set_dialogs(std::unique_ptr<Dialogs> dialogs);

}  // namespace orvel::os
