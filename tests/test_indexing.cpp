// The indexing run and its commands against real peers: the office worker (Debian's Python),
// the fake platform's embeddings route, SQLite indexes in temporary folders. The run's counters
// for new, unchanged, changed, vanished, excluded, failed and empty files, the windows of long
// passages, cancelling, a lost sign-in, an incomplete walk; the job slot, the status and events.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "documents/index_progress.hpp"
#include "documents/index_run.hpp"
#include "documents/project_walk.hpp"
#include "documents/rag_db.hpp"
#include "embedding_routes.hpp"
#include "os/env.hpp"
#include "office_fixture.hpp"
#include "project_fixture.hpp"

using namespace orvel;
namespace peers = orvel::test_peers;
using testing_support::TempDir;

namespace {

// Creates the missing parent folders, then writes the bytes as given, without newline translation.
// The stream is a temporary that closes at the end of the statement, so the content is on disk
// before the next line of the test runs.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Moves a file's modification time forward, as an edit a while later would.
void touch_later(const std::filesystem::path& path, int seconds) {
    // Counts from the file's own date and not from the clock, so the new date differs from the
    // last one by exactly the given number of seconds.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(seconds));
}

// Names the system interpreter in PYTHON for the time of a test when the environment gives none.
// An interpreter chosen by whoever runs the tests is kept. It has to exist before a run starts the
// office worker.
class Python {
public:
    Python() : saved_(env::raw("PYTHON")) {
        if (!saved_ || saved_->empty()) env::set("PYTHON", "/usr/bin/python3");
    }
    // Removes the variable again if there was none at the start, so the next test finds the
    // environment as it was.
    ~Python() {
        if (!saved_) env::unset("PYTHON");
    }

private:
    std::optional<std::string> saved_;
};

// ---- pure parts ----------------------------------------------------------------------------

TEST(IndexPassages, WorkerArraysAreReadStrictly) {
    // The text is required but the label isn't: the second entry has the number 3 as label, which
    // is read as an empty label and not as an error.
    auto good = rag::parse_index_chunks(Json::parse(R"([{"unit":"lines","label":"lignes 1-2","text":"a"},
                                                        {"text":"b","label":3}])"));
    ASSERT_TRUE(good) << good.error();
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[0].unit, "lines");
    EXPECT_EQ((*good)[1].label, "");
    // An empty text, a missing text, an entry that isn't an object, and a null text after a good
    // entry. The last one shows that a single bad entry refuses the whole array instead of being
    // dropped.
    for (const char* bad : {R"([{"text":""}])", R"([{"label":"x"}])", R"([3])", R"([{"text":"a"},{"text":null}])"}) {
        auto parsed = rag::parse_index_chunks(Json::parse(bad));
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error(), "passage d'indexation vide ou illisible");
    }
}

