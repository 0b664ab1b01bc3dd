/*
 * Lets the classroom tests drive a real session loop and see what it reports. LoopSession runs a
 * session on its own thread and holds a reference until that loop has ended. A box made by add_box
 * calls the static Events functions on the loop thread; they store each event under the mutex and
 * wake the test, which waits in Events::wait. UdpSocket and TcpClient are blocking sockets used
 * from the test's thread as the far side, so the Events and the LoopSession have to outlive the
 * boxes that use them.
 */
#include "classroom-fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include "test-time.h"

namespace tavro::classroom::test {

LoopSession::LoopSession()
{
    session_ = tavro_session_new();
    g_object_ref(session_); /* the loop thread owns the creating reference */
    // Connected before the thread starts, so an early end can't be missed. The plus sign turns the
    // lambda into the plain function pointer that G_CALLBACK casts.
    g_signal_connect(session_, "disconnected", G_CALLBACK(+[](TavroSession *, gpointer self) {
                         auto *s = static_cast<LoopSession *>(self);
                         std::lock_guard<std::mutex> guard(s->mu_);
                         s->disconnected_ = true;
                         s->cv_.notify_all();
                     }),
                     this);
    tavro_session_thread_start(session_);
    std::atomic<bool> ran{false};
    /* Waits for a job to run on the loop thread, so that later calls are
     * not run inline on the caller's thread. */
    tavro_mainloop_call_on_loop(
        tavro_session_get_mainloop(session_),
        [](gpointer data) { static_cast<std::atomic<bool> *>(data)->store(true); }, &ran, nullptr);
    // Stays false if the job had not run by the time the call returned. The fixture asserts on it
    // before it makes a container.
    running_ = ran.load();
}

// The wait keeps this object alive until the loop has reported its end, because the signal handler
// writes to its members. The test's own reference is dropped after that.
LoopSession::~LoopSession()
{
    tavro_session_close(session_);
    {
        std::unique_lock<std::mutex> lock(mu_);
        EXPECT_TRUE(cv_.wait_for(lock, 10s, [this] { return disconnected_; })) << "session did not end";
    }
    g_object_unref(session_);
}

// pred runs with mu held and so must read the fields directly: message_count() or message() inside
// it would lock the same mutex again and hang. A condition that already holds returns at once.
bool Events::wait(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, tavro::test::failure_bound(timeout), pred);
}

size_t Events::message_count()
{
    std::lock_guard<std::mutex> guard(mu);
    return messages.size();
}

// An index past the end gives an empty message, which looks the same as a received empty one; wait
// for the count first.
Bytes Events::message(size_t i)
{
    std::lock_guard<std::mutex> guard(mu);
    return i < messages.size() ? messages[i] : Bytes();
}

namespace {

// The common path of the callbacks: f changes the record under the lock, then the waiting test is
// woken to check its condition. self has to be the Events pointer that was given to the box.
template <typename F> void record(gpointer self, F f)
{
    auto *e = static_cast<Events *>(self);
    std::lock_guard<std::mutex> guard(e->mu);
    f(*e);
    e->cv.notify_all();
}

} // namespace

void Events::on_data(gpointer self, const guint8 *data, gsize size)
{
    // The bytes are copied, so the record does not depend on the box's buffer after the callback
    // returns.
    record(self, [&](Events &e) { e.messages.emplace_back(data, data + size); });
}
void Events::on_new_client(gpointer self, const char *, guint32 conn_id)
{
    record(self, [&](Events &e) { e.new_clients.push_back(conn_id); });
}
void Events::on_connected(gpointer self, const char *, guint32 conn_id)
{
    record(self, [&](Events &e) { e.connected.push_back(conn_id); });
}
void Events::on_connect_failed(gpointer self, guint32 conn_id)
{
    record(self, [&](Events &e) { e.connect_failed.push_back(conn_id); });
}
void Events::on_error(gpointer self, guint32 conn_id)
{
    record(self, [&](Events &e) { e.errors.push_back(conn_id); });
}
void Events::on_closed(gpointer self, guint32 conn_id)
{
    record(self, [&](Events &e) { e.closed.push_back(conn_id); });
}
void Events::on_write_done(gpointer self, guint32 conn_id, gsize size)
{
    record(self, [&](Events &e) { e.writes.emplace_back(conn_id, size); });
}

int add_box(TavroElectronicClassrooms *classrooms, Events *events, const char *host, int port,
            int network_type)
{
    // Filled by position. The connect-failed, error and closed callbacks have one signature, so
    // swapping them would still compile and would put events into the wrong list.
    const TavroToolBoxCallbacks callbacks = {Events::on_new_client, Events::on_connected,
                                             Events::on_connect_failed, Events::on_write_done,
                                             Events::on_error, Events::on_closed};
    return tavro_electronic_classrooms_add_tool_box_with_callbacks(classrooms, Events::on_data, events,
                                                                   g_strdup(host), port, network_type, &callbacks,
                                                                   -1);
}

// Binds to port 0, which makes the kernel choose, and reads the choice back. The socket is closed
// again before the return, so another process could take the port before the test does. Gives -1
// if the bind fails.
int free_port(const char *address, bool udp)
{
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

UdpSocket::UdpSocket(const char *address, int port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Asks for 8 MiB so that a burst of pieces fits; the kernel may grant less.
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << address << ":" << port;
}

UdpSocket::~UdpSocket()
{
    close(fd_);
}

bool UdpSocket::receive(Bytes *out, std::chrono::milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    // Larger than the biggest UDP payload, so no datagram is cut. An empty datagram gives true
    // with an empty out.
    out->resize(65536);
    ssize_t n = recv(fd_, out->data(), out->size(), 0);
    if (n < 0)
        return false;
    out->resize(static_cast<size_t>(n));
    return true;
}

void UdpSocket::send_to(const char *address, int port, const Bytes &data)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

TcpClient::TcpClient(const char *address, int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

TcpClient::~TcpClient()
{
    close(fd_);
}

void TcpClient::send(const Bytes &data)
{
    // Without MSG_NOSIGNAL, writing to a connection the other side has closed would raise SIGPIPE
    // and end the whole test program instead of failing one check.
    EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

bool TcpClient::read(size_t n, Bytes *out, std::chrono::milliseconds timeout)
{
    out->clear();
    // One deadline for the whole read, so a peer that sends byte by byte can't extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out->size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        uint8_t chunk[65536];
        // Takes no more than is still wanted. Bytes of the next message stay in the socket for the
        // next read.
        ssize_t got = recv(fd_, chunk, std::min(sizeof chunk, n - out->size()), 0);
        if (got <= 0)
            return false;
        out->insert(out->end(), chunk, chunk + got);
    }
    return true;
}

Bytes pattern(size_t size, uint32_t seed)
{
    Bytes b(size);
    // The same seed gives the same bytes each time. The added 1 keeps seed 0 away from x = 0, a
    // state the shifts below can't leave and which would give only zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(x);
    }
    return b;
}

} // namespace tavro::classroom::test
