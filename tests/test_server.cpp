// The loopback file service over real HTTP on an ephemeral port of 127.0.0.1, against a
// temporary project folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "os/fakes/scripted_dialogs.hpp"
#include "files/server.hpp"
#include "test_support.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_bytes;

const std::string TOKEN = "s3cret-t0ken";


std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Reply {
    int status = 0;
    std::string body;
    std::string content_type;
    std::string challenge;
};

std::string error_body(const std::string& text) { return dump_json(Json{{"error", text}}); }

// A running service on a free port, with its own working-folder cell.
class Service {
public:
    explicit Service(std::optional<std::string> token = TOKEN, LocalServiceLimits limits = {})
        : cell_(std::make_shared<Guarded<std::optional<fs::path>>>()) {
        auto started = start_local_service(LOCAL_SERVICE_HOST, 0, std::move(token), cell_, limits);
        EXPECT_TRUE(started.service) << started.error_text;
        service_ = std::move(started.service);
    }

    WorkingDirCell cell() const { return cell_; }
    int port() const { return service_->port(); }
    LocalService& service() { return *service_; }

    Reply send(const std::string& method, const std::string& target, const std::string& body = "",
               httplib::Headers headers = {}) {
        httplib::Client client(LOCAL_SERVICE_HOST, port());
        client.set_url_encode(false);  // targets go out exactly as written
        httplib::Result result(nullptr, httplib::Error::Unknown);
        if (method == "GET")
            result = client.Get(target, headers);
        else if (method == "POST")
            result = client.Post(target, headers, body, "application/json");
        else if (method == "PUT")
            result = client.Put(target, headers, body, "application/json");
        else if (method == "DELETE")
            result = client.Delete(target, headers);
        Reply reply;
        if (!result) {
            ADD_FAILURE() << method << " " << target << ": " << httplib::to_string(result.error());
            return reply;
        }
        reply.status = result->status;
        reply.body = result->body;
        reply.content_type = result->get_header_value("Content-Type");
        reply.challenge = result->get_header_value("WWW-Authenticate");
        return reply;
    }

    Reply get(const std::string& target) { return send("GET", target); }
    Reply post(const std::string& target, const std::string& body, const std::string& token = TOKEN) {
        return send("POST", target, body, {{"Authorization", "Bearer " + token}});
    }

private:
    WorkingDirCell cell_;
    std::unique_ptr<LocalService> service_;
};

// A project folder with a few files, links and an outside folder beside it.
class LocalServiceTest : public ::testing::Test {
protected:
    TempDir temp;
    fs::path project = fs::canonical(temp.path()) / "projet";
    fs::path outside = fs::canonical(temp.path()) / "dehors";
    Service service;

    void SetUp() override {
        write_bytes(project / "b.txt", "bee");
        write_bytes(project / "empty.txt", "");
        write_bytes(project / "sub" / "c.txt", "see");
        write_bytes(project / "a+b" / "x", "x");
        write_bytes(project / "bad.bin", std::string("\xff\xfe", 2));
        fs::create_directories(project / "vide");
        write_bytes(outside / "secret.txt", "secret");
        fs::create_directory_symlink(outside, project / "link_out");
        fs::create_symlink(outside / "secret.txt", project / "file_out");
        fs::create_symlink(project / "b.txt", project / "link_in");
        service.cell()->set(project);
    }
};

// ---- reading ----------------------------------------------------------------------------------

TEST_F(LocalServiceTest, StatusNamesTheFolderOrNull) {
    Reply open = service.get("/status");
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.body, dump_json(Json{{"working_dir", project.string()}, {"port", 8765}}));
    EXPECT_EQ(open.content_type, "application/json; charset=utf-8");

    service.cell()->set(std::nullopt);
    EXPECT_EQ(service.get("/status").body, R"({"working_dir":null,"port":8765})");
}

