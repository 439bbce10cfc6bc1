#include "documents/watched_child.hpp"

#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "os/atomic_file.hpp"

namespace orvel {

namespace {

constexpr std::size_t STDERR_BUFFER_BYTES = 8 * 1024;
constexpr const char* START_PREFIX = "lancement de l’outil bureautique : ";
constexpr const char* SEND_PREFIX = "envoi à l’outil bureautique : ";
constexpr const char* READ_PREFIX = "lecture de la sortie de l’outil bureautique : ";

// Lines of the child's standard error, from its reader thread to the watch loop.
class LineChannel {
public:
    void send(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::deque<std::string> take_all() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Splits standard error into lines at "\n" (one "\r" before it dropped). A line that is not UTF-8
// is decoded with replacement characters: stopping here would leave the child writing into a full
// pipe and the run ending in a false idle time-out.
void read_worker_stderr(os::UniqueFd fd, LineChannel& channel) {
    std::string pending;
    char buffer[STDERR_BUFFER_BYTES];
    auto send_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        channel.send(to_valid_utf8(line));
    };
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1)
            send_line(std::string_view(pending).substr(start, newline - start));
        pending.erase(0, start);
    }
    if (!pending.empty()) send_line(pending);
}

// Standard output read to its end, or the read error.
struct StdoutCapture {
    std::string bytes;
    int error = 0;
    bool finished = false;
};

void read_worker_stdout(os::UniqueFd fd, StdoutCapture& capture) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            capture.error = errno;
            break;
        }
        if (n == 0) break;
        capture.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    capture.finished = true;
}

// One run's child and reader threads. Whatever way the run ends, the child is killed and reaped
// before the threads are joined (a live child would keep them reading forever).
class ChildRun {
public:
    explicit ChildRun(os::RunningChild child) : child_(std::move(child)) {}
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;
    ~ChildRun() {
        child_.kill_and_reap();
        join_stderr();
        join_stdout();
    }

    Status start_readers() {
        try {
            stdout_thread_ = std::thread(read_worker_stdout, child_.take_stdout(), std::ref(stdout_));
            stderr_thread_ = std::thread(read_worker_stderr, child_.take_stderr(), std::ref(lines_));
        } catch (const std::system_error& e) {
            return fail(os_error_text(e.code().value()));
        }
        return {};
    }

    os::RunningChild& child() { return child_; }
    LineChannel& lines() { return lines_; }

    void join_stderr() {
        if (stderr_thread_.joinable()) stderr_thread_.join();
    }
    StdoutCapture& join_stdout() {
        if (stdout_thread_.joinable()) stdout_thread_.join();
        return stdout_;
    }

private:
    os::RunningChild child_;
    LineChannel lines_;
    StdoutCapture stdout_;
    std::thread stdout_thread_;
    std::thread stderr_thread_;
};

// The input not yet taken by the child; the pipe is closed once all of it is, which marks its end.
class PendingInput {
public:
    PendingInput(os::PipeWriter writer, std::string bytes) : writer_(std::move(writer)), bytes_(std::move(bytes)) {
        if (bytes_.empty()) writer_.close();
    }
    bool done() const { return offset_ == bytes_.size(); }

    // Writes what the pipe takes now: whether the child took any, or the errno of a failure.
    Result<bool> write() {
        if (done()) return false;
        const os::PipeWriter::Written written = writer_.write_some(std::string_view(bytes_).substr(offset_));
        if (written.error != 0) return fail(SEND_PREFIX + os_error_text(written.error));
        offset_ += written.bytes;
        if (done()) {
            writer_.close();
            bytes_ = std::string();
            offset_ = 0;
        }
        return written.bytes > 0;
    }
    // Waits one poll interval, or less when the pipe has room for more.
    void wait() const {
        if (done()) std::this_thread::sleep_for(WORKER_POLL_INTERVAL);
        else writer_.wait_writable(WORKER_POLL_INTERVAL);
    }

private:
    os::PipeWriter writer_;
    std::string bytes_;
    std::size_t offset_ = 0;
};

WatchOutcome failed(std::string text, bool stopped = false) {
    WatchOutcome outcome;
    outcome.stopped = stopped;
    outcome.error = std::move(text);
    return outcome;
}

}  // namespace

std::string idle_timeout_text(std::chrono::milliseconds limit) {
    return "délai de l’outil bureautique dépassé (" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s sans progression)";
}

std::string total_timeout_text(std::chrono::milliseconds limit) {
    return "délai de l’outil bureautique dépassé (plus de " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count() / 60) + " min)";
}

std::optional<std::string> WatchLimits::stop_text(WatchClock::time_point last_activity) const {
    if (is_cancelled(cancel)) return OFFICE_CANCELLED_TEXT;
    const WatchClock::time_point now = WatchClock::now();
    if (now - last_activity >= idle_limit) return idle_timeout_text(idle_limit);
    if (now - start >= total_limit) return total_timeout_text(total_limit);
    return std::nullopt;
}

WatchOutcome run_watched_child(const os::ChildSpec& spec, std::string input, const WatchLimits& limits,
                               const std::function<void(const std::string&)>& on_stderr_line,
                               std::optional<std::uint64_t> address_space_limit) {
    auto started = os::RunningChild::start(spec);
    if (!started.ok()) return failed(START_PREFIX + started.error());
    ChildRun run(std::move(started).value());
    if (address_space_limit) {
        // Before the child is given any input, so nothing it reads runs without the cap.
        if (auto limited = run.child().limit_address_space(*address_space_limit); !limited.ok())
            return failed(START_PREFIX + limited.error());
    }
    auto writer = os::PipeWriter::open(run.child().take_stdin());
    if (!writer.ok()) return failed(SEND_PREFIX + writer.error());
    PendingInput pending(std::move(writer).value(), std::move(input));
    if (auto readers = run.start_readers(); !readers.ok()) return failed(START_PREFIX + readers.error());

    WatchClock::time_point last_activity = WatchClock::now();
    WatchOutcome outcome;
    for (;;) {
        for (std::string& line : run.lines().take_all()) {
            last_activity = WatchClock::now();
            if (on_stderr_line) on_stderr_line(line);
        }
        auto took = pending.write();
        if (!took.ok()) return failed(took.error());
        if (*took) last_activity = WatchClock::now();
        auto state = run.child().try_wait();
        if (!state.ok()) return failed(state.error());
        if (*state) {
            // A child gone before it took its whole input: the request never reached it whole.
            if (!pending.done()) {
                auto last = pending.write();
                if (!last.ok()) return failed(last.error());
            }
            outcome.status = **state;
            break;
        }
        if (auto stop = limits.stop_text(last_activity)) return failed(*stop, true);
        pending.wait();
    }

    run.join_stderr();
    for (std::string& line : run.lines().take_all())
        if (on_stderr_line) on_stderr_line(line);
    StdoutCapture& output = run.join_stdout();
    if (output.error != 0) return failed(READ_PREFIX + os_error_text(output.error));
    if (!output.finished) return failed("lecture de la sortie de l’outil bureautique interrompue");
    outcome.exited = true;
    outcome.output = std::move(output.bytes);
    return outcome;
}

}  // namespace orvel
