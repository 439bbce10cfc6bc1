// The gateway connection against a real WebSocket gateway over TLS with client certificates
// (certificates made at test time), and the file requests it carries, worked on a temporary
// project folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os/atomic_file.hpp"
#include "files/fileops.hpp"
#include "files/gateway_client.hpp"
#include "gateway_peer.hpp"
#include "files/gateway_protocol.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel::testing_support::TempDir;
using orvel::testing_support::write_bytes;

namespace {

const auto kWait = std::chrono::milliseconds(20000);  // generous: only a hung client runs into it
const std::string kOutside = "Chemin hors du dossier de travail autorisé";


// A failed read comes back as its error in angle brackets, so a missing file cannot be taken for
// an empty one when a test expects "".
std::string read_bytes(const fs::path& path) {
    auto bytes = orvel::read_whole_file(path);
    return bytes ? *bytes : "<" + bytes.error() + ">";
}

// The client's diagnostic lines, as they come.
class LogLines {
public:
    // The function returned keeps a pointer to this object, so the object must outlive the client
    // that calls it. The lock is needed because lines are added while the test thread waits or
    // reads.
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    // Waits until at least `count` lines begin with `prefix`.
    bool wait_for(const std::string& prefix, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting and again after each new line, so lines that
        // came earlier count as well. The result is false once kWait has passed.
        return changed_.wait_for(lock, kWait, [&] { return count_locked(prefix) >= count; });
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        // A copy is returned, so the caller can go through it without the lock while more lines
        // arrive.
        return lines_;
    }
    std::string first(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.rfind(prefix, 0) == 0) return line;
        // An empty string means that no line matched; one test relies on this to show that no
        // connection was made.
        return "";
    }

private:
    // The caller must hold mutex_. This method must not take it itself, because a std::mutex
    // cannot be locked twice by the same thread. Each comparison adds 0 or 1.
    std::size_t count_locked(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : lines_) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    // It is mutable so that the const methods can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// These two beginnings are followed by the address or the error, so the tests match them as
// prefixes.
const std::string kConnected = "[gateway_client] connecté à ";
const std::string kFailed = "[gateway_client] erreur de connexion : ";
const std::string kClosed = "[gateway_client] connexion fermée par la gateway";
const std::string kRetry = "[gateway_client] nouvelle tentative de connexion…";

// A project folder, a gateway peer and the certificates, with a client started on demand.
struct GatewayFixture {
    // Members are destroyed in reverse order, so the client goes first, while the log it writes
    // to, the peer and the folder still exist. Keep client last.
    TempDir dir;
    orvel::test_peers::TestPki pki;
    fs::path project;
    fs::path outside;
    // The cell is shared with the client, so a test can change the project folder while the
    // connection is open.
    orvel::WorkingDirCell cell = std::make_shared<orvel::Guarded<std::optional<fs::path>>>();
    std::unique_ptr<orvel::test_peers::GatewayPeer> peer;
    LogLines log;
    std::unique_ptr<orvel::GatewayClient> client;

    GatewayFixture() {
        orvel::test_peers::TestPkiOptions options;
        // The RSA pair is optional in these options; the test of unusable credentials needs it for
        // its PKCS#1 row.
        options.with_rsa_client = true;
        auto made = orvel::test_peers::make_test_pki(dir / "pki", options);
        // The ASSERT macros cannot be used in a constructor, as they return from the function. A
        // failure is recorded here and construction goes on, which is why tests check the peer
        // before using it.
        EXPECT_TRUE(made) << made.error();
        if (made) pki = *made;
        // The canonical form removes links from the temporary path, so the paths expected in
        // replies have no second spelling.
        project = fs::canonical(dir.path()) / "projet";
        outside = fs::canonical(dir.path()) / "dehors";
        fs::create_directories(project / "notes");
        fs::create_directories(outside);
        write_bytes(project / "notes" / "a.txt", "bonjour\r\nà tous");
        write_bytes(project / "bad.bin", std::string("\xff\xfe\x00", 3));
        write_bytes(outside / "secret.txt", "secret");
        // A link inside the project that leads out of it. Listings show its name, but requests
        // that go through it are refused.
        fs::create_directory_symlink(outside, project / "escape");
        EXPECT_TRUE(orvel::write_docx_file({"premier", "second"}, project / "doc.docx").ok());
        // The folder is set before any client starts, so the first request already finds it.
        cell->set(project);
        auto started = orvel::test_peers::GatewayPeer::start({pki.server_cert, pki.server_key, pki.ca_cert});
        EXPECT_TRUE(started) << started.error();
        if (started) peer = std::move(*started);
    }
    ~GatewayFixture() {
        // Stopping here, before any member is destroyed, ends the client's work while everything
        // it refers to is still whole.
        if (client) client->stop();
    }