// A passage of 6000 characters or more is cut into windows of at most 6000, each starting 5600
// after the previous one, so neighbours share 400 characters. With 11600 the second window ends
// exactly at the end and there is no third; one character more adds a third window that starts at
// 11200 and holds 401.
TEST(IndexPassages, LongPassagesBecomeOverlappingWindowsCountedInCharacters) {
    // An empty list of windows means that the passage is expected back whole, with its label
    // untouched. That differs from one window, whose label gets a "(1/1)".
    struct Case {
        std::size_t length;
        std::vector<std::pair<std::size_t, std::size_t>> windows;  // first character, length
    };
    const std::vector<Case> cases{{5999, {}},
                                  {6000, {{0, 6000}}},
                                  {6001, {{0, 6000}, {5600, 401}}},
                                  {11600, {{0, 6000}, {5600, 6000}}},
                                  {11601, {{0, 6000}, {5600, 6000}, {11200, 401}}}};
    for (const Case& c : cases) {
        // Two-byte characters, numbered by position so that each window's start can be checked.
        std::string text;
        // 6000 of these characters take 9000 bytes, so a cut that counted bytes would give other
        // windows and could split an "é" in two.
        for (std::size_t i = 0; i < c.length; ++i) text += i % 2 ? "é" : "a";
        // A short passage on each side shows that the windows take the place of the long one and
        // that the order is kept.
        auto cut = rag::cut_long_passages({{"u", "page 1", "court"}, {"lines", "lignes 1-9", text}, {"u", "fin", "x"}});
        const std::size_t expected = c.windows.empty() ? 1 : c.windows.size();
        // The two neighbours are added to the number of windows. It is asserted because the
        // entries are read by index below.
        ASSERT_EQ(cut.size(), expected + 2) << c.length;
        EXPECT_EQ(cut.front().text, "court");
        EXPECT_EQ(cut.back().label, "fin");
        if (c.windows.empty()) {
            EXPECT_EQ(cut[1].label, "lignes 1-9");
            continue;
        }
        for (std::size_t j = 0; j < c.windows.size(); ++j) {
            const rag::IndexChunk& window = cut[1 + j];
            EXPECT_EQ(window.unit, "lines");
            // For 11601 characters the labels end in "(1/3)", "(2/3)" and "(3/3)": the total has
            // to be known before the first label can be written.
            EXPECT_EQ(window.label, "lignes 1-9 (" + std::to_string(j + 1) + "/" + std::to_string(c.windows.size()) + ")");
            EXPECT_EQ(utf8_length(window.text), c.windows[j].second) << c.length << " #" << j;
            // The starts in the table are all even, so each window must begin with "a". A start
            // that is off by one would begin with "é".
            EXPECT_EQ(window.text.rfind(c.windows[j].first % 2 ? "é" : "a", 0), 0u) << c.length << " #" << j;
        }
    }
}

// ---- the run -------------------------------------------------------------------------------

class IndexRunTest : public testing_support::SharedPlatformTest {
protected:
    // The platform is shared between tests, so what an earlier test left is cleared before the
    // embeddings routes are installed; in the other order the new routes would be wiped. The
    // office client, the index and the embeddings requests are then all set up for the same
    // project.
    void SetUp() override {
        platform_->clear_routes();
        platform_->clear();
        peers::install_embedding_routes(*platform_);
        // Retries would otherwise sleep between attempts. The replacement is global, which is why
        // TearDown takes it off again.
        set_retry_wait_for_tests([](std::chrono::milliseconds) {});
        context.office = OfficeClient{(dir.path() / "projet").string(), dir.path() / "config"};
        std::filesystem::create_directories(dir.path() / "projet");
        context.config_dir = dir.path() / "config";
        context.project_id = "projet-index";
        context.base_url = platform_->base_url();
        context.embeddings.client = testing_support::client_for(*platform_);
        context.embeddings.url = platform_->base_url() + peers::EMBEDDINGS_ROUTE;
        context.embeddings.session_id = context.project_id;
        // The embeddings client has its own wait, separate from the one replaced above, and it
        // must not sleep either.
        context.embeddings.wait = [](std::chrono::milliseconds) {};
    }
    void TearDown() override { set_retry_wait_for_tests(nullptr); }

    std::filesystem::path folder() const { return dir.path() / "projet"; }

    // Runs the indexing and notes each progress message together with the counters readable at
    // that moment. This checks that get_index_progress is up to date when the message is sent, and
    // not only after it. The value 99 marks a missing progress and matches no expected count.
    Result<rag::IndexReport> run(const CancelFlag& cancel = {}) {
        events.clear();
        return rag::index_project(context, peers::DEFAULT_TOKEN, cancel, [&](const std::string& detail) {
            const auto progress = rag::get_index_progress(context.project_id);
            events.push_back({detail, progress ? progress->done : 99, progress ? progress->total : 99});
            // Called from inside the run, after the event is noted, so a test can act while a file
            // is about to be handled, for instance to cancel.
            if (on_event) on_event(detail);
        });
    }

    // Opens the database of the same project and configuration folder as the run, to prepare a
    // state before it or to read what it wrote.
    sql::Database index() {
        auto db = rag::open_index_db(context.config_dir, context.project_id);
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }

    struct Event {
        std::string detail;
        uint64_t done, total;
    };

    // Declared first, so it is destroyed last: the folder outlives the members that refer to paths
    // in it.
    TempDir dir;
    Python python;
    rag::IndexRunContext context;
    std::vector<Event> events;
    std::function<void(const std::string&)> on_event;
};

