#pragma once
// A value behind its own lock. The lock is held only to copy a value out, store one in, or take
// one out; `with` exists for the few places that must hold it across a step.
#include <mutex>
#include <utility>

namespace orvel {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Takes the value out, leaving a default (empty) one.
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace orvel
