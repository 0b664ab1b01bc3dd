/* The bytes a remote desktop host sends on a channel connection, from the
 * first: the link header and link reply (error code, key, capabilities),
 * the 4-byte link result, then messages framed with the 6-byte or the
 * 18-byte header (the latter with sub-message lists), as a real channel of
 * a running session reads them over loopback TCP.
 *
 * Input: byte 0 picks the channel type (display, inputs or cursor); the
 * rest is what the host sends. When the input reaches past the key field
 * of a link reply (stream offsets 20 to 181) the harness puts its own
 * RSA-1024 public key there, so that the client can send its ticket and
 * the result and messages are read. The host sends the bytes, hangs up and
 * reads until the client hangs up too; then the channel must have closed
 * (the session says "tavro-channel-close") before the next input. The
 * host's waits outlast libFuzzer's time-out signal (fuzz-socket.h). */
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../fuzz-socket.h"
#include "tavro-channel.h"
#include "tavro-mainloop.h"
#include "tavro-session.h"

namespace {

constexpr int kWaitMs = 20000; /* a client that stays this long is hung (generous: fuzzing runs beside other work) */
constexpr size_t kKeyOffset = 20;
constexpr size_t kKeySize = 162;
constexpr int kTypes[3] = {TAVRO_CHANNEL_TYPE_DISPLAY, TAVRO_CHANNEL_TYPE_INPUTS, TAVRO_CHANNEL_TYPE_CURSOR};

struct Harness {
    int listen_fd = -1;
    TavroSession *session = nullptr;
    std::vector<uint8_t> key;
    GMutex lock;
    GCond closed_cond;
    int closed = 0; /* channels closed so far, under lock */
};

Harness g;

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

void on_channel_close(TavroSession *, TavroChannel *, gpointer)
{
    g_mutex_lock(&g.lock);
    g.closed++;
    g_cond_broadcast(&g.closed_cond);
    g_mutex_unlock(&g.lock);
}

void connect_channel(gpointer data)
{
    TavroChannel *channel = tavro_channel_new(g.session, GPOINTER_TO_INT(data), 0);
    if (!channel || !tavro_channel_connect(channel))
        abort();
}

void noop(gpointer)
{
}

std::vector<uint8_t> make_key()
{
    EVP_PKEY *pkey = EVP_RSA_gen(1024);
    unsigned char *der = nullptr;
    int n = pkey ? i2d_PUBKEY(pkey, &der) : -1;
    if (n != static_cast<int>(kKeySize))
        abort();
    std::vector<uint8_t> key(der, der + n);
    OPENSSL_free(der);
    EVP_PKEY_free(pkey);
    return key;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    g_mutex_init(&g.lock);
    g_cond_init(&g.closed_cond);
    g.key = make_key();

    g.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(g.listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(g.listen_fd, 8) != 0 ||
        ::getsockname(g.listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        abort();
    const std::string port = std::to_string(ntohs(addr.sin_port));

    g.session = tavro_session_new();
    g_object_set(g.session, "host", "127.0.0.1", "port", port.c_str(), "password", "fuzz", NULL);
    g_signal_connect(g.session, "tavro-channel-close", G_CALLBACK(on_channel_close), nullptr);
    tavro_session_thread_start(g.session);
    tavro_mainloop_call_sync(tavro_session_get_mainloop(g.session), noop, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> stream(data + 1, data + size);
    if (stream.size() >= kKeyOffset + kKeySize)
        memcpy(stream.data() + kKeyOffset, g.key.data(), kKeySize);

    g_mutex_lock(&g.lock);
    const int closed_before = g.closed;
    g_mutex_unlock(&g.lock);
    tavro_mainloop_post_job(tavro_session_get_mainloop(g.session), connect_channel,
                            GINT_TO_POINTER(kTypes[data[0] % 3]), nullptr);
    if (!tavro::fuzz::wait_readable(g.listen_fd, tavro::fuzz::deadline_after(kWaitMs)))
        abort(); /* the channel never connected */
    int fd = tavro::fuzz::accept_ready(g.listen_fd);
    if (fd < 0)
        abort();
    tavro::fuzz::send_all(fd, stream.data(), stream.size()); /* short when the client hung up first */
    ::shutdown(fd, SHUT_WR);
    if (!tavro::fuzz::drain_until_hangup(fd, tavro::fuzz::deadline_after(kWaitMs)))
        abort(); /* the client never hung up */
    ::close(fd);

    gint64 deadline = g_get_monotonic_time() + kWaitMs * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock(&g.lock);
    while (g.closed == closed_before)
        if (!g_cond_wait_until(&g.closed_cond, &g.lock, deadline))
            abort(); /* a connection that ended without its channel closing */
    g_mutex_unlock(&g.lock);
    return 0;
}
