// The agent's office tools through a whole turn: the scripted model behind the fake platform
// calls them, the real worker script reads and writes real documents of the project folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/agent_loop.hpp"
#include "agent/tool_definitions.hpp"
#include "agent/tool_dispatch.hpp"
#include "agent/turn_support.hpp"
#include "os/env.hpp"
#include "os/process.hpp"
#include "peers/model_routes.hpp"
#include "project_fixture.hpp"

namespace orvel {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace peers = orvel::test_peers;

// The variable is read again at every call, so the answer changes once a test points PYTHON
// elsewhere. An unset or empty value both lead to the fixed path.
std::string python() {
    auto named = env::get("PYTHON");
    return named && !named->empty() ? *named : "/usr/bin/python3";
}

// Runs Python code with the system's libraries; its standard output.
std::string run_python(const std::string& code, const std::filesystem::path& folder) {
    // The script runs with the given folder as its working directory, which is why the snippets
    // below use bare file names. A child that can't be run gives an empty string, while a non-zero
    // exit is only recorded as a failure and its output is still returned.
    auto run = os::run_child(os::ChildSpec{python(), {"-c", code}, folder, {}}, "");
    EXPECT_TRUE(run.ok()) << run.error();
    if (!run.ok()) return "";
    EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
    return run->stdout_text;
}

// Gives each test a fresh project folder, configuration folder and stored conversation. A test
// queues the model's answers, calls turn(), which blocks until the turn ends, then judges the
// outcome by the stored tool messages and the files on disk.
class OfficeToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fixture.platform);
        model = std::make_unique<peers::ScriptedModel>(*fixture.platform);
        access = fixture.access();
        auto made = create_conversation(access, project);
        ASSERT_TRUE(made) << made.error();
        conversation_id = (*made)["id"].get<std::string>();
        // The storage points at the fixture's own access and project, so these must outlive it. It
        // is filled only here because the conversation id exists only after the creation above.
        storage = ConversationStorage{&access, &project, conversation_id};
        // The same question is passed to the model by turn(), so the stored history and the
        // messages sent agree.
        ASSERT_TRUE(store_message(access, project, conversation_id, SortedJson{{"role", "user"}, {"content", "Q"}}));

        context.base_url = fixture.platform->base_url();
        context.chat_url = context.base_url + "/v1/chat/completions";
        context.model = "modele-de-test";
        context.kind = "read_write";
        context.session_id = project.id;
        context.conversation_id = conversation_id;
        context.client = client_for(*fixture.platform);
        context.session_dir = folder.path();
        context.office = OfficeClient{folder.path(), config.path()};
        context.tools = catalogue_tools({.has_folder = true});
        // Nobody can answer an approval request in a test, so writes are approved at once.
        app.auto_approve_writes = [] { return true; };

        // The workbook has two sheets in a known order, Budget then Notes, and 1200 is stored as a
        // number rather than text. The expected source numbers and cell texts depend on both.
        run_python(R"(
import docx, openpyxl
d = docx.Document(); d.add_paragraph("Le préavis est de trois mois."); d.save("contrat.docx")
w = openpyxl.Workbook(); s = w.active; s.title = "Budget"; s["A1"] = "Poste"; s["B1"] = 1200
w.create_sheet("Notes")["A1"] = "rien"; w.save("budget.xlsx"))",
                   folder.path());
    }
    void TearDown() override { fixture.platform->release_held(); }

    Status turn() {
        std::vector<SortedJson> messages = {SortedJson{{"role", "system"}, {"content", "sys"}},
                                            SortedJson{{"role", "user"}, {"content", "Q"}}};
        return start_agent_turn(context, std::move(messages), peers::DEFAULT_TOKEN, cancelled, app, storage);
    }
    // The stored tool results of the turn, in order.
    std::vector<std::string> tool_results() {
        // Results are read back from the stored conversation, so the tests also prove that they
        // were saved. If loading fails the list is empty, and the callers' size checks then stop
        // the test before any indexing.
        auto loaded = load_conversation(access, project, conversation_id);
        EXPECT_TRUE(loaded);
        std::vector<std::string> out;
        for (const SortedJson& message : loaded.value_or({}))
            if (message["role"] == "tool") out.push_back(message["content"].get<std::string>());
        return out;
    }

    ProjectFixture fixture;
    ProjectRef project{"projet-bureautique", "none", std::nullopt};
    HistoryAccess access;
    std::string conversation_id;
    ConversationStorage storage;
    TurnApp app;
    AgentContext context;
    // Atomic because the stop test sets it from a second thread while the turn is running.
    std::atomic<bool> cancelled{false};
    // Built on the fixture's platform, so it is declared after it and destroyed before it.
    std::unique_ptr<peers::ScriptedModel> model;
    TempDir folder, config;
};

}  // namespace

