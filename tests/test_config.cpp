// config.json: the accepted forms, the exact written form, atomic replacement, and the writers
// that must neither erase an unreadable file nor lose each other's updates.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "shell/config.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// Checks how config.json is read, written and updated, using a new temporary folder for each test.
// write_raw and read_raw go round the code under test, so exact bytes can be fed to load_config or
// compared after a save. Loading never reports a problem: a file that does not fit gives a config
// with every field absent. The writers that change one field must therefore tell an unreadable
// file from a missing one, and the later tests check this along with atomic replacement and
// locking between threads.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // An array rather than a pointer to a literal, because mkdtemp writes the final name over
        // the X characters. dir_ is therefore set only after the call.
        char pattern[] = "/tmp/orvel-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write_raw(const std::string& bytes) {
        std::ofstream out(dir_ / "config.json", std::ios::binary);
        out << bytes;
    }
    // A missing file reads as an empty string.
    std::string read_raw() const {
        std::ifstream in(dir_ / "config.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Lists one level only, in no guaranteed order. Tests compare it with a single name to show
    // that no temporary file stayed behind.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
        return names;
    }

    fs::path dir_;
};

AppConfig with_username(const std::string& name) {
    AppConfig config;
    config.last_username = name;
    return config;
}

// The exact bytes of a save: fixed key order, two-space indent, null for an absent field and no
// newline at the end.
const char* const ALICE_FILE =
    "{\n"
    "  \"last_username\": \"alice\",\n"
    "  \"auth_proxy_url\": null,\n"
    "  \"auth_proxy_cert\": null,\n"
    "  \"auth_proxy_key\": null,\n"
    "  \"auth_proxy_ca\": null\n"
    "}";

TEST_F(ConfigFile, ReadsTheAcceptedForms) {
    struct Case {
        const char* why;
        std::string text;
        // Positional values follow the order username, url, cert, key, ca, which is also the order
        // of the array form. So ["u", null, "c", "k", null] gives username u, cert c and key k,
        // with url and ca absent. Empty text counts as a value, unlike null or a missing key.
        AppConfig expected;
    } cases[] = {
        {"the written form", ALICE_FILE, with_username("alice")},
        {"keys in any order, some missing",
         R"({"auth_proxy_ca": "/etc/ca.pem", "auth_proxy_url": "https://p.example:8443"})",
         {std::nullopt, "https://p.example:8443", std::nullopt, std::nullopt, "/etc/ca.pem"}},
        {"empty text is present", R"({"auth_proxy_cert": ""})", {std::nullopt, std::nullopt, "", std::nullopt, std::nullopt}},
        {"extra keys skipped whatever their value",
         R"({"theme": {"dark": [1, true, null]}, "last_username": "bob", "port": 5})", with_username("bob")},
        {"keys compared exactly", R"({"Last_Username": "x", "last_username ": "y"})", {}},
        {"empty object", "{}", {}},
        {"white space around", " \r\n\t{\"last_username\": \"é\"}\n\n ", with_username("é")},
        {"array of five", R"(["u", null, "c", "k", null])", {"u", std::nullopt, "c", "k", std::nullopt}},
        {"escaped name", R"({"last_username": "a\"b\\c\u00e9"})", with_username("a\"b\\cé")},
    };
    for (const auto& c : cases) {
        write_raw(c.text);
        EXPECT_EQ(load_config(dir_), c.expected) << c.why;
    }
}

// One bad part voids the whole file: a number for auth_proxy_url also loses the valid username "a"
// beside it. A repeated key is refused even when the key is unknown, and an array must have
// exactly five entries.
TEST_F(ConfigFile, AnythingElseMakesEveryFieldAbsent) {
    struct Case {
        const char* why;
        // The truncated case keeps 40 bytes: the opening brace line and the full username line
        // take 30, and the cut falls inside the name auth_proxy_url. A complete username before
        // the cut is still not used.
        std::string text;
    } cases[] = {
        {"byte-order mark", std::string("\xEF\xBB\xBF") + ALICE_FILE},
        {"key given twice", R"({"last_username": "a", "last_username": "a"})"},
        {"extra key given twice", R"({"last_username": "a", "x": 1, "x": 1})"},
        {"number for a field", R"({"last_username": "a", "auth_proxy_url": 5})"},
        {"boolean for a field", R"({"last_username": "a", "auth_proxy_ca": false})"},
        {"array of four", R"(["a", null, null, null])"},
        {"array of six", R"(["a", null, null, null, null, null])"},
        {"number in the array", R"(["a", 5, null, null, null])"},
        {"text after the value", std::string(ALICE_FILE) + "x"},
        {"a second value", std::string(ALICE_FILE) + "{}"},
        {"invalid UTF-8", "{\"last_username\": \"\xC3(\"}"},
        {"a bare string", R"("alice")"},
        {"null", "null"},
        {"empty file", ""},
        {"truncated write", std::string(ALICE_FILE).substr(0, 40)},
    };
    for (const auto& c : cases) {
        write_raw(c.text);
        EXPECT_EQ(load_config(dir_), AppConfig{}) << c.why;
        // parse_config reports the failure that load_config hides behind an empty config.
        EXPECT_FALSE(parse_config(c.text).ok()) << c.why;
    }
    fs::remove(dir_ / "config.json");
    EXPECT_EQ(load_config(dir_), AppConfig{});
    // A folder standing where the file should be is treated like a missing file. The file has to
    // be removed first, or the folder could not be created.
    fs::create_directory(dir_ / "config.json");
    EXPECT_EQ(load_config(dir_), AppConfig{});
}

