// Automatic updates against a local HTTPS update server, with a signing key made for the test.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "fake_platform.hpp"
#include "os/dialogs.hpp"
#include "os/env.hpp"
#include "os/fakes/scripted_dialogs.hpp"
#include "os/relaunch.hpp"
#include "shell/config.hpp"
#include "shell/dispatcher.hpp"
#include "shell/startup.hpp"
#include "shell/updater.hpp"
#include "test_support.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_bytes;
using namespace std::chrono_literals;

// ---- the signing key -----------------------------------------------------------------------------

struct SigningKey {
    // Each SigningKey generates its own Ed25519 pair, so a second instance in a test is a stranger
    // whose signatures the first public key must refuse.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            EVP_PKEY_free};

    // Gives the raw 32-byte public key in base64, the form that UpdaterSettings::public_key takes.
    // `size` goes in as the room available and comes back as the bytes written.
    std::string public_base64() const {
        uint8_t raw[32];
        size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &size);
        return base64_encode(ByteView(raw, size));
    }
    // Signs the given bytes as they are. Callers that need a release signature go through
    // sign_update, which puts the version into what is signed.
    std::string sign(std::string_view bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
        // digest chosen by the caller here.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        uint8_t signature[64];
        size_t size = sizeof signature;
        // Ed25519 signs in one call over the whole message, with no update steps. The signature is
        // always 64 bytes, which is why the buffer has that size.
        EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return base64_encode(ByteView(signature, size));
    }
    // What a release signs: the package's statement for the version it is offered as.
    std::string sign_update(const std::string& version, std::string_view package) const {
        // Because the version is part of the statement, a signature made for 0.0.50 does not hold
        // when the same bytes are offered as 99.0.0.
        return sign(update_statement(version, as_bytes(package)));
    }
};

// ---- packages ------------------------------------------------------------------------------------

struct Member {
    std::string name;
    std::string content;
    // One of libarchive's AE_IF* kinds. It decides, together with `hard`, whether make_tarball
    // writes any content.
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string link;  // symlink target, or hard link source
    // Tells how `link` is read: true makes it the source of a hard link, false the target of a
    // symbolic link. An empty `link` with false means no link.
    bool hard = false;
};
Member file(std::string name, std::string content, mode_t perm = 0644) {
    return Member{std::move(name), std::move(content), AE_IFREG, perm, "", false};
}
Member folder(std::string name) { return Member{std::move(name), "", AE_IFDIR, 0755, "", false}; }
Member symlink_to(std::string name, std::string target) {
    return Member{std::move(name), "", AE_IFLNK, 0777, std::move(target), false};
}
// A hard link keeps the regular file type, since tar marks it by its link name and not by a kind
// of its own. Only `hard` tells it from an empty file.
Member hardlink_to(std::string name, std::string target) {
    return Member{std::move(name), "", AE_IFREG, 0644, std::move(target), true};
}
Member fifo(std::string name) { return Member{std::move(name), "", AE_IFIFO, 0644, "", false}; }