// Three runs over one folder: a first indexing with one file of each kind, a second with nothing
// changed, and a third after an edit and two deletions.
TEST_F(IndexRunTest, NewUnchangedChangedVanishedExcludedFailedAndEmptyFiles) {
    write_file(folder() / "a.txt", "Le préavis est de trois mois.\nDeuxième ligne.");
    // One character over the two-window limit, so this file gives three passages. With the one of
    // a.txt that makes the total of four.
    write_file(folder() / "long.txt", std::string(11601, 'x'));
    write_file(folder() / "vide.txt", "");
    write_file(folder() / "casse.pdf", "pas un pdf");
    write_file(folder() / "exclu.txt", "brouillon");
    {
        // Excluded before the first run, so the file gets a state without ever having a passage.
        // The inner block closes the database before the run opens it.
        auto db = index();
        ASSERT_TRUE(rag::set_file_excluded(db, "exclu.txt", true));
    }

    auto first = run();
    ASSERT_TRUE(first) << first.error();
    // The five files are one excluded, three indexed and one failed. The empty file is among the
    // three indexed and is also counted apart as empty.
    EXPECT_EQ(first->discovered, 5u);
    EXPECT_EQ(first->excluded, 1u);
    EXPECT_EQ(first->indexed, 3u);
    EXPECT_EQ(first->empty, 1u);
    EXPECT_EQ(first->skipped, 0u);
    EXPECT_EQ(first->removed, 0u);
    ASSERT_EQ(first->failed.size(), 1u);
    EXPECT_EQ(first->failed[0].rfind("casse.pdf : ", 0), 0u) << first->failed[0];
    // Files that have passages: a.txt and long.txt. The empty file was indexed but adds nothing to
    // the totals.
    EXPECT_EQ(first->total_files, 2);
    EXPECT_EQ(first->total_chunks, 4);
    EXPECT_FALSE(first->cancelled);
    // The progress is cleared when the run ends, so a later status request doesn't find a finished
    // run.
    EXPECT_FALSE(rag::get_index_progress(context.project_id));

    // One progress line per file to handle, counted before the file.
    ASSERT_EQ(events.size(), 4u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The counter is the number of files already finished while the message names the current
        // one: "Indexation 1/4" comes with done at 0.
        EXPECT_EQ(events[i].done, i);
        EXPECT_EQ(events[i].total, 4u);
        EXPECT_EQ(events[i].detail.rfind("Indexation " + std::to_string(i + 1) + "/4 : ", 0), 0u) << events[i].detail;
    }

    {
        auto db = index();
        auto passages = rag::load_passages(db);
        ASSERT_TRUE(passages);
        std::vector<std::string> labels;
        for (const auto& p : *passages)
            if (p.file_path == "long.txt") labels.push_back(p.label);
        EXPECT_EQ(labels, (std::vector<std::string>{"lignes 1-1 (1/3)", "lignes 1-1 (2/3)", "lignes 1-1 (3/3)"}));
        // Each vector is computed again from the passage's own text, so vectors stored against the
        // wrong passage would be noticed.
        for (const auto& p : *passages) EXPECT_EQ(p.embedding, peers::hashed_word_vector(p.text));
        auto states = rag::load_file_states(db);
        ASSERT_TRUE(states);
        // The empty and failed files have a state although they have no passage. The state of the
        // empty one lets the next run pass over it.
        EXPECT_EQ(states->at("vide.txt").status, "empty");
        EXPECT_EQ(states->at("casse.pdf").status, "failed");
        EXPECT_TRUE(states->at("exclu.txt").excluded);
    }

    // Nothing changed: every file is passed over but the failed one, and each still gets its line.
    auto second = run();
    ASSERT_TRUE(second) << second.error();
    // Passed over are a.txt, long.txt and vide.txt. The broken PDF is tried again and fails again,
    // so a file that failed for a passing reason gets another chance.
    EXPECT_EQ(second->skipped, 3u);
    EXPECT_EQ(second->indexed, 0u);
    EXPECT_EQ(second->failed.size(), 1u);
    EXPECT_EQ(events.size(), 4u);

    // One file changed, one vanished, the excluded one vanished too.
    write_file(folder() / "a.txt", "Le préavis est d'un mois.");
    // Both writes may fall within the same tick of the file system's clock. Moving the date makes
    // sure that the edit can be seen from the modification time.
    touch_later(folder() / "a.txt", 10);
    std::filesystem::remove(folder() / "long.txt");
    std::filesystem::remove(folder() / "exclu.txt");
    auto third = run();
    ASSERT_TRUE(third) << third.error();
    // What is left is a.txt, vide.txt and casse.pdf: the first is indexed again, the second passed
    // over, the third fails once more.
    EXPECT_EQ(third->discovered, 3u);
    EXPECT_EQ(third->indexed, 1u);
    EXPECT_EQ(third->skipped, 1u);
    EXPECT_EQ(third->removed, 1u);  // the excluded file had no passage: forgotten, not counted
    EXPECT_EQ(third->excluded, 0u);
    EXPECT_EQ(third->total_files, 1);
    EXPECT_EQ(third->total_chunks, 1);
    auto db = index();
    auto states = rag::load_file_states(db);
    ASSERT_TRUE(states);
    EXPECT_FALSE(states->count("exclu.txt"));
    EXPECT_FALSE(states->count("long.txt"));
    auto passages = rag::load_passages(db);
    ASSERT_TRUE(passages);
    // The new passage takes the place of the old one. Two passages here would mean that a search
    // could still find the three-month notice that was edited away.
    ASSERT_EQ(passages->size(), 1u);
    EXPECT_EQ((*passages)[0].text, "Le préavis est d'un mois.");
}

