/* Time bounds of the tests. A wait of a second or more is a bound that only a
 * failing test reaches; sanitizers and a loaded machine make the passing case
 * several times slower, so such bounds are stretched by the factor in
 * TAVRO_TEST_WAIT_SCALE (1 to 20, default 1; scripts/test sets it). Shorter
 * windows are often waits for something that must NOT happen and stay as
 * they are. (TAVRO_TEST_TIME_SCALE is another thing: it scales the client's
 * own timers.) */
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace tavro::test {

inline int time_scale()
{
    static const int scale = [] {
        const char *text = std::getenv("TAVRO_TEST_WAIT_SCALE");
        const int v = text ? std::atoi(text) : 1;
        return v < 1 ? 1 : v > 20 ? 20 : v;
    }();
    return scale;
}

inline std::chrono::milliseconds failure_bound(std::chrono::milliseconds timeout)
{
    return timeout >= std::chrono::seconds(1) ? timeout * time_scale() : timeout;
}

inline int failure_bound_ms(int timeout_ms)
{
    return timeout_ms >= 1000 ? timeout_ms * time_scale() : timeout_ms;
}

/* Polls pred every 2 ms until it holds (true) or failure_bound(timeout) has
 * passed (false). */
inline bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + failure_bound(timeout);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace tavro::test
