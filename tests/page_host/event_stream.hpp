#pragma once
// The page host's event stream: every event the core emits, numbered from 1, kept for the
// browser's event source. A page connects, receives the events after its starting point, and
// resumes after the last one it saw when the browser reconnects.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "shell/runtime.hpp"

namespace orvel::page_host {

struct StreamFrame {
    uint64_t id;
    std::string data;  // {"event": <name>, "payload": <json>} on one line
};

class EventStream : public EventSink {
public:
    void emit(const std::string& event, const Json& payload) override;

    // How many events were emitted so far (the id of the last one).
    uint64_t count() const;

    // Where a newly served page starts: after the last event already sent to a page, so that
    // events emitted while no page listened reach the next one.
    uint64_t page_cursor() const;

    // The frames after `cursor`; waits up to `timeout` for one when there is none yet. Returns
    // nothing at once once the stream is stopped.
    std::vector<StreamFrame> next_frames(uint64_t cursor, std::chrono::milliseconds timeout);

    // Records that a page received the events up to `id`.
    void mark_sent(uint64_t id);

    // Wakes every waiting connection for good (shutdown).
    void stop();
    bool stopped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> frames_;  // frame of event id i at index i - 1
    uint64_t sent_ = 0;
    bool stopped_ = false;
};

// One server-sent-events message: one numbered event.
std::string event_message(const StreamFrame& frame);

}  // namespace orvel::page_host