// The worker refuses the document for its unpacked size. The refusal is recorded as a failure of
// that file and must not end the run, so z.txt, which comes after it by name, is still indexed.
TEST_F(IndexRunTest, ADocumentThatWouldInflateTooFarFailsAloneAndTheRunGoesOn) {
    ASSERT_TRUE(testing_support::make_office_fixture("docx-bomb", folder() / "bombe.docx"));
    write_file(folder() / "z.txt", "Le préavis est de trois mois.");
    auto report = run();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->indexed, 1u);
    // The full message is compared: it names the part inside the document, its unpacked size and
    // the limit.
    EXPECT_EQ(report->failed, (std::vector<std::string>{
                                  "bombe.docx : word/document.xml trop volumineux une fois décompressé (1024 Mo, au "
                                  "plus 64 Mo)"}));
    auto db = index();
    auto states = rag::load_file_states(db);
    ASSERT_TRUE(states);
    EXPECT_EQ(states->at("bombe.docx").status, "failed");
    EXPECT_EQ(states->at("z.txt").status, "indexed");
}

TEST_F(IndexRunTest, AFolderWithoutDocumentsGivesAnEmptyReportAndNoProgress) {
    // A file of a type that isn't indexed isn't counted at all: discovered stays at 0 instead of
    // the file being reported as skipped or failed.
    write_file(folder() / "image.bin", "x");
    auto report = run();
    ASSERT_TRUE(report) << report.error();
    // The exact text fixes the names and order of the keys. It also shows that a complete walk
    // adds no "walk_incomplete" key.
    EXPECT_EQ(rag::serialize_index_report(*report).dump(),
              R"({"discovered":0,"empty":0,"indexed":0,"skipped":0,"excluded":0,"removed":0,"failed":[],)"
              R"("total_files":0,"total_chunks":0,"cancelled":false})");
    EXPECT_TRUE(events.empty());
    // The index is created even when there is nothing to put in it, so a later reader finds an
    // empty database and not a missing one.
    EXPECT_TRUE(std::filesystem::exists(rag::index_database_path(context.config_dir, context.project_id)));

    // A project without a folder is an error, unlike a folder without documents, which gives a
    // report of zeros.
    context.office.reset();
    auto without_folder = run();
    ASSERT_FALSE(without_folder);
    EXPECT_EQ(without_folder.error(), "Ce projet n'a pas de dossier associé : aucun fichier bureautique disponible.");
}

