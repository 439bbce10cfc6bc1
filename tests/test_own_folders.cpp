// Every writer of project files (the model's write tools, the office write tool, the gateway and
// the loopback file service) against the program's own folders held inside a project's folder (a
// home folder chosen as the project): the configuration folder, the runtime folder not made yet
// and the install root of a self-updating install.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "agent/tool_dispatch.hpp"
#include "documents/office_requests.hpp"
#include "files/gateway_client.hpp"
#include "files/own_folders.hpp"
#include "files/server.hpp"
#include "gateway_peer.hpp"
#include "os/atomic_file.hpp"
#include "os/env.hpp"
#include "os/process.hpp"
#include "test_pki.hpp"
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

// A home folder chosen as the project's folder: it holds the configuration folder (with links to
// it and to its files elsewhere in the project, one of them moved in, and a hard link to
// config.json), the install root of a self-updating install, and the runtime folder is named
// below it but not made yet. The start-up names the configuration folder, the runtime folder and
// the install root as the program's own; here the test names them.
class OwnFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_runtime_ = env::raw("ORVEL_RUNTIME_DIR");
        env::set("ORVEL_RUNTIME_DIR", runtime.string());
        for (const char* file : {"history.db", "office_worker.py", "pyenv/.ready", "pyenv/lib/site.py", "rag/projet.db"})
            write_bytes(config / file, std::string("contenu de ") + file);
        write_bytes(config / "config.json", CONFIG_TEXT);
        write_bytes(home / "notes.txt", "notes");
        std::filesystem::create_directory_symlink(config, home / "raccourci");
        std::filesystem::create_symlink(config / "config.json", home / "lien-config.json");
        std::filesystem::create_hard_link(config / "config.json", home / "copie-config.json");
        std::filesystem::create_hard_link(config / "config.json", home / "copie-config.docx");
        // A link made elsewhere, then moved into the project.
        std::filesystem::create_directories(tmp / "ailleurs");
        std::filesystem::create_directory_symlink(config, tmp / "ailleurs" / "lien");
        std::filesystem::rename(tmp / "ailleurs" / "lien", home / "deplace");
        write_bytes(install / "versions" / "0.0.62" / "bin" / "orvel-desktopapp", "programme");
        std::filesystem::create_directory_symlink("versions/0.0.62", install / "current");
        // What the model may build elsewhere in the project to move into place.
        write_bytes(home / "construit" / "share" / "orvel" / "python-runtime" / "v" / ".ready", "x");
        name_program_folders({config, runtime, install});
        AgentContext context;
        context.kind = "read_write";
        context.session_dir = home;
        context.config_dir = config;
        context.office = OfficeClient{home, config};
        turn = start_turn_state(std::move(context), "jeton");
    }
    void TearDown() override {
        name_program_folders({});
        if (saved_runtime_) env::set("ORVEL_RUNTIME_DIR", *saved_runtime_);
        else env::unset("ORVEL_RUNTIME_DIR");
    }
    ToolOutcome call(std::string_view name, const SortedJson& arguments) {
        return execute_tool_call(turn, name, arguments, [](const std::string&, const std::string&) {});
    }

    static constexpr const char* CONFIG_TEXT = R"({"AUTH_PROXY_URL": "https://plateforme.example"})";

    TempDir tmp;
    const std::filesystem::path home = std::filesystem::canonical(tmp.path()) / "home";
    const std::filesystem::path config = home / ".config" / "orvel";
    const std::filesystem::path runtime = home / ".local" / "share" / "orvel";
    const std::filesystem::path install = home / "opt" / "orvel";
    TurnState turn;
    std::optional<std::string> saved_runtime_;
};

