/*
 * Carries out the model's file tools inside one project folder and labels document text with
 * source markers. A requested path first becomes a ConfinedPath, which records where it really
 * leads; the tools then walk to that place again from the root and work on the entry or descriptor
 * they reached, not on the path text. Text for the model passes through HeadKeeper, which keeps a
 * bounded head and counts the rest. The source functions at the end are separate from the disk:
 * they split text into lines, put "[S?]" markers before its units, and find the highest number
 * already used.
 */
#include "agent/fs_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/file_text.hpp"
#include "base/text.hpp"
#include "files/confined_entry.hpp"
#include "files/fileops.hpp"
#include "os/atomic_file.hpp"

namespace orvel {

namespace fs = std::filesystem;

namespace {

std::string missing_argument(std::string_view name) {
    return "paramètre « " + std::string(name) + " » manquant";
}

// File names may hold bytes that are not UTF-8, while the texts of the tools must be valid.
std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

// `shown` is the path named in an error, which can differ from the one being resolved. realpath
// allocates the result itself when given a null buffer, so it must be released with free.
Result<fs::path> real_path(const fs::path& path, const fs::path& shown) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(describe_io_error(errno, shown));
    fs::path result(resolved);
    std::free(resolved);
    return result;
}

// ---- Reading text ---------------------------------------------------------------------------

// Keeps the first characters of a text given piece by piece and only counts the others.
class HeadKeeper {
public:
    // The room is counted in characters, not bytes. With room for 3, adding "été!" keeps 5 bytes
    // and counts one unread character; whatever is added later is only counted, so the head stays
    // an unbroken beginning of the whole.
    explicit HeadKeeper(std::size_t max_chars) : room_(max_chars) {}