TEST_F(ConfigFile, WritesTheExactPrettyForm) {
    ASSERT_TRUE(save_config(dir_, with_username("alice")).ok());
    EXPECT_EQ(read_raw(), ALICE_FILE);

    // Quotes and backslashes must be escaped, while accented letters and forward slashes stay as
    // they are.
    AppConfig full{"Zoé \"la\" \\admin\\", "https://plateforme.example/api", "/etc/orvel/poste.crt",
                   "/etc/orvel/poste.key", "C:\\certs\\ca.pem"};
    ASSERT_TRUE(save_config(dir_, full).ok());
    EXPECT_EQ(read_raw(),
              "{\n"
              "  \"last_username\": \"Zoé \\\"la\\\" \\\\admin\\\\\",\n"
              "  \"auth_proxy_url\": \"https://plateforme.example/api\",\n"
              "  \"auth_proxy_cert\": \"/etc/orvel/poste.crt\",\n"
              "  \"auth_proxy_key\": \"/etc/orvel/poste.key\",\n"
              "  \"auth_proxy_ca\": \"C:\\\\certs\\\\ca.pem\"\n"
              "}");
    EXPECT_EQ(load_config(dir_), full);

    ASSERT_TRUE(save_config(dir_, with_username("tab\there\x01")).ok());
    EXPECT_EQ(load_config(dir_), with_username("tab\there\x01"));
    EXPECT_NE(read_raw().find(R"("tab\there\u0001")"), std::string::npos);
}

TEST_F(ConfigFile, SaveCreatesMissingParentFolders) {
    fs::path nested = dir_ / "a" / "b" / "orvel";
    ASSERT_TRUE(save_config(nested, with_username("alice")).ok());
    EXPECT_EQ(load_config(nested), with_username("alice"));
}

TEST_F(ConfigFile, SaveReportsTheOperatingSystemError) {
    write_raw("x");
    // config.json is a regular file here, so a folder cannot be created under it; Linux reports
    // that as error 20.
    auto status = save_config(dir_ / "config.json" / "sub", AppConfig{});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Not a directory (os error 20)");
}

TEST_F(ConfigFile, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    // The old file is longer than the new one, so writing over it without truncating would leave
    // spaces at the end.
    write_raw(std::string(5000, ' ') + "{}");
    ASSERT_TRUE(save_config(dir_, with_username("alice")).ok());
    EXPECT_EQ(read_raw(), ALICE_FILE);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});

    // A failed replacement leaves what was there and no stray file.
    fs::remove(dir_ / "config.json");
    fs::create_directory(dir_ / "config.json");
    // A folder with something in it cannot be replaced by renaming a file over it, so the save
    // fails at its last step, when a temporary file could be left behind.
    fs::create_directory(dir_ / "config.json" / "keep");
    auto status = save_config(dir_, with_username("bob"));
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("(os error "), std::string::npos) << status.error();
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(fs::is_directory(dir_ / "config.json" / "keep"));
}