TEST_F(LocalServiceTest, ListAndReadFollowTheQueryRules) {
    const std::string root_names =
        R"(["a+b","b.txt","bad.bin","empty.txt","file_out","link_in","link_out","sub","vide"])";
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const std::string outside_error = error_body("Chemin hors du dossier de travail autorisé");
    const std::vector<Case> cases = {
        {"/list", 200, root_names},
        {"/list?path=", 200, root_names},
        {"/list?path=.", 200, root_names},
        {"/list?x&path=sub", 200, root_names},  // a pair without "=" ends the search
        {"/list?path=%FF", 200, root_names},    // not UTF-8 once decoded: the default applies
        {"/list?other=1&path=sub&path=vide", 200, R"(["c.txt"])"},
        {"/list?path=a+b", 200, R"(["x"])"},  // "+" is not a space
        {"/list?path=vide", 200, "[]"},
        {"/list?path=sub%2F..%2Fsub", 200, R"(["c.txt"])"},
        {"/list?path=..", 400, outside_error},
        {"/list?path=link_out", 400, outside_error},
        {"/list?path=b.txt", 400, error_body("Not a directory (os error 20)")},
        {"/read?path=b.txt", 200, R"({"content":"bee"})"},
        {"/read?path=a%2F..%2Fb.txt", 200, R"({"content":"bee"})"},
        {"/read?path=sub%5Cc.txt", 200, R"({"content":"see"})"},
        {"/read?path=link_in", 200, R"({"content":"bee"})"},  // a link to a place inside is followed
        {"/read?path=empty.txt", 200, R"({"content":""})"},
        {"/read?path=..%2Fx.txt", 400, outside_error},
        {"/read?path=..%2Fdehors%2Fsecret.txt", 400, outside_error},
        {"/read?path=%2Fetc%2Fpasswd", 400, outside_error},
        {"/read?path=" + httplib::detail::encode_query_param((project / "b.txt").string()), 400, outside_error},
        {"/read?path=C:%5Cproj%5Cb.txt", 400, outside_error},
        {"/read?path=%5C%5Cserver%5Cshare%5Cb.txt", 400, outside_error},
        {"/read?path=link_out%2Fsecret.txt", 400, outside_error},
        {"/read?path=file_out", 400, outside_error},
        {"/read", 400, error_body("Is a directory (os error 21)")},
        {"/read?path=missing.txt", 400, error_body("No such file or directory (os error 2)")},
        {"/read?path=bad.bin", 400, error_body("stream did not contain valid UTF-8")},
        {"/read_docx?path=link_out%2Fsecret.txt", 400, outside_error},
    };
    for (const auto& c : cases) {
        Reply reply = service.get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
}

TEST_F(LocalServiceTest, ReadDocxOfSomethingElseSaysSo) {
    Reply reply = service.get("/read_docx?path=b.txt");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body.rfind(R"({"error":"docx illisible : )", 0), 0u) << reply.body;
}

TEST_F(LocalServiceTest, EachRequestTakesTheCurrentFolder) {
    service.cell()->set(project / "sub");
    EXPECT_EQ(service.get("/list").body, R"(["c.txt"])");
    service.cell()->set(std::nullopt);
    for (std::string target : {"/list", "/read?path=b.txt", "/read_docx?path=d.docx"}) {
        Reply reply = service.get(target);
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_EQ(reply.body, error_body("no_working_dir")) << target;
    }
    Reply write = service.post("/write", R"({"path":"n.txt","content":"x"})");
    EXPECT_EQ(write.status, 400);
    EXPECT_EQ(write.body, error_body("no_working_dir"));
    // A refused token is answered before the folder is looked at.
    EXPECT_EQ(service.post("/write", R"({"path":"n.txt","content":"x"})", "wrong").status, 401);
}

TEST_F(LocalServiceTest, UnknownRoutesAndMethodsAreNotFound) {
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/status/"}, {"GET", "/STATUS"}, {"GET", "/"}, {"GET", "/write"}, {"PUT", "/write"},
             {"DELETE", "/status"}, {"POST", "/status"}, {"POST", "/elsewhere"}, {"POST", "/write/"}}) {
        Reply reply = service.send(method, target, R"({"path":"p.txt","content":"x"})");  // no token
        EXPECT_EQ(reply.status, 404) << method << " " << target;
        EXPECT_EQ(reply.body, error_body("not_found")) << method << " " << target;
        EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
    }
    EXPECT_FALSE(fs::exists(project / "p.txt"));
}

// ---- the write token --------------------------------------------------------------------------

TEST(LocalServiceToken, WritesNeedExactlyOneMatchingBearerHeader) {
    TempDir temp;
    const std::string body = R"({"path":"t.txt","content":"x"})";
    struct Case {
        std::string name;
        std::optional<std::string> configured;
        httplib::Headers headers;
        int status;
    };
    const std::string right = "Bearer " + TOKEN;
    const std::vector<Case> cases = {
        {"unset token", std::nullopt, {{"Authorization", "Bearer "}}, 401},
        {"empty token", "", {{"Authorization", "Bearer "}}, 401},
        {"blank token", " \t ", {{"Authorization", "Bearer  \t "}}, 401},
        {"ideographic-space token", "\u3000", {{"Authorization", "Bearer \u3000"}}, 401},
        {"no header", TOKEN, {}, 401},
        {"wrong token", TOKEN, {{"Authorization", "Bearer wrong"}}, 401},
        {"token prefix", TOKEN, {{"Authorization", right.substr(0, right.size() - 1)}}, 401},
        {"token and more", TOKEN, {{"Authorization", right + "x"}}, 401},
        {"lower-case scheme", TOKEN, {{"Authorization", "bearer " + TOKEN}}, 401},
        {"two spaces", TOKEN, {{"Authorization", "Bearer  " + TOKEN}}, 401},
        {"bare token", TOKEN, {{"Authorization", TOKEN}}, 401},
        {"two right headers", TOKEN, {{"Authorization", right}, {"Authorization", right}}, 401},
        {"right header", TOKEN, {{"Authorization", right}}, 200},
        {"lower-case header name", TOKEN, {{"authorization", right}}, 200},
        {"token with a leading space kept", " padded", {{"Authorization", "Bearer  padded"}}, 200},
        {"token is not trimmed", " padded", {{"Authorization", "Bearer padded"}}, 401},
    };
    for (const auto& c : cases) {
        Service service(c.configured);
        service.cell()->set(temp.path());
        fs::remove(temp / "t.txt");
        Reply reply = service.send("POST", "/write", body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(reply.body, error_body("unauthorized")) << c.name;
            EXPECT_EQ(reply.challenge, "Bearer") << c.name;
            EXPECT_FALSE(fs::exists(temp / "t.txt")) << c.name;
        } else {
            EXPECT_EQ(reply.body, R"({"ok":true})") << c.name;
            EXPECT_EQ(file_text(temp / "t.txt"), "x") << c.name;
        }
    }
}

