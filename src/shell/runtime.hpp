#pragma once
// The command runtime: one command thread that runs synchronous commands one at a time in arrival
// order, and a pool of blocking workers for asynchronous commands and every other waiting work.
// Neither is the GTK main thread, so the window keeps painting while a platform request waits.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/events.hpp"

namespace orvel {

class Runtime {
public:
    explicit Runtime(size_t max_workers = 64);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs on the command thread, after every job queued before it.
    void run_serial(std::function<void()> job);
    // Runs on a blocking worker; an idle worker is reused, else a new one starts (up to the cap,
    // then the job waits for a free worker).
    void spawn_blocking(std::function<void()> job);

private:
    void serial_loop();
    void worker_loop();

    std::mutex mutex_;
    std::condition_variable serial_cv_, worker_cv_;
    std::deque<std::function<void()>> serial_jobs_, pool_jobs_;
    std::thread serial_thread_;
    std::vector<std::thread> workers_;
    size_t idle_workers_ = 0;
    size_t max_workers_;
    bool stopping_ = false;
};

}  // namespace orvel