TEST_F(IndexRunTest, CancellingStopsBeforeTheNextFileOrDuringTheWorkersRun) {
    for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"}) write_file(folder() / name, std::string("texte ") + name);
    // The flag is shared with the run and already raised when it starts. Cancelling isn't an
    // error: the run returns a report with "cancelled" set and handles no file.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto before = run(cancel);
    ASSERT_TRUE(before) << before.error();
    EXPECT_TRUE(before->cancelled);
    EXPECT_EQ(before->indexed, 0u);
    EXPECT_TRUE(events.empty());

    // Asked to stop while the third file is handled: its worker is stopped, the file is left as it
    // was and counted nowhere.
    cancel->store(false);
    // The message for the third file is sent before that file is handled, so when the flag is
    // raised two files are complete and the third is about to start.
    on_event = [&](const std::string& detail) {
        if (detail.rfind("Indexation 3/", 0) == 0) cancel->store(true);
    };
    auto during = run(cancel);
    ASSERT_TRUE(during) << during.error();
    EXPECT_TRUE(during->cancelled);
    EXPECT_EQ(during->indexed, 2u);
    // A worker stopped by the cancellation must not be mistaken for a worker that failed on its
    // document.
    EXPECT_TRUE(during->failed.empty());
    EXPECT_EQ(during->total_files, 2);
    auto db = index();
    auto states = rag::load_file_states(db);
    ASSERT_TRUE(states);
    // Files 3 and 4 have no state, so a later run will treat them as new.
    EXPECT_EQ(states->size(), 2u);
    // Cancelling clears the progress just as a normal end does.
    EXPECT_FALSE(rag::get_index_progress(context.project_id));
}

TEST_F(IndexRunTest, ALostSignInEndsTheRunInsteadOfFailingEveryFile) {
    write_file(folder() / "a.txt", "un");
    write_file(folder() / "b.txt", "deux");
    // A single refusal is queued, for the first file. The second file would get a normal answer,
    // so one event in all proves that the run stopped and didn't merely fail twice.
    platform_->enqueue("POST", peers::EMBEDDINGS_ROUTE, peers::unauthorized());
    auto report = run();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "non authentifié");
    EXPECT_EQ(events.size(), 1u);
    EXPECT_FALSE(rag::get_index_progress(context.project_id));
    auto db = index();
    auto states = rag::load_file_states(db);
    ASSERT_TRUE(states);
    // Not even the file being handled is recorded as failed: once the user has signed in again,
    // both are indexed as new files.
    EXPECT_TRUE(states->empty());

    // Another refusal fails only its file.
    platform_->enqueue("POST", peers::EMBEDDINGS_ROUTE, peers::error_json(503, "occupé"));
    auto later = run();
    ASSERT_TRUE(later) << later.error();
    // One queued refusal makes one failure and the other file is indexed: the error stays with its
    // file and the run returns a report.
    ASSERT_EQ(later->failed.size(), 1u);
    EXPECT_NE(later->failed[0].find(" : Le service d'embeddings n'a pas répondu (erreur 503)."), std::string::npos);
    EXPECT_EQ(later->indexed, 1u);
}

TEST_F(IndexRunTest, AnIncompleteWalkForgetsNoFile) {
    write_file(folder() / "a.txt", "gardé");
    write_file(folder() / "b.txt", "disparu");
    ASSERT_TRUE(run());
    std::filesystem::remove(folder() / "b.txt");
    // More entries than the walk reads, in a sub-folder listed after the documents.
    std::filesystem::create_directories(folder() / "vrac");
    // The bound is inclusive, which makes one file more than the limit. They are left empty, since
    // the walk counts entries whatever they contain.
    for (std::size_t i = 0; i <= rag::WALK_ENTRY_LIMIT; ++i) std::ofstream(folder() / "vrac" / (std::to_string(i) + ".bin"));

    auto partial = run();
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_FALSE(partial->walk_complete);
    // b.txt really is gone, but after a partial walk a file that wasn't seen may simply lie in the
    // part that wasn't read. Forgetting it would throw away good passages, so it stays in the
    // totals until a complete walk.
    EXPECT_EQ(partial->removed, 0u);
    EXPECT_EQ(partial->total_files, 2);
    EXPECT_EQ(rag::serialize_index_report(*partial)["walk_incomplete"], true);

    // With the large folder gone the walk reaches the end, and the absence of b.txt can now be
    // trusted.
    std::filesystem::remove_all(folder() / "vrac");
    auto whole = run();
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(whole->walk_complete);
    EXPECT_EQ(whole->removed, 1u);
    EXPECT_EQ(whole->total_files, 1);
    // The key is written when the walk is incomplete and left out otherwise, so its presence alone
    // carries the information.
    EXPECT_FALSE(rag::serialize_index_report(*whole).contains("walk_incomplete"));
}

