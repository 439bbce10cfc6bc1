#include "os/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace orvel::os {

namespace {

std::string lower_ascii(std::string text) {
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
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

long descendants_resident_mib() {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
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
        if (statm >> size >> resident) pages += resident;
        for (int child : children[pid]) pending.push_back(child);
    }
    return pages * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

}  // namespace orvel::os
