#pragma once
// Native GTK dialogs. Each call blocks the calling thread while the dialog runs on the GTK main
// thread; called on the GTK main thread itself, the dialog runs there directly.
#include <memory>

#include "os/dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace orvel::os {

// Call on the GTK main thread. Dialogs are modal for `parent_or_null` when it is given.
std::unique_ptr<Dialogs> make_gtk_dialogs(GtkWindow* parent_or_null);

}  // namespace orvel::os