    // `valid` is valid UTF-8.
    void add(std::string_view valid) {
        if (room_ > 0) {
            std::size_t bytes = utf8_prefix(valid, room_);
            std::size_t chars = utf8_length(valid.substr(0, bytes));
            head_.append(valid.substr(0, bytes));
            room_ -= chars;
            valid.remove_prefix(bytes);
        }
        unread_ += utf8_length(valid);
    }
    // Characters that follow what was added, counted elsewhere.
    void add_unread(std::uint64_t count) { unread_ += count; }
    std::size_t room() const { return room_; }
    // Moves the head out, so the keeper is finished after this call.
    ToolText take() { return ToolText{std::move(head_), unread_}; }

private:
    std::string head_;
    std::size_t room_;
    std::uint64_t unread_ = 0;
};

// Where the bytes that may belong to a sequence continued in the next piece of a file begin: at
// the last lead byte when its sequence is longer than what is left, else at the end. The decoder
// never reads across a lead byte, so decoding the two sides apart gives the same characters as
// decoding them together.
std::size_t incomplete_tail_start(std::string_view bytes) {
    // Walks back over continuation bytes to the last lead byte. For "a" followed by E2 82, the
    // lead E2 announces 3 bytes but only 2 are there, so the tail starts at 1 and waits for the
    // next piece. A complete C3 A9 has its 2 bytes and nothing is held back. Four continuation
    // bytes in a row belong to no unfinished sequence.
    for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
        auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

void add_decoded(HeadKeeper& keeper, std::string_view bytes) {
    if (is_valid_utf8(bytes))
        keeper.add(bytes);
    else
        keeper.add(to_valid_utf8(bytes));
}

// Streams an open file through `keeper` as UTF-8 text (bad bytes become U+FFFD), holding no more
// than one buffer of it beyond what the keeper keeps.
Status stream_text(int fd, HeadKeeper& keeper, const fs::path& shown) {
    // `pending` starts each round with at most the 3 bytes of an unfinished character, then takes
    // in the new piece.
    std::vector<char> buffer(65536);
    std::string pending;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(describe_io_error(errno, shown));
        }
        if (n == 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t complete = incomplete_tail_start(pending);
        add_decoded(keeper, std::string_view(pending).substr(0, complete));
        pending.erase(0, complete);
    }
    // Bytes still pending at the end of the file are a character that was never completed; they
    // come out as a replacement character. With nothing pending this adds nothing.
    add_decoded(keeper, pending);
    return {};
}

// The tools' text for an error of the confined file layer, naming the path as the model asked it.
Error tool_file_error(const FileOpError& error, const fs::path& shown) {
    // The outside case goes first because it has a fixed text that names no path. A code of 0
    // means that no system error lies behind the failure, so the layer's own message is used.
    if (error.is_outside()) return fail(OUTSIDE_SESSION_DIR);
    if (error.code != 0) return fail(describe_io_error(error.code, shown));
    return fail(error.message + " : " + path_text(shown));
}

// The confined entry of a path, walked from the project folder without following links.
Result<ConfinedEntry> reach(const ConfinedPath& confined, const fs::path& place) {
    // The callers pass a place whose links confine_to_session_dir has already resolved, which is
    // why a walk that follows no links can still reach a file asked for through one.
    auto entry = reach_entry(confined.root, place);
    if (!entry.ok()) return tool_file_error(entry.error(), confined.path);
    return std::move(entry).value();
}

// The same for a change, kept out of the program's own folders.
Result<ConfinedEntry> reach_for_writing(const ConfinedPath& confined, const fs::path& place, MissingFolders missing,
                                        const OwnFolders& own, const fs::path* shown = nullptr) {
    // `shown` replaces the path named in the error when the trouble lies elsewhere than at the
    // requested path, such as in a parent folder.
    auto entry = reach_entry_for_writing(confined.root, place, missing, own);
    if (!entry.ok()) return tool_file_error(entry.error(), shown ? *shown : confined.path);
    return std::move(entry).value();
}

Result<ConfinedFile> open_confined(const ConfinedPath& confined) {
    ConfinedEntry entry = TRY(reach(confined, confined.real));
    auto file = open_entry_for_reading(entry);
    if (!file.ok()) return tool_file_error(file.error(), confined.path);
    return std::move(file).value();
}

// The text of a file for the model: the first `max_chars` characters, the rest counted.
Result<ToolText> read_file_text(const ConfinedPath& confined, std::size_t max_chars) {
    ConfinedFile file = TRY(open_confined(confined));
    HeadKeeper keeper(max_chars);
    // The file is read to its end even when the room is used up, because the unread characters
    // must be counted.
    TRY(stream_text(file.fd(), keeper, confined.path));
    return keeper.take();
}

// ---- Folders ---------------------------------------------------------------------------------

struct DirEntry {
    std::string name;  // valid UTF-8
    std::string raw;   // as the system gives it
    bool is_dir = false;
};

// A link to a folder counts as a file and is never descended into.
Result<std::vector<DirEntry>> read_entries(os::UniqueFd fd, const fs::path& shown) {
    // On success the stream owns the descriptor and closedir closes it, so it is released just
    // after. If fdopendir fails, `fd` still owns it and closes it on return.
    DIR* folder = ::fdopendir(fd.get());
    if (folder == nullptr) return fail(describe_io_error(errno, shown));
    fd.release();
    std::vector<DirEntry> entries;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry because the work on the entry may have set it.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = entry->d_type == DT_DIR;
        // Some file systems do not report the type, so it is asked for without following links. If
        // that fails too, the entry counts as a file.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            is_dir = ::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        entries.push_back(DirEntry{to_valid_utf8(name), std::string(name), is_dir});
        errno = 0;
    }
    // Saved before closedir can change it.
    int err = errno;
    ::closedir(folder);
    if (err != 0) return fail(describe_io_error(err, shown));
    // Ascending by the names' UTF-8 bytes: code-point order, upper case before lower case.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

Result<os::UniqueFd> open_confined_folder(const ConfinedPath& folder) {
    ConfinedEntry entry = TRY(reach(folder, folder.real));
    auto fd = open_entry_folder(entry);
    if (!fd.ok()) return tool_file_error(fd.error(), folder.path);
    return std::move(fd).value();
}

Result<os::UniqueFd> open_subfolder(int parent, const std::string& raw, const fs::path& shown) {
    // O_NOFOLLOW with O_DIRECTORY makes the open fail when the entry has become a link or a file
    // since it was listed; that error ends the whole search.
    os::UniqueFd fd(::openat(parent, raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(describe_io_error(errno, shown));
    return fd;
}

// Depth first, entries in name order; each match is written relative to the project folder. Each
// subfolder is opened from its parent's descriptor, so a link swapped in on the way is not entered.
Status walk_matching_files(os::UniqueFd dir, const fs::path& shown_dir, const std::string& relative,
                           const std::string& pattern, std::vector<std::string>& matches) {
    // read_entries consumes the descriptor it is given, while `dir` is still needed to open the
    // subfolders. The duplicate shares its read position with `dir`, so `dir` itself must not be
    // listed afterwards.
    os::UniqueFd listing(::dup(dir.get()));
    if (!listing.valid()) return fail(describe_io_error(errno, shown_dir));
    std::vector<DirEntry> entries = TRY(read_entries(std::move(listing), shown_dir));
    for (const DirEntry& entry : entries) {
        std::string path = relative.empty() ? entry.name : relative + "/" + entry.name;
        // Only the entry's own name is compared, not its path, and the pattern must already be in
        // lower case. An empty pattern matches every entry. A matching folder is listed and still
        // descended into.
        if (lower_unicode(entry.name).find(pattern) != std::string::npos) matches.push_back(path);
        if (!entry.is_dir) continue;
        // The raw name is used to open the folder, since the UTF-8 form may no longer be the name
        // on disk.
        const fs::path shown = shown_dir / entry.raw;
        os::UniqueFd sub = TRY(open_subfolder(dir.get(), entry.raw, shown));
        TRY(walk_matching_files(std::move(sub), shown, path, pattern, matches));
    }
    return {};
}

// An empty result stands for the project folder itself; walk_matching_files then writes names
// without a leading slash.
std::string relative_display(const fs::path& root, const fs::path& path) {
    std::string out;
    for (const std::string& part : components_below(root, path)) {
        if (!out.empty()) out += '/';
        out += to_valid_utf8(part);
    }
    return out;
}

std::string iso_time_utc(const struct timespec& time) {
    // Times before 1970 are shown as the start of 1970. Milliseconds are cut, not rounded: 45 678
    // 901 ns gives ".045Z".
    std::time_t seconds = time.tv_sec < 0 ? 0 : time.tv_sec;
    long millis = time.tv_sec < 0 ? 0 : time.tv_nsec / 1000000;
    struct tm parts {};
    if (::gmtime_r(&seconds, &parts) == nullptr) return "";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return buffer;
}

Result<std::string> write_text(const ConfinedPath& confined, std::string_view content, bool append,
                               const OwnFolders& own) {
    // Missing parent folders are made on the way, walked like existing ones.
    const fs::path parent = confined.path.parent_path();
    // An error on the way is reported with the parent folder, since that is where making folders
    // can fail; an error of the write itself names the file.
    ConfinedEntry entry = TRY(reach_for_writing(confined, confined.real, MissingFolders::Create, own, &parent));
    FileStatus written = append ? append_entry(entry, content) : replace_entry(entry, content);
    if (!written.ok()) return tool_file_error(written.error(), confined.path);
    return std::string(append ? "Contenu ajouté à la fin du fichier." : "Fichier écrit.");
}

}  // namespace

// ---- Arguments -------------------------------------------------------------------------------

ToolArgs::ToolArgs(const Json& value) : object_(value.is_object() ? value : Json::object()) {}

// Anything but an object becomes an empty object, so lookups need no type check and a tool sees
// its arguments as missing.
ToolArgs::ToolArgs(const SortedJson& value) : object_(value.is_object() ? Json(value) : Json::object()) {}

// The empty object stays in place when the text does not parse or is not an object; no parse error
// is reported from here.
ToolArgs::ToolArgs(std::string_view json_text) : object_(Json::object()) {
    auto parsed = parse_json(json_text);
    if (parsed.ok() && parsed->is_object()) object_ = std::move(parsed).value();
}

// The pointer leads into this object's own storage and must not outlive it.
const Json* ToolArgs::find(std::string_view key) const {
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
}

// A value of another type, null included, is treated like a missing one.
std::optional<std::string> ToolArgs::text(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// ---- Paths -----------------------------------------------------------------------------------

fs::path normalize_lexically(const fs::path& path) {
    // Works on the text alone and never asks the disk, so links are not considered. A ".." with
    // nothing left to remove is dropped: "/a/../../b" gives "/b".
    fs::path out = path.root_path();
    std::vector<fs::path> names;
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(part);
    }
    for (const fs::path& name : names) out /= name;
    return out;
}

std::optional<std::string> lower_extension(std::string_view path) {
    // The file name is the last component that names something: "a.pdf/" and "a.pdf/." are a.pdf.
    for (;;) {
        if (!path.empty() && path.back() == '/') {
            path.remove_suffix(1);
        } else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(2);
        } else {
            break;
        }
    }
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Without this, ".." would be read as a name with an empty extension.
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    // A name whose only dot comes first, such as ".profile", has no extension. "Rapport.PDF" gives
    // "pdf", "a.tar.gz" gives "gz", and "a." gives an empty extension, which differs from none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return std::nullopt;
    std::string lower(extension);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string describe_io_error(int error_number, const fs::path& path) {
    return os_error_text(error_number) + " : " + path_text(path);
}

Result<ConfinedPath> confine_to_session_dir(const fs::path& session_dir, std::string_view requested) {
    const fs::path root = normalize_lexically(session_dir);
    // Joining with an absolute path replaces the root, so an absolute request is accepted only if
    // it already lies in the project folder. Since ".." is worked out first, "x/../../y" leaves
    // the root and is refused before the disk is touched.
    fs::path joined = normalize_lexically(root / fs::path(std::string(requested)));
    if (!path_within(root, joined)) return fail(OUTSIDE_SESSION_DIR);
    // System calls stop at a NUL byte and would act on a shorter path than the one checked.
    if (joined.native().find('\0') != std::string::npos) return fail(describe_io_error(EINVAL, joined));

    // Where the path really leads: each existing component resolved, a missing tail kept as written.
    // A project folder that is gone shows in the error as the path that was asked for.
    // Resolved before the record is built: a failure returning from inside its braces would leave
    // the members already built undestroyed.
    fs::path real_root = TRY(real_path(root, joined));
    ConfinedPath confined{joined, {}, {}, std::move(real_root)};
    fs::path real = confined.root;
    fs::path parent = real;  // where the last component lies
    std::vector<std::string> parts = components_below(root, joined);
    std::size_t i = 0;
    // Follows the path one component at a time. With a link /p/l to /p/d, the request
    // "l/new/f.txt" moves from /p to /p/d, stops at the missing "new", and the second loop
    // completes it to /p/d/new/f.txt. A link whose target is missing passes lstat but fails in
    // real_path, so it is an error and not a missing tail.
    for (; i < parts.size(); ++i) {
        fs::path candidate = real / parts[i];
        struct stat info;
        if (::lstat(candidate.c_str(), &info) != 0) {
            if (errno == ENOENT) break;
            return fail(describe_io_error(errno, joined));
        }
        if (i + 1 == parts.size()) parent = real;
        real = TRY(real_path(candidate, joined));
        // Checked at each step, so a link leading outside is refused even if a later component
        // would lead back in.
        if (!path_within(confined.root, real)) return fail(OUTSIDE_SESSION_DIR);
    }
    for (; i < parts.size(); ++i) {
        if (i + 1 == parts.size()) parent = real;
        real /= parts[i];
    }
    confined.real = real;
    // `real` is where the path leads and `entry` is the name itself in its resolved parent. For a
    // request of the link "l", `real` is /p/d and `entry` is /p/l, which lets move_file act on the
    // link.
    confined.entry = parts.empty() ? real : parent / parts.back();
    return confined;
}

// ---- Tools -----------------------------------------------------------------------------------

Result<std::string> list_directory(const ToolArgs& args, const fs::path& session_dir) {
    ConfinedPath folder = TRY(confine_to_session_dir(session_dir, args.text("path").value_or(".")));
    os::UniqueFd fd = TRY(open_confined_folder(folder));
    std::vector<DirEntry> entries = TRY(read_entries(std::move(fd), folder.path));
    std::string out;
    for (const DirEntry& entry : entries) {
        if (!out.empty()) out += '\n';
        out += (entry.is_dir ? "[DIR] " : "[FILE] ") + entry.name;
    }
    return out;
}

Result<ToolText> read_text_file(const ToolArgs& args, const AgentContext& context) {
    auto path = args.text("path");
    // The extension is judged before the project folder is required: HTML is read through the
    // office access, and a binary name is refused even without a project folder. The decision
    // rests on the name alone, not on the contents.
    if (path) {
        std::optional<std::string> extension = lower_extension(*path);
        if (extension == "htm" || extension == "html") {
            std::string text = TRY(extract_file_text(context, *path));
            return ToolText{std::move(text), 0};
        }
        static const char* const binary[] = {"xls", "doc",  "pdf",  "ppt",  "odt",  "ods",
                                             "odp", "zip",  "xlsx", "xlsm", "docx", "pptx"};
        if (extension && std::find(std::begin(binary), std::end(binary), *extension) != std::end(binary)) {
            return fail("Lecture texte refusée pour « " + *path + " » : ce fichier est binaire (" + *extension +
                        "). Le contenu ZIP/binaire ne doit pas être envoyé au modèle. Utilise un outil spécialisé "
                        "pour ce format.");
        }
    }
    // When both are missing, the absent folder is reported rather than the absent path.
    if (!context.session_dir) return fail("Outil « read_text_file » indisponible : ce projet n'a pas de dossier associé.");
    if (!path) return fail(missing_argument("path"));
    ConfinedPath file = TRY(confine_to_session_dir(*context.session_dir, *path));
    return read_file_text(file, TOOL_RESULT_MAX_CHARS);
}

Result<ToolText> read_multiple_files(const ToolArgs& args, const fs::path& session_dir) {
    // One keeper serves the whole answer, so headers, error texts and files share a single limit.
    HeadKeeper out(TOOL_RESULT_MAX_CHARS);
    const Json* paths = args.find("paths");
    if (paths == nullptr || !paths->is_array()) return out.take();
    bool first = true;
    for (const Json& element : *paths) {
        // An element that is not text is treated as an empty path and still gets its own header.
        std::string requested = element.is_string() ? element.get<std::string>() : std::string();
        if (!first) out.add("\n\n");
        first = false;
        out.add(to_valid_utf8("=== " + requested + " ===\n"));
        // The lambda gives TRY a place to return to, so one failing file becomes an error text
        // under its header and the next ones are still read.
        auto text = [&]() -> Result<ToolText> {
            ConfinedPath file = TRY(confine_to_session_dir(session_dir, requested));
            return read_file_text(file, out.room());
        }();
        if (!text.ok()) {
            out.add(to_valid_utf8("Erreur : " + text.error()));
            continue;
        }
        out.add(text->text);
        // The file was read with the room that was left, so it has unread characters only if
        // adding its head fills the keeper. With room for 100, a file of 150 characters adds 100
        // and counts 50; later files are then read just to be counted.
        out.add_unread(text->unread_chars);
    }
    return out.take();
}

Result<std::string> search_files(const ToolArgs& args, const fs::path& session_dir) {
    ConfinedPath folder = TRY(confine_to_session_dir(session_dir, args.text("path").value_or(".")));
    std::string pattern = lower_unicode(to_valid_utf8(args.text("pattern").value_or("")));
    std::vector<std::string> matches;
    os::UniqueFd fd = TRY(open_confined_folder(folder));
    // Matches are written from the project folder even when the search starts lower: a search in
    // "docs" gives "docs/a.txt".
    TRY(walk_matching_files(std::move(fd), folder.path, relative_display(normalize_lexically(session_dir), folder.path),
                            pattern, matches));
    std::string out;
    for (const std::string& match : matches) {
        if (!out.empty()) out += '\n';
        out += match;
    }
    return out;
}

Result<std::string> get_file_info(const ToolArgs& args, const fs::path& session_dir) {
    auto path = args.text("path");
    if (!path) return fail(missing_argument("path"));
    ConfinedPath target = TRY(confine_to_session_dir(session_dir, *path));
    // Uses `real`, so a link is described by what it points to.
    ConfinedEntry entry = TRY(reach(target, target.real));
    auto metadata = stat_entry(entry);
    if (!metadata.ok()) return tool_file_error(metadata.error(), target.path);
    const struct stat& info = *metadata;
    bool is_dir = S_ISDIR(info.st_mode);
    std::uint64_t size = is_dir ? 0 : static_cast<std::uint64_t>(info.st_size);
    // Written by hand without escaping, which holds because the values are only booleans, digits
    // and the date text. A folder's size is given as 0.
    return std::string("{\"isDirectory\":") + (is_dir ? "true" : "false") + ",\"modified\":\"" +
           iso_time_utc(info.st_mtim) + "\",\"size\":" + std::to_string(size) + "}";
}

Result<std::string> write_file(const ToolArgs& args, const fs::path& session_dir, const OwnFolders& own) {
    auto path = args.text("path");
    if (!path) return fail(missing_argument("path"));
    ConfinedPath target = TRY(confine_to_session_dir(session_dir, *path));
    // Missing or non-text content counts as empty, which without append leaves an empty file.
    std::string content = args.text("content").value_or("");
    const Json* append = args.find("append");
    // Only a true boolean appends; a text such as "true" replaces the file.
    bool appending = append != nullptr && append->is_boolean() && append->get<bool>();
    return write_text(target, content, appending, own);
}

Result<std::string> create_directory(const ToolArgs& args, const fs::path& session_dir, const OwnFolders& own) {
    auto path = args.text("path");
    if (!path) return fail(missing_argument("path"));
    ConfinedPath target = TRY(confine_to_session_dir(session_dir, *path));
    ConfinedEntry entry = TRY(reach_for_writing(target, target.real, MissingFolders::Create, own));
    if (auto made = make_entry_folder(entry); !made.ok()) return tool_file_error(made.error(), target.path);
    return std::string("Dossier créé.");
}

Result<std::string> move_file(const ToolArgs& args, const fs::path& session_dir, const OwnFolders& own) {
    auto source = args.text("source");
    if (!source) return fail(missing_argument("source"));
    ConfinedPath from = TRY(confine_to_session_dir(session_dir, *source));
    auto destination = args.text("destination");
    if (!destination) return fail(missing_argument("destination"));
    ConfinedPath to = TRY(confine_to_session_dir(session_dir, *destination));
    // The entries themselves: a link is moved, or replaced, as a link.
    ConfinedEntry source_entry = TRY(reach_for_writing(from, from.entry, MissingFolders::Refuse, own));
    // Missing folders are refused here, so the destination's parent must exist. Errors about the
    // destination are reported with the source path, like those of the rename.
    ConfinedEntry destination_entry = TRY(reach_for_writing(to, to.entry, MissingFolders::Refuse, own, &from.path));
    if (auto moved = rename_entry(source_entry, destination_entry); !moved.ok())
        return tool_file_error(moved.error(), from.path);
    return std::string("Fichier déplacé.");
}

// ---- Source headers --------------------------------------------------------------------------

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Gives one piece more than there are line breaks, so "a\n" is "a" and an empty piece, and
// join_lines restores the text exactly. The pieces are views that need the text to stay alive.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// "<word><digits>" at the start of a line: the digits, and what follows them.
std::optional<std::pair<std::string_view, std::string_view>> numbered(std::string_view line, std::string_view word) {
    // For "Page 12 (suite) :" and the word "Page " this gives "12" and " (suite) :". No digit
    // after the word means no match.
    if (line.substr(0, word.size()) != word) return std::nullopt;
    std::string_view rest = line.substr(word.size());
    std::size_t digits = 0;
    while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
    if (digits == 0) return std::nullopt;
    return std::pair(rest.substr(0, digits), rest.substr(digits));
}

}  // namespace

std::optional<std::string> source_unit_label(std::string_view raw_line) {
    std::string_view line = trim_end_unicode(raw_line);
    if (auto page = numbered(line, "Page ")) {
        std::string_view after = page->second;
        // "Page 3 :" gives "page 3". "Page 3" has no closing colon and "Page 3a:" has a letter
        // after the number, so neither is a heading.
        if (!after.empty() && (after[0] == ' ' || after[0] == '(' || after[0] == ':') && line.back() == ':')
            return "page " + std::string(page->first);
        return std::nullopt;
    }
    constexpr std::string_view sheet_open = "Feuille « ", sheet_close = " » :";
    // 16 is the byte length of both ends together (11 + 5, with two bytes for each quotation
    // mark), so they cannot overlap in a short line. "Feuille « Budget » :" gives "feuille
    // Budget".
    if (line.size() >= 16 && line.substr(0, sheet_open.size()) == sheet_open &&
        line.substr(line.size() - sheet_close.size()) == sheet_close) {
        return "feuille " +
               std::string(line.substr(sheet_open.size(), line.size() - sheet_open.size() - sheet_close.size()));
    }
    if (auto slide = numbered(line, "Diapositive ")) {
        // Stricter than for pages: only a colon may follow the number, so "Diapositive 4 : plan"
        // is ordinary text.
        if (trim_unicode(slide->second) == ":") return "diapositive " + std::string(slide->first);
    }
    return std::nullopt;
}

std::string annotate_document_sources(std::string_view label, std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    std::vector<std::optional<std::string>> units;
    bool any_unit = false;
    for (std::string_view line : lines) {
        units.push_back(source_unit_label(line));
        any_unit = any_unit || units.back().has_value();
    }
    const std::string marker = "[S?] " + std::string(label);
    // Text without any unit heading gets a single marker before it and is otherwise unchanged.
    if (!any_unit) return marker + "\n" + std::string(text);
    std::vector<std::string> out;
    bool header_added = false;
    // With the label "r.pdf", the lines "intro", "Page 1 :", "A" become "[S?] r.pdf · suite",
    // "intro", "[S?] r.pdf · page 1", "Page 1 :", "A". The "suite" marker covers text that comes
    // before the first heading, as when a reading starts in the middle of a page; blank lines
    // alone do not call for it.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (units[i]) {
            out.push_back(marker + " · " + *units[i]);
            header_added = true;
        } else if (!header_added && !is_blank_unicode(lines[i])) {
            out.push_back(marker + " · suite");
            header_added = true;
        }
        out.emplace_back(lines[i]);
    }
    return join_lines(out);
}