// ---- the commands --------------------------------------------------------------------------

class RecordingEvents : public EventSink {
public:
    void emit(const std::string& event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
    }
    // Hands over the events and leaves the list empty, so each call covers what was sent since the
    // previous one.
    std::vector<std::pair<std::string, Json>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

// Runs the commands by name, as the interface would, on a project opened in the application state.
// The embeddings service is found through environment variables here, not given directly as in
// IndexRunTest.
class IndexingCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(f.platform);
        peers::install_embedding_routes(*f.platform);
        // Read before it is overwritten on the next line, so that TearDown can put it back.
        saved_proxy = env::raw("AUTH_PROXY_URL");
        env::set("AUTH_PROXY_URL", f.platform->base_url());
        env::set("AUTH_PROXY_CERT", f.platform->client_cert_path().string());
        env::set("AUTH_PROXY_KEY", f.platform->client_key_path().string());
        env::set("AUTH_PROXY_CA", f.platform->ca_pem_path().string());
        std::filesystem::create_directories(folder());
    }
    void TearDown() override {
        for (const char* name : {"AUTH_PROXY_URL", "AUTH_PROXY_CERT", "AUTH_PROXY_KEY", "AUTH_PROXY_CA"}) env::unset(name);
        if (saved_proxy) env::set("AUTH_PROXY_URL", *saved_proxy);
        f.platform->release_held();
    }

    std::filesystem::path folder() const { return f.dir / "projet"; }

    // For commands without arguments: they get an empty object and take the project from the
    // state, which is why tests call open_project first.
    Result<Json> call(const std::string& name) {
        return run_command(env, *find_command(name), Json::object());
    }

    testing_support::ProjectFixture f;
    Python python;
    RecordingEvents events;
    // Built from the state, the event sink and the runtime, so it has to be declared after f and
    // events: members are initialised in the order of their declaration.
    CommandEnv env{*f.state, events, f.runtime};
    std::optional<std::string> saved_proxy;
};

TEST_F(IndexingCommandsTest, ARunReportsItsProgressAndEndsWithTheReportAndTheFinishedEvent) {
    write_file(folder() / "a.txt", "un");
    write_file(folder() / "b.txt", "deux");
    f.add_sealed_project("p1", "Projet", folder().string(), "none");
    f.open_project("p1");

    auto report = call("index_project_files");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->dump(), R"({"discovered":2,"empty":0,"indexed":2,"skipped":0,"excluded":0,"removed":0,)"
                              R"("failed":[],"total_files":2,"total_chunks":2,"cancelled":false})");
    const auto sent = events.take();
    // One progress event for each of the two files, then the finished event. Asserted, because the
    // entries are read by index.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].first, "index-progress");
    EXPECT_EQ(sent[0].second["session_id"], "p1");
    // Sent before the first file is handled, hence 0 of 2; the second event has 1 of 2.
    EXPECT_EQ(sent[0].second["done"], 0);
    EXPECT_EQ(sent[0].second["total"], 2);
    EXPECT_EQ(sent[1].second["done"], 1);
    EXPECT_EQ(sent[1].second["detail"].get<std::string>().rfind("Indexation 2/2 : ", 0), 0u);
    EXPECT_EQ(sent[2], (std::pair<std::string, Json>{"index-finished", Json{{"session_id", "p1"}}}));
    // The slot is free again after the run. If the job stayed there, the next run would be refused
    // as already in progress.
    EXPECT_FALSE(f.state->indexing.get());

    auto size = call("project_index_status");
    ASSERT_TRUE(size);
    EXPECT_EQ((*size)["total_files"], 2);
    // The embeddings requests named the project.
    auto request = f.platform->last();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("X-Session-Id"), "p1");
}

