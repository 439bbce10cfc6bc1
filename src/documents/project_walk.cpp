/*
 * Lists the indexable files under a project folder with a stack of folders instead of recursion.
 * The root is resolved to its canonical path first, because link targets are resolved the same way
 * and then compared with it as text. Each directory entry passes through resolve_entry, which
 * replaces a link by its target, and is then stacked as a folder, recorded as a file or dropped.
 * Problems with one folder clear `complete` and the walk goes on.
 */
#include "documents/project_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "files/fileops.hpp"
#include "base/text.hpp"

namespace orvel::rag {

namespace {

constexpr std::array<std::string_view, 27> INDEXABLE_EXTENSIONS = {
    "md",  "markdown", "txt", "csv",  "tsv", "rst",  "log",  "json", "xml",  "yaml",  "yml", "srt", "vtt", "pdf",
    "doc", "docx",     "xls", "xlsx", "xlsm", "ppt", "pptx", "odt",  "ods",  "odp",   "pages", "numbers", "key",
};

// realpath allocates the result, which must be released with free. On failure errno still holds
// the reason, and walk_project_files reads it.
std::optional<std::string> canonical_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// Component-wise containment: "/a/b" holds "/a/b" and "/a/b/c", not "/a/bc".
bool lies_within(const std::string& root, const std::string& path) {
    if (path.compare(0, root.size(), root) != 0) return false;
    if (path.size() == root.size()) return true;
    // The path is longer than the root here, so the index is valid. A root of "/" already ends in
    // the separator and needs no further one.
    return root.back() == '/' || path[root.size()] == '/';
}

std::string last_component(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, const char* name) {
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A name that isn't valid UTF-8 is not skipped, even with a leading dot.
bool is_skipped_folder_name(const std::string& name) {
    if (name.empty() || !is_valid_utf8(name)) return false;
    return name.front() == '.' || name == "node_modules" || name == "__pycache__";
}

// What an entry stands for once a link is replaced by its target inside the project.
struct Entry {
    std::string path;
    struct stat attributes {};
};

// lstat looks at the entry itself, so a link is seen as a link and its target checked before it is
// used. Broken links and targets outside the root give nothing.
std::optional<Entry> resolve_entry(const std::string& root, std::string path) {
    Entry entry{std::move(path), {}};
    if (::lstat(entry.path.c_str(), &entry.attributes) != 0) return std::nullopt;
    if (!S_ISLNK(entry.attributes.st_mode)) return entry;
    auto target = canonical_path(entry.path);
    if (!target || !lies_within(root, *target)) return std::nullopt;
    entry.path = std::move(*target);
    if (::stat(entry.path.c_str(), &entry.attributes) != 0 || S_ISLNK(entry.attributes.st_mode)) return std::nullopt;
    return entry;
}

std::optional<WalkedFile> walked_file(const std::string& root, const std::string& path) {
    const std::string prefix = root.back() == '/' ? root : root + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    WalkedFile file;
    file.path = to_valid_utf8(std::string_view(path).substr(prefix.size()));
    struct stat metadata {};
    // When this fails the file is still listed, with size and time left at 0.
    if (::stat(path.c_str(), &metadata) == 0) {
        file.size = static_cast<uint64_t>(metadata.st_size);
        file.mtime = metadata.st_mtim.tv_sec > 0 ? static_cast<int64_t>(metadata.st_mtim.tv_sec) : 0;
    }
    return file;
}

// Serves for a single run, which moves the result out. Folders are taken from the end of the
// stack, so the last one found is listed first.
class Walker {
public:
    explicit Walker(std::string root) : root_(std::move(root)) { stack_.push_back(root_); }

    ProjectWalk run() {
        while (!stack_.empty() && !stopped_) {
            std::string folder = std::move(stack_.back());
            stack_.pop_back();
            list_folder(folder);
        }
        return std::move(walk_);
    }

private:
    void list_folder(const std::string& folder) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            walk_.complete = false;
            return;
        }
        while (true) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // so it has to be cleared before each call.
            errno = 0;
            const dirent* item = ::readdir(dir);
            if (item == nullptr) {
                if (errno != 0) walk_.complete = false;
                break;
            }
            const std::string_view name = item->d_name;
            if (name == "." || name == "..") continue;
            // Counts every entry, skipped ones too, over the whole walk: the 20000th is still
            // visited, the next one ends the walk. This also bounds a walk in which a link leads
            // back to a folder above it.
            if (++entries_ > WALK_ENTRY_LIMIT) {
                stopped_ = true;
                walk_.complete = false;
                break;
            }
            visit(join(folder, item->d_name));
        }
        ::closedir(dir);
    }

    void visit(std::string path) {
        auto entry = resolve_entry(root_, std::move(path));
        if (!entry) return;
        if (S_ISDIR(entry->attributes.st_mode)) {
            // The name tested is that of the link's target, not of the link. The root never comes
            // through here, so its own name doesn't matter.
            if (!is_skipped_folder_name(last_component(entry->path))) stack_.push_back(std::move(entry->path));
            return;
        }
        // A FIFO, device or socket is no document, and opening one to read it could block.
        if (!S_ISREG(entry->attributes.st_mode)) return;
        if (!is_indexable_file_name(last_component(entry->path))) return;
        if (auto file = walked_file(root_, entry->path)) walk_.files.push_back(std::move(*file));
    }

    std::string root_;
    std::vector<std::string> stack_;
    ProjectWalk walk_;
    size_t entries_ = 0;
    bool stopped_ = false;
};

}  // namespace

// "Report.PDF" passes, ".pdf" does not, as its only dot leads the name, and "notes." has an empty
// extension that matches nothing.
bool is_indexable_file_name(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string extension(name.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view known : INDEXABLE_EXTENSIONS)
        if (extension == known) return true;
    return false;
}

Result<ProjectWalk> walk_project_files(const std::filesystem::path& root) {
    auto canonical = canonical_path(root.string());
    if (!canonical) return fail(format_fileop_error(os_io_error(errno)));
    return Walker(std::move(*canonical)).run();
}

}  // namespace orvel::rag
