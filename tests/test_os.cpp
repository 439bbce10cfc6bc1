// The operating-system layer: known folders, random bytes, child processes, the opener, the
// in-memory credential store and the scripted dialogs (the Secret Service has its own suite).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "os/env.hpp"
#include "os/clock.hpp"
#include "os/credentials.hpp"
#include "os/dialogs.hpp"
#include "os/folders.hpp"
#include "os/opener.hpp"
#include "os/process.hpp"
#include "base/random.hpp"
#include "os/service_slot.hpp"
#include "os/fakes/recording_opener.hpp"
#include "os/fakes/scripted_dialogs.hpp"
#include "test_support.hpp"

namespace orvel::os {
namespace {

using testing_support::TempDir;

// Replaces the environment store for one test and puts the previous one back afterwards.
class EnvironmentScope {
public:
    // The copy is taken from the lines given to child processes. Each is cut at its first '=', so
    // a value may hold more of them: "A=b=c" is saved as name "A" with value "b=c".
    EnvironmentScope() {
        for (const auto& line : env::child_environment()) {
            auto eq = line.find('=');
            saved_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // Runs on an early return too, so a failed ASSERT in the middle of a test still restores the
    // store.
    ~EnvironmentScope() { env::reset_for_tests(saved_); }
    const std::map<std::string, std::string>& saved() const { return saved_; }

private:
    // Also serves as a base for tests that need the usual variables plus one of their own.
    std::map<std::string, std::string> saved_;
};

// Gives an empty string when the file can't be opened, so a caller can poll for a file that does
// not exist yet.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of its statement, before the mode changes. Linux
// refuses to execute a file still open for writing, and a new file has no execute bit until chmod
// sets it.
void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// ---- known folders --------------------------------------------------------------------------

TEST(Folders, FollowXdgVariablesThenHome) {
    using Vars = std::map<std::string, std::string>;
    using Path = std::optional<std::filesystem::path>;
    // A path of nullopt means that no folder can be named from these variables.
    struct Case {
        const char* what;
        Vars vars;
        Path roaming;
        Path local;
    };
    // Each row becomes the entire store, so a variable missing from a row is unset. An unusable
    // XDG value falls back to HOME, as an absent one does; HOME itself must be absolute. The byte
    // 0xff never occurs in valid UTF-8, which makes the last row's XDG value unusable.
    const std::vector<Case> cases = {
        {"both variables absolute", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}},
         "/x/cfg", "/x/data"},
        {"defaults under HOME", {{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.local/share"},
        {"relative values ignored", {{"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./data"}, {"HOME", "/home/u"}},
         "/home/u/.config", "/home/u/.local/share"},
        {"empty values ignored", {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.config", "/home/u/.local/share"},
        {"variables without HOME", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}}, "/x/cfg", "/x/data"},
        {"one variable only", {{"XDG_DATA_HOME", "/x/data"}}, std::nullopt, "/x/data"},
        {"nothing at all", {}, std::nullopt, std::nullopt},
        {"relative HOME", {{"HOME", "home/u"}}, std::nullopt, std::nullopt},
        {"empty HOME", {{"HOME", ""}}, std::nullopt, std::nullopt},
        {"not Unicode", {{"XDG_CONFIG_HOME", "/x/\xff"}, {"HOME", "/home/u"}}, "/home/u/.config",
         "/home/u/.local/share"},
    };
    EnvironmentScope scope;
    for (const auto& c : cases) {
        env::reset_for_tests(c.vars);
        EXPECT_EQ(roaming_app_data(), c.roaming) << c.what;
        EXPECT_EQ(local_app_data(), c.local) << c.what;
    }
}

// ---- random bytes ---------------------------------------------------------------------------

TEST(Random, DrawsAreDistinct) {
    // The set drops duplicates, so its size reaches 2000 only when no two draws are equal. With
    // 128 random bits per draw, a chance repeat is negligible.
    std::set<std::vector<uint8_t>> seen;
    for (int i = 0; i < 2000; ++i) seen.insert(random_bytes(16));
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(Random, FillsEverySize) {
    // Zero bytes is a valid request and gives an empty vector.
    EXPECT_TRUE(random_bytes(0).empty());
    for (size_t size : {size_t(1), size_t(12), size_t(32), size_t(4097)}) EXPECT_EQ(random_bytes(size).size(), size);

    // Above 32 MiB getrandom answers in pieces: the end of the buffer must be filled too.
    std::vector<uint8_t> big((33u << 20) + 5, 0);
    // The size is 33 MiB and 5 bytes, 34,603,013 in all, so a single getrandom call can't fill it
    // and the last piece has an odd length.
    ASSERT_TRUE(try_random_bytes(big.data(), big.size()).ok());
    // The buffer started as zeros, so an unfilled tail would count 64 here. Random data holds a
    // zero once in 256 bytes, about 0.25 in these 64, which leaves the limit of 16 far from
    // chance.
    size_t zeros_at_end = 0;
    for (size_t i = big.size() - 64; i < big.size(); ++i) zeros_at_end += big[i] == 0;
    EXPECT_LT(zeros_at_end, 16u);
}

// ---- child processes ------------------------------------------------------------------------

ChildSpec shell(const std::string& script) { return ChildSpec{"/bin/sh", {"-c", script}, std::nullopt, {}}; }

// The 4 MiB input is far larger than a pipe's buffer. A parent that wrote it whole before reading
// would block, because cat stops reading once its own output pipe is full. Input and output
// therefore have to progress together.
TEST(Process, LargeInputAndOutputDoNotDeadlock) {
    std::string input(4u << 20, '\0');
    // A cycling alphabet shows bytes that arrive shifted, which a single repeated letter would
    // hide.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);

    auto echoed = run_child(shell("cat"), input);
    ASSERT_TRUE(echoed.ok()) << echoed.error();
    EXPECT_EQ(echoed->exit_code, 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 4 MiB.
    EXPECT_TRUE(echoed->stdout_text == input);

    // The child fills both output pipes before it reads anything.
    auto chatty = run_child(shell("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; cat"), input);
    ASSERT_TRUE(chatty.ok()) << chatty.error();
    // The 3,000,000 zero bytes from head come first, then cat's copy of the input: 3,000,000 +
    // 4,194,304 = 7,194,304. The captured text must keep NUL bytes for this count to hold.
    EXPECT_EQ(chatty->stdout_text.size(), 3000000 + input.size());
    EXPECT_TRUE(chatty->stdout_text.compare(3000000, std::string::npos, input) == 0);
    EXPECT_EQ(chatty->stderr_text.size(), 3000000u);
}

// The child exits without reading, so writing 8 MiB meets a pipe with no reader. That raises
// SIGPIPE, which by default would end the test program. The unfinished write must not turn into an
// error either: the child's own exit code is what comes back.
TEST(Process, ChildThatIgnoresItsInputDoesNotStopUs) {
    auto result = run_child(shell("exit 3"), std::string(8u << 20, 'x'));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->exit_code, 3);
}

TEST(Process, ExitCodes) {
    // In the last case the shell kills itself with a signal, so it has no exit code. The run still
    // counts as successful and reports -1.
    const std::vector<std::pair<std::string, int>> cases = {
        {"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -KILL $$", -1}};
    for (const auto& [script, code] : cases) {
        auto result = run_child(shell(script), "");
        ASSERT_TRUE(result.ok()) << script << ": " << result.error();
        EXPECT_EQ(result->exit_code, code) << script;
    }
}

TEST(Process, StandardErrorLinesReachTheCallback) {
    std::vector<std::string> lines;
    // The doubled backslashes leave \n for the shell's printf to turn into line breaks. The last
    // word has no line break after it, so it can reach the callback only once the stream ends.
    auto result = run_child(shell("printf 'un\\ndeux\\n\\ntrois' >&2; echo sortie"), "",
                            [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(result.ok()) << result.error();
    // Lines arrive without their line break, and the empty one between "deux" and "trois" is kept.
    // The callback does not consume the text: stderr_text below still holds it whole.
    EXPECT_EQ(lines, (std::vector<std::string>{"un", "deux", "", "trois"}));
    EXPECT_EQ(result->stderr_text, "un\ndeux\n\ntrois");
    EXPECT_EQ(result->stdout_text, "sortie\n");
}

TEST(Process, MissingProgramGivesTheSystemError) {
    // One name is an absolute path and the other has no slash, so it is looked up on PATH. Both
    // must fail as a launch error, not as a run with an exit code such as the shell's 127.
    for (const char* program : {"/nonexistent/orvel-program", "orvel-no-such-program"}) {
        auto result = run_child(ChildSpec{program, {}, std::nullopt, {}}, "input");
        ASSERT_FALSE(result.ok()) << program;
        EXPECT_EQ(result.error(), "No such file or directory (os error 2)") << program;
    }
}

TEST(Process, RelativeProgramIsSearchedOnPath) {
    auto result = run_child(ChildSpec{"sh", {"-c", "echo trouvé"}, std::nullopt, {}}, "");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stdout_text, "trouvé\n");
}

TEST(Process, WorkingFolder) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sous dossier");
    auto spec = shell("pwd");
    // The space in the folder's name must survive: the folder is passed as a path, not as shell
    // text.
    spec.working_dir = dir / "sous dossier";
    auto result = run_child(spec, "");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stdout_text, (dir / "sous dossier").string() + "\n");

    // The program exists here and only the folder is missing, yet the run fails with the same text
    // as a missing program.
    spec.working_dir = dir / "absent";
    auto missing = run_child(spec, "");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Process, Environment) {
    EnvironmentScope scope;
    auto spec = shell("echo \"[$ORVEL_PROBE][$ORVEL_OTHER]\"");

    // Entries have the form NAME=value, and a list that isn't empty is what the child receives.
    spec.environment = {"ORVEL_PROBE=donné", "ORVEL_OTHER=2"};
    auto given = run_child(spec, "");
    ASSERT_TRUE(given.ok()) << given.error();
    EXPECT_EQ(given->stdout_text, "[donné][2]\n");

    // An empty list passes the environment store, not the process's own environment.
    auto values = scope.saved();
    // Starting from the saved copy keeps the other variables in place. ORVEL_OTHER was given only
    // through the list above, so it prints as empty in the second run.
    values["ORVEL_PROBE"] = "du magasin";
    env::reset_for_tests(values);
    spec.environment.clear();
    auto inherited = run_child(spec, "");
    ASSERT_TRUE(inherited.ok()) << inherited.error();
    EXPECT_EQ(inherited->stdout_text, "[du magasin][]\n");
}

// With several children starting at once, a pipe end inherited by a sibling would keep cat from
// seeing the end of its input, and the test would hang.
TEST(Process, ConcurrentChildren) {
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> outputs;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto result = run_child(shell("cat; echo " + std::to_string(i)), std::string(200000, 'z'));
            // Taken only after the child has finished, so the lock guards the vector without
            // making the children run one by one.
            std::lock_guard lock(mutex);
            // A failure's text is stored in place of the output, so the size check below fails for
            // it and the count of eight still holds.
            outputs.push_back(result.ok() ? result->stdout_text : result.error());
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(outputs.size(), 8u);
    // 200,000 letters from cat, then one digit and a line break from echo: 200,002.
    for (const auto& out : outputs) EXPECT_EQ(out.size(), 200002u);
}

// ---- opener ---------------------------------------------------------------------------------

TEST(Opener, OnlyMailTelephoneAndWebAddresses) {
    // The scheme is matched whatever its case, and the web schemes also need "//" after the colon.
    // Matching starts at the first character, so a leading space is enough for a refusal.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"mailto:someone@example.org", true},
        {"MAILTO:someone@example.org", true},
        {"tel:+33123456789", true},
        {"http://example.org/", true},
        {"https://example.org/page?q=1", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"HtTp://example.org", true},
        {"http:example.org", false},
        {"https:/example.org", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://example.org", false},
        {"data:text/html,x", false},
        {"/relative/path", false},
        {"example.org", false},
        {" https://example.org", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(url_allowed_for_opener(url), allowed) << url;
}

// Each test gets a fresh folder. `dir` must stay declared first, because the two paths are built
// from it and members are initialised in order of declaration.
class SystemOpenerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path launcher = dir / "launcher";
    std::filesystem::path record = dir / "record";
};

TEST_F(SystemOpenerTest, HandsTheTargetToTheLauncher) {
    // The script appends each argument on its own line, so a target split at its space would show
    // up as two lines in the record.
    write_script(launcher, "printf '%s\\n' \"$@\" >> '" + record.string() + "'");
    // The duration is how long the opener waits for the launcher to end. This script ends at once,
    // so the record is complete when it is read below.
    auto opener = make_system_opener(launcher, std::chrono::seconds(10));
    EXPECT_TRUE(opener->open_url("https://example.org/a b").ok());
    EXPECT_TRUE(opener->open_path("/srv/projet/rapport.docx").ok());
    EXPECT_TRUE(opener->reveal_in_folder("/srv/projet/rapport.docx").ok());
    // Revealing a file hands over its parent folder, hence /srv/projet on the last line.
    EXPECT_EQ(read_file(record), "https://example.org/a b\n/srv/projet/rapport.docx\n/srv/projet\n");
}

TEST_F(SystemOpenerTest, LauncherFailureIsAnError) {
    write_script(launcher, "exit 2");
    auto result = make_system_opener(launcher, std::chrono::seconds(10))->open_path("/absent");
    ASSERT_FALSE(result.ok());
    // The launcher's exit code is put into words for the user. The message names xdg-open even
    // though a script stands in for it here.
    EXPECT_EQ(result.error(), "xdg-open a échoué (code 2 : fichier introuvable)");

    auto missing = make_system_opener(dir / "absent", std::chrono::seconds(10))->open_url("https://example.org");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(SystemOpenerTest, LauncherThatStaysIsNotWaitedFor) {
    // exec replaces the shell with sleep under the same process id, so the id written to the
    // record is the one to kill at the end.
    write_script(launcher, "echo $$ > '" + record.string() + "'; exec sleep 60");
    auto started = std::chrono::steady_clock::now();
    // The launcher is still running after 300 ms, and that counts as success: some openers stay
    // alive as long as the window they opened.
    EXPECT_TRUE(make_system_opener(launcher, std::chrono::milliseconds(300))->open_url("https://example.org").ok());
    // Thirty seconds is half of the launcher's sleep, so a call that waited for its end would fail
    // here, while a slow machine has plenty of room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // The opener may return before the script has written its id, so this polls for up to 100 × 20
    // ms, or 2 seconds.
    for (int i = 0; i < 100 && read_file(record).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid_t pid = std::atoi(read_file(record).c_str());
    // An empty record makes atoi give 0, and kill with 0 would signal the test's own process
    // group.
    if (pid > 0) ::kill(pid, SIGKILL);
}

TEST(RecordingOpener, RecordsRequestsAndCallsTheBrowser) {
    std::vector<std::string> browsed;
    RecordingOpener recorder([&](const std::string& url) { browsed.push_back(url); });
    EXPECT_TRUE(recorder.open_path("/p").ok());
    EXPECT_TRUE(recorder.open_url("https://u").ok());
    EXPECT_TRUE(recorder.reveal_in_folder("/p/f").ok());
    recorder.set_failure("refusé");
    auto refused = recorder.open_url("https://v");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "refusé");
    EXPECT_EQ(recorder.opened(), (std::vector<OpenRequest>{
                                     {"path", "/p"}, {"url", "https://u"}, {"reveal", "/p/f"}, {"url", "https://v"}}));
    EXPECT_EQ(browsed, std::vector<std::string>{"https://u"});
}

TEST(RecordingOpener, InstalledOpenerIsTheOneUsed) {
    auto recorder = std::make_unique<RecordingOpener>();
    // Taken before the move: ownership passes to the installed slot, but the object stays at the
    // same address.
    auto* raw = recorder.get();
    set_opener(std::move(recorder));
    EXPECT_EQ(&opener(), raw);
    EXPECT_TRUE(opener().open_url("mailto:a@b").ok());
    EXPECT_EQ(raw->opened().size(), 1u);
}

// ---- the slot behind each seam ----------------------------------------------------------------

struct Counter {
    int calls = 0;
    int touch() { return ++calls; }
};

TEST(ServiceSlot, DefaultIsMadeOnceOnFirstUseAndReplacedOnesStayAlive) {
    int made = 0;
    // The slot is given a factory, not an object, so `made` shows exactly when the default is
    // built.
    ServiceSlot<Counter> slot([&made] {
        ++made;
        return std::make_unique<Counter>();
    });
    EXPECT_EQ(made, 0);
    Counter& first = slot.get();
    EXPECT_EQ(&slot.get(), &first);
    EXPECT_EQ(made, 1);

    auto replacement = std::make_unique<Counter>();
    Counter* installed = replacement.get();
    slot.set(std::move(replacement));
    EXPECT_EQ(&slot.get(), installed);
    EXPECT_EQ(first.touch(), 1);  // a caller that still holds the old one is not left dangling
    EXPECT_EQ(made, 1);
}

// ---- credentials ----------------------------------------------------------------------------

TEST(MemoryCredentials, RoundTrip) {
    auto store = make_memory_credential_store();
    // A missing entry is a successful read that holds nullopt, which is different from a read that
    // failed; the check inside the helper keeps the two apart.
    auto read = [&](const std::string& service, const std::string& user) {
        auto value = store->read(service, user);
        EXPECT_TRUE(value.ok());
        return value.ok() ? *value : std::nullopt;
    };
    EXPECT_EQ(read("svc", "alice"), std::nullopt);
    ASSERT_TRUE(store->write("svc", "alice", "kid:secret").ok());
    ASSERT_TRUE(store->write("svc", "bob", "kid:other").ok());
    ASSERT_TRUE(store->write("autre", "alice", "kid:third").ok());
    // Service and user together form the key: the same user under another service, or another user
    // under the same one, is a separate entry.
    EXPECT_EQ(read("svc", "alice"), "kid:secret");
    EXPECT_EQ(read("svc", "bob"), "kid:other");
    EXPECT_EQ(read("autre", "alice"), "kid:third");
    ASSERT_TRUE(store->write("svc", "alice", "kid:replaced").ok());
    EXPECT_EQ(read("svc", "alice"), "kid:replaced");
    EXPECT_TRUE(store->remove("svc", "alice").ok());
    EXPECT_EQ(read("svc", "alice"), std::nullopt);
    EXPECT_EQ(read("svc", "bob"), "kid:other");
    // Removing an entry that is already gone, or was never there, succeeds, so callers need not
    // check first.
    EXPECT_TRUE(store->remove("svc", "alice").ok());
    EXPECT_TRUE(store->remove("jamais", "vu").ok());
}

TEST(MemoryCredentials, InstalledStoreIsTheOneUsed) {
    auto store = make_memory_credential_store();
    auto* raw = store.get();
    set_credentials(std::move(store));
    EXPECT_EQ(&credentials(), raw);
}

// ---- dialogs --------------------------------------------------------------------------------

TEST(ScriptedDialogs, AnswersInOrderThenClosed) {
    ScriptedDialogs dialogs;
    // Successive calls add to one queue, and every kind of dialog draws from it. The order of the
    // questions below therefore has to match the order of the answers.
    dialogs.push_answers({"yes", "no"});
    dialogs.push_answers({"closed", "/srv/dossier", "closed"});
    EXPECT_EQ(dialogs.ask_yes_no("Validation requise", "Écrire ?"), YesNo::Yes);
    EXPECT_EQ(dialogs.ask_yes_no("Validation requise", "Écrire ?"), YesNo::No);
    EXPECT_EQ(dialogs.ask_yes_no("Validation requise", "Écrire ?"), YesNo::Closed);
    // For a folder dialog the answer is itself the path, unless it is "closed".
    EXPECT_EQ(dialogs.pick_folder("Choisir"), "/srv/dossier");
    EXPECT_EQ(dialogs.pick_folder("Choisir"), std::nullopt);
    // The queue is empty: every dialog now counts as closed.
    EXPECT_EQ(dialogs.ask_yes_no("t", "m"), YesNo::Closed);
    EXPECT_EQ(dialogs.pick_folder("t"), std::nullopt);
    EXPECT_EQ(dialogs.message("t", "m", DialogKind::Info, {"OK"}), std::nullopt);
    dialogs.close_open_questions();
    // Five scripted dialogs and three on the empty queue make eight. Closing open questions adds
    // no entry.
    EXPECT_EQ(dialogs.shown().size(), 8u);
}

TEST(ScriptedDialogs, MessageButtons) {
    const std::vector<std::string> three = {"Installer", "Plus tard", "Détails"};
    // "yes" stands for button 0 and "no" for button 1, while a number is an index from 0. An
    // answer with no matching button counts as closed: "3" with three buttons, "no" with one, or
    // "yes" with none.
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::optional<size_t>>> cases = {
        {"yes", three, 0}, {"no", three, 1}, {"2", three, 2}, {"0", three, 0},
        {"3", three, std::nullopt}, {"closed", three, std::nullopt}, {"-1", three, std::nullopt},
        {"no", {"OK"}, std::nullopt}, {"yes", {}, std::nullopt},
    };
    for (const auto& [answer, buttons, pressed] : cases) {
        // A new object for each row, so no answer is left over for the next.
        ScriptedDialogs dialogs;
        dialogs.push_answers({answer});
        EXPECT_EQ(dialogs.message("Mise à jour", "Installer ?", DialogKind::Warning, buttons), pressed)
            << answer << " with " << buttons.size() << " buttons";
    }
}

TEST(ScriptedDialogs, RecordsWhatWasShown) {
    // No answers are queued, and the dialogs are recorded all the same. A yes/no question is
    // recorded with its fixed buttons, and a folder dialog with an empty text.
    ScriptedDialogs dialogs;
    dialogs.message("Titre", "Texte", DialogKind::Error, {"A", "B"});
    dialogs.ask_yes_no("Validation requise", "Question");
    dialogs.pick_folder("Dossier du projet");
    EXPECT_EQ(dialogs.shown(), (std::vector<ShownDialog>{{"message", "Titre", "Texte", {"A", "B"}},
                                                         {"yes_no", "Validation requise", "Question", {"Oui", "Non"}},
                                                         {"folder", "Dossier du projet", "", {}}}));
}

TEST(ScriptedDialogs, InstalledDialogsAreTheOnesUsed) {
    auto scripted = std::make_unique<ScriptedDialogs>();
    auto* raw = scripted.get();
    raw->push_answers({"yes"});
    set_dialogs(std::move(scripted));
    EXPECT_EQ(dialogs().ask_yes_no("t", "m"), YesNo::Yes);
    EXPECT_EQ(raw->shown().size(), 1u);
}

// ---- clock ----------------------------------------------------------------------------------

TEST(Clock, SecondsAndMillisecondsAgree) {
    double seconds = now_seconds();
    double millis = now_millis();
    auto system = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The clocks are read one after another, so the values can't be equal; a second of tolerance
    // still catches a wrong unit or epoch.
    EXPECT_NEAR(seconds, system, 1.0);
    EXPECT_NEAR(millis / 1000.0, seconds, 1.0);
    // Truncating to an integer must change the value, which shows that now_seconds isn't rounded
    // to whole seconds.
    EXPECT_NE(seconds, static_cast<double>(static_cast<int64_t>(seconds)));  // a fraction is kept
}

}  // namespace
}  // namespace orvel::os
