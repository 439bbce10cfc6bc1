#pragma once
// One chat turn as a loop of model calls and tool calls.
#include <atomic>
#include <string>

namespace orvel {

// What the turns of one project work from; cached between the turns of the open project.
struct AgentContext {
    std::string session_id;
};

// The cancel flag of one chat turn; two flags are told apart by identity.
struct TurnCancel {
    std::atomic<bool> cancelled{false};
};

}  // namespace orvel