// Builds a gzipped tar in memory, members in the given order and names unchecked, so tests can
// also make packages that the installer has to refuse.
std::string make_tarball(const std::vector<Member>& members) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // libarchive hands each compressed block to the callback, with &out as its data pointer. `out`
    // must therefore stay in place until the writer is closed.
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
            // Returning the full size tells libarchive that the block was taken whole; a negative
            // value would report an error.
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& m : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, m.name.c_str());
        archive_entry_set_filetype(entry, m.type);
        archive_entry_set_perm(entry, m.perm);
        // The hard link test comes first, because such a member also has a non-empty `link` and
        // would otherwise be written as a symbolic link.
        if (m.hard) archive_entry_set_hardlink(entry, m.link.c_str());
        else if (!m.link.empty()) archive_entry_set_symlink(entry, m.link.c_str());
        // The size belongs in the tar header, so it must be set before the header is written.
        // "programme 0.0.63" gives 16; links, folders and pipes carry no data and give 0.
        archive_entry_set_size(entry, m.type == AE_IFREG && !m.hard ? static_cast<la_int64_t>(m.content.size()) : 0);
        archive_write_header(writer, entry);
        if (m.type == AE_IFREG && !m.hard) archive_write_data(writer, m.content.data(), m.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and the last gzip bytes into `out`. Returning before this
    // would give a truncated package.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// The smallest package that installs: a program whose text names its version, so a test can tell
// which one is current, and the VERSION file that is compared with the version offered.
std::string package_of_version(const std::string& version) {
    return make_tarball({folder("bin/"), file("bin/orvel-desktopapp", "programme " + version, 0755),
                         file("share/orvel/VERSION", version)});
}

// Reads the file byte for byte, as packages pass through here too. A file that can't be opened
// gives an empty string, which then fails the caller's comparison.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An installed 0.0.62 in the versions layout.
struct Installed {
    TempDir dir;
    // Must stay declared after `dir`, since members are initialised in that order and this path is
    // built from it.
    fs::path root = dir.path() / "orvel";

    // The `current` link is relative, so it resolves from the install root. An update changes the
    // running version by pointing this link at another folder under versions/.
    Installed() {
        write_bytes(root / "versions/0.0.62/bin/orvel-desktopapp", "programme 0.0.62");
        fs::create_directory_symlink("versions/0.0.62", root / "current");
    }
    // Reads through `current`, so the answer follows the link and not the newest folder present.
    std::string running_program() const { return read_text(root / "current/bin/orvel-desktopapp"); }
    // Lists everything under versions/, staging folders included, so comparing the list also shows
    // that a failed install left nothing behind. It is sorted because directory iteration has no
    // fixed order.
    std::vector<std::string> version_folders() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(root / "versions")) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// ---- the update server ---------------------------------------------------------------------------

constexpr const char* FEED = "/downloads/update/latest.json";
constexpr const char* PACKAGE = "/paquets/orvel.tar.gz";

struct UpdateServer {
    std::unique_ptr<test_peers::FakePlatform> server;

    UpdateServer() {
        test_peers::FakePlatformOptions options;
        // The updater's settings carry a CA file but no client certificate, so the server must not
        // ask for one.
        options.require_client_cert = false;
        auto started = test_peers::FakePlatform::start(options);
        EXPECT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    std::string url(const std::string& path) const { return server->base_url() + path; }

    // Publishes a feed with one entry, for the platform this program was built for. The signature
    // is taken as given, so a test can offer one that doesn't match the package served.
    void offer(const std::string& version, const std::string& signature, std::optional<uint64_t> size = {}) {
        Json entry = {{"url", url(PACKAGE)}, {"release_signature", signature}};
        // Without a size the feed has no `size` member, which lets a test exercise a download
        // whose expected length is unknown.
        if (size) entry["size"] = *size;
        Json feed = {{"version", version}, {"platforms", {{UPDATE_PLATFORM_KEY, entry}}}};
        server->on("GET", FEED, test_peers::json(200, feed));
    }
    // Kept apart from offer() so that the bytes served and the bytes signed can differ.
    void serve_package(const std::string& bytes) {
        server->on("GET", PACKAGE, test_peers::text(200, bytes, "application/gzip"));
    }
};

struct UpdaterTest : ::testing::Test {
    SigningKey key;
    Installed installed;
    UpdateServer server;
    // Shared with the ForwardingDialogs installed in SetUp: the test adds answers and reads what
    // was shown through this pointer while the seam owns the forwarder.
    std::shared_ptr<os::ScriptedDialogs> dialogs = std::make_shared<os::ScriptedDialogs>();
    PendingUpdateSlot slot;
    // Each delay the task asked for, in order. The wait function in task() also counts them to
    // decide when to stop, so a test that runs the task twice must clear the list in between.
    std::vector<std::chrono::seconds> waits;
    int installs_now = 0;

    void SetUp() override {
        os::set_dialogs(std::unique_ptr<os::Dialogs>(new ForwardingDialogs(dialogs)));
    }
    // Drops the forwarder, and with it the share it holds in this fixture's dialogs. Scripted
    // dialogs take its place.
    void TearDown() override { os::set_dialogs(std::make_unique<os::ScriptedDialogs>()); }

    // Copies the server's address, its CA file and the install root as they are now. A test that
    // swaps the server or the install must call this after the swap.
    UpdaterSettings settings() const {
        UpdaterSettings s;
        s.feed_url = server.url(FEED);
        s.public_key = key.public_base64();
        s.running_version = "0.0.62";
        s.install_root = installed.root;
        s.feed_limits.ca_file = server.server->ca_pem_path();
        s.package_limits.ca_file = server.server->ca_pem_path();
        // Short, so that the case of a server that never answers ends after one second.
        s.package_limits.stall = 1s;
        return s;
    }
    // The task with the real plug-in and dialog; the waits are recorded, and the task ends at
    // the wait after `checks` checks.
    UpdateTask task(const UpdaterSettings& s, size_t checks = 1) {
        UpdateTask t;
        t.plugin = make_update_plugin(s);
        // With checks = 1, the first wait (5 s) brings the count to 1 and returns true, so a check
        // runs; the second (21600 s) brings it to 2 and returns false, which ends the task. No
        // real time passes.
        t.wait = [this, checks](std::chrono::seconds d) {
            waits.push_back(d);
            return waits.size() <= checks;
        };
        t.ask_restart = restart_dialog;
        // Only counts: a real restart would replace the test process.
        t.after_install_now = [this] { ++installs_now; };
        return t;
    }
    // Runs the loop to its end and returns what it wrote to stderr. An empty result means the task
    // had nothing to report.
    std::string run_task(const UpdaterSettings& s, size_t checks = 1) {
        ::testing::internal::CaptureStderr();
        auto t = task(s, checks);
        auto_update_loop(slot, t);
        return ::testing::internal::GetCapturedStderr();
    }
    // The ordinary good offer: package, signature for 0.0.63 and announced size all agree.
    void offer_signed_063() {
        std::string package = package_of_version("0.0.63");
        server.serve_package(package);
        server.offer("0.0.63", key.sign_update("0.0.63", package), package.size());
    }

    // The dialogs seam takes ownership; the test keeps reading the scripted answers.
    struct ForwardingDialogs : os::Dialogs {
        // Each question goes to the shared scripted dialogs, so answers must be pushed before the
        // task runs.
        explicit ForwardingDialogs(std::shared_ptr<os::ScriptedDialogs> to) : to(std::move(to)) {}
        std::optional<size_t> message(const std::string& t, const std::string& m, os::DialogKind k,
                                      const std::vector<std::string>& b) override {
            return to->message(t, m, k, b);
        }
        os::YesNo ask_yes_no(const std::string& t, const std::string& m) override { return to->ask_yes_no(t, m); }
        // Scripted answers come back at once, so no question is ever open here.
        void close_open_questions() override {}
        std::optional<std::string> pick_folder(const std::string& t) override { return to->pick_folder(t); }
        std::shared_ptr<os::ScriptedDialogs> to;
    };
};

const std::string READY_0063 =
    "La version 0.0.63 de l’application est prête.\n\nRedémarrer maintenant pour l’installer (quelques secondes) ? "
    "Sinon, elle s’installera automatiquement à la fermeture.";

TEST_F(UpdaterTest, NoUpdateChecksAfterFiveSecondsThenEverySixHours) {
    // The version offered is the one running, so the task must stop before it looks at the
    // signature, which is no valid one.
    server.offer("0.0.62", "inutile");
    std::string err = run_task(settings(), 2);
    EXPECT_EQ(err, "");
    // Two checks need three waits, the last one ending the task. 21600 s is six hours.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 21600s, 21600s}));
    EXPECT_EQ(server.server->count("GET", FEED), 2u);
    EXPECT_EQ(server.server->count("GET", PACKAGE), 0u);
    EXPECT_TRUE(dialogs->shown().empty());
    EXPECT_FALSE(slot.get());
}

TEST_F(UpdaterTest, RestartNowInstallsAtOnceAndNothingAtExit) {
    offer_signed_063();
    // The answer "0" is the index of the first button, "Redémarrer maintenant".
    dialogs->push_answers({"0"});
    EXPECT_EQ(run_task(settings()), "");

    ASSERT_EQ(dialogs->shown().size(), 1u);
    EXPECT_EQ(dialogs->shown()[0],
              (os::ShownDialog{"message", "Mise à jour", READY_0063, {"Redémarrer maintenant", "Plus tard"}}));
    EXPECT_EQ(installed.running_program(), "programme 0.0.63");
    EXPECT_EQ(read_text(installed.root / "current/share/orvel/VERSION"), "0.0.63");
    EXPECT_EQ(installs_now, 1);
    EXPECT_FALSE(slot.get());
    EXPECT_EQ(waits.size(), 1u) << "the task ends once the user was asked";
    // The version that was running stays until the next start; the exit installs nothing more.
    EXPECT_EQ(installed.version_folders(), (std::vector<std::string>{"0.0.62", "0.0.63"}));
    // The slot is already empty, so the exit has nothing to do and returns false. The link checked
    // next must still point to 0.0.63.
    EXPECT_FALSE(install_pending_update(slot, make_update_plugin(settings())));
    EXPECT_EQ(fs::read_symlink(installed.root / "current"), "versions/0.0.63");
}

// "Plus tard" and a dialog closed without an answer: the update waits in the slot for the exit.
TEST_F(UpdaterTest, LaterOrClosedInstallsAtExit) {
    for (std::string answer : {"no", "closed"}) {
        SCOPED_TRACE(answer);
        Installed fresh;
        // Only the paths are exchanged; each TempDir stays with its owner. The swap at the end of
        // the loop gives the fixture its own root back before `fresh` removes its folder.
        std::swap(installed.root, fresh.root);  // a new install for each answer
        waits.clear();
        offer_signed_063();
        dialogs->push_answers({answer});
        // Five checks are allowed, so a single recorded wait shows that the question ended the
        // loop and not the limit in task().
        EXPECT_EQ(run_task(settings(), 5), "");

        EXPECT_EQ(waits.size(), 1u) << "no further check after the question";
        EXPECT_EQ(installed.running_program(), "programme 0.0.62");
        // The downloaded package stays in the slot while the old version goes on running; nothing
        // has been unpacked yet.
        ASSERT_TRUE(slot.get());
        EXPECT_EQ(slot.get()->update.version, "0.0.63");
        EXPECT_EQ(installs_now, 0);

        // This is the step taken at exit: it installs what the slot holds and leaves the slot
        // empty.
        EXPECT_TRUE(install_pending_update(slot, make_update_plugin(settings())));
        EXPECT_EQ(installed.running_program(), "programme 0.0.63");
        EXPECT_FALSE(slot.get());
        std::swap(installed.root, fresh.root);
    }
}

// Whatever goes wrong, nothing is stored or installed, one line says why, and the next check
// comes six hours later.
TEST_F(UpdaterTest, FailuresKeepNothingAndReportOneLine) {
    // The lambdas below capture these three packages by reference, so they must outlive the loop
    // that runs the cases.
    const std::string good = package_of_version("0.0.63");
    const std::string other = package_of_version("0.0.99");
    const std::string old = package_of_version("0.0.50");
    struct Case {
        std::string name;
        // Prepares the server and may change the settings. It runs after settings() and before the
        // task.
        std::function<void(UpdateServer&, const SigningKey&, UpdaterSettings&)> arrange;
        // Compared as the start of the output. Cases whose end depends on the network or the JSON
        // parser give only the fixed part, without a line feed.
        std::string line;  // empty: no line at all
    };
    const std::string task_line = "[orvel-deskapp] mise à jour automatique : ";
    std::vector<Case> cases = {
        {"signature of other bytes",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             s.serve_package(good);
             s.offer("0.0.63", k.sign_update("0.0.63", other));
         },
         task_line + "téléchargement de la version 0.0.63 : signature du paquet invalide\n"},
        {"signature by another key",
         [&](UpdateServer& s, const SigningKey&, UpdaterSettings&) {
             // Bytes and version both match here; only the key differs from the one in the
             // settings.
             SigningKey stranger;
             s.serve_package(good);
             s.offer("0.0.63", stranger.sign_update("0.0.63", good));
         },
         task_line + "téléchargement de la version 0.0.63 : signature du paquet invalide\n"},
        // An old package and its own signature, offered by the feed as a newer version.
        {"old package signed for its version, offered as newer",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             s.serve_package(old);
             s.offer("99.0.0", k.sign_update("0.0.50", old));
         },
         task_line + "téléchargement de la version 99.0.0 : signature du paquet invalide\n"},
        {"old package signed by its bytes alone, offered as newer",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             // Signs the package without its statement. Such a signature says nothing about the
             // version and must not be enough.
             s.serve_package(old);
             s.offer("99.0.0", k.sign(old));
         },
         task_line + "téléchargement de la version 99.0.0 : signature du paquet invalide\n"},
        // A release signed for another version than the package holds.
        {"package holding another version than signed",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             // The signature is valid for 0.0.63, so it passes. The VERSION file inside is what
             // reveals that the package holds 0.0.50.
             s.serve_package(old);
             s.offer("0.0.63", k.sign_update("0.0.63", old));
         },
         task_line + "téléchargement de la version 0.0.63 : le paquet contient la version 0.0.50 et non 0.0.63\n"},
        {"package without its version",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             const std::string bare = make_tarball({file("bin/orvel-desktopapp", "programme", 0755)});
             s.serve_package(bare);
             s.offer("0.0.63", k.sign_update("0.0.63", bare));
         },
         task_line + "téléchargement de la version 0.0.63 : paquet sans version (share/orvel/VERSION)\n"},
        {"truncated package, size unknown",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             // The server sends the half as a complete answer and no size is announced, so the
             // download looks finished and only the signature shows the loss.
             s.serve_package(good.substr(0, good.size() / 2));
             s.offer("0.0.63", k.sign_update("0.0.63", good));
         },
         task_line + "téléchargement de la version 0.0.63 : signature du paquet invalide\n"},
        {"connection cut half-way",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             // Here the answer breaks off after half of its bytes, so the download itself fails,
             // before any signature is looked at.
             s.server->on("GET", PACKAGE, test_peers::cut_off(200, good, good.size() / 2));
             s.offer("0.0.63", k.sign_update("0.0.63", good));
         },
         task_line + "téléchargement de la version 0.0.63 : "},
        {"larger than announced",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             // Seven bytes more than announced. The download must stop at the announced size,
             // which the message names, and not reach the signature check.
             s.serve_package(good + "en trop");
             s.offer("0.0.63", k.sign_update("0.0.63", good), good.size());
         },
         task_line + "téléchargement de la version 0.0.63 : réponse de plus de " + std::to_string(good.size()) +
             " octets\n"},
        {"no progress",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             s.server->on("GET", PACKAGE, test_peers::never_answers());
             s.offer("0.0.63", k.sign_update("0.0.63", good));
         },
         task_line + "téléchargement de la version 0.0.63 : aucune donnée reçue depuis 1 s\n"},
        {"older version",
         [&](UpdateServer& s, const SigningKey& k, UpdaterSettings&) {
             // A valid signature for a lower version is no error: the task stays silent, as it
             // does when there is no update.
             s.serve_package(good);
             s.offer("0.0.61", k.sign_update("0.0.61", good));
         },
         ""},
        {"feed not JSON",
         [&](UpdateServer& s, const SigningKey&, UpdaterSettings&) {
             s.server->on("GET", FEED, test_peers::text(200, "<html>maintenance</html>", "text/html"));
         },
         task_line + "vérification : flux de mise à jour illisible : "},
        {"feed missing",
         [&](UpdateServer& s, const SigningKey&, UpdaterSettings&) {
             s.server->on("GET", FEED, test_peers::error_json(404, "absent"));
         },
         task_line + "vérification : le serveur a répondu 404\n"},
        {"server unreachable",
         [&](UpdateServer&, const SigningKey&, UpdaterSettings& settings) {
             // This case changes the feed address in the settings, since the fixture's server
             // itself is always reachable.
             settings.feed_url = test_peers::FakePlatform::closed_url() + FEED;
         },
         task_line + "vérification : "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so that no route set by an earlier one can answer. The swap
        // at the end gives the fixture its own server back.
        UpdateServer fresh_server;
        std::swap(server.server, fresh_server.server);
        waits.clear();
        // Must follow the swap, or the feed address and the CA file would be those of the other
        // server.
        UpdaterSettings s = settings();
        c.arrange(server, key, s);
        std::string err = run_task(s, 1);

        if (c.line.empty()) {
            EXPECT_EQ(err, "");
        } else {
            // rfind with position 0 finds the text only at the very start, so this checks a
            // prefix. The count below then makes sure that exactly one line was written.
            EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        // The delay after a failure is the same as after a check that found nothing.
        EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 21600s}));
        EXPECT_FALSE(slot.get());
        EXPECT_TRUE(dialogs->shown().empty());
        EXPECT_EQ(installed.running_program(), "programme 0.0.62");
        // A staging folder left by a refused package would appear in this list.
        EXPECT_EQ(installed.version_folders(), (std::vector<std::string>{"0.0.62"}));
        std::swap(server.server, fresh_server.server);
    }
}

