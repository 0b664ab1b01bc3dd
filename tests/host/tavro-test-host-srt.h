/* The test host's weak-network port: an SRT listener (our own SRT stack,
 * file preset, the FEC filter the client asks for) whose every accepted
 * connection is relayed byte for byte to the host's own TCP port, so that
 * the channels served over SRT are exactly those served over TCP. An
 * optional seeded loss drops that share of the datagrams the host sends
 * (the SRT channel's loss hook), so a run can show a lossy link. The other
 * loss, fec_loss_every, drops every data packet whose sequence number is a
 * multiple of it and its retransmissions for half a second: a lossy link
 * whose losses the client's erasure code repairs, whatever the timing of
 * the machine (a retransmission never overtakes the repair).
 *
 * A connection whose transport URL begins "udp://" (the unreliable
 * channel's datagram connect) is not relayed: the client's UDP side channel
 * takes its port over, so the host answers it as the server does, with
 * bare datagrams (raw-datagram mode). Each side-channel datagram is printed
 * ("udp datagram type T length N"), a ping (type 3) is answered with a
 * pong (type 4, "udp pong"). The SRT stack turns every whole word of a
 * datagram's payload to host order on the way in and to network order on
 * the way out; the host undoes both, so that the client reads its
 * little-endian header as it sent it.
 *
 * With detect_peer the listener answers link detection as the server does:
 * it announces a version above 1.4.4 (so the prober probes) and answers
 * every reply a link probe asks for, unless answer_probes(false) holds the
 * replies back (a test that orders sessions before a verdict).
 *
 * Threads: one accept thread plus two pump threads per connection, all
 * joined by stop() (also run by the destructor). stats() may be called from
 * any thread. */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testhost {

struct SrtRelayOptions {
    uint16_t srt_port = 0;  /* 0: any free port */
    uint16_t tcp_port = 0;  /* the host's own port on 127.0.0.1 */
    double loss_percent = 0; /* share of outgoing datagrams dropped */
    uint64_t loss_seed = 1;
    int fec_loss_every = 0; /* 0: none */
    bool detect_peer = false;
};

struct SrtRelayStats {
    int64_t sent = 0, received = 0, retransmitted = 0, receive_loss = 0;
    int64_t send_loss = 0; /* losses the client reported */
    uint64_t dropped = 0; /* datagrams the loss hook dropped */
};

class SrtRelay {
public:
    explicit SrtRelay(SrtRelayOptions options);
    ~SrtRelay();
    SrtRelay(const SrtRelay &) = delete;
    SrtRelay &operator=(const SrtRelay &) = delete;

    /* False when the listener could not be set up. */
    bool ok() const { return listener_ >= 0; }
    uint16_t port() const { return port_; }
    /* Totals over every connection accepted so far. */
    SrtRelayStats stats() const;
    /* With detect_peer: whether link probes get their replies. */
    void answer_probes(bool on);
    /* From now on every datagram the relay's SRT side sends is lost: to
     * the client the host no longer acknowledges anything. */
    void stall();
    void stop();

private:
    struct Link;
    void accept_loop();

    SrtRelayOptions options_;
    int listener_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Link>> links_;
    SrtRelayStats closed_totals_;
    std::thread accept_thread_;
};

} // namespace tavro::testhost
