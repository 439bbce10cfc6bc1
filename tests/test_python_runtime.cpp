// The Python runtime manager against a local HTTPS download server serving test archives.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "documents/python_runtime.hpp"
#include "fake_platform.hpp"
#include "os/atomic_file.hpp"
#include "os/env.hpp"
#include "test_support.hpp"

using namespace orvel;
using namespace orvel::test_peers;
using orvel::testing_support::TempDir;
using orvel::testing_support::write_bytes;
using namespace std::chrono_literals;

namespace {

// The three constants depend on each other: FILE_NAME contains this version, and ROUTE ends with
// FILE_NAME. Change one without the others and the address built from the manifest no longer meets
// the route the server answers.
constexpr const char* VERSION = "py312-test";
constexpr const char* FILE_NAME = "python-runtime-py312-test-linux-x86_64.tar.gz";
constexpr const char* ROUTE = "/downloads/python-runtime/python-runtime-py312-test-linux-x86_64.tar.gz";

// One entry of a test archive. What content means depends on kind, and a Folder leaves it unused.
struct Member {
    enum Kind { File, Folder, Symlink, Hardlink } kind = File;
    std::string name;
    std::string content;  // the text of a file, the target of a link
};

// A gzip-compressed tar holding the members as given, names unchanged.
std::string tar_gz(const std::vector<Member>& members) {
    // The output goes to a fixed block of 1 MiB, so the compressed archive has to fit in it.
    // libarchive keeps the pointer, so the vector must not be resized while the writer lives.
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const Member& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_perm(entry, 0755);
        switch (member.kind) {
            case Member::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A tar header comes before the data and states its length, so the size has to be
                // set before the header is written.
                archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
                break;
            case Member::Folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case Member::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, member.content.c_str());
                break;
            case Member::Hardlink:
                // A hard link is a regular file entry with a link target; its target goes into the
                // header and no data follows.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, member.content.c_str());
                break;
        }
        archive_write_header(writer, entry);
        if (member.kind == Member::File) archive_write_data(writer, member.content.data(), member.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the gzip stream and the end of the tar, so the bytes counted in used are
    // complete only from here on.
    archive_write_close(writer);
    archive_write_free(writer);
    // The length is passed explicitly because compressed data may contain zero bytes.
    return std::string(buffer.data(), used);
}

// A small archive that installs: it has the interpreter at python/bin/python3, where the Linux
// runtime is expected. Tests build it once and use the same string for the route and the digest,
// so both describe the same bytes.
std::string good_archive() {
    return tar_gz({{Member::Folder, "python/", ""},
                   {Member::File, "python/bin/python3", "#!/bin/sh\necho runtime\n"},
                   {Member::File, "python/lib/python3.12/os.py", "# os\n"}});
}

// SHA-256 as hex text, the form used by the manifest entry, the .ready marker and the digest error
// message.
std::string digest_of(const std::string& bytes) { return to_hex(sha256(as_bytes(bytes))); }

class RuntimeTest : public ::testing::Test {
protected:
    // Both variables change where the runtime comes from or goes to, so they are saved and cleared
    // first; a value from the developer's shell would otherwise redirect the tests. Client
    // certificates are switched off because settings_for supplies just a CA file.
    void SetUp() override {
        saved_root_ = env::raw("ORVEL_RUNTIME_DIR");
        saved_base_ = env::raw("PYTHON_RUNTIME_BASE_URL");
        env::unset("ORVEL_RUNTIME_DIR");
        env::unset("PYTHON_RUNTIME_BASE_URL");
        FakePlatformOptions options;
        options.require_client_cert = false;
        options.pki_dir = tmp / "pki";
        auto started = FakePlatform::start(options);
        ASSERT_TRUE(started.ok()) << started.error();
        server = std::move(started).value();
    }
    void TearDown() override {
        // The first test stops the server itself, so stop has to bear a second call.
        server->stop();
        if (saved_root_) env::set("ORVEL_RUNTIME_DIR", *saved_root_);
        if (saved_base_) env::set("PYTHON_RUNTIME_BASE_URL", *saved_base_);
    }

