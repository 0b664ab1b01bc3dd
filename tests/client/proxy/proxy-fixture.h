/* A client context whose session loop runs on its own thread, for the
 * proxy tests. */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proxy-loop-context.h"
#include "tavro-types.h"

namespace tavro::proxytest {

class ProxyLoopTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Runs fn on the session loop and waits for it. */
    void on_loop(const std::function<void()> &fn);
    /* Polls pred on the test thread until it holds or the time is up. */
    static bool wait_until(const std::function<bool()> &pred,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    /* Runs a program (argv, no shell); returns its exit status and output. */
    static int run_program(const std::vector<std::string> &argv, std::string *out, std::string *err = nullptr);

    std::unique_ptr<LoopContext> loop_;
    TavroContext *context_ = nullptr;
};

} // namespace tavro::proxytest
