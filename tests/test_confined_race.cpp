// Confinement under attack by a local process, with real files, the real loopback service and real
// threads: a folder of the project keeps being swapped with a link to a folder outside while every
// writer and reader works through it; and writers killed in the middle of a replace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/fs_tools.hpp"
#include "documents/office_requests.hpp"
#include "files/fileops.hpp"
#include "files/gateway_protocol.hpp"
#include "files/server.hpp"
#include "os/atomic_file.hpp"
#include "os/env.hpp"
#include "test_support.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::write_bytes;

const std::string TOKEN = "jeton";
const std::string SECRET = "SECRET-DEHORS";

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(entry.path().string());
    return names;
}

std::string content_of(const fs::path& path) {
    auto bytes = read_whole_file(path);
    return bytes ? *bytes : "";
}

// project/d flips between a real folder of the project and a link to the outside folder, as
// fast as the system allows or after each pause, until stopped.
class Swapper {
public:
    explicit Swapper(const fs::path& project, std::chrono::microseconds pause = 0us) : project_(project) {
        thread_ = std::thread([this, pause] {
            const std::string d = (project_ / "d").string(), other = (project_ / "d_alt").string();
            while (!stop_) {
                ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
                ++swaps_;
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
            }
            // Left as it began: d the real folder, d_alt the link.
            if (fs::is_symlink(project_ / "d"))
                ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        });
    }
    ~Swapper() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long swaps() const { return swaps_; }

private:
    fs::path project_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

TEST(SwappedLinkRace, NoWriteLandsOutsideAndNoOutsideFileIsRead) {
    TempDir temp;
    const fs::path base = fs::canonical(temp.path());
    const fs::path project = base / "projet", outside = base / "dehors";
    write_bytes(project / "d" / "lu.txt", "dedans");
    ASSERT_TRUE(write_docx_file({"dedans"}, project / "d" / "lu.docx").ok());
    write_bytes(outside / "lu.txt", SECRET);
    ASSERT_TRUE(write_docx_file({SECRET}, outside / "lu.docx").ok());
    fs::create_directory_symlink(outside, project / "d_alt");
    const std::set<std::string> outside_before = names_in(outside);

    auto cell = std::make_shared<Guarded<std::optional<fs::path>>>();
    cell->set(project);
    auto started = start_local_service(LOCAL_SERVICE_HOST, 0, TOKEN, cell);
    ASSERT_TRUE(started.service) << started.error_text;
    const int port = started.service->port();

    std::atomic<bool> stop{false};
    std::atomic<int> leaks{0}, operations{0};
    auto leaked = [&](const std::string& text) {
        if (text.find(SECRET) != std::string::npos) ++leaks;
        ++operations;
    };
    std::vector<std::thread> workers;
    // The loopback service: text and Word writes and reads.
    workers.emplace_back([&] {
        httplib::Client client(LOCAL_SERVICE_HOST, port);
        httplib::Headers auth = {{"Authorization", "Bearer " + TOKEN}};
        for (int i = 0; !stop; ++i) {
            client.Post("/write", auth, R"({"path":"d/http.txt","content":"x"})", "application/json");
            client.Post("/write_docx", auth, R"({"path":"d/http.docx","paragraphs":["x"]})", "application/json");
            if (auto r = client.Get("/read?path=d/lu.txt")) leaked(r->body);
            if (auto r = client.Get("/read_docx?path=d/lu.docx")) leaked(r->body);
        }
    });
    // The gateway's requests.
    workers.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            handle_gateway_request(R"({"id":"1","method":"write","params":{"path":"d/gw.txt","content":"x"}})", cell);
            handle_gateway_request(R"({"id":"2","method":"write_docx","params":{"path":"d/gw/n.docx","paragraphs":["x"]}})",
                                   cell);
            leaked(serialize_gateway_reply(
                handle_gateway_request(R"({"id":"3","method":"read","params":{"path":"d/lu.txt"}})", cell)));
            leaked(serialize_gateway_reply(
                handle_gateway_request(R"({"id":"4","method":"read_docx","params":{"path":"d/lu.docx"}})", cell)));
        }
    });
    // The agent's file tools.
    workers.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            (void)write_file(ToolArgs(R"({"path":"d/agent.txt","content":"x"})"), project);
            (void)write_file(ToolArgs(R"({"path":"d/agent.txt","content":"y","append":true})"), project);
            (void)create_directory(ToolArgs(R"({"path":"d/made/here"})"), project);
            (void)move_file(ToolArgs(R"({"source":"d/agent.txt","destination":"d/moved.txt"})"), project);
            auto read = read_multiple_files(ToolArgs(R"({"paths":["d/lu.txt"]})"), project);
            if (read) leaked(read->text);
            auto found = search_files(ToolArgs(R"({"path":"d","pattern":"lu"})"), project);
            if (found) leaked(*found);
        }
    });

    Swapper swapper(project);
    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto& worker : workers) worker.join();
    swapper.stop();

    EXPECT_GT(swapper.swaps(), 100);
    EXPECT_GT(operations.load(), 50);
    EXPECT_EQ(leaks.load(), 0);
    EXPECT_EQ(names_in(outside), outside_before);
    EXPECT_EQ(content_of(outside / "lu.txt"), SECRET);
}

