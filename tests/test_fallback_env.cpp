// The fallback environment: the real venv and pip of the system's Python, and stand-in
// interpreters for the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.hpp"
#include "documents/fallback_env.hpp"
#include "documents/office_runner.hpp"
#include "os/atomic_file.hpp"
#include "os/env.hpp"
#include "os/process.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;
using orvel::testing_support::write_bytes;
using namespace std::chrono_literals;

namespace {

// Checks how ensure_pyenv prepares a `pyenv` folder inside an application folder: it creates the
// environment, runs pip, then leaves a `.ready` marker holding the list of specs. A marker that
// matches the list ends a later call at once, so the marker is the state that links one call to
// the next. Some tests use the system's Python for real, while others swap in shell scripts from
// stand_in to record arguments, fail or hang on demand. Environment variables and the current
// folder belong to the whole process, so the tests that change them put them back before
// asserting.
constexpr const char* LIST = "# commentaire\r\nalpha>=1\r\n\r\n   # indenté\r\n  beta==2  \r\ngamma";

// Mode 0755 lets the script be started directly as a program, with the added first line choosing
// the shell.
void write_program(const std::filesystem::path& path, const std::string& shell_body) {
    write_bytes(path, "#!/bin/sh\n" + shell_body + "\n");
    ::chmod(path.c_str(), 0755);
}

// A stand-in for the system's Python: "-I -m venv --system-site-packages <folder>" runs `venv_body`
// (with $5 the folder) after making <folder>/bin/python, whose own body is `pip_body`.
PyenvSettings stand_in(const TempDir& tmp, const std::string& venv_body, const std::string& pip_body) {
    static int count = 0;
    const std::filesystem::path bin = tmp / ("bin" + std::to_string(++count));
    write_program(bin / "pip-body.sh", pip_body);
    // bin/python is put in place before `venv_body` runs, so a body that exits with 1 still leaves
    // an interpreter behind. A failed creation must therefore be recognised by the exit status and
    // not by a missing file.
    write_program(bin / "python3", "mkdir -p \"$5/bin\"; cp '" + (bin / "pip-body.sh").string() + "' \"$5/bin/python\"\n" +
                                       venv_body);
    PyenvSettings settings;
    settings.requirements = LIST;
    settings.system_python = bin / "python3";
    return settings;
}

}  // namespace

TEST(FallbackEnv, RequirementSpecsSkipCommentsAndBlankLines) {
    // LIST mixes line ends and spacing on purpose: "  beta==2  \r" must come out as "beta==2", and
    // "gamma" must be kept although no line end follows it.
    EXPECT_EQ(requirement_specs(LIST), (std::vector<std::string>{"alpha>=1", "beta==2", "gamma"}));
    // The embedded list: the worker's libraries at the versions the system ships.
    auto embedded = requirement_specs(default_pyenv_settings().requirements);
    ASSERT_FALSE(embedded.empty());
    EXPECT_EQ(embedded.front(), "python-docx>=0.8.11");
    for (const std::string& spec : embedded) EXPECT_EQ(spec.find('#'), std::string::npos) << spec;
}

