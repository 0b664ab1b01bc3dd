/* Fixture of the channel tests: a running session connected to the loopback
 * test host, a recording channel type and a capture of log lines. */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-channel-msg.h"
#include "tavro-channel.h"
#include "tavro-session.h"
#include "tavro-test-host.h"
#include "test-time.h"

namespace tavro::test {

using testhost::Bytes;
using namespace std::chrono_literals;

/* Runs f on the session's loop thread and returns once it has run. */
void run_on_loop(TavroSession *session, const std::function<void()> &f);
/* wait_until: tests/test-time.h */

/* Every log line of the process, for assertions on the texts. */
class LogCapture {
public:
    static void install();
    static void clear();
    static bool contains(const std::string &text);
    /* Lines holding the text. */
    static size_t count(const std::string &text);
    static std::string dump();
};

/* One message as a test channel's handler saw it on the worker. */
struct Handled {
    int type;
    Bytes body;
    std::string thread_name;
};

/* Test channel type: records every message of type 5 and 101 it handles. */
GType test_channel_get_type();
std::vector<Handled> test_channel_handled(TavroChannel *channel);
bool test_channel_wait_handled(TavroChannel *channel, size_t count, std::chrono::milliseconds timeout);

class ChannelTest : public ::testing::Test {
protected:
    ChannelTest() = default;
    explicit ChannelTest(testhost::HostOptions options) : host_(options) {}

    void SetUp() override;
    void TearDown() override;

    /* Creates a test channel of the given type and id on the loop thread and
     * connects it; the fixture keeps a reference until tear-down. */
    TavroChannel *open(int type, int id);
    /* Runs f on the session's loop thread and waits for it. */
    void on_loop(const std::function<void()> &f);
    bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout);
    /* Waits for the host side of the channel and for the client to be ready. */
    std::shared_ptr<testhost::Channel> linked(TavroChannel *channel, int type, int id);

    testhost::Host host_;
    TavroSession *session_ = nullptr;
    std::atomic<bool> disconnected_{false};
    std::vector<TavroChannel *> channels_;
};

} // namespace tavro::test