std::string annotate_batch_sources(std::string_view text, std::string_view prefix, std::string_view suffix) {
    std::vector<std::string> out;
    std::optional<std::string> part_name;
    std::vector<std::string_view> part;
    // Finishes the part collected so far under the current name; before the first header there is
    // no name and nothing to finish.
    auto close_part = [&]() {
        if (!part_name) return;
        std::string body;
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (i > 0) body += '\n';
            body += part[i];
        }
        std::string_view lead = trim_start_unicode(body);
        // Error bodies are passed on without a marker, so they cannot be cited as sources.
        // "Erreur" is how read_multiple_files begins the text of a file it could not read.
        bool is_error = lead.substr(0, 8) == "[ERREUR]" || lead.substr(0, 6) == "Erreur";
        out.push_back(is_error ? body : annotate_document_sources(*part_name, body));
        part.clear();
    };
    for (std::string_view line : split_lines(text)) {
        // The strict comparison demands at least one byte of name and keeps the two ends from
        // overlapping. With "=== " and " ===", the line "=== a.txt ===" names "a.txt".
        bool is_header = line.size() > prefix.size() + suffix.size() && line.substr(0, prefix.size()) == prefix &&
                         line.substr(line.size() - suffix.size()) == suffix;
        if (is_header) {
            // Must come before the name is replaced, since the collected lines belong to the
            // previous header.
            close_part();
            out.emplace_back(line);
            part_name = std::string(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()));
        } else if (part_name) {
            part.push_back(line);
        } else {
            out.emplace_back(line);
        }
    }
    // No header follows the last part, so it is finished here.
    close_part();
    return join_lines(out);
}

// "[S2] [S10] [S?]" gives 10, and text without a numbered marker gives 0. An unnumbered "[S?]" has
// no digits and is passed over.
std::uint64_t highest_source_number(std::string_view text) {
    std::uint64_t highest = 0;
    for (std::size_t at = text.find("[S"); at != std::string_view::npos; at = text.find("[S", at + 2)) {
        std::size_t i = at + 2;
        std::uint64_t value = 0;
        bool fits = true;
        while (i < text.size() && is_ascii_digit(text[i])) {
            std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
            // A number is accepted up to UINT64_MAX - 1, so the caller can add one without
            // wrapping. The digits of a larger number are still stepped over, and the marker is
            // then ignored.
            if (value > (UINT64_MAX - 1 - digit) / 10) fits = false;  // keep room for the next number
            else value = value * 10 + digit;
            ++i;
        }
        if (i == at + 2 || i >= text.size() || text[i] != ']' || !fits) continue;
        highest = std::max(highest, value);
    }
    return highest;
}

}  // namespace orvel
