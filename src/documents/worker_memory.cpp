/*
 * Hands out shares of one memory budget and blocks callers until theirs fits. A reservation adds
 * to a mutex-guarded total, and its destructor gives the bytes back through release, which wakes
 * the waiters. The program-wide budget is sized once, from the machine's memory and the control
 * group's limit.
 */
#include "documents/worker_memory.hpp"

#include <algorithm>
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
    // The test that reserved_ is within capacity_ keeps the subtraction from wrapping: with a
    // capacity of 6 and a lone oversized reservation of 8, 6 - 8 would become huge and let
    // everyone in.
    while (!fits()) {
        if (is_cancelled(cancel)) return std::nullopt;
        // The wait gives up the mutex, so release can get in. It is timed because setting the
        // cancel flag does not notify freed_.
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
    // Waiters ask for different sizes, so all of them test again; waking a single one could pick
    // one that still does not fit.
    freed_.notify_all();
}

std::uint64_t usable_memory_bytes(std::uint64_t physical, std::optional<std::uint64_t> group_limit) {
    if (!group_limit) return physical;
    return physical == 0 ? *group_limit : std::min(physical, *group_limit);
}

WorkerMemoryBudget& office_worker_memory() {
    // With 16 GiB of physical memory and a group limit of 8 GiB, the budget is 8 / 4 * 3 = 6 GiB.
    // Dividing first keeps the product from overflowing. When neither figure is known the capacity
    // is 0, and reservations of any size go one at a time.
    static WorkerMemoryBudget budget(usable_memory_bytes(os::physical_memory_bytes(), os::cgroup_memory_limit_bytes()) /
                                     WORKER_MEMORY_SHARE_DENOMINATOR * WORKER_MEMORY_SHARE_NUMERATOR);
    return budget;
}

}  // namespace orvel
