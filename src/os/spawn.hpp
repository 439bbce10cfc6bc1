#pragma once
// Starting a child with posix_spawn, shared by the child-process runner and the opener.
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>

namespace orvel::os {

// Spawns `program` (searched on PATH when relative) with `argv` and `envp`. The child starts with
// no blocked signal and the default SIGPIPE, whatever this process uses; `new_session` detaches it
// into a session of its own. Returns 0 or the error number.
int spawn_with_clean_signals(pid_t& pid, const std::filesystem::path& program,
                             const posix_spawn_file_actions_t* actions, char* const argv[], char* const envp[],
                             bool new_session);

}  // namespace orvel::os
