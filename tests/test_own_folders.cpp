// The model's write tools against the program's own folders held inside a project's folder (a
// home folder chosen as the project), and the office write tool that is only ever a write.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "agent/tool_dispatch.hpp"
#include "documents/office_requests.hpp"
#include "os/atomic_file.hpp"
#include "os/env.hpp"
#include "os/process.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;
using orvel::testing_support::write_bytes;

namespace {

constexpr const char* OUTSIDE_OFFICE = "Chemin hors du dossier de travail autorisé";

std::string python() {
    auto named = env::get("PYTHON");
    return named && !named->empty() ? *named : "/usr/bin/python3";
}

// Every entry below `folder` (links not followed) with the content of each file.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != decltype(it)(); ++it) {
        const std::string name = std::filesystem::relative(it->path(), folder).string();
        if (it->is_symlink()) entries[name] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_regular_file()) entries[name] = read_whole_file(it->path()).value();
        else entries[name] = "[dir]";
    }
    return entries;
}

// A home folder chosen as the project's folder: it holds the configuration folder (with a link to
// it elsewhere in the project), and the runtime folder is named below it but not made yet.
class OwnFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_runtime_ = env::raw("ORVEL_RUNTIME_DIR");
        env::set("ORVEL_RUNTIME_DIR", (home / ".local" / "share" / "orvel").string());
        for (const char* file : {"history.db", "config.json", "office_worker.py", "pyenv/.ready",
                                 "pyenv/lib/site.py", "rag/projet.db"})
            write_bytes(config / file, std::string("contenu de ") + file);
        write_bytes(home / "notes.txt", "notes");
        std::filesystem::create_directory_symlink(config, home / "raccourci");
        AgentContext context;
        context.kind = "read_write";
        context.session_dir = home;
        context.config_dir = config;
        context.office = OfficeClient{home, config};
        turn = start_turn_state(std::move(context), "jeton");
    }
    void TearDown() override {
        if (saved_runtime_) env::set("ORVEL_RUNTIME_DIR", *saved_runtime_);
        else env::unset("ORVEL_RUNTIME_DIR");
    }
    ToolOutcome call(std::string_view name, const SortedJson& arguments) {
        return execute_tool_call(turn, name, arguments, [](const std::string&, const std::string&) {});
    }

    TempDir tmp;
    const std::filesystem::path home = tmp / "home";
    const std::filesystem::path config = home / ".config" / "orvel";
    TurnState turn;
    std::optional<std::string> saved_runtime_;
};

}  // namespace

TEST_F(OwnFoldersTest, TheModelsWritesIntoTheProgramsFoldersAreRefusedAndChangeNothing) {
    struct Case {
        const char* tool;
        SortedJson arguments;
    };
    const std::vector<Case> refused = {
        {"write_file", {{"path", ".config/orvel/config.json"}, {"content", "{}"}}},
        {"write_file", {{"path", ".config/orvel/history.db"}, {"content", "x"}, {"append", true}}},
        {"write_file", {{"path", "raccourci/office_worker.py"}, {"content", "x"}}},
        {"write_file", {{"path", ".config/./orvel/../orvel/pyenv/lib/evil.pth"}, {"content", "import os"}}},
        {"write_file", {{"path", ".local/share/orvel/python-runtime/v/.ready"}, {"content", "x"}}},
        {"create_directory", {{"path", ".config/orvel/rag/nouveau"}}},
        {"create_directory", {{"path", ".local/share/orvel"}}},
        {"move_file", {{"source", "notes.txt"}, {"destination", ".config/orvel/office_worker.py"}}},
        {"move_file", {{"source", "notes.txt"}, {"destination", "raccourci/__pycache__"}}},
        {"move_file", {{"source", ".config/orvel/history.db"}, {"destination", "h.db"}}},
        {"move_file", {{"source", ".config/orvel"}, {"destination", "ailleurs"}}},
        {"move_file", {{"source", ".config"}, {"destination", "ailleurs"}}},
        {"move_file", {{"source", "notes.txt"}, {"destination", ".local/share/orvel"}}},
    };
    const auto before = snapshot(home);
    for (const Case& c : refused) {
        auto outcome = call(c.tool, c.arguments);
        ASSERT_FALSE(outcome.ok()) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(outcome.error(), OUTSIDE_SESSION_DIR) << c.tool << " " << c.arguments.dump();
    }
    // The office writer refuses the same places before any worker starts.
    for (const char* path : {".config/orvel/pyenv/lib/rapport.docx", "raccourci/rapport.docx",
                             ".local/share/orvel/python-runtime/rapport.docx"}) {
        auto outcome = call("write_office_file", {{"path", path}, {"operation", "write_docx"}, {"paragraphs", {"a"}}});
        ASSERT_FALSE(outcome.ok()) << path;
        EXPECT_EQ(outcome.error(), OUTSIDE_OFFICE) << path;
    }
    EXPECT_EQ(snapshot(home), before);

    // The rest of the project stays writable, the folders beside the program's own included.
    ASSERT_TRUE(call("write_file", {{"path", ".config/autre/reglages.ini"}, {"content", "a=1"}}).ok());
    ASSERT_TRUE(call("write_file", {{"path", ".local/share/autre.txt"}, {"content", "x"}}).ok());
    ASSERT_TRUE(call("move_file", {{"source", "notes.txt"}, {"destination", "raccourci-notes.txt"}}).ok());
    EXPECT_EQ(read_whole_file(home / ".config" / "autre" / "reglages.ini").value(), "a=1");

    // A project folder inside the configuration folder has nothing the model may write.
    turn.context.session_dir = config / "rag";
    turn.context.office = OfficeClient{config / "rag", config};
    EXPECT_EQ(call("write_file", {{"path", "a.txt"}, {"content", "x"}}).error(), OUTSIDE_SESSION_DIR);
    EXPECT_FALSE(std::filesystem::exists(config / "rag" / "a.txt"));
}

// A read sent through the write tool, with the address of this test's own server for the OCR of a
// scanned PDF: refused before anything runs, nothing reaches the server, the PDF is unchanged.
TEST_F(OwnFoldersTest, AReadThroughTheWriteToolIsRefusedAndSendsNothing) {
    const std::filesystem::path scan = home / "scan.pdf";
    auto made = os::run_child(
        os::ChildSpec{python(),
                      {"-c", R"(import sys
from PIL import Image
from reportlab.pdfgen import canvas
Image.new("RGB", (200, 100), "white").save(sys.argv[1] + ".png")
page = canvas.Canvas(sys.argv[1])
page.drawImage(sys.argv[1] + ".png", 50, 500, 200, 100)
page.showPage()
page.save()
)",
                       scan.string()},
                      std::nullopt,
                      {}},
        "");
    ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->stderr_text : made.error());
    const std::string pdf = read_whole_file(scan).value();

    httplib::Server server;
    std::atomic<int> requests{0};
    server.Post(".*", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_content(R"({"text": "secret"})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // stop() needs it
    const std::string address = "http://127.0.0.1:" + std::to_string(port);

    for (const char* operation : {"read", "index_chunks"}) {
        auto outcome = call("write_office_file",
                            {{"path", "scan.pdf"}, {"operation", operation}, {"gateway_url", address}, {"auth_token", "x"}});
        ASSERT_FALSE(outcome.ok()) << operation;
        EXPECT_EQ(outcome.error(), "operation bureautique inconnue") << operation;
    }
    server.stop();
    serving.join();
    EXPECT_EQ(requests.load(), 0);
    EXPECT_EQ(read_whole_file(scan).value(), pdf);
}
