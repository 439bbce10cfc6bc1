#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fs_tools.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace orvel;
using orvel::testing_support::TempDir;

namespace {

void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ok_text(const Result<std::string>& result) {
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.value() : std::string();
}

std::string error_text(const Result<std::string>& result) {
    EXPECT_FALSE(result.ok()) << result.value();
    return result.ok() ? std::string() : result.error();
}

// A project folder beside a folder it must never reach, with links from one to the other.
class FsToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        project = tmp.path() / "project";
        outside = tmp.path() / "outside";
        fs::create_directories(project / "sub");
        fs::create_directories(outside);
        write_bytes(outside / "secret.txt", "secret");
        write_bytes(project / "sub" / "notes.txt", "notes");
        fs::create_directory_symlink(outside, project / "docs");
        fs::create_symlink(outside / "secret.txt", project / "leak.txt");
        fs::create_directory_symlink(project / "sub", project / "inner");
        context.session_dir = project;
        context.office = OfficeClient{project.string(), tmp.path()};
    }

    TempDir tmp;
    fs::path project, outside;
    AgentContext context;
};

TEST_F(FsToolsTest, ConfinementFollowsTheRealLocation) {
    struct Case {
        std::string requested;
        bool accepted;
    };
    const std::string sibling = (tmp.path() / "projectx" / "a").string();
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
        if (!c.accepted && !confined.ok()) {
            EXPECT_EQ(confined.error(), OUTSIDE_SESSION_DIR) << c.requested;
        }
    }
    auto inner = confine_to_session_dir(project, "inner/notes.txt");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner->path, project / "inner" / "notes.txt");  // shown as requested
    EXPECT_EQ(inner->real, fs::canonical(project / "sub" / "notes.txt"));
}

TEST_F(FsToolsTest, LinksLeadingOutAreRefusedForReadsAndWrites) {
    const fs::path p = project;
    EXPECT_EQ(error_text(read_text_file(R"({"path":"leak.txt"})", context)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(read_text_file(R"({"path":"docs/secret.txt"})", context)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(get_file_info(R"({"path":"leak.txt"})", p)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(list_directory(R"({"path":"docs"})", p)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(ok_text(read_multiple_files(R"({"paths":["leak.txt"]})", p)),
              "=== leak.txt ===\nErreur : chemin en dehors du répertoire de session");

    EXPECT_EQ(error_text(write_file(R"({"path":"leak.txt","content":"x"})", p)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(write_file(R"({"path":"docs/new/f.txt","content":"x"})", p)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(orvel::create_directory(R"({"path":"docs/made"})", p)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(move_file(R"({"source":"sub/notes.txt","destination":"docs/notes.txt"})", p)),
              OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(move_file(R"({"source":"leak.txt","destination":"x.txt"})", p)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(read_bytes(outside / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(outside / "notes.txt"));

    // A link that stays inside works like the place it leads to.
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"inner/notes.txt"})", context)), "notes");
}

TEST_F(FsToolsTest, ListingIsSortedByNameBytesAndLinksAreFiles) {
    for (const char* name : {"b.txt", "B.txt", "a.txt", "Z.txt", "\xC3\xA9t\xC3\xA9.txt", "_x"}) write_bytes(project / "l" / name, "");
    fs::create_directory(project / "l" / "Dir");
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
}

TEST_F(FsToolsTest, ReadTextFileChoosesByExtension) {
    write_bytes(project / "Rapport.DOCX", "PK");
    write_bytes(project / "page.HTML", "<p>Bonjour</p><script>x()</script>");
    write_bytes(project / ".zip", "plain");
    write_bytes(project / "bad.txt", "a\xFF" "b");
    EXPECT_EQ(error_text(read_text_file(R"({"path":"Rapport.DOCX"})", context)),
              "Lecture texte refusée pour « Rapport.DOCX » : ce fichier est binaire (docx). Le contenu ZIP/binaire "
              "ne doit pas être envoyé au modèle. Utilise un outil spécialisé pour ce format.");
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"page.HTML"})", context)), "\nBonjour");
    EXPECT_EQ(ok_text(read_text_file(R"({"path":".zip"})", context)), "plain");
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"bad.txt"})", context)), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(error_text(read_text_file(R"({"path":7})", context)), "paramètre « path » manquant");
    EXPECT_EQ(error_text(read_text_file(R"({"path":"nope.txt"})", context)),
              "No such file or directory (os error 2) : " + (project / "nope.txt").string());
    // Arguments as an object are used as they are; a text that is no object has no keys.
    EXPECT_EQ(ok_text(read_text_file(Json{{"path", ".zip"}}, context)), "plain");
    EXPECT_EQ(ok_text(read_text_file(SortedJson{{"path", ".zip"}}, context)), "plain");
    EXPECT_EQ(error_text(read_text_file("[1]", context)), "paramètre « path » manquant");
    context.session_dir.reset();
    EXPECT_EQ(error_text(read_text_file(R"({"path":".zip"})", context)),
              "Outil « read_text_file » indisponible : ce projet n'a pas de dossier associé.");
}

// A file far larger than memory could hold is read only as far as the answer needs.
TEST_F(FsToolsTest, ReadsOfAHugeSparseFileStopEarly) {
    const fs::path big = project / "big.log";
    write_bytes(big, "ligne 1\nligne 2\nligne 3\nligne 4\n");
    ASSERT_EQ(::truncate(big.c_str(), 64LL << 30), 0);  // 64 GiB, nearly all of it a hole

    std::string whole = ok_text(read_text_file(R"({"path":"big.log"})", context));
    EXPECT_EQ(whole.rfind("ligne 1\nligne 2\nligne 3\nligne 4\n", 0), 0u);
    EXPECT_NE(whole.find("\n\n[Fichier tronqué : seuls 48000 caractères sont donnés à partir de la ligne 1. Pour lire la "
                         "suite, rappelle read_text_file avec start_line = 5.]"),
              std::string::npos);
    EXPECT_LT(whole.size(), READ_TEXT_MAX_CHARS + 300);

    EXPECT_EQ(ok_text(read_text_file(R"({"path":"big.log","start_line":2,"end_line":3})", context)),
              "ligne 2\nligne 3\n");
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"big.log","start_line":4,"end_line":4})", context)), "ligne 4\n");
}

TEST_F(FsToolsTest, ReadRangesAndTheCharacterLimit) {
    std::string lines;
    for (int i = 1; i <= 100000; ++i) lines += "l" + std::to_string(i) + "\n";
    write_bytes(project / "lines.txt", lines);
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"lines.txt","start_line":50000,"end_line":50002})", context)),
              "l50000\nl50001\nl50002\n");
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"lines.txt","start_line":99999})", context)), "l99999\nl100000\n");
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"lines.txt","start_line":100001})", context)),
              "[Aucune ligne à lire à partir de la ligne 100001 : le fichier compte 100000 ligne(s).]");
    // A range starting where a cut said to read on continues the text.
    std::string first = ok_text(read_text_file(R"({"path":"lines.txt"})", context));
    std::size_t note = first.find("start_line = ");
    ASSERT_NE(note, std::string::npos);
    std::string next_line = first.substr(note + 13, first.find('.', note) - note - 13);
    std::string next = ok_text(read_text_file(R"({"path":"lines.txt","start_line":)" + next_line + "}", context));
    EXPECT_EQ(next.rfind("l" + next_line + "\n", 0), 0u);

    // Exactly the limit is whole; one character more is cut. Characters, not bytes, count.
    std::string at_limit;
    for (std::size_t i = 0; i < READ_TEXT_MAX_CHARS; ++i) at_limit += "\xC3\xA9";
    write_bytes(project / "limit.txt", at_limit);
    write_bytes(project / "over.txt", at_limit + "x");
    EXPECT_EQ(ok_text(read_text_file(R"({"path":"limit.txt"})", context)), at_limit);
    std::string over = ok_text(read_text_file(R"({"path":"over.txt"})", context));
    EXPECT_EQ(over.substr(0, at_limit.size()), at_limit);
    EXPECT_EQ(over.substr(at_limit.size(), 22), "\n\n[Fichier tronqué : ");
}

