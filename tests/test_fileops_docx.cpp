// Word documents written and read back for real: the package is opened with libzip and its XML
// checked with pugixml; hand-made fixtures cover tables, links and damaged archives.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "files/fileops.hpp"
#include "office_fixture.hpp"

namespace fs = std::filesystem;

namespace {

// Used for the fixtures' root elements with the usual w prefix and with x, so both declare the
// same namespace under different names.
const std::string kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Gives each test its own empty folder under /tmp and removes it afterwards. The helpers build and
// inspect packages without the code under test, so a fault shared by the writer and the reader
// cannot hide itself.
class WordFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvel-docx-XXXXXX";
        // mkdtemp replaces the six X in place, so the pattern has to be a writable array and not a
        // pointer to a literal. A failure here is fatal and keeps the test body from running.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Resolves links in the path, in case /tmp is itself one, so that dir_ names the real
        // folder.
        dir_ = fs::canonical(pattern);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Gives an empty string when the file cannot be opened.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write_file(const fs::path& path, const std::string& bytes) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller reads it.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Zips the given parts as they are.
    static void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& parts) {
        int error = 0;
        // ZIP_TRUNCATE discards what an existing archive held, so a test can build several
        // fixtures under the same path in turn.
        zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(archive, nullptr);
        for (const auto& [name, content] : parts) {
            // The final 0 leaves the buffer with the caller: libzip neither copies nor frees it
            // and reads it at zip_close. The contents must therefore outlive the loop, which they
            // do because parts is the caller's vector and is taken by reference.
            zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
            ASSERT_NE(source, nullptr);
            ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
        }
        // Only here does libzip write the archive, so an unwritable path or a failed write shows
        // up at this check and not at the additions.
        ASSERT_EQ(zip_close(archive), 0);
    }

    // A package holding only what the reader needs, around the given body.
    void make_docx(const fs::path& path, const std::string& body, const std::string& root_open =
                   "<w:document xmlns:w=\"" + kWordNs + "\">", const std::string& root_close = "</w:document>") {
        // The body goes in unescaped and unchecked between the root tags, which lets a test pass
        // broken XML or no body at all. The root tags are parameters so that a test can bind the
        // namespace to another prefix.
        make_zip(path, {{"_rels/.rels",
                         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/officeDocument\" Target=\"/word/document.xml\"/></Relationships>"},
                        {"word/document.xml", "<?xml version=\"1.0\"?>" + root_open + body + root_close}});
    }

    static std::vector<std::string> entry_names(const fs::path& path) {
        int error = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
        std::vector<std::string> names;
        if (archive == nullptr) return names;
        // Names come in archive order, which the check that the content types part is first
        // depends on.
        for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) names.push_back(zip_get_name(archive, i, 0));
        zip_discard(archive);
        return names;
    }

    // A missing archive or entry gives an empty string. pugixml reports an error for an empty
    // document, so a caller that parses the result still sees the absence as a failure.
    static std::string entry(const fs::path& path, const std::string& name) {
        int error = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
        if (archive == nullptr) return {};
        std::string bytes;
        if (zip_file_t* file = zip_fopen(archive, name.c_str(), 0)) {
            char buffer[4096];
            // zip_fread gives the number of bytes read, 0 at the end and -1 on error; either of
            // the last two ends the loop.
            zip_int64_t n;
            while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
            zip_fclose(file);
        }
        zip_discard(archive);
        return bytes;
    }

    // Rewrites the uncompressed size an archive declares for one entry (central and local headers).
    static void declare_size(const fs::path& path, const std::string& name, uint32_t size) {
        std::string bytes = read_file(path);
        // ZIP fields are little-endian. Each byte goes through uint8_t first because a plain char
        // may be signed, and a byte of 0x80 or more would otherwise extend its sign over the
        // higher bits.
        auto u16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
        auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (8 * i));
        };
        bool patched = false;
        // Walks the central directory headers by their signature, resuming just after the one
        // found.
        for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
            // In a central header the name length is at offset 28 and the name starts at 46.
            // Comparing over the declared length means a longer name that merely begins the same
            // way does not match.
            if (bytes.compare(at + 46, u16(at + 28), name) != 0) continue;
            put32(at + 24, size);
            // Offset 42 of the central header holds the position of the entry's local header,
            // whose own uncompressed size is at offset 22. Both copies are changed so that they
            // agree, whichever one a reader consults.
            put32(u32(at + 42) + 22, size);
            patched = true;
        }
        // Without this a misspelt entry name would leave the archive intact, and the test would go
        // on with an unmodified file.
        ASSERT_TRUE(patched);
        write_file(path, bytes);
    }

    fs::path dir_;
};

