#pragma once
// The cancel flag of an office request: set by another thread (the indexing job's cancel, a
// logout), read without a lock by whoever does the work.
#include <atomic>
#include <memory>

namespace orvel {

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(); }

}  // namespace orvel
