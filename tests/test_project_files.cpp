/*
 * Checks the commands that list a project's files, report its index totals and exclude single
 * files, along with the status and sorting functions under them. Most tests build a temporary
 * project folder with fixed modification times, make it the current session, then run commands by
 * name and compare the replies. Where a file needs a history, the test writes index rows directly
 * through the rag functions. Disk and index are thus prepared separately, and a file's status
 * comes from joining the two. The project id "p1" ties them together, since commands and tests
 * must reach the same index.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "shell/commands.hpp"
#include "shell/dispatcher.hpp"
#include "documents/project_files.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// The tests compare this with dump() text, so key order and the lack of spaces count as much as
// the values.
constexpr const char* EMPTY_REPORT =
    R"({"discovered":0,"empty":0,"indexed":0,"skipped":0,"excluded":0,"removed":0,"failed":[],)"
    R"("total_files":0,"total_chunks":0,"cancelled":false})";

// Member order matters here. The project path and the state are built from dir, and env refers to
// the state, events and runtime, so those must be declared before it. Destruction runs backwards,
// so dir outlives everything built on it.
struct FilesFixture {
    TempDir dir;
    fs::path project = dir / "projet";
    std::shared_ptr<AppState> state = testing_support::bare_state(dir / "config");
    testing_support::NullEvents events;
    Runtime runtime;
    CommandEnv env{*state, events, runtime};

    FilesFixture() { fs::create_directories(project); }

    // The id is fixed because index() opens the database under the same one. An empty folder
    // string stands for a project without folder, and a second call replaces the session.
    void open_project(const std::string& folder) {
        state->current_session.set(testing_support::project_record("p1", "Projet", folder, "read_only"));
    }
    // The content goes through a temporary stream that closes at the end of its statement, so the
    // times set afterwards are final; a later flush would overwrite them. The default content
    // makes a file of size 1.
    void add_file(const std::string& path, int64_t mtime, const std::string& content = "x") {
        fs::create_directories((project / path).parent_path());
        std::ofstream(project / path, std::ios::binary) << content;
        timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (project / path).c_str(), times, 0), 0);
    }
    // Uses EXPECT because a gtest ASSERT needs a function that returns void.
    sql::Database index() {
        auto db = rag::open_index_db(state->config_dir, "p1");
        EXPECT_TRUE(db.ok());
        return std::move(db).value();
    }
    // The name must be a registered command, since the lookup result is dereferenced directly.
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        return run_command(env, *find_command(name), args);
    }
    // "path status chunks error" per listed file
    std::vector<std::string> listing() {
        // A failed command is recorded as a test failure and gives an empty list, so the caller's
        // comparison reports a mismatch as well.
        auto reply = call("list_project_files");
        EXPECT_TRUE(reply.ok()) << (reply ? "" : reply.error());
        std::vector<std::string> rows;
        if (!reply) return rows;
        for (const Json& file : *reply)
            rows.push_back(file["path"].get<std::string>() + " " + file["status"].get<std::string>() + " " +
                           std::to_string(file["chunks"].get<int64_t>()) + " " +
                           (file["error"].is_null() ? "null" : file["error"].get<std::string>()));
        return rows;
    }
};

// The same two-number vector serves for every passage, which is enough because the tests count
// passages and compare no vectors.
rag::EmbeddedChunk passage(std::string text) { return {"lines", "Lignes 1-2", std::move(text), {1.0f, 2.0f}}; }

}  // namespace

TEST(ProjectFiles, StatusTable) {
    struct Case {
        std::optional<rag::FileState> row;
        int64_t walked_mtime;
        std::string status;
    };
    auto row = [](int64_t mtime, std::string status, bool excluded = false) {
        rag::FileState state;
        state.file_mtime = mtime;
        state.status = std::move(status);
        state.excluded = excluded;
        return state;
    };
    // Exclusion wins over everything, even a changed file or an earlier failure. Otherwise an
    // equal time keeps the stored status, and a difference in either direction counts as a change:
    // a row at 9 or 11 against a walked time of 10. A changed file that was indexed or empty
    // becomes outdated, while a changed failure goes back to pending.
    const std::vector<Case> cases = {
        {std::nullopt, 10, "pending"},
        {row(10, "indexed", true), 10, "excluded"},
        {row(3, "failed", true), 10, "excluded"},
        {row(10, "indexed"), 10, "indexed"},
        {row(10, "empty"), 10, "empty"},
        {row(10, "failed"), 10, "failed"},
        {row(10, "pending"), 10, "pending"},
        {row(9, "indexed"), 10, "outdated"},
        {row(11, "empty"), 10, "outdated"},
        {row(9, "failed"), 10, "pending"},
        {row(0, "pending"), 10, "pending"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rag::project_file_status(c.row ? &*c.row : nullptr, c.walked_mtime), c.status)
            << (c.row ? c.row->status : "none") << " " << c.walked_mtime;
}

TEST(ProjectFiles, ListIsSortedOnLowerCaseBytesAndStable) {
    std::vector<rag::WalkedFile> walked;
    for (const char* path : {"z.txt", "B.txt", "\xC3\xA9.txt", "a.txt", "C.txt", "x.md", "X.md", "dossier/a.txt",
                             "dossier.txt", "\xC3\x89T\xC3\x89.txt"})
        walked.push_back({path, 1, 1});
    std::vector<std::string> paths;
    for (const auto& info : rag::project_file_list(walked, {})) paths.push_back(info.path);
    // Bytes are compared after lowering case, so dossier.txt precedes dossier/a.txt because '.' is
    // 0x2E and '/' is 0x2F. x.md and X.md become equal and keep their walk order. Lowering reaches
    // accented letters too: ÉTÉ.txt compares as été.txt, and after the shared é the '.' of é.txt
    // sorts before 't'. With ASCII lowering alone, byte 0x89 would put ÉTÉ.txt ahead of é.txt with
    // its 0xA9.
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "B.txt", "C.txt", "dossier.txt", "dossier/a.txt", "x.md",
                                               "X.md", "z.txt", "\xC3\xA9.txt", "\xC3\x89T\xC3\x89.txt"}));
}

TEST(ProjectFiles, CommandsNeedAProject) {
    FilesFixture f;
    for (const char* name : {"list_project_files", "project_index_status"}) {
        auto reply = f.call(name);
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_EQ(reply.error(), "Choisis d'abord une session de travail.");
    }
    // The arguments are complete here, so the refusal can only come from the absent session.
    auto excluded = f.call("set_project_file_excluded", {{"path", "a.txt"}, {"excluded", true}});
    ASSERT_FALSE(excluded.ok());
    EXPECT_EQ(excluded.error(), "Choisis d'abord une session de travail.");
}

// An empty folder string is a normal state for the two reading commands, which answer as for an
// empty project. Excluding has no folder to look the path up in and is refused.
TEST(ProjectFiles, ProjectWithoutFolder) {
    FilesFixture f;
    f.open_project("");
    auto list = f.call("list_project_files");
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->dump(), "[]");
    auto status = f.call("project_index_status");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->dump(), EMPTY_REPORT);
    auto excluded = f.call("set_project_file_excluded", {{"path", "a.txt"}, {"excluded", true}});
    ASSERT_FALSE(excluded.ok());
    EXPECT_EQ(excluded.error(), "Ce projet n'a pas de dossier associé.");
    EXPECT_FALSE(fs::exists(f.dir / "config" / "rag")) << "no index is made for a project without folder";
}

TEST(ProjectFiles, NewProjectListsEveryFilePendingAndCreatesTheIndex) {
    FilesFixture f;
    f.add_file("B.txt", 1700000000, "abc");
    f.add_file("sous/rapport.docx", 1700000001);
    // On disk but absent from the expected list, because its extension is not an indexable one.
    f.add_file("image.png", 1);
    f.open_project(f.project.string());

    auto reply = f.call("list_project_files");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->dump(),
              R"([{"path":"B.txt","size":3,"mtime":1700000000,"status":"pending","chunks":0,"error":null},)"
              R"({"path":"sous/rapport.docx","size":1,"mtime":1700000001,"status":"pending","chunks":0,"error":null}])");
    EXPECT_TRUE(fs::is_regular_file(f.dir / "config" / "rag" / "p1.sqlite3"));

    // Listing has already created the database, so it is deleted to prove that the status command
    // makes both folder and file by itself. The totals are 0 although two indexable files are on
    // disk, because they count what the index holds.
    fs::remove_all(f.dir / "config" / "rag");
    auto status = f.call("project_index_status");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->dump(), EMPTY_REPORT);
    EXPECT_TRUE(fs::is_regular_file(f.dir / "config" / "rag" / "p1.sqlite3"));
}

TEST(ProjectFiles, ListJoinsTheWalkWithTheIndexStates) {
    FilesFixture f;
    f.add_file("indexe.txt", 100);
    f.add_file("modifie.txt", 200);
    f.add_file("vide.txt", 300);
    f.add_file("echec.pdf", 400);
    f.add_file("echec-modifie.pdf", 500);
    f.add_file("exclu.md", 600);
    f.add_file("nouveau.csv", 700);
    f.open_project(f.project.string());
    {
        // The inner block closes this connection before the commands run against the same
        // database.
        sql::Database db = f.index();
        ASSERT_TRUE(rag::store_file_chunks(db, "indexe.txt", 100, {passage("a"), passage("b")}).ok());
        // Stored at 150 while the disk says 200, so the file is outdated but keeps its 3 passages
        // in the listing.
        ASSERT_TRUE(rag::store_file_chunks(db, "modifie.txt", 150, {passage("c"), passage("d"), passage("e")}).ok());
        ASSERT_TRUE(rag::store_file_chunks(db, "vide.txt", 300, {}).ok());
        ASSERT_TRUE(rag::record_index_failure(db, "echec.pdf", 400, "PDF illisible").ok());
        // Time 1 against 500 on disk turns the failure into pending, yet the old error text still
        // shows in the listing.
        ASSERT_TRUE(rag::record_index_failure(db, "echec-modifie.pdf", 1, "trop gros").ok());
        // This failure is followed by an exclusion, after which the listing must show a null error
        // instead of the text.
        ASSERT_TRUE(rag::record_index_failure(db, "exclu.md", 600, "cassé").ok());
        ASSERT_TRUE(rag::set_file_excluded(db, "exclu.md", true).ok());
        // Has a row but no file on disk. The listing starts from the walk and leaves it out, while
        // the totals still count it.
        ASSERT_TRUE(rag::store_file_chunks(db, "disparu.txt", 1, {passage("f")}).ok());
    }
    // echec-modifie.pdf comes before echec.pdf because '-' is 0x2D and '.' is 0x2E.
    EXPECT_EQ(f.listing(), (std::vector<std::string>{
                               "echec-modifie.pdf pending 0 trop gros",
                               "echec.pdf failed 0 PDF illisible",
                               "exclu.md excluded 0 null",
                               "indexe.txt indexed 2 null",
                               "modifie.txt outdated 3 null",
                               "nouveau.csv pending 0 null",
                               "vide.txt empty 0 null",
                           }));

    auto status = f.call("project_index_status");
    ASSERT_TRUE(status.ok());
    // Counted are indexe.txt, modifie.txt and the vanished disparu.txt, with 2 + 3 + 1 = 6
    // passages. vide.txt has no passages and does not count as a file.
    EXPECT_EQ((*status)["total_files"], 3);
    EXPECT_EQ((*status)["total_chunks"], 6);
    EXPECT_EQ((*status)["discovered"], 0);
}

TEST(ProjectFiles, ExcludingDeletesPassagesAndIncludingMakesThePathPending) {
    FilesFixture f;
    f.add_file("sous/a.txt", 100);
    f.open_project(f.project.string());
    {
        sql::Database db = f.index();
        ASSERT_TRUE(rag::store_file_chunks(db, "sous/a.txt", 100, {passage("a"), passage("b")}).ok());
    }
    const Json exclude = {{"path", "sous/a.txt"}, {"excluded", true}};
    const Json include = {{"path", "sous/a.txt"}, {"excluded", false}};
    // The request is sent twice because repeating it must succeed and change nothing.
    for (int times = 0; times < 2; ++times) {
        auto reply = f.call("set_project_file_excluded", exclude);
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_TRUE(reply->is_null());
        EXPECT_EQ(f.listing(), std::vector<std::string>{"sous/a.txt excluded 0 null"});
        sql::Database db = f.index();
        EXPECT_EQ(rag::count_indexed(db)->chunks, 0) << "the search no longer finds the passages";
    }
    // Including does not bring the passages back, so the file is pending and not indexed, although
    // its time on disk never changed.
    for (int times = 0; times < 2; ++times) {
        ASSERT_TRUE(f.call("set_project_file_excluded", include).ok());
        EXPECT_EQ(f.listing(), std::vector<std::string>{"sous/a.txt pending 0 null"});
    }
}

TEST(ProjectFiles, ExclusionOnlyTakesAPathExactlyAsListed) {
    FilesFixture f;
    f.add_file("sous/a.txt", 100);
    f.add_file(".git/b.md", 100);
    f.add_file("image.png", 100);
    f.open_project(f.project.string());
    // Only sous/a.txt would be accepted. The first four are other spellings of it, .git/b.md and
    // image.png exist on disk but are left out by the walk, and the last two name no file. The
    // message repeats the path as received, without normalising it.
    for (const char* path : {"SOUS/A.TXT", "sous\\a.txt", "./sous/a.txt", "sous//a.txt", ".git/b.md", "image.png",
                             "absent.txt", ""}) {
        auto reply = f.call("set_project_file_excluded", {{"path", path}, {"excluded", true}});
        ASSERT_FALSE(reply.ok()) << path;
        EXPECT_EQ(reply.error(), std::string("Fichier inconnu dans le dossier du projet : ") + path);
    }
    sql::Database db = f.index();
    EXPECT_TRUE(rag::load_file_states(db)->empty()) << "a refused path leaves no row";
}

TEST(ProjectFiles, ExclusionWaitsForAnIndexingOfTheSameProject) {
    FilesFixture f;
    f.add_file("a.txt", 100);
    f.open_project(f.project.string());
    const Json exclude = {{"path", "a.txt"}, {"excluded", true}};

    f.state->indexing.set(IndexJob{"p1", std::make_shared<std::atomic<bool>>(false)});
    auto refused = f.call("set_project_file_excluded", exclude);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Une indexation est déjà en cours : attends qu'elle se termine, ou arrête-la.");
    EXPECT_EQ(f.listing(), std::vector<std::string>{"a.txt pending 0 null"}) << "listing works during a run";

    // Replaces the job with one for another project id. Only the id differs from the refused case,
    // so it alone decides.
    f.state->indexing.set(IndexJob{"autre", std::make_shared<std::atomic<bool>>(false)});
    ASSERT_TRUE(f.call("set_project_file_excluded", exclude).ok());
    EXPECT_EQ(f.listing(), std::vector<std::string>{"a.txt excluded 0 null"});
}

TEST(ProjectFiles, MissingFolderAndBrokenIndexGiveTheirTexts) {
    FilesFixture f;
    // This folder is never created, so the walk fails with the system's error text. Passing false
    // shows that including a file needs the folder as well.
    f.open_project((f.dir / "disparu").string());
    for (const char* name : {"list_project_files", "set_project_file_excluded"}) {
        auto reply = f.call(name, {{"path", "a.txt"}, {"excluded", false}});
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_EQ(reply.error(), "No such file or directory (os error 2)") << name;
    }

    f.add_file("a.txt", 100);
    f.open_project(f.project.string());
    fs::create_directories(f.dir / "config" / "rag");
    // 4096 bytes of 'z' lack the SQLite header, so the library rejects the file. The project
    // folder now exists and holds a.txt, which leaves the index as the only cause of the error.
    std::ofstream(f.dir / "config" / "rag" / "p1.sqlite3") << std::string(4096, 'z');
    for (const char* name : {"list_project_files", "set_project_file_excluded", "project_index_status"}) {
        auto reply = f.call(name, {{"path", "a.txt"}, {"excluded", true}});
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_EQ(reply.error(), "ouverture de l'index : file is not a database") << name;
    }
}
