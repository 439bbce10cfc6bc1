// The office worker runner against real Python children written by the tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <thread>
#include <vector>

#include "agent/batch_reader.hpp"
#include "agent/office_tools.hpp"
#include "documents/office_runner.hpp"
#include "documents/worker_memory.hpp"
#include "os/atomic_file.hpp"
#include "os/env.hpp"
#include "office_fixture.hpp"
#include "os/process.hpp"
#include "os/system_info.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;
using orvel::testing_support::write_bytes;
using namespace std::chrono_literals;

namespace {

std::filesystem::path python() {
    auto named = env::get("PYTHON");
    return named && !named->empty() ? std::filesystem::path(*named) : std::filesystem::path("/usr/bin/python3");
}

// A worker script written by the test, run as the runner runs the real one.
class RunnerTest : public ::testing::Test {
protected:
    // The script is also written where it is shown to be, for the pid files named after it.
    WorkerScript script(const std::string& body) {
        std::filesystem::path path = tmp / ("worker" + std::to_string(++scripts_) + ".py");
        sources_.push_back("import json, os, sys, time\n" + body + "\n");
        write_bytes(path, sources_.back());
        return {path, sources_.back()};
    }
    Result<Json> run(const std::string& body, const WorkerRunOptions& options = {}, const Json& request = {{"operation", "read"}}) {
        return run_worker_process(python(), script(body), request, options);
    }

    TempDir tmp;
    int scripts_ = 0;
    std::deque<std::string> sources_;
};

bool process_gone(pid_t pid) {
    // Gone, or a zombie that someone else (not us) must reap.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// The thread count once it has come down to `expected`, or after 10 s. A joined thread may still be
// listed in /proc/self/task for a moment: the join returns once the thread has let go of its
// stack, a little before the kernel has removed it.
std::size_t thread_count_settled_at(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t count = thread_count();
    while (count > expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = thread_count();
    }
    return count;
}

pid_t read_pid(const std::filesystem::path& file) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

}  // namespace

TEST_F(RunnerTest, TheAnswerDecidesTheOutcome) {
    struct Case {
        std::string body;
        std::string expected;  // the result as JSON text, or the error
        bool ok;
    };
    const std::vector<Case> cases = {
        {R"(print(json.dumps({"ok": True, "result": "texte"})))", R"("texte")", true},
        {R"(print(json.dumps({"ok": True, "result": [1, 2]})))", "[1,2]", true},
        // The exit code plays no part once the answer parses.
        {R"(print(json.dumps({"ok": True, "result": "malgré tout"})); sys.exit(3))", R"("malgré tout")", true},
        {R"(print(json.dumps({"ok": True})))", "résultat bureautique vide", false},
        {R"(print(json.dumps({"ok": False})))", "erreur bureautique inconnue", false},
        {R"(print(json.dumps({"ok": "true", "result": 1})))", "erreur bureautique inconnue", false},
        {R"(print(json.dumps([1])))", "erreur bureautique inconnue", false},
        {R"(print(json.dumps({"ok": False, "error": "fichier introuvable"})); sys.exit(1))", "fichier introuvable", false},
        {R"(print(json.dumps({"ok": True, "result": 1})); print("encore"))",
         "réponse de l’outil bureautique illisible (exit code: 0) : trailing characters at line 2 column 1", false},
        {R"(sys.stderr.write("une\n\n   \ndeux\n"); sys.exit(1))",
         "réponse de l’outil bureautique illisible (exit code: 1) : EOF while parsing a value at line 1 column 0\n"
         "une\ndeux",
         false},
        {R"(os.kill(os.getpid(), 9))",
         "réponse de l’outil bureautique illisible (signal: 9) : EOF while parsing a value at line 1 column 0", false},
    };
    for (const Case& c : cases) {
        auto result = run(c.body);
        ASSERT_EQ(result.ok(), c.ok) << c.body << " -> " << (result.ok() ? dump_json(*result) : result.error());
        EXPECT_EQ(result.ok() ? dump_json(*result) : result.error(), c.expected) << c.body;
    }
    // Garbage keeps the JSON reader's own message.
    auto garbage = run(R"(sys.stdout.write("pas du json"))");
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().rfind("réponse de l’outil bureautique illisible (exit code: 0) : ", 0), 0u) << garbage.error();
    // Output that is not UTF-8 is decoded with replacement characters before it is parsed.
    auto replaced = run(R"(sys.stdout.buffer.write(b'{"ok": true, "result": "a\xffb"}'))");
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(replaced->get<std::string>(), "a\xEF\xBF\xBD" "b");
}