    // Builds settings whose manifest points at the local server. An empty digest means the true
    // one of the archive; a test that wants an unusable digest must pass something non-empty, such
    // as a single space.
    RuntimeSettings settings_for(const std::string& archive, std::string digest = "") {
        if (digest.empty()) digest = digest_of(archive);
        RuntimeSettings settings;
        // The base address ends with a slash and the file name is appended to it, which gives
        // ROUTE. The Windows entry shows that the entry is picked by platform and not by position.
        settings.manifest = dump_json(Json{{"version", VERSION},
                                           {"base_url", server->base_url() + "/downloads/python-runtime/"},
                                           {"platforms",
                                            {{"linux-x86_64", {{"file", FILE_NAME}, {"sha256", digest}}},
                                             {"windows-x86_64", {{"file", "w.tar.gz"}, {"sha256", "00"}}}}}});
        settings.ca_file = server->ca_pem_path();
        // The short idle limit ends a silent download after 700 ms, long before the total limit of
        // 10 s, so a test can tell from the elapsed time which limit was at work.
        settings.idle_limit = 700ms;
        settings.total_limit = 10s;
        return settings;
    }
    Response archive_response(const std::string& bytes) const { return text(200, bytes, "application/gzip"); }

    std::filesystem::path app() const { return tmp / "app"; }
    // Holds one directory per installed version, next to whatever an interrupted installation left
    // there.
    std::filesystem::path versions() const { return app() / "python-runtime"; }
    std::filesystem::path runtime() const { return versions() / VERSION; }
    // Sorted because directory iteration has no defined order. With the error code overload a
    // missing directory yields no entries, so an empty list means either that nothing is left or
    // that the directory was not created.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& entry : std::filesystem::directory_iterator(versions(), ec)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before the server so that it is destroyed after it: the server's certificates are
    // kept in this directory.
    TempDir tmp;
    std::unique_ptr<FakePlatform> server;

private:
    // An empty optional keeps "was not set" apart from a value to restore.
    std::optional<std::string> saved_root_, saved_base_;
};

}  // namespace

TEST_F(RuntimeTest, AGoodArchiveIsInstalledOnceAndOlderVersionsGo) {
    const std::string archive = good_archive();
    server->on("GET", ROUTE, archive_response(archive));
    // Three things lie there beforehand: an older version, a half-extracted directory and a plain
    // file. The installation has to remove the two directories and leave the file.
    std::filesystem::create_directories(versions() / "py311-ancien" / "python");
    std::filesystem::create_directories(versions() / "py312-test.extracting");
    write_bytes(versions() / "notes.txt", "reste");

    auto installed = ensure_python_runtime(app(), settings_for(archive));
    ASSERT_TRUE(installed.ok()) << installed.error();
    // The result has two layers: the outer one tells failure from success, the inner one is empty
    // when there is no runtime for this system. Hence the double dereference below.
    ASSERT_TRUE(installed->has_value());
    EXPECT_EQ(**installed, runtime() / "python" / "bin" / "python3");
    EXPECT_EQ(read_whole_file(runtime() / "python" / "bin" / "python3").value(), "#!/bin/sh\necho runtime\n");
    // The marker holds the digest of the installed archive. The second call compares it with the
    // manifest's digest to decide that no download is needed.
    EXPECT_EQ(read_whole_file(runtime() / ".ready").value(), digest_of(archive));
    EXPECT_EQ(leftovers(), (std::vector<std::string>{"notes.txt", VERSION}));

    // Ready: no network, no write.
    server->stop();
    auto again = ensure_python_runtime(app(), settings_for(archive));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(**again, **installed);
    // Still the one request of the first call. With the server stopped, a second download would
    // also have failed outright.
    EXPECT_EQ(server->count("GET", ROUTE), 1u);
}

TEST_F(RuntimeTest, TheMarkerDecidesWhetherARuntimeIsComplete) {
    const std::filesystem::path interpreter = runtime() / "python" / "bin" / "python3";
    write_bytes(interpreter, "x");
    // Case and surrounding whitespace do not count, on either side: the expected digest is given
    // with a leading space, and the markers vary in capitals, line ends and blanks.
    for (const std::string marker : {"ABCDEF", "abcdef\r\n", "  abcdef "}) {
        write_bytes(runtime() / ".ready", marker);
        EXPECT_TRUE(runtime_is_ready(interpreter, runtime(), " abcdef")) << marker;
    }
    // Same length, one digit different: a true mismatch, unlike the variations above.
    write_bytes(runtime() / ".ready", "abcde0");
    EXPECT_FALSE(runtime_is_ready(interpreter, runtime(), "abcdef"));
    // The interpreter file is still there, but without a marker the runtime counts as incomplete.
    std::filesystem::remove(runtime() / ".ready");
    EXPECT_FALSE(runtime_is_ready(interpreter, runtime(), "abcdef"));

    // A stale runtime of the same version is replaced by a full installation.
    const std::string archive = good_archive();
    server->on("GET", ROUTE, archive_response(archive));
    write_bytes(runtime() / "périmé.txt", "ancien");
    write_bytes(runtime() / ".ready", "autre");
    ASSERT_TRUE(ensure_python_runtime(app(), settings_for(archive)).ok());
    // Files of the stale runtime must be gone: the new tree replaces the directory and is not
    // unpacked over it.
    EXPECT_FALSE(std::filesystem::exists(runtime() / "périmé.txt"));
    EXPECT_TRUE(runtime_is_ready(interpreter, runtime(), digest_of(archive)));
}

