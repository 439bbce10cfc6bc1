#pragma once
// The memory that office workers running at once may take together. Each worker is capped at
// OFFICE_WORKER_MEMORY_LIMIT of address space; a batch read or an indexing run starts several, so
// each worker first reserves its cap against one budget for the whole program and waits while
// the workers already running hold too much of it. A worker whose cap exceeds the whole budget
// still runs, alone.
//
// Threads: any thread may reserve; a reservation is released by its destructor, on any thread.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "documents/cancel_flag.hpp"

namespace orvel {

// The share of the program's memory (usable_memory_bytes) that running workers may reserve
// together: three quarters, the rest left to the program, its window and the system. A worker's
// cap is address space, which its resident memory never exceeds, so the workers together stay
// well within it.
inline constexpr std::uint64_t WORKER_MEMORY_SHARE_NUMERATOR = 3;
inline constexpr std::uint64_t WORKER_MEMORY_SHARE_DENOMINATOR = 4;

class WorkerMemoryBudget {
public:
    explicit WorkerMemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
    WorkerMemoryBudget(const WorkerMemoryBudget&) = delete;
    WorkerMemoryBudget& operator=(const WorkerMemoryBudget&) = delete;

    // Bytes held until it is destroyed.
    class Reservation {
    public:
        Reservation(WorkerMemoryBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
        Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
            other.budget_ = nullptr;
        }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation() {
            if (budget_) budget_->release(bytes_);
        }

    private:
        WorkerMemoryBudget* budget_;
        std::uint64_t bytes_;
    };

    // Waits until `bytes` fit beside what is reserved (or nothing is reserved), then reserves
    // them; nothing when the cancel flag is set while waiting.
    std::optional<Reservation> reserve(std::uint64_t bytes, const CancelFlag& cancel = {});

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t reserved() const;

private:
    void release(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t reserved_ = 0;
};

// The memory the program may have: the machine's physical memory, or its control group's limit
// when that is smaller; whichever is known when only one is (0 when neither is).
std::uint64_t usable_memory_bytes(std::uint64_t physical, std::optional<std::uint64_t> group_limit);

// The program's one budget: that share of the memory it may have.
WorkerMemoryBudget& office_worker_memory();

}  // namespace orvel
