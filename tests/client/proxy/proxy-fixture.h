/* A client context whose session loop runs on its own thread, for the
 * proxy tests. */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "proxy-loop-context.h"
#include "tavro-far-network.h"
#include "tavro-types.h"

namespace tavro::proxytest {

/* Polls pred until it holds or the time is up. */
bool poll_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

/* The far network's runs, shared with the other tests that need one. */
using testnet::rerun_in_far_network;
using testnet::rerun_isolated;
using testnet::run_argv;

/* python3's http.server on 127.0.0.1 serving a directory; stopped and
 * reaped when it goes. */
class HttpServer {
public:
    HttpServer() = default;
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    /* Starts serving dir on the numeric address host; true once it
     * accepts connections. */
    bool start(const std::string &dir, const std::string &host = "127.0.0.1");
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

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
