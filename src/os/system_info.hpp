#pragma once
// What the running system is, as the bug reports describe it.
#include <cstdint>
#include <filesystem>
#include <optional>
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

// The memory limit of the control group this process runs in, in bytes: the smallest limit set on
// its own group or on one above it (cgroup v2 "memory.max"; without one, v1
// "memory/…/memory.limit_in_bytes"). Nothing when no limit is set ("max") or none can be read.
// A group the process sees by a path its mount does not show (inside a container) is looked for
// from the nearest level the mount holds.
std::optional<std::uint64_t> cgroup_memory_limit_bytes();
// The same from `proc_self_cgroup` (the text of /proc/self/cgroup) and the folder where the
// hierarchies are mounted (/sys/fs/cgroup).
std::optional<std::uint64_t> cgroup_memory_limit_bytes(const std::string& proc_self_cgroup,
                                                       const std::filesystem::path& cgroup_root);

// The resident memory of this process's descendants together (its children and theirs, found by
// their parents in /proc), in MiB. Measures what the office workers hold at a moment.
long descendants_resident_mib();

}  // namespace orvel::os
