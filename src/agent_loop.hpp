#pragma once
// One chat turn as a loop of model calls and tool calls.
#include <atomic>

namespace orvel {

struct AgentContext;  // what the turns of one project work from

// The cancel flag of one chat turn; two flags are told apart by identity.
struct TurnCancel {
    std::atomic<bool> cancelled{false};
};

}  // namespace orvel
