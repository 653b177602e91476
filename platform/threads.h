// Work run beside the caller. On a machine that cannot start a thread the
// work runs in the caller instead; the result is the same, only later.
#pragma once

#include <functional>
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

}  // namespace platform
