#pragma once
// What the running system is, as the bug reports describe it.
#include <cstdint>
#include <string>

namespace orvel::os {

struct SystemIdentity {
    std::string os;    // the kernel's name in lower case ("linux")
    std::string arch;  // the machine's hardware name ("x86_64", "aarch64")
};

// From uname(2); "inconnu" for a field the system does not give.
SystemIdentity system_identity();

// The machine's physical memory in bytes (sysconf), 0 when the system does not say.
std::uint64_t physical_memory_bytes();

// The resident memory of this process's descendants together (its children and theirs, found by
// their parents in /proc), in MiB. Measures what the office workers hold at a moment.
long descendants_resident_mib();

}  // namespace orvel::os
