// A FIFO in the project folder, met by every reader of project files: the file tools, the batch
// reader, the office tool through the real worker, and the indexing walk and its worker. Each must
// refuse it at once; opening a FIFO to read it blocks until something writes into it. Every call
// runs on a thread of its own with a deadline, and a reader caught blocking is freed by opening
// the FIFO for writing, so a failing test ends instead of hanging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/batch_reader.hpp"
#include "agent/fs_tools.hpp"
#include "agent/office_tools.hpp"
#include "documents/office_requests.hpp"
#include "documents/project_walk.hpp"
#include "os/env.hpp"
#include "test_support.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

constexpr const char* REFUSED = "fichier spécial refusé";
// Far below the minutes a blocked read waits, far above a worker's start under load.
constexpr auto DEADLINE = 8s;

// Wakes any reader blocked on the FIFOs: a writer that opens and closes gives it the end of file.
void free_blocked_readers(const std::vector<fs::path>& fifos) {
    for (const fs::path& fifo : fifos) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

struct Answer {
    std::string text;
    bool in_time = false;
};

Answer call_with_deadline(const std::function<std::string()>& call, const std::vector<fs::path>& fifos) {
    std::packaged_task<std::string()> task(call);
    std::future<std::string> done = task.get_future();
    std::thread thread(std::move(task));
    Answer answer;
    answer.in_time = done.wait_for(DEADLINE) == std::future_status::ready;
    while (done.wait_for(100ms) != std::future_status::ready) free_blocked_readers(fifos);
    thread.join();
    answer.text = done.get();
    return answer;
}

std::string text_of(const Result<std::string>& result) { return result.ok() ? *result : result.error(); }
std::string text_of(const Result<ToolText>& result) { return result.ok() ? result->text : result.error(); }

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class SpecialFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!env::get("PYTHON") || env::get("PYTHON")->empty()) env::set("PYTHON", "/usr/bin/python3");
        project = fs::canonical(tmp.path()) / "projet";
        fs::create_directories(project);
        for (const char* name : {"tube.txt", "tube.docx", "tube"}) {
            fs::path fifo = project / name;
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
            fifos.push_back(fifo);
        }
        context.session_dir = project;
        context.office = OfficeClient{project, tmp.path() / "config"};
    }

    TempDir tmp;
    fs::path project;
    std::vector<fs::path> fifos;
    AgentContext context;
};

}  // namespace

TEST_F(SpecialFilesTest, EveryReaderRefusesAFifoAtOnce) {
    const OfficeReader office_reader = worker_office_reader();
    struct Case {
        std::string reader;
        std::function<std::string()> call;
        std::size_t refusals;  // how many times the answer says so
    };
    const std::vector<Case> cases = {
        {"read_text_file", [&] { return text_of(read_text_file(ToolArgs(R"({"path":"tube.txt"})"), context)); }, 1},
        {"read_multiple_files",
         [&] { return text_of(read_multiple_files(ToolArgs(R"({"paths":["tube.txt"]})"), project)); }, 1},
        // A text file, an office file and a file of no known kind (tried by the worker first).
        {"read_files_batch",
         [&] {
             return text_of(read_files_batch(ToolArgs(R"({"paths":["tube.txt","tube.docx","tube"]})"), context, "",
                                             nullptr, office_reader));
         },
         3},
        {"read_office_file",
         [&] { return text_of(read_office_file(ToolArgs(R"({"path":"tube.docx"})"), context, "", office_reader)); },
         1},
        // The walk lists no FIFO, so the indexing run never reads one...
        {"indexing walk",
         [&] {
             auto walk = rag::walk_project_files(project);
             std::string listed;
             for (const rag::WalkedFile& file : walk.value().files) listed += file.path + "\n";
             return listed.empty() ? std::string(REFUSED) : "listed: " + listed;
         },
         1},
        // ...and its worker refuses one put in place of a listed file.
        {"index_chunks",
         [&] {
             Json request = {{"operation", "index_chunks"},
                             {"path", (project / "tube.txt").string()},
                             {"workdir", project.string()}};
             return text_of(run_office_request(request, tmp.path() / "config"));
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        Answer answer = call_with_deadline(c.call, fifos);
        EXPECT_TRUE(answer.in_time) << "blocked on the FIFO for more than " << DEADLINE.count() << " s";
        EXPECT_EQ(count_of(answer.text, REFUSED), c.refusals) << answer.text;
    }
}

}  // namespace orvel
