#pragma once
// The slot behind one operating-system seam (dialogs, opener, credential store): the
// implementation chosen at start-up, or a test double installed in its place.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvel::os {

template <class Service>
class ServiceSlot {
public:
    // `make_default` builds the implementation used until one is installed.
    explicit ServiceSlot(std::function<std::unique_ptr<Service>()> make_default)
        : make_default_(std::move(make_default)) {}

    Service& get() {
        std::lock_guard lock(mutex_);
        if (!current_) current_ = make_default_();
        return *current_;
    }

    void set(std::unique_ptr<Service> replacement) {
        std::lock_guard lock(mutex_);
        if (current_) retired_.push_back(std::move(current_));
        current_ = std::move(replacement);
    }

private:
    std::mutex mutex_;
    std::function<std::unique_ptr<Service>()> make_default_;
    std::unique_ptr<Service> current_;
    // Replaced implementations stay alive: a caller may still hold the reference `get` gave it.
    std::vector<std::unique_ptr<Service>> retired_;
};

}  // namespace orvel::os
