// An auto-reset event: a wait that finds it set clears it. The same on every
// platform, over a mutex and a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace probelink {

class AutoResetEvent {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            signalled_ = true;
        }
        cv_.notify_one();
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }

    bool is_set() {
        std::lock_guard<std::mutex> lock(mutex_);
        return signalled_;
    }

    // True when the event was set by the deadline; the wait then clears it.
    template <class Clock, class Duration>
    bool wait_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [this] { return signalled_; })) return false;
        signalled_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

}  // namespace probelink
