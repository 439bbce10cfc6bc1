#pragma once
// The cancel flag of an office request: set by another thread (the indexing job's cancel, a
// logout, the « Arrêter » of a chat turn), read without a lock by whoever does the work.
#include <atomic>
#include <memory>

namespace orvel {

using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(); }

// A flag owned elsewhere (a chat turn's), seen as a CancelFlag without being owned: valid for as
// long as its owner lives, which must outlast the work it is handed to. Null gives no flag.
inline CancelFlag borrowed_cancel_flag(const std::atomic<bool>* flag) { return CancelFlag(CancelFlag(), flag); }

}  // namespace orvel
