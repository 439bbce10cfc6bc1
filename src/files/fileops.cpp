/*
 * Maps a request text to a path below a root, then opens, reads, writes or lists what it names.
 * The request is first split into names by text alone; resolve then appends them one at a time to
 * the canonical root and checks each existing step against that root. The resulting pair of root
 * and path goes to the entry functions, which do the actual opening or replacing.
 * relative_to_workdir works the other way, reducing an absolute path to request text that the same
 * steps accept.
 */
#include "files/fileops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/text.hpp"
#include "files/confined_entry.hpp"
#include "os/atomic_file.hpp"

namespace orvel {

namespace fs = std::filesystem;

namespace {


bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A leading separator (a root, or a UNC or device prefix "\\server\share", "\\?\...") or a drive
// letter with a colon ("C:x", "C:\x"): such a request names something that is not below the root.
bool starts_absolute(std::string_view request) {
    if (!request.empty() && is_separator(request[0])) return true;
    return request.size() >= 2 && is_ascii_letter(request[0]) && request[1] == ':';
}

// The names below the root a request leads to, or nothing when it is absolute or climbs out.
std::optional<std::vector<std::string>> names_below_root(std::string_view request) {
    if (starts_absolute(request)) return std::nullopt;
    std::vector<std::string> names;
    std::size_t start = 0;
    // The bound is inclusive so that an empty request or a trailing separator yields one last
    // empty part, which is dropped. "a//b/../c" gives a, b, then removes b and adds c: {a, c}.
    while (start <= request.size()) {
        std::size_t end = start;
        while (end < request.size() && !is_separator(request[end])) ++end;
        std::string_view part = request.substr(start, end - start);
        if (part == "..") {
            // "a/../../b" is refused here: the first ".." removes a, and the second finds no name
            // left to remove.
            if (names.empty()) return std::nullopt;
            names.pop_back();
        } else if (!part.empty() && part != ".") {
            names.emplace_back(part);
        }
        start = end + 1;
    }
    return names;
}

// Keeps the program's own text but sets the code to EINVAL, so a caller that tests the code does
// not see 0.
FileOpError nul_in_name_error() {
    FileOpError error = own_io_error("file name contained an unexpected NUL byte");
    error.code = EINVAL;
    return error;
}

FileResult<fs::path> canonicalise(const fs::path& path) {
    // c_str() would end at the NUL, and realpath would then resolve a shorter path than the one
    // given.
    if (path.native().find('\0') != std::string::npos) return nul_in_name_error();
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return os_io_error(errno);
    // realpath allocated this text because it was given a null buffer, so it is copied and then
    // freed.
    fs::path result(resolved);
    std::free(resolved);
    return result;
}

struct Resolved {
    fs::path root;  // canonical
    fs::path path;  // inside root
};

// Walks the names down from the canonical root. After a missing component the loop goes on, so the
// rest of the tail is appended as written.
FileResult<Resolved> resolve(const fs::path& root, std::string_view request) {
    fs::path canonical_root = TRY(canonicalise(root));
    auto names = names_below_root(request);
    if (!names) return outside_workdir_error();
    fs::path resolved = canonical_root;
    for (const std::string& name : *names) {
        if (name.find('\0') != std::string::npos) return nul_in_name_error();
        resolved /= name;
        struct stat info;
        if (::lstat(resolved.c_str(), &info) != 0) {
            if (errno == ENOENT) continue;  // a missing tail: a file or folder still to be created
            return os_io_error(errno);
        }
        // lstat also succeeds on a dangling link, so such a link fails here in realpath instead of
        // passing for a file still to be created.
        fs::path canonical = TRY(canonicalise(resolved));
        if (!path_within(canonical_root, canonical)) return outside_workdir_error();
        // Later names are appended to the link's target: with root /w and a link /w/a to /w/b,
        // "a/c" becomes /w/b/c.
        resolved = std::move(canonical);
    }
    return Resolved{std::move(canonical_root), std::move(resolved)};
}

// Drops a character cut short at the end of a prefix read with a byte limit.

}  // namespace

// Steps back from the end to the nearest lead byte and compares the bytes seen with the length it
// announces. For a tail E2 82, back reaches 2 and E2 announces 3, so 2 is returned; for E2 82 AC
// it is 0.
std::size_t cut_character_length(std::string_view bytes) {
    std::size_t back = 0;
    while (back < bytes.size() && back < 4) {
        unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - 1 - back]);
        ++back;
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead byte
        // ASCII and bytes that match no lead pattern count as length 1, so nothing is cut for
        // them; judging validity is left to the caller.
        std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return back < length ? back : 0;
    }
    return 0;
}

void drop_cut_character(std::string& bytes) { bytes.erase(bytes.size() - cut_character_length(bytes)); }

