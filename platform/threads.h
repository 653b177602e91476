// Work run beside the caller, and a count of finished rows that one thread
// raises while another waits on it. On a machine that cannot start a thread
// the work runs in the caller instead; the result is the same, only later.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class BackgroundTask {
public:
    // Starts `work` on a thread of its own, or runs it now when none can be
    // started.
    explicit BackgroundTask(std::function<void()> work);
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;
    ~BackgroundTask() { Wait(); }

    // Returns once the work has finished.
    void Wait();

private:
    std::thread thread_;
};

// Rows [0, Done()) of a picture are complete. Raised by the thread filling
// it, read by the thread consuming it (a writer encoding a straightened
// photo while its rows are still being turned).
class RowProgress {
public:
    explicit RowProgress(int done = 0) : done_(done) {}
    RowProgress(const RowProgress&) = delete;
    RowProgress& operator=(const RowProgress&) = delete;

    int Done() const { return done_.load(std::memory_order_acquire); }
    // Everything written to rows below `rows` becomes visible to waiters.
    void Publish(int rows);
    // Returns once at least `rows` rows are complete.
    void WaitFor(int rows) const;

private:
    std::atomic<int> done_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

}  // namespace platform
