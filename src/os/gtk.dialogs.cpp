/*
 * Shows GTK dialogs for callers on other threads and blocks each caller until its answer arrives.
 * run queues a Request, show_request builds the dialog on the GTK main thread, and the signal
 * handlers store the response and wake the caller. The waiting caller, the queue and each signal
 * connection hold the Request by shared_ptr, so it lives as long as the last of them. A call made
 * on the GTK thread itself uses run_here instead. Yes/No questions are numbered, so that closing
 * them also covers those still queued.
 */
#include "os/gtk.dialogs.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvel::os {

namespace {

// What the dialogs of one GtkDialogs share with the GTK main thread.
struct Shared {
    std::mutex mutex;
    GtkWindow* parent = nullptr;  // weak: becomes null when the window goes
    std::thread::id gtk_thread;
    // Questions count from 1. If three were asked when they are closed, the second counter becomes
    // 3: questions 1 to 3 are closed and question 4 is asked normally.
    uint64_t questions_asked = 0;
    uint64_t questions_closed_through = 0;
    std::map<uint64_t, GtkWidget*> open_questions;  // touched on the GTK main thread only

    ~Shared() {
        // Without this, GObject would write null into freed memory when a window that outlives
        // this struct is destroyed.
        if (parent) g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&parent));
    }
};

// One dialog on its way through the GTK main thread, and the waiting caller.
struct Request {
    std::function<GtkWidget*(GtkWindow* parent)> build;
    std::function<void(GtkWidget* dialog, int response)> read_answer;  // before the dialog goes
    std::function<bool()> already_closed;                               // a cancelled question
    uint64_t question = 0;                                              // 0: not a Yes/No question
    std::shared_ptr<Shared> shared;

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int response = GTK_RESPONSE_DELETE_EVENT;
};

void finish(Request& request, int response) {
    std::lock_guard lock(request.mutex);
    // The first answer wins. Destroying the dialog in on_response also triggers on_destroy, whose
    // "closed" must not replace, say, a Yes.
    if (request.done) return;
    request.response = response;
    request.done = true;
    request.finished.notify_all();
}

void forget_question(Request& request) {
    // Erasing a number that is already gone does nothing, so on_response and on_destroy can both
    // call this.
    if (request.question != 0) request.shared->open_questions.erase(request.question);
}

void on_response(GtkDialog* dialog, int response, gpointer data) {
    auto& request = **static_cast<std::shared_ptr<Request>*>(data);
    // Read without the lock because `done` is written only in finish, which runs on this same GTK
    // thread.
    if (request.done) return;
    // The order matters: the answer is read while the dialog still exists, and before finish wakes
    // the caller, who uses what was read.
    request.read_answer(GTK_WIDGET(dialog), response);
    forget_question(request);
    finish(request, response);
    // Last, because destroying the dialog drops the connections and their references, after which
    // `request` may be gone.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed without an answer (its parent window went) counts as closed.
void on_destroy(GtkWidget*, gpointer data) {
    auto& request = **static_cast<std::shared_ptr<Request>*>(data);
    forget_question(request);
    finish(request, GTK_RESPONSE_DELETE_EVENT);
}

void delete_request(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Request>*>(data); }

GtkWindow* parent_of(Shared& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.parent;
}

// Runs on the GTK main thread: shows the dialog; the answer arrives through "response".
gboolean show_request(gpointer data) {
    auto request = *static_cast<std::shared_ptr<Request>*>(data);
    // A question closed while it waited in the queue is never built; its caller is woken with the
    // closed answer.
    if (request->already_closed()) {
        finish(*request, GTK_RESPONSE_DELETE_EVENT);
        return G_SOURCE_REMOVE;
    }
    GtkWidget* dialog = request->build(parent_of(*request->shared));
    // Recorded so that close_questions can find the dialog. Both functions run on the GTK main
    // thread, so the map needs no lock.
    if (request->question != 0) request->shared->open_questions[request->question] = dialog;
    // Each connection owns a separate heap-allocated shared_ptr, which delete_request frees when
    // the connection goes.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Request>(request),
                          delete_request, GConnectFlags(0));
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy), new std::shared_ptr<Request>(request),
                          delete_request, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
    return G_SOURCE_REMOVE;
}

void delete_shared_request(gpointer data) { delete static_cast<std::shared_ptr<Request>*>(data); }

// Called on the GTK main thread by mistake: run the dialog here rather than wait for ourselves.
int run_here(Request& request) {
    if (request.already_closed()) return GTK_RESPONSE_DELETE_EVENT;
    GtkWidget* dialog = request.build(parent_of(*request.shared));
    if (request.question != 0) request.shared->open_questions[request.question] = dialog;
    // Runs a nested main loop, so other sources, such as a queued close_questions, are still
    // served while this waits.
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    request.read_answer(dialog, response);
    forget_question(request);
    gtk_widget_destroy(dialog);
    return response;
}

int run(std::shared_ptr<Request> request) {
    if (std::this_thread::get_id() == request->shared->gtk_thread) return run_here(*request);
    // This priority runs the request ahead of ordinary idle work such as redraws. The queue's copy
    // of the pointer is freed by delete_shared_request.
    g_idle_add_full(G_PRIORITY_DEFAULT, show_request, new std::shared_ptr<Request>(request), delete_shared_request);
    std::unique_lock lock(request->mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups. There is no time limit, so the GTK main loop must be running.
    request->finished.wait(lock, [&] { return request->done; });
    return request->response;
}

// GTK reads an underscore in a button label as a mnemonic mark; labels here are plain text.
std::string plain_label(const std::string& label) {
    std::string escaped;
    for (char c : label) {
        escaped += c;
        // "save_as" becomes "save__as", which GTK displays as "save_as".
        if (c == '_') escaped += '_';
    }
    return escaped;
}

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, const std::string& title,
                          const std::string& text) {
    // The text goes through "%s", so a percent sign in it is not read as a format.
    // DESTROY_WITH_PARENT is what leads to on_destroy when the parent window goes.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
}