FileResult<fs::path> join_within_root(const fs::path& root, std::string_view request) {
    auto names = names_below_root(request);
    if (!names) return outside_workdir_error();
    fs::path joined = root;
    for (const std::string& name : *names) joined /= name;
    return joined;
}

FileResult<fs::path> resolve_in_workdir(const fs::path& root, std::string_view request) {
    Resolved resolved = TRY(resolve(root, request));
    return std::move(resolved.path);
}

FileResult<ConfinedFile> open_resolved_file(const fs::path& canonical_root, const fs::path& resolved) {
    ConfinedEntry entry = TRY(reach_entry(canonical_root, resolved));
    return open_entry_for_reading(entry);
}

FileResult<ConfinedFile> open_workdir_file(const fs::path& root, std::string_view request) {
    Resolved resolved = TRY(resolve(root, request));
    return open_resolved_file(resolved.root, resolved.path);
}

FileResult<std::string> read_workdir_file(const fs::path& root, std::string_view request,
                                          std::optional<std::size_t> max_bytes) {
    ConfinedFile file = TRY(open_workdir_file(root, request));
    std::string bytes = TRY(file.read_bytes(max_bytes));
    // Only a read that filled the limit can have been cut by it. A shorter one reached the end of
    // the file, so a broken character there stays and fails the UTF-8 check.
    if (max_bytes && bytes.size() == *max_bytes) drop_cut_character(bytes);
    if (!is_valid_utf8(bytes)) return own_io_error("stream did not contain valid UTF-8");
    return bytes;
}

FileResult<fs::path> prepare_workdir_write(const fs::path& root, std::string_view request, const OwnFolders& own) {
    Resolved resolved = TRY(resolve(root, request));
    // The missing folders are made by the same walk that refuses links, so none is made outside.
    TRY(reach_entry_for_writing(resolved.root, resolved.path, MissingFolders::Create, own));
    // Resolve again so that the folders just made are held to the same rule as existing ones.
    return resolve_in_workdir(root, request);
}

FileStatus write_workdir_file(const fs::path& root, std::string_view request, std::string_view bytes,
                              const OwnFolders& own) {
    Resolved resolved = TRY(resolve(root, request));
    ConfinedEntry entry = TRY(reach_entry_for_writing(resolved.root, resolved.path, MissingFolders::Create, own));
    return replace_entry(entry, bytes);
}

FileResult<std::vector<std::string>> list_workdir(const fs::path& root, std::string_view request) {
    fs::path canonical_root = TRY(canonicalise(root));
    fs::path joined = TRY(join_within_root(canonical_root, request));
    // The whole path is canonicalised at once, so a missing folder is an error here, unlike in
    // resolve, which keeps a missing tail.
    fs::path target = TRY(canonicalise(joined));
    if (!path_within(canonical_root, target)) return outside_workdir_error();

    ConfinedEntry entry = TRY(reach_entry(canonical_root, target));
    os::UniqueFd fd = TRY(open_entry_folder(entry));
    DIR* folder = ::fdopendir(fd.get());
    if (folder == nullptr) return os_io_error(errno);
    // On success the directory stream owns the descriptor and closedir closes it. Releasing before
    // the null check would leak it when fdopendir fails.
    fd.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(to_valid_utf8(name));
    }
    ::closedir(folder);
    std::stable_sort(names.begin(), names.end());  // std::string compares bytes as unsigned
    return names;
}

Result<std::string> relative_to_workdir(const fs::path& root, std::string_view requested) {
    // Relative text is returned unchecked, ".." included; confine_to_workdir leaves its judgement
    // to resolve_in_workdir.
    if (requested.empty() || requested[0] != '/') return std::string(requested);
    char* resolved_root = ::realpath(root.c_str(), nullptr);
    if (resolved_root == nullptr) return fail(os_error_text(errno));
    fs::path canonical_root(resolved_root);
    std::free(resolved_root);
    if (requested.find('\0') != std::string_view::npos) return fail(OUTSIDE_WORKDIR_TEXT);

    // Same form as the root: links in the existing part resolved, "." and ".." folded.
    fs::path path{std::string(requested)};
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    // When the file system cannot be consulted, folding "." and ".." by text still gives a path to
    // compare with the root.
    if (ec) canonical = path.lexically_normal();
    if (!path_within(canonical_root, canonical)) return fail(OUTSIDE_WORKDIR_TEXT);

    std::string relative;
    for (const std::string& part : components_below(canonical_root, canonical)) {
        if (!relative.empty()) relative += '/';
        relative += part;
    }
    return to_valid_utf8(relative);
}

// An absolute path is first reduced to its part below the root, because resolve_in_workdir refuses
// a leading separator.
Result<fs::path> confine_to_workdir(const fs::path& root, std::string_view path) {
    std::string relative = TRY(relative_to_workdir(root, path));
    return as_text_result(resolve_in_workdir(root, relative));
}

}  // namespace orvel
