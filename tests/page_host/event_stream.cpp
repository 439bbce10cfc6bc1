/*
 * Stores each emitted event as serialized text in a growing list, guarded by one mutex. Emitting
 * appends and wakes the waiting readers. Each reader copies out the frames past its own cursor,
 * then reports them as sent.
 */
#include "event_stream.hpp"

#include <algorithm>

namespace orvel::page_host {

void EventStream::emit(const std::string& event, const Json& payload) {
    Json frame = Json::object();
    frame["event"] = event;
    frame["payload"] = payload;
    std::string data = dump_json(frame);
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(data));
    }
    changed_.notify_all();
}

uint64_t EventStream::count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

uint64_t EventStream::page_cursor() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<StreamFrame> EventStream::next_frames(uint64_t cursor, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return stopped_ || frames_.size() > cursor; });
    std::vector<StreamFrame> out;
    if (stopped_) return out;
    // With cursor 2 and 4 frames, ids 3 and 4 come from indexes 2 and 3; after a timeout nothing
    // is copied.
    for (uint64_t id = cursor + 1; id <= frames_.size(); ++id) out.push_back({id, frames_[id - 1]});
    return out;
}

void EventStream::mark_sent(uint64_t id) {
    std::lock_guard lock(mutex_);
    // A late report of 5 after 7 leaves 7.
    sent_ = std::max(sent_, id);
}

void EventStream::stop() {
    {
        // Without the lock, a reader between its check and its sleep could miss the wake-up.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool EventStream::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::string event_message(const StreamFrame& frame) {
    return "id: " + std::to_string(frame.id) + "\ndata: " + frame.data + "\n\n";
}

}  // namespace orvel::page_host