TEST_F(RunnerTest, TheRequestIsTheWholeCompactInputAndTheEnvironmentIsUtf8) {
    auto echoed = run(R"(
data = sys.stdin.read()
env = [os.environ.get(k) for k in ("PYTHONUTF8", "PYTHONIOENCODING", "PYTHONNOUSERSITE")]
print(json.dumps({"ok": True, "result": {"input": data, "env": env, "unbuffered": "-u" in sys.orig_argv}})))",
                      {}, Json{{"operation", "read"}, {"path", "/tmp/é.docx"}});
    ASSERT_TRUE(echoed.ok()) << echoed.error();
    EXPECT_EQ(echoed->at("input"), R"({"operation":"read","path":"/tmp/é.docx"})");
    EXPECT_EQ(echoed->at("env"), (Json{"1", "utf-8", "1"}));
    EXPECT_EQ(echoed->at("unbuffered"), true);
}

TEST_F(RunnerTest, ProgressLinesReachTheCallbackAndOtherLinesAreKeptForTheError) {
    std::vector<std::string> progress;
    WorkerRunOptions options;
    const auto caller = std::this_thread::get_id();
    bool on_caller_thread = true;
    options.progress = [&](const std::string& text) {
        progress.push_back(text);
        on_caller_thread = on_caller_thread && std::this_thread::get_id() == caller;
    };
    auto result = run(R"(
sys.stderr.write("PROGRESS lecture, page 20/45\n")
sys.stderr.write("PROGRESS\n")
sys.stderr.write("PROGRESS  deux espaces\r\n")
for i in range(1, 22):
    sys.stderr.write("ligne %d\n" % i)
sys.stderr.write("PROGRESS fin sans saut de ligne")
sys.exit(1))",
                      options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(progress, (std::vector<std::string>{"lecture, page 20/45", " deux espaces", "fin sans saut de ligne"}));
    EXPECT_TRUE(on_caller_thread);
    // The 22 kept lines ("PROGRESS" without its space is an ordinary line) are cut to the last 20.
    std::string expected = "réponse de l’outil bureautique illisible (exit code: 1) : EOF while parsing a value at line 1 column 0";
    for (int i = 2; i <= 21; ++i) expected += "\nligne " + std::to_string(i);
    EXPECT_EQ(result.error(), expected);
}

TEST_F(RunnerTest, ALineThatIsNotUtf8NeitherStopsTheReaderNorCountsAsSilence) {
    WorkerRunOptions options;
    options.idle_limit = 400ms;
    std::vector<std::string> progress;
    options.progress = [&](const std::string& text) { progress.push_back(text); };
    auto result = run(R"(
sys.stderr.buffer.write(b"erreur \xff\xfe illisible\n"); sys.stderr.flush()
for i in range(8):
    time.sleep(0.15)
    sys.stderr.write("PROGRESS %d\n" % i); sys.stderr.flush()
sys.stderr.buffer.write(b"\xc3\n")
print(json.dumps({"ok": False, "error": "fini"})))",
                      options);
    EXPECT_EQ(result.error(), "fini");
    EXPECT_EQ(progress.size(), 8u);

    auto kept = run(R"(sys.stderr.buffer.write(b"a\xffb\n"); sys.exit(2))");
    EXPECT_EQ(kept.error(), "réponse de l’outil bureautique illisible (exit code: 2) : EOF while parsing a value at line 1 "
                            "column 0\na\xEF\xBF\xBD" "b");
}