// The program's files and folders, each reached by another route from the project folder.
const std::vector<std::string> PROGRAM_PLACES = {
    ".config/orvel/config.json",                       // by its name
    ".config/./orvel/../orvel/config.json",            // spelled otherwise
    "raccourci/config.json",                           // through a link to the folder
    "deplace/config.json",                             // through a link moved into the project
    "lien-config.json",                                // a link to the file
    "copie-config.json",                               // a hard link to the file
    ".config/orvel/nouveau/x.txt",                     // a new folder inside
    ".local/share/orvel/python-runtime/v/.ready",      // the runtime folder, not made yet
    "opt/orvel/versions/0.0.62/bin/orvel-desktopapp",  // the install root
    "opt/orvel/current/bin/orvel-desktopapp",          // through its `current` link
    "opt/orvel/versions/0.0.63/bin/orvel-desktopapp",  // a version of its own making
};

// Places beside the program's folders, which every writer may write.
const std::vector<std::string> PLACES_BESIDE = {".config/autre/reglages.ini", ".local/share/autre.txt",
                                                "opt/autre/notes.txt"};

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
    std::vector<Case> every_route = refused;
    for (const std::string& path : PROGRAM_PLACES)
        for (bool append : {false, true})
            every_route.push_back({"write_file", {{"path", path}, {"content", "} texte du modèle"}, {"append", append}}});
    const auto before = snapshot(home);
    for (const Case& c : every_route) {
        auto outcome = call(c.tool, c.arguments);
        ASSERT_FALSE(outcome.ok()) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(outcome.error(), OUTSIDE_SESSION_DIR) << c.tool << " " << c.arguments.dump();
    }
    // The office writer refuses the same places before any worker starts.
    for (const char* path : {".config/orvel/pyenv/lib/rapport.docx", "raccourci/rapport.docx",
                             ".local/share/orvel/python-runtime/rapport.docx", "copie-config.docx",
                             "opt/orvel/current/rapport.docx"}) {
        auto outcome = call("write_office_file", {{"path", path}, {"operation", "write_docx"}, {"paragraphs", {"a"}}});
        ASSERT_FALSE(outcome.ok()) << path;
        EXPECT_EQ(outcome.error(), OUTSIDE_OFFICE) << path;
    }
    EXPECT_EQ(snapshot(home), before);
    EXPECT_EQ(read_whole_file(config / "config.json").value(), CONFIG_TEXT);

    // The rest of the project stays writable, the folders beside the program's own included.
    for (const std::string& path : PLACES_BESIDE)
        ASSERT_TRUE(call("write_file", {{"path", path}, {"content", "a=1"}}).ok()) << path;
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

// The model may make the parents of the runtime folder, one by one, but no rename puts a folder
// built elsewhere in the place of the runtime folder, of one of its parents not made yet, or of an
// empty parent already made (the moved folder would bring the runtime folder with it).
TEST_F(OwnFoldersTest, NoRenameMakesOneOfTheProgramsFolders) {
    auto move = [&](const char* source, const char* destination) {
        return call("move_file", {{"source", source}, {"destination", destination}});
    };
    auto expect_refused = [&](const char* source, const char* destination) {
        auto outcome = move(source, destination);
        ASSERT_FALSE(outcome.ok()) << source << " -> " << destination;
        EXPECT_EQ(outcome.error(), OUTSIDE_SESSION_DIR) << source << " -> " << destination;
    };
    const auto built = snapshot(home / "construit");
    expect_refused("construit", ".local");
    ASSERT_TRUE(call("create_directory", {{"path", ".local"}}).ok());
    expect_refused("construit", ".local");
    expect_refused("construit/share", ".local/share");
    ASSERT_TRUE(call("create_directory", {{"path", ".local/share"}}).ok());
    expect_refused("construit/share", ".local/share");
    expect_refused("construit/share/orvel", ".local/share/orvel");
    expect_refused("construit", "opt/orvel/versions/0.0.63");
    expect_refused("construit", "opt/orvel/current");
    EXPECT_EQ(snapshot(home / "construit"), built);
    EXPECT_TRUE(std::filesystem::is_empty(home / ".local" / "share"));
    EXPECT_EQ(std::filesystem::read_symlink(install / "current"), "versions/0.0.62");

    // Elsewhere the same folder moves.
    ASSERT_TRUE(move("construit", "construit-2").ok());
    EXPECT_EQ(snapshot(home / "construit-2"), built);
}

