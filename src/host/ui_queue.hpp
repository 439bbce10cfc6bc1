#pragma once
// One FIFO of work for the GTK main thread. Replies and events from any thread go through it, so
// an event emitted before a reply reaches the page before that reply.
#include <functional>

namespace orvel::host {

// Runs `job` on the GTK main thread after every job posted before it. Safe from any thread.
void post_to_ui(std::function<void()> job);

}  // namespace orvel::host