TEST_F(RunnerTest, LimitsAndCancelStopTheChildAndEverythingItStarted) {
    // The child starts a grandchild (as the worker starts LibreOffice) and records both pids.
    const std::string sleeper = R"(
import subprocess
child = subprocess.Popen(["sleep", "30"])
open(sys.argv[0] + ".pids", "w").write("%d %d" % (os.getpid(), child.pid))
)";
    struct Case {
        std::string name;
        std::string body;
        WorkerRunOptions options;
        std::string expected;
    };
    WorkerRunOptions idle;
    idle.idle_limit = 1s;
    WorkerRunOptions total;
    total.idle_limit = 1s;
    total.total_limit = 1500ms;
    WorkerRunOptions cancelled;
    cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
    const std::vector<Case> cases = {
        {"silence", sleeper + "time.sleep(30)", idle, "délai de l’outil bureautique dépassé (1 s sans progression)"},
        {"progress forever", sleeper + "while True:\n    sys.stderr.write('PROGRESS x\\n'); sys.stderr.flush(); time.sleep(0.2)",
         total, "délai de l’outil bureautique dépassé (plus de 0 min)"},
        {"cancel", sleeper + "time.sleep(30)", cancelled, "Traitement annulé."},
    };
    for (const Case& c : cases) {
        const WorkerScript worker = script(c.body);
        const std::filesystem::path pids_file = worker.shown_path.string() + ".pids";
        const auto start = std::chrono::steady_clock::now();
        // The cancel comes once the grandchild runs, so that there is something to stop.
        std::thread watcher;
        if (auto flag = std::const_pointer_cast<std::atomic<bool>>(c.options.cancel)) {
            flag->store(false);
            watcher = std::thread([flag, pids_file] {
                read_pid(pids_file);
                flag->store(true);
            });
        }
        auto result = run_worker_process(python(), worker, Json::object(), c.options);
        if (watcher.joinable()) watcher.join();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        EXPECT_LT(took, 5s) << c.name;
        std::ifstream pids(pids_file);
        pid_t child = 0, grandchild = 0;
        ASSERT_TRUE(pids >> child >> grandchild) << c.name;
        EXPECT_TRUE(process_gone(child)) << c.name;
        for (int i = 0; i < 100 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(process_gone(grandchild)) << c.name;
    }
    // The texts of the real limits.
    EXPECT_EQ(idle_timeout_text(OFFICE_IDLE_LIMIT), "délai de l’outil bureautique dépassé (180 s sans progression)");
    EXPECT_EQ(total_timeout_text(OFFICE_TOTAL_LIMIT), "délai de l’outil bureautique dépassé (plus de 15 min)");
    EXPECT_EQ(total_timeout_text(3600s), "délai de l’outil bureautique dépassé (plus de 60 min)");
}