TEST(LocalServiceToken, RefusalComesBeforeTheBodyIsLookedAt) {
    Service service;
    TempDir temp;
    service.cell()->set(temp.path());
    Reply reply = service.post("/write_docx", std::string("\xff not json", 10), "wrong");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, error_body("unauthorized"));
}

// ---- writing ----------------------------------------------------------------------------------

TEST_F(LocalServiceTest, WriteCreatesFoldersAndReplacesFiles) {
    const std::string text = "ligne 1\r\nligne « 2 »\n";
    Reply reply = service.post("/write", dump_json(Json{{"path", "d1/d2/f.txt"}, {"content", text}}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(file_text(project / "d1" / "d2" / "f.txt"), text);

    // A shorter text replaces the file whole; the array form is the same body; unknown keys pass.
    EXPECT_EQ(service.post("/write", R"(["d1/d2/f.txt","court"])").status, 200);
    EXPECT_EQ(file_text(project / "d1" / "d2" / "f.txt"), "court");
    EXPECT_EQ(service.post("/write", R"({"extra":1,"content":"c","path":"b.txt"} )").status, 200);
    EXPECT_EQ(file_text(project / "b.txt"), "c");
    // Through a link to a file inside the folder, the target is written.
    EXPECT_EQ(service.post("/write", R"({"path":"link_in","content":"via"})").status, 200);
    EXPECT_EQ(file_text(project / "b.txt"), "via");
}

TEST_F(LocalServiceTest, WritesOutsideTheFolderAreRefused) {
    const std::string outside_error = error_body("Chemin hors du dossier de travail autorisé");
    for (const std::string& path : std::vector<std::string>{"../dehors/w.txt", "../w.txt", (outside / "w.txt").string(), "/tmp/w.txt",
                             "link_out/w.txt", "link_out/new/w.txt", "file_out", "C:\\w.txt"}) {
        Reply text = service.post("/write", dump_json(Json{{"path", path}, {"content", "x"}}));
        EXPECT_EQ(text.status, 400) << path;
        EXPECT_EQ(text.body, outside_error) << path;
        Reply docx = service.post("/write_docx", dump_json(Json{{"path", path}, {"paragraphs", Json::array({"x"})}}));
        EXPECT_EQ(docx.status, 400) << path;
        EXPECT_EQ(docx.body, outside_error) << path;
    }
    EXPECT_EQ(file_text(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "w.txt"));
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(temp.path() / "w.txt"));
}

TEST_F(LocalServiceTest, BadBodiesAreRefusedWithTheReadersText) {
    struct Case {
        std::string route, body, expected_start, mentions;
    };
    const std::vector<Case> cases = {
        {"/write", R"({"path":"p.txt"})", "json invalide : ", "missing field `content`"},
        {"/write", R"({"content":"x"})", "json invalide : ", "missing field `path`"},
        {"/write", R"({"path":"p.txt","content":"x","path":"q.txt"})", "json invalide : ", "duplicate field `path`"},
        {"/write", R"({"path":"p.txt","content":5})", "json invalide : ", "invalid type"},
        {"/write", R"({"path":"p.txt","content":"x"} x)", "json invalide : ", "line 1"},
        {"/write", R"(["p.txt"])", "json invalide : ", "invalid length 1"},
        {"/write", R"("p.txt")", "json invalide : ", "invalid type"},
        {"/write", "", "json invalide : ", "line 1"},
        {"/write", std::string("{\"path\":\"p.txt\",\"content\":\"\xff\"}"), "lecture du corps impossible : ",
         "UTF-8"},
        {"/write_docx", R"({"path":"p.docx","paragraphs":"x"})", "json invalide : ", "expected a sequence"},
        {"/write_docx", R"({"path":"p.docx","paragraphs":["a",1]})", "json invalide : ", "invalid type"},
        {"/write_docx", R"({"path":"p.docx"})", "json invalide : ", "missing field `paragraphs`"},
    };
    for (const auto& c : cases) {
        Reply reply = service.post(c.route, c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        auto parsed = parse_json(reply.body);
        ASSERT_TRUE(parsed) << reply.body;
        std::string text = parsed->value("error", "");
        EXPECT_EQ(text.rfind(c.expected_start, 0), 0u) << text;
        EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    }
    EXPECT_FALSE(fs::exists(project / "p.txt"));
    EXPECT_FALSE(fs::exists(project / "p.docx"));
}

TEST_F(LocalServiceTest, WordDocumentsRoundTrip) {
    Reply written = service.post(
        "/write_docx", dump_json(Json{{"path", "docs/neuf/rapport.docx"}, {"paragraphs", Json::array({"Titre", "", "a < b & c"})}}));
    EXPECT_EQ(written.status, 200);
    EXPECT_EQ(written.body, R"({"ok":true})");
    Reply read = service.get("/read_docx?path=docs%2Fneuf%2Frapport.docx");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, dump_json(Json{{"content", "Titre\n\na < b & c"}}));

    // Replacing it keeps one document with the new paragraphs.
    EXPECT_EQ(service.post("/write_docx", R"(["docs/neuf/rapport.docx",["seul"]])").status, 200);
    EXPECT_EQ(service.get("/read_docx?path=docs%2Fneuf%2Frapport.docx").body, R"({"content":"seul"})");
    EXPECT_EQ(service.get("/list?path=docs%2Fneuf").body, R"(["rapport.docx"])");
}

// ---- the listener -----------------------------------------------------------------------------

TEST(LocalServiceListener, ASecondBindOfThePortIsRefused) {
    Service first;
    auto second = start_local_service(LOCAL_SERVICE_HOST, first.port(), TOKEN, first.cell());
    EXPECT_FALSE(second.service);
    EXPECT_EQ(second.error_number, EADDRINUSE);
    EXPECT_EQ(second.error_text, "Address already in use (os error 98)");
    // The first one keeps serving.
    EXPECT_EQ(first.get("/status").status, 200);
}

TEST(LocalServiceListener, StopEndsTheServiceAndFreesThePort) {
    Service service;
    const int port = service.port();
    service.service().stop();
    httplib::Client client(LOCAL_SERVICE_HOST, port);
    client.set_connection_timeout(1, 0);
    EXPECT_FALSE(client.Get("/status"));
    auto again = start_local_service(LOCAL_SERVICE_HOST, port, std::nullopt, service.cell());
    EXPECT_TRUE(again.service) << again.error_text;
}

TEST(LocalServiceListener, FailureToStartIsToldInAWarningDialog) {
    struct Case {
        int error_number;
        std::string error_text, message;
    };
    const std::vector<Case> cases = {
        {EADDRINUSE, "Address already in use (os error 98)",
         "Une autre instance de l'application est déjà lancée.\n\nCette fenêtre va se fermer : utilisez "
         "l'instance déjà ouverte."},
        {EACCES, "Permission denied (os error 13)",
         "Impossible de démarrer le serveur local de l'application (port 8765) : Permission denied (os error "
         "13)\n\nL'application va se fermer."},
    };
    for (const auto& c : cases) {
        os::ScriptedDialogs dialogs;
        LocalServiceStart failure;
        failure.error_number = c.error_number;
        failure.error_text = c.error_text;
        ::testing::internal::CaptureStderr();
        report_local_service_failure(8765, failure, dialogs);
        std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged, "[orvel-deskapp] impossible de démarrer le serveur local (port 8765) : " + c.error_text + "\n");
        auto shown = dialogs.shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].kind, "message");
        EXPECT_EQ(shown[0].title, "Impossible de démarrer");
        EXPECT_EQ(shown[0].message, c.message);
        EXPECT_EQ(shown[0].buttons, std::vector<std::string>{"OK"});
    }
}

