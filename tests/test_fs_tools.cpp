/*
 * Runs the agent's file tools on a temporary project folder and compares the exact texts they
 * return, then looks at the disk to see what they did or left alone. FsToolsTest builds the folder
 * and its links before each of its tests; a test passes JSON arguments to a tool and unwraps the
 * result with ok_text, error_text or ok_part. These helpers record a failure when the result is of
 * the other kind and then return an empty value, so the test carries on. The last group needs no
 * folder: it checks the text functions that put source headers into documents and find the highest
 * source number.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "agent/fs_tools.hpp"
#include "test_support.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;
using namespace orvel;
using orvel::testing_support::TempDir;
using orvel::testing_support::write_bytes;

namespace {


// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, the same as an empty file, so where the difference matters the test also has to
// check that the file exists.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ok_text(const Result<std::string>& result) {
    // What follows << is evaluated only when the expectation fails, so the error is not asked of a
    // successful result.
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.value() : std::string();
}

std::string error_text(const Result<std::string>& result) {
    EXPECT_FALSE(result.ok()) << result.value();
    return result.ok() ? std::string() : result.error();
}

// The text of a result that was kept whole.
std::string ok_text(const Result<ToolText>& result) {
    EXPECT_TRUE(result.ok()) << result.error();
    if (!result.ok()) return std::string();
    // A text that was cut fails here, so it cannot pass for a whole one. Tests that expect a cut
    // use ok_part, which hands back the count as well.
    EXPECT_EQ(result->unread_chars, 0u);
    return result->text;
}

std::string error_text(const Result<ToolText>& result) {
    EXPECT_FALSE(result.ok()) << result->text;
    return result.ok() ? std::string() : result.error();
}

// Returns the text together with unread_chars and makes no demand on the count, which the caller
// has to check.
ToolText ok_part(const Result<ToolText>& result) {
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.value() : ToolText{};
}

// A project folder beside a folder it must never reach, with links from one to the other.
class FsToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The two folders are siblings, so "../outside" is a real place that a path escaping from
        // the project could reach.
        project = tmp.path() / "project";
        outside = tmp.path() / "outside";
        fs::create_directories(project / "sub");
        fs::create_directories(outside);
        write_bytes(outside / "secret.txt", "secret");
        write_bytes(project / "sub" / "notes.txt", "notes");
        // The three links cover the cases the tools must tell apart: docs is a folder link leading
        // out, leak.txt is a file link leading out, and inner is a folder link that stays inside
        // the project.
        fs::create_directory_symlink(outside, project / "docs");
        fs::create_symlink(outside / "secret.txt", project / "leak.txt");
        fs::create_directory_symlink(project / "sub", project / "inner");
        // read_text_file takes its folder from this context, while the other tools called here are
        // given the project path directly.
        context.session_dir = project;
        context.office = OfficeClient{project.string(), tmp.path()};
    }

    // GoogleTest builds a new fixture object for each test, so what one test writes or moves is
    // not seen by the next.
    TempDir tmp;
    fs::path project, outside;
    AgentContext context;
};

TEST_F(FsToolsTest, ConfinementFollowsTheRealLocation) {
    struct Case {
        std::string requested;
        bool accepted;
    };
    // The path of projectx begins with the characters of the project path. A plain comparison of
    // text prefixes would accept it, so the check has to respect whole path components.
    const std::string sibling = (tmp.path() / "projectx" / "a").string();
    // Paths are judged by where they lead, not by their spelling: "sub/.." is the project itself
    // and passes. "docs/new/deeper.txt" is refused although "new" does not exist, because the
    // existing part, docs, already leads out.
    const Case cases[] = {
        {"", true},
        {".", true},
        {"sub/..", true},
        {"sub/./notes.txt", true},
        {"a/b/../c.txt", true},  // missing components are accepted
        {(project / "sub" / "notes.txt").string(), true},
        {"inner/notes.txt", true},  // a link that stays inside
        {"../x", false},
        {"sub/../../x", false},
        {"/etc/passwd", false},
        {sibling, false},  // same prefix, another folder
        {"docs", false},
        {"docs/secret.txt", false},
        {"docs/new/deeper.txt", false},
        {"leak.txt", false},
    };
    for (const Case& c : cases) {
        auto confined = confine_to_session_dir(project, c.requested);
        EXPECT_EQ(confined.ok(), c.accepted) << c.requested;
        // EXPECT_EQ does not end the test, so a path wrongly accepted still arrives here. The
        // second condition keeps the error from being read off a successful result.
        if (!c.accepted && !confined.ok()) {
            EXPECT_EQ(confined.error(), OUTSIDE_SESSION_DIR) << c.requested;
        }
    }
    auto inner = confine_to_session_dir(project, "inner/notes.txt");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner->path, project / "inner" / "notes.txt");  // shown as requested
    // The expected side is made canonical too, since the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(inner->real, fs::canonical(project / "sub" / "notes.txt"));
}

TEST_F(FsToolsTest, LinksLeadingOutAreRefusedForReadsAndWrites) {
    const fs::path p = project;
    EXPECT_EQ(error_text(read_text_file(R"({"path":"leak.txt"})", context)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(read_text_file(R"({"path":"docs/secret.txt"})", context)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(get_file_info(R"({"path":"leak.txt"})", p)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(list_directory(R"({"path":"docs"})", p)), OUTSIDE_SESSION_DIR);
    // The call as a whole succeeds; the refusal is written into the block of the file concerned,
    // so one bad path does not lose the others.
    EXPECT_EQ(ok_text(read_multiple_files(R"({"paths":["leak.txt"]})", p)),
              "=== leak.txt ===\nErreur : chemin en dehors du répertoire de session");

    EXPECT_EQ(error_text(write_file(R"({"path":"leak.txt","content":"x"})", p)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(write_file(R"({"path":"docs/new/f.txt","content":"x"})", p)), OUTSIDE_SESSION_DIR);
    // The orvel:: prefix is needed because the fs::path argument also brings in
    // std::filesystem::create_directory through argument-dependent lookup.
    EXPECT_EQ(error_text(orvel::create_directory(R"({"path":"docs/made"})", p)), OUTSIDE_SESSION_DIR);
    // Both ends of a move are confined: here the destination leads out, and in the next call it is
    // the source.
    EXPECT_EQ(error_text(move_file(R"({"source":"sub/notes.txt","destination":"docs/notes.txt"})", p)),
              OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(move_file(R"({"source":"leak.txt","destination":"x.txt"})", p)), OUTSIDE_SESSION_DIR);
    // An error text alone would not show that nothing was written before the refusal, so the
    // outside folder is inspected after all the attempts.
    EXPECT_EQ(read_bytes(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(outside / "notes.txt"));

    // A link that stays inside works like the place it leads to.
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"inner/notes.txt"})", context)), "notes");
}

TEST_F(FsToolsTest, ListingIsSortedByNameBytesAndLinksAreFiles) {
    // Names sort by byte value, not by alphabet: B is 0x42, D 0x44, Z 0x5A, the underscore 0x5F, a
    // 0x61, and é begins with 0xC3. Capitals therefore come before the underscore, small letters
    // after it, and the accented name last.
    for (const char* name : {"b.txt", "B.txt", "a.txt", "Z.txt", "\xC3\xA9t\xC3\xA9.txt", "_x"}) write_bytes(project / "l" / name, "");
    fs::create_directory(project / "l" / "Dir");
    // This link leads to a folder and is still listed as [FILE], so the listing gives the kind of
    // the entry itself and does not follow it.
    fs::create_directory_symlink(project / "sub", project / "l" / "link");
    EXPECT_EQ(ok_text(list_directory(R"({"path":"l"})", project)),
              "[FILE] B.txt\n[DIR] Dir\n[FILE] Z.txt\n[FILE] _x\n[FILE] a.txt\n[FILE] b.txt\n[FILE] link\n"
              "[FILE] \xC3\xA9t\xC3\xA9.txt");
    fs::create_directory(project / "empty");
    EXPECT_EQ(ok_text(list_directory(R"({"path":"empty"})", project)), "");
    // No path, or a path that is not a text, lists the root; so does sub/..
    std::string root = ok_text(list_directory("{}", project));
    EXPECT_EQ(root, "[FILE] docs\n[DIR] empty\n[FILE] inner\n[DIR] l\n[FILE] leak.txt\n[DIR] sub");
    EXPECT_EQ(ok_text(list_directory(R"({"path":5})", project)), root);
    EXPECT_EQ(ok_text(list_directory(R"({"path":"sub/.."})", project)), root);
    EXPECT_EQ(error_text(list_directory(R"({"path":"missing"})", project)),
              "No such file or directory (os error 2) : " + (project / "missing").string());
    // A project folder that was removed: the error names the confined path, as for any missing file.
    EXPECT_EQ(error_text(list_directory(R"({"path":"sub"})", tmp.path() / "gone")),
              "No such file or directory (os error 2) : " + (tmp.path() / "gone" / "sub").string());
}

TEST_F(FsToolsTest, ReadTextFileChoosesByExtension) {
    write_bytes(project / "Rapport.DOCX", "PK");
    write_bytes(project / "page.HTML", "<p>Bonjour</p><script>x()</script>");
    write_bytes(project / ".zip", "plain");
    // The literal is split because a hex escape takes in all hex digits that follow; unsplit, the
    // b would become part of the escape.
    write_bytes(project / "bad.txt", "a\xFF" "b");
    // The extension is compared without regard to case and shown in small letters. The file holds
    // just two bytes, and the refusal names the extension as its format.
    EXPECT_EQ(error_text(read_text_file(R"({"path":"Rapport.DOCX"})", context)),
              "Lecture texte refusée pour « Rapport.DOCX » : ce fichier est binaire (docx). Le contenu ZIP/binaire "
              "ne doit pas être envoyé au modèle. Utilise un outil spécialisé pour ce format.");
    // The same file named with a trailing "/." or "/" is still that file: refused, not read as text.
    for (const char* named : {"Rapport.DOCX/.", "Rapport.DOCX/", "./Rapport.DOCX//./"})
        EXPECT_EQ(error_text(read_text_file(Json{{"path", named}}, context)),
                  std::string("Lecture texte refusée pour « ") + named +
                      " » : ce fichier est binaire (docx). Le contenu ZIP/binaire ne doit pas être envoyé au "
                      "modèle. Utilise un outil spécialisé pour ce format.");
    // Tags and the script's content are dropped, and the paragraph leaves a line break in front of
    // its text.
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"page.HTML"})", context)), "\nBonjour");
    // A name that is just a dot and a word has no extension, so ".zip" is read as plain text and
    // not refused as an archive.
    EXPECT_EQ(ok_text(read_text_file(R"({"path":".zip"})", context)), "plain");
    // The stray byte 0xFF is replaced by U+FFFD, which is EF BF BD in UTF-8, so the returned text
    // is valid UTF-8.
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"bad.txt"})", context)), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(error_text(read_text_file(R"({"path":7})", context)), "paramètre « path » manquant");
    EXPECT_EQ(error_text(read_text_file(R"({"path":"nope.txt"})", context)),
              "No such file or directory (os error 2) : " + (project / "nope.txt").string());
    // Arguments as an object are used as they are; a text that is no object has no keys.
    EXPECT_EQ(ok_text(read_text_file(Json{{"path", ".zip"}}, context)), "plain");
    EXPECT_EQ(ok_text(read_text_file(SortedJson{{"path", ".zip"}}, context)), "plain");
    EXPECT_EQ(error_text(read_text_file("[1]", context)), "paramètre « path » manquant");
    // This has to stay at the end of the test, because the reads above need the folder.
    context.session_dir.reset();
    EXPECT_EQ(error_text(read_text_file(R"({"path":".zip"})", context)),
              "Outil « read_text_file » indisponible : ce projet n'a pas de dossier associé.");
}

// A file far larger than the model is shown is kept only as far as it is shown; the rest is
// streamed through and counted.
TEST_F(FsToolsTest, ReadsOfAHugeSparseFileKeepOnlyWhatIsShown) {
    const fs::path big = project / "big.log";
    const std::string start = "ligne 1\nligne 2\nligne 3\nligne 4\n";
    write_bytes(big, start);
    const std::uint64_t size = 64ull << 20;  // 64 MiB, nearly all of it a hole (NUL characters)
    // Extending the file this way writes no data, so the test stays quick. The hole reads back as
    // NUL bytes, each of them one character.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(size)), 0);

    ToolText read = ok_part(read_text_file(R"({"path":"big.log"})", context));
    EXPECT_EQ(read.text.size(), TOOL_RESULT_MAX_CHARS);
    EXPECT_EQ(read.text.rfind(start, 0), 0u);
    // All characters in this file take one byte, so the byte size can stand for the character
    // count. The limit is what was kept, and the remainder of the 67108864 is what was counted.
    EXPECT_EQ(read.unread_chars, size - TOOL_RESULT_MAX_CHARS);
    // The lines arguments are not the tool's: they change nothing.
    EXPECT_EQ(ok_part(read_text_file(R"({"path":"big.log","start_line":2,"end_line":3})", context)), read);
}

TEST_F(FsToolsTest, TheCutCountsCharactersAcrossReadsAndBadBytes) {
    // Exactly the limit is whole; one character more is counted, not kept. Characters, not bytes.
    std::string at_limit;
    // Each é takes two bytes, so the file is twice the limit in bytes. A tool that counted bytes
    // would cut it halfway.
    for (std::size_t i = 0; i < TOOL_RESULT_MAX_CHARS; ++i) at_limit += "\xC3\xA9";
    write_bytes(project / "limit.txt", at_limit);
    write_bytes(project / "over.txt", at_limit + "x");
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"limit.txt"})", context)), at_limit);
    EXPECT_EQ(ok_part(read_text_file(R"({"path":"over.txt"})", context)), (ToolText{at_limit, 1}));

    // Multi-byte characters, broken sequences and stray bytes over many read buffers: the kept
    // text and the count are those of the whole file made valid UTF-8.
    std::string bytes;
    std::uint32_t seed = 12345;
    // The pieces are whole characters of one to four bytes, sequences cut short, and stray bytes.
    // Neighbours can also combine: E2 82 followed by 80 80 gives one valid character, E2 82 80,
    // and one stray byte.
    const char* pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x82", "\xFF", "\x80\x80", "\xF0\x9F", "\n"};
    while (bytes.size() < 600000) {
        // The fixed seed gives the same bytes in every run, so a failure can be repeated. Unsigned
        // arithmetic wraps around without harm, and the shift below takes higher bits because the
        // low bits of such a generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        bytes += pieces[(seed >> 16) % 9];
    }
    write_bytes(project / "mixed.txt", bytes);
    const std::string valid = to_valid_utf8(bytes);
    std::uint64_t total = 0;
    std::size_t head_bytes = valid.size();
    for (std::size_t i = 0; i < valid.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so skipping them makes total count
        // characters and not bytes.
        if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
        // The condition holds once, at the first byte of the first character beyond the limit.
        // That offset is where the kept text must end, so no character is split.
        if (total == TOOL_RESULT_MAX_CHARS) head_bytes = std::min(head_bytes, i);
        ++total;
    }
    ToolText mixed = ok_part(read_text_file(R"({"path":"mixed.txt"})", context));
    EXPECT_EQ(mixed.text, valid.substr(0, head_bytes));
    // The subtraction is unsigned, so the generated text must hold more characters than the limit
    // for this line to make sense.
    EXPECT_EQ(mixed.unread_chars, total - TOOL_RESULT_MAX_CHARS);

    // Several files share one budget: what follows it is counted, headers included.
    ToolText both = ok_part(read_multiple_files(R"({"paths":["over.txt","limit.txt"]})", project));
    // Four characters before the name, eight for "over.txt", four after it and the line break make
    // 17.
    const std::size_t header = 17;  // "=== over.txt ===\n"
    // The header uses up 17 characters of the budget, and each é kept after it is two bytes long,
    // hence the factor 2.
    EXPECT_EQ(both.text, "=== over.txt ===\n" + at_limit.substr(0, 2 * (TOOL_RESULT_MAX_CHARS - header)));
    // The rest of over.txt, the blank line, limit.txt's header and its text.
    EXPECT_EQ(both.unread_chars, (header + 1) + 2 + 18 + TOOL_RESULT_MAX_CHARS);
}

TEST_F(FsToolsTest, ReadMultipleFilesKeepsErrorsInBlocks) {
    write_bytes(project / "a.txt", "A");
    EXPECT_EQ(ok_text(read_multiple_files(R"({"paths":[]})", project)), "");
    // A text in place of the list counts as an empty list; it is not taken as a single path.
    EXPECT_EQ(ok_text(read_multiple_files(R"({"paths":"a.txt"})", project)), "");
    EXPECT_EQ(ok_text(read_multiple_files(R"({"paths":["../x"]})", project)),
              "=== ../x ===\nErreur : chemin en dehors du répertoire de session");
    // The number 3 becomes an empty path. That names the project folder itself, hence the header
    // without a name and the directory error. The last file is still tried after it.
    EXPECT_EQ(ok_text(read_multiple_files(R"({"paths":["a.txt",3,"none.txt"]})", project)),
              "=== a.txt ===\nA\n\n===  ===\nErreur : Is a directory (os error 21) : " + project.string() +
                  "\n\n=== none.txt ===\nErreur : No such file or directory (os error 2) : " +
                  (project / "none.txt").string());
}

TEST_F(FsToolsTest, SearchMatchesNamesWithoutCaseFromTheProjectRoot) {
    write_bytes(project / "rapport.txt", "");
    write_bytes(project / "Rapports" / "annuel.txt", "");
    write_bytes(project / "Rapports" / "RAPPORT-2024.md", "");
    write_bytes(project / "sub" / "\xC3\x89T\xC3\x89-rap.txt", "");  // ÉTÉ
    // The pattern is compared with the entry's own name, not its whole path: annuel.txt is left
    // out although its folder matches. The order is by bytes, so R comes before r.
    EXPECT_EQ(ok_text(search_files(R"({"pattern":"RAP"})", project)),
              "Rapports\nRapports/RAPPORT-2024.md\nrapport.txt\nsub/\xC3\x89T\xC3\x89-rap.txt");
    EXPECT_EQ(ok_text(search_files(R"({"path":"sub","pattern":"\u00e9t\u00e9"})", project)),
              "sub/\xC3\x89T\xC3\x89-rap.txt");
    // The link to the outside folder matches by name but is never entered.
    EXPECT_EQ(ok_text(search_files(R"({"pattern":"secret"})", project)), "");
    EXPECT_EQ(ok_text(search_files(R"({"pattern":"docs"})", project)), "docs");
    EXPECT_EQ(ok_text(search_files(R"({"pattern":"zzz"})", project)), "");
}

TEST_F(FsToolsTest, FileInfoIsCompactJson) {
    write_bytes(project / "f.txt", "hello world!");
    struct timespec times[2] = {{1714557600, 123456789}, {1714557600, 123456789}};  // 2024-05-01T10:00:00.123Z
    // The time is set after the write, since writing would change it again.
    ASSERT_EQ(::utimensat(AT_FDCWD, (project / "f.txt").c_str(), times, 0), 0);
    // The 123456789 nanoseconds are cut to 123 milliseconds, and the text is 12 bytes long.
    EXPECT_EQ(ok_text(get_file_info(R"({"path":"f.txt"})", project)),
              R"({"isDirectory":false,"modified":"2024-05-01T10:00:00.123Z","size":12})");
    // Minus 86400 seconds is one day before 1970. Such a time is reported as the start of 1970,
    // not as a negative or earlier date.
    struct timespec old[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (project / "f.txt").c_str(), old, 0), 0);
    EXPECT_EQ(ok_text(get_file_info(R"({"path":"f.txt"})", project)),
              R"({"isDirectory":false,"modified":"1970-01-01T00:00:00.000Z","size":12})");
    std::string folder = ok_text(get_file_info(R"({"path":"sub"})", project));
    EXPECT_EQ(folder.rfind(R"({"isDirectory":true,"modified":")", 0), 0u);
    // The folder's time differs from run to run, so only the two ends are compared. The ending is
    // ten characters long, and a folder's size is given as 0.
    EXPECT_EQ(folder.substr(folder.size() - 10), R"(,"size":0})");
    EXPECT_EQ(error_text(get_file_info("{}", project)), "paramètre « path » manquant");
}

TEST_F(FsToolsTest, WritesCreateFoldersAppendAndMove) {
    EXPECT_EQ(ok_text(write_file(R"({"path":"a/b/c.txt","content":"un"})", project)), "Fichier écrit.");
    EXPECT_EQ(read_bytes(project / "a" / "b" / "c.txt"), "un");
    // Appending adds the bytes as given: the carriage return stays and no separator is put in.
    EXPECT_EQ(ok_text(write_file(R"({"path":"a/b/c.txt","content":"\r\ndeux","append":true})", project)),
              "Contenu ajouté à la fin du fichier.");
    EXPECT_EQ(read_bytes(project / "a" / "b" / "c.txt"), "un\r\ndeux");
    // Only the JSON boolean appends.
    EXPECT_EQ(ok_text(write_file(R"({"path":"a/b/c.txt","content":"trois","append":"true"})", project)),
              "Fichier écrit.");
    EXPECT_EQ(read_bytes(project / "a" / "b" / "c.txt"), "trois");
    // Absent content is not an error; it makes an empty file. The move further down needs this
    // file, which also shows that it was really created.
    EXPECT_EQ(ok_text(write_file(R"({"path":"empty.txt"})", project)), "Fichier écrit.");
    EXPECT_EQ(read_bytes(project / "empty.txt"), "");
    EXPECT_EQ(ok_text(write_file(R"({"path":"inner/via-link.txt","content":"x"})", project)), "Fichier écrit.");
    EXPECT_EQ(read_bytes(project / "sub" / "via-link.txt"), "x");
    EXPECT_EQ(error_text(write_file(R"({"content":"x"})", project)), "paramètre « path » manquant");

    EXPECT_EQ(ok_text(orvel::create_directory(R"({"path":"x/y"})", project)), "Dossier créé.");
    // Creating a folder that already exists succeeds with the same text, so the call can be
    // repeated.
    EXPECT_EQ(ok_text(orvel::create_directory(R"({"path":"x/y"})", project)), "Dossier créé.");
    EXPECT_TRUE(fs::is_directory(project / "x" / "y"));

    // The destination already holds "trois" and is replaced, as the empty content read back shows.
    EXPECT_EQ(ok_text(move_file(R"({"source":"empty.txt","destination":"a/b/c.txt"})", project)), "Fichier déplacé.");
    EXPECT_EQ(read_bytes(project / "a" / "b" / "c.txt"), "");
    EXPECT_FALSE(fs::exists(project / "empty.txt"));
    // Unlike write_file, a move does not create the missing destination folder. The error names
    // the source path although it is the destination that is missing.
    EXPECT_EQ(error_text(move_file(R"({"source":"a/b/c.txt","destination":"nowhere/c.txt"})", project)),
              "No such file or directory (os error 2) : " + (project / "a" / "b" / "c.txt").string());
    // A link inside is moved as a link.
    EXPECT_EQ(ok_text(move_file(R"({"source":"inner","destination":"inner2"})", project)), "Fichier déplacé.");
    EXPECT_TRUE(fs::is_symlink(project / "inner2"));
    // The folder behind the link is untouched; just the link got a new name.
    EXPECT_TRUE(fs::exists(project / "sub" / "notes.txt"));
    EXPECT_EQ(error_text(move_file(R"({"destination":"x"})", project)), "paramètre « source » manquant");
    // There is no destination here either, yet the answer is the confinement error: the source is
    // fully checked before the destination is looked for.
    EXPECT_EQ(error_text(move_file(R"({"source":"../x"})", project)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(move_file(R"({"source":"sub/notes.txt"})", project)), "paramètre « destination » manquant");
}

// ---- Source headers ----------------------------------------------------------------------------

TEST(SourceHeaders, UnitHeaderLines) {
    struct Case {
        std::string line;
        std::optional<std::string> unit;
    };
    // A header starts at the first character of its line and ends with a colon, after which just
    // white space may follow. The label keeps the kind and the number or name, so "(annexe)" is
    // dropped. "«  »" with two spaces encloses an empty name, but "« »" with one space does not
    // match, since each mark needs a space of its own.
    const Case cases[] = {
        {"Page 1 :", "page 1"},
        {"Page 12 (annexe):", "page 12"},
        {"Page 3:  \r", "page 3"},
        {"Page 5 :\u00a0\u2003", "page 5"},  // Unicode white space at the end of a converted line
        {"\u00a0Page 5 :", std::nullopt},
        {"Feuille « Ventes » :\u00a0", "feuille Ventes"},
        {"Page 12 (annexe)", std::nullopt},
        {"Page x :", std::nullopt},
        {" Page 1 :", std::nullopt},
        {"Page 4a :", std::nullopt},
        {"Feuille « Ventes » :", "feuille Ventes"},
        {"Feuille «  » :", "feuille "},
        {"Feuille « » :", std::nullopt},
        {"Diapositive 2:", "diapositive 2"},
        {"Diapositive 2 :", "diapositive 2"},
        {"Diapositive 2 : titre", std::nullopt},
        {"Diapositive :", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(source_unit_label(c.line), c.unit) << c.line;
}

TEST(SourceHeaders, DocumentAndBatchAnnotation) {
    EXPECT_EQ(annotate_document_sources("a.txt", "texte\nsuite"), "[S?] a.txt\ntexte\nsuite");
    // Text before the first page gets a header of its own ending in "suite", so no passage is left
    // without a source.
    EXPECT_EQ(annotate_document_sources("rapport.pdf", "Titre\nPage 1 :\nun\n\nPage 2 :\ndeux\n"),
              "[S?] rapport.pdf · suite\nTitre\n[S?] rapport.pdf · page 1\nPage 1 :\nun\n\n"
              "[S?] rapport.pdf · page 2\nPage 2 :\ndeux\n");
    // Blank space before the first unit does not count as such a passage: it stays in front and
    // gets no header.
    EXPECT_EQ(annotate_document_sources("c.xlsx", "\nFeuille «  » :\n1"), "\n[S?] c.xlsx · feuille \nFeuille «  » :\n1");

    // The marks around a file name are arguments because the batches come in two styles, with
    // three and with five equals signs.
    EXPECT_EQ(annotate_batch_sources("=== a.txt ===\nA\n\n=== b.txt ===\nB", "=== ", " ==="),
              "=== a.txt ===\n[S?] a.txt\nA\n\n=== b.txt ===\n[S?] b.txt\nB");
    // Text before the first file is left alone, and a block that holds an error gets no source
    // header, since there is nothing in it to cite.
    EXPECT_EQ(annotate_batch_sources("intro\n===== x.md =====\n[ERREUR] lecture impossible\n\n===== y.md =====\nY",
                                     "===== ", " ====="),
              "intro\n===== x.md =====\n[ERREUR] lecture impossible\n\n===== y.md =====\n[S?] y.md\nY");
    // The line of six equals signs lacks the spaces of the marks, so it does not open a new block.
    EXPECT_EQ(annotate_batch_sources("=== a ===\nErreur : non\n======", "=== ", " ==="), "=== a ===\nErreur : non\n======");
    // White space, the no-break space included, is skipped before the error mark is looked for.
    EXPECT_EQ(annotate_batch_sources("=== a ===\n\u00a0\n [ERREUR] non", "=== ", " ==="),
              "=== a ===\n\u00a0\n [ERREUR] non");
}

TEST(SourceHeaders, HighestSourceNumberIs64Bit) {
    // "[S]" has no digits and "[S3a]" does not close right after them, so neither counts.
    EXPECT_EQ(highest_source_number("[S2] [S10] [S] [S3a] texte"), 10u);
    EXPECT_EQ(highest_source_number("aucun"), 0u);
    EXPECT_EQ(highest_source_number("[S4294967295] puis [S4]"), 4294967295u);
    // This is 2 to the power 32, one more than 32 bits can hold.
    EXPECT_EQ(highest_source_number("[S4294967296]"), 4294967296u);
    // The largest number kept still has a successor.
    EXPECT_EQ(highest_source_number("[S18446744073709551614]"), 18446744073709551614u);
    // 18446744073709551615 is the largest 64-bit value; adding one would wrap to 0, so it is
    // ignored, as is the longer number that does not fit at all.
    EXPECT_EQ(highest_source_number("[S7] [S18446744073709551615] [S99999999999999999999]"), 7u);
    // The failed match at the first "[S" must not swallow the second, which is a complete mark.
    EXPECT_EQ(highest_source_number("[S[S5]"), 5u);
}

}  // namespace