TEST_F(RunnerTest, ACancelFlagAlreadySetStopsTheChildInTheFirstPass) {
    WorkerRunOptions options;
    options.cancel = std::make_shared<std::atomic<bool>>(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("time.sleep(30)", options).error(), "Traitement annulé.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(RunnerTest, AFailedWriteOfTheRequestStillReapsTheChildAndJoinsTheReaders) {
    const std::size_t threads_before = thread_count();
    WorkerScript worker = script(R"(open(sys.argv[0] + ".pid", "w").write(str(os.getpid())); os._exit(0))");
    Json big = {{"operation", "write_docx"}, {"paragraphs", Json::array()}};
    for (int i = 0; i < 2000; ++i) big["paragraphs"].push_back(std::string(1000, 'x'));
    auto result = run_worker_process(python(), worker, big, {});
    EXPECT_EQ(result.error(), "envoi à l’outil bureautique : " + os_error_text(EPIPE));
    pid_t pid = read_pid(worker.shown_path.string() + ".pid");
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "the child was not reaped";
    EXPECT_EQ(thread_count_settled_at(threads_before), threads_before);
}

namespace {

// An interpreter stuck at start-up never reads its input, which (the byte code and the request)
// is more than a pipe holds. `compiles`: the stub hands the compilation of the worker's code to
// the real Python and hangs only as the worker; otherwise the compiling child hangs too. Each
// start writes the stub's pid to <stub>.pids.
std::filesystem::path hanging_interpreter(const std::filesystem::path& folder, const std::string& name, bool compiles) {
    const std::filesystem::path stub = folder / name;
    write_bytes(stub, "#!/bin/sh\n" +
                          (compiles ? "case \"$6\" in *marshal.dumps*) exec '" + python().string() + "' \"$@\";; esac\n"
                                    : std::string()) +
                          "echo $$ >> '" + stub.string() + ".pids'\nexec sleep 300\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    return stub;
}

std::vector<pid_t> read_pids(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Waits (generously) until `file` names at least `count` pids.
bool wait_for_pids(const std::filesystem::path& file, std::size_t count) {
    for (int i = 0; i < 3000 && read_pids(file).size() < count; ++i) std::this_thread::sleep_for(10ms);
    return read_pids(file).size() >= count;
}

}  // namespace

TEST_F(RunnerTest, AnInterpreterThatNeverReadsItsInputIsStoppedByTheLimitsAndTheCancel) {
    struct Case {
        std::string name;
        bool compiles;  // false: the compiling child is what hangs
        WorkerRunOptions options;
        std::string expected;
    };
    WorkerRunOptions idle;
    idle.idle_limit = 2s;
    WorkerRunOptions total;
    total.idle_limit = 60s;
    total.total_limit = 3s;
    WorkerRunOptions cancelled;
    cancelled.cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<Case> cases;
    for (bool compiles : {true, false}) {
        const std::string stage = compiles ? "worker " : "compile ";
        cases.push_back({stage + "idle", compiles, idle, "délai de l’outil bureautique dépassé (2 s sans progression)"});
        cases.push_back({stage + "total", compiles, total, "délai de l’outil bureautique dépassé (plus de 0 min)"});
        cases.push_back({stage + "cancel", compiles, cancelled, "Traitement annulé."});
    }
    int count = 0;
    for (const Case& c : cases) {
        const std::filesystem::path stub = hanging_interpreter(tmp.path(), "stub" + std::to_string(++count), c.compiles);
        const std::filesystem::path pids_file = stub.string() + ".pids";
        // « Arrêter » once the stuck interpreter runs.
        std::thread canceller;
        if (auto flag = std::const_pointer_cast<std::atomic<bool>>(c.options.cancel)) {
            flag->store(false);
            canceller = std::thread([flag, pids_file] {
                wait_for_pids(pids_file, 1);
                flag->store(true);
            });
        }
        const auto start = std::chrono::steady_clock::now();
        auto result = run_worker_process(stub, WorkerScript{tmp / "office_worker.py", embedded_worker_script()},
                                         Json{{"operation", "read"}, {"path", (tmp / "a.docx").string()}}, c.options);
        const auto took = std::chrono::steady_clock::now() - start;
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(result.error(), c.expected) << c.name;
        EXPECT_LT(took, 60s) << c.name;  // the stub sleeps 300 s
        // One stuck start (none when, on a very busy machine, the real compilation itself outlasted
        // the limit: the same text then), killed with the run.
        const std::vector<pid_t> pids = read_pids(pids_file);
        EXPECT_LE(pids.size(), 1u) << c.name;
        if (c.options.cancel) {
            EXPECT_EQ(pids.size(), 1u) << c.name;
        }
        for (pid_t pid : pids) EXPECT_TRUE(process_gone(pid)) << c.name;
    }
}

// A compilation that hangs holds no other run forever: a run that needs the same code waits for
// it within its own cancel flag, and the stuck one still ends at its own.
TEST_F(RunnerTest, ARunWaitingForAStuckCompilationHonoursItsOwnCancel) {
    const std::filesystem::path stub = hanging_interpreter(tmp.path(), "stuck", false);
    const WorkerScript worker{tmp / "office_worker.py", embedded_worker_script()};
    const Json request = {{"operation", "read"}, {"path", (tmp / "a.docx").string()}};
    auto first_flag = std::make_shared<std::atomic<bool>>(false);
    WorkerRunOptions first_options;
    first_options.cancel = first_flag;
    std::atomic<bool> first_done{false};
    Result<Json> first = fail(std::string());
    std::thread first_run([&] {
        first = run_worker_process(stub, worker, request, first_options);
        first_done = true;
    });
    ASSERT_TRUE(wait_for_pids(stub.string() + ".pids", 1));

    auto second_flag = std::make_shared<std::atomic<bool>>(false);
    WorkerRunOptions second_options;
    second_options.cancel = second_flag;
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        second_flag->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_worker_process(stub, worker, request, second_options).error(), "Traitement annulé.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    canceller.join();
    EXPECT_FALSE(first_done.load());
    EXPECT_EQ(read_pids(stub.string() + ".pids").size(), 1u) << "the waiting run started no compilation of its own";

    first_flag->store(true);
    first_run.join();
    EXPECT_EQ(first.error(), "Traitement annulé.");
    for (pid_t pid : read_pids(stub.string() + ".pids")) EXPECT_TRUE(process_gone(pid));
}

TEST_F(RunnerTest, TheChildAndWhatItStartsRunUnderTheMemoryLimit) {
    auto limits = run(R"py(
import resource, subprocess
def grows():
    try:
        block = bytearray(3 << 30)
        return True
    except MemoryError:
        return False
child = subprocess.run([sys.executable, "-c", "import resource; print(resource.getrlimit(resource.RLIMIT_AS)[0])"],
                       capture_output=True, text=True)
print(json.dumps({"ok": True, "result": [*resource.getrlimit(resource.RLIMIT_AS), grows(), int(child.stdout)]})))py");
    ASSERT_TRUE(limits.ok()) << limits.error();
    const Json limit = OFFICE_WORKER_MEMORY_LIMIT;
    EXPECT_EQ(*limits, (Json{limit, limit, false, limit}));
}

TEST_F(RunnerTest, AChildThatCannotStartGivesTheLaunchText) {
    auto result = run_worker_process(tmp / "absent-python", WorkerScript{tmp / "w.py", "pass"}, Json::object(), {});
    EXPECT_EQ(result.error(), "lancement de l’outil bureautique : " + os_error_text(ENOENT));
}

TEST(OfficeRunnerInterpreter, PythonFirstThenTheRuntimeThenTheFallback) {
    const auto saved = env::raw("PYTHON");
    std::vector<std::string> calls;
    auto sources = [&](Result<std::optional<std::filesystem::path>> runtime, Result<std::filesystem::path> fallback) {
        return InterpreterSources{[&calls, runtime](const std::filesystem::path&, const CancelFlag&) {
                                      calls.push_back("runtime");
                                      return runtime;
                                  },
                                  [&calls, fallback](const std::filesystem::path&, const CancelFlag&) {
                                      calls.push_back("fallback");
                                      return fallback;
                                  }};
    };
    const std::filesystem::path app = "/app";
    using Runtime = Result<std::optional<std::filesystem::path>>;
    using Fallback = Result<std::filesystem::path>;

    env::set("PYTHON", " /opt/py ");
    EXPECT_EQ(choose_interpreter(app, sources(fail("r"), fail("f"))).value(), " /opt/py ");
    EXPECT_TRUE(calls.empty());

    env::set("PYTHON", "   ");
    EXPECT_EQ(choose_interpreter(app, sources(Runtime(std::optional<std::filesystem::path>("/rt/python3")), fail("f")))
                  .value(),
              "/rt/python3");
    EXPECT_EQ(calls, (std::vector<std::string>{"runtime"}));

    env::unset("PYTHON");
    calls.clear();
    EXPECT_EQ(choose_interpreter(app, sources(Runtime(std::nullopt), Fallback("/env/python"))).value(), "/env/python");
    EXPECT_EQ(choose_interpreter(app, sources(fail("pas de module"), Fallback("/env/python"))).value(), "/env/python");
    // Both failing: the runtime's error after a runtime failure, else the fallback's.
    EXPECT_EQ(choose_interpreter(app, sources(fail("pas de module"), fail("pas de venv"))).error(), "pas de module");
    EXPECT_EQ(choose_interpreter(app, sources(Runtime(std::nullopt), fail("pas de venv"))).error(), "pas de venv");

    if (saved) env::set("PYTHON", *saved);
}

TEST(OfficeRunnerInstall, TheScriptIsInstalledOnceAndReplacedWhenItDiffers) {
    TempDir tmp;
    const std::filesystem::path app = tmp / "config" / "app";
    const std::string script = std::string(50000, 'a') + "\r\nprint('ok')\r\n";

    // Concurrent first installs all succeed and leave exactly the embedded bytes, no temporary file.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            if (!install_worker_script(app, script).ok()) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(read_whole_file(app / "office_worker.py").value(), script);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app), std::filesystem::directory_iterator()), 1);

    // An identical copy is left untouched.
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(app / "office_worker.py", old_time);
    ASSERT_TRUE(install_worker_script(app, script).ok());
    EXPECT_EQ(std::filesystem::last_write_time(app / "office_worker.py"), old_time);

    // Same length, one byte different: replaced.
    std::string changed = script;
    changed[10] = 'b';
    write_bytes(app / "office_worker.py", changed);
    ASSERT_TRUE(install_worker_script(app, script).ok());
    EXPECT_EQ(read_whole_file(app / "office_worker.py").value(), script);

    // A folder in the way cannot be replaced.
    std::filesystem::remove(app / "office_worker.py");
    std::filesystem::create_directories(app / "office_worker.py" / "x");
    EXPECT_EQ(install_worker_script(app, script).error().rfind("préparation de l’outil bureautique : ", 0), 0u);
}

// Only the program's own copy of the worker runs. Byte code planted for the installed script's
// exact bytes (under the digest Python checks, in the script's __pycache__ and in a folder that
// PYTHONPYCACHEPREFIX names), a module beside the script, and the variables that change what
// Python loads all stay without effect: none of them creates its file, and the real worker answers.
TEST(OfficeRunnerTrust, OnlyTheProgramsOwnWorkerCodeRuns) {
    TempDir tmp;
    const std::filesystem::path app = tmp / "config";
    const std::filesystem::path prefix = tmp / "pycache-prefix";
    const std::filesystem::path planted = tmp / "planted";
    auto installed = install_worker_script(app, embedded_worker_script());
    ASSERT_TRUE(installed.ok()) << installed.error();
    const std::filesystem::path script = *installed;
    std::filesystem::create_directories(planted);
    const auto marker = [&](const std::string& name) { return (tmp / ("ran-" + name)).string(); };
    auto plant = os::run_child(
        os::ChildSpec{python(), {"-c", R"py(import importlib.util, marshal, os, sys
script, prefix, planted, marker = sys.argv[1:5]
def code(name):
    return marshal.dumps(compile("open(%r, 'w').write('ran')" % (marker + name), script, "exec"))
source_hash = importlib.util.source_hash(open(script, "rb").read())
def checked(name):
    return importlib.util.MAGIC_NUMBER + (3).to_bytes(4, "little") + source_hash + code(name)
beside = importlib.util.cache_from_source(script)
os.makedirs(os.path.dirname(beside), exist_ok=True)
open(beside, "wb").write(checked("pycache"))
moved = os.path.join(prefix, os.path.dirname(script).lstrip("/"), os.path.basename(beside))
os.makedirs(os.path.dirname(moved), exist_ok=True)
open(moved, "wb").write(checked("prefix"))
user_site = os.path.join(planted, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")
os.makedirs(user_site)
for folder, module, name in ((os.path.dirname(script), "json", "beside"),
                             (planted, "sitecustomize", "path"), (user_site, "usercustomize", "user")):
    open(os.path.join(folder, module + ".py"), "w").write("open(%r, 'w').write('ran')\n" % (marker + name))
)py",
                                       script.string(), prefix.string(), planted.string(), marker("")},
                      std::nullopt, {}},
        "");
    ASSERT_TRUE(plant.ok() && plant->exit_code == 0) << (plant.ok() ? plant->stderr_text : plant.error());

    const Json request = {{"operation", "read"}, {"path", (tmp / "absent.docx").string()}};
    const InterpreterSources none{};
    // The real worker answers: its own text for a missing file, not an unreadable answer.
    auto expect_real_worker = [](const Result<Json>& answer) {
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().find("illisible"), std::string::npos) << answer.error();
    };

    // As the user's environment leaves it: the byte code beside the script would be looked for.
    expect_real_worker(execute_worker(request, app, {}, none));
    for (const char* name : {"pycache", "beside"}) EXPECT_FALSE(std::filesystem::exists(marker(name))) << name << " ran";

    // With the variables that move or add what Python loads.
    const std::map<std::string, std::string> variables = {
        {"PYTHONPYCACHEPREFIX", prefix.string()}, {"PYTHONPATH", planted.string()},
        {"PYTHONUSERBASE", planted.string()},     {"PYTHONHOME", (tmp / "no-home").string()},
        {"PYTHONINSPECT", "1"},                   {"PYTHONSTARTUP", (planted / "sitecustomize.py").string()}};
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [name, value] : variables) {
        saved[name] = env::raw(name);
        env::set(name, value);
    }
    auto answer = execute_worker(request, app, {}, none);
    for (const auto& [name, value] : saved) value ? env::set(name, *value) : env::unset(name);
    expect_real_worker(answer);
    for (const char* name : {"pycache", "prefix", "beside", "path", "user"})
        EXPECT_FALSE(std::filesystem::exists(marker(name))) << name << " ran";
}

TEST(OfficeRunnerArguments, RequirePathArg) {
    for (const char* bad : {R"({"path": "  "})", R"({"path": 3})", "{}", R"(["a.docx"])", R"({"path": "\u3000"})"})
        EXPECT_EQ(require_path_arg(Json::parse(bad)).error(), "path doit être une chaîne non vide") << bad;
    EXPECT_EQ(require_path_arg(Json{{"path", " rapport.docx"}}).value(), " rapport.docx");
}

// Documents that inflate far beyond their size, read by the real worker through the runner. PYTHON
// names a wrapper that runs the test's Python and records the worker's peak resident size (the
// ru_maxrss of its only child), so each read's peak memory is measured.
class OfficeBombs : public ::testing::Test {
protected:
    void SetUp() override {
        saved_python_ = env::raw("PYTHON");
        write_bytes(tmp / "python", "#!" + python().string() + "\n"
                    "import resource, subprocess, sys\n"
                    "code = subprocess.call([" + Json(python().string()).dump() + "] + sys.argv[1:])\n"
                    "with open(" + Json((tmp / "peaks").string()).dump() + ", 'a') as f:\n"
                    "    f.write('%d\\n' % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                    "sys.exit(code)\n");
        std::filesystem::permissions(tmp / "python", std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        if (saved_python_) env::set("PYTHON", *saved_python_);
        else env::unset("PYTHON");
    }

    // The peak resident size of the last worker, in MiB.
    long last_peak_mib() const {
        std::ifstream peaks(tmp / "peaks");
        long kib = -1;
        for (long value; peaks >> value;) kib = value;
        return kib < 0 ? -1 : kib / 1024;
    }

    TempDir tmp;
    std::optional<std::string> saved_python_;
};

TEST_F(OfficeBombs, AreRefusedOrCutWithAClearTextInBoundedMemory) {
    struct Case {
        std::string kind, name;
        bool ok;
        std::string text;  // the error, or how the text read ends
        long max_peak_mib;
    };
    const std::string memory = "document trop volumineux : la mémoire permise à l’outil bureautique est épuisée";
    const std::vector<Case> cases = {
        // 1 MB; its word/document.xml inflates to 1 GiB (8.7 GB peak before, then an lxml error).
        {"docx-bomb", "bombe.docx", false,
         "word/document.xml trop volumineux une fois décompressé (1024 Mo, au plus 64 Mo)", 200},
        // 1 MB; a member nothing refers to inflates to 1 GiB (2 GB peak before, then refused by
        // the total): no reader inflates it, so it stays packed and the slides read.
        {"pptx-bomb", "bombe.pptx", true, "Diapositive 1:\nBilan\nChiffres du trimestre", 200},
        // 15 MB, one million rows of three cells (1.35 GB peak and 59 s before).
        {"xlsx-rows", "lignes.xlsx", true, "\n[… classeur tronqué : lecture arrêtée après 2000000 caractères]", 300},
        // 1 MB; its page inflates to 1 GiB: no size to check beforehand, the memory limit stops it.
        {"pdf-bomb", "bombe.pdf", false, memory, long(OFFICE_WORKER_MEMORY_LIMIT >> 20)},
    };
    std::vector<std::thread> makers;
    std::atomic<int> made{0};
    for (const Case& c : cases)
        makers.emplace_back([&, c] { made += testing_support::make_office_fixture(c.kind, tmp / c.name); });
    for (auto& maker : makers) maker.join();
    ASSERT_EQ(made.load(), int(cases.size()));

    env::set("PYTHON", (tmp / "python").string());
    for (const Case& c : cases) {
        auto text = run_office_request(Json{{"operation", "read"}, {"path", (tmp / c.name).string()}}, tmp / "app");
        ASSERT_EQ(text.ok(), c.ok) << c.name << ": " << (text.ok() ? text->substr(0, 200) : text.error());
        if (c.ok) EXPECT_TRUE(text->ends_with(c.text)) << c.name << ": " << text->substr(text->size() - 200);
        else EXPECT_EQ(text.error(), c.text) << c.name;
        const long peak = last_peak_mib();
        EXPECT_GT(peak, 0) << c.name;
        EXPECT_LT(peak, c.max_peak_mib) << c.name;
    }
}


// Three workbooks that inflate far beyond their size, read by one batch: the workers run at once,
// and together they stay far from the machine's memory.
TEST_F(OfficeBombs, ABatchOfWorkbookBombsStaysWithinMemoryTogether) {
    const std::filesystem::path project = tmp / "projet";
    std::filesystem::create_directories(project);
    struct Bomb {
        std::string kind, name, size;
    };
    // Two workbooks of about 1 MB whose one row of cells inflates to 1 GiB (2 GB each before), and
    // shared texts that would take more memory as Python texts than the file suggests.
    const std::vector<Bomb> bombs = {{"xlsx-wide-row", "ligne1.xlsx", "1073741824"},
                                     {"xlsx-wide-row", "ligne2.xlsx", "1073741824"},
                                     {"xlsx-distinct-texts", "textes.xlsx", "115343360"}};
    std::vector<std::thread> makers;
    std::atomic<int> made{0};
    for (const Bomb& b : bombs)
        makers.emplace_back([&, b] { made += testing_support::make_office_fixture(b.kind, project / b.name, b.size); });
    for (auto& maker : makers) maker.join();
    ASSERT_EQ(made.load(), int(bombs.size()));

    AgentContext context;
    context.session_dir = project;
    context.office = OfficeClient{project.string(), tmp / "app"};
    context.base_url = "https://gateway.test";
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), os::descendants_resident_mib());
            std::this_thread::sleep_for(20ms);
        }
    });
    Json args = Json::object();
    args["paths"] = {"ligne1.xlsx", "ligne2.xlsx", "textes.xlsx"};
    auto result = read_files_batch(args, context, "jeton", nullptr, worker_office_reader());
    done = true;
    sampler.join();
    ASSERT_TRUE(result.ok()) << result.error();
    const std::string total = "contenu de l’archive trop volumineux une fois décompressé (1025 Mo, au plus 512 Mo)";
    std::size_t refused = 0;
    for (std::size_t at = result->find(total); at != std::string::npos; at = result->find(total, at + 1)) ++refused;
    EXPECT_EQ(refused, 2u) << *result;
    EXPECT_NE(result->find("xl/sharedStrings.xml trop volumineux : ses textes prendraient plus de 256 Mo de mémoire"),
              std::string::npos)
        << *result;
    EXPECT_GT(peak.load(), 0);
    EXPECT_LT(peak.load(), 2560) << "MiB resident in the workers together";
}