TEST(LocalServiceQuery, PathParameterRules) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/read", std::nullopt},
        {"/read?", std::nullopt},
        {"/read?path=", ""},
        {"/read?path=a%2fb%2Fc", "a/b/c"},
        {"/read?path=100%", "100%"},
        {"/read?path=%zz%4", "%zz%4"},
        {"/read?path=a+b", "a+b"},
        {"/read?path=%C3%A9t%C3%A9", "été"},
        {"/read?path=%FF", std::nullopt},
        {"/read?&path=x", std::nullopt},  // the empty first pair has no "="
        {"/read?a=1&path=x&path=y", "x"},
        {"/read?Path=x", std::nullopt},
        {"/read?path%3D=x", std::nullopt},
        {"/read?path=a=b", "a=b"},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(parse_path_query(target), expected) << target;
}

// ---- Standing up to hostile clients ----------------------------------------------------------

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw TCP connection to the service, for clients no HTTP library would be.
class RawClient {
public:
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, LOCAL_SERVICE_HOST, &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    // True once the server has closed the connection (after any reply), within `wait`.
    bool closed_within(std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        char buffer[4096];
        while (Clock::now() < until) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            received_.append(buffer, static_cast<size_t>(n));
        }
        return false;
    }
    const std::string& received() const { return received_; }

private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

