// Manual steady clock for the SRT tests.
#pragma once

#include <atomic>

#include "sync.h"

// Replaces the steady clock's source while an instance lives. The time is static, so instances
// share it and only one should exist at once.
class FakeClock {
public:
    FakeClock() { now_ = 1000000000; srt::sync::SteadyClock::setSource(&FakeClock::read); }
    ~FakeClock() { srt::sync::SteadyClock::setSource(nullptr); }
    void advanceUs(int64_t us) { now_ += us; }
    void setUs(int64_t us) { now_ = us; }
    static int64_t nowUs() { return now_; }

private:
    static int64_t read() { return now_; }
    static inline std::atomic<int64_t> now_{0};
};
