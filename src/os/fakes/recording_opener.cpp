/*
 * Logs every request under a mutex, then answers success or the configured error. The three open
 * methods share record, and open_url also passes the address to a callback, though only when the
 * request succeeded.
 */
#include "os/fakes/recording_opener.hpp"

#include <utility>

namespace orvel::os {

RecordingOpener::RecordingOpener(std::function<void(const std::string& url)> on_open_url)
    : on_open_url_(std::move(on_open_url)) {}

Status RecordingOpener::open_path(const std::string& path) { return record("path", path); }

Status RecordingOpener::open_url(const std::string& url) {
    Status status = record("url", url);
    std::function<void(const std::string&)> callback;
    {
        // The callback is copied under the lock but called after its release, so it may use this
        // opener, for example opened(), without deadlocking on the non-recursive mutex.
        std::lock_guard lock(mutex_);
        callback = on_open_url_;
    }
    if (status.ok() && callback) callback(url);
    return status;
}

Status RecordingOpener::reveal_in_folder(const std::string& path) { return record("reveal", path); }

std::vector<OpenRequest> RecordingOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void RecordingOpener::set_on_open_url(std::function<void(const std::string& url)> on_open_url) {
    std::lock_guard lock(mutex_);
    on_open_url_ = std::move(on_open_url);
}

void RecordingOpener::set_failure(std::optional<std::string> error_text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error_text);
}

Status RecordingOpener::record(const std::string& kind, const std::string& target) {
    std::lock_guard lock(mutex_);
    opened_.push_back({kind, target});
    if (failure_) return fail(*failure_);
    return {};
}

}  // namespace orvel::os