    // The values are given in the order address, certificate, key, authority. The peer must have
    // started, since its address is read here.
    orvel::GatewaySettings settings() const {
        return {peer->url(), pki.client.cert.string(), pki.client.key.string(), pki.ca_cert.string()};
    }
    // The short retry delay keeps the reconnection tests quick. The idle timeout is long, so it
    // stays out of the way unless a test shortens it.
    void start_client(orvel::GatewaySettings s, std::chrono::milliseconds retry = 50ms,
                      std::chrono::milliseconds idle_timeout = 30s) {
        orvel::GatewayOptions options;
        options.retry_delay = retry;
        options.idle_timeout = idle_timeout;
        options.log = log.sink();
        client = orvel::GatewayClient::start(std::move(s), cell, options);
    }
    // Starts the usual client and accepts its connection.
    ::testing::AssertionResult connect() {
        // The client connects on its own after the start; the test only has to take the connection
        // at the other end.
        start_client(settings());
        if (auto accepted = peer->accept_client(kWait); !accepted)
            return ::testing::AssertionFailure() << accepted.error();
        return ::testing::AssertionSuccess();
    }
    std::string ask(const std::string& text) {
        auto reply = peer->request(text, kWait);
        // An error comes back in angle brackets, so it fails the comparison with an expected reply
        // and shows its reason.
        return reply ? *reply : "<" + reply.error() + ">";
    }
};

struct Exchange {
    std::string request;
    std::string reply;  // exact, or the beginning when `prefix`
    bool prefix = false;
};

void run_exchanges(GatewayFixture& f, const std::vector<Exchange>& table) {
    // The requests are sent one at a time, each after the previous reply, so a row may read what
    // an earlier row wrote. A mismatch does not stop the table.
    for (const auto& c : table) {
        std::string got = f.ask(c.request);
        if (c.prefix)
            EXPECT_EQ(got.substr(0, c.reply.size()), c.reply) << c.request << "\n  got " << got;
        else
            EXPECT_EQ(got, c.reply) << c.request;
    }
}

std::string error_reply(const std::string& id, const std::string& error) {
    // The parts are inserted without JSON escaping, so neither the id nor the error may hold a
    // quote or a backslash.
    return R"({"id":")" + id + R"(","error":")" + error + R"("})";
}

}  // namespace