TEST(FallbackEnv, TheSystemPythonBuildsAWorkingEnvironmentOnceWithoutNetwork) {
    TempDir tmp;
    PyenvSettings settings = default_pyenv_settings();
    auto made = ensure_pyenv(tmp.path(), settings);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, tmp / "pyenv" / "bin" / "python");
    const auto specs = requirement_specs(settings.requirements);
    std::string expected;
    // Puts a line feed between specs and none after the last, which is the exact text the marker
    // must hold.
    for (std::size_t i = 0; i < specs.size(); ++i) expected += (i ? "\n" : "") + specs[i];
    EXPECT_EQ(read_whole_file(tmp / "pyenv" / ".ready").value(), expected);

    // The worker's libraries are importable from it.
    auto imports = os::run_child(os::ChildSpec{*made, {"-c", "import docx, openpyxl, xlrd, pypdf, reportlab, lxml"}, {}, {}}, "");
    // A child that could not be run shows in the result, while a failed import shows in the exit
    // code, so both are checked.
    ASSERT_TRUE(imports.ok()) << imports.error();
    EXPECT_EQ(imports->exit_code, 0) << imports->stderr_text;

    // Ready: returned at once, whatever the system's Python has become.
    settings.system_python = tmp / "absent";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ensure_pyenv(tmp.path(), settings).value(), *made);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(FallbackEnv, PipReceivesEachSpecAndTheMarkerMustMatchExactly) {
    TempDir tmp;
    const std::filesystem::path app = tmp / "app";
    // The script prints one argument per line, so this text fixes the order of the options and
    // shows that each spec is an argument of its own.
    const std::string pip_args = "-I\n-m\npip\ninstall\n--quiet\n--disable-pip-version-check\nalpha>=1\nbeta==2\ngamma\n";
    // Both steps start isolated, in the application folder, without the PYTHON* variables.
    const std::string where = "pwd >> '" + (tmp / "folders").string() + "'; echo \"[${PYTHONPATH-}]\" >> '" +
                              (tmp / "folders").string() + "'";
    // Both bodies append to their logs and do not overwrite them, so a second run of a step shows
    // up as repeated text.
    PyenvSettings settings =
        stand_in(tmp, where, where + "; printf '%s\\n' \"$@\" >> '" + (tmp / "pip-args").string() + "'");
    const std::optional<std::string> saved = env::raw("PYTHONPATH");
    // Set in the test's own process so that a child would inherit it if it were not removed on the
    // way.
    env::set("PYTHONPATH", (tmp / "elsewhere").string());
    auto made = ensure_pyenv(app, settings);
    // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // pass the changed variable on to later tests.
    saved ? env::set("PYTHONPATH", *saved) : env::unset("PYTHONPATH");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(read_whole_file(tmp / "pip-args").value(), pip_args);
    const std::string app_text = std::filesystem::canonical(app).string();
    // One pair of lines per step: the folder, then "[]" for an empty or absent PYTHONPATH. Two
    // pairs mean that creation and pip both ran as required.
    EXPECT_EQ(read_whole_file(tmp / "folders").value(), app_text + "\n[]\n" + app_text + "\n[]\n");
    EXPECT_EQ(read_whole_file(app / "pyenv" / ".ready").value(), "alpha>=1\nbeta==2\ngamma");

    // A marker with a line end after the last spec does not match: both steps run again.
    write_bytes(app / "pyenv" / ".ready", "alpha>=1\nbeta==2\ngamma\n");
    ASSERT_TRUE(ensure_pyenv(app, settings).ok());
    EXPECT_EQ(read_whole_file(app / "pyenv" / ".ready").value(), "alpha>=1\nbeta==2\ngamma");
    // The arguments appear twice, once for each run, which proves that pip ran again and the
    // marker was not merely rewritten.
    EXPECT_EQ(read_whole_file(tmp / "pip-args").value(), pip_args + pip_args);
}

// Compares whole messages, so the prefix of the step, the trimming and the hints all count. "
// disque plein  " must lose its outer spaces, and the byte \377, which is not valid UTF-8, must
// become U+FFFD, written here as \xEF\xBF\xBD.
TEST(FallbackEnv, FailuresNameTheirStep) {
    TempDir tmp;
    const std::string create = "création de l’environnement Python bureautique : ";
    struct Case {
        std::string name;
        PyenvSettings settings;
        std::string expected;
    };
    PyenvSettings missing;
    missing.requirements = LIST;
    missing.system_python = tmp / "pas-de-python";
    const std::vector<Case> cases = {
        {"no python", missing, create + os_error_text(ENOENT) + " (Python 3 est-il installé sur ce poste ?)"},
        {"no ensurepip",
         stand_in(tmp, "echo 'Error: ensurepip is not available' >&2; exit 1", "exit 0"),
         create + "Error: ensurepip is not available — sur Debian/Ubuntu, installez le paquet manquant avec : sudo apt "
                  "install python3-venv"},
        {"venv fails", stand_in(tmp, "echo '  disque plein  ' >&2; exit 1", "exit 0"), create + "disque plein"},
        {"pip fails", stand_in(tmp, "", "printf '\\377 pip en échec \\n' >&2; exit 1"),
         "installation des bibliothèques bureautiques : \xEF\xBF\xBD pip en échec"},
    };
    for (const Case& c : cases) {
        // Removes what the previous case left, so that each one begins with no environment.
        std::filesystem::remove_all(tmp / "pyenv");
        EXPECT_EQ(ensure_pyenv(tmp.path(), c.settings).error(), c.expected) << c.name;
        // A marker left after a failure would make the next call take the broken environment for a
        // finished one.
        EXPECT_FALSE(std::filesystem::exists(tmp / "pyenv" / ".ready")) << c.name;
    }
}

