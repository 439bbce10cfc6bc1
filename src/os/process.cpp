/*
 * Starts child processes with pipes on their standard streams, in two styles. run_child drives a
 * child to its end: one thread feeds its input, another reads its standard error and the caller's
 * thread reads its standard output. RunningChild leaves the pipe ends to its owner, who polls
 * try_wait and may feed the child through a PipeWriter. Both styles spawn through
 * spawn_with_clean_signals, and both must reap the child exactly once, since a reaped pid may be
 * given to another process.
 */
#include "os/process.hpp"
#include "os/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "os/atomic_file.hpp"
#include "os/env.hpp"
#include "os/unique_fd.hpp"

namespace orvel::os {

// The signal mask and ignored signals survive exec, so without these attributes a child could
// inherit a blocked or ignored SIGPIPE and keep writing to a closed pipe.
int spawn_with_clean_signals(pid_t& pid, const std::filesystem::path& program,
                             const posix_spawn_file_actions_t* actions, char* const argv[], char* const envp[],
                             bool new_session) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    // The mask, the default signals and the session take effect only through these flags.
    posix_spawnattr_setflags(&attributes, flags);
    int error = program.is_absolute() ? ::posix_spawn(&pid, program.c_str(), actions, &attributes, argv, envp)
                                      : ::posix_spawnp(&pid, program.c_str(), actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    return error;
}

namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec is set at creation so that a child spawned meanwhile by another thread cannot
    // inherit these ends; a stray write end would hold back end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// NULL-terminated array of C strings that points into `texts`.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    // The pointers hold only while `texts` and its strings stay unchanged.
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the child with its three standard streams on the given pipe ends; the pid or the
// operating system's error text.
Result<pid_t> spawn(const ChildSpec& spec, int child_stdin, int child_stdout, int child_stderr,
                    bool own_group = false) {
    std::vector<std::string> argv_texts{spec.program.string()};
    argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env_texts = spec.environment.empty() ? env::child_environment() : spec.environment;
    // Taken once both vectors are complete, since growing them could move the strings.
    std::vector<char*> argv = c_strings(argv_texts);
    std::vector<char*> envp = c_strings(env_texts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates do not carry close-on-exec, so the child keeps just these three of the pipe
    // descriptors.
    posix_spawn_file_actions_adddup2(&actions, child_stdin, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_stdout, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_stderr, STDERR_FILENO);
    if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());

    pid_t pid = -1;
    int error = spawn_with_clean_signals(pid, argv_texts.front(), &actions, argv.data(), envp.data(), own_group);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return fail(os_error_text(error));
    return pid;
}

// Writes everything it can, then closes the pipe. A child that stops reading early is not an
// error: SIGPIPE stays blocked on this thread and is dropped with it.
void write_all_then_close(UniqueFd fd, const std::string& input) {
    // Blocking the signal turns a write to a closed pipe into an EPIPE error, which ends the loop
    // below. The mask is not restored, so this must run on a thread of its own.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A pipe may take only part of the data; the next write resumes after it.
        written += static_cast<size_t>(n);
    }
}

