/*
 * Keeps secrets under a (service, user) pair, either in the Secret Service through libsecret or in
 * a map that lives in this process. The libsecret store makes each asynchronous call blocking: it
 * builds an attribute table, runs the call on a private main context beside a timer, frees the
 * inputs, and only then turns the outcome into a result. Each store holds its own mutex for a
 * whole operation. The store in use sits in one slot, which is given a factory for the libsecret
 * store.
 */
#include "os/credentials.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "os/service_slot.hpp"

namespace orvel::os {

namespace {

constexpr std::chrono::milliseconds kDefaultAnswerTimeout{5000};

const SecretSchema* credential_schema() {
    // Static, so its address stays valid for every call that receives it. The row with a null name
    // ends the attribute list.
    static const SecretSchema schema = {
        "com.pelmar.orvel-desktopapp.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// The attributes naming one entry; the table borrows the two texts.
GHashTable* entry_attributes(const std::string& service, const std::string& user) {
    // Created without destroy functions, so freeing the table leaves the strings alone; `service`
    // and `user` must outlive it. The casts only satisfy the untyped pointer parameters.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
    return attributes;
}

// Timer callback. Cancelling does not end the wait by itself: it makes the pending call complete
// with an error, and that completion reaches keep_result. Removing the source makes it fire once.
gboolean cancel_on_timeout(gpointer cancellable) {
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
    return G_SOURCE_REMOVE;
}

// Takes its own reference because the caller of this callback drops its one afterwards, while
// call_with_timeout reads the result later. Filling the slot is what ends the waiting loop.
void keep_result(GObject*, GAsyncResult* result, gpointer slot) {
    *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
}

// Runs one asynchronous libsecret call on a private main context until it completes, cancelling
// it when no answer came within `timeout`. `start` begins the call; `finish` reads its result.
// The error text, when there is one, is left in `error_text`.
template <class Start, class Finish>
auto call_with_timeout(std::chrono::milliseconds timeout, Start start, Finish finish,
                       std::optional<std::string>& error_text) {
    GMainContext* context = g_main_context_new();
    // Pushed before `start`, because an asynchronous GIO call delivers its callback to the context
    // that is the thread default when it begins. A private context also keeps the loop below from
    // dispatching unrelated sources of the application.
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    GAsyncResult* result = nullptr;
    start(cancellable, keep_result, &result);

    // The timeout must be non-negative and fit a guint of milliseconds; the default 5000 waits
    // five seconds.
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(timer, cancel_on_timeout, cancellable, nullptr);
    // The timer must be on the same private context as the call, or the loop below would not
    // dispatch it. Each iteration blocks until something is ready, and the loop ends once `result`
    // is set, by an answer or by the cancellation.
    g_source_attach(timer, context);
    while (result == nullptr) g_main_context_iteration(context, TRUE);
    // The timer holds a bare pointer to `cancellable`, so it goes before that object is released.
    // Destroying a timer that has already fired does nothing.
    g_source_destroy(timer);
    g_source_unref(timer);

    GError* error = nullptr;
    // Also needed after a cancellation, since this is the step that hands over the error.
    auto value = finish(result, &error);
    if (error != nullptr) {
        // Once the timer has fired, an error is reported as a service that does not answer instead
        // of the generic cancellation text. Other messages are copied into a std::string before
        // the GError is freed.
        error_text = g_cancellable_is_cancelled(cancellable) ? "le service de secrets ne répond pas"
                                                             : std::string(error->message);
        g_error_free(error);
    }
    g_object_unref(result);
    g_object_unref(cancellable);
    // Must run on the thread that pushed the context, before the last reference here is dropped.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return value;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    Result<std::optional<std::string>> read(const std::string& service, const std::string& user) override {
        std::lock_guard lock(mutex_);
        GHashTable* attributes = entry_attributes(service, user);
        std::optional<std::string> error_text;
        SecretValue* value = call_with_timeout(
            timeout_,
            [&](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
                secret_password_lookupv(credential_schema(), attributes, c, done, slot);
            },
            [](GAsyncResult* r, GError** e) { return secret_password_lookup_binary_finish(r, e); }, error_text);
        g_hash_table_unref(attributes);
        // The error is tested first, because a null value alone means that no entry matched.
        if (error_text) return fail(*error_text);
        if (value == nullptr) return std::optional<std::string>{};
        return std::optional<std::string>{take_secret(value)};
    }

    Status write(const std::string& service, const std::string& user, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        GHashTable* attributes = entry_attributes(service, user);
        // The explicit size keeps NUL bytes inside the secret, and an empty secret passes 0; a
        // length of -1 would mean NUL-terminated text.
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        // A readable name for keyring tools; lookups use the attributes instead. Service "mail"
        // and user "u1" give "ORVEL mail u1".
        std::string label = "ORVEL " + service + " " + user;
        std::optional<std::string> error_text;
        gboolean stored = call_with_timeout(
            timeout_,
            [&](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
                // An item with the same attributes in the default collection is updated, so
                // writing twice leaves one entry with the later secret. The captured references
                // stay valid because call_with_timeout returns only after the call has completed.
                secret_password_storev_binary(credential_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value, c, done, slot);
            },
            [](GAsyncResult* r, GError** e) { return secret_password_store_finish(r, e); }, error_text);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        if (error_text) return fail(*error_text);
        // FALSE without an error still means nothing was stored, so it becomes a failure too.
        if (!stored) return fail("le service de secrets a refusé l'enregistrement");
        return {};
    }

    Status remove(const std::string& service, const std::string& user) override {
        std::lock_guard lock(mutex_);
        GHashTable* attributes = entry_attributes(service, user);
        std::optional<std::string> error_text;
        // Clearing answers false without an error when nothing matched: that is a success here.
        call_with_timeout(
            timeout_,
            [&](GCancellable* c, GAsyncReadyCallback done, gpointer slot) {
                secret_password_clearv(credential_schema(), attributes, c, done, slot);
            },
            [](GAsyncResult* r, GError** e) { return secret_password_clear_finish(r, e); }, error_text);
        g_hash_table_unref(attributes);
        if (error_text) return fail(*error_text);
        return {};
    }

private:
    // Copies the secret out and wipes libsecret's copy before freeing it.
    static std::string take_secret(SecretValue* value) {
        gsize length = 0;
        // Consumes the caller's reference, so `value` must not be used after this. The length is
        // needed because the secret may contain NUL bytes.
        gchar* bytes = secret_value_unref_to_password(value, &length);
        std::string secret(bytes, length);
        // A plain memset just before a free may be optimised away; explicit_bzero is not.
        explicit_bzero(bytes, length);
        secret_password_free(bytes);
        return secret;
    }

    std::chrono::milliseconds timeout_;
    // Held while waiting for the service, so a second caller can first wait out the timeout of the
    // call ahead of it, then its own.
    std::mutex mutex_;
};

// Gives the same answers as the libsecret store for missing entries: reading gives nothing and
// removing succeeds. The entries vanish with the object.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> read(const std::string& service, const std::string& user) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find({service, user});
        if (it == entries_.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }

    Status write(const std::string& service, const std::string& user, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        // Replaces the secret of an existing pair.
        entries_[{service, user}] = secret;
        return {};
    }

    Status remove(const std::string& service, const std::string& user) override {
        std::lock_guard lock(mutex_);
        entries_.erase({service, user});
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

ServiceSlot<CredentialStore>& slot() {
    // Built on first use, which C++ makes thread-safe for a local static. The lambda picks the
    // overload without arguments, which the bare function name would leave ambiguous.
    static ServiceSlot<CredentialStore> installed([] { return make_secret_service_store(); });
    return installed;
}

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
    return make_secret_service_store(kDefaultAnswerTimeout);
}

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds answer_timeout) {
    return std::make_unique<SecretServiceStore>(answer_timeout);
}

std::unique_ptr<CredentialStore> make_memory_credential_store() {
    return std::make_unique<MemoryCredentialStore>();
}

CredentialStore& credentials() { return slot().get(); }

void set_credentials(std::unique_ptr<CredentialStore> store) { slot().set(std::move(store)); }

}  // namespace orvel::os
