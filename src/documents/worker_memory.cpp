#include "documents/worker_memory.hpp"

#include <chrono>

#include "os/system_info.hpp"

namespace orvel {

namespace {

// How often a waiting reservation looks at its cancel flag.
constexpr std::chrono::milliseconds CANCEL_POLL{25};

}  // namespace

std::optional<WorkerMemoryBudget::Reservation> WorkerMemoryBudget::reserve(std::uint64_t bytes,
                                                                           const CancelFlag& cancel) {
    std::unique_lock lock(mutex_);
    // Nothing reserved: the request runs even when it alone exceeds the budget.
    auto fits = [&] { return reserved_ == 0 || (reserved_ <= capacity_ && bytes <= capacity_ - reserved_); };
    while (!fits()) {
        if (is_cancelled(cancel)) return std::nullopt;
        freed_.wait_for(lock, CANCEL_POLL);
    }
    if (is_cancelled(cancel)) return std::nullopt;
    reserved_ += bytes;
    return std::optional<Reservation>(std::in_place, *this, bytes);
}

std::uint64_t WorkerMemoryBudget::reserved() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

void WorkerMemoryBudget::release(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        reserved_ -= bytes;
    }
    freed_.notify_all();
}

WorkerMemoryBudget& office_worker_memory() {
    static WorkerMemoryBudget budget(os::physical_memory_bytes() / WORKER_MEMORY_SHARE_DENOMINATOR *
                                     WORKER_MEMORY_SHARE_NUMERATOR);
    return budget;
}

}  // namespace orvel