TEST_F(UpdaterTest, InstallFailureAtExitPrintsItsLineAndEmptiesTheSlot) {
    UpdaterSettings s = settings();
    // Without a root the plug-in has nowhere to install, as when install_root_of finds none for
    // the running program.
    s.install_root.reset();
    // Puts the update straight into the slot, as if it had been downloaded, so that only the
    // install at exit is tested.
    slot.set(PendingUpdate{{"0.0.63", "", "", {}}, package_of_version("0.0.63")});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(install_pending_update(slot, make_update_plugin(s)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[orvel-deskapp] installation de la mise à jour : installation non modifiable par le programme "
              "(paquet système ou dossier de compilation)\n");
    // The slot is emptied on failure too, so the same update is not tried again from it.
    EXPECT_FALSE(slot.get());
}

// ---- the feed ------------------------------------------------------------------------------------

TEST(UpdateFeed, VersionsCompareByNumber) {
    struct Case {
        const char* candidate;
        const char* running;
        bool newer;
    };
    // Parts are compared as numbers from the left, and missing parts count as zero: "0.1" beats
    // "0.0.99" at the second part, while "1.0.0" equals "1" and is therefore not newer.
    for (auto c : std::vector<Case>{{"0.0.63", "0.0.62", true},
                                    {"0.0.62", "0.0.62", false},
                                    {"0.0.61", "0.0.62", false},
                                    {"0.0.100", "0.0.99", true},  // not text order
                                    {"0.1", "0.0.99", true},
                                    {"1.0.0", "1", false},
                                    {"1.0.0.1", "1", true}}) {
        auto a = parse_version(c.candidate), b = parse_version(c.running);
        ASSERT_TRUE(a && b) << c.candidate << " " << c.running;
        EXPECT_EQ(is_newer_version(*a, *b), c.newer) << c.candidate << " > " << c.running;
    }
    // Refused are empty parts, signs, letters, more than four parts and a number beyond 32 bits.
    // The slash matters because the version becomes a folder name under versions/.
    for (const char* bad : {"", "1.", ".1", "1..2", "v1.0", "1.0-rc1", "1.2.3.4.5", "99999999999", "1/../2", "+1"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateFeed, ReadsTheEntryOfThisPlatformOnlyForANewerVersion) {
    // read_update_feed gets no key, so the signature only has to be present here;
    // verify_update_package checks it later against the package.
    Json entry = {{"url", "https://mises-a-jour.example/p.tar.gz"}, {"release_signature", "c2ln"}, {"size", 12}};
    Json feed = {{"version", "0.0.63"}, {"platforms", {{"linux-x86_64", entry}}}};
    auto read = read_update_feed(feed.dump(), "linux-x86_64", "0.0.62");
    // There are two levels: the outer result says whether the feed could be read, the inner one
    // whether it offers something newer.
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->url, "https://mises-a-jour.example/p.tar.gz");
    EXPECT_EQ((*read)->size, 12u);

    auto same = read_update_feed(feed.dump(), "linux-x86_64", "0.0.63");
    // The same version is a success with nothing inside, not an error.
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);

    struct Bad {
        std::string body;
        std::string error;
    };
    Json http = feed;
    http["platforms"]["linux-x86_64"]["url"] = "http://mises-a-jour.example/p.tar.gz";
    // The feed itself is valid, but an entry for another platform must not be used in place of the
    // missing one.
    Json other_platform = {{"version", "0.0.63"}, {"platforms", {{"windows-x86_64", entry}}}};
    Json bad_version = {{"version", "0.0.63; rm"}, {"platforms", {{"linux-x86_64", entry}}}};
    Json negative_size = feed;
    negative_size["platforms"]["linux-x86_64"]["size"] = -1;
    // The signature of the bytes alone, which versions before the statement read, is not enough.
    Json bytes_signature_only = feed;
    bytes_signature_only["platforms"]["linux-x86_64"].erase("release_signature");
    bytes_signature_only["platforms"]["linux-x86_64"]["signature"] = "c2ln";
    for (const auto& b : std::vector<Bad>{
             {"pas du json", "flux de mise à jour illisible : "},
             {"[1]", "flux de mise à jour illisible : objet JSON attendu"},
             {http.dump(), "adresse de paquet refusée (HTTPS seulement) : http://mises-a-jour.example/p.tar.gz"},
             {other_platform.dump(), "flux de mise à jour sans paquet pour linux-x86_64"},
             {bad_version.dump(), "version invalide dans le flux de mise à jour : 0.0.63; rm"},
             {negative_size.dump(), "flux de mise à jour : « size » n'est pas un entier positif"},
             {bytes_signature_only.dump(), "flux de mise à jour sans « release_signature »"},
         }) {
        auto r = read_update_feed(b.body, "linux-x86_64", "0.0.62");
        ASSERT_FALSE(r) << b.body;
        // Only the start is compared, because the parser's own words follow in the first case.
        EXPECT_EQ(r.error().rfind(b.error, 0), 0u) << r.error();
    }
}

// ---- unpacking and switching ---------------------------------------------------------------------

TEST(UpdateInstall, RefusesPackagesThatWouldWriteOutsideTheirFolder) {
    struct Case {
        const char* name;
        Member member;
        const char* error;
    };
    // Each message names the entry as it stands in the archive, not where a link points.
    std::vector<Case> cases = {
        {"symbolic link", symlink_to("bin/lien", "/etc/passwd"), "paquet refusé : lien bin/lien"},
        {"hard link", hardlink_to("bin/dur", "/etc/passwd"), "paquet refusé : lien bin/dur"},
        {"absolute path", file("/tmp/orvel-evade", "x"), "paquet refusé : chemin absolu /tmp/orvel-evade"},
        {"parent folder", file("../evade", "x"), "paquet refusé : chemin sortant du dossier ../evade"},
        {"deep parent folder", file("bin/../../evade", "x"),
         "paquet refusé : chemin sortant du dossier bin/../../evade"},
        {"named pipe", fifo("bin/tube"), "paquet refusé : fichier spécial bin/tube"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        // The valid program comes first, so part of the package may already be unpacked when the
        // bad member is met. The checks below show that it is removed again.
        std::string package = make_tarball({file("bin/orvel-desktopapp", "programme 0.0.63", 0755), c.member});
        auto status = install_package(installed.root, "0.0.63", package);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(installed.running_program(), "programme 0.0.62");
        // Unpacking happens in a folder under versions/, so a file written one level above it
        // would also show up in this list.
        EXPECT_EQ(installed.version_folders(), (std::vector<std::string>{"0.0.62"}));
        EXPECT_FALSE(fs::exists(installed.dir.path() / "evade"));
    }
}

TEST(UpdateInstall, AnInterruptedInstallLeavesTheOldVersionRunning) {
    Installed installed;
    // A big member, so that the cut falls inside it.
    std::string big(1 << 20, '\0');
    // Varied bytes, because a megabyte of zeros would shrink to about a kilobyte and the big
    // member would no longer make up most of the package.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string package =
        make_tarball({file("bin/orvel-desktopapp", "programme 0.0.63", 0755), file("share/orvel/donnees", big)});
    // Calls install_package directly, without the signature check that would refuse half a package
    // earlier in an update.
    auto status = install_package(installed.root, "0.0.63", package.substr(0, package.size() / 2));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind("paquet illisible : ", 0), 0u) << status.error();
    EXPECT_EQ(installed.running_program(), "programme 0.0.62");
    EXPECT_EQ(installed.version_folders(), (std::vector<std::string>{"0.0.62"}));

    // A process killed while unpacking leaves its staging folder: the next install tidies it.
    fs::create_directories(installed.root / "versions/.staging-0.0.63-abc/bin");
    ASSERT_TRUE(install_package(installed.root, "0.0.63", package));
    EXPECT_EQ(installed.running_program(), "programme 0.0.63");
    // The planted staging folder is gone and the version that was running is kept beside the new
    // one.
    EXPECT_EQ(installed.version_folders(), (std::vector<std::string>{"0.0.62", "0.0.63"}));
    // The program must stay executable, with the mode given in the archive. status() follows the
    // links to the file itself.
    EXPECT_TRUE(fs::status(installed.root / "current/bin/orvel-desktopapp").permissions() == fs::perms(0755));

    // The next update drops the oldest version, keeps the one that may still be running.
    ASSERT_TRUE(install_package(installed.root, "0.0.64", package_of_version("0.0.64")));
    EXPECT_EQ(installed.version_folders(), (std::vector<std::string>{"0.0.63", "0.0.64"}));
    // A version that is already installed is refused and not unpacked over the folder in use.
    EXPECT_FALSE(install_package(installed.root, "0.0.64", package_of_version("0.0.64")));
}

// The root is recognised by the layout <root>/versions/<version>/bin/<program>. A system path or a
// build folder doesn't have it and gives no root, so no update can be installed there.
TEST(UpdateInstall, FindsTheInstallRootFromTheRunningProgram) {
    Installed installed;
    EXPECT_EQ(install_root_of(installed.root / "versions/0.0.62/bin/orvel-desktopapp"), installed.root);
    EXPECT_FALSE(install_root_of("/usr/bin/orvel-desktopapp"));
    EXPECT_FALSE(install_root_of(installed.dir.path() / "build/orvel-desktopapp"));
}

// ---- the restart ---------------------------------------------------------------------------------

// Records what it was asked to start instead of starting it.
struct RecordingRelauncher : os::Relauncher {
    struct Asked {
        fs::path program;
        std::vector<std::string> environment;
    };
    explicit RecordingRelauncher(std::shared_ptr<std::vector<Asked>> asked) : asked(std::move(asked)) {}
    // Coming back with a text means that the program was not started; start_installed_version
    // reports that text on stderr.
    std::string replace_process(const fs::path& program, const std::vector<std::string>& environment) override {
        asked->push_back({program, environment});
        return "programme non lancé (test)";
    }
    // Shared with the test, which reads the requests after it has handed the relauncher over to
    // the seam.
    std::shared_ptr<std::vector<Asked>> asked;
};

// The new version reads config.json itself: it must not inherit the platform address that this run
// took from config.json at start, nor the one `enroll` wrote since, or the address typed at
// enrolment would lose to the old one.
TEST(UpdateRestart, TheNewVersionStartsWithTheEnvironmentOfTheStart) {
    struct Case {
        std::string what;
        std::optional<std::string> address_at_start;
    };
    // Without an address the new version must receive no AUTH_PROXY_URL at all; with one, it must
    // receive that address and neither the one in config.json nor the one enrolled.
    for (const auto& c : std::vector<Case>{{"no address at start", std::nullopt},
                                           {"an address given at start", "https://lancement.exemple:8446"}}) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const fs::path config_dir = home / "config" / "com.pelmar.orvel-desktopapp";
        // The old address is in place before setup_app runs, so the app starts with it when the
        // environment gives none.
        write_bytes(config_dir / "config.json", R"({"auth_proxy_url": "https://ancienne.exemple:8446"})");
        std::map<std::string, std::string> variables = {{"HOME", home.path().string()},
                                                        {"XDG_CONFIG_HOME", (home / "config").string()},
                                                        {"XDG_DATA_HOME", (home / "data").string()},
                                                        {"LOCAL_AGENT_WRITE_TOKEN", "jeton"}};
        if (c.address_at_start) variables["AUTH_PROXY_URL"] = *c.address_at_start;
        // Replaces the whole environment seen by the program. It must come before setup_app, which
        // makes this the environment of the start.
        env::reset_for_tests(variables);
        ::testing::internal::CaptureStderr();
        std::shared_ptr<AppState> state = setup_app(build_app_context(), BackgroundThreads{});
        ::testing::internal::GetCapturedStderr();

        testing_support::NullEvents events;
        Runtime runtime;
        CommandEnv env{*state, events, runtime};
        // Enrolling writes the new address to config.json while the app runs. The load below
        // confirms it, so the restart is tested with a file that really changed.
        ASSERT_EQ(dump_json(*run_command(env, *find_command("enroll"), {{"authProxyUrl", "https://nouvelle.exemple:8446"}})),
                  "null");
        ASSERT_EQ(load_config(config_dir).auth_proxy_url, "https://nouvelle.exemple:8446");

        auto asked = std::make_shared<std::vector<RecordingRelauncher::Asked>>();
        os::set_relauncher(std::make_unique<RecordingRelauncher>(asked));
        ::testing::internal::CaptureStderr();
        start_installed_version(home / "orvel");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[orvel-deskapp] redémarrage après la mise à jour : programme non lancé (test)\n");
        // Puts the system relauncher back, so later tests don't reach this round's recorder.
        os::set_relauncher(os::make_system_relauncher());

        ASSERT_EQ(asked->size(), 1u);
        EXPECT_EQ(asked->front().program, home / "orvel/current/bin/orvel-desktopapp");
        std::vector<std::string> expected;
        // The map is sorted by name, so the expected list is too; the comparison below therefore
        // also fixes the order of the variables.
        for (const auto& [name, value] : variables) expected.push_back(name + "=" + value);
        EXPECT_EQ(asked->front().environment, expected);
    }
}

// Whether `signature` (base64) is the Ed25519 signature of `message` under `public_key` (base64).
bool signs(std::string_view message, const std::string& signature, const std::string& public_key) {
    auto raw_key = base64_decode(public_key);
    auto raw_signature = base64_decode(signature);
    // Text that is not base64 counts as a signature that does not match, not as an error of the
    // test.
    if (!raw_key || !raw_signature) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_key->data(), raw_key->size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The key is null when the raw bytes have the wrong length; testing it first keeps it out of
    // OpenSSL. Comparing with 1 matters, since a mismatch gives 0 and other errors may give a
    // negative value, which would count as true.
    return key && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), raw_signature->data(), raw_signature->size(),
                            reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
}

