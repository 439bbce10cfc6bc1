/*
 * Reports the system's name, its memory, the memory limit set on this process and the memory its
 * descendants use, from uname, sysconf, /proc and the cgroup files. The limit takes two steps: the
 * membership text gives the group's path, then the limit files are read from the hierarchy's root
 * down to that group. Nothing is cached, so each call reads the current state.
 */
#include "os/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <exception>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace orvel::os {

namespace {

std::string lower_ascii(std::string text) {
    // The cast matters: tolower is undefined for negative values, which a plain char may hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string or_unknown(std::string text) { return text.empty() ? "inconnu" : text; }

}  // namespace

SystemIdentity system_identity() {
    utsname names{};
    if (::uname(&names) != 0) return {"inconnu", "inconnu"};
    return {or_unknown(lower_ascii(names.sysname)), or_unknown(names.machine)};
}

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf answers -1 when it does not know; callers get 0 for an unknown size.
    if (pages <= 0 || page_size <= 0) return 0;
    // Widened before multiplying so that a 32-bit long cannot overflow: 4194304 pages of 4096
    // bytes give 17179869184.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

namespace {

// A limit file's value: a decimal number of bytes; "max" or anything unreadable is no limit.
std::optional<std::uint64_t> read_limit(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    // The digit check comes first because stoull would accept "-1" or the start of "12abc". A
    // number too large for it throws and counts as no limit.
    if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The smallest limit in `file_name` from the hierarchy's root down to the group at `group_path`;
// levels the mount does not hold have no file and count for nothing.
std::optional<std::uint64_t> smallest_limit(const std::filesystem::path& hierarchy, const std::string& group_path,
                                            const char* file_name) {
    // Every ancestor's limit binds the group, so the smallest wins: with "max" at the root, 500 in
    // "a" and 800 in "a/b", the group "/a/b" gets 500.
    std::optional<std::uint64_t> smallest = read_limit(hierarchy / file_name);
    std::filesystem::path level = hierarchy;
    // The leading slash must go, since appending an absolute path would replace the hierarchy
    // instead of extending it.
    for (const std::filesystem::path& part : std::filesystem::path(group_path).relative_path().lexically_normal()) {
        if (part == "..") break;  // a group outside this process's view
        if (part.empty() || part == ".") continue;
        level /= part;
        if (auto limit = read_limit(level / file_name); limit && (!smallest || *limit < *smallest)) smallest = limit;
    }
    return smallest;
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_limit_bytes(const std::string& proc_self_cgroup,
                                                       const std::filesystem::path& cgroup_root) {
    std::optional<std::string> unified, memory_v1;
    std::istringstream lines(proc_self_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // "hierarchy-id:controller,controller:path"; v2's is "0::path".
        const std::size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
        // Only the first two colons separate fields, so a path may contain more. "0::/a" gives id
        // "0", no controllers and path "/a"; "4:cpu,memory:/b" sets `memory_v1` to "/b".
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) unified = path;
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "memory") memory_v1 = path;
    }
    // Both versions may be mounted together, so v1 is still consulted when v2 yields no numeric
    // limit.
    if (unified)
        if (auto limit = smallest_limit(cgroup_root, *unified, "memory.max")) return limit;
    if (memory_v1) return smallest_limit(cgroup_root / "memory", *memory_v1, "memory.limit_in_bytes");
    return std::nullopt;
}

// An unreadable membership file gives an empty text, hence no limit.
std::optional<std::uint64_t> cgroup_memory_limit_bytes() {
    std::ifstream in("/proc/self/cgroup");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cgroup_memory_limit_bytes(text, "/sys/fs/cgroup");
}

// Builds a parent-to-children map of all processes in one pass, then walks down from this process,
// whose own memory is not counted.
long descendants_resident_mib() {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end between the listing and this read; it is then skipped.
        if (!std::getline(stat, line)) continue;
        // The process name sits in parentheses and may itself contain spaces or ")", so fields are
        // read after the last one: "12 (a) b) S 7" gives state S and parent 7.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int parent;
        if (rest >> state >> parent) children[parent].push_back(std::stoi(name));
    }
    long pages = 0;
    std::vector<int> pending = children[::getpid()];
    while (!pending.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
        long size = 0, resident = 0;
        // statm counts in pages, total size first. A process that has ended adds nothing, and a
        // page shared by several processes is counted for each.
        if (statm >> size >> resident) pages += resident;
        for (int child : children[pid]) pending.push_back(child);
    }
    // Rounds down: 2600 pages of 4096 bytes give 10.
    return pages * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

}  // namespace orvel::os
