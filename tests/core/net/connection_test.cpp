/* Base connection on a running event loop against plain loopback sockets. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tavro-base-connection.h"
#include "test-time.h"

using namespace std::chrono_literals;

namespace {

// Callback counts, written on the loop thread and polled by the test thread, hence atomic. They
// are global because the class callbacks receive no user data.
struct Events {
    std::atomic<int> connected{0}, data{0}, shutdown{0}, error{0}, closed{0};
    std::atomic<int> error_status{0};
} g_events;

/* One listening socket (IPv4 or IPv6 loopback) that accepts one peer. */
struct Listener {
    // -1 marks a socket that is not open; the destructor closes only the others.
    int fd = -1;
    int peer = -1;
    uint16_t port = 0;
    explicit Listener(int family)
    {
        fd = socket(family, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        // The port was left at 0, so the system picks a free one and getsockname reads it back. On
        // failure, such as a machine without IPv6 loopback, fd stays -1 for the test to check.
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(fd, 4) < 0) {
            close(fd);
            fd = -1;
            return;
        }
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    // Blocks until a client has connected; the backlog holds a connection that was made before
    // this call.
    void accept_peer() { peer = accept(fd, nullptr, nullptr); }
    ~Listener()
    {
        if (peer >= 0)
            close(peer);
        if (fd >= 0)
            close(fd);
    }
};

// Runs the event loop on its own thread. Tests reach connections through on_loop and watch the
// results through wait.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_events.connected = g_events.data = g_events.shutdown = g_events.error = g_events.closed = 0;
        // The handlers go into the class structure, not into one object, so every base connection
        // reports to g_events without further setup.
        auto *klass = static_cast<TavroBaseConnectionClass *>(g_type_class_ref(TAVRO_TYPE_BASE_CONNECTION));
        klass->connected = [](TavroBaseConnection *) { g_events.connected++; };
        klass->data_received = [](TavroBaseConnection *) { g_events.data++; };
        klass->shutdown = [](TavroBaseConnection *) { g_events.shutdown++; };
        klass->error = [](TavroBaseConnection *, int status) {
            // Stored before the count goes up, so a test that sees the error count also sees its
            // status.
            g_events.error_status = status;
            g_events.error++;
        };
        klass->closed = [](TavroBaseConnection *) { g_events.closed++; };
        g_type_class_unref(klass);
        loop_ = tavro_mainloop_new(nullptr);
        ASSERT_NE(loop_, nullptr);
        thread_ = std::thread([l = loop_] { tavro_mainloop_run(l); });
        std::atomic<bool> running{false};
        // A job that ran proves that the loop is turning before a test relies on it.
        tavro_mainloop_post_job(
            loop_, [](gpointer d) { static_cast<std::atomic<bool> *>(d)->store(true); }, &running, nullptr);
        ASSERT_TRUE(wait([&] { return running.load(); }));
    }

    void TearDown() override
    {
        // The loop must be closed first: join returns only after tavro_mainloop_run has ended.
        tavro_mainloop_close(loop_);
        thread_.join();
    }

    // Returns after the job has run, so the function and what it captures by reference may live on
    // the caller's stack. The const_cast only fits the untyped argument; the job casts back to
    // const.
    void on_loop(const std::function<void()> &f)
    {
        tavro_mainloop_call_sync(
            loop_, [](gpointer d) { (*static_cast<const std::function<void()> *>(d))(); },
            const_cast<std::function<void()> *>(&f), nullptr);
    }

    // Polls every 2 ms and returns false at the deadline. The predicate runs on the test thread,
    // so it reads atomics or goes through on_loop itself.
    static bool wait(const std::function<bool()> &pred)
    {
        auto deadline = std::chrono::steady_clock::now() + tavro::test::failure_bound(5s);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Returns once the connect has been started, not completed; callers wait for the connected or
    // error count.
    TavroBaseConnection *connect_to(const char *host, uint16_t port)
    {
        TavroBaseConnection *conn = tavro_base_connection_new();
        on_loop([&] {
            tavro_base_connection_open_host(loop_, conn, host, port, 64);
            tavro_base_connection_connect(conn);
        });
        return conn;
    }

    // Waits for exactly one closed event, so a test that destroys a second connection must zero
    // the count in between.
    void destroy(TavroBaseConnection *conn)
    {
        on_loop([&] { tavro_base_connection_destroy(conn); });
        ASSERT_TRUE(wait([] { return g_events.closed.load() == 1; }));
    }

    TavroMainloop *loop_ = nullptr;
    std::thread thread_;
};

