// Confined file operations on real folders under /tmp: lexical refusals, links, missing tails,
// listings, and the reads that must not follow a link swapped in after the check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/confined_entry.hpp"
#include "files/fileops.hpp"
#include "os/atomic_file.hpp"

namespace fs = std::filesystem;
using orvel::FileOpError;

namespace {

// Tests path resolution, reads, writes and listings that must stay inside one work folder. Each
// test gets a fresh tree with the work folder and an outside folder side by side, then adds the
// links, odd names or special files it needs. A request is first judged by its text, then resolved
// against the real folders, and only then opened, and the tests aim at each of these stages,
// including changes made between two of them. Expected failures are either the refusal text or the
// system's own error text, compared in full.
const std::string kOutside = "Chemin hors du dossier de travail autorisé";
const std::string kNoEntry = "No such file or directory (os error 2)";
const std::string kNotDir = "Not a directory (os error 20)";

// Holds one small tree for each test: "work" with notes/a.txt, and its sibling "outside" with
// secret.txt. As siblings they let "../outside" and links lead from one to the other.
class ConfinedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/orvel-fileops-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // The functions under test return paths with links resolved, and the tests compare them
        // exactly. If /tmp were itself a link, a base that was not canonical would make those
        // comparisons fail.
        base_ = fs::canonical(pattern);
        root_ = base_ / "work";
        outside_ = base_ / "outside";
        fs::create_directories(root_ / "notes");
        fs::create_directories(outside_);
        write(root_ / "notes" / "a.txt", "contenu a");
        write(outside_ / "secret.txt", "secret");
    }
    // Everything a test makes lies below base_, and remove_all deletes a link without following
    // it.
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& path, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next line runs.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path base_, root_, outside_;
};

TEST_F(ConfinedFolder, SpellingsOfOnePathResolveAlike) {
    // In the last spelling "x" does not exist, yet the request resolves: "x/.." is dropped from
    // the text before the disk is consulted.
    for (std::string request : {"notes/a.txt", "./notes/a.txt", "notes//a.txt", "notes\\a.txt",
                                "notes/./a.txt", "notes/a.txt/", "x/../notes/a.txt"}) {
        auto resolved = orvel::resolve_in_workdir(root_, request);
        ASSERT_TRUE(resolved.ok()) << request << ": " << resolved.error_text();
        EXPECT_EQ(*resolved, root_ / "notes" / "a.txt") << request;
    }
    // Requests that reduce to nothing mean the work folder itself and are not errors.
    for (std::string request : {"", ".", "a/..", "./", "notes/.."}) {
        auto resolved = orvel::resolve_in_workdir(root_, request);
        ASSERT_TRUE(resolved.ok()) << request << ": " << resolved.error_text();
        EXPECT_EQ(*resolved, root_) << request;
    }
    auto joined = orvel::join_within_root(root_, "a/../b.txt");
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(*joined, root_ / "b.txt");
}

TEST_F(ConfinedFolder, AbsoluteOrClimbingRequestsAreRefusedLexically) {
    // Refused below although it names a file inside the folder: these functions take relative
    // requests only. Absolute paths are accepted by confine_to_workdir, which has its own test.
    const std::string inside_absolute = (root_ / "notes" / "a.txt").string();
    // "notes/../../work/notes/a.txt" would end up inside again, but its depth goes 1, 0, -1 on the
    // way, and climbing above the root once is enough for a refusal. Drive letters and backslash
    // forms are refused here too, although Linux would allow them as names.
    for (std::string request : {"..", "../x", "a/../../x", "notes/../../work/notes/a.txt", "/x", "\\x",
                                "C:x", "C:\\x", "c:/x", "C:", "\\\\server\\share\\x", "//server/share/x",
                                "\\\\?\\C:\\x", "\\\\.\\device", inside_absolute.c_str()}) {
        // The same request goes through the lexical join, the resolution and the listing, so the
        // three cannot drift apart in what they refuse.
        auto joined = orvel::join_within_root(root_, request);
        ASSERT_FALSE(joined.ok()) << request;
        EXPECT_TRUE(joined.error().is_outside()) << request;
        auto resolved = orvel::resolve_in_workdir(root_, request);
        ASSERT_FALSE(resolved.ok()) << request;
        EXPECT_EQ(resolved.error_text(), kOutside) << request;
        auto listed = orvel::list_workdir(root_, request);
        ASSERT_FALSE(listed.ok()) << request;
        EXPECT_EQ(listed.error_text(), kOutside) << request;
    }
    // A colon further on is an ordinary character of a name.
    auto named = orvel::resolve_in_workdir(root_, "notes/C:x");
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(*named, root_ / "notes" / "C:x");
}

