#include "os/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>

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

}  // namespace orvel::os
