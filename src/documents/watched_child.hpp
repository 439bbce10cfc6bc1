#pragma once
// One child of the office worker's (the worker itself, or the interpreter that compiles its code)
// run to its end under an idle limit, a total limit and an optional cancel flag. Its input is
// written from the watch loop, a little at a time as the child takes it, never with a write that
// waits: a child stuck before it reads its input is stopped by the limits and the cancel flag
// like any other. Standard error is handed over line by line; standard output is kept whole.
//
// Threads: a run blocks its calling thread. It has two reader threads of its own (standard output
// and standard error), both joined before the run returns, whatever the way out; the line
// callback is only ever called on the calling thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "documents/cancel_flag.hpp"
#include "os/process.hpp"

namespace orvel {

inline constexpr std::chrono::milliseconds WORKER_POLL_INTERVAL{25};
inline constexpr std::chrono::seconds OFFICE_IDLE_LIMIT{180};
inline constexpr std::chrono::seconds OFFICE_TOTAL_LIMIT{900};
inline constexpr const char* OFFICE_CANCELLED_TEXT = "Traitement annulé.";

using WatchClock = std::chrono::steady_clock;

// "délai de l’outil bureautique dépassé (180 s sans progression)" and "(plus de 15 min)".
std::string idle_timeout_text(std::chrono::milliseconds limit);
std::string total_timeout_text(std::chrono::milliseconds limit);

// The limits of one run, which may start more than one child (a compile, then the worker): the
// total limit counts from `start` for all of them.
struct WatchLimits {
    CancelFlag cancel;
    std::chrono::milliseconds idle_limit = OFFICE_IDLE_LIMIT;
    std::chrono::milliseconds total_limit = OFFICE_TOTAL_LIMIT;
    WatchClock::time_point start = WatchClock::now();

    // The text that ends the run now, when its last sign of life was at `last_activity`: the
    // cancel text, then the idle one, then the total one; nothing while it may go on.
    std::optional<std::string> stop_text(WatchClock::time_point last_activity) const;
};

// How a watched child ended.
struct WatchOutcome {
    bool exited = false;   // false: `error` says why
    bool stopped = false;  // the cancel flag or a limit ended it (the child was killed)
    std::string error;
    os::ExitStatus status;  // when exited
    std::string output;     // its whole standard output, when exited
};

// Starts the child of `spec` in a process group of its own, caps its address space when asked,
// writes `input` then closes its standard input, and watches it: any line on standard error and
// any input taken count as activity. Each standard-error line (not UTF-8: decoded with
// replacement characters) goes to `on_stderr_line`, also those left once the child has exited.
// The child and what it started are killed when the run ends any other way than by its exit.
WatchOutcome run_watched_child(const os::ChildSpec& spec, std::string input, const WatchLimits& limits,
                               const std::function<void(const std::string&)>& on_stderr_line,
                               std::optional<std::uint64_t> address_space_limit = std::nullopt);

}  // namespace orvel