TEST_F(ConfinedFolder, MissingTailResolvesAndPrepareCreatesOnlyTheFolders) {
    // Nothing below the root exists on this path, and resolving it must neither fail nor create
    // anything.
    auto resolved = orvel::resolve_in_workdir(root_, "new/sub/file.txt");
    ASSERT_TRUE(resolved.ok()) << resolved.error_text();
    EXPECT_EQ(*resolved, root_ / "new" / "sub" / "file.txt");
    EXPECT_FALSE(fs::exists(root_ / "new"));

    auto prepared = orvel::prepare_workdir_write(root_, "new\\sub/file.txt");
    ASSERT_TRUE(prepared.ok()) << prepared.error_text();
    EXPECT_EQ(*prepared, *resolved);
    EXPECT_TRUE(fs::is_directory(root_ / "new" / "sub"));
    // Only the parent folders are made; the file itself is left to the caller.
    EXPECT_FALSE(fs::exists(*prepared));

    // An existing file is neither truncated nor replaced.
    auto existing = orvel::prepare_workdir_write(root_, "notes/a.txt");
    ASSERT_TRUE(existing.ok());
    EXPECT_EQ(read(*existing), "contenu a");
}

TEST_F(ConfinedFolder, LinksAreFollowedOnlyWhileTheyStayInside) {
    fs::create_directories(root_ / "deep" / "er");
    fs::create_directory_symlink(outside_, root_ / "out");
    fs::create_directory_symlink(outside_, root_ / "deep" / "er" / "out");
    fs::create_symlink(outside_ / "secret.txt", root_ / "secret-link.txt");
    fs::create_directory_symlink(root_ / "notes", root_ / "alias");
    // A relative target counts from the folder that holds the link: deep/../notes/a.txt is
    // notes/a.txt, which is still inside.
    fs::create_symlink("../notes/a.txt", root_ / "deep" / "a-link.txt");

    // In "out/new/file.txt" the tail does not exist, but the part that does already leads outside,
    // so a missing tail must not hide the escape.
    for (std::string request : {"out", "out/secret.txt", "out/new/file.txt", "deep/er/out/secret.txt",
                                "secret-link.txt"}) {
        auto resolved = orvel::resolve_in_workdir(root_, request);
        ASSERT_FALSE(resolved.ok()) << request;
        EXPECT_EQ(resolved.error_text(), kOutside) << request;
        auto read = orvel::read_workdir_file(root_, request);
        ASSERT_FALSE(read.ok()) << request;
        EXPECT_EQ(read.error_text(), kOutside) << request;
    }
    auto prepared = orvel::prepare_workdir_write(root_, "out/new/file.txt");
    ASSERT_FALSE(prepared.ok());
    // The refusal must come before any folder is made, or the call would already have changed the
    // outside.
    EXPECT_FALSE(fs::exists(outside_ / "new"));

    auto alias = orvel::resolve_in_workdir(root_, "alias/a.txt");
    ASSERT_TRUE(alias.ok()) << alias.error_text();
    // The result names the real location, with "alias" replaced by the folder it points to.
    EXPECT_EQ(*alias, root_ / "notes" / "a.txt");
    auto via_link = orvel::read_workdir_file(root_, "deep/a-link.txt");
    ASSERT_TRUE(via_link.ok()) << via_link.error_text();
    EXPECT_EQ(*via_link, "contenu a");
}