TEST_F(WordFiles, WrittenParagraphsReadBackOnePerText) {
    const fs::path path = dir_ / "rapport.docx";
    ASSERT_TRUE(orvel::write_docx_file({"Titre", "", "Ligne 1\nLigne 2"}, path).ok());

    auto text = orvel::read_docx_text(path);
    ASSERT_TRUE(text.ok()) << text.error_text();
    // Paragraphs are joined with one line feed, so the empty second text shows as two in a row.
    // The line feed inside the third text is dropped, not turned into a break.
    EXPECT_EQ(*text, "Titre\n\nLigne 1Ligne 2");

    // The package holds the standard parts, each well-formed XML.
    std::vector<std::string> names = entry_names(path);
    for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                             "word/_rels/document.xml.rels", "word/styles.xml", "word/settings.xml",
                             "docProps/core.xml", "docProps/app.xml"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), part), names.end()) << part;
        pugi::xml_document xml;
        EXPECT_TRUE(xml.load_string(entry(path, part).c_str())) << part;
    }
    EXPECT_EQ(names.front(), "[Content_Types].xml");

    // One paragraph, one run, one preserved text element per input text; nothing else in a paragraph.
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(entry(path, "word/document.xml").c_str()));
    pugi::xml_node body = document.child("w:document").child("w:body");
    std::vector<std::string> texts;
    for (pugi::xml_node p : body.children("w:p")) {
        // Counts every child node, so a properties element added beside the run would fail here,
        // not only a second run.
        ASSERT_EQ(std::distance(p.begin(), p.end()), 1);
        pugi::xml_node r = p.child("w:r");
        ASSERT_EQ(std::distance(r.begin(), r.end()), 1);
        EXPECT_STREQ(r.child("w:t").attribute("xml:space").value(), "preserve");
        texts.push_back(r.child("w:t").text().get());
    }
    // Taken from the stored XML and not through the reader, which shows that the line feed inside
    // the third text is already lost when writing.
    EXPECT_EQ(texts, (std::vector<std::string>{"Titre", "", "Ligne 1Ligne 2"}));
}

TEST_F(WordFiles, TextSurvivesEscapingAndLineEnds) {
    // Each case pairs the text given to the writer with the text expected back. In the last one
    // the literal is split after \x01 because the c that follows is a hexadecimal digit and would
    // be taken into the escape.
    struct Case {
        std::string written;
        std::string read;
    } cases[] = {
        {"a < b & c > \"d\" 'e'", "a < b & c > \"d\" 'e'"},
        {"&amp; <w:t>", "&amp; <w:t>"},
        {"retour\rchariot", "retour\rchariot"},
        {"fin\r\n", "fin\r"},
        {"  espaces  ", "  espaces  "},
        {"\ttabulation", "\ttabulation"},
        {"été ✓ 𝄞", "été ✓ 𝄞"},
        {"nul\x01" "contrôle\x1f", "nulcontrôle"},  // not representable in XML 1.0
    };
    const fs::path path = dir_ / "texte.docx";
    // Every case overwrites the same file, so each read must see the latest write. Among the
    // control characters, carriage returns and tabs come back, while line feeds vanish: "fin\r\n"
    // returns as "fin\r".
    for (const Case& c : cases) {
        ASSERT_TRUE(orvel::write_docx_file({c.written}, path).ok());
        auto text = orvel::read_docx_text(path);
        ASSERT_TRUE(text.ok()) << text.error_text();
        EXPECT_EQ(*text, c.read) << c.written;
    }
    // A carriage return is written as a reference, so that no reader turns it into a line feed.
    ASSERT_TRUE(orvel::write_docx_file({"a\rb"}, path).ok());
    // XML parsers normalise a literal carriage return to a line feed, but leave one given as a
    // character reference alone.
    EXPECT_NE(entry(path, "word/document.xml").find("a&#13;b"), std::string::npos);
}

TEST_F(WordFiles, EmptyListGivesAnEmptyBody) {
    const fs::path path = dir_ / "vide.docx";
    ASSERT_TRUE(orvel::write_docx_file({}, path).ok());
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(entry(path, "word/document.xml").c_str()));
    // The XML is checked as well because an empty text read back would not tell a body with no
    // paragraph from one holding a single empty paragraph. A missing pugixml node converts to
    // false.
    EXPECT_FALSE(document.child("w:document").child("w:body").child("w:p"));
    auto text = orvel::read_docx_text(path);
    ASSERT_TRUE(text.ok()) << text.error_text();
    EXPECT_EQ(*text, "");
}