// A GET over a raw socket whose receive buffer is kept small, so that the service can run ahead
// of this client by no more than its own send buffer, and whose reading pace the test sets.
class PacedRead {
public:
    PacedRead(int port, const std::string& target) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        int small = 64 << 10;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval patience{60, 0};  // a test never hangs on a service that stopped sending
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, LOCAL_SERVICE_HOST, &address.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return;
        read_head();
    }
    ~PacedRead() { ::close(fd_); }
    PacedRead(const PacedRead&) = delete;
    PacedRead& operator=(const PacedRead&) = delete;

    int status() const { return status_; }
    std::optional<std::size_t> announced() const { return announced_; }
    // Every byte of the body arrived and no more.
    bool complete() const { return ended_ && announced_ && received_ == *announced_; }
    std::size_t received() const { return received_; }
    const std::string& body() const { return body_; }
    bool ended() const { return ended_; }

    // Reads up to `bytes` of the body, at most `piece` at a time with `pause` after each, or up
    // to the connection's end. Each piece goes to `sink` when given, else is kept in body().
    void read_body(std::size_t bytes, std::size_t piece = 64 << 10, std::chrono::milliseconds pause = 0ms,
                   const std::function<void(std::string_view)>& sink = nullptr) {
        std::string buffer(piece, '\0');
        for (std::size_t taken = 0; taken < bytes && !ended_;) {
            std::string_view got = take(std::min(piece, bytes - taken), buffer);
            taken += got.size();
            if (sink) sink(got);
            else body_.append(got);
            if (pause > 0ms) std::this_thread::sleep_for(pause);
        }
    }
    void read_to_end() { read_body(SIZE_MAX); }

private:
    // Bytes of the body: first those read with the head, then from the socket.
    std::string_view take(std::size_t most, std::string& buffer) {
        if (!early_.empty()) {
            const std::size_t count = std::min(most, early_.size());
            std::copy_n(early_.data(), count, buffer.data());
            early_.erase(0, count);
            received_ += count;
            return std::string_view(buffer).substr(0, count);
        }
        ssize_t n = ::recv(fd_, buffer.data(), most, 0);
        if (n <= 0) {
            ended_ = true;
            return {};
        }
        received_ += static_cast<std::size_t>(n);
        return std::string_view(buffer).substr(0, static_cast<std::size_t>(n));
    }

    void read_head() {
        std::string head;
        char buffer[4096];
        std::size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ended_ = true;
                return;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        early_ = head.substr(end + 4);
        head.resize(end + 2);
        if (head.rfind("HTTP/1.1 ", 0) == 0) status_ = std::atoi(head.c_str() + 9);
        for (std::size_t at = 0, next; (next = head.find("\r\n", at)) != std::string::npos; at = next + 2) {
            const std::string line = head.substr(at, next - at);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "content-length") announced_ = std::stoull(line.substr(colon + 1));
        }
    }

    int fd_;
    int status_ = 0;
    std::optional<std::size_t> announced_;
    std::string early_;
    std::string body_;
    std::size_t received_ = 0;
    bool ended_ = false;
};

// A file of `size` zero bytes (sparse: nothing is written).
void make_zeros(const fs::path& path, std::size_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Follows an answer of zero bytes ({"content":"\u0000..."}) as its pieces arrive, without keeping it.
class ZerosAnswerCheck {
public:
    explicit ZerosAnswerCheck(std::size_t file_size) : file_size_(file_size) {}
    void take(std::string_view data) {
        for (char c : data) {
            const std::size_t body = seen_ - START.size();
            const char expected = seen_ < START.size()         ? START[seen_]
                                  : body < 6 * file_size_ ? ZERO[body % 6]
                                  : body - 6 * file_size_ < END.size() ? END[body - 6 * file_size_]
                                                                       : '?';
            well_formed_ = well_formed_ && c == expected;
            ++seen_;
        }
    }
    std::size_t size() const { return START.size() + 6 * file_size_ + END.size(); }
    bool well_formed() const { return well_formed_ && seen_ == size(); }

private:
    static constexpr std::string_view START = R"({"content":")", END = R"("})", ZERO = "\\u0000";
    std::size_t file_size_;
    std::size_t seen_ = 0;
    bool well_formed_ = true;
};

Reply get_with(Service& service, const std::string& target, httplib::Headers headers) {
    httplib::Client client(LOCAL_SERVICE_HOST, service.port());
    auto result = client.Get(target, headers);
    if (!result) return Reply{};
    return Reply{result->status, result->body, "", ""};
}

TEST_F(LocalServiceTest, OnlyItsOwnNameAndTheProgramsPageAreAnswered) {
    const std::string port = std::to_string(service.port());
    struct Case {
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {{{"Host", "127.0.0.1:" + port}}, 200},
        {{{"Host", "localhost:" + port}}, 200},
        {{{"Host", "LocalHost:" + port}}, 200},
        {{{"Host", "evil.example:" + port}}, 421},
        {{{"Host", "127.0.0.1:1"}}, 421},
        {{{"Host", "127.0.0.1"}}, 421},
        {{{"Host", "127.0.0.1:" + port}, {"Origin", "orvel://app"}}, 200},
        {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, 403},
        {{{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
        {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port + ".evil.example"}}, 403},
    };
    for (const auto& c : cases) {
        Reply reply = get_with(service, "/read?path=b.txt", c.headers);
        EXPECT_EQ(reply.status, c.status) << c.headers.begin()->second << " " << c.headers.size();
        const std::string expected = c.status == 200   ? R"({"content":"bee"})"
                                     : c.status == 421 ? error_body("hôte non autorisé")
                                                       : error_body("origine non autorisée");
        EXPECT_EQ(reply.body, expected);
    }
    // A write from another page is refused before its token or body counts.
    httplib::Client client(LOCAL_SERVICE_HOST, service.port());
    auto write = client.Post("/write", {{"Authorization", "Bearer " + TOKEN}, {"Origin", "https://evil.example"}},
                             R"({"path":"pris.txt","content":"x"})", "application/json");
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, 403);
    EXPECT_FALSE(fs::exists(project / "pris.txt"));
}

TEST_F(LocalServiceTest, AFifoInTheFolderIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo((project / "tube").c_str(), 0644), 0);
    const std::string refused = error_body("fichier spécial refusé : seuls les fichiers ordinaires sont lus et écrits");
    for (const std::string target : {"/read?path=tube", "/read_docx?path=tube"}) {
        const auto start = Clock::now();
        Reply reply = service.get(target);
        EXPECT_LT(Clock::now() - start, 2s) << target;
        EXPECT_EQ(reply.status, 400) << target;
        EXPECT_EQ(reply.body, refused) << target;
    }
    // The service is not left holding anything: the next request is answered.
    EXPECT_EQ(service.get("/read?path=b.txt").body, R"({"content":"bee"})");
}

