/* Helpers of the classroom tests: a session whose loop thread runs (in
 * the network namespace of the thread that makes it), a recorder of the
 * tool box callbacks, and plain sockets for the far side. */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-electronic-classrooms.h"
#include "tavro-session.h"

namespace tavro::classroom::test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

class LoopSession {
public:
    LoopSession();
    ~LoopSession();
    LoopSession(const LoopSession &) = delete;
    LoopSession &operator=(const LoopSession &) = delete;

    TavroSession *get() const { return session_; }
    bool running() const { return running_; }

private:
    TavroSession *session_ = nullptr;
    bool running_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    bool disconnected_ = false;
};

/* Everything the callbacks of a box reported, in order. */
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Bytes> messages;
    std::vector<guint32> new_clients, connected, connect_failed, errors, closed;
    std::vector<std::pair<guint32, gsize>> writes;

    /* Waits (bounded) until pred holds under the lock. */
    bool wait(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 5000ms);
    size_t message_count();
    /* A copy of message i, taken under the lock (messages may still arrive). */
    Bytes message(size_t i);

    static void on_data(gpointer self, const guint8 *data, gsize size);
    static void on_new_client(gpointer self, const char *peer, guint32 conn_id);
    static void on_connected(gpointer self, const char *peer, guint32 conn_id);
    static void on_connect_failed(gpointer self, guint32 conn_id);
    static void on_error(gpointer self, guint32 conn_id);
    static void on_closed(gpointer self, guint32 conn_id);
    static void on_write_done(gpointer self, guint32 conn_id, gsize size);
};

/* Adds a box to the container with every callback going to events. */
int add_box(TavroElectronicClassrooms *classrooms, Events *events, const char *host, int port,
            int network_type);

/* A port that was free a moment ago on that address (TCP or UDP). */
int free_port(const char *address, bool udp);

/* A plain UDP socket bound to address:port with SO_REUSEADDR. */
class UdpSocket {
public:
    UdpSocket(const char *address, int port);
    ~UdpSocket();
    /* The next datagram, or false when none comes within the time-out. */
    bool receive(Bytes *out, std::chrono::milliseconds timeout = 2000ms);
    void send_to(const char *address, int port, const Bytes &data);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

/* A plain TCP client. */
class TcpClient {
public:
    TcpClient(const char *address, int port);
    ~TcpClient();
    bool connected() const { return ok_; }
    void send(const Bytes &data);
    /* Reads exactly n bytes (false on time-out or end). */
    bool read(size_t n, Bytes *out, std::chrono::milliseconds timeout = 2000ms);

private:
    int fd_ = -1;
    bool ok_ = false;
};

Bytes pattern(size_t size, uint32_t seed);

/* A value read from a listener box on its loop. */
template <typename T>
T on_box_loop(TavroSession *session, TavroTunnelToolBox *box, T (*read)(TavroTunnelToolBox *))
{
    struct Call {
        TavroTunnelToolBox *box;
        T (*read)(TavroTunnelToolBox *);
        T value{};
    } call{box, read};
    tavro_mainloop_call_sync(
        tavro_session_get_mainloop(session),
        [](gpointer data) {
            auto *c = static_cast<Call *>(data);
            c->value = c->read(c->box);
        },
        &call, nullptr);
    return call.value;
}

} // namespace tavro::classroom::test
