// The credential store against a real Secret Service (gnome-keyring in a private D-Bus session,
// see run.sh), and its behaviour when no service answers. libsecret keeps one bus connection per
// process, so the cases that need another bus run this binary again as a child process.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/env.hpp"
#include "os/credentials.hpp"
#include "os/process.hpp"

namespace orvel::os {
namespace {

const std::string kService = "com.pelmar.orvel-desktopapp.vault.test";
// The child tests compare this text exactly. TimesOutOnSilentService requires it and
// AnswersWithoutBus refuses it, so the wording alone separates a time-out from an immediate
// failure.
const std::string kTimeoutText = "le service de secrets ne répond pas";

// A failed read records a non-fatal failure and then returns nullopt, the same value as "nothing
// stored". A comparison with nullopt may then hold, but the test still fails through the EXPECT
// here.
std::optional<std::string> read_ok(CredentialStore& store, const std::string& user) {
    auto value = store.read(kService, user);
    EXPECT_TRUE(value.ok()) << value.error();
    return value.ok() ? *value : std::nullopt;
}

// Runs one test of this binary in a child process with extra environment variables.
Result<ChildResult> run_child_test(const std::string& test, const std::vector<std::string>& extra_env) {
    std::vector<std::string> environment = extra_env;
    for (const auto& line : env::child_environment()) {
        // The name keeps its '=', so the prefix test below matches whole names only: "PATH=" is
        // not a prefix of "PATH_EXTRA=1". Without it, one override could also drop inherited
        // variables whose names are merely shorter.
        auto name = line.substr(0, line.find('=') + 1);
        bool overridden = false;
        for (const auto& extra : extra_env) overridden |= extra.rfind(name, 0) == 0;
        if (!overridden) environment.push_back(line);
    }
    // in_child() looks for this mark. Without it the selected test would skip itself and the
    // parent would see no passed test.
    environment.push_back("ORVEL_SECRET_CHILD=1");
    // /proc/self/exe is the running binary itself, so the child needs no path from the caller. The
    // filter selects a single test of the SecretServiceChild suite.
    return run_child(ChildSpec{"/proc/self/exe", {"--gtest_filter=SecretServiceChild." + test}, std::nullopt, environment},
                     "");
}

// The ASSERT returns from this helper only, not from the calling test, so a caller's clean-up
// after it still runs when the child failed.
void expect_child_passed(const Result<ChildResult>& child) {
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(child->exit_code, 0) << child->stdout_text << child->stderr_text;
    // The exit code is not enough: googletest also exits with 0 when the test was skipped or the
    // filter matched nothing. It then reports 0 passed tests, and this search fails.
    EXPECT_NE(child->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << child->stdout_text;
}

bool in_child() { return env::get("ORVEL_SECRET_CHILD").has_value(); }

// ---- against gnome-keyring ------------------------------------------------------------------

TEST(SecretService, WriteReadOverwriteRemove) {
    auto store = make_secret_service_store();
    // Clears what an interrupted run may have left in the keyring. It must succeed when there is
    // nothing to remove as well, which the second removal at the end of this test checks
    // explicitly.
    ASSERT_TRUE(store->remove(kService, "alice").ok());
    EXPECT_EQ(read_ok(*store, "alice"), std::nullopt);

    // Mixes multi-byte characters with ':', '+', '/' and '=', so any re-encoding or splitting of
    // the value on its way through the service would show in the comparison.
    const std::string secret = "0123456789abcdef0123456789abcdef:clé+/=é";
    auto written = store->write(kService, "alice", secret);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(read_ok(*store, "alice"), secret);

    ASSERT_TRUE(store->write(kService, "alice", "remplacée").ok());
    EXPECT_EQ(read_ok(*store, "alice"), "remplacée");

    auto removed = store->remove(kService, "alice");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(read_ok(*store, "alice"), std::nullopt);
    auto removed_again = store->remove(kService, "alice");
    EXPECT_TRUE(removed_again.ok()) << removed_again.error();
}

TEST(SecretService, UsersAndServicesAreKeptApart) {
    auto store = make_secret_service_store();
    ASSERT_TRUE(store->write(kService, "alice", "secret d'alice").ok());
    ASSERT_TRUE(store->write(kService, "bob", "secret de bob").ok());
    // The same user under a second service name: an entry is found by service and user together,
    // so neither this write nor the removal of kService's "alice" may touch the other entry.
    ASSERT_TRUE(store->write(kService + ".autre", "alice", "autre service").ok());
    EXPECT_EQ(read_ok(*store, "alice"), "secret d'alice");
    EXPECT_EQ(read_ok(*store, "bob"), "secret de bob");
    EXPECT_EQ(read_ok(*store, "carol"), std::nullopt);

    ASSERT_TRUE(store->remove(kService, "alice").ok());
    EXPECT_EQ(read_ok(*store, "alice"), std::nullopt);
    EXPECT_EQ(read_ok(*store, "bob"), "secret de bob");
    auto other = store->read(kService + ".autre", "alice");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(*other, "autre service");

    EXPECT_TRUE(store->remove(kService, "bob").ok());
    EXPECT_TRUE(store->remove(kService + ".autre", "alice").ok());
}

TEST(SecretService, AnotherProcessReadsWhatWasWritten) {
    auto store = make_secret_service_store();
    ASSERT_TRUE(store->write(kService, "dave", "gardé dans le trousseau").ok());
    // With no overrides the child keeps the inherited bus address and so reaches the same keyring,
    // over a connection of its own.
    expect_child_passed(run_child_test("ReadsDave", {}));
    EXPECT_TRUE(store->remove(kService, "dave").ok());
}

// ---- without a Secret Service ---------------------------------------------------------------

TEST(SecretService, NoBusGivesAnErrorAtOnce) {
    expect_child_passed(run_child_test("AnswersWithoutBus", {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/orvel-bus"}));
}

// A bus daemon of our own where a connection holds the service's name and never answers.
class SilentSecretService {
public:
    // Each step needs the one before it: daemon, address, connection, filter, name. The first
    // failure sets setup_error_ and returns, leaving the later pointers null for the destructor to
    // skip.
    SilentSecretService() {
        GError* error = nullptr;
        // --nofork keeps the daemon in the process that daemon_ refers to, so the destructor can
        // kill it. --print-address=1 sends the chosen address to stdout, which is the pipe read
        // below.
        daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--session", "--nofork",
                                   "--print-address=1", nullptr);
        if (!daemon_) { fail_with(error); return; }
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
        // Blocks until the daemon has printed its address. If it exits first, the result is null
        // with no error set, and fail_with reports "unknown error".
        char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, &error);
        g_object_unref(lines);
        if (!line) { fail_with(error); return; }
        address_ = line;
        g_free(line);

        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) { fail_with(error); return; }
        // Installed before the name is requested, so no call can arrive unfiltered. GDBus would
        // otherwise answer a call to an unknown object with an error at once, and the client would
        // never have to wait.
        g_dbus_connection_add_filter(connection_, drop_method_calls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) { fail_with(error); return; }
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        // The bus answers 1 when the caller has become the primary owner of the name. With any
        // other answer, calls to the name would not reach the silent connection.
        if (answer != 1) setup_error_ = "name not owned: " + std::to_string(answer);
    }

    // Waiting after the kill makes sure the daemon has ended and been reaped before the test goes
    // on.
    ~SilentSecretService() {
        if (connection_) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (daemon_) {
            g_subprocess_force_exit(daemon_);
            g_subprocess_wait(daemon_, nullptr, nullptr);
            g_object_unref(daemon_);
        }
    }

    const std::string& address() const { return address_; }
    const std::string& setup_error() const { return setup_error_; }

private:
    // A filter owns the message it is given, so a dropped one must be released here, and null
    // tells GDBus to stop handling it. Replies pass through, since RequestName itself waits for
    // one on this connection.
    static GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    // Takes ownership of the error and frees it. Null is allowed, for calls that failed without
    // giving a reason.
    void fail_with(GError* error) {
        setup_error_ = error ? error->message : "unknown error";
        if (error) g_error_free(error);
    }

    GSubprocess* daemon_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::string address_;
    std::string setup_error_;
};

TEST(SecretService, SilentServiceTimesOut) {
    SilentSecretService service;
    // Stops before the child starts if the bus could not be set up, and shows the reason as the
    // difference from the empty text.
    ASSERT_EQ(service.setup_error(), "");
    expect_child_passed(run_child_test("TimesOutOnSilentService", {"DBUS_SESSION_BUS_ADDRESS=" + service.address()}));
}

// ---- the child processes' halves --------------------------------------------------------------

TEST(SecretServiceChild, ReadsDave) {
    // In an ordinary run of the whole binary nobody has stored "dave" beforehand, so the test is
    // skipped unless the parent started it.
    if (!in_child()) GTEST_SKIP() << "runs as a child process of another test";
    auto store = make_secret_service_store();
    EXPECT_EQ(read_ok(*store, "dave"), "gardé dans le trousseau");
}

TEST(SecretServiceChild, AnswersWithoutBus) {
    if (!in_child()) GTEST_SKIP() << "runs as a child process of another test";
    auto store = make_secret_service_store();
    // Each call fails by itself, long before the answer time-out.
    auto read = store->read(kService, "alice");
    ASSERT_FALSE(read.ok());
    // Only the time-out text is ruled out, because the wording of a connection failure is not
    // fixed by this test.
    EXPECT_NE(read.error(), kTimeoutText);
    EXPECT_FALSE(read.error().empty());
    auto written = store->write(kService, "alice", "secret");
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error(), kTimeoutText);
    auto removed = store->remove(kService, "alice");
    ASSERT_FALSE(removed.ok());
    EXPECT_NE(removed.error(), kTimeoutText);
}

TEST(SecretServiceChild, TimesOutOnSilentService) {
    if (!in_child()) GTEST_SKIP() << "runs as a child process of another test";
    // A short limit in place of the default keeps the test quick, as all three calls below have to
    // run into it.
    auto store = make_secret_service_store(std::chrono::milliseconds(300));
    auto read = store->read(kService, "alice");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), kTimeoutText);
    auto written = store->write(kService, "alice", "secret");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), kTimeoutText);
    auto removed = store->remove(kService, "alice");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), kTimeoutText);
}

}  // namespace
}  // namespace orvel::os