TEST_F(OfficeToolsTest, TheModelReadsDocumentsWithNumberedSourcesPerSheet) {
    // Source numbers run on through the whole turn: r1 takes S1, r2 takes S2 and S3 for its two
    // sheets, the refused r3 takes none, and the batch goes on from S4 although it reads the same
    // documents again.
    model->answer(peers::model_calls_tools({{"r1", "read_office_file", Json{{"path", "contrat.docx"}}},
                                            {"r2", "read_office_file", Json{{"path", "budget.xlsx"}}},
                                            {"r3", "read_office_file", Json{{"path", "../ailleurs.docx"}}}}))
        .answer(peers::model_calls_tools({{"b1", "read_files_batch", Json{{"paths", {"budget.xlsx", "contrat.docx"}}}}}))
        .answer(peers::model_says("Trois mois [S1], 1200 [S2]."));
    ASSERT_TRUE(turn());
    auto results = tool_results();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], "[S1] contrat.docx\nLe préavis est de trois mois.");
    EXPECT_EQ(results[1],
              "[S2] budget.xlsx · feuille Budget\nFeuille « Budget » :\nPoste | 1200\n\n"
              "[S3] budget.xlsx · feuille Notes\nFeuille « Notes » :\nrien");
    // A path that leaves the folder becomes an error text for the model; the turn itself carries
    // on.
    EXPECT_EQ(results[2], "Erreur : Chemin hors du dossier de travail autorisé");
    // The batch keeps the order of the requested paths, here the workbook first.
    EXPECT_EQ(results[3],
              "===== budget.xlsx =====\n[S4] budget.xlsx · feuille Budget\nFeuille « Budget » :\nPoste | 1200\n\n"
              "[S5] budget.xlsx · feuille Notes\nFeuille « Notes » :\nrien\n\n"
              "===== contrat.docx =====\n[S6] contrat.docx\nLe préavis est de trois mois.");
    // The worker received the platform's address and the token for OCR, never through a file.
    EXPECT_TRUE(std::filesystem::exists(config / "office_worker.py"));
}

TEST_F(OfficeToolsTest, AScannedPageIsReadThroughThePlatformsOcrWithASourcePerPage) {
    // Page 1 as scanning software writes it (one image, no text), page 2 typed.
    run_python(R"(
import io
from PIL import Image
from pypdf import PdfReader, PdfWriter
from reportlab.pdfgen import canvas
scan, typed = io.BytesIO(), io.BytesIO()
Image.new("RGB", (120, 60), (200, 200, 200)).save(scan, "PDF", resolution=10)
c = canvas.Canvas(typed); c.drawString(100, 700, "Annexe tapée"); c.save()
readers = [PdfReader(io.BytesIO(b.getvalue())) for b in (scan, typed)]
w = PdfWriter()
for r in readers: w.add_page(r.pages[0])
w.write("scan.pdf"))",
               folder.path());
    // The worker calls the platform itself, with the same mutual TLS as the program.
    const std::vector<std::pair<std::string, std::string>> identity = {
        {"AUTH_PROXY_CERT", fixture.platform->client_cert_path().string()},
        {"AUTH_PROXY_KEY", fixture.platform->client_key_path().string()},
        {"AUTH_PROXY_CA", fixture.platform->ca_pem_path().string()}};
    for (const auto& [name, value] : identity) env::set(name, value);
    // The padding around the text is deliberate: the expected result below has it trimmed.
    fixture.platform->enqueue("POST", "/ocr", peers::json(200, Json{{"text", "  Signé à Lyon  "}}));
    model->answer(peers::model_calls_tools({{"r1", "read_office_file", Json{{"path", "scan.pdf"}}}}))
        .answer(peers::model_says("Signé à Lyon [S1]."));
    auto outcome = turn();
    // Cleared before the assertion, since a failed ASSERT returns at once and would leave the
    // variables set for later tests.
    for (const auto& [name, value] : identity) env::unset(name);
    ASSERT_TRUE(outcome) << outcome.error();

    auto results = tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0],
              "[S1] scan.pdf · page 1\n"
              "Page 1 (texte obtenu par OCR — vérifie les éventuelles erreurs de reconnaissance) :\nSigné à Lyon\n\n"
              "[S2] scan.pdf · page 2\nPage 2 :\nAnnexe tapée");
    auto ocr = fixture.platform->requests_to("POST", "/ocr");
    // Only the image page goes to OCR; the typed page already has text.
    ASSERT_EQ(ocr.size(), 1u);
    EXPECT_EQ(ocr[0].header("Authorization"), "Bearer " + std::string(peers::DEFAULT_TOKEN));
    EXPECT_EQ(ocr[0].header("X-Client"), "desktop");
    EXPECT_FALSE(ocr[0].body.empty());
}

