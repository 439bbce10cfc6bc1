/*
 * Checks the batch file reader, the HTML-to-text conversion beneath it and the answers of the
 * office tools. A batch takes a JSON list of paths, reads the files on parallel workers and joins
 * the results in request order under one header per file, so a failed file becomes an error text
 * inside an otherwise successful result. The office reader is passed in as a function, which lets
 * tests hold workers back, count calls or refuse files. Those functions run on several threads at
 * once, so what they share is guarded by a mutex. The last groups call the HTML and office
 * functions directly.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "agent/batch_reader.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace orvel;
using orvel::testing_support::TempDir;
using orvel::testing_support::write_bytes;

namespace {


// The count is in units, not bytes, so a two-byte character repeated n times gives n characters in
// 2n bytes.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Assigning the vector makes an array even when it is empty, giving {"paths":[]} and not null; the
// empty-list case depends on that.
Json paths_json(const std::vector<std::string>& paths) {
    Json args = Json::object();
    args["paths"] = paths;
    return args;
}

// The project and the outside folder are siblings under one temporary directory. The secret file
// really exists, so a refusal to read it cannot be mistaken for a missing file.
class BatchReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        project = tmp.path() / "project";
        fs::create_directories(project);
        fs::create_directories(tmp.path() / "outside");
        write_bytes(tmp.path() / "outside" / "secret.md", "secret");
        context.session_dir = project;
        context.office = OfficeClient{project.string(), tmp.path()};
        context.base_url = "https://gateway.test";
    }

    // A helper that returns a value cannot use ASSERT, so a failed batch is recorded and an empty
    // string returned; the caller's text comparison then fails as well.
    std::string batch(const Json& args, const OfficeReader& reader = unavailable_office_reader()) {
        auto result = read_files_batch(args, context, "jeton", record_progress(), reader);
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() ? result.value() : std::string();
    }

    // The lock keeps the list intact whichever thread reports progress. The callback holds a
    // pointer to the fixture, so it must not outlive the test.
    ToolProgress record_progress() {
        return [this](const std::string& stage, const std::string& detail) {
            EXPECT_EQ(stage, "tool");
            std::lock_guard lock(mutex);
            progress.push_back(detail);
        };
    }

    TempDir tmp;
    fs::path project;
    AgentContext context;
    std::mutex mutex;
    std::vector<std::string> progress;
};

TEST_F(BatchReaderTest, ArgumentsAreCheckedBeforeAnyRead) {
    struct Case {
        Json args;
        std::string error;
    };
    // Twenty-six paths is one more than the limit. In the last case the first path is valid and
    // the second is a number, which shows that the whole list is checked before the first file is
    // started.
    const Case cases[] = {
        {Json::object(), "paths doit être un tableau"},
        {Json::array(), "paths doit être un tableau"},
        {Json{{"paths", "a.md"}}, "paths doit être un tableau"},
        {paths_json({}), "paths ne peut pas être vide"},
        {paths_json(std::vector<std::string>(26, "a.md")), "maximum de 25 fichiers par lot"},
        {Json{{"paths", Json::array({"a.md", 3})}}, "chaque chemin doit être une chaîne"},
    };
    int office_calls = 0;
    OfficeReader counting = [&](const OfficeClient&, const Json&, const std::string&, const std::string&, const CancelFlag&) {
        ++office_calls;
        return Result<std::string>(std::string("x"));
    };
    for (const Case& c : cases) {
        auto result = read_files_batch(c.args, context, "jeton", record_progress(), counting);
        ASSERT_FALSE(result.ok()) << c.args.dump();
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(office_calls, 0);
    EXPECT_TRUE(progress.empty());
    // The arguments can also arrive as text; text that is not JSON fails too, and no progress
    // callback is needed for that.
    EXPECT_FALSE(read_files_batch("pas du json", context, "jeton", nullptr).ok());
}

// All 25 workers run at once: each office read waits until every one of them has started.
TEST_F(BatchReaderTest, TwentyFiveFilesAreReadInParallel) {
    std::mutex m;
    std::condition_variable all_in;
    int started = 0, running = 0, peak = 0;
    OfficeReader gathering = [&](const OfficeClient&, const Json& args, const std::string&, const std::string&, const CancelFlag&) {
        std::unique_lock lock(m);
        ++started;
        // The peak is taken under the lock just after this worker is counted in, so it is the
        // highest number of readers inside at the same moment.
        peak = std::max(peak, ++running);
        all_in.notify_all();
        // Waiting releases the lock, which lets the next worker enter. The condition looks at
        // started, which only grows; running drops as soon as the first worker leaves and would
        // strand the others. With fewer than 25 workers the wait ends after 20 seconds and yields
        // an error text instead of hanging the test.
        bool everyone = all_in.wait_for(lock, std::chrono::seconds(20), [&] { return started == 25; });
        --running;
        return everyone ? Result<std::string>(args["path"].get<std::string>()) : Result<std::string>(fail("seul"));
    };
    std::vector<std::string> paths;
    // The .docx ending sends each file to the office reader, so none of them has to exist on disk.
    for (int i = 0; i < 25; ++i) paths.push_back("f" + std::to_string(i) + ".docx");
    std::string out = batch(paths_json(paths), gathering);
    EXPECT_EQ(peak, 25);
    EXPECT_EQ(running, 0);
    std::string expected;
    for (int i = 0; i < 25; ++i) {
        // The blank line goes between files, with none before the first or after the last.
        if (i > 0) expected += "\n\n";
        expected += "===== f" + std::to_string(i) + ".docx =====\nf" + std::to_string(i) + ".docx";
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(progress.size(), 25u);
}

// Files that finish third, first, second: progress follows completion, the result the request.
TEST_F(BatchReaderTest, ResultFollowsRequestOrderWhateverTheCompletionOrder) {
    std::mutex m;
    std::condition_variable turn_changed;
    std::size_t turn = 0;
    const std::vector<std::string> finish_order = {"3.pptx", "1.pptx", "2.pptx"};
    OfficeReader sequenced = [&](const OfficeClient&, const Json& args, const std::string&, const std::string&, const CancelFlag&) {
        std::string path = args["path"].get<std::string>();
        std::unique_lock lock(m);
        // Each reader waits until its own path is the current one in finish_order. If the time
        // runs out it goes on anyway, and the order check on progress reports the problem.
        turn_changed.wait_for(lock, std::chrono::seconds(20), [&] { return finish_order[turn] == path; });
        return Result<std::string>("texte de " + path);
    };
    // The next reader is released only when the previous file has been reported, not merely read,
    // so the order of the progress lines is fixed: 3.pptx, then 1.pptx, then 2.pptx.
    ToolProgress advance = [&](const std::string&, const std::string& detail) {
        std::lock_guard lock(m);
        progress.push_back(detail);
        // The index stops at the last entry, because a waiting reader uses it to look into
        // finish_order and must stay in range.
        if (turn + 1 < finish_order.size()) ++turn;
        turn_changed.notify_all();
    };
    auto out = read_files_batch(paths_json({"1.pptx", "2.pptx", "3.pptx"}), context, "jeton", advance, sequenced);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value(),
              "===== 1.pptx =====\ntexte de 1.pptx\n\n===== 2.pptx =====\ntexte de 2.pptx\n\n"
              "===== 3.pptx =====\ntexte de 3.pptx");
    // The number in each line is the file's place in the request, not a count of finished files,
    // which is why 3/3 comes first.
    EXPECT_EQ(progress, (std::vector<std::string>{"Lecture 3/3 terminée : 3.pptx", "Lecture 1/3 terminée : 1.pptx",
                                                  "Lecture 2/3 terminée : 2.pptx"}));
}

TEST_F(BatchReaderTest, KindsFollowTheExtension) {
    write_bytes(project / "README.MD", "# Titre");
    write_bytes(project / "Page.HTML", "<title>T</title><b>gras</b> et <i>italique</i>");
    write_bytes(project / ".bashrc", "alias ll='ls -l'");
    write_bytes(project / "Makefile", "all:");
    write_bytes(project / "image.bin", "\xFF\xFE");
    write_bytes(project / "doc.pdf", "%PDF");
    std::vector<std::string> office_paths;
    // Accepts doc.pdf alone and refuses everything else, which separates the files that fall back
    // to plain text from those that keep the office error.
    OfficeReader pdf_only = [&](const OfficeClient& office, const Json& args, const std::string& base_url,
                                const std::string& token, const CancelFlag&) {
        EXPECT_EQ(office.working_dir, project.string());
        EXPECT_EQ(base_url, "https://gateway.test");
        EXPECT_EQ(token, "jeton");
        std::string path = args["path"].get<std::string>();
        {
            // Several workers may call this at once, so the shared list needs the lock; it is
            // released before the answer is built.
            std::lock_guard lock(mutex);
            office_paths.push_back(path);
        }
        if (path == "doc.pdf") return Result<std::string>(std::string("Page 1 :\ntexte du pdf"));
        return Result<std::string>(fail("refusé par l'outil bureautique"));
    };
    // Upper-case endings count like lower-case ones. Names without a known ending try the office
    // reader first and are then read as text, so Makefile succeeds and image.bin fails on its
    // invalid UTF-8. For a.xlsx there is no fallback, and the refusal is shown.
    std::string out = batch(paths_json({"README.MD", "Page.HTML", ".bashrc", "Makefile", "image.bin", "doc.pdf",
                                        "a.xlsx", "../outside/secret.md", "missing.txt"}),
                            pdf_only);
    EXPECT_EQ(out,
              "===== README.MD =====\n# Titre\n\n"
              "===== Page.HTML =====\n\nT\ngras et italique\n\n"
              "===== .bashrc =====\nalias ll='ls -l'\n\n"
              "===== Makefile =====\nall:\n\n"
              "===== image.bin =====\n[ERREUR] lecture impossible : stream did not contain valid UTF-8\n\n"
              "===== doc.pdf =====\nPage 1 :\ntexte du pdf\n\n"
              "===== a.xlsx =====\n[ERREUR] refusé par l'outil bureautique\n\n"
              "===== ../outside/secret.md =====\n[ERREUR] Chemin hors du dossier de travail autorisé\n\n"
              "===== missing.txt =====\n[ERREUR] lecture impossible : No such file or directory (os error 2)");
    // Workers call in no fixed order, so the list is sorted before comparison. Its five names also
    // show that the text, HTML and outside paths never reached the office reader.
    std::sort(office_paths.begin(), office_paths.end());
    EXPECT_EQ(office_paths, (std::vector<std::string>{".bashrc", "Makefile", "a.xlsx", "doc.pdf", "image.bin"}));

    // Without the office worker, office files say so; other files fall back to text.
    EXPECT_EQ(batch(paths_json({"a.docx", "Makefile"})),
              std::string("===== a.docx =====\n[ERREUR] ") + OFFICE_UNAVAILABLE + "\n\n===== Makefile =====\nall:");
}

TEST_F(BatchReaderTest, LinksLeadingOutAreRefused) {
    // The requested paths contain no "..", so only following the link shows that they leave the
    // project. One text file and one HTML file are used because the two kinds are read
    // differently.
    fs::create_directory_symlink(tmp.path() / "outside", project / "docs");
    write_bytes(tmp.path() / "outside" / "page.html", "<p>secret</p>");
    EXPECT_EQ(batch(paths_json({"docs/secret.md", "docs/page.html"})),
              "===== docs/secret.md =====\n[ERREUR] Chemin hors du dossier de travail autorisé\n\n"
              "===== docs/page.html =====\n[ERREUR] Chemin hors du dossier de travail autorisé");
}

TEST_F(BatchReaderTest, ProjectWithoutFolderAnswersTheSameForEveryFile) {
    write_bytes(project / "a.txt", "A");
    // Both folders are removed, so even a.txt, which exists, cannot be read. The batch itself
    // still succeeds and repeats the error under each header.
    context.office.reset();
    context.session_dir.reset();
    std::string error = std::string("[ERREUR] ") + NO_OFFICE_FOLDER_TEXT;
    EXPECT_EQ(batch(paths_json({"a.txt", "b.html", "c.docx", "d"})),
              "===== a.txt =====\n" + error + "\n\n===== b.html =====\n" + error + "\n\n===== c.docx =====\n" +
                  error + "\n\n===== d =====\n" + error);
}

TEST_F(BatchReaderTest, TextsAreCutAfter1800Characters) {
    // Exactly at the limit: 1800 characters in 3600 bytes must come back whole and without a
    // notice, so the cut cannot be counted in bytes. One more character in over.txt brings the
    // notice.
    const std::string exact = repeat("\xC3\xA9", 1800);  // é: two bytes, one character
    write_bytes(project / "exact.txt", exact);
    write_bytes(project / "over.txt", exact + "x");
    const fs::path big = project / "big.csv";
    write_bytes(big, "a;b\n" + repeat("1;2\n", 1000));
    ASSERT_EQ(::truncate(big.c_str(), 64LL << 30), 0);  // 64 GiB, nearly all a hole: never read whole
    std::string out = batch(paths_json({"exact.txt", "over.txt", "big.csv"}));
    // The cut falls inside the written rows: the header line takes 4 characters and 449 rows of 4
    // take 1796, which makes 1800, so none of the zero bytes after them are reached.
    std::string big_text = ("a;b\n" + repeat("1;2\n", 1000) + std::string(1800, '\0')).substr(0, 1800);
    EXPECT_EQ(out, "===== exact.txt =====\n" + exact + "\n\n===== over.txt =====\n" + exact +
                       "\n[contenu tronqué]\n\n===== big.csv =====\n" + big_text + "\n[contenu tronqué]");
}

TEST_F(BatchReaderTest, ResultsSentAfterTheReceiverIsGoneAreDropped) {
    auto channel = BatchChannel::create();
    {
        // The inner block ends the sender's life before the last receive. That call can then
        // report the end of the channel instead of waiting for more.
        BatchChannel::Sender sender(channel);
        sender.send(BatchReadResult{"a", 0, false, "A"});
        EXPECT_EQ(channel->receive()->text, "A");
        channel->close_receiver();
        // A worker may finish after the reader has given up, so sending to a closed receiver has
        // to return quietly.
        sender.send(BatchReadResult{"b", 1, false, "B"});
    }
    EXPECT_FALSE(channel->receive().has_value());  // every sender gone, nothing queued
}

// ---- HTML --------------------------------------------------------------------------------------

TEST(HtmlText, ElementBlocksAreRemoved) {
    struct Case {
        std::string html, name, expected;
    };
    // The name must match as a whole, so scripts and styled are kept. An opening tag with no
    // closing one removes the rest of the text, but an opening tag that never reaches its > is
    // left alone. A self-closed <script/> still counts as an opening, so everything up to
    // </script> goes.
    const Case cases[] = {
        {"a<script type=\"x\">var s = '<b>';</script>b", "script", "ab"},
        {"a<SCRIPT>x</Script>b<script\n>y</script>c", "script", "abc"},
        {"a<scripts>x</scripts>b", "script", "a<scripts>x</scripts>b"},
        {"a<script>never closed<p>text", "script", "a"},
        {"a<script", "script", "a<script"},
        {"a<script src='x'", "script", "a<script src='x'"},
        {"a<style>p{}</style>b<styled>c", "style", "ab<styled>c"},
        {"<script/>x</script>y", "script", "y"},
    };
    for (const Case& c : cases) EXPECT_EQ(remove_element_blocks(c.html, c.name), c.expected) << c.html;
}

TEST(HtmlText, TagsEntitiesAndLines) {
    struct Case {
        std::string html, expected;
    };
    // Entities are decoded once, so &amp;lt; becomes &lt; and not <. Unknown names, surrogates
    // such as D800 and values above 10FFFF stay as written. Anything from < to the next > is taken
    // for a tag, which is why "x < y et z > w" loses its middle. Lines are trimmed, and a run of
    // empty ones shrinks to a single blank line.
    const Case cases[] = {
        {"un<br>deux", "un\ndeux"},
        {"un <b>gras</b> mot", "un gras mot"},
        {"<P>a</P><DIV>b</DIV>", "\na\n\nb"},
        {"a</li ><li class='x'>b", "a\n\nb"},
        {"&amp;lt; &lt;b&gt;", "&lt; <b>"},
        {"&#233;t&#xE9; &#XE9;", "\xC3\xA9t\xC3\xA9 \xC3\xA9"},
        {"a&nbsp;b &quot;c&quot; &apos;d&#39;", "a b \"c\" 'd'"},
        {"&AMP; &unknown; &averyveryverylong; &#xD800; &#x110000; &#; &#x;", "&AMP; &unknown; &averyveryverylong; "
                                                                            "&#xD800; &#x110000; &#; &#x;"},
        {"& seul; fin", "& seul; fin"},
        {"a\n\n\n\nb", "a\n\nb"},
        {"  a  \r\n\t b\t\n   \n\n", "a\nb"},
        {"\n\nx", "\nx"},
        {"a<!-- commentaire -->b<!DOCTYPE html>c", "abc"},
        {"x < y et z > w", "x  w"},
        {"avant<p", "avant"},
    };
    for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.expected) << c.html;
    // The expected string is built with its length because it contains a zero byte, where a plain
    // literal would end after the a.
    EXPECT_EQ(html_to_text(std::string("a&#0;b", 6)), std::string("a\0b", 3));
}

TEST(HtmlText, ExtractionReadsTheOfficeFolder) {
    TempDir tmp;
    AgentContext context;
    context.office = OfficeClient{tmp.path().string(), tmp.path()};
    // Nothing but script and style is in this page, so the text left is empty and a notice naming
    // the file is returned as a success, not as an error.
    write_bytes(tmp / "app.html", "<html><head><script>render()</script><style>b{}</style></head><body></body></html>");
    write_bytes(tmp / "bad.html", "<p>\xFF</p>");
    write_bytes(tmp / "ok.htm", "<h1>Titre</h1><p>Texte</p>");
    auto notice = extract_file_text(context, "app.html");
    ASSERT_TRUE(notice.ok());
    EXPECT_EQ(notice.value(),
              "[Aucun texte extractible dans « app.html » après retrait du script/CSS embarqué : ce fichier ne "
              "contient peut-être que du contenu généré dynamiquement.]");
    EXPECT_EQ(extract_file_text(context, "bad.html").error(), "lecture impossible : stream did not contain valid UTF-8");
    EXPECT_EQ(extract_file_text(context, "../x.html").error(), "Chemin hors du dossier de travail autorisé");
    EXPECT_EQ(extract_file_text(context, "ok.htm").value(), "\nTitre\n\nTexte");
    // The file is still on disk; only the folder setting is gone, so the error comes from the
    // context.
    context.office.reset();
    EXPECT_EQ(extract_file_text(context, "ok.htm").error(), NO_OFFICE_FOLDER_TEXT);
}

// The folder is checked before the worker: with neither, the answer is about the folder, and the
// missing worker is reported only once a folder is set. Reading and writing follow the same order,
// and a.docx is never created.
TEST(OfficeTools, AnswerWithoutTheOfficeWorker) {
    AgentContext context;
    EXPECT_EQ(read_office_file(R"({"path":"a.docx"})", context, "jeton").error(), NO_OFFICE_FOLDER_TEXT);
    EXPECT_EQ(write_office_file(R"({"path":"a.docx"})", context).error(), NO_OFFICE_FOLDER_TEXT);
    context.office = OfficeClient{"/tmp", "/tmp"};
    EXPECT_EQ(read_office_file(R"({"path":"a.docx"})", context, "jeton").error(), OFFICE_UNAVAILABLE);
    EXPECT_EQ(write_office_file(R"({"path":"a.docx"})", context).error(), OFFICE_UNAVAILABLE);
}

}  // namespace