TEST_F(ConfigFile, WritersKeepTheOtherFieldsAndDropUnknownKeys) {
    // Holds an address, an empty cert and an unknown key. Each writer changes its own field and
    // carries the rest over, the empty cert staying empty rather than null. The file is rewritten
    // from the known fields, so "extra" disappears.
    write_raw(R"({"auth_proxy_url": "https://old", "auth_proxy_cert": "", "extra": [1, 2]})");
    ASSERT_TRUE(remember_last_username(dir_, "alice").ok());
    EXPECT_EQ(load_config(dir_), (AppConfig{"alice", "https://old", "", std::nullopt, std::nullopt}));
    ASSERT_TRUE(save_enrolled_address(dir_, "https://new").ok());
    EXPECT_EQ(load_config(dir_), (AppConfig{"alice", "https://new", "", std::nullopt, std::nullopt}));
    EXPECT_EQ(read_raw().find("extra"), std::string::npos);
}

// A missing file counts as an empty config, not as an unreadable one, so both writers succeed and
// create the folder as well.
TEST_F(ConfigFile, AWriterWithNoFileWritesANewOne) {
    fs::path fresh = dir_ / "fresh";
    ASSERT_TRUE(remember_last_username(fresh, "alice").ok());
    std::ifstream in(fresh / "config.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), ALICE_FILE);

    fs::path other = dir_ / "other";
    ASSERT_TRUE(save_enrolled_address(other, "https://p").ok());
    EXPECT_EQ(load_config(other), (AppConfig{std::nullopt, "https://p", std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(ConfigFile, AnUnreadableFileIsNeverOverwritten) {
    // Each text holds settings that a rewrite from an empty config would destroy.
    const std::string kept[] = {
        std::string("\xEF\xBB\xBF") + R"({"auth_proxy_url": "https://keep", "auth_proxy_cert": "/c"})",
        R"({"auth_proxy_url": 5, "auth_proxy_cert": "/c"})",
        R"({"auth_proxy_url": "https://keep", "auth_proxy_url": "https://keep"})",
    };
    for (const auto& text : kept) {
        write_raw(text);
        // Sign-in still succeeds; the file stays as it was.
        EXPECT_TRUE(remember_last_username(dir_, "alice").ok());
        // Compared after each writer, so a failure shows which of the two touched the file.
        EXPECT_EQ(read_raw(), text);
        // Enrolment says why it cannot record the address.
        auto status = save_enrolled_address(dir_, "https://new");
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), CONFIG_UNREADABLE_TEXT);
        EXPECT_EQ(read_raw(), text);
    }
    // A file that cannot even be opened as a file counts the same.
    fs::remove(dir_ / "config.json");
    fs::create_directory(dir_ / "config.json");
    EXPECT_TRUE(remember_last_username(dir_, "alice").ok());
    // Only the failure is checked here, not its text.
    EXPECT_FALSE(save_enrolled_address(dir_, "https://new").ok());
    EXPECT_TRUE(fs::is_directory(dir_ / "config.json"));
}

TEST_F(ConfigFile, ConcurrentWritersLoseNoUpdate) {
    // Each writer reads a counter, adds one and writes it back; without a lock across
    // read-change-write, increments would be lost.
    ASSERT_TRUE(save_config(dir_, AppConfig{}).ok());
    // 8 threads of 25 updates must end at exactly 200; a lower count means that one writer
    // overwrote another's change.
    constexpr int threads = 8, rounds = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop keeps changing it. The rest is captured by
        // reference, which holds because the threads are joined before the test ends.
        writers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                auto status = update_config(
                    dir_,
                    [&](AppConfig& config) {
                        // auth_proxy_key serves as the counter: absent counts as 0, so the first
                        // update writes "1". The username changes too, so each write alters two
                        // fields together.
                        int count = config.auth_proxy_key ? std::stoi(*config.auth_proxy_key) : 0;
                        config.auth_proxy_key = std::to_string(count + 1);
                        config.last_username = "writer-" + std::to_string(t);
                    },
                    UnreadablePolicy::Fail);
                // UnreadablePolicy::Fail turns a half-written file seen by a writer into an error
                // here instead of a skipped update.
                EXPECT_TRUE(status.ok()) << status.error();
                // Readers run beside the writers and always see a whole file.
                EXPECT_TRUE(load_config(dir_).auth_proxy_key.has_value());
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(load_config(dir_).auth_proxy_key, std::to_string(threads * rounds));
    // Neither temporary files nor a lock file may remain in the folder.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, SignInAndEnrolmentRacingKeepBothFields) {
    std::thread sign_in([&] {
        // A failed ASSERT returns from this lambda only: it ends the thread's loop, and the test
        // still reaches the joins.
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(remember_last_username(dir_, "user" + std::to_string(i)).ok());
    });
    std::thread enrol([&] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(save_enrolled_address(dir_, "https://p" + std::to_string(i)).ok());
    });
    sign_in.join();
    enrol.join();
    // Both loops end at 49. A writer saving a stale copy after the other's last write would bring
    // back an older value of the field it does not own.
    auto config = load_config(dir_);
    EXPECT_EQ(config.last_username, "user49");
    EXPECT_EQ(config.auth_proxy_url, "https://p49");
}

}  // namespace
}  // namespace orvel