TEST(FallbackEnv, ACancelOrTheTotalLimitStopsAHangingStep) {
    TempDir tmp;
    // `exec` puts sleep in the shell's own process, so stopping the child stops the sleep itself
    // and leaves no grandchild running.
    PyenvSettings settings = stand_in(tmp, "exec sleep 30", "exit 0");
    settings.total_limit = 500ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ensure_pyenv(tmp.path(), settings).error(), "création de l’environnement Python bureautique : délai dépassé");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // An empty venv body lets the first step finish, so the hang falls in the pip step and the
    // expected message changes its prefix. The settings are new, so the 500 ms limit set above no
    // longer applies.
    settings = stand_in(tmp, "", "exec sleep 30");
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    settings.cancel = cancel;
    // ensure_pyenv blocks this thread, so the flag has to be raised from another one.
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancel->store(true);
    });
    start = std::chrono::steady_clock::now();
    // EXPECT and not ASSERT: leaving the test here with the thread not yet joined would end the
    // whole process.
    EXPECT_EQ(ensure_pyenv(tmp.path(), settings).error(), "installation des bibliothèques bureautiques : Traitement annulé.");
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// The program started from a folder that holds venv.py, pip.py and ensurepip.py (a project folder
// the model wrote to, the home folder of a program started from a desktop entry): none of them
// runs while the environment is made, and the read that needed the environment answers.
TEST(FallbackEnv, ModulesInTheFolderTheProgramRunsFromNeverRun) {
    TempDir tmp;
    const std::filesystem::path project = tmp / "projet";
    std::filesystem::create_directories(project);
    const auto marker = [&](const std::string& module) { return tmp / ("ran-" + module); };
    // Each decoy leaves a file behind if Python loads it. Dumping the path as JSON gives a quoted
    // string that Python can read as a literal.
    for (const std::string module : {"venv", "pip", "ensurepip"})
        write_bytes(project / (module + ".py"), "open(" + Json(marker(module).string()).dump() + ", 'w').write('ran')\n");
    // The document to read is made before the current folder changes, so the decoys play no part
    // in preparing it.
    auto made = os::run_child(
        os::ChildSpec{"/usr/bin/python3",
                      {"-c", "import docx, sys; d = docx.Document(); d.add_paragraph('Le préavis est de trois mois.'); "
                             "d.save(sys.argv[1])",
                       (tmp / "contrat.docx").string()},
                      std::nullopt,
                      {}},
        "");
    ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->stderr_text : made.error());

    // No PYTHON and no runtime: the fallback environment is made for this read.
    const InterpreterSources sources{
        [](const std::filesystem::path&, const CancelFlag&) {
            // A success that holds no path: this source has no interpreter to offer, which is not
            // an error, so the next source gets its turn.
            return Result<std::optional<std::filesystem::path>>(std::nullopt);
        },
        [](const std::filesystem::path& app, const CancelFlag& cancel) {
            PyenvSettings settings = default_pyenv_settings();
            settings.cancel = cancel;
            return ensure_pyenv(app, settings);
        }};
    const std::optional<std::string> saved_python = env::raw("PYTHON");
    env::unset("PYTHON");
    const std::filesystem::path saved_folder = std::filesystem::current_path();
    // From here until the folder is restored, child processes start where the decoys lie unless
    // they are given another folder.
    std::filesystem::current_path(project);
    auto text = execute_worker(Json{{"operation", "read"}, {"path", (tmp / "contrat.docx").string()}}, tmp / "app", {},
                               sources);
    std::filesystem::current_path(saved_folder);
    if (saved_python) env::set("PYTHON", *saved_python);

    for (const std::string module : {"venv", "pip", "ensurepip"})
        EXPECT_FALSE(std::filesystem::exists(marker(module))) << module << ".py ran";
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->get<std::string>().find("Le préavis est de trois mois."), std::string::npos) << *text;
    // Proves that the environment was really built in this test; without it, the missing decoy
    // files above could simply mean that nothing ran.
    EXPECT_TRUE(std::filesystem::exists(tmp / "app" / "pyenv" / ".ready"));
}
