#pragma once
// The times the fake platform stamps on what it stores (created_at, updated_at), as a real
// platform gives them: the wall clock, in seconds since the epoch. Two stamps made in the same
// instant, or across a step back of the system clock, still come out in the order they were made
// (a millisecond apart), since lists are sorted on them.
namespace orvel::test_peers {

double seconds_since_epoch();

class PlatformClock {
public:
    // Not locked: the state that owns the clock calls it under its own lock.
    double stamp();

private:
    double last_ = 0;
};

}  // namespace orvel::test_peers