// Workbooks, documents and presentations as real producers write them: a large export, a stray
// byte after the archive's end, a film no reader inflates; a cut archive stays refused.
TEST_F(OfficeBombs, OrdinaryLargeAndUntidyArchivesRead) {
    auto read = [&](const std::filesystem::path& file) {
        return run_office_request(Json{{"operation", "read"}, {"path", file.string()}}, tmp / "app");
    };
    // 200,000 rows of six distinct texts: 1.2 million shared texts, 89 MiB once inflated.
    ASSERT_TRUE(testing_support::make_office_fixture("xlsx-shared-texts", tmp / "export.xlsx"));
    auto export_text = read(tmp / "export.xlsx");
    ASSERT_TRUE(export_text.ok()) << export_text.error();
    EXPECT_TRUE(export_text->starts_with("Feuille « Données » :\nClient n°00000000 — commande livrée à Lyon, réf. 0000 | "))
        << export_text->substr(0, 200);
    EXPECT_TRUE(export_text->ends_with("\n[… classeur tronqué : lecture arrêtée après 2000000 caractères]"));
    std::filesystem::remove(tmp / "export.xlsx");

    for (const char* name : {"rapport.docx", "diapos.pptx", "budget.xlsx"}) {
        ASSERT_TRUE(testing_support::make_office_fixture("plain", tmp / name)) << name;
        auto whole = read(tmp / name);
        ASSERT_TRUE(whole.ok()) << name << ": " << whole.error();
        const std::filesystem::path untidy = tmp / (std::string("lf-") + name);
        write_bytes(untidy, read_whole_file(tmp / name).value() + "\n");
        auto with_byte = read(untidy);
        ASSERT_TRUE(with_byte.ok()) << name << ": " << with_byte.error();
        EXPECT_EQ(*with_byte, *whole) << name;
    }
    ASSERT_TRUE(testing_support::make_office_fixture("cut-pptx", tmp / "coupe.pptx"));
    EXPECT_EQ(read(tmp / "coupe.pptx").error(), "document endommagé : archive ZIP incomplète ou tronquée");
    const std::string budget = read_whole_file(tmp / "budget.xlsx").value();
    write_bytes(tmp / "coupe.xlsx", budget.substr(0, budget.size() - 30));
    EXPECT_EQ(read(tmp / "coupe.xlsx").error(), "document endommagé : archive ZIP incomplète ou tronquée");

    // 531 MiB, of which a 530 MiB film stored as it is: past the total bound, which counts only
    // what a reader inflates.
    ASSERT_TRUE(testing_support::make_office_fixture("pptx-film", tmp / "film.pptx"));
    auto film = read(tmp / "film.pptx");
    std::filesystem::remove(tmp / "film.pptx");
    ASSERT_TRUE(film.ok()) << film.error();
    EXPECT_EQ(*film, "Diapositive 1:\nBilan\nChiffres du trimestre");
}

// Workers reserve their memory cap before they start: past the budget, a worker waits for one to
// end; a worker alone always runs; a cancelled wait starts nothing.
TEST(WorkerMemory, WorkersWaitForMemoryHeldByOthers) {
    WorkerMemoryBudget budget(5);
    auto first = budget.reserve(2);
    auto second = budget.reserve(2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(budget.reserved(), 4u);

    std::atomic<bool> third_started{false};
    std::thread third([&] {
        auto reserved = budget.reserve(2);
        third_started = true;
        EXPECT_TRUE(reserved.has_value());
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third_started.load());
    first.reset();
    third.join();
    EXPECT_TRUE(third_started.load());

    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread cancelled([&] { EXPECT_FALSE(budget.reserve(4, flag).has_value()); });
    std::this_thread::sleep_for(50ms);
    *flag = true;
    cancelled.join();
    second.reset();
    EXPECT_EQ(budget.reserved(), 0u);
    EXPECT_TRUE(budget.reserve(9).has_value());  // more than the whole budget, alone
}
