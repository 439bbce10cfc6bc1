#pragma once
// Child processes with piped standard streams and no console (posix_spawn).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"
#include "os/unique_fd.hpp"

namespace orvel::os {

struct ChildSpec {
    std::filesystem::path program;          // absolute, or searched on PATH when relative
    std::vector<std::string> args;          // without the program itself
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::string> environment;   // NAME=value; empty means the store's environment
};

struct ChildResult {
    int exit_code = -1;                     // -1 when killed by a signal
    std::string stdout_text;
    std::string stderr_text;
};

// Runs the child to its end: writes `input` to its standard input then closes it, reads both
// output streams on their own threads (each line of standard error also goes to `on_stderr_line`).
Result<ChildResult> run_child(const ChildSpec& spec, const std::string& input,
                              const std::function<void(const std::string&)>& on_stderr_line = {});

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
    bool signaled = false;
    int code = 0;  // the exit code, or the signal number when `signaled`
};

// A child started with three pipes, watched by its caller. It runs in a process group of its own,
// so that stopping it also stops what it started (a converter it launched, for instance). A child
// still running when the handle goes away is killed and reaped: no zombie is ever left behind.
class RunningChild {
public:
    static Result<RunningChild> start(const ChildSpec& spec);

    RunningChild(RunningChild&& other) noexcept;
    RunningChild& operator=(RunningChild&&) = delete;
    RunningChild(const RunningChild&) = delete;
    ~RunningChild();

    // The parent's ends of the child's standard streams; each can be taken once.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Without waiting: the exit status once the child has ended (and been reaped), else nothing.
    Result<std::optional<ExitStatus>> try_wait();
    // Kills the child's whole process group and reaps the child; failures are ignored.
    void kill_and_reap();
    // Caps the address space of the child and of what it starts from now on (RLIMIT_AS), before
    // it is given any input. The operating system's error text on failure.
    Status limit_address_space(std::uint64_t bytes);

private:
    RunningChild(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
    pid_t pid_ = -1;  // -1 once reaped
    UniqueFd stdin_, stdout_, stderr_;
};

// The parent's end of a pipe to a child, written without ever waiting: a child that stops
// reading cannot hold its writer, whose watch loop goes on between two writes.
class PipeWriter {
public:
    // Sets the descriptor non-blocking; the operating system's error text on failure.
    static Result<PipeWriter> open(UniqueFd fd);

    // Writes what the pipe takes now: the number of bytes written, 0 when it is full. A reader
    // that went away gives EPIPE instead of killing the process with SIGPIPE. The errno of a
    // failure otherwise.
    struct Written {
        std::size_t bytes = 0;
        int error = 0;
    };
    Written write_some(std::string_view bytes);
    // Waits at most `timeout` for room in the pipe (or for its reader to go away).
    void wait_writable(std::chrono::milliseconds timeout) const;
    void close() { fd_.reset(); }

private:
    explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace orvel::os