TEST_F(ConfinedFolder, FileSystemFailuresGiveTheSystemText) {
    // The link exists but its target does not. That is an error, unlike a plain missing tail,
    // which resolves: where a write through such a link would land cannot be settled.
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    // The last request is built with its length, 11 characters, one NUL and 4 more making 16.
    // Without the length the string would end at the NUL and name the existing notes/a.txt.
    struct Case {
        std::string request;
        std::string text;
    } cases[] = {
        {"dangling", kNoEntry},
        {"dangling/x.txt", kNoEntry},
        {"notes/a.txt/x", kNotDir},
        {std::string("notes/a.txt\0.png", 16), "file name contained an unexpected NUL byte"},
    };
    for (const Case& c : cases) {
        auto resolved = orvel::resolve_in_workdir(root_, c.request);
        ASSERT_FALSE(resolved.ok()) << c.request;
        EXPECT_EQ(resolved.error().kind, FileOpError::Kind::Io) << c.request;
        EXPECT_EQ(resolved.error_text(), c.text) << c.request;
    }
    // The error keeps the errno value beside its text, so callers can test the code without
    // parsing the message.
    EXPECT_EQ(orvel::resolve_in_workdir(root_, "dangling").error().code, ENOENT);
}

TEST_F(ConfinedFolder, MissingRootFailsEveryOperationWithTheSystemText) {
    const fs::path gone = base_ / "gone";
    EXPECT_EQ(orvel::resolve_in_workdir(gone, "a.txt").error_text(), kNoEntry);
    EXPECT_EQ(orvel::read_workdir_file(gone, "a.txt").error_text(), kNoEntry);
    EXPECT_EQ(orvel::prepare_workdir_write(gone, "a/b.txt").error_text(), kNoEntry);
    // Preparing a write makes missing folders below the root, but not the root itself.
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_EQ(orvel::list_workdir(gone, "").error_text(), kNoEntry);
    EXPECT_EQ(orvel::confine_to_workdir(gone, "a.txt").error(), kNoEntry);
    // An absolute path below a missing root reports the missing folder and not a path outside it.
    EXPECT_EQ(orvel::confine_to_workdir(gone, (gone / "a.txt").string()).error(), kNoEntry);
}

TEST_F(ConfinedFolder, ReadGivesUtf8TextOrTheError) {
    // A lone 0xE9 is "é" in Latin-1, but in UTF-8 it opens a sequence of three bytes that never
    // comes, so the text is invalid.
    write(root_ / "latin1.txt", "caf\xe9");
    // The line end must come back as \r\n, since reading does no newline conversion.
    write(root_ / "utf8.txt", "été\r\n");
    auto text = orvel::read_workdir_file(root_, "utf8.txt");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "été\r\n");

    // The empty request stands for the work folder itself, so reading it fails in the same way as
    // reading "notes".
    struct Case {
        std::string request;
        std::string text;
    } cases[] = {
        {"latin1.txt", "stream did not contain valid UTF-8"},
        {"missing.txt", kNoEntry},
        {"", "Is a directory (os error 21)"},
        {"notes", "Is a directory (os error 21)"},
    };
    for (const Case& c : cases) {
        auto read = orvel::read_workdir_file(root_, c.request);
        ASSERT_FALSE(read.ok()) << c.request;
        EXPECT_EQ(read.error_text(), c.text) << c.request;
    }
}

