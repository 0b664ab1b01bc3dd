// The SRT library's clock run faster than real time, for tests whose
// time-outs would make them slow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "sync.h"

namespace srttest {

// Time of the library from the moment of creation: real time x factor. The
// library's time never steps back: keep it to the end of the test.
class ScaledClock {
public:
    explicit ScaledClock(int64_t factor)
    {
        s_factor = factor;
        s_origin = realUs();
        s_base = srt::sync::SteadyClock::now().sinceEpoch();
        srt::sync::SteadyClock::setSource(&ScaledClock::read);
    }
    ~ScaledClock() { srt::sync::SteadyClock::setSource(nullptr); }
    ScaledClock(const ScaledClock&) = delete;
    ScaledClock& operator=(const ScaledClock&) = delete;

private:
    static int64_t realUs()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static int64_t read() { return s_base + (realUs() - s_origin) * s_factor; }
    static inline std::atomic<int64_t> s_factor{1}, s_origin{0}, s_base{0};
};

} // namespace srttest
