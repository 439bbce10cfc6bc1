#pragma once
#include <string>

#include "base/json.hpp"

namespace orvel {

// Where the core's events go: the window's page, or the test host's event stream. Events are
// delivered in the order they are emitted, and before any reply sent after them.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(const std::string& event, const Json& payload) = 0;
};

}  // namespace orvel
