/* Sends random UDP payloads to the SRT stack as a peer on the network would:
 * to a connection accepted by a listener (its packet dispatch: data, ACK,
 * loss report, drop request, keep-alive, shutdown, link probe, handshakes
 * with extensions), or to the listener itself (induction and conclusion).
 *
 * A third target is a caller in its handshake: the datagram answers its
 * induction request (the response readers of the connecting side).
 *
 * Input: byte 0 modulo 3 picks the target (0: the connection, 1: the
 * listener, 2: a caller); the rest is the datagram. Its destination socket
 * id is set to the target's, and the cookie of a conclusion to the listener
 * is set to the current one so that the extension readers are reached. In
 * an ACK, loss report or drop request to the connection the first two
 * payload words are sequence numbers counted from the initial one of the
 * side that sent those packets.
 *
 * Everything runs in the fuzzing thread: the harness holds the
 * multiplexer's receive worker parked (CRcvQueue::fuzzHold) and hands each
 * datagram, as from a peer's address, to the fuzz build's receive hook
 * (CRcvQueue::fuzzDeliver), which handles it as the worker would the next
 * one off the socket. What the stack answers is sent before that returns;
 * the peers are plain UDP sockets that read the answers they need (the
 * listener's cookie, the accepted caller's handshake) and leave the rest.
 * The listener and the connection are made once per process, the
 * connection again when an input ended it; the sockets an input closed are
 * deleted before it returns (CUDTUnited::fuzzCollect), so that an input's
 * allocations are undone by its end unless it changed lasting state.
 *
 * The caller is kept from input to input while it still waits for the
 * answer to its induction; once a datagram has moved it on (it concluded,
 * failed or timed out) the next input gets a new one.
 */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "api.h"
#include "api_guard.h"
#include "logging.h"
#include "srt.h"
#include "fuzz_peer.h"

namespace {

constexpr uint32_t kSyncId = 0x5151; /* the peer's socket id in its sync requests */

using namespace srtfuzz;

struct Harness {
    SRTSOCKET listener = SRT_INVALID_SOCK;
    int port = 0;
    uint32_t cookie = 0; /* the listener's cookie for listenerPeer */
    Peer listenerPeer;
    Peer callerPeer;
    Peer* connPeer = nullptr;
    uint32_t connId = 0;     /* the accepted connection's socket id */
    uint32_t connPeerId = 0; /* the peer's id in it: its answers go there */
    uint32_t connIsn = 0;    /* its initial sequence number */
    uint32_t nextPeerId = 0x100;

    Harness()
    {
        srt_startup();
        srt_setloghandler(nullptr, [](void*, int, const char*, int, const char*, const char*) {});
        /* The log is dropped: a step failure a transport thread would
         * swallow ends the process instead, so that it is reported with
         * its input. */
        srt::setAbortOnStepFailure(true);
        listener = srt_create_socket();
        configure(listener);
        sockaddr_in sa = loopback(0);
        if (srt_bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || srt_listen(listener, 64) != 0)
            abort();
        hold(true);
        int len = sizeof sa;
        srt_getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        if (!induceListenerPeer())
            abort();
        connect();
    }

    /* The receive worker parked (from the start), or running again (at
     * exit, where the stack's clean-up joins it). */
    void hold(bool on)
    {
        if (!CUDTUnited::instance().fuzzHold(listener, on))
            abort();
    }

    std::chrono::steady_clock::time_point inducedAt;

    /* Non-blocking, with small buffers and flow window: every accepted
     * connection and every caller allocates them. */
    static void configure(SRTSOCKET s)
    {
        const bool no = false;
        srt_setsockflag(s, SRTO_RECVSYNC, &no, sizeof no);
        for (int opt : {SRTO_FC, SRTO_SNDBUF, SRTO_RCVBUF}) {
            const int value = opt == SRTO_FC ? 64 : 64 * 1500;
            srt_setsockflag(s, opt, &value, sizeof value);
        }
    }