TEST(GatewayRequests, EachMethodOverMutualTlsOnTheProjectFolder) {
    GatewayFixture f;
    ASSERT_TRUE(f.peer);
    ASSERT_TRUE(f.connect());
    EXPECT_TRUE(f.log.wait_for(kConnected));
    EXPECT_EQ(f.log.first(kConnected), kConnected + f.peer->url());
    EXPECT_EQ(f.peer->upgrade_target(), "/gateway");
    // This checks that nothing else is sent; it does not check that each of the five headers is
    // present.
    for (const auto& name : f.peer->upgrade_header_names())
        EXPECT_TRUE(name == "Host" || name == "Upgrade" || name == "Connection" || name == "Sec-WebSocket-Key" ||
                    name == "Sec-WebSocket-Version")
            << "unexpected header " << name;

    const std::string p = f.project.string();
    // The expected texts come from the same function for each error number, so the system's
    // wording is not written out here.
    const std::string no_entry = orvel::os_error_text(ENOENT);
    const std::string is_dir = orvel::os_error_text(EISDIR);
    // The names are sorted, and the rows that use this listing must come before those that create
    // new files and folders in the project.
    const std::string listing = R"(["bad.bin","doc.docx","escape","notes"])";
    // The rows run in order and build on each other. A request may be an object or a list of id
    // and method. A read without a path names the project folder and so gives the directory error.
    // Entries of paragraphs that are not texts are skipped: "a", 1, null, "b" reads back as two
    // lines. When the request cannot be read, the reply carries "?" for its id. The duplicate id
    // is reported at column 14, where the second key's closing quote stands.
    run_exchanges(f, {
        {R"({"id":"1","method":"status"})", R"({"id":"1","result":{"working_dir":")" + p + R"("}})"},
        {R"(["7","status"])", R"({"id":"7","result":{"working_dir":")" + p + R"("}})"},
        {R"({"method":"status","extra":[1,{"x":2}],"id":"x"})", R"({"id":"x","result":{"working_dir":")" + p + R"("}})"},
        {R"({"id":"2","method":"read","params":{"path":"notes/a.txt"}})",
         R"({"id":"2","result":{"content":"bonjour\r\nà tous"}})"},
        {R"({"id":"3","method":"read"})", error_reply("3", is_dir)},
        {R"({"id":"4","method":"read","params":{"path":"notes/absent.txt"}})", error_reply("4", no_entry)},
        {R"({"id":"5","method":"read","params":{"path":"bad.bin"}})",
         error_reply("5", "stream did not contain valid UTF-8")},
        {R"({"id":"6","method":"read","params":{"path":"notes"}})", error_reply("6", is_dir)},
        // Requests that leave the folder: by "..", by an absolute path, through a link inside it.
        {R"({"id":"o1","method":"read","params":{"path":"../dehors/secret.txt"}})", error_reply("o1", kOutside)},
        {R"({"id":"o2","method":"read","params":{"path":")" + f.outside.string() + R"(/secret.txt"}})",
         error_reply("o2", kOutside)},
        {R"({"id":"o3","method":"read","params":{"path":"escape/secret.txt"}})", error_reply("o3", kOutside)},
        {R"({"id":"o4","method":"list","params":{"path":"escape"}})", error_reply("o4", kOutside)},
        {R"({"id":"o5","method":"read_docx","params":{"path":"../dehors/x.docx"}})", error_reply("o5", kOutside)},
        {R"({"id":"o6","method":"write","params":{"path":"escape/new.txt","content":"x"}})",
         error_reply("o6", kOutside)},
        {R"({"id":"o7","method":"write","params":{"path":"notes/../../evil.txt","content":"x"}})",
         error_reply("o7", kOutside)},
        {R"({"id":"o8","method":"write_docx","params":{"path":"/tmp/evil.docx","paragraphs":["x"]}})",
         error_reply("o8", kOutside)},
        // Listings: params absent, null, not an object, an empty path or "." all list the folder.
        {R"({"id":"l1","method":"list"})", R"({"id":"l1","result":)" + listing + "}"},
        {R"({"id":"l2","method":"list","params":null})", R"({"id":"l2","result":)" + listing + "}"},
        {R"({"id":"l3","method":"list","params":[1]})", R"({"id":"l3","result":)" + listing + "}"},
        {R"({"id":"l4","method":"list","params":{"path":""}})", R"({"id":"l4","result":)" + listing + "}"},
        {R"({"id":"l5","method":"list","params":{"path":"notes"}})", R"({"id":"l5","result":["a.txt"]})"},
        {R"({"id":"l6","method":"list","params":{"path":"notes/a.txt"}})", error_reply("l6", orvel::os_error_text(ENOTDIR))},
        // Word documents.
        {R"({"id":"d1","method":"read_docx","params":{"path":"doc.docx"}})",
         R"({"id":"d1","result":{"content":"premier\nsecond"}})"},
        {R"({"id":"d2","method":"read_docx","params":{"path":"notes/a.txt"}})",
         R"({"id":"d2","error":"docx illisible : )", true},
        {R"({"id":"d3","method":"write_docx","params":{"path":"out/rapport.docx","paragraphs":["a",1,null,"b"]}})",
         R"({"id":"d3","result":{"ok":true}})"},
        {R"({"id":"d4","method":"read_docx","params":{"path":"out/rapport.docx"}})",
         R"({"id":"d4","result":{"content":"a\nb"}})"},
        {R"({"id":"d5","method":"write_docx","params":{"path":"vide.docx"}})", R"({"id":"d5","result":{"ok":true}})"},
        {R"({"id":"d6","method":"read_docx","params":{"path":"vide.docx"}})", R"({"id":"d6","result":{"content":""}})"},
        // Writes: new folders made on the way, content absent or not a text gives an empty file.
        {R"({"id":"w1","method":"write","params":{"path":"a/b/c.txt","content":"é\n"}})",
         R"({"id":"w1","result":{"ok":true}})"},
        {R"({"id":"w2","method":"read","params":{"path":"a/b/c.txt"}})", R"({"id":"w2","result":{"content":"é\n"}})"},
        {R"({"id":"w3","method":"write","params":{"path":"a/b/c.txt","content":42}})",
         R"({"id":"w3","result":{"ok":true}})"},
        {R"({"id":"w4","method":"write","params":{"path":"notes/a.txt"}})", R"({"id":"w4","result":{"ok":true}})"},
        {R"({"id":"w5","method":"write","params":{"content":"x"}})", error_reply("w5", is_dir)},
        // Unknown methods and unreadable requests.
        {R"({"id":"u1","method":"delete","params":{"path":"notes/a.txt"}})", error_reply("u1", "méthode inconnue : delete")},
        {R"({"id":"u2","method":"Read","params":{"path":"notes/a.txt"}})", error_reply("u2", "méthode inconnue : Read")},
        {R"({})", error_reply("?", "requête invalide : missing field `id` at line 1 column 2")},
        {R"({"id":"1","id":"2","method":"status"})",
         error_reply("?", "requête invalide : duplicate field `id` at line 1 column 14")},
        {R"(pas du json)", R"({"id":"?","error":"requête invalide : )", true},
    });
    // The number 42 sent as content replaced "é\n" with an empty file.
    EXPECT_EQ(read_bytes(f.project / "a" / "b" / "c.txt"), "");
    // Empty, not an error in brackets: the write without content emptied the file, and the refused
    // delete did not remove it.
    EXPECT_EQ(read_bytes(f.project / "notes" / "a.txt"), "");
    EXPECT_FALSE(fs::exists(f.outside / "new.txt"));
    // From the project, "notes/../../evil.txt" would end up here, beside the project folder.
    EXPECT_FALSE(fs::exists(f.dir / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/evil.docx"));
    EXPECT_EQ(read_bytes(f.outside / "secret.txt"), "secret");
}

TEST(GatewayRequests, NoProjectOpenAndProjectChangesApplyFromTheNextRequest) {
    GatewayFixture f;
    ASSERT_TRUE(f.peer);
    // The project is closed before the client starts, so even the first request finds no folder.
    f.cell->set(std::nullopt);
    ASSERT_TRUE(f.connect());
    // The rows show the order of the checks. An unreadable request is reported first, then the
    // missing folder, and the method is looked at last: "delete" gives no_working_dir here, not
    // the unknown method error.
    run_exchanges(f, {
        {R"({"id":"1","method":"status"})", error_reply("1", "no_working_dir")},
        {R"({"id":"2","method":"read","params":{"path":"notes/a.txt"}})", error_reply("2", "no_working_dir")},
        {R"({"id":"3","method":"write","params":{"path":"x.txt","content":"x"}})", error_reply("3", "no_working_dir")},
        {R"({"id":"4","method":"delete"})", error_reply("4", "no_working_dir")},
        {R"({"method":"status"})", error_reply("?", "requête invalide : missing field `id` at line 1 column 19")},
    });
    // The same connection stays open; the new folder applies because the cell is consulted again
    // for later requests.
    f.cell->set(f.project);
    run_exchanges(f, {{R"({"id":"5","method":"status"})",
                       R"({"id":"5","result":{"working_dir":")" + f.project.string() + R"("}})"}});
    f.cell->set(std::nullopt);
    run_exchanges(f, {{R"({"id":"6","method":"list"})", error_reply("6", "no_working_dir")}});
}

TEST(GatewayRequests, BinaryMessagesGetNoReplyAndRepliesKeepTheOrderOfRequests) {
    GatewayFixture f;
    ASSERT_TRUE(f.peer);
    ASSERT_TRUE(f.connect());
    // The content is a valid request, so it is ignored because of its message type. A reply to it
    // would arrive first and fail the check of r1 below.
    ASSERT_TRUE(f.peer->send_binary(R"({"id":"b","method":"status"})", kWait));
    // All three requests are sent before any reply is read, so the client has several waiting and
    // must still answer them in order.
    for (const char* id : {"r1", "r2", "r3"})
        ASSERT_TRUE(f.peer->send_text(std::string(R"({"id":")") + id + R"(","method":"list","params":{"path":"notes"}})",
                                      kWait));
    for (const char* id : {"r1", "r2", "r3"}) {
        auto reply = f.peer->receive_text(kWait);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, std::string(R"({"id":")") + id + R"(","result":["a.txt"]})");
    }
}

TEST(GatewayRequests, ReadingAMessageNamesTheFirstFaultAndItsPlace) {
    struct Case {
        std::string text;
        std::string error;  // empty: readable
    };
    const std::vector<Case> cases = {
        {R"({"id":"1","method":"m"})", ""},
        {R"(["1","m"])", ""},
        {R"(["1","m",{"path":"x"}])", ""},
        {" \r\n\t{\"id\":\"1\",\"method\":\"m\"} \n", ""},
        {"{}", "missing field `id` at line 1 column 2"},
        {"{\n}", "missing field `id` at line 2 column 1"},
        {R"({"id":"1"})", "missing field `method` at line 1 column 10"},
        {R"({"method":"m","params":3})", "missing field `id` at line 1 column 25"},
        {R"({"id":5,"method":"m"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":"1","method":null})", "invalid type: null, expected a string at line 1 column 23"},
        {R"({"id":["1"],"method":"m"})", "invalid type: sequence, expected a string at line 1 column 7"},
        {R"({"id":"1","method":"m","method":"n"})", "duplicate field `method` at line 1 column 31"},
        {R"({"id":"1","method":"m","params":1,"params":2})", "duplicate field `params` at line 1 column 42"},
        {R"(["1"])", "invalid length 1, expected struct IncomingRequest with 3 elements at line 1 column 5"},
        {R"([])", "invalid length 0, expected struct IncomingRequest with 3 elements at line 1 column 2"},
        {R"(["1","m",null,4])", "invalid length 4, expected struct IncomingRequest with 3 elements at line 1 column 16"},
        {R"([1,"m"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
        {"5", "invalid type: integer `5`, expected struct IncomingRequest at line 1 column 1"},
        {R"("texte")", "invalid type: string \"texte\", expected struct IncomingRequest at line 1 column 7"},
        {"\xEF\xBB\xBF{\"id\":\"1\",\"method\":\"m\"}", "expected value at line 1 column 1"},
        {R"({"id":"1","method":"m","params":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "JSON trop imbriqué (plus de 256 niveaux)"},
    };
    for (const auto& c : cases) {
        auto read = orvel::read_incoming_request(c.text);
        // The two cases are split so that a text wrongly accepted shows up as "<readable>" and its
        // error is not asked for.
        if (c.error.empty())
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        else
            EXPECT_EQ(read ? std::string("<readable>") : read.error(), c.error) << c.text;
    }
    // Syntax faults keep the reader's own wording, which carries the place as well.
    for (const char* text : {"", "{", R"({"id":"1","method":"m"} x)", R"({"id":"1",})", "nul"}) {
        auto read = orvel::read_incoming_request(text);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().find("line 1"), std::string::npos) << read.error();
    }
    // In the list form the third element is the params object, so the path is found there just as
    // in the object form.
    auto array_form = orvel::read_incoming_request(R"(["7","status",{"path":"p"}])");
    ASSERT_TRUE(array_form);
    EXPECT_EQ(array_form->id, "7");
    EXPECT_EQ(array_form->method, "status");
    EXPECT_EQ(orvel::get_path_param(array_form->params), "p");
}

TEST(GatewayRequests, RepliesAreCompactWithOneOfResultAndError) {
    // The members are id, result and error, and the one left empty does not appear in the JSON at
    // all. Accented letters and quotation marks stay as UTF-8, while the line break is written as
    // an escape.
    orvel::GatewayReply ok{"é", orvel::make_content_result("ligne « 1 »\n"), std::nullopt};
    EXPECT_EQ(orvel::serialize_gateway_reply(ok), R"({"id":"é","result":{"content":"ligne « 1 »\n"}})");
    orvel::GatewayReply bad{"42", std::nullopt, std::string("no_working_dir")};
    EXPECT_EQ(orvel::serialize_gateway_reply(bad), R"({"id":"42","error":"no_working_dir"})");
    orvel::GatewayReply written{"42", orvel::make_ok_result(), std::nullopt};
    EXPECT_EQ(orvel::serialize_gateway_reply(written), R"({"id":"42","result":{"ok":true}})");
    // A path that is not a text, or params that are not an object, give an empty path. This is why
    // such requests act on the project folder itself.
    EXPECT_EQ(orvel::get_path_param(orvel::Json::parse(R"({"path":3})")), "");
    EXPECT_EQ(orvel::get_path_param(orvel::Json::parse(R"("x")")), "");
}

TEST(GatewayConnection, ReconnectsAfterTheGatewayClosesOrDropsTheConnection) {
    GatewayFixture f;
    ASSERT_TRUE(f.peer);
    ASSERT_TRUE(f.connect());
    // The method list is answered before and after each break, which shows that the new connection
    // really serves requests and was not merely opened.
    EXPECT_EQ(f.ask(R"({"id":"1","method":"list","params":{"path":"notes"}})"), R"({"id":"1","result":["a.txt"]})");

    // An orderly close is logged as closed by the gateway, while the sudden drop further down is
    // logged as a failure. In both cases the client comes back by itself.
    ASSERT_TRUE(f.peer->close_connection(kWait));
    ASSERT_TRUE(f.log.wait_for(kClosed));
    ASSERT_TRUE(f.peer->accept_client(kWait));
    EXPECT_EQ(f.ask(R"({"id":"2","method":"list","params":{"path":"notes"}})"), R"({"id":"2","result":["a.txt"]})");

    f.peer->drop_connection();
    // No failure was logged before this point, so the first line of that kind belongs to the drop.
    ASSERT_TRUE(f.log.wait_for(kFailed));
    ASSERT_TRUE(f.peer->accept_client(kWait));
    EXPECT_EQ(f.ask(R"({"id":"3","method":"list","params":{"path":"notes"}})"), R"({"id":"3","result":["a.txt"]})");

    const std::vector<std::string> expected = {kConnected + f.peer->url(), kClosed, kRetry, kConnected + f.peer->url()};
    auto lines = f.log.lines();
    // The seven lines are connected, closed, retry, connected, failed, retry, connected. The check
    // must stop the test, because the lines below are read by index.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected);
    // The error text after a drop depends on the system, so just its beginning is compared.
    EXPECT_EQ(lines[4].rfind(kFailed, 0), 0u) << lines[4];
    EXPECT_EQ(lines[5], kRetry);
    EXPECT_EQ(lines[6], kConnected + f.peer->url());
}

TEST(GatewayConnection, AGatewayThatStopsAnsweringIsNoticedAndConnectedAgain) {
    GatewayFixture f;
    ASSERT_TRUE(f.peer);
    // The idle timeout is 400 ms here in place of the usual 30 s; the retry delay stays at its
    // default.
    f.start_client(f.settings(), 50ms, 400ms);
    ASSERT_TRUE(f.peer->accept_client(kWait));
    // The peer reads nothing from now on, so the client's pings go unanswered: the connection is
    // given up and a new one is made, which serves requests again.
    const auto silent_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.log.wait_for(kFailed));
    // The bound lies far above 400 ms, to leave room for a slow machine, and far below 30 s, so it
    // would fail if the given timeout were not used.
    EXPECT_LT(std::chrono::steady_clock::now() - silent_since, 5s);
    ASSERT_TRUE(f.peer->accept_client(kWait));
    EXPECT_EQ(f.ask(R"({"id":"1","method":"list","params":{"path":"notes"}})"), R"({"id":"1","result":["a.txt"]})");
}

TEST(GatewayConnection, AServerCertificateNotFromTheGivenCaIsRefused) {
    GatewayFixture f;
    ASSERT_TRUE(f.peer);
    auto no_certificate = f.dir / "sans-certificat.pem";
    // The file can be read but holds no certificate, so the client ends up with nothing to trust.
    // That must refuse the server, not accept any server.
    write_bytes(no_certificate, read_bytes(f.pki.client.key));  // a key, no certificate
    for (const auto& ca : {f.pki.foreign_ca_cert, no_certificate}) {
        SCOPED_TRACE(ca.string());
        // Each round has its own log, so lines of the first round cannot satisfy the checks of the
        // second. It is declared before the client, which writes to it.
        LogLines log;
        orvel::GatewayOptions options;
        options.retry_delay = 50ms;
        options.log = log.sink();
        auto s = f.settings();
        s.ca = ca.string();
        auto client = orvel::GatewayClient::start(s, f.cell, options);
        // The peer must not get a finished connection, since the client breaks off the handshake.
        EXPECT_FALSE(f.peer->accept_client(kWait));
        ASSERT_TRUE(log.wait_for(kFailed));
        EXPECT_NE(log.first(kFailed).find("certificate verify failed"), std::string::npos) << log.first(kFailed);
        // After the stop no further line can arrive, so the absence of a connected line below is
        // final. The loop at the end takes the attempts still queued at the peer, which would
        // otherwise be met by the next round.
        client->stop();
        EXPECT_TRUE(log.first(kConnected).empty());
        while (f.peer->connection_pending()) (void)f.peer->accept_client(1000ms);
    }
}

TEST(GatewayConnection, UnusableCredentialsStopEveryAttemptBeforeTheNetwork) {
    GatewayFixture f;
    ASSERT_TRUE(f.peer);
    auto missing = (f.dir / "absente.pem").string();
    const std::string missing_key = "aucune clé privée trouvée dans le fichier fourni";
    struct Case {
        const char* name;
        // Each row starts from working settings and spoils them in one respect, so the error can
        // be traced to that change.
        std::function<void(orvel::GatewaySettings&)> change;
        std::string error;  // the beginning of the error text
    };
    // A private key counts only in PKCS#8 form, so the older SEC1 and PKCS#1 forms are reported as
    // no key found. The RSA row changes the certificate too, to keep it matched with its key. The
    // last row uses an address without TLS and fails in the same way, which shows that the files
    // are read whatever the scheme.
    const std::vector<Case> cases = {
        {"SEC1 EC key", [&](auto& s) { s.key = f.pki.client.key_traditional.string(); }, missing_key},
        {"PKCS#1 RSA key",
         [&](auto& s) {
             s.cert = f.pki.rsa_client->cert.string();
             s.key = f.pki.rsa_client->key_traditional.string();
         },
         missing_key},
        {"key file of certificates", [&](auto& s) { s.key = f.pki.client.cert.string(); }, missing_key},
        {"missing key file", [&](auto& s) { s.key = missing; }, "lecture de " + missing + " : " + orvel::os_error_text(ENOENT)},
        {"missing CA file", [&](auto& s) { s.ca = missing; }, "lecture de " + missing},
        {"missing certificate file", [&](auto& s) { s.cert = missing; }, "lecture de " + missing},
        {"key of another certificate", [&](auto& s) { s.key = f.pki.foreign_client.key.string(); }, "configuration TLS : "},
        {"certificate file without certificate", [&](auto& s) { s.cert = f.pki.client.key.string(); },
         "configuration TLS : "},
        {"plain ws still reads the files",
         [&](auto& s) {
             s.url = "ws://127.0.0.1:" + std::to_string(f.peer->port()) + "/";
             s.key = f.pki.client.key_traditional.string();
         },
         missing_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        orvel::GatewayOptions options;
        options.retry_delay = 20ms;
        options.log = log.sink();
        // The settings are made anew for each row, so one row's change does not carry over to the
        // next.
        auto s = f.settings();
        c.change(s);
        auto client = orvel::GatewayClient::start(s, f.cell, options);
        // Waiting for the second failure guarantees three lines, failed, retry, failed, so the
        // indexes 0 to 2 below exist.
        ASSERT_TRUE(log.wait_for(kFailed, 2));
        client->stop();
        auto lines = log.lines();
        // Just the beginning is compared, since the rest of some messages is wording from the TLS
        // library or the system.
        EXPECT_EQ((kFailed + c.error), lines[0].substr(0, kFailed.size() + c.error.size())) << lines[0];
        EXPECT_EQ(lines[1], kRetry);
        EXPECT_EQ(lines[2], lines[0]);  // files read again, same outcome
        // A connection attempt would leave something waiting at the peer even without a handshake,
        // so this shows that the network was not used.
        EXPECT_FALSE(f.peer->connection_pending());
    }
}

TEST(GatewayConnection, PemFilesAreReadSectionBySection) {
    TempDir dir;
    auto made = orvel::test_peers::make_test_pki(dir / "pki");
    ASSERT_TRUE(made) << made.error();
    const auto& pki = *made;
    const std::string cert = read_bytes(pki.client.cert), key = read_bytes(pki.client.key);
    const std::string ca = read_bytes(pki.ca_cert), foreign_key = read_bytes(pki.foreign_client.key);
    // Writes the text under the given name and returns the full path, in the form the settings
    // expect.
    auto file = [&](const std::string& name, const std::string& text) {
        write_bytes(dir / name, text);
        return (dir / name).string();
    };
    // The address is a placeholder: loading works on the three files and connects to nothing.
    auto load = [&](std::string c, std::string k, std::string a) {
        return orvel::load_gateway_credentials({"wss://h/", std::move(c), std::move(k), std::move(a)});
    };

    // One file with the key first and two certificates after it serves as certificate and key.
    auto combined = file("combined.pem", "en-tête libre\n" + key + cert + "entre deux\n" + ca);
    auto both = load(combined, combined, pki.ca_cert.string());
    ASSERT_TRUE(both) << both.error();
    // The chain keeps the order of the file, with the client's certificate first and the
    // authority's second. The key in front and the free text between the sections are not counted.
    EXPECT_EQ(both->chain.size(), 2u);
    auto client_only = load(pki.client.cert.string(), pki.client.key.string(), pki.ca_cert.string());
    ASSERT_TRUE(client_only);
    EXPECT_EQ(both->chain[0], client_only->chain[0]);
    // The same certificate gives the same value whether it is loaded as part of the chain or as a
    // trust anchor.
    EXPECT_EQ(both->chain[1], client_only->trust_anchors[0]);
    EXPECT_EQ(both->key, client_only->key);

    // Several PKCS#8 keys: the first one counts; SEC1 and PKCS#1 sections are passed over.
    auto several = file("several.pem", read_bytes(pki.client.key_traditional) + key + foreign_key);
    auto first = load(pki.client.cert.string(), several, pki.ca_cert.string());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->key, client_only->key);

    // A CA file without certificates is accepted here; the handshake refuses the server later.
    auto empty_ca = load(pki.client.cert.string(), pki.client.key.string(), file("vide.pem", "rien\n"));
    ASSERT_TRUE(empty_ca);
    EXPECT_TRUE(empty_ca->trust_anchors.empty());

    // Broken sections are errors of the file that holds them.
    auto broken = file("broken.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
    auto bad_base64 = load(pki.client.cert.string(), pki.client.key.string(), broken);
    ASSERT_FALSE(bad_base64);
    // The error must name the file, since three are loaded and the user has to know which one is
    // broken.
    EXPECT_NE(bad_base64.error().find(broken), std::string::npos) << bad_base64.error();
    // Half of the text has the opening line but no closing one; such a section is an error and is
    // not quietly skipped.
    auto unterminated = file("unterminated.pem", cert.substr(0, cert.size() / 2));
    EXPECT_FALSE(load(unterminated, pki.client.key.string(), pki.ca_cert.string()));
}

TEST(GatewayConnection, UrlsGiveHostPortAndTarget) {
    struct Case {
        std::string url;
        bool ok;
        bool secure = false;
        std::string host;
        int port = 0;
        std::string authority, target;
    };
    // Without a port, wss gives 443 and ws gives 80, and the authority then has no port either.
    // The scheme may be in capitals. User name, password and fragment are left out of all the
    // parts. A query without a path gets a slash in front, so "?x=1" becomes "/?x=1". An IPv6 host
    // loses its brackets, while the authority keeps them. Port 99999 is refused because ports end
    // at 65535.
    const std::vector<Case> cases = {
        {"wss://gw.example.org/ws", true, true, "gw.example.org", 443, "gw.example.org", "/ws"},
        {"ws://gw.example.org:8080", true, false, "gw.example.org", 8080, "gw.example.org:8080", "/"},
        {"ws://gw.example.org?x=1", true, false, "gw.example.org", 80, "gw.example.org", "/?x=1"},
        {"WSS://user:pw@127.0.0.1:9443/a/b?c=d#frag", true, true, "127.0.0.1", 9443, "127.0.0.1:9443", "/a/b?c=d"},
        {"wss://[::1]:7000/g", true, true, "::1", 7000, "[::1]:7000", "/g"},
        {"https://gw.example.org/ws", false, false, "", 0, "", ""},
        {"gw.example.org:443", false, false, "", 0, "", ""},
        {"wss:///chemin", false, false, "", 0, "", ""},
        {"wss://gw.example.org:99999/", false, false, "", 0, "", ""},
        {"wss://gw.example.org:abc/", false, false, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = orvel::parse_gateway_url(c.url);
        // A mismatch ends the test here, because the lines below read either the error or the
        // value and need to know which one exists.
        ASSERT_EQ(parsed.ok(), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_EQ(parsed.error().rfind("adresse de la gateway invalide", 0), 0u) << parsed.error();
            continue;
        }
        EXPECT_EQ(parsed->secure, c.secure) << c.url;
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
        EXPECT_EQ(parsed->authority, c.authority) << c.url;
        EXPECT_EQ(parsed->target, c.target) << c.url;
    }
}

TEST(GatewayConnection, StopEndsTheThreadWhileWaitingOrServing) {
    GatewayFixture f;
    ASSERT_TRUE(f.peer);
    // Waiting between attempts: the wait is far longer than the bound below.
    auto s = f.settings();
    // An old-style key fails before any connection is made, so the client soon reaches its wait
    // between attempts.
    s.key = f.pki.client.key_traditional.string();
    f.start_client(s, std::chrono::minutes(10));
    ASSERT_TRUE(f.log.wait_for(kFailed));
    auto began = std::chrono::steady_clock::now();
    // The stop must interrupt the ten-minute wait. If it let the wait run out, the bound of 10 s
    // below would be far exceeded.
    f.client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

    // Serving an open connection.
    GatewayFixture g;
    ASSERT_TRUE(g.connect());
    // The answered request proves that the connection is being served at the moment of the stop.
    EXPECT_EQ(g.ask(R"({"id":"1","method":"list","params":{"path":"notes"}})"), R"({"id":"1","result":["a.txt"]})");
    began = std::chrono::steady_clock::now();
    g.client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_FALSE(g.peer->receive_text(kWait));  // the connection went with the thread
}