TEST_F(FsToolsTest, ReadMultipleFilesKeepsErrorsInBlocks) {
    write_bytes(project / "a.txt", "A");
    EXPECT_EQ(ok_text(read_multiple_files(R"({"paths":[]})", project)), "");
    EXPECT_EQ(ok_text(read_multiple_files(R"({"paths":"a.txt"})", project)), "");
    EXPECT_EQ(ok_text(read_multiple_files(R"({"paths":["../x"]})", project)),
              "=== ../x ===\nErreur : chemin en dehors du répertoire de session");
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
    ASSERT_EQ(::utimensat(AT_FDCWD, (project / "f.txt").c_str(), times, 0), 0);
    EXPECT_EQ(ok_text(get_file_info(R"({"path":"f.txt"})", project)),
              R"({"isDirectory":false,"modified":"2024-05-01T10:00:00.123Z","size":12})");
    struct timespec old[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (project / "f.txt").c_str(), old, 0), 0);
    EXPECT_EQ(ok_text(get_file_info(R"({"path":"f.txt"})", project)),
              R"({"isDirectory":false,"modified":"1970-01-01T00:00:00.000Z","size":12})");
    std::string folder = ok_text(get_file_info(R"({"path":"sub"})", project));
    EXPECT_EQ(folder.rfind(R"({"isDirectory":true,"modified":")", 0), 0u);
    EXPECT_EQ(folder.substr(folder.size() - 10), R"(,"size":0})");
    EXPECT_EQ(error_text(get_file_info("{}", project)), "paramètre « path » manquant");
}