GtkMessageType message_type(DialogKind kind) {
    switch (kind) {
        case DialogKind::Warning: return GTK_MESSAGE_WARNING;
        case DialogKind::Error: return GTK_MESSAGE_ERROR;
        case DialogKind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

gboolean close_questions(gpointer data) {
    auto& shared = **static_cast<std::shared_ptr<Shared>*>(data);
    auto open = shared.open_questions;  // a response removes its entry
    // The signal is emitted synchronously, so for a dialog from show_request, on_response has
    // already erased its entry and woken its caller when this returns. Looping over the live map
    // would invalidate the iterator.
    for (auto& [question, dialog] : open) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_REMOVE;
}

void delete_shared(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }

class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(GtkWindow* parent) : shared_(std::make_shared<Shared>()) {
        // The constructing thread is taken to be the GTK main thread, so the object has to be
        // created there.
        shared_->gtk_thread = std::this_thread::get_id();
        shared_->parent = parent;
        // The window is not kept alive; GObject sets this field to null when it goes. The
        // registered address stays valid because Shared is on the heap and removes the
        // registration in its destructor.
        if (parent) g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&shared_->parent));
    }

    std::optional<size_t> message(const std::string& title, const std::string& text, DialogKind kind,
                                  const std::vector<std::string>& buttons) override {
        auto request = new_request();
        request->build = [=](GtkWindow* parent) {
            GtkWidget* dialog = message_dialog(parent, message_type(kind), title, text);
            // Response numbers are button indexes, so the lone OK button answers 0 although the
            // caller named no button.
            if (buttons.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", 0);
            for (size_t i = 0; i < buttons.size(); ++i)
                gtk_dialog_add_button(GTK_DIALOG(dialog), plain_label(buttons[i]).c_str(), static_cast<int>(i));
            return dialog;
        };
        int response = run(request);
        // GTK's own responses are negative, for example -4 for a closed window, while button
        // indexes start at 0, so the sign tells them apart.
        if (response < 0) return std::nullopt;
        return static_cast<size_t>(response);
    }

    YesNo ask_yes_no(const std::string& title, const std::string& text) override {
        auto request = new_request();
        {
            std::lock_guard lock(shared_->mutex);
            // Counting and reading under one lock gives concurrent callers different numbers, and
            // starting at 1 keeps 0 free for dialogs that are not questions.
            request->question = ++shared_->questions_asked;
        }
        // Captures the number and Shared rather than the request, which would otherwise own itself
        // through this function and never be freed.
        request->already_closed = [shared = shared_, question = request->question] {
            std::lock_guard lock(shared->mutex);
            return question <= shared->questions_closed_through;
        };
        request->build = [=](GtkWindow* parent) {
            GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_QUESTION, title, text);
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Non", GTK_RESPONSE_NO);
            gtk_dialog_add_button(GTK_DIALOG(dialog), "Oui", GTK_RESPONSE_YES);
            return dialog;
        };
        int response = run(request);
        if (response == GTK_RESPONSE_YES) return YesNo::Yes;
        if (response == GTK_RESPONSE_NO) return YesNo::No;
        return YesNo::Closed;
    }

    // Questions asked so far are answered Closed: the open ones now, the ones still on their way
    // to the GTK main thread as soon as they get there.
    void close_open_questions() override {
        {
            std::lock_guard lock(shared_->mutex);
            // Set before the open dialogs are closed, so a question still in the queue finds
            // itself covered when show_request checks it.
            shared_->questions_closed_through = shared_->questions_asked;
        }
        auto data = new std::shared_ptr<Shared>(shared_);
        if (std::this_thread::get_id() == shared_->gtk_thread) {
            // Called directly here, so the pointer copy is freed by hand; in the other branch the
            // idle source frees it.
            close_questions(data);
            delete_shared(data);
        } else {
            g_idle_add_full(G_PRIORITY_DEFAULT, close_questions, data, delete_shared);
        }
    }

    std::optional<std::string> pick_folder(const std::string& title) override {
        auto request = new_request();
        // Filled by read_answer on the GTK thread and read after run returns. The request's mutex,
        // taken by finish and by the waiting caller, makes the value visible across threads.
        auto folder = std::make_shared<std::optional<std::string>>();
        request->build = [=](GtkWindow* parent) {
            GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                            "Annuler", GTK_RESPONSE_CANCEL, "Choisir",
                                                            GTK_RESPONSE_ACCEPT, nullptr);
            // Left alone, the chooser opens on an empty "Recent" view where a typed path does nothing.
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
            return dialog;
        };
        request->read_answer = [folder](GtkWidget* dialog, int response) {
            if (response != GTK_RESPONSE_ACCEPT) return;
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            // A null name, for a selection without a local path, leaves the folder empty; g_free
            // accepts null.
            if (name) *folder = std::string(name);
            g_free(name);
        };
        run(request);
        return *folder;
    }

private:
    std::shared_ptr<Request> new_request() {
        auto request = std::make_shared<Request>();
        request->shared = shared_;
        // These defaults let the GTK side call both functions without testing them. `build` has no
        // default, so each caller must set it before run.
        request->read_answer = [](GtkWidget*, int) {};
        request->already_closed = [] { return false; };
        return request;
    }

    // Shared with queued work, which may still run after this object has been destroyed.
    std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(GtkWindow* parent_or_null) {
    return std::make_unique<GtkDialogs>(parent_or_null);
}

}  // namespace orvel::os
