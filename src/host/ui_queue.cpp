#include "host/ui_queue.hpp"

#include <glib.h>

#include <deque>
#include <mutex>

namespace orvel::host {

namespace {

std::mutex queue_mutex;
std::deque<std::function<void()>> queue;
bool drain_scheduled = false;

// One idle source drains the whole queue in order; jobs posted while it runs wait for the next
// drain, so a job never starves the main loop.
gboolean drain_queue(gpointer) {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(queue_mutex);
        jobs.swap(queue);
        drain_scheduled = false;
    }
    for (auto& job : jobs) job();
    return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_ui(std::function<void()> job) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(job));
    if (!drain_scheduled) {
        drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
    }
}

}  // namespace orvel::host