    /* Asks the listener for its cookie for the peer's address (what the
     * peer was sent before, answers to inputs too, is dropped first). */
    bool induce(const Peer& peer, uint32_t& w_cookie)
    {
        peer.drain();
        deliver(peer, handshake(0, record(4, 2, 1, kSyncId, 0)));
        std::vector<uint8_t> reply;
        if (!answered(peer, reply, kSyncId))
            return false;
        w_cookie = get32(reply, 16 + 28);
        return true;
    }

    /* The handshake the stack sent the peer for id while handling the
     * datagram just delivered. */
    static bool answered(const Peer& peer, std::vector<uint8_t>& w_reply, uint32_t id)
    {
        while (peer.take(w_reply)) {
            if (w_reply.size() >= 16 + 48 && get32(w_reply, 0) == 0x80000000u && get32(w_reply, 12) == id)
                return true;
        }
        return false;
    }

    bool induceListenerPeer()
    {
        inducedAt = std::chrono::steady_clock::now();
        return induce(listenerPeer, cookie);
    }

    /* The datagram as from the peer, handled before this returns. */
    void deliver(const Peer& from, const std::vector<uint8_t>& b)
    {
        const sockaddr_in sa = loopback(from.port());
        CUDTUnited& m = CUDTUnited::instance();
        if (!m.fuzzDeliver(listener, SocketAddress(reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
                           reinterpret_cast<const char*>(b.data()), b.size())) {
            const int mux = m.muxIdOf(listener);
            fprintf(stderr, "the listener takes no datagram: state %d, multiplexer %d (%d sockets), %zu live, %zu closed\n",
                    int(srt_getsockstate(listener)), mux, m.multiplexerRefCount(mux), m.liveSocketCount(),
                    m.closedSocketCount());
            abort();
        }
    }

    void closeAccepted()
    {
        for (SRTSOCKET s; (s = srt_accept(listener, nullptr, nullptr)) != SRT_INVALID_SOCK;)
            srt_close(s);
    }

    /* A new connection from a new peer socket. A few attempts, each from
     * a new peer socket: an earlier input may have left the listener
     * refusing that one (a reason is printed for each failure). */
    void connect()
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            if (tryConnect())
                return;
        }
        fprintf(stderr, "the listener takes no new connection\n");
        abort();
    }

    bool tryConnect()
    {
        delete connPeer;
        connPeer = new Peer;
        closeAccepted();
        connId = 0;
        uint32_t connCookie = 0;
        if (!induce(*connPeer, connCookie)) {
            fprintf(stderr, "the listener did not answer an induction\n");
            return false;
        }
        /* HSREQ: version 1.4.4, TSBPD both ways, drop, NAK report, rexmit flag. */
        /* A new caller id too: the system may give the new peer socket the
         * port of an earlier one. */
        const uint32_t id = nextPeerId++;
        std::vector<uint32_t> words = record(5, 1, -1, id, connCookie);
        words.insert(words.end(), {1u << 16 | 3, 0x010404, 0x3F, 120u << 16 | 120u});
        deliver(*connPeer, handshake(0, words));
        std::vector<uint8_t> reply;
        if (!answered(*connPeer, reply, id) || int32_t(get32(reply, 16 + 20)) != -1) {
            fprintf(stderr, "the listener refused a plain caller: %d\n",
                    reply.empty() ? 0 : int32_t(get32(reply, 16 + 20)));
            return false;
        }
        const uint32_t accepted = get32(reply, 16 + 24);
        /* Take it out of the backlog (which the listener inputs empty), and
         * give it data in flight for the peer's ACKs and loss reports. */
        for (SRTSOCKET s; (s = srt_accept(listener, nullptr, nullptr)) != SRTSOCKET(accepted);) {
            if (s == SRT_INVALID_SOCK) {
                fprintf(stderr, "the accepted connection is not in the backlog (state %d)\n",
                        int(srt_getsockstate(SRTSOCKET(accepted))));
                return false;
            }
            srt_close(s);
        }
        connId = accepted;
        connPeerId = id;
        connIsn = get32(reply, 16 + 8);
        for (int i = 0; i < 2; i++)
            srt_sendmsg(SRTSOCKET(connId), "fuzz", 4, -1, 1);
        return true;
    }