TEST_F(RuntimeTest, FailedDownloadsLeaveNothingBehind) {
    const std::string archive = good_archive();
    const std::string address = server->base_url() + ROUTE;
    // Every failure below starts with this text, which names the address tried; the cause follows
    // it directly.
    const std::string prefix = "installation du module Python de l’application (téléchargé une seule fois depuis " + address + ") : ";
    // Only the start of the cause is compared, as the transport's own wording may follow it.
    struct Case {
        std::string name;
        Response response;
        std::string cause_start;
    };
    // In the first case the server adds one byte while the settings keep the digest of the good
    // archive; the message names the received digest first, then the expected one. In the last
    // case the 700 ms idle limit is shown in whole seconds, hence "0 s".
    const std::vector<Case> cases = {
        {"wrong digest", archive_response(archive + "x"),
         "empreinte inattendue (" + digest_of(archive + "x") + ", attendu " + digest_of(archive) +
             ") : fichier altéré ou incomplet"},
        {"not found", error_json(404, "absent"), "téléchargement : "},
        {"cut", cut_off(200, archive, archive.size() / 2), "téléchargement interrompu : "},
        {"stalled", never_answers(), "téléchargement interrompu : aucune donnée reçue depuis 0 s"},
    };
    for (const Case& c : cases) {
        // The earlier case's response is removed first, so the route answers with this case alone.
        server->clear_routes();
        server->on("GET", ROUTE, c.response);
        const auto start = std::chrono::steady_clock::now();
        auto result = ensure_python_runtime(app(), settings_for(archive));
        ASSERT_FALSE(result.ok()) << c.name;
        // Searching backwards from position 0 can match at the start and nowhere else, so 0 means
        // "begins with".
        EXPECT_EQ(result.error().rfind(prefix + c.cause_start, 0), 0u) << c.name << ": " << result.error();
        // Below the total limit of 10 s, so the stalled case has to end through the idle limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    }
    EXPECT_NE(server->requests_to("GET", ROUTE).size(), 0u);
}

TEST_F(RuntimeTest, UnpackingRefusesLinksAbsoluteNamesAndEscapes) {
    // A valid interpreter accompanies each bad member, so the refusal comes from that member and
    // not from a missing interpreter.
    const Member interpreter{Member::File, "python/bin/python3", "x"};
    struct Case {
        std::string name;
        std::vector<Member> members;
        std::string cause;
    };
    // Order matters in "link out": if the link python were created, the interpreter after it would
    // be written to /tmp/bin/python3. The path in "dot dot" goes down one level and up two, ending
    // one above the directory being unpacked into. The last archive has acceptable members and
    // fails at the later search for python/bin/python3.
    const std::vector<Case> cases = {
        {"symlink", {interpreter, {Member::Symlink, "python/bin/python", "python3"}}, "extraction : lien"},
        {"link out", {{Member::Symlink, "python", "/tmp"}, interpreter}, "extraction : lien"},
        {"hard link", {interpreter, {Member::Hardlink, "python/bin/py", "/etc/passwd"}}, "extraction : lien"},
        {"absolute", {interpreter, {Member::File, (tmp / "évadé.txt").string(), "x"}}, "extraction : chemin refusé"},
        {"dot dot", {interpreter, {Member::File, "python/../../évadé.txt", "x"}}, "extraction : chemin refusé"},
        {"no interpreter", {{Member::File, "python/python.exe", "x"}}, "archive inattendue : interpréteur Python introuvable"},
    };
    for (const Case& c : cases) {
        const std::string archive = tar_gz(c.members);
        server->clear_routes();
        server->on("GET", ROUTE, archive_response(archive));
        // The digest is computed from this very archive, so the digest check passes and the
        // refusal comes from unpacking.
        auto result = ensure_python_runtime(app(), settings_for(archive));
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_NE(result.error().find(") : " + c.cause), std::string::npos) << c.name << ": " << result.error();
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
        // This is exactly the path the "absolute" member names.
        EXPECT_FALSE(std::filesystem::exists(tmp / "évadé.txt")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(app() / "évadé.txt")) << c.name;
    }
}

TEST_F(RuntimeTest, ConcurrentCallersShareOneDownload) {
    const std::string archive = good_archive();
    // The delay keeps the first download running while the other threads arrive, so they have to
    // wait for it instead of finding a finished runtime.
    server->on("GET", ROUTE, archive_response(archive).delayed(300ms));
    const RuntimeSettings settings = settings_for(archive);
    std::vector<std::thread> threads;
    // Each slot starts as an error, so a thread that wrote no result would show up below. The
    // vector keeps its size and each thread writes its own slot, so no lock is needed.
    std::vector<Result<std::optional<std::filesystem::path>>> results(6, fail("pas lancé"));
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = ensure_python_runtime(app(), settings); });
    for (auto& t : threads) t.join();
    for (auto& result : results) {
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(**result, runtime() / "python" / "bin" / "python3");
    }
    EXPECT_EQ(server->count("GET", ROUTE), 1u);
}

