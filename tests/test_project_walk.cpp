/*
 * Checks which files the project walk reports, in what order, and when it marks its result as
 * incomplete. Each test builds a tree in a temporary folder, walks it and compares what comes
 * back. Where the result depends on the order in which the system lists a folder, the test reads
 * that order itself and derives the expectation from it. A missing root gives an error result,
 * while a walk cut short still succeeds and tells so through its complete flag.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "documents/project_walk.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, so a test can name a deep path directly. An existing file
// is truncated.
void touch(const fs::path& path, const std::string& content = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Negative seconds give a time before 1970. Call it after the last write, which would set the time
// anew.
void set_mtime(const fs::path& path, int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> paths_of(const rag::ProjectWalk& walk) {
    std::vector<std::string> paths;
    for (const auto& file : walk.files) paths.push_back(file.path);
    return paths;
}

bool listed(const rag::ProjectWalk& walk, const std::string& path) {
    return std::any_of(walk.files.begin(), walk.files.end(), [&](const auto& f) { return f.path == path; });
}

// The folder's entry names in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
    // readdir gives no sorted order and it can differ between file systems, so expectations must
    // not hard-code one.
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* item = ::readdir(dir)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

TEST(ProjectWalk, KeepsIndexableFilesAndSkipsHiddenAndToolFolders) {
    TempDir dir;
    struct Case {
        std::string path;
        bool listed;
    };
    // Folder names are matched with case, so Node_Modules is walked and node_modules is not. A
    // leading dot hides a folder but not a file. The extension is what follows the last dot, in
    // any case: archive.tar.gz counts as gz, and .md is a bare name without extension. dossier.md
    // is a folder, so it is entered despite its name.
    const std::vector<Case> cases = {
        {".git/config.md", false},
        {".cache/deep/a.txt", false},
        {"node_modules/pkg/readme.md", false},
        {"__pycache__/notes.txt", false},
        {"Node_Modules/readme.md", true},
        {"sous-dossier/rapport.docx", true},
        {"sous-dossier/.hidden-file.txt", true},
        {"dossier.md/dedans.csv", true},
        {".notes.md", true},
        {".md", false},
        {"Rapport.PDF", true},
        {"archive.tar.gz", false},
        {"image.png", false},
        {"notes", false},
        {"fin.", false},
        {"a.b.XLSX", true},
        {"Diapo.Key", true},
    };
    for (const Case& c : cases) touch(dir / c.path, "x");
    for (const char* extension : {"md", "markdown", "txt", "csv", "tsv", "rst", "log", "json", "xml", "yaml", "yml",
                                  "srt", "vtt", "pdf", "doc", "docx", "xls", "xlsx", "xlsm", "ppt", "pptx", "odt",
                                  "ods", "odp", "pages", "numbers", "key"})
        touch(dir / "kinds" / (std::string("f.") + extension));

    auto walk = rag::walk_project_files(dir.path());
    ASSERT_TRUE(walk.ok()) << walk.error();
    EXPECT_TRUE(walk->complete);
    for (const Case& c : cases) EXPECT_EQ(listed(*walk, c.path), c.listed) << c.path;
    // rfind with position 0 is a prefix test. The 27 matches the number of extensions created
    // above, so dropping one from the walk shows up here.
    EXPECT_EQ(std::count_if(walk->files.begin(), walk->files.end(),
                            [](const auto& f) { return f.path.rfind("kinds/", 0) == 0; }),
              27);
    EXPECT_FALSE(listed(*walk, "dossier.md")) << "a folder is never listed as a file";
}

TEST(ProjectWalk, SizeAndModificationTime) {
    TempDir dir;
    touch(dir / "a.txt", "abcdef");
    set_mtime(dir / "a.txt", 1700000000);
    touch(dir / "old.txt", "x");
    // A time before 1970 is reported as 0, so -100 and the true epoch give the same value.
    set_mtime(dir / "old.txt", -100);
    touch(dir / "epoch.txt");
    set_mtime(dir / "epoch.txt", 0);

    auto walk = rag::walk_project_files(dir.path());
    ASSERT_TRUE(walk.ok());
    std::map<std::string, rag::WalkedFile> by_path;
    for (const auto& file : walk->files) by_path[file.path] = file;
    EXPECT_EQ(by_path.at("a.txt").size, 6u);
    EXPECT_EQ(by_path.at("a.txt").mtime, 1700000000);
    EXPECT_EQ(by_path.at("old.txt").mtime, 0);
    EXPECT_EQ(by_path.at("epoch.txt").mtime, 0);
    EXPECT_EQ(by_path.at("epoch.txt").size, 0u);
}

TEST(ProjectWalk, DepthFirstWithLastListedFolderFirst) {
    TempDir dir;
    touch(dir / "un" / "a.txt");
    touch(dir / "un" / "profond" / "b.txt");
    touch(dir / "deux" / "c.txt");
    touch(dir / "trois" / "d.txt");
    touch(dir / "racine.txt");

    auto walk = rag::walk_project_files(dir.path());
    ASSERT_TRUE(walk.ok());
    // Files are reported while their folder is read and subfolders are kept for later, so
    // racine.txt comes first wherever the system lists it. For the same reason un/a.txt precedes
    // un/profond/b.txt.
    std::vector<std::string> expected = {"racine.txt"};
    std::vector<std::string> folders = listing_order(dir.path());
    folders.erase(std::remove(folders.begin(), folders.end(), "racine.txt"), folders.end());
    const std::map<std::string, std::vector<std::string>> subtree = {
        {"un", {"un/a.txt", "un/profond/b.txt"}}, {"deux", {"deux/c.txt"}}, {"trois", {"trois/d.txt"}}};
    // The folder listed last is walked first: a listing of un, deux, trois gives trois, deux, un.
    // Each one's whole subtree is finished before the next begins.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        for (const auto& path : subtree.at(*it)) expected.push_back(path);
    EXPECT_EQ(paths_of(*walk), expected);
}

TEST(ProjectWalk, LinksAreFollowedOnlyInsideTheProject) {
    TempDir outside;
    touch(outside / "secret.txt");
    TempDir dir;
    touch(dir / "docs" / "vrai.md");
    fs::create_directories(dir / "liens");
    fs::create_directory_symlink(dir / "docs", dir / "liens" / "vers-docs");
    // The relative target is resolved from the link's own folder. The walk reports the target's
    // path, docs/vrai.md, so the name alias.txt never appears.
    fs::create_symlink("../docs/vrai.md", dir / "liens" / "alias.txt");
    fs::create_directory_symlink(outside.path(), dir / "liens" / "dehors");
    fs::create_symlink(outside / "secret.txt", dir / "liens" / "secret.txt");
    fs::create_symlink(dir / "absent.txt", dir / "liens" / "casse.txt");
    // The link's own name is harmless, but its target lies in a hidden folder, so dans-git.md must
    // stay out. The link dangles until the next line creates .git.
    fs::create_directory_symlink(dir / ".git", dir / "liens" / "cache");
    touch(dir / ".git" / "dans-git.md");

    auto walk = rag::walk_project_files(dir.path());
    ASSERT_TRUE(walk.ok());
    std::vector<std::string> paths = paths_of(*walk);
    std::sort(paths.begin(), paths.end());
    // docs/vrai.md is reached three times: directly, through the folder link, through the file link
    EXPECT_EQ(paths, (std::vector<std::string>{"docs/vrai.md", "docs/vrai.md", "docs/vrai.md"}));
}

TEST(ProjectWalk, EntryLimitEndsTheWalkQuietly) {
    TempDir dir;
    // Exactly 20000 entries still give a complete walk; the limit bites only at entry 20001.
    for (int i = 0; i < 20000; ++i) touch(dir / ("f" + std::to_string(i) + ".txt"));
    auto full = rag::walk_project_files(dir.path());
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->files.size(), 20000u);
    EXPECT_TRUE(full->complete);

    touch(dir / "image.png");  // skipped entries count too
    auto over = rag::walk_project_files(dir.path());
    ASSERT_TRUE(over.ok());
    // the last listed entry is the one left out
    const std::vector<std::string> order = listing_order(dir.path());
    // If image.png is listed last, it is the entry left out and all 20000 text files remain.
    // Otherwise a text file is lost and 19999 remain.
    EXPECT_EQ(over->files.size(), order.back() == "image.png" ? 20000u : 19999u);
    EXPECT_FALSE(listed(*over, order.back()));
    EXPECT_FALSE(over->complete);
}

TEST(ProjectWalk, LinkCycleInsideTheProjectStopsAtTheLimit) {
    TempDir dir;
    touch(dir / "a.txt");
    // The link resolves inside the project, so it is followed again on each pass and the entry
    // limit ends the loop. With a.txt and boucle counted each time, 20000 / 2 = 10000 passes
    // report a.txt once each.
    fs::create_directory_symlink(dir.path(), dir / "boucle");
    auto walk = rag::walk_project_files(dir.path());
    ASSERT_TRUE(walk.ok());
    EXPECT_FALSE(walk->complete);
    EXPECT_EQ(walk->files.size(), 10000u);  // each pass over the folder counts two entries
}

TEST(ProjectWalk, RootFailuresAndOddNames) {
    TempDir dir;
    auto missing = rag::walk_project_files(dir / "absent");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    touch(dir / "fichier.txt");
    // A plain file as root is no error: the walk succeeds with no files and complete set to false.
    auto not_folder = rag::walk_project_files(dir / "fichier.txt");
    ASSERT_TRUE(not_folder.ok());
    EXPECT_TRUE(not_folder->files.empty());
    EXPECT_FALSE(not_folder->complete);

    fs::create_directories(dir / "projet");
    // The lone byte 0xE9 is not valid UTF-8. The reported path has the replacement character
    // U+FFFD in its place, bytes EF BF BD, so it no longer equals the name on disk.
    touch(dir / "projet" / std::string("caf\xE9.txt"));
    // The root may itself be a link, and the reported paths stay relative to it.
    fs::create_directory_symlink(dir / "projet", dir / "raccourci");
    auto through_link = rag::walk_project_files(dir / "raccourci");
    ASSERT_TRUE(through_link.ok());
    EXPECT_EQ(paths_of(*through_link), std::vector<std::string>{"caf\xEF\xBF\xBD.txt"});
}