// Reads until end of file; each complete line (and a last unterminated one) goes to `on_line`.
std::string read_all(int fd, const std::function<void(const std::string&)>& on_line) {
    std::string text;
    // Kept across reads so that a line split between two chunks is delivered whole: "ab" then
    // "c\nd" gives "abc", and "d" at end of file.
    size_t line_start = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop like end of file, and the text read so far is returned.
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (!on_line) continue;
        for (size_t newline; (newline = text.find('\n', line_start)) != std::string::npos;) {
            on_line(text.substr(line_start, newline - line_start));
            line_start = newline + 1;
        }
    }
    if (on_line && line_start < text.size()) on_line(text.substr(line_start));
    return text;
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child killed by SIGKILL gives {true, 9}; one that exits with 3 gives {false, 3}.
ExitStatus decode_status(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
    return ExitStatus{false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

// The child's ends close here when the Pipe locals go away, so the owner sees end of file once the
// child side has closed its own. The new session is what lets kill_and_reap signal the whole
// group.
Result<RunningChild> RunningChild::start(const ChildSpec& spec) {
    Pipe in = TRY(make_pipe());
    Pipe out = TRY(make_pipe());
    Pipe err = TRY(make_pipe());
    pid_t pid = TRY(spawn(spec, in.read_end.get(), out.write_end.get(), err.write_end.get(), true));
    return RunningChild(pid, std::move(in.write_end), std::move(out.read_end), std::move(err.read_end));
}

RunningChild::RunningChild(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

// The source is left with pid -1, so its destructor kills nothing.
RunningChild::RunningChild(RunningChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

RunningChild::~RunningChild() { kill_and_reap(); }

Result<std::optional<ExitStatus>> RunningChild::try_wait() {
    if (pid_ < 0) return fail("processus déjà terminé");
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return fail(os_error_text(errno));
    // Still running: the empty optional is a success, not an error.
    if (done == 0) return std::optional<ExitStatus>();
    // Forgotten as soon as it is reaped, so a later kill_and_reap does nothing and a later
    // try_wait fails.
    pid_ = -1;
    return std::optional<ExitStatus>(decode_status(status));
}

void RunningChild::kill_and_reap() {
    if (pid_ < 0) return;
    // The child leads its own group (its own session): the group id is its pid.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Blocks until the killed child has ended, which removes its zombie.
    wait_for_exit(pid_);
    pid_ = -1;
}

Status RunningChild::limit_address_space(std::uint64_t bytes) {
    if (pid_ < 0) return fail(os_error_text(ESRCH));
    // Soft and hard limits are equal, so an unprivileged child cannot raise its cap again.
    const rlimit limit{bytes, bytes};
    if (::prlimit(pid_, RLIMIT_AS, &limit, nullptr) != 0) return fail(os_error_text(errno));
    return {};
}

Result<PipeWriter> PipeWriter::open(UniqueFd fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error_text(errno));
    return PipeWriter(std::move(fd));
}

// With 100000 bytes and room for 65536, this returns {65536, 0} and the caller offers the rest
// later. An error can come with a nonzero count when an earlier write in the same call succeeded.
PipeWriter::Written PipeWriter::write_some(std::string_view bytes) {
    if (!fd_.valid()) return {0, EBADF};
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // This runs on the caller's thread, so the former mask is saved and put back at the end.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    Written written;
    while (written.bytes < bytes.size()) {
        ssize_t n = ::write(fd_.get(), bytes.data() + written.bytes, bytes.size() - written.bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) written.error = errno;
            break;
        }
        written.bytes += static_cast<std::size_t>(n);
    }
    // If the caller already had SIGPIPE blocked, it stays pending for the caller. The zero timeout
    // keeps this from waiting when no signal is pending, as when SIGPIPE is ignored.
    if (written.error == EPIPE && !sigismember(&previous, SIGPIPE)) {
        // Take back the SIGPIPE this thread just raised, so that unblocking cannot deliver it.
        timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// The result of poll is dropped: it may return early, on a signal for instance, and the next
// write_some tells what happened.
void PipeWriter::wait_writable(std::chrono::milliseconds timeout) const {
    pollfd watched{fd_.get(), POLLOUT, 0};
    ::poll(&watched, 1, static_cast<int>(timeout.count()));
}

Result<ChildResult> run_child(const ChildSpec& spec, const std::string& input,
                              const std::function<void(const std::string&)>& on_stderr_line) {
    Pipe in = TRY(make_pipe());
    Pipe out = TRY(make_pipe());
    Pipe err = TRY(make_pipe());
    pid_t pid = TRY(spawn(spec, in.read_end.get(), out.write_end.get(), err.write_end.get()));
    // The parent must drop the child's ends before any reading: its own copy of a write end would
    // prevent end of file, and its copy of the read end would prevent EPIPE.
    in.read_end.reset();
    out.write_end.reset();
    err.write_end.reset();

    ChildResult result;
    // The three streams are served at once because a child blocked on one full pipe may stop
    // serving the others, and both sides would then wait forever.
    std::thread writer, error_reader;
    try {
        // The input is passed by reference, not copied; every way out after this joins the writer
        // first. The line callback runs on the other thread, not the caller's.
        writer = std::thread(write_all_then_close, std::move(in.write_end), std::cref(input));
        error_reader = std::thread([&] { result.stderr_text = read_all(err.read_end.get(), on_stderr_line); });
    } catch (const std::system_error& e) {
        // Without its threads the child could block forever on a full pipe: stop it.
        ::kill(pid, SIGKILL);
        in.write_end.reset();
        out.read_end.reset();
        if (writer.joinable()) writer.join();
        err.read_end.reset();
        wait_for_exit(pid);
        return fail(os_error_text(e.code().value()));
    }
    // Ends only when every copy of the write end is closed, including those held by processes the
    // child started.
    result.stdout_text = read_all(out.read_end.get(), {});
    writer.join();
    error_reader.join();
    // Reaped after the streams are drained; waiting first could hang on a child stuck on a full
    // pipe.
    result.exit_code = wait_for_exit(pid);
    return result;
}

}  // namespace orvel::os