TEST_F(RuntimeTest, ACancelledRequestStopsItsDownload) {
    const std::string archive = good_archive();
    server->on("GET", ROUTE, never_answers());
    RuntimeSettings settings = settings_for(archive);
    // Raised so that the usual 700 ms idle limit cannot end the request before the cancellation
    // does.
    settings.idle_limit = 30s;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    settings.cancel = cancel;
    // Waits until the server has received the request, so the flag is set during the download and
    // not before it starts.
    std::thread canceller([&] {
        server->wait_for_requests(1, 5s);
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = ensure_python_runtime(app(), settings);
    // Joined before any check, because destroying a thread that is still joinable ends the
    // program.
    canceller.join();
    EXPECT_EQ(result.error(), "Traitement annulé.");
    // Well under both the 30 s idle and the 10 s total limit, so the flag is what ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RuntimeTest, TheManifestAndTheEnvironmentChooseWhatIsFetchedAndWhere) {
    const std::string archive = good_archive();
    server->on("GET", ROUTE, archive_response(archive));

    // No usable entry for this system: nothing to install, nothing asked.
    RuntimeSettings blank = settings_for(archive, " ");
    // A blank digest makes the entry unusable. That is a success with an empty optional, not an
    // error.
    EXPECT_FALSE(ensure_python_runtime(app(), blank).value().has_value());
    RuntimeSettings other = settings_for(archive);
    other.platform_key = "darwin-aarch64";
    EXPECT_FALSE(ensure_python_runtime(app(), other).value().has_value());
    RuntimeSettings broken = settings_for(archive);
    // The base address is missing here, and an incomplete manifest is an error, unlike a manifest
    // without an entry for the system.
    broken.manifest = R"({"version": "v", "platforms": {}})";
    EXPECT_EQ(ensure_python_runtime(app(), broken).error(), "runtime.lock.json invalide : missing field `base_url`");
    // Counts requests of any kind: none of the three calls above contacted the server.
    EXPECT_EQ(server->count(), 0u);

    // The embedded manifest has no archive for this system: the fallback environment is used.
    EXPECT_FALSE(ensure_python_runtime(app()).value().has_value());

    // PYTHON_RUNTIME_BASE_URL replaces the manifest's address, its trailing "/" dropped;
    // ORVEL_RUNTIME_DIR holds the tree.
    RuntimeSettings settings = settings_for(archive);
    // The manifest names an address other than the test server's, so a successful installation
    // shows that the variable took its place.
    settings.manifest = dump_json(Json{{"version", VERSION},
                                       {"base_url", "https://127.0.0.1:1/ailleurs"},
                                       {"platforms", {{"linux-x86_64", {{"file", FILE_NAME}, {"sha256", digest_of(archive)}}}}}});
    env::set("PYTHON_RUNTIME_BASE_URL", server->base_url() + "/downloads/python-runtime///");
    env::set("ORVEL_RUNTIME_DIR", (tmp / "runtime-root").string());
    auto installed = ensure_python_runtime(app(), settings);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(**installed, tmp / "runtime-root" / "python-runtime" / VERSION / "python" / "bin" / "python3");
    // The target matches exactly, so all three trailing slashes were dropped before the file name
    // was joined with one.
    EXPECT_EQ(server->last()->target, ROUTE);
    // The other root replaces the application directory completely; nothing is created under it.
    EXPECT_FALSE(std::filesystem::exists(versions()));
}