namespace {

constexpr auto WAIT = std::chrono::milliseconds(20000);  // generous: only a hung client runs into it

// The project folder as the gateway and the loopback service find it.
WorkingDirCell cell_of(const std::filesystem::path& folder) {
    auto cell = std::make_shared<Guarded<std::optional<std::filesystem::path>>>();
    cell->set(folder);
    return cell;
}

Json write_request(const std::string& method, const std::string& path) {
    Json params = Json::object();
    params["path"] = path;
    if (method == "write" || method == "/write") params["content"] = "} texte de la plateforme";
    else params["paragraphs"] = Json::array({"texte de la plateforme"});
    return params;
}

}  // namespace

TEST_F(OwnFoldersTest, TheGatewaysWritesIntoTheProgramsFoldersAreRefusedAndChangeNothing) {
    TempDir certificates;
    auto pki = test_peers::make_test_pki(certificates.path());
    ASSERT_TRUE(pki) << pki.error();
    auto peer = test_peers::GatewayPeer::start({pki->server_cert, pki->server_key, pki->ca_cert});
    ASSERT_TRUE(peer) << peer.error();
    GatewayOptions options;
    options.retry_delay = std::chrono::milliseconds(50);
    options.log = [](const std::string&) {};
    auto client = GatewayClient::start(
        {(*peer)->url(), pki->client.cert.string(), pki->client.key.string(), pki->ca_cert.string()}, cell_of(home),
        options);
    ASSERT_TRUE((*peer)->accept_client(WAIT)) << "the client did not connect";

    int next_id = 0;
    auto ask = [&](const std::string& method, const std::string& path) {
        const std::string id = std::to_string(++next_id);
        Json request = Json::object();
        request["id"] = id;
        request["method"] = method;
        request["params"] = write_request(method, path);
        auto reply = (*peer)->request(dump_json(request), WAIT);
        return std::make_pair(id, reply ? *reply : "<" + reply.error() + ">");
    };
    const auto before = snapshot(home);
    for (const std::string& path : PROGRAM_PLACES)
        for (const char* method : {"write", "write_docx"}) {
            auto [id, reply] = ask(method, path);
            EXPECT_EQ(reply, R"({"id":")" + id + R"(","error":")" + OUTSIDE_OFFICE + R"("})") << method << " " << path;
        }
    EXPECT_EQ(snapshot(home), before);
    EXPECT_EQ(read_whole_file(config / "config.json").value(), CONFIG_TEXT);

    for (const std::string& path : PLACES_BESIDE) {
        auto [id, reply] = ask("write", path);
        EXPECT_EQ(reply, R"({"id":")" + id + R"(","result":{"ok":true}})") << path;
    }
    client->stop();
}

TEST_F(OwnFoldersTest, TheLoopbackServicesWritesIntoTheProgramsFoldersAreRefusedAndChangeNothing) {
    const std::string token = "jeton-local";
    auto started = start_local_service(LOCAL_SERVICE_HOST, 0, token, cell_of(home));
    ASSERT_TRUE(started.service) << started.error_text;
    httplib::Client client(LOCAL_SERVICE_HOST, started.service->port());
    auto post = [&](const std::string& route, const std::string& path) {
        auto result = client.Post(route, {{"Authorization", "Bearer " + token}}, dump_json(write_request(route, path)),
                                  "application/json");
        return result ? std::make_pair(result->status, result->body)
                      : std::make_pair(0, httplib::to_string(result.error()));
    };
    const auto before = snapshot(home);
    const std::string refused = dump_json(Json{{"error", OUTSIDE_OFFICE}});
    for (const std::string& path : PROGRAM_PLACES)
        for (const char* route : {"/write", "/write_docx"})
            EXPECT_EQ(post(route, path), std::make_pair(400, refused)) << route << " " << path;
    EXPECT_EQ(snapshot(home), before);
    EXPECT_EQ(read_whole_file(config / "config.json").value(), CONFIG_TEXT);

    for (const std::string& path : PLACES_BESIDE)
        EXPECT_EQ(post("/write", path), std::make_pair(200, std::string(R"({"ok":true})"))) << path;
    started.service->stop();
}
