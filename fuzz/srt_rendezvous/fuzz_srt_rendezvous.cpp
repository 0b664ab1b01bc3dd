/* Sends random datagrams to the SRT stack where the rendezvous and legacy
 * handshake readers meet them.
 *
 * Input: byte 0 modulo 2 picks the target.
 *  0: a rendezvous socket that is connecting (not blocking) to the peer.
 *     The rest is up to four datagrams, each after a 2-byte big-endian
 *     length. The destination socket id of a datagram is the socket's own
 *     when its lowest bit is set, else 0; a record cookie of 0xC00C1E is
 *     replaced by the socket's own cookie (a draw). After each datagram the
 *     peer waits for the socket's next request or its end.
 *  1: a connection that a listener accepted through the legacy handshake.
 *     The rest is one control packet that is sent as an SRT message (type
 *     0x7FFF, the subtype and payload as given) to that connection; an
 *     induction request to the listener behind it (same receive worker)
 *     shows that it was handled.
 *
 * The peer is a plain UDP socket speaking handshakes by hand. */
#include <arpa/inet.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "api_guard.h"
#include "logging.h"
#include "srt.h"
#include "fuzz_peer.h"

namespace {

constexpr uint32_t kDrawCookie = 0xC00C1E;

using namespace srtfuzz;

bool isHandshakeTo(const std::vector<uint8_t>& d, uint32_t id)
{
    return d.size() >= 16 + 48 && get32(d, 0) == 0x80000000u && get32(d, 12) == id;
}

/* A handshake to id; false after the time-out or at a shutdown (which is
 * how a legacy caller is refused). */
bool awaitHandshake(const Peer& peer, std::vector<uint8_t>& w_reply, uint32_t id)
{
    while (peer.awaitAny(w_reply, kWaitMs, [] { return false; })) {
        if (isHandshakeTo(w_reply, id))
            return true;
        if (w_reply.size() >= 16 && get32(w_reply, 0) == 0x80050000u && get32(w_reply, 12) == 0)
            return false;
    }
    return false;
}

int localPort(SRTSOCKET s)
{
    sockaddr_in sa{};
    int len = sizeof sa;
    srt_getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

struct Harness {
    SRTSOCKET listener = SRT_INVALID_SOCK;
    int port = 0;
    SRTSOCKET anchor = SRT_INVALID_SOCK; /* keeps one multiplexer for the rendezvous sockets */
    int rdvPort = 0;
    Peer peer;
    uint32_t nextPeerId = 0x100;

    Harness()
    {
        srt_startup();
        if (!getenv("FUZZ_SRT_LOG"))
            srt_setloghandler(nullptr, [](void*, int, const char*, int, const char*, const char*) {});
        /* A step failure a transport thread would swallow ends the process,
         * so that it is reported with its input. */
        srt::setAbortOnStepFailure(true);
        refresh();
    }

    /* The collector's reconnect rule breaks every socket once none has seen
     * an ACK for 15 s (which a silent peer never sends): the listener and
     * the anchor are made anew then. */
    void refresh()
    {
        if (listener == SRT_INVALID_SOCK || srt_getsockstate(listener) != SRTS_LISTENING) {
            srt_close(listener);
            listener = srt_create_socket();
            const bool no = false;
            srt_setsockflag(listener, SRTO_RECVSYNC, &no, sizeof no);
            srt_setsockflag(listener, SRTO_REQUIREENCRYPTION, &no, sizeof no);
            small(listener);
            sockaddr_in sa = loopback(0);
            if (srt_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
                srt_listen(listener, 64) != 0)
                abort();
            port = localPort(listener);
        }
        if (anchor == SRT_INVALID_SOCK || srt_getsockstate(anchor) != SRTS_OPENED) {
            srt_close(anchor);
            anchor = srt_create_socket();
            sockaddr_in sa = loopback(0);
            if (srt_bind(anchor, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
                abort();
            rdvPort = localPort(anchor);
        }
    }

    /* Small buffers: every connection allocates them. */
    static void small(SRTSOCKET s)
    {
        for (int opt : {SRTO_FC, SRTO_SNDBUF, SRTO_RCVBUF}) {
            const int value = opt == SRTO_FC ? 64 : 64 * 1500;
            srt_setsockflag(s, opt, &value, sizeof value);
        }
    }

    /* The listener's cookie; false when it no longer listens. */
    bool induce(uint32_t id, uint32_t& w_cookie)
    {
        peer.send(port, handshake(0, record(4, 2, 1, id, 0)));
        std::vector<uint8_t> reply;
        if (!awaitHandshake(peer, reply, id)) {
            if (srt_getsockstate(listener) != SRTS_LISTENING)
                return false;
            fprintf(stderr, "the listener stopped answering\n");
            abort();
        }
        w_cookie = get32(reply, 16 + 28);
        return true;
    }

    void toLegacyConnection(std::vector<uint8_t>& b)
    {
        const uint32_t id = nextPeerId++;
        uint32_t cookie = 0;
        if (!induce(id, cookie))
            return;
        peer.send(port, handshake(0, record(4, 2, -1, id, cookie)));
        std::vector<uint8_t> reply;
        /* A refusal is no fault here: the reconnect rule may have broken the
         * listener, or closed sockets awaiting collection hold every id. */
        if (!awaitHandshake(peer, reply, id) || int32_t(get32(reply, 16 + 20)) != -1)
            return;
        const uint32_t conn = get32(reply, 16 + 24);
        put32(b, 0, 0xFFFF0000u | (get32(b, 0) & 0xFFFF));
        put32(b, 12, conn);
        peer.send(port, b);
        induce(nextPeerId++, cookie);
        for (SRTSOCKET s; (s = srt_accept(listener, nullptr, nullptr)) != SRT_INVALID_SOCK;)
            srt_close(s);
    }

    void toRendezvous(const uint8_t* data, size_t size)
    {
        const SRTSOCKET s = srt_create_socket();
        const bool yes = true, no = false;
        srt_setsockflag(s, SRTO_RENDEZVOUSMODE, &yes, sizeof yes);
        srt_setsockflag(s, SRTO_RECVSYNC, &no, sizeof no);
        small(s);
        sockaddr_in sa = loopback(rdvPort);
        sockaddr_in to = loopback(peer.port());
        if (srt_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            srt_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            srt_close(s);
            return;
        }
        const int sport = rdvPort;
        auto ended = [s] { return srt_getsockstate(s) != SRTS_CONNECTING; };
        std::vector<uint8_t> wave;
        while (peer.awaitAny(wave, kWaitMs, ended))
            if (isHandshakeTo(wave, 0) || (wave.size() >= 16 + 48 && get32(wave, 0) == 0x80000000u))
                break;
        if (wave.size() < 16 + 48) {
            fprintf(stderr, "the rendezvous socket sent no wave\n");
            abort();
        }
        const uint32_t ownCookie = get32(wave, 16 + 28);
        for (int n = 0; n < 4 && size >= 2; n++) {
            size_t len = size_t(data[0]) << 8 | data[1];
            data += 2;
            size -= 2;
            len = len < size ? len : size;
            std::vector<uint8_t> d(data, data + len);
            data += len;
            size -= len;
            if (d.size() < 16)
                d.resize(16);
            put32(d, 12, (get32(d, 12) & 1) ? uint32_t(s) : 0);
            if (d.size() >= 16 + 48 && get32(d, 16 + 28) == kDrawCookie)
                put32(d, 16 + 28, ownCookie);
            peer.send(sport, d);
            std::vector<uint8_t> next;
            if (!peer.awaitAny(next, 300, ended))
                break;
        }
        srt_close(s);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness* harness = new Harness; /* lives as long as the process */
    if (size < 1)
        return 0;
    harness->refresh();
    if (data[0] % 2 == 0) {
        harness->toRendezvous(data + 1, size - 1);
    } else {
        std::vector<uint8_t> b(data + 1, data + size);
        if (b.size() < 16)
            b.resize(16);
        harness->toLegacyConnection(b);
    }
    return 0;
}