TEST_F(WordFiles, OnlyTopLevelParagraphsAndTheirDirectRunsAreRead) {
    // In the second case the direct runs give "Avant", a space and "après"; the tab, the break,
    // the link, the insertion and the content control add nothing. The self-closed paragraph still
    // counts as an empty one, hence the two line feeds before "fin". A document without a body
    // reads as empty text and is not an error.
    struct Case {
        const char* name;
        std::string body;
        std::string text;
    } cases[] = {
        {"table only",
         "<w:body><w:tbl><w:tr><w:tc><w:p><w:r><w:t>cellule</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
         "<w:sectPr/></w:body>",
         ""},
        {"links, changes, tabs and breaks",
         "<w:body><w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t>Avant</w:t><w:tab/><w:br/>"
         "<w:t xml:space=\"preserve\"> </w:t></w:r><w:hyperlink><w:r><w:t>lien</w:t></w:r></w:hyperlink>"
         "<w:ins><w:r><w:t>ajout</w:t></w:r></w:ins><w:r><w:t>après</w:t></w:r></w:p>"
         "<w:sdt><w:sdtContent><w:p><w:r><w:t>contrôle</w:t></w:r></w:p></w:sdtContent></w:sdt>"
         "<w:p/><w:p><w:r><w:t>fin</w:t></w:r></w:p></w:body>",
         "Avant après\n\nfin"},
        {"no body", "", ""},
    };
    for (const Case& c : cases) {
        const fs::path path = dir_ / "fixture.docx";
        make_docx(path, c.body);
        auto text = orvel::read_docx_text(path);
        ASSERT_TRUE(text.ok()) << c.name << ": " << text.error_text();
        EXPECT_EQ(*text, c.text) << c.name;
    }
    // Another prefix for the same namespace reads the same.
    const fs::path other = dir_ / "prefixe.docx";
    // Elements must be recognised without relying on the literal w prefix, since a document may
    // bind the namespace to any prefix.
    make_docx(other, "<x:body><x:p><x:r><x:t>autre préfixe</x:t></x:r></x:p></x:body>",
              "<x:document xmlns:x=\"" + kWordNs + "\">", "</x:document>");
    auto text = orvel::read_docx_text(other);
    ASSERT_TRUE(text.ok()) << text.error_text();
    EXPECT_EQ(*text, "autre préfixe");
}

