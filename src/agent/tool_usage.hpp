#pragma once
// The per-turn bookkeeping of the tools that the model may call only a limited number of times:
// what each one has already served, and the turn-wide record of refused calls and withdrawn tools.
// Created empty for each user turn and dropped when it ends; touched only by the turn's worker.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace orvel {

// One tool's requests already served this turn.
struct ToolUsage {
    std::set<std::string> seen;  // the keys of the requests already counted (normalised query...)
    uint64_t calls = 0;          // every counted call, refused by the limit or not
    uint64_t empty_results = 0;  // calls whose answer held nothing
};

// The turn-wide refusal record.
struct ToolRefusals {
    std::set<std::string> exhausted_tools;  // names no longer offered to the model this turn
    uint64_t refused_calls = 0;             // repeats and calls over a tool's limit
    uint64_t calls_after_limit = 0;    // model calls made once refused_calls reached the limit
};

// Counts one call of a limited tool under its key and gives its refusal, if any: `repeated` when
// the key was counted already (an empty key never repeats), `over_limit` once the calls pass
// `limit`. A refused call is also counted in `refusals`.
inline std::optional<std::string> refusal_of_call(ToolUsage& usage, ToolRefusals& refusals, const std::string& key,
                                                  uint64_t limit, std::string repeated, std::string over_limit) {
    std::optional<std::string> refusal;
    if (!key.empty() && usage.seen.count(key)) {
        refusal = std::move(repeated);
    } else {
        if (!key.empty()) usage.seen.insert(key);
        ++usage.calls;
        if (usage.calls > limit) refusal = std::move(over_limit);
    }
    if (refusal) ++refusals.refused_calls;
    return refusal;
}

}  // namespace orvel
