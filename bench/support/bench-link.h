/* A loopback link for the channel benchmarks: a session with one port
 * channel that counts the data messages its worker handles, linked to a
 * test host over plain TCP or TLS. */
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "bench-session.h"
#include "tavro-session.h"
#include "tavro-test-host-srt.h"
#include "tavro-test-host.h"

namespace tavro::bench {

/* Logs as the client does at its default level, into a temporary
 * directory, so that the benchmark output stays readable. */
void quiet_logs();

/* Wire bytes of `batch` data messages, each with a body of `body_size`. */
testhost::Bytes message_block(size_t body_size, int batch);

class Link {
public:
    explicit Link(bool tls);
    /* Over the weak-network transport: the host's channels relayed from an
     * SRT port, `loss_percent` of the datagrams dropped (seeded). */
    static std::unique_ptr<Link> over_srt(double loss_percent);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    /* The host's end of the channel; null when it did not link. */
    std::shared_ptr<testhost::Channel> host_channel() const { return host_channel_; }

    /* Each iteration sends `block` from the host and waits until the worker
     * has handled the `batch` messages of the block sent `in_flight` - 1
     * iterations before (1: of this one; more keeps the stream going as a
     * streaming anchor's does). The last blocks are waited for before it
     * returns. */
    void pump(benchmark::State &state, const testhost::Bytes &block, int batch, int in_flight = 1);

    /* Retransmitted packets of the SRT relay's connections so far. */
    int64_t srt_retransmitted() const { return relay_ ? relay_->stats().retransmitted : 0; }

private:
    Link(bool tls, double srt_loss);
    testhost::Host host_;
    std::unique_ptr<testhost::SrtRelay> relay_;
    BenchSession session_;
    TavroChannel *channel_ = nullptr;
    std::shared_ptr<testhost::Channel> host_channel_;
};

} // namespace tavro::bench
