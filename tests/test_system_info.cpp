// The control group's memory limit, read from sample /proc/self/cgroup texts and a folder that
// stands for /sys/fs/cgroup, laid out as the kernel lays out each kind of hierarchy.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "documents/worker_memory.hpp"
#include "os/system_info.hpp"
#include "test_support.hpp"

using namespace orvel;
using orvel::testing_support::TempDir;
using orvel::testing_support::write_bytes;

namespace {

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

}  // namespace

TEST(CgroupMemoryLimit, TheSmallestLimitOfTheProcesssGroupAndItsParents) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;  // under the stand-in root
        std::string proc_self_cgroup;
        std::optional<std::uint64_t> expected;
    };
    const std::string v1_lines = "9:name=systemd:/\n8:pids:/\n4:memory:/docker/abc\n3:cpu,cpuacct:/\n";
    const std::vector<Case> cases = {
        {"v2, own group", {{"memory.max", "max\n"}, {"user.slice/app/memory.max", "4294967296\n"}},
         "0::/user.slice/app\n", 4 * GiB},
        // A limit set on a parent holds its children too.
        {"v2, parent smaller",
         {{"user.slice/memory.max", "2147483648\n"}, {"user.slice/app/memory.max", "max\n"}},
         "0::/user.slice/app\n", 2 * GiB},
        {"v2, no limit anywhere", {{"memory.max", "max\n"}, {"app/memory.max", "max\n"}}, "0::/app\n", std::nullopt},
        // Inside a container: the group is the mount's root.
        {"v2, namespace root", {{"memory.max", "1073741824\n"}}, "0::/\n", GiB},
        // v1 only (a "0::/" line without memory.max files, as on a hybrid system).
        {"v1, own group", {{"memory/docker/abc/memory.limit_in_bytes", "3221225472\n"}}, "0::/\n" + v1_lines, 3 * GiB},
        // A path the mount does not show (the host's, seen from a container): its root counts.
        {"v1, unlimited root", {{"memory/memory.limit_in_bytes", "9223372036854771712\n"}}, v1_lines,
         9223372036854771712ull},
        {"v1, container root", {{"memory/memory.limit_in_bytes", "536870912\n"}}, v1_lines, GiB / 2},
        {"v1 listed with other controllers", {{"memory/g/memory.limit_in_bytes", "1073741824"}},
         "5:cpu,memory:/g\n", GiB},
        {"nothing readable", {{"memory.max", "beaucoup\n"}}, "0::/\n", std::nullopt},
        {"no groups", {}, "", std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir root;
        for (const auto& [path, content] : c.files) {
            std::filesystem::create_directories((root / path).parent_path());
            write_bytes(root / path, content);
        }
        EXPECT_EQ(os::cgroup_memory_limit_bytes(c.proc_self_cgroup, root.path()), c.expected) << c.name;
    }
}

TEST(CgroupMemoryLimit, TheWorkersBudgetTakesTheSmallerOfTheMachineAndTheGroup) {
    EXPECT_EQ(usable_memory_bytes(16 * GiB, 4 * GiB), 4 * GiB);
    EXPECT_EQ(usable_memory_bytes(16 * GiB, 9223372036854771712ull), 16 * GiB);
    EXPECT_EQ(usable_memory_bytes(16 * GiB, std::nullopt), 16 * GiB);
    EXPECT_EQ(usable_memory_bytes(0, 4 * GiB), 4 * GiB);
    // This process's own budget never promises more than what its group allows.
    const std::uint64_t usable = usable_memory_bytes(os::physical_memory_bytes(), os::cgroup_memory_limit_bytes());
    EXPECT_GT(usable, 0u);
    EXPECT_EQ(office_worker_memory().capacity(),
              usable / WORKER_MEMORY_SHARE_DENOMINATOR * WORKER_MEMORY_SHARE_NUMERATOR);
}