TEST(LocalServiceLimitsTest, SlowClientsDoNotBlockTheOthers) {
    Service service;
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawClient>(service.port()));
        ASSERT_TRUE(slow.back()->connected());
    }
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        // One header byte every 300 ms on each connection, never finishing.
        for (int i = 0; !stop; ++i) {
            for (auto& client : slow) client->send(i == 0 ? "G" : "E");
            for (int t = 0; t < 6 && !stop; ++t) std::this_thread::sleep_for(50ms);
        }
    });
    std::this_thread::sleep_for(400ms);
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        Reply reply = service.get("/status");
        EXPECT_EQ(reply.status, 200);
        EXPECT_LT(Clock::now() - start, 1s);
    }
    stop = true;
    dribble.join();
}

TEST(LocalServiceLimitsTest, ARequestHasOneDeadlineForHeadersAndBody) {
    LocalServiceLimits limits;
    limits.request_deadline = 800ms;
    Service service(TOKEN, limits);
    RawClient client(service.port());
    ASSERT_TRUE(client.connected());
    // Each byte comes well within any per-read wait, but the request as a whole never ends.
    const auto start = Clock::now();
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        client.send("X");
        closed = client.closed_within(100ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 2500ms);
}

// The peak resident size of this process, in bytes, since the last reset_peak_memory().
std::size_t peak_memory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST(LocalServiceLimitsTest, ReadsPastTheCapAreRefusedWithoutHoldingTheFile) {
    TempDir temp;
    write_bytes(temp / "juste.txt", std::string(1000, 'a'));
    write_bytes(temp / "trop.txt", std::string(1001, 'a'));
    {
        LocalServiceLimits limits;
        limits.max_read_bytes = 1000;
        Service service(TOKEN, limits);
        service.cell()->set(temp.path());
        Reply exact = service.get("/read?path=juste.txt");
        EXPECT_EQ(exact.status, 200);
        EXPECT_EQ(exact.body, dump_json(Json{{"content", std::string(1000, 'a')}}));
        Reply over = service.get("/read?path=trop.txt");
        EXPECT_EQ(over.status, 400);
        EXPECT_EQ(over.body, error_body("fichier trop volumineux pour être lu ici (plus de 1000 octets)"));
        // A folder is still refused for what it is.
        EXPECT_EQ(service.get("/read").body, error_body("Is a directory (os error 21)"));
    }

    // 300 MB of zeros, which a whole read would hold several times over (as JSON "\u0000" each).
    {
        int fd = ::open((temp / "enorme.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 300'000'000), 0);
        ::close(fd);
    }
    Service service;
    service.cell()->set(temp.path());
    reset_peak_memory();
    const std::size_t before = peak_memory();
    Reply huge = service.get("/read?path=enorme.bin");
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.body, error_body("fichier trop volumineux pour être lu ici (plus de 64 Mio)"));
    EXPECT_LT(peak_memory() - before, std::size_t{32} << 20);
}

// The resident size of this process now, in bytes.
std::size_t resident_memory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A file at the cap made only of zero bytes: its answer is six times its size ("\u0000" each).
TEST(LocalServiceLimitsTest, AFileAtTheCapIsSentWithoutHoldingItsAnswer) {
    TempDir temp;
    make_zeros(temp / "zeros.bin", LOCAL_READ_MAX_BYTES);
    Service service;
    service.cell()->set(temp.path());
    [[maybe_unused]] const std::size_t before = resident_memory();  // unused under a sanitizer
    reset_peak_memory();

    // The answer is checked as it arrives and not kept, so that only the service's memory counts.
    // However long a busy machine takes to send it, it is not cut while this client takes it.
    ZerosAnswerCheck check(LOCAL_READ_MAX_BYTES);
    httplib::Client client(LOCAL_SERVICE_HOST, service.port());
    client.set_read_timeout(120, 0);
    auto result = client.Get("/read?path=zeros.bin", [&](const char* data, std::size_t size) {
        check.take(std::string_view(data, size));
        return true;
    });
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(check.size()));
    EXPECT_TRUE(check.well_formed());
    // It was 777 MiB when the answer was made whole (the file, its JSON text and a copy of it).
    // Under a sanitizer freed memory waits in its quarantine: the figures are not the program's.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak_memory() - before, std::size_t{64} << 20);
    EXPECT_LT(resident_memory(), before + (std::size_t{32} << 20));
#endif
}