// The release tool's output is what the program checks.
TEST(UpdateSigningTool, SignsWhatTheProgramVerifies) {
    TempDir dir;
    const auto key = dir / "cle.pem";
    const auto package = dir / "orvel.tar.gz";
    write_bytes(package, package_of_version("0.0.63"));
    const std::string tool = std::string(ORVEL_SOURCE_DIR) + "/scripts/sign-update";
    // With --new-key the tool writes the private key to the named file and prints the public one,
    // which the shell redirects to `pub`.
    ASSERT_EQ(std::system((tool + " --new-key " + key.string() + " > " + (dir / "pub").string()).c_str()), 0);
    std::string public_key = read_text(dir / "pub");
    while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
    // Signs the package and prints a whole feed. The same text is then read by the program's own
    // parser, so a change of format on either side fails here.
    ASSERT_EQ(std::system((tool + " " + key.string() + " 0.0.63 https://mises-a-jour.example/orvel.tar.gz " +
                           package.string() + " > " + (dir / "feed.json").string())
                              .c_str()),
              0);
    auto read = read_update_feed(read_text(dir / "feed.json"), UPDATE_PLATFORM_KEY, "0.0.62");
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->size, fs::file_size(package));
    std::string bytes = read_text(package);
    // Checks the statement for 0.0.63 over the untouched bytes. The two failing checks below each
    // change one thing, first the version and then the package.
    EXPECT_TRUE(verify_update_package(as_bytes(bytes), **read, public_key));
    // Versions from before the statement still find the signature of the bytes they check.
    auto feed = parse_json_strict(read_text(dir / "feed.json"));
    ASSERT_TRUE(feed);
    EXPECT_TRUE(signs(bytes, (*feed)["platforms"][UPDATE_PLATFORM_KEY]["signature"].get<std::string>(), public_key));
    // Same bytes and same signature under a higher version: this must fail because the version is
    // part of what was signed.
    AvailableUpdate as_newer = **read;
    as_newer.version = "99.0.0";
    EXPECT_FALSE(verify_update_package(as_bytes(bytes), as_newer, public_key));
    // Flips a single bit in the middle of the package, the smallest change the signature has to
    // notice.
    bytes[bytes.size() / 2] ^= 1;
    EXPECT_FALSE(verify_update_package(as_bytes(bytes), **read, public_key));

    // The tool signs a package only as the version it holds.
    EXPECT_NE(std::system((tool + " " + key.string() + " 0.0.64 https://mises-a-jour.example/orvel.tar.gz " +
                           package.string() + " > " + (dir / "other.json").string() + " 2>/dev/null")
                              .c_str()),
              0);
}

}  // namespace
}  // namespace orvel