TEST_F(ConfinedFolder, ByteLimitedReadsStopAtTheLimit) {
    write(root_ / "accents.txt", "héllo");  // h, é (2 bytes), l, l, o
    // The limit counts bytes, but the text is cut only between characters: "é" fills bytes 2 and
    // 3, so a limit of 2 falls back to "h" and a limit of 3 gives "hé". A limit beyond the end
    // gives the whole file.
    struct Case {
        std::size_t limit;
        std::string text;
    } cases[] = {{0, ""}, {1, "h"}, {2, "h"}, {3, "hé"}, {6, "héllo"}, {100, "héllo"}};
    for (const Case& c : cases) {
        auto read = orvel::read_workdir_file(root_, "accents.txt", c.limit);
        ASSERT_TRUE(read.ok()) << c.limit << ": " << read.error_text();
        EXPECT_EQ(*read, c.text) << c.limit;
    }

    // A sparse 8 GiB file: only the prefix asked for is read.
    {
        int fd = ::open((root_ / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // "début" takes 6 bytes, as its "é" takes two.
        ASSERT_EQ(::pwrite(fd, "début", 6, 0), 6);
        // Extends the file without writing data, so it fills hardly any disk space. The `ll` is
        // needed because 8 << 30 does not fit in a 32-bit int.
        ASSERT_EQ(::ftruncate(fd, 8ll << 30), 0);
        ::close(fd);
    }
    auto prefix = orvel::read_workdir_file(root_, "huge.bin", 6);
    ASSERT_TRUE(prefix.ok()) << prefix.error_text();
    EXPECT_EQ(*prefix, "début");

    auto file = orvel::open_workdir_file(root_, "huge.bin");
    ASSERT_TRUE(file.ok()) << file.error_text();
    EXPECT_EQ(*file->size(), 8ull << 30);
    // Reads carry on where the last one stopped: 3 bytes give "dé", the next 3 give "but".
    EXPECT_EQ(*file->read_bytes(3), "d\xc3\xa9");
    EXPECT_EQ(*file->read_bytes(3), "but");
}

TEST_F(ConfinedFolder, ALinkSwappedInAfterTheCheckIsNotFollowed) {
    const fs::path target = root_ / "notes" / "a.txt";
    // Stands for the check. The resolved path is kept while the tree changes underneath, as
    // another process could do between the check and the open.
    auto resolved = orvel::resolve_in_workdir(root_, "notes/a.txt");
    ASSERT_TRUE(resolved.ok());

    // The final component becomes a link to a file outside.
    fs::remove(target);
    fs::create_symlink(outside_ / "secret.txt", target);
    auto swapped_file = orvel::open_resolved_file(root_, *resolved);
    ASSERT_FALSE(swapped_file.ok());
    // ELOOP is what the system reports when an open that must not follow links finds one as the
    // last component.
    EXPECT_EQ(swapped_file.error().code, ELOOP);

    // A folder on the way becomes a link to a folder outside holding the same name.
    fs::remove_all(root_ / "notes");
    // The same name exists on the other side, so following the folder link would succeed. The
    // failure can only come from refusing the link.
    write(outside_ / "a.txt", "dehors");
    fs::create_directory_symlink(outside_, root_ / "notes");
    auto swapped_folder = orvel::open_resolved_file(root_, *resolved);
    ASSERT_FALSE(swapped_folder.ok());
    // Only the kind of error is fixed here, not its code, unlike the case of the final component.
    EXPECT_EQ(swapped_folder.error().kind, FileOpError::Kind::Io);

    // The whole operation, run afresh, sees the link and refuses it as outside.
    EXPECT_EQ(orvel::read_workdir_file(root_, "notes/a.txt").error_text(), kOutside);
    // The open does its own check that the path lies below the root and does not rely on the
    // caller having resolved it first.
    EXPECT_TRUE(orvel::open_resolved_file(root_, outside_ / "a.txt").error().is_outside());
}

TEST_F(ConfinedFolder, ListingGivesSortedNamesOfAConfinedFolder) {
    fs::create_directories(root_ / "mix");
    for (const char* name : {"Zeta", "alpha", "Beta"}) write(root_ / "mix" / name, "");
    fs::create_directory(root_ / "mix" / "dossier");
    // The byte 0xFF cannot occur in UTF-8. The name must still be listed, with U+FFFD in place of
    // the byte, and must not be dropped or make the whole listing fail.
    write(root_ / "mix" / "bad\xff", "");

    auto listed = orvel::list_workdir(root_, "mix");
    ASSERT_TRUE(listed.ok()) << listed.error_text();
    // The order goes by bytes, so capitals come before small letters and "Zeta" stands ahead of
    // "alpha". Files and folders are mixed with no mark to tell them apart.
    EXPECT_EQ(*listed, (std::vector<std::string>{"Beta", "Zeta", "alpha", "bad\xef\xbf\xbd", "dossier"}));

    // The listing goes one level deep: "mix" and "notes" appear, their contents do not.
    for (std::string request : {"", "."}) {
        auto root_listing = orvel::list_workdir(root_, request);
        ASSERT_TRUE(root_listing.ok());
        EXPECT_EQ(*root_listing, (std::vector<std::string>{"mix", "notes"})) << request;
    }
    fs::create_directory_symlink(outside_, root_ / "out");
    struct Case {
        std::string request;
        std::string text;
    } cases[] = {{"missing", kNoEntry}, {"notes/a.txt", kNotDir}, {"out", kOutside}, {"..", kOutside}};
    for (const Case& c : cases) {
        auto failed = orvel::list_workdir(root_, c.request);
        ASSERT_FALSE(failed.ok()) << c.request;
        EXPECT_EQ(failed.error_text(), c.text) << c.request;
    }
}

TEST_F(ConfinedFolder, AbsolutePathsAreMadeRelativeToTheFolder) {
    fs::create_directories(root_ / "sous" / "dossier");
    write(root_ / "sous" / "dossier" / "a.pdf", "%PDF");
    // Its name begins with "work", so comparing paths as plain text would take it for a part of
    // the folder. The comparison has to go by whole components.
    fs::create_directories(base_ / "workbc");
    // A second spelling of the root. The cases use it once as the root and once inside the path,
    // so both sides must be resolved before they are compared.
    fs::create_directory_symlink(root_, base_ / "work-link");

    struct Case {
        fs::path root;
        std::string path;
        std::string relative;  // empty with an error text
        std::string error;
    } cases[] = {
        {root_, "rapport.docx", "rapport.docx", ""},
        {root_, "../hors.txt", "../hors.txt", ""},  // passes; resolving it refuses it
        {root_, (root_ / "sous/dossier/a.pdf").string(), "sous/dossier/a.pdf", ""},
        {root_, (root_ / "sous/./dossier/../dossier/a.pdf").string(), "sous/dossier/a.pdf", ""},
        {root_, (root_ / "neuf/b.docx").string(), "neuf/b.docx", ""},
        {root_, root_.string(), "", ""},
        {base_ / "work-link", (root_ / "sous/dossier/a.pdf").string(), "sous/dossier/a.pdf", ""},
        {root_, (base_ / "work-link/sous/dossier/a.pdf").string(), "sous/dossier/a.pdf", ""},
        {root_, (outside_ / "secret.txt").string(), "", kOutside},
        {root_, (base_ / "workbc/x").string(), "", kOutside},
        {root_, (root_ / "../outside/secret.txt").string(), "", kOutside},
        {root_, "/etc/passwd", "", kOutside},
    };
    for (const Case& c : cases) {
        auto relative = orvel::relative_to_workdir(c.root, c.path);
        // Success is read from the empty error text and not from `relative`, because the root
        // itself rightly gives an empty relative path.
        if (c.error.empty()) {
            ASSERT_TRUE(relative.ok()) << c.path << ": " << relative.error();
            EXPECT_EQ(*relative, c.relative) << c.path;
        } else {
            ASSERT_FALSE(relative.ok()) << c.path;
            EXPECT_EQ(relative.error(), c.error) << c.path;
        }
    }
}

TEST_F(ConfinedFolder, ConfineAcceptsAbsolutePathsInsideTheCanonicalFolder) {
    auto resolved = orvel::resolve_in_workdir(root_, "notes/a.txt");
    ASSERT_TRUE(resolved.ok());
    // A path returned by resolve_in_workdir is absolute and must be accepted here unchanged, so a
    // result can be passed back in.
    auto confined = orvel::confine_to_workdir(root_, resolved->string());
    ASSERT_TRUE(confined.ok()) << confined.error();
    EXPECT_EQ(*confined, *resolved);

    // Relative requests work as well, and a missing tail is resolved without creating it.
    auto relative = orvel::confine_to_workdir(root_, "nouveau/rapport.docx");
    ASSERT_TRUE(relative.ok());
    EXPECT_EQ(*relative, root_ / "nouveau" / "rapport.docx");
    EXPECT_FALSE(fs::exists(root_ / "nouveau"));

    fs::create_directory_symlink(outside_, root_ / "out");
    // Four ways out: an absolute path elsewhere, a climb, an absolute path that begins inside but
    // passes through a link, and a drive letter.
    for (std::string path : {(outside_ / "secret.txt").string(), std::string("../x"),
                             (root_ / "out/secret.txt").string(), std::string("C:\\x")}) {
        auto refused = orvel::confine_to_workdir(root_, path);
        ASSERT_FALSE(refused.ok()) << path;
        EXPECT_EQ(refused.error(), kOutside) << path;
    }
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
    // The target would lie inside the folder, so this fails for being missing and not for being
    // outside.
    EXPECT_EQ(orvel::confine_to_workdir(root_, (root_ / "dangling").string()).error(), kNoEntry);
}

}  // namespace

namespace {

// Sets a file's last change back by `age`.
void age_file(const fs::path& path, std::chrono::seconds age) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    // utimensat takes the access time first and the modification time second, so both are moved
    // back.
    times[1] = times[0];
    // Changes a link itself and not its target. A failing ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST_F(ConfinedFolder, AReplaceKeepsTheModeAndLeavesNoTemporaryFile) {
    const fs::path target = root_ / "notes" / "a.txt";
    // A mode that new files seldom get by default, so a replacement that did not copy the old mode
    // would show.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(orvel::write_workdir_file(root_, "notes/a.txt", "nouveau").ok());
    EXPECT_EQ(read(target), "nouveau");
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "notes")) names.push_back(entry.path().filename());
    // Exactly one name may remain, so a leftover temporary file would fail the test whatever it
    // was called.
    EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
}

