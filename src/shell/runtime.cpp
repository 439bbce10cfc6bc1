/*
 * Runs queued jobs either on one serial thread or on workers started as needed. One mutex guards
 * both queues, the idle count and the stop flag; it is released while a job runs, so a job may
 * queue others. Destruction waits for running jobs and drops those not yet started.
 */
#include "shell/runtime.hpp"

#include <cstdio>
#include <exception>

namespace orvel {

namespace {
// A job never lets an exception escape into a thread body: that would end the process.
void run_guarded(std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[orvel-deskapp] tâche interrompue : %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[orvel-deskapp] tâche interrompue\n");
    }
}
}  // namespace

// Zero becomes one: with no worker allowed, pool jobs would wait forever.
Runtime::Runtime(size_t max_workers) : max_workers_(max_workers ? max_workers : 1) {
    serial_thread_ = std::thread([this] { serial_loop(); });
}

Runtime::~Runtime() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a thread about to wait cannot miss the wake-up.
        stopping_ = true;
    }
    serial_cv_.notify_all();
    worker_cv_.notify_all();
    if (serial_thread_.joinable()) serial_thread_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
}

void Runtime::run_serial(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        serial_jobs_.push_back(std::move(job));
    }
    serial_cv_.notify_one();
}

void Runtime::spawn_blocking(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    pool_jobs_.push_back(std::move(job));
    // A woken worker counts as idle until it runs again, so jobs are weighed against idle workers:
    // one idle and two queued starts another.
    if (idle_workers_ < pool_jobs_.size() && workers_.size() < max_workers_)
        workers_.emplace_back([this] { worker_loop(); });
    else
        worker_cv_.notify_one();
}

void Runtime::serial_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        serial_cv_.wait(lock, [this] { return stopping_ || !serial_jobs_.empty(); });
        if (stopping_) return;
        auto job = std::move(serial_jobs_.front());
        serial_jobs_.pop_front();
        lock.unlock();
        run_guarded(job);
        lock.lock();
    }
}

void Runtime::worker_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_workers_;
        worker_cv_.wait(lock, [this] { return stopping_ || !pool_jobs_.empty(); });
        --idle_workers_;
        if (stopping_) return;
        auto job = std::move(pool_jobs_.front());
        pool_jobs_.pop_front();
        lock.unlock();
        run_guarded(job);
        lock.lock();
    }
}

}  // namespace orvel