// Pieces of the answer end anywhere in the file: characters of every length, escapes and a file
// that is not UTF-8 past its first piece give the same answers as a whole read.
TEST(LocalServiceLimitsTest, TheAnswerIsTheSameWhereverItsPiecesEnd) {
    TempDir temp;
    std::string text;
    for (int i = 0; text.size() < (std::size_t{1} << 20); ++i) text += "é\"\\\n€😀\t\x01\x7f\b\f\ra/" + std::to_string(i);
    write_bytes(temp / "texte.txt", text);
    write_bytes(temp / "abimé.txt", std::string(300000, 'a') + "\xff");
    write_bytes(temp / "coupé.txt", std::string(300000, 'a') + "\xe2\x82");
    Service service;
    service.cell()->set(temp.path());
    Reply whole = service.get("/read?path=texte.txt");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, dump_json(Json{{"content", text}}));
    EXPECT_EQ(whole.content_type, "application/json; charset=utf-8");
    for (const char* name : {"abim%C3%A9.txt", "coup%C3%A9.txt"}) {
        Reply refused = service.get(std::string("/read?path=") + name);
        EXPECT_EQ(refused.status, 400) << name;
        EXPECT_EQ(refused.body, error_body("stream did not contain valid UTF-8")) << name;
    }
}

// Four clients read at a steady pace that takes them about three times the reply's idle limit:
// none is cut, however long the whole reply takes.
TEST(LocalServiceLimitsTest, ReadersThatKeepReadingAreNotCut) {
    TempDir temp;
    const std::size_t file_size = std::size_t{6} << 20;  // 36 MiB of answer, far past what the sockets hold
    make_zeros(temp / "zeros.bin", file_size);
    LocalServiceLimits limits;
    limits.reply_idle_limit = 2s;
    Service service(TOKEN, limits);
    service.cell()->set(temp.path());

    std::vector<ZerosAnswerCheck> checks(4, ZerosAnswerCheck(file_size));
    std::vector<int> statuses(4, 0);
    std::vector<char> complete(4, false);  // not vector<bool>: each reader writes its own element
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < checks.size(); ++i)
        readers.emplace_back([&, i] {
            PacedRead read(service.port(), "/read?path=zeros.bin");
            // At most 64 KiB every 10 ms: 36 MiB take six seconds or more.
            read.read_body(SIZE_MAX, 64 << 10, 10ms, [&](std::string_view data) { checks[i].take(data); });
            statuses[i] = read.status();
            complete[i] = read.complete();
        });
    for (auto& reader : readers) reader.join();
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(statuses[i], 200) << i;
        EXPECT_TRUE(complete[i]) << i;
        EXPECT_TRUE(checks[i].well_formed()) << i;
    }
}

// Clients that stop reading their answers: each holds one of the places of long replies until it
// has taken nothing for the idle limit, then is cut; reads past those places are turned away at
// once, and the other requests are answered all along.
TEST(LocalServiceLimitsTest, ClientsThatStopReadingAreCutAndNeverHoldEveryConnection) {
    TempDir temp;
    const std::size_t file_size = std::size_t{8} << 20;  // 48 MiB of answer, far past what the sockets hold
    make_zeros(temp / "zeros.bin", file_size);
    write_bytes(temp / "petit.txt", "petit");
    LocalServiceLimits limits;
    limits.max_connections = 4;
    limits.max_long_replies = 2;
    limits.reply_idle_limit = 1s;
    Service service(TOKEN, limits);
    service.cell()->set(temp.path());

    // As many reads as there are connections, none of them read past their first byte.
    std::vector<std::unique_ptr<PacedRead>> stalled;
    int sending = 0;
    for (int i = 0; i < 4; ++i) {
        stalled.push_back(std::make_unique<PacedRead>(service.port(), "/read?path=zeros.bin"));
        if (stalled.back()->status() == 200) {
            ++sending;
            stalled.back()->read_body(1);
        } else {
            EXPECT_EQ(stalled.back()->status(), 503) << i;
            stalled.back()->read_to_end();
            EXPECT_EQ(stalled.back()->body(), error_body("trop de fichiers en cours d’envoi : réessayez dans un instant"));
        }
    }
    EXPECT_EQ(sending, 2);
    EXPECT_EQ(service.get("/status").status, 200);
    EXPECT_EQ(service.get("/read?path=petit.txt").status, 503);

    // Once both stalled answers are cut, their places serve two reads at once again (the first
    // one held, unread, while the second asks).
    bool both_served = false;
    for (const auto until = Clock::now() + 60s; !both_served && Clock::now() < until;) {
        PacedRead first(service.port(), "/read?path=zeros.bin"), second(service.port(), "/read?path=petit.txt");
        both_served = first.status() == 200 && second.status() == 200;
        if (!both_served) std::this_thread::sleep_for(100ms);
        second.read_to_end();
        EXPECT_TRUE(second.status() != 200 || second.body() == R"({"content":"petit"})") << second.body();
    }
    EXPECT_TRUE(both_served);
    for (auto& client : stalled) {
        if (client->status() != 200) continue;
        client->read_to_end();
        EXPECT_TRUE(client->ended());
        EXPECT_LT(client->received(), *client->announced());
    }
}

