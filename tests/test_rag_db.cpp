/*
 * Exercises the SQLite index of a project, both through the rag functions and with raw SQL on the
 * same connection. Two tables carry the state: chunks holds the passages with their vectors, files
 * holds one row per known path. Storing a file replaces its passages and updates its row together,
 * while recording a failure or an exclusion changes the row and leaves the passages. The tests run
 * such calls in sequence, then compare the row as compact text and count the passages left. Tests
 * that need a fresh index open one in a temporary folder through the fixture.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "documents/rag_db.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;

namespace {

// One `files` row as text, for compact comparisons: "mtime|status|count|error|excluded".
std::string row_of(sql::Database& db, const std::string& path) {
    // A NULL error is turned into the word NULL so that it shows in the comparison text and
    // differs from an empty error.
    auto statement = db.prepare(
        "SELECT file_mtime, status, chunk_count, IFNULL(error, 'NULL'), excluded FROM files WHERE file_path = ?1");
    EXPECT_TRUE(statement.ok());
    statement->bind(1, std::string_view(path));
    auto step = statement->step();
    // A failed step and a missing row both give "none", which matches no expected row.
    if (!step || *step != sql::Step::Row) return "none";
    return std::to_string(statement->integer(0)) + "|" + statement->text(1) + "|" +
           std::to_string(statement->integer(2)) + "|" + statement->text(3) + "|" + std::to_string(statement->integer(4));
}

// Returns the first column of the first row. Numbers come back as text too, so a COUNT(*) is
// compared with "2" and not 2.
std::string single_text(sql::Database& db, const std::string& query) {
    auto statement = db.prepare(query);
    EXPECT_TRUE(statement.ok()) << query;
    auto step = statement->step();
    if (!step || *step != sql::Step::Row) return "none";
    return statement->text(0);
}

// Unit and label are the same for all test passages, so tests tell them apart by text. The default
// vector has one float and takes four bytes when stored.
rag::EmbeddedChunk chunk(std::string text, std::vector<float> vector = {0.5f}) {
    return {"page", "Page 1", std::move(text), std::move(vector)};
}

// The member order matters: the initializer of db calls open, which needs dir to exist already,
// and on destruction the connection closes before the folder is removed.
struct IndexFixture {
    TempDir dir;
    sql::Database db = open();
    sql::Database open() {
        auto opened = rag::open_index_db(dir.path(), "p1");
        // The error text is asked for only when opening failed.
        EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error());
        return std::move(opened).value();
    }
};

}  // namespace

TEST(RagDb, FileNameKeepsOnlyLettersDigitsDashAndUnderscore) {
    // Other characters are dropped, not replaced, so "a/b:c.d" and "abcd" give the same name.
    // Accented letters go as well: "Projet-1_x é" loses the space and the é. An id without a
    // single kept character leaves just the extension.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b:c.d", "abcd.sqlite3"},
        {"/:.", ".sqlite3"},
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef.sqlite3"},
        {"Projet-1_x é", "Projet-1_x.sqlite3"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(rag::index_file_name(id), name) << id;
    EXPECT_EQ(rag::index_database_path("/cfg", "a/b"), std::filesystem::path("/cfg/rag/ab.sqlite3"));
}

TEST(RagDb, OpenCreatesFolderFileSchemaAndWal) {
    IndexFixture f;
    EXPECT_TRUE(std::filesystem::is_regular_file(f.dir / "rag" / "p1.sqlite3"));
    EXPECT_EQ(single_text(f.db, "PRAGMA journal_mode"), "wal");
    // Gives one text per column: name, type, not-null flag, default and primary key position, with
    // "-" for no default. The name notnull is quoted because it is also an SQL keyword in SQLite.
    auto columns = [&](const std::string& table) {
        auto statement = f.db.prepare("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                                      "IFNULL(dflt_value, '-') || ' ' || pk FROM pragma_table_info('" + table + "')");
        // A failing step is read as the end of the rows, so the loop stops and the comparison
        // below reports the missing columns.
        std::vector<std::string> out;
        while (statement->step().value_or(sql::Step::Done) == sql::Step::Row) out.push_back(statement->text(0));
        return out;
    };
    EXPECT_EQ(columns("chunks"), (std::vector<std::string>{
                                     "id INTEGER 0 - 1", "file_path TEXT 1 - 0", "file_mtime INTEGER 1 - 0",
                                     "label TEXT 1 - 0", "unit TEXT 1 - 0", "text TEXT 1 - 0",
                                     "embedding BLOB 1 - 0"}));
    // A default is reported as SQL text, so 'pending' keeps its quotes. The path shows not-null 0
    // although it is the primary key, since SQLite does not imply NOT NULL for a text key.
    EXPECT_EQ(columns("files"), (std::vector<std::string>{
                                    "file_path TEXT 0 - 1", "file_mtime INTEGER 1 0 0",
                                    "status TEXT 1 'pending' 0", "chunk_count INTEGER 1 0 0", "error TEXT 0 - 0",
                                    "excluded INTEGER 1 0 0"}));
    // Comparing the stored SQL checks the name, the table and the column of the index at once.
    EXPECT_EQ(single_text(f.db, "SELECT sql FROM sqlite_master WHERE name = 'idx_chunks_file_path'"),
              "CREATE INDEX idx_chunks_file_path ON chunks(file_path)");
    auto counts = rag::count_indexed(f.db);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->files, 0);
    EXPECT_EQ(counts->chunks, 0);
}

TEST(RagDb, OpeningAnIndexWithoutFilesTableMarksItsPathsIndexed) {
    TempDir dir;
    // The folder has to be made by hand, because this database is created directly and not through
    // open_index_db.
    std::filesystem::create_directories(dir / "rag");
    {
        auto legacy = sql::Database::open((dir / "rag" / "old.sqlite3").string());
        ASSERT_TRUE(legacy.ok());
        // Only the chunks table exists, as in an index without file states. The path a.txt has two
        // passages with different times, 5 and 7, to show which one its new row takes.
        ASSERT_TRUE(legacy->exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY, file_path TEXT NOT NULL, "
                                 "file_mtime INTEGER NOT NULL, label TEXT NOT NULL, unit TEXT NOT NULL, "
                                 "text TEXT NOT NULL, embedding BLOB NOT NULL);"
                                 "INSERT INTO chunks (file_path, file_mtime, label, unit, text, embedding) VALUES "
                                 "('a.txt', 5, 'l', 'lines', 't', X''), ('a.txt', 7, 'l', 'lines', 't', X''), "
                                 "('b.pdf', 3, 'l', 'page', 't', X'0000803F');")
                        .ok());
    }
    {
        auto db = rag::open_index_db(dir.path(), "old");
        ASSERT_TRUE(db.ok()) << db.error();
        // The row takes the latest time, 7, and the number of passages, 2. An indexed status keeps
        // the file from counting as new.
        EXPECT_EQ(row_of(*db, "a.txt"), "7|indexed|2|NULL|0");
        EXPECT_EQ(row_of(*db, "b.pdf"), "3|indexed|1|NULL|0");
        // Makes the row differ from what a rebuild from the passages would give, so the next
        // opening can show whether rows are written again.
        ASSERT_TRUE(rag::record_index_failure(*db, "a.txt", 9, "cassé").ok());
    }
    // once every path has its row, opening again leaves the rows alone
    auto db = rag::open_index_db(dir.path(), "old");
    ASSERT_TRUE(db.ok()) << db.error();
    // A rebuilt row would read 7|indexed|2 again.
    EXPECT_EQ(row_of(*db, "a.txt"), "9|failed|0|cassé|0");
    EXPECT_EQ(single_text(*db, "SELECT COUNT(*) FROM files"), "2");
}

TEST(RagDb, OpenFailuresCarryTheirStep) {
    TempDir dir;
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // it is used as a folder.
    std::ofstream(dir / "not-a-folder") << "x";
    auto no_folder = rag::open_index_db(dir / "not-a-folder", "p");
    ASSERT_FALSE(no_folder.ok());
    // The folder for indexes cannot be made beneath a regular file; 20 is the Linux error number
    // for that.
    EXPECT_EQ(no_folder.error(), "dossier d'index : Not a directory (os error 20)");

    std::filesystem::create_directories(dir / "cfg" / "rag");
    // The text is no SQLite header, so the file opens as a file but is refused as a database, and
    // the message names the opening step.
    std::ofstream(dir / "cfg" / "rag" / "junk.sqlite3") << std::string(4096, 'z');
    auto junk = rag::open_index_db(dir / "cfg", "junk");
    ASSERT_FALSE(junk.ok());
    EXPECT_EQ(junk.error(), "ouverture de l'index : file is not a database");

    {
        auto odd = sql::Database::open((dir / "cfg" / "rag" / "odd.sqlite3").string());
        // A valid database whose chunks table has other columns. Opening succeeds and the failure
        // belongs to the next step, the setup of the schema.
        ASSERT_TRUE(odd->exec("CREATE TABLE chunks (x TEXT)").ok());
    }
    auto odd = rag::open_index_db(dir / "cfg", "odd");
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error(), "initialisation de l'index : no such column: file_path");
}

TEST(RagDb, VectorsAreLittleEndianFloatsWithoutHeader) {
    // The float 1.0 is 0x3F800000, stored lowest byte first. The length 4 is given because the
    // text starts with zero bytes and would otherwise end at once.
    EXPECT_EQ(rag::encode_vector({1.0f}), std::string("\x00\x00\x80\x3F", 4));
    EXPECT_EQ(rag::encode_vector({}), "");
    // Four bytes per float and nothing else: 1024 × 4 = 4096.
    EXPECT_EQ(rag::encode_vector(std::vector<float>(1024, 0.25f)).size(), 4096u);
    const std::vector<float> values = {1.0f, -2.5f, 3.14159f, 0.0f};
    // The bytes are copied without rounding, so exact comparison of floats is right here, even for
    // 3.14159.
    EXPECT_EQ(rag::decode_vector(rag::encode_vector(values)), values);

    IndexFixture f;
    // The second passage has an empty vector, which must be stored as a blob of length 0 and not
    // as NULL, since the column refuses NULL.
    ASSERT_TRUE(rag::store_file_chunks(f.db, "a.txt", 10, {chunk("un", {1.0f}), chunk("vide", {})}).ok());
    EXPECT_EQ(single_text(f.db, "SELECT hex(embedding) FROM chunks WHERE text = 'un'"), "0000803F");
    EXPECT_EQ(single_text(f.db, "SELECT typeof(embedding) || length(embedding) FROM chunks WHERE text = 'vide'"),
              "blob0");
    auto passages = rag::load_passages(f.db);
    ASSERT_TRUE(passages.ok());
    ASSERT_EQ(passages->size(), 2u);
    EXPECT_EQ((*passages)[0].embedding, std::vector<float>{1.0f});
    EXPECT_EQ((*passages)[0].label, "Page 1");
    // The empty blob is read back as an empty vector, and the passage is still returned.
    EXPECT_TRUE((*passages)[1].embedding.empty());
}

TEST(RagDb, StoreReplacesPassagesAndKeepsExclusion) {
    IndexFixture f;
    // Two files are stored so that the later changes to a.txt can be seen to leave b.txt alone.
    ASSERT_TRUE(rag::store_file_chunks(f.db, "a.txt", 10, {chunk("un"), chunk("deux")}).ok());
    ASSERT_TRUE(rag::store_file_chunks(f.db, "b.txt", 11, {chunk("trois")}).ok());
    EXPECT_EQ(row_of(f.db, "a.txt"), "10|indexed|2|NULL|0");
    auto counts = rag::count_indexed(f.db);
    EXPECT_EQ(counts->files, 2);
    EXPECT_EQ(counts->chunks, 3);

    // a failure keeps the passages searchable; the next store clears the error
    ASSERT_TRUE(rag::record_index_failure(f.db, "a.txt", 12, "illisible").ok());
    // The row's count drops to 0 although both passages are still in the table; the total below
    // stays at 3. The row's count therefore does not tell how many passages can be searched.
    EXPECT_EQ(row_of(f.db, "a.txt"), "12|failed|0|illisible|0");
    EXPECT_EQ(rag::count_indexed(f.db)->chunks, 3);
    ASSERT_TRUE(rag::store_file_chunks(f.db, "a.txt", 13, {chunk("nouveau")}).ok());
    EXPECT_EQ(row_of(f.db, "a.txt"), "13|indexed|1|NULL|0");

    // an empty list empties the file; a store never changes the exclusion flag
    ASSERT_TRUE(f.db.exec("UPDATE files SET excluded = 1 WHERE file_path = 'a.txt'").ok());
    ASSERT_TRUE(rag::store_file_chunks(f.db, "a.txt", 14, {}).ok());
    // An empty list is a success with its own status, "empty", not a failure. The flag set by the
    // UPDATE is still 1.
    EXPECT_EQ(row_of(f.db, "a.txt"), "14|empty|0|NULL|1");
    EXPECT_EQ(single_text(f.db, "SELECT COUNT(*) FROM chunks WHERE file_path = 'a.txt'"), "0");
    // What remains is b.txt; a.txt has no passages and is excluded.
    EXPECT_EQ(rag::count_indexed(f.db)->files, 1);
}

TEST(RagDb, FailedStoreLeavesTheFileAsItWas) {
    IndexFixture f;
    ASSERT_TRUE(rag::store_file_chunks(f.db, "a.txt", 10, {chunk("un"), chunk("deux")}).ok());
    // The trigger makes one chosen insert fail. RAISE(ABORT) undoes just that statement, so the
    // store itself has to roll back the work it did before.
    ASSERT_TRUE(f.db.exec("CREATE TRIGGER full_disk BEFORE INSERT ON chunks WHEN NEW.text = 'boom' "
                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;")
                    .ok());
    // The failing passage comes second, after "trois" went in, so the failure strikes in the
    // middle of the replacement.
    auto stored = rag::store_file_chunks(f.db, "a.txt", 20, {chunk("trois"), chunk("boom")});
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "database or disk is full");
    EXPECT_EQ(row_of(f.db, "a.txt"), "10|indexed|2|NULL|0");
    // Both old passages are back and "trois" is gone: the rollback covers the removal as well as
    // the first insert.
    EXPECT_EQ(single_text(f.db, "SELECT group_concat(text, ',') FROM chunks WHERE file_path = 'a.txt'"), "un,deux");
    // the connection is usable afterwards: no transaction was left open
    EXPECT_TRUE(rag::store_file_chunks(f.db, "b.txt", 1, {chunk("ok")}).ok());
    EXPECT_EQ(row_of(f.db, "b.txt"), "1|indexed|1|NULL|0");
}

TEST(RagDb, ExclusionUpsertTable) {
    struct Case {
        const char* name;
        bool seed_row;  // a failed row with passages before the call
        bool excluded;
        std::string row_after;
        std::string passages_after;  // the exclusion upsert alone never touches passages
    };
    // Excluding an existing row also resets its time to 0 and its status to pending, while error
    // and passages stay: 12|failed|0|cassé|0 becomes 0|pending|0|cassé|1. Including leaves such a
    // row as it was. Without a row, both calls create a pending one.
    const std::vector<Case> cases = {
        {"no row, excluding", false, true, "0|pending|0|NULL|1", "0"},
        {"no row, including", false, false, "0|pending|0|NULL|0", "0"},
        {"row, excluding", true, true, "0|pending|0|cassé|1", "2"},
        {"row, including", true, false, "12|failed|0|cassé|0", "2"},
    };
    for (const Case& c : cases) {
        // Each case uses the same path, so each needs its own index.
        IndexFixture f;
        if (c.seed_row) {
            ASSERT_TRUE(rag::store_file_chunks(f.db, "a.txt", 10, {chunk("un"), chunk("deux")}).ok());
            ASSERT_TRUE(rag::record_index_failure(f.db, "a.txt", 12, "cassé").ok());
        }
        for (int times = 0; times < 2; ++times) {  // twice gives the same row as once
            ASSERT_TRUE(rag::set_file_excluded(f.db, "a.txt", c.excluded).ok()) << c.name;
            EXPECT_EQ(row_of(f.db, "a.txt"), c.row_after) << c.name;
        }
        EXPECT_EQ(single_text(f.db, "SELECT COUNT(*) FROM chunks"), c.passages_after) << c.name;
    }
}

TEST(RagDb, StatesKnownPathsAndUpToDateQuery) {
    IndexFixture f;
    ASSERT_TRUE(rag::store_file_chunks(f.db, "a.txt", 10, {chunk("un")}).ok());
    ASSERT_TRUE(rag::store_file_chunks(f.db, "vide.txt", 11, {}).ok());
    ASSERT_TRUE(rag::record_index_failure(f.db, "f.pdf", 12, "cassé").ok());
    ASSERT_TRUE(rag::set_file_excluded(f.db, "x.md", true).ok());
    // passages without a row (a row deleted by a run) still count as known
    ASSERT_TRUE(rag::store_file_chunks(f.db, "orphan.txt", 1, {chunk("o")}).ok());
    // Removes the row and leaves the passage, which makes the path known through chunks alone.
    ASSERT_TRUE(rag::delete_file_row(f.db, "orphan.txt").ok());

    auto states = rag::load_file_states(f.db);
    ASSERT_TRUE(states.ok()) << states.error();
    // Four paths have a row; orphan.txt has none and is absent here, though it appears among the
    // known paths below.
    ASSERT_EQ(states->size(), 4u);
    const rag::FileState& failed = states->at("f.pdf");
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.file_mtime, 12);
    EXPECT_EQ(failed.error, std::optional<std::string>("cassé"));
    EXPECT_FALSE(failed.excluded);
    EXPECT_TRUE(states->at("x.md").excluded);
    EXPECT_EQ(states->at("a.txt").chunk_count, 1);
    EXPECT_FALSE(states->at("a.txt").error.has_value());

    auto known = rag::load_known_paths(f.db);
    ASSERT_TRUE(known.ok());
    // The union of both tables, sorted and without repeats: a.txt is in both and listed once.
    EXPECT_EQ(*known, (std::vector<std::string>{"a.txt", "f.pdf", "orphan.txt", "vide.txt", "x.md"}));

    struct UpToDate {
        std::string path;
        int64_t mtime;
        bool expected;
    };
    // A file is up to date when its time matches exactly and its status is indexed or empty. The
    // failed f.pdf is refused even at its recorded time 12, so it gets another try. The pending
    // x.md is refused although 0 equals its stored time.
    for (const UpToDate& c : std::vector<UpToDate>{{"a.txt", 10, true},
                                                   {"a.txt", 11, false},
                                                   {"vide.txt", 11, true},
                                                   {"f.pdf", 12, false},
                                                   {"x.md", 0, false},
                                                   {"absent", 0, false}}) {
        auto fresh = rag::is_file_up_to_date(f.db, c.path, c.mtime);
        ASSERT_TRUE(fresh.ok());
        EXPECT_EQ(*fresh, c.expected) << c.path << " " << c.mtime;
    }

    ASSERT_TRUE(rag::delete_file_chunks(f.db, "a.txt").ok());
    // The passage left is that of orphan.txt.
    EXPECT_EQ(rag::count_indexed(f.db)->chunks, 1);
    // Deleting passages does not touch the row, which still says indexed with a count of 1. A
    // caller that wants the row changed must do so separately.
    EXPECT_EQ(row_of(f.db, "a.txt"), "10|indexed|1|NULL|0");
}

TEST(RagDb, StateReadFailsOnAColumnOfAnotherType) {
    IndexFixture f;
    // SQLite does not enforce column types, so a blob can sit in a text column. Reading the states
    // must report it instead of converting it.
    ASSERT_TRUE(f.db.exec("INSERT INTO files (file_path, error) VALUES ('a.txt', X'00')").ok());
    auto states = rag::load_file_states(f.db);
    ASSERT_FALSE(states.ok());
    // Columns are counted from 0 in the order path, time, status, count, error, which puts error
    // at 4.
    EXPECT_EQ(states.error(), "Invalid column type Blob at index: 4, name: error");
    // The error column is put right first, so the next message can come only from the time. The
    // word cannot become an integer, so SQLite keeps it as text even in an INTEGER column.
    ASSERT_TRUE(f.db.exec("UPDATE files SET error = NULL, file_mtime = 'hier'").ok());
    states = rag::load_file_states(f.db);
    ASSERT_FALSE(states.ok());
    EXPECT_EQ(states.error(), "Invalid column type Text at index: 1, name: file_mtime");
}
