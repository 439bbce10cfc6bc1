#pragma once
// An opener that only remembers what it was asked to open: for tests and the test page host.
// It can stand in for the browser: a callback receives each address given to `open_url`.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/opener.hpp"

namespace orvel::os {

struct OpenRequest {
    std::string kind;    // "path", "url" or "reveal"
    std::string target;
    bool operator==(const OpenRequest&) const = default;
};

class RecordingOpener : public Opener {
public:
    // `on_open_url` runs on the caller's thread, after the request is recorded.
    explicit RecordingOpener(std::function<void(const std::string& url)> on_open_url = {});

    Status open_path(const std::string& path) override;
    Status open_url(const std::string& url) override;
    Status reveal_in_folder(const std::string& path) override;

    std::vector<OpenRequest> opened() const;
    void set_on_open_url(std::function<void(const std::string& url)> on_open_url);
    // Every later request is still recorded but answers this error (nothing: success again).
    void set_failure(std::optional<std::string> error_text);

private:
    Status record(const std::string& kind, const std::string& target);

    mutable std::mutex mutex_;
    std::vector<OpenRequest> opened_;
    std::function<void(const std::string&)> on_open_url_;
    std::optional<std::string> failure_;
};

}  // namespace orvel::os