TEST_F(ConnectionTest, ReadHandsOverWholePiecesOnly)
{
    Listener l(AF_INET);
    TavroBaseConnection *conn = connect_to("127.0.0.1", l.port);
    l.accept_peer();
    ASSERT_TRUE(wait([] { return g_events.connected.load() == 1; }));
    ASSERT_EQ(send(l.peer, "abc", 3, 0), 3);
    ASSERT_TRUE(wait([] { return g_events.data.load() >= 1; }));
    char out[8] = {};
    int count = 0;
    int rc = -2;
    // Three of five bytes are there: the read returns 0 and keeps them for the next try.
    on_loop([&] { rc = tavro_base_connection_read(conn, out, 5, &count); });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(send(l.peer, "de", 2, 0), 2);
    // Repeated because "de" may still be on its way; the result is 1 only when all five bytes can
    // be handed over together.
    ASSERT_TRUE(wait([&] {
        on_loop([&] { rc = tavro_base_connection_read(conn, out, 5, &count); });
        return rc == 1;
    }));
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(out, 5), "abcde");
    on_loop([&] { rc = tavro_base_connection_read(conn, out, 0, &count); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(tavro_base_connection_get_total_read_bytes(conn), 5u);

    /* A peer that hangs up ends in shutdown. */
    close(l.peer);
    // Keeps the destructor from closing the same descriptor number a second time.
    l.peer = -1;
    EXPECT_TRUE(wait([] { return g_events.shutdown.load() == 1; }));
    destroy(conn);
}

TEST_F(ConnectionTest, DestroyTwiceClosesOnceAndLaterWritesAreDropped)
{
    Listener l(AF_INET);
    TavroBaseConnection *conn = connect_to("127.0.0.1", l.port);
    l.accept_peer();
    ASSERT_TRUE(wait([] { return g_events.connected.load() == 1; }));
    // Keeps the object alive for the checks that follow its destruction.
    g_object_ref(conn);
    // One job for all three calls, so the loop cannot finish the close between them.
    on_loop([&] {
        tavro_base_connection_destroy(conn);
        tavro_base_connection_destroy(conn);
        tavro_base_connection_write(conn, "x", 1);
    });
    /* The handle's close drops the reference handed to it. */
    ASSERT_TRUE(wait([&] { return g_atomic_int_get(&G_OBJECT(conn)->ref_count) == 1; }));
    // The closed callback comes with the last reference: the count is 0 while the test holds one
    // and 1 right after the unref.
    EXPECT_EQ(g_events.closed.load(), 0);
    EXPECT_EQ(tavro_base_connection_get_total_write_bytes(conn), 0u);
    g_object_unref(conn);
    EXPECT_EQ(g_events.closed.load(), 1);
}

TEST_F(ConnectionTest, AddressForms)
{
    /* IPv6 literal. */
    Listener l6(AF_INET6);
    // Without IPv6 loopback this half is skipped.
    if (l6.fd >= 0) {
        TavroBaseConnection *conn = connect_to("::1", l6.port);
        l6.accept_peer();
        EXPECT_TRUE(wait([] { return g_events.connected.load() == 1; }));
        destroy(conn);
        // Lets the second destroy below wait for its own event.
        g_events.closed = 0;
    }
    /* A name is not resolved: the connect fails at its start. */
    TavroBaseConnection *conn = connect_to("localhost", 1);
    EXPECT_TRUE(wait([] { return g_events.error.load() == 1; }));
    // The failure arrives through the error callback as a libuv status.
    EXPECT_EQ(g_events.error_status.load(), UV_EINVAL);
    destroy(conn);
}

} // namespace