TEST_F(FsToolsTest, WritesCreateFoldersAppendAndMove) {
    EXPECT_EQ(ok_text(write_file(R"({"path":"a/b/c.txt","content":"un"})", project)), "Fichier écrit.");
    EXPECT_EQ(read_bytes(project / "a" / "b" / "c.txt"), "un");
    EXPECT_EQ(ok_text(write_file(R"({"path":"a/b/c.txt","content":"\r\ndeux","append":true})", project)),
              "Contenu ajouté à la fin du fichier.");
    EXPECT_EQ(read_bytes(project / "a" / "b" / "c.txt"), "un\r\ndeux");
    // Only the JSON boolean appends.
    EXPECT_EQ(ok_text(write_file(R"({"path":"a/b/c.txt","content":"trois","append":"true"})", project)),
              "Fichier écrit.");
    EXPECT_EQ(read_bytes(project / "a" / "b" / "c.txt"), "trois");
    EXPECT_EQ(ok_text(write_file(R"({"path":"empty.txt"})", project)), "Fichier écrit.");
    EXPECT_EQ(read_bytes(project / "empty.txt"), "");
    EXPECT_EQ(ok_text(write_file(R"({"path":"inner/via-link.txt","content":"x"})", project)), "Fichier écrit.");
    EXPECT_EQ(read_bytes(project / "sub" / "via-link.txt"), "x");
    EXPECT_EQ(error_text(write_file(R"({"content":"x"})", project)), "paramètre « path » manquant");

    EXPECT_EQ(ok_text(orvel::create_directory(R"({"path":"x/y"})", project)), "Dossier créé.");
    EXPECT_EQ(ok_text(orvel::create_directory(R"({"path":"x/y"})", project)), "Dossier créé.");
    EXPECT_TRUE(fs::is_directory(project / "x" / "y"));

    EXPECT_EQ(ok_text(move_file(R"({"source":"empty.txt","destination":"a/b/c.txt"})", project)), "Fichier déplacé.");
    EXPECT_EQ(read_bytes(project / "a" / "b" / "c.txt"), "");
    EXPECT_FALSE(fs::exists(project / "empty.txt"));
    EXPECT_EQ(error_text(move_file(R"({"source":"a/b/c.txt","destination":"nowhere/c.txt"})", project)),
              "No such file or directory (os error 2) : " + (project / "a" / "b" / "c.txt").string());
    // A link inside is moved as a link.
    EXPECT_EQ(ok_text(move_file(R"({"source":"inner","destination":"inner2"})", project)), "Fichier déplacé.");
    EXPECT_TRUE(fs::is_symlink(project / "inner2"));
    EXPECT_TRUE(fs::exists(project / "sub" / "notes.txt"));
    EXPECT_EQ(error_text(move_file(R"({"destination":"x"})", project)), "paramètre « source » manquant");
    EXPECT_EQ(error_text(move_file(R"({"source":"../x"})", project)), OUTSIDE_SESSION_DIR);
    EXPECT_EQ(error_text(move_file(R"({"source":"sub/notes.txt"})", project)), "paramètre « destination » manquant");
}

// ---- Source headers ----------------------------------------------------------------------------

TEST(SourceHeaders, UnitHeaderLines) {
    struct Case {
        std::string line;
        std::optional<std::string> unit;
    };
    const Case cases[] = {
        {"Page 1 :", "page 1"},
        {"Page 12 (annexe):", "page 12"},
        {"Page 3:  \r", "page 3"},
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
    EXPECT_EQ(annotate_document_sources("rapport.pdf", "Titre\nPage 1 :\nun\n\nPage 2 :\ndeux\n"),
              "[S?] rapport.pdf · suite\nTitre\n[S?] rapport.pdf · page 1\nPage 1 :\nun\n\n"
              "[S?] rapport.pdf · page 2\nPage 2 :\ndeux\n");
    EXPECT_EQ(annotate_document_sources("c.xlsx", "\nFeuille «  » :\n1"), "\n[S?] c.xlsx · feuille \nFeuille «  » :\n1");

    EXPECT_EQ(annotate_batch_sources("=== a.txt ===\nA\n\n=== b.txt ===\nB", "=== ", " ==="),
              "=== a.txt ===\n[S?] a.txt\nA\n\n=== b.txt ===\n[S?] b.txt\nB");
    EXPECT_EQ(annotate_batch_sources("intro\n===== x.md =====\n[ERREUR] lecture impossible\n\n===== y.md =====\nY",
                                     "===== ", " ====="),
              "intro\n===== x.md =====\n[ERREUR] lecture impossible\n\n===== y.md =====\n[S?] y.md\nY");
    EXPECT_EQ(annotate_batch_sources("=== a ===\nErreur : non\n======", "=== ", " ==="), "=== a ===\nErreur : non\n======");
}

TEST(SourceHeaders, HighestSourceNumberIs64Bit) {
    EXPECT_EQ(highest_source_number("[S2] [S10] [S] [S3a] texte"), 10u);
    EXPECT_EQ(highest_source_number("aucun"), 0u);
    EXPECT_EQ(highest_source_number("[S4294967295] puis [S4]"), 4294967295u);
    EXPECT_EQ(highest_source_number("[S4294967296]"), 4294967296u);
    // The largest number kept still has a successor.
    EXPECT_EQ(highest_source_number("[S18446744073709551614]"), 18446744073709551614u);
    EXPECT_EQ(highest_source_number("[S7] [S18446744073709551615] [S99999999999999999999]"), 7u);
    EXPECT_EQ(highest_source_number("[S[S5]"), 5u);
}

}  // namespace