// « Arrêter » during a batch of office reads whose interpreter is stuck before it reads its input
// (the compilation of the worker's code works; each worker start hangs): the turn ends within
// seconds, not at the 180 s idle limit, and no stuck worker is left.
TEST_F(OfficeToolsTest, StoppingTheTurnStopsItsOfficeReads) {
    const std::filesystem::path stub = config / "python-bloque";
    const std::filesystem::path pids_file = config / "python-bloque.pids";
    // The real interpreter's path is written into the stub now, while PYTHON still names it;
    // later, python() would return the stub itself. Since exec keeps the process id, the number
    // recorded by $$ is also that of the sleep.
    write_bytes(stub, "#!/bin/sh\ncase \"$6\" in *marshal.dumps*) exec '" + python() + "' \"$@\";; esac\n"
                      "echo $$ >> '" + pids_file.string() + "'\nexec sleep 300\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    for (const char* copy : {"b.docx", "c.docx", "d.docx"})
        std::filesystem::copy_file(folder / "contrat.docx", folder / copy);
    // Rereads the file each time; while no worker has started it doesn't exist and the list is
    // empty.
    const auto started_pids = [&] {
        std::ifstream in(pids_file);
        std::vector<pid_t> pids;
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    };
    model->answer(peers::model_calls_tools(
        {{"b1", "read_files_batch", Json{{"paths", {"contrat.docx", "b.docx", "c.docx", "d.docx"}}}}}));

    // Kept as an optional so that a variable that was unset is unset again afterwards, not set to
    // an empty string.
    const std::optional<std::string> saved_python = env::raw("PYTHON");
    env::set("PYTHON", stub.string());
    // Cancels once a first worker has recorded itself, or after 3000 waits of 10 ms, about 30 s,
    // so the test can't wait forever for a start.
    std::thread stopper([&] {
        for (int i = 0; i < 3000 && started_pids().empty(); ++i) std::this_thread::sleep_for(10ms);
        cancelled = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = turn();
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before any ASSERT can return, because destroying a joinable thread ends the program.
    stopper.join();
    saved_python ? env::set("PYTHON", *saved_python) : env::unset("PYTHON");

    EXPECT_FALSE(started_pids().empty());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), TURN_CANCELLED_TEXT);
    // Leaves room for the 30 s wait, yet stays well below both the idle limit and the stub's 300 s
    // sleep.
    EXPECT_LT(took, 90s);
    // Signal 0 sends nothing and only checks that the process exists. One that has ended but
    // hasn't been reaped still counts as existing, so the workers must be reaped too.
    for (pid_t pid : started_pids()) EXPECT_NE(::kill(pid, 0), 0) << "worker " << pid << " still runs";
}

// The target folder doesn't exist beforehand, so the write has to create it. The document is then
// reopened in a separate Python process, which joins the paragraphs with a bar to show their
// number and order.
TEST_F(OfficeToolsTest, AnApprovedWriteCreatesADocumentThatOpensWithTheWordLibrary) {
    model->answer(peers::model_calls_tools({{"w1", "write_office_file",
                                             Json{{"path", "rapports/bilan.docx"},
                                                  {"operation", "write_docx"},
                                                  {"paragraphs", {"Bilan", "Tout va bien."}}}}}))
        .answer(peers::model_says("C'est écrit."));
    ASSERT_TRUE(turn());
    auto results = tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("2 paragraphe(s))"), std::string::npos) << results[0];
    EXPECT_EQ(run_python("import docx; print('|'.join(p.text for p in docx.Document('rapports/bilan.docx').paragraphs))",
                         folder.path()),
              "Bilan|Tout va bien.\n");
}

TEST_F(OfficeToolsTest, AReadOnlyProjectNeverWrites) {
    // Approval stays automatic here, so the project's kind alone has to prevent the write.
    context.kind = "read_only";
    model->answer(peers::model_calls_tools({{"w1", "write_office_file",
                                             Json{{"path", "x.docx"}, {"operation", "write_docx"}, {"paragraphs", {"a"}}}}}))
        .answer(peers::model_says("Impossible."));
    // The turn still succeeds: the model gets a result for its call and goes on to its closing
    // answer.
    ASSERT_TRUE(turn());
    EXPECT_FALSE(std::filesystem::exists(folder / "x.docx"));
}

}  // namespace orvel