    void toConnection(std::vector<uint8_t>& b)
    {
        put32(b, 12, connId);
        const uint32_t type = get32(b, 0) >> 16;
        if (type == 0x8002 || type == 0x8003 || type == 0x8007) {
            /* A drop request names the peer's own packets. */
            const uint32_t base = type == 0x8007 ? kPeerIsn : connIsn;
            for (size_t at = 16; at < 24 && at + 4 <= b.size(); at += 4) {
                const uint32_t w = get32(b, at);
                put32(b, at, (w & 0x80000000u) | ((w + base) & 0x7FFFFFFFu));
            }
        }
        deliver(*connPeer, b);
        const SRTSOCKET s = SRTSOCKET(connId);
        if (srt_getsockstate(s) != SRTS_CONNECTED) {
            srt_close(s);
            connect();
        }
    }

    SRTSOCKET caller = SRT_INVALID_SOCK;

    /* A caller bound to the listener's port (one multiplexer for all)
     * connects to callerPeer; the datagram answers its induction. */
    void toCaller(std::vector<uint8_t>& b)
    {
        if (caller == SRT_INVALID_SOCK) {
            callerPeer.drain();
            caller = srt_create_socket();
            configure(caller);
            sockaddr_in sa = loopback(port);
            sockaddr_in to = loopback(callerPeer.port());
            if (srt_bind(caller, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
                (srt_connect(caller, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
                 srt_getsockstate(caller) != SRTS_CONNECTING)) {
                dropCaller();
                return;
            }
        }
        put32(b, 12, uint32_t(caller));
        deliver(callerPeer, b);
        if (srt_getsockstate(caller) != SRTS_CONNECTING || callerMovedOn())
            dropCaller();
    }

    void dropCaller()
    {
        srt_close(caller);
        caller = SRT_INVALID_SOCK;
    }

    /* Whether the caller sent anything but its induction request: what it
     * sent went out before the datagram's turn ended. */
    bool callerMovedOn() const
    {
        std::vector<uint8_t> sent;
        bool moved = false;
        while (callerPeer.take(sent))
            moved = moved || sent.size() < 16 + 48 || get32(sent, 0) != 0x80000000u || get32(sent, 16 + 20) != 1;
        return moved;
    }

    void toListener(std::vector<uint8_t>& b)
    {
        put32(b, 12, 0);
        if (b.size() >= 16 + 48 && get32(b, 0) == 0x80000000u && int32_t(get32(b, 16 + 20)) == -1)
            put32(b, 16 + 28, cookie);
        /* A fresh caller id each time, so that every conclusion is new. */
        if (b.size() >= 16 + 48)
            put32(b, 16 + 24, nextPeerId++);
        deliver(listenerPeer, b);
        /* The cookie changes with time; the one before is still taken. */
        if (std::chrono::steady_clock::now() - inducedAt > std::chrono::seconds(20) && !induceListenerPeer()) {
            fprintf(stderr, "the listener stopped answering\n");
            abort();
        }
        closeAccepted();
    }
};

Harness* harness;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harness = new Harness; /* lives as long as the process */
    atexit([] { harness->hold(false); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> b(data + 1, data + size);
    if (b.size() < 16)
        b.resize(16);
    switch (data[0] % 3) {
    case 0:
        harness->toConnection(b);
        break;
    case 1:
        harness->toListener(b);
        break;
    default:
        harness->toCaller(b);
        break;
    }
    CUDTUnited::instance().fuzzCollect(harness->listener);
    return 0;
}