TEST_F(ConfinedFolder, OnlyTheProgramsOwnFoldersAreTidiedAndOnlyOfItsOwnTemporaryFiles) {
    // What a killed write of ours leaves (old), one of ours under way in another process (young),
    // and files of the user's that only look alike.
    const std::string ours_old = ".orvel-tmp-0123456789abcdef-a.txt";
    const std::string ours_young = ".orvel-tmp-fedcba9876543210-a.txt";
    // The first three carry a suffix of another form. The last three each miss our mark by one
    // detail: too few digits, capital digits, no leading dot.
    const std::vector<std::string> users = {
        "notes.tmp-0123456789ab", "rapport.docx.tmp-00000000cafe", "config.json.tmp-00000000aaaa",
        ".orvel-tmp-0123-a.txt", ".orvel-tmp-0123456789ABCDEF-a.txt", "orvel-tmp-0123456789abcdef-a.txt",
    };
    // The user's files are aged by an hour as well, so when they survive it is because of their
    // names and not their age. Only ours_young keeps a fresh time.
    auto fill = [&](const fs::path& folder) {
        for (const auto& name : users) write(folder / name, "reste");
        write(folder / ours_old, "reste");
        write(folder / ours_young, "reste");
        for (const auto& name : users) age_file(folder / name, std::chrono::seconds(3600));
        age_file(folder / ours_old, std::chrono::seconds(3600));
    };
    // Sorted because directory_iterator promises no order.
    auto names_in = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto with = [&](std::vector<std::string> names, std::initializer_list<std::string> more) {
        names.insert(names.end(), more);
        std::sort(names.begin(), names.end());
        return names;
    };

    // A folder of the user's: nothing goes, not even a name with our mark.
    fill(root_ / "notes");
    ASSERT_TRUE(orvel::write_workdir_file(root_, "notes/b.txt", "b").ok());
    // Neither this plain atomic write nor the write in the work folder above it may tidy, even
    // though one file there has our mark and is old enough.
    ASSERT_TRUE(orvel::write_file_atomically(root_ / "notes" / "c.txt", "c").ok());
    EXPECT_EQ(names_in(root_ / "notes"), with(users, {"a.txt", "b.txt", "c.txt", ours_old, ours_young}));

    // One of the program's own folders: only our old temporary file goes.
    const fs::path own = root_ / "propre";
    fs::create_directory(own);
    fill(own);
    // This is the writer that tidies. Of all the files put in the folder only ours_old may go:
    // ours_young could belong to a write still in progress.
    ASSERT_TRUE(orvel::write_own_file_atomically(own / "config.json", "{}").ok());
    EXPECT_EQ(read(own / "config.json"), "{}");
    EXPECT_EQ(names_in(own), with(users, {"config.json", ours_young}));

    // The temporary file of a write is hidden, carries the mark and a random part, fits a name.
    const std::string temp = orvel::temp_name_beside(std::string(300, 'n'));
    EXPECT_TRUE(orvel::is_temp_name(temp));
    EXPECT_EQ(temp.size(), 255u);
    EXPECT_TRUE(temp.starts_with(".orvel-tmp-"));
    // Two writes to the same target must not share a temporary file, so the names differ even for
    // equal input.
    EXPECT_NE(orvel::temp_name_beside("a.txt"), orvel::temp_name_beside("a.txt"));
}

