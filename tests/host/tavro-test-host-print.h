/* The test host's printing side: the guest's messages of the printer relay,
 * the data proxies and cloud printing, and loopback peers on the client's
 * side of them: a TCP "printer" that records what it is sent and TCP and
 * UDP echo servers.
 *
 * Threads: each peer runs one thread of its own, joined by its destructor;
 * its accessors take its lock and may be called from any thread. */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro-test-host.h"

namespace tavro::testhost {

/* Printer data (data type 1): {host length, port, connection id, host, data}. */
Bytes printer_data_payload(uint32_t connection_id, const std::string &host, uint16_t port, const Bytes &data);
/* Data-proxy control record: 8 words, then the data. */
Bytes proxy_payload(uint32_t id, uint32_t operation, uint32_t protocol, uint32_t address, uint32_t port,
                    uint32_t source_ip, uint32_t source_port, const Bytes &data = {});
/* Cloud-printer message: {0, kind, subtype, word3, word4, length}, payload. */
Bytes cloud_printer_message(uint32_t kind, uint32_t subtype, uint32_t word3, uint32_t word4, const Bytes &payload);

/* Host program commands of the printing side (see AgentScript):
 *   printer-data ID PORT SPLIT TEXT   TEXT as printer data of connection ID to
 *                                     127.0.0.1:PORT, cut in pieces of SPLIT
 *   printer-end ID                    disconnect connection ID once sent
 *   printer-fill ID HOST PORT MB      MB MiB of pattern bytes as printer data
 *                                     of connection ID to HOST:PORT (64 KiB a
 *                                     message); prints "printer-filled ID"
 *   data-hold / data-release          the guest stops reading its data channel
 *                                     / reads it again ("data held" / "data
 *                                     released")
 *   printer-sink ID                   the printer answers (type 2) of ID are
 *                                     counted and hashed instead of printed
 *   printer-sink-report ID            prints "printer-sink ID BYTES HASH"
 *                                     (FNV-1a 32 of the bytes, in order) */
bool print_command(Host &host, const std::string &name, std::istream &args);
/* The data channel's reader waits here while the data is held. */
void print_data_gate_wait();
/* True when a data message of the guest's was taken by a printer sink. */
bool print_data_sink(uint32_t type, const Bytes &payload);

/* A loopback listener that accepts connections one after the
 * other, records every byte and, once answer() was called, writes that
 * answer to the current connection. */
class LoopbackPrinter {
public:
    /* address: a loopback address such as "127.0.0.2" */
    explicit LoopbackPrinter(const char *address = "127.0.0.1");
    ~LoopbackPrinter();
    uint16_t port() const { return port_; }
    Bytes received();
    size_t received_size();
    int accepted();
    void answer(const Bytes &bytes);
    /* Bytes of the answer the current connection has taken so far. */
    size_t answered();
    /* Waits until `count` connections have ended; false on time-out. */
    bool wait_closed(int count, std::chrono::milliseconds timeout);

private:
    void run();
    int listen_fd_ = -1, wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    Bytes received_;
    Bytes answer_;
    int closed_ = 0, accepted_ = 0;
    size_t answered_ = 0; /* mu_ */
    std::thread thread_;
};

/* Echo server on the numeric IPv4 address (127.0.0.1 unless given): TCP
 * (stream) or UDP (datagram). */
class EchoServer {
public:
    explicit EchoServer(bool udp, const char *address = "127.0.0.1");
    ~EchoServer();
    uint16_t port() const { return port_; }

private:
    void run();
    bool udp_;
    int fd_ = -1, wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace tavro::testhost