// There is one slot for the whole application, not one per project. The test fills it by hand and
// then follows refusal, progress, cancellation and release.
TEST_F(IndexingCommandsTest, TheSlotAdmitsOneRunningJobAndTheStatusFollowsIt) {
    f.add_sealed_project("p1", "Projet", folder().string(), "none");
    f.add_sealed_project("p2", "Sans dossier", "", "none");
    // Without a job the status is null, and cancelling does nothing and isn't an error.
    EXPECT_EQ(*call("indexing_status"), Json(nullptr));
    EXPECT_EQ(*call("cancel_indexing"), Json(nullptr));

    auto other = std::make_shared<std::atomic<bool>>(false);
    f.state->indexing.set(IndexJob{"autre", other});
    // A job that hasn't reported yet still has a status, with zero counters and an empty current
    // file, so it can be told from no job at all.
    EXPECT_EQ(*call("indexing_status"), (Json{{"session_id", "autre"}, {"done", 0}, {"total", 0}, {"current", ""}}));
    f.open_project("p1");
    // Refused although the running job belongs to another project. No event is sent either: an
    // "index-finished" here would announce the end of a run that never began.
    auto refused = call("index_project_files");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Une indexation est déjà en cours : attends qu'elle se termine, ou arrête-la.");
    EXPECT_TRUE(events.take().empty());

    // The status joins two sources: the job in the slot gives the project, and the progress kept
    // under that project's id gives the counters.
    rag::set_index_progress("autre", {"x.pdf", 3, 9});
    EXPECT_EQ(*call("indexing_status"), (Json{{"session_id", "autre"}, {"done", 3}, {"total", 9}, {"current", "x.pdf"}}));
    rag::clear_index_progress("autre");

    // A job asked to stop no longer counts: the status is null and a new run may start at once.
    EXPECT_EQ(*call("cancel_indexing"), Json(nullptr));
    // Cancelling raises the flag that the job shares and doesn't wait for the job to end.
    EXPECT_TRUE(other->load());
    EXPECT_EQ(*call("indexing_status"), Json(nullptr));
    f.open_project("p2");
    // This call gets past the slot check, which shows that the cancelled job no longer blocks,
    // then fails for want of a folder.
    auto no_folder = call("index_project_files");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "Ce projet n'a pas de dossier associé : rien à indexer.");
    // Once the slot is taken, the finished event is sent even when the run fails, so a listener
    // isn't left waiting, and the slot is given back.
    EXPECT_EQ(events.take(), (std::vector<std::pair<std::string, Json>>{{"index-finished", Json{{"session_id", "p2"}}}}));
    EXPECT_FALSE(f.state->indexing.get());

    // With no project open the command has nothing to index and says so.
    f.state->current_session.set(std::nullopt);
    auto none = call("index_project_files");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Aucun projet ouvert.");
}

TEST_F(IndexingCommandsTest, ExclusionsWaitForTheRunningIndexingOfTheirProject) {
    write_file(folder() / "a.txt", "un");
    f.add_sealed_project("p1", "Projet", folder().string(), "none");
    f.open_project("p1");
    // A job of the same project that hasn't been asked to stop. Changing an exclusion now could
    // contradict the list of files that the run is working through.
    f.state->indexing.set(IndexJob{"p1", std::make_shared<std::atomic<bool>>(false)});
    auto refused = run_command(env, *find_command("set_project_file_excluded"), Json{{"path", "a.txt"}, {"excluded", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Une indexation est déjà en cours : attends qu'elle se termine, ou arrête-la.");
    // The same request passes as soon as the slot is empty, so the refusal above came from the job
    // and not from the path or the project.
    f.state->indexing.set(std::nullopt);
    EXPECT_TRUE(run_command(env, *find_command("set_project_file_excluded"), Json{{"path", "a.txt"}, {"excluded", true}}));
}

}  // namespace
