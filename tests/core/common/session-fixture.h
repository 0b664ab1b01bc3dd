/* A session with its loop thread running, pointed at the loopback test
 * host, and helpers to run code on the loop and wait for conditions. */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "channel-fixture.h"
#include "tavro-session.h"
#include "tavro-test-host.h"

namespace tavro::test {

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Sets the session up (properties may be set by prepare) and starts its
     * loop thread; SetUp calls it unless start_in_setup_ is false. */
    void start(const std::function<void(TavroSession *)> &prepare = nullptr);
    void on_loop(const std::function<void()> &f);

public:
    static bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout);
    /* Closes the session and waits for "disconnected". */

protected:
    bool close_and_wait();

    testhost::Host host_;
    TavroSession *session_ = nullptr;
    std::atomic<int> disconnected_{0};
    bool start_in_setup_ = true;
    bool started_ = false;
};

} // namespace tavro::test