// The file changes after its check, in place and keeping its size, past what the service has read
// when the client pauses: the answer stops before the first byte of the new text.
TEST(LocalServiceLimitsTest, AFileRewrittenDuringTheSendIsNeverSentWhole) {
    // Past the most the kernel lets the service write ahead of a client that does not read.
    std::size_t send_buffer = std::size_t{4} << 20;
    {
        std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        std::size_t least = 0, initial = 0, most = 0;
        if (wmem >> least >> initial >> most) send_buffer = std::max(send_buffer, most);
    }
    const std::size_t half = send_buffer + (std::size_t{4} << 20);
    struct Case {
        const char* name;
        std::string replaced;  // the same number of bytes as new text at the start of the second half
    };
    const std::vector<Case> cases = {
        {"a vers b", std::string(half, 'b')},
        {"aa vers é", "é"},
    };
    for (const auto& c : cases) {
        TempDir temp;
        const std::string text(2 * half, 'a');
        write_bytes(temp / "texte.txt", text);
        Service service;
        service.cell()->set(temp.path());
        PacedRead read(service.port(), "/read?path=texte.txt");
        ASSERT_EQ(read.status(), 200) << c.name;
        read.read_body(1);
        int fd = ::open((temp / "texte.txt").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, c.replaced.data(), c.replaced.size(), static_cast<off_t>(half)),
                  ssize_t(c.replaced.size()));
        ::close(fd);
        read.read_to_end();
        const std::string sent = dump_json(Json{{"content", text}});
        EXPECT_FALSE(read.complete()) << c.name;
        EXPECT_LT(read.received(), sent.size()) << c.name;
        // What came is the start of the checked text: not a byte of the new one.
        EXPECT_TRUE(read.body() == sent.substr(0, read.body().size())) << c.name;
    }
}

// The service sends whole answers only: a Range header, whatever it asks, is not looked at.
TEST_F(LocalServiceTest, RangesAreIgnoredAndTheWholeAnswerSent) {
    write_bytes(project / "vingt-quatre.txt", "abcdefghijklmnopqrstuvwx");
    const std::string whole = R"({"content":"abcdefghijklmnopqrstuvwx"})";
    const std::string status = service.get("/status").body;
    for (const std::string range : {"bytes=24-", "bytes=25-30", "bytes=20-100", "bytes=0-3", "bytes=-5",
                                    "bytes=100-", "bytes=0-1,5-6", "bytes=abc", "items=0-5", "bytes=38-"}) {
        for (const auto& [target, expected] : {std::pair{std::string("/read?path=vingt-quatre.txt"), whole},
                                               std::pair{std::string("/status"), status}}) {
            httplib::Client client(LOCAL_SERVICE_HOST, service.port());
            client.set_read_timeout(10, 0);
            auto result = client.Get(target, {{"Range", range}});
            ASSERT_TRUE(result) << range << " " << target << ": " << httplib::to_string(result.error());
            EXPECT_EQ(result->status, 200) << range << " " << target;
            EXPECT_EQ(result->body, expected) << range << " " << target;
            EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(expected.size())) << range;
            EXPECT_FALSE(result->has_header("Content-Range")) << range << " " << target;
        }
    }
}

TEST(LocalServiceLimitsTest, OversizedBodiesAndHeadersAreRefused) {
    LocalServiceLimits limits;
    limits.max_body_bytes = 1000;
    Service service(TOKEN, limits);
    TempDir temp;
    service.cell()->set(temp.path());
    const std::string big = R"({"path":"gros.txt","content":")" + std::string(2000, 'x') + R"("})";

    Reply announced = service.post("/write", big);
    EXPECT_EQ(announced.status, 413);
    EXPECT_EQ(announced.body, error_body("corps de requête trop volumineux"));

    // Chunked: no length announced, the reading stops at the limit.
    httplib::Client client(LOCAL_SERVICE_HOST, service.port());
    auto chunked = client.Post(
        "/write", {{"Authorization", "Bearer " + TOKEN}},
        [&](size_t offset, httplib::DataSink& sink) {
            if (offset < big.size()) sink.write(big.data() + offset, std::min<size_t>(100, big.size() - offset));
            else sink.done();
            return true;
        },
        "application/json");
    // The service answers 413 as soon as the limit is passed and closes: a client still sending
    // may see the connection cut before it reads that answer. Either way nothing is written.
    if (chunked) EXPECT_EQ(chunked->status, 413);
    else EXPECT_TRUE(chunked.error() == httplib::Error::Write || chunked.error() == httplib::Error::Read)
        << httplib::to_string(chunked.error());
    EXPECT_FALSE(fs::exists(temp.path() / "gros.txt"));

    httplib::Headers many;
    for (int i = 0; i < 500; ++i) many.emplace("X-H" + std::to_string(i), "v");
    auto flooded = client.Get("/status", many);
    EXPECT_TRUE(!flooded || flooded->status == 400);
    EXPECT_EQ(service.get("/status").status, 200);
}

}  // namespace
}  // namespace orvel