TEST_F(ConfinedFolder, SpecialFilesAreRefusedWithoutBlocking) {
    // A plain open of a pipe waits for the other end, and nobody opens it here. A function that
    // opened it that way would hang the test and not fail it.
    ASSERT_EQ(::mkfifo((root_ / "tube").c_str(), 0644), 0);
    const std::string refused = "fichier spécial refusé : seuls les fichiers ordinaires sont lus et écrits";
    EXPECT_EQ(orvel::read_workdir_file(root_, "tube").error_text(), refused);
    EXPECT_EQ(orvel::read_workdir_docx(root_, "tube").error_text(), refused);
    EXPECT_EQ(orvel::read_docx_text(root_ / "tube").error_text(), refused);
    EXPECT_EQ(orvel::write_workdir_file(root_, "tube", "x").error_text(), refused);
    // Refused as an absolute path before the question of its file type arises.
    EXPECT_EQ(orvel::read_workdir_file(root_, "/dev/null").error_text(), kOutside);
    // A folder still fails as a folder.
    EXPECT_EQ(orvel::read_workdir_file(root_, "notes").error().code, EISDIR);
    EXPECT_EQ(orvel::write_workdir_file(root_, "notes", "x").error().code, EISDIR);
}

TEST_F(ConfinedFolder, WritesMakeMissingFoldersButNeverThroughALink) {
    ASSERT_TRUE(orvel::write_workdir_file(root_, "neuf/sous/f.txt", "f").ok());
    EXPECT_EQ(read(root_ / "neuf" / "sous" / "f.txt"), "f");
    // A link to the outside at a missing folder's place after the check: the walk refuses it.
    auto resolved = orvel::resolve_in_workdir(root_, "plus/tard/f.txt");
    // At this point "plus" does not exist, so the path resolves as a missing tail inside the
    // folder.
    ASSERT_TRUE(resolved.ok());
    fs::create_directory_symlink(outside_, root_ / "plus");
    // Goes down from the root one folder at a time, making those that are missing. At "plus" it
    // now finds a link where it expected a gap.
    auto walked = orvel::reach_entry_for_writing(root_, *resolved, orvel::MissingFolders::Create, orvel::OwnFolders{});
    ASSERT_FALSE(walked.ok());
    // ENOTDIR is the system's answer when a component has to be a real folder and a link stands
    // there unfollowed.
    EXPECT_EQ(walked.error().code, ENOTDIR);
    // Shows that the walk stopped at the link and did not make the next folder on its far side.
    EXPECT_FALSE(fs::exists(outside_ / "tard"));
}