TEST_F(WordFiles, UnreadableFilesGiveTheirCause) {
    // Each fixture fails at a later stage: not an archive, an archive without the document part, a
    // part that is not well-formed, then well-formed XML with the wrong root.
    write_file(dir_ / "texte.docx", "Ceci n'est pas un document Word.\n");
    make_zip(dir_ / "sans-document.docx", {{"autre.txt", "x"}});
    make_docx(dir_ / "xml-casse.docx", "<w:body><w:p>");
    make_zip(dir_ / "pas-word.docx", {{"word/document.xml", "<html><body/></html>"}});
    fs::create_directory(dir_ / "dossier.docx");

    // Faults in the content carry the "docx illisible" prefix, while a path that cannot be read as
    // a file gives the bare system message. Both come back as the Io kind.
    struct Case {
        const char* name;
        std::string text_start;
    } cases[] = {
        {"texte.docx", "docx illisible : "},
        {"sans-document.docx", "docx illisible : partie word/document.xml absente"},
        {"xml-casse.docx", "docx illisible : word/document.xml : XML invalide ("},
        {"pas-word.docx", "docx illisible : word/document.xml : élément document absent"},
        {"absent.docx", "No such file or directory (os error 2)"},
        {"dossier.docx", "Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        auto text = orvel::read_docx_text(dir_ / c.name);
        ASSERT_FALSE(text.ok()) << c.name;
        EXPECT_EQ(text.error().kind, orvel::FileOpError::Kind::Io) << c.name;
        // rfind with position 0 can match only at the start, so this is a prefix test. It leaves
        // free the tail of the messages that end with a parser's or a library's own wording.
        EXPECT_EQ(text.error_text().rfind(c.text_start, 0), 0u) << c.name << ": " << text.error_text();
    }
}

TEST_F(WordFiles, ACutDocumentIsNotReadFromTheDocumentStoredAtItsEnd) {
    // Cut before its central directory: the only end record left is that of the Word document
    // stored as its last member, whose text must not pass for this document's.
    ASSERT_TRUE(orvel::testing_support::make_office_fixture("cut-docx", dir_ / "coupe.docx"));
    auto text = orvel::read_docx_text(dir_ / "coupe.docx");
    // The text is streamed only if the assertion fails, that is when there is a text to show: the
    // one wrongly read.
    ASSERT_FALSE(text.ok()) << *text;
    EXPECT_EQ(text.error_text().rfind("docx illisible : ", 0), 0u) << text.error_text();
}

TEST_F(WordFiles, AWholeDocumentWithBytesAfterItsEndReads) {
    // Some tools leave a line break after the end record; the worker reads such files too.
    ASSERT_TRUE(orvel::testing_support::make_office_fixture("plain", dir_ / "rapport.docx"));
    std::ifstream in(dir_ / "rapport.docx", std::ios::binary);
    // The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir_ / "lf.docx", std::ios::binary) << bytes << "\n";
    auto text = orvel::read_docx_text(dir_ / "lf.docx");
    ASSERT_TRUE(text.ok()) << text.error_text();
    EXPECT_EQ(*text, "Texte du rapport");
}

TEST_F(WordFiles, OversizedDocumentPartIsRefused) {
    const std::string too_large = "docx illisible : word/document.xml trop volumineux une fois décompressé";

    // The declared size alone is enough to refuse: nothing is inflated.
    const fs::path declared = dir_ / "declare.docx";
    ASSERT_TRUE(orvel::write_docx_file({"court"}, declared).ok());
    // One byte over the limit is declared while the real content is only "court", so a reader that
    // ignored the header would succeed and fail this test.
    declare_size(declared, "word/document.xml", uint32_t(orvel::kMaxDocxDocumentXmlBytes + 1));
    EXPECT_EQ(orvel::read_docx_text(declared).error_text(), too_large);

    // A declared size that understates the content does not let more than the limit through.
    const fs::path understated = dir_ / "sous-estime.docx";
    ASSERT_TRUE(orvel::write_docx_file({std::string(200000, 'x')}, understated).ok());
    // Reads fine under the default limit, which shows that the refusal below comes from the size
    // alone.
    ASSERT_TRUE(orvel::read_docx_text(understated).ok());
    declare_size(understated, "word/document.xml", 100);
    // The limit is lowered to 150000 for this call. The declared 100 bytes pass a check of the
    // header, but the part holds more than 200000 once inflated, so the reader has to count what
    // it really gets.
    EXPECT_EQ(orvel::read_docx_text(understated, 150000).error_text(), too_large);
}

TEST_F(WordFiles, WritingReplacesTheWholeDocument) {
    const fs::path path = dir_ / "rapport.docx";
    ASSERT_TRUE(orvel::write_docx_file({"un", "deux", "trois"}, path).ok());
    ASSERT_TRUE(orvel::write_docx_file({"quatre"}, path).ok());
    EXPECT_EQ(*orvel::read_docx_text(path), "quatre");
    // A single entry in the folder means that the second write left neither a temporary file nor a
    // backup beside the document.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WordFiles, FailedWritesLeaveThePreviousStateAlone) {
    // A folder in the way, a folder that is gone.
    fs::create_directories(dir_ / "dossier.docx" / "dedans");
    auto onto_folder = orvel::write_docx_file({"x"}, dir_ / "dossier.docx");
    ASSERT_FALSE(onto_folder.ok());
    EXPECT_EQ(onto_folder.error_text(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(dir_ / "dossier.docx" / "dedans"));
    // The parent folder does not exist and the writer is expected to report that, not to create
    // it.
    auto into_missing = orvel::write_docx_file({"x"}, dir_ / "parti" / "a.docx");
    ASSERT_FALSE(into_missing.ok());
    EXPECT_EQ(into_missing.error_text(), "No such file or directory (os error 2)");

    // A write cut short (here by a file size limit, as a full disk would) keeps the old document.
    const fs::path path = dir_ / "rapport.docx";
    ASSERT_TRUE(orvel::write_docx_file({"ancien"}, path).ok());
    const std::string before = read_file(path);
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Passing the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with error 27 instead and the writer can report it.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process can raise it again without privileges. 512
    // bytes are too few however well the text compresses: the eight standard parts need 76 bytes
    // of ZIP headers each, 608 in all, before names and contents.
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto cut = orvel::write_docx_file({std::string(100000, 'y')}, path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    // Checked only after the limit and the handler are restored, since a fatal assertion returns
    // at once and would leave both in force for the tests that follow.
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.error_text().find("(os error 27)"), std::string::npos) << cut.error_text();
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(*orvel::read_docx_text(path), "ancien");
    // The two entries are dossier.docx and rapport.docx; the iterator does not descend, so
    // "dedans" is not counted.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // no temporary left
}

}  // namespace
