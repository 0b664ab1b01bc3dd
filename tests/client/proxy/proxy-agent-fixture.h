/* A client context with its session loop, the reverse-proxy agent stand-in
 * recording every outgoing agent message, the event sink and the log
 * captured: the fixture of the reverse, ADB and daemon proxy tests. */
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "capture_sink.h"
#include "proxy-loop-context.h"
#include "reverse-agent.h"

namespace tavro::proxytest {

class AgentProxyTest : public CaptureSinkTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Runs a front-end command on the context and answers the "data" of
     * its reply (null when none came). The caller frees it. */
    cJSON *command(const std::string &name, const std::string &arg);
    /* Runs fn on the session loop and waits for it. */
    void on_loop(const std::function<void()> &fn);
    /* A connected TCP socket to 127.0.0.1:port, or -1. */
    static int connect_local(uint16_t port, int type = SOCK_STREAM);
    /* Reads until the peer closes or the time is up; closed tells which. */
    static std::string read_until_closed(int fd, bool *closed, int timeout_ms = 10000);
    /* Whether a port on 127.0.0.1 is free for a TCP listener now. */
    static bool port_free(uint16_t port);

    std::unique_ptr<LoopContext> loop_;
    TavroContext *context_ = nullptr;
    std::unique_ptr<ReverseAgent> agent_;
    /* A fresh temporary directory, removed after the test. */
    std::string dir_;
};

} // namespace tavro::proxytest