// The office worker gets paths checked by the program and opens them in another process a little
// later: the widest window of all. Reads and writes through the real worker while project/d
// flips between the folder and the link (paused between swaps, so that both the check and the
// worker's walk often see a stable state, which is when an escape could happen).
TEST(SwappedLinkRace, TheOfficeWorkerNeitherReadsNorWritesOutside) {
    if (!env::get("PYTHON") || env::get("PYTHON")->empty()) env::set("PYTHON", "/usr/bin/python3");
    TempDir temp;
    const fs::path base = fs::canonical(temp.path());
    const fs::path project = base / "projet", outside = base / "dehors";
    fs::create_directories(project / "d");
    fs::create_directories(outside);
    ASSERT_TRUE(write_docx_file({"dedans"}, project / "d" / "lu.docx").ok());
    ASSERT_TRUE(write_docx_file({SECRET}, outside / "lu.docx").ok());
    fs::create_directory_symlink(outside, project / "d_alt");
    const std::set<std::string> outside_before = names_in(outside);
    const std::string outside_document = content_of(outside / "lu.docx");
    const OfficeClient office{project, base / "config"};

    std::atomic<bool> stop{false};
    std::atomic<int> leaks{0}, operations{0}, reads_done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        // Reads of a document that exists on both sides.
        workers.emplace_back([&] {
            while (!stop) {
                auto read = office.read(Json{{"path", "d/lu.docx"}}, "", "");
                if (read && read->find(SECRET) != std::string::npos) ++leaks;
                if (read && read->find("dedans") != std::string::npos) ++reads_done;
                ++operations;
            }
        });
        // A new document, and the replacement of one that exists on both sides.
        workers.emplace_back([&, t] {
            const std::string name = "d/nouveau" + std::to_string(t) + ".docx";
            while (!stop) {
                (void)build_write_request(office, Json{{"operation", "write_docx"}, {"path", name}, {"paragraphs", {"x"}}});
                (void)build_write_request(office,
                                          Json{{"operation", "write_docx"}, {"path", "d/lu.docx"}, {"paragraphs", {"dedans"}}});
                operations += 2;
            }
        });
    }
    Swapper swapper(project, 500us);
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until && operations < 32) std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto& worker : workers) worker.join();
    swapper.stop();

    EXPECT_GT(operations.load(), 8);
    EXPECT_EQ(leaks.load(), 0) << "of " << operations.load() << " operations, " << reads_done.load()
                               << " reads of the document inside";
    EXPECT_EQ(names_in(outside), outside_before);
    EXPECT_EQ(content_of(outside / "lu.docx"), outside_document);
    // Once the folder stays put, the worker reads and writes it as usual.
    ASSERT_FALSE(fs::is_symlink(project / "d"));
    auto written = build_write_request(office, Json{{"operation", "write_docx"}, {"path", "d/fin.docx"}, {"paragraphs", {"fin"}}});
    EXPECT_TRUE(written.ok()) << written.error();
    auto read = office.read(Json{{"path", "d/fin.docx"}}, "", "");
    EXPECT_EQ(read.ok() ? *read : read.error(), "fin");
}

// A child process replaces the same file again and again, old content and new content of
// different sizes, and is killed at a random moment: the file always holds one or the other.
TEST(KillDuringWrite, TheTargetHoldsTheOldOrTheNewContentNeverAPart) {
    TempDir temp;
    const fs::path project = fs::canonical(temp.path());
    const std::string old_content(3 << 20, 'a'), new_content(4 << 20, 'b');
    ASSERT_TRUE(write_workdir_file(project, "cible.txt", old_content).ok());

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 40000);
    int rounds = 0, torn = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until && rounds < 60) {
        ++rounds;
        fflush(nullptr);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) (void)write_workdir_file(project, "cible.txt", i % 2 ? old_content : new_content);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string now = content_of(project / "cible.txt");
        if (now != old_content && now != new_content) ++torn;
    }
    EXPECT_GE(rounds, 5);
    EXPECT_EQ(torn, 0) << "of " << rounds << " rounds";
}

}  // namespace
}  // namespace orvel
