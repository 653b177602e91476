#include "platform/threads.h"

#include <system_error>

namespace platform {

BackgroundTask::BackgroundTask(std::function<void()> work) {
    try {
        thread_ = std::thread(work);
    } catch (const std::system_error&) {
        work();  // no thread to be had: do it now
    }
}

void BackgroundTask::Wait() {
    if (thread_.joinable()) thread_.join();
}

void RowProgress::Publish(int rows) {
    {
        // Under the lock, so a waiter between its check and its sleep cannot
        // miss the change.
        std::lock_guard<std::mutex> lock(mutex_);
        done_.store(rows, std::memory_order_release);
    }
    changed_.notify_all();
}

void RowProgress::WaitFor(int rows) const {
    if (Done() >= rows) return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return Done() >= rows; });
}

}  // namespace platform
