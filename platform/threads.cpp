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

}  // namespace platform
