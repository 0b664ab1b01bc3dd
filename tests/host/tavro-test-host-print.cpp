/* The test host's printing side: guest messages and loopback peers. */
#include "tavro-test-host-print.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "tavro-test-host-agent.h"

namespace tavro::testhost {

Bytes printer_data_payload(uint32_t connection_id, const std::string &host, uint16_t port, const Bytes &data)
{
    BodyWriter w;
    w.u32(static_cast<uint32_t>(host.size())).u32(port).u32(connection_id).bytes(host.data(), host.size());
    w.bytes(data);
    return w.take();
}

// The eighth word is the data length, so a record without data is 32 bytes long and ends in a zero
// word.
Bytes proxy_payload(uint32_t id, uint32_t operation, uint32_t protocol, uint32_t address, uint32_t port,
                    uint32_t source_ip, uint32_t source_port, const Bytes &data)
{
    BodyWriter w;
    w.u32(id).u32(operation).u32(protocol).u32(address).u32(port).u32(source_ip).u32(source_port);
    w.u32(static_cast<uint32_t>(data.size())).bytes(data);
    return w.take();
}

// The length word counts the payload alone, without the six header words before it.
Bytes cloud_printer_message(uint32_t kind, uint32_t subtype, uint32_t word3, uint32_t word4, const Bytes &payload)
{
    BodyWriter w;
    w.u32(0).u32(kind).u32(subtype).u32(word3).u32(word4).u32(static_cast<uint32_t>(payload.size()));
    w.bytes(payload);
    return w.take();
}

namespace {

/* The program's data gate and sinks (one host a process). */
std::mutex gate_mu;
std::condition_variable gate_cv;
bool gate_held = false; /* gate_mu */

struct Sink {
    uint64_t bytes = 0;
    // The FNV-1a starting value: a sink that has taken no bytes reports the hash 811c9dc5.
    uint32_t hash = 2166136261u;
};
std::mutex sink_mu;
std::map<uint32_t, Sink> sinks; /* sink_mu */

} // namespace

// Returns at once while nothing is held. The lock is dropped on return, so a later hold stops the
// reader at its next call, not in the middle of one.
void print_data_gate_wait()
{
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait(lock, [] { return !gate_held; });
}

// The payload starts with the connection id, hence the minimum of 4 bytes. False leaves the
// message to the caller.
bool print_data_sink(uint32_t type, const Bytes &payload)
{
    if (type != 2 || payload.size() < 4)
        return false;
    std::lock_guard<std::mutex> lock(sink_mu);
    // Looked up with find, since indexing the map would open a sink for every id that comes in.
    auto it = sinks.find(get_u32(payload, 0));
    if (it == sinks.end())
        return false;
    // Skips the id word. The hash carries on from the previous message, so the result does not
    // depend on how the bytes were split into messages.
    for (size_t i = 4; i < payload.size(); i++) {
        it->second.hash ^= payload[i];
        it->second.hash *= 16777619u;
    }
    it->second.bytes += payload.size() - 4;
    return true;
}

// True means that the name belongs here, even when the data channel did not link and nothing was
// sent.
bool print_command(Host &host, const std::string &name, std::istream &args)
{
    if (name == "data-hold" || name == "data-release") {
        {
            // The lock ends before the notify, so a woken reader can take it straight away.
            std::lock_guard<std::mutex> lock(gate_mu);
            gate_held = name == "data-hold";
        }
        gate_cv.notify_all();
        std::printf(name == "data-hold" ? "data held\n" : "data released\n");
        std::fflush(stdout);
        return true;
    }
    if (name == "printer-sink" || name == "printer-sink-report") {
        uint32_t id = 0;
        args >> id;
        std::lock_guard<std::mutex> lock(sink_mu);
        if (name == "printer-sink") {
            // Naming an id again starts its count and hash afresh.
            sinks[id] = Sink();
        } else {
            Sink s = sinks[id];
            std::printf("printer-sink %u %llu %08x\n", id, static_cast<unsigned long long>(s.bytes), s.hash);
            std::fflush(stdout);
        }
        return true;
    }
    // Foreign names are turned away before the wait below, which can take ten seconds.
    if (name != "printer-data" && name != "printer-end" && name != "printer-fill")
        return false;
    std::shared_ptr<Channel> data = host.wait_linked(kChannelData, 0, Millis(10000));
    if (!data || data->closed())
        return true;
    uint32_t id = 0;
    args >> id;
    if (name == "printer-end") {
        send_port_stream(*data, data_message(3, BodyWriter().u32(id).take()), 0);
        return true;
    }
    if (name == "printer-fill") {
        std::string where;
        unsigned port = 0, mb = 0;
        args >> where >> port >> mb;
        constexpr size_t kPiece = 64 << 10;
        Bytes piece(kPiece);
        // The size is widened before the shift, because 4096 MiB would already overflow 32 bits.
        // One MiB makes 16 messages of 65536 bytes, and 0 makes none.
        for (uint64_t off = 0; off < (static_cast<uint64_t>(mb) << 20) && !data->closed(); off += kPiece) {
            // Each byte follows from its offset in the whole fill, so a receiver can check it by
            // position. The shifted term changes the pattern every 4096 bytes: offset 0 gives 0,
            // offset 4096 gives 1.
            for (size_t k = 0; k < kPiece; k++)
                piece[k] = static_cast<uint8_t>((off + k) * 131 + ((off + k) >> 12));
            send_port_stream(*data, data_message(1, printer_data_payload(id, where, static_cast<uint16_t>(port), piece)),
                             0);
        }
        std::printf("printer-filled %u\n", id);
        std::fflush(stdout);
        return true;
    }
    unsigned port = 0;
    size_t split = 0;
    std::string text;
    args >> port >> split;
    // Skips the blanks after SPLIT, then takes the rest of the line, so the text may contain
    // spaces.
    std::getline(args >> std::ws, text);
    Bytes payload = printer_data_payload(id, "127.0.0.1", static_cast<uint16_t>(port), Bytes(text.begin(), text.end()));
    send_port_stream(*data, data_message(1, payload), split);
    return true;
}

namespace {

// The port stays 0 in the address, so the system picks a free one and getsockname reads it back.
// On failure the result is -1, the socket is closed and *port is left as it was.
int listen_loopback(int type, uint16_t *port, const char *address = "127.0.0.1")
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The pipe is closed after the join because the thread polls it until it ends; closing it earlier
// could hand its number to another file.
void stop_thread(int wake[2], std::thread *thread)
{
    if (wake[1] >= 0) {
        // LoopbackPrinter::run takes 1 as the order to end, and 0 as a mere wake-up.
        char c = 1;
        (void)!write(wake[1], &c, 1);
    }
    if (thread->joinable())
        thread->join();
    for (int i = 0; i < 2; i++)
        if (wake[i] >= 0)
            close(wake[i]);
}

} // namespace

LoopbackPrinter::LoopbackPrinter(const char *address)
{
    listen_fd_ = listen_loopback(SOCK_STREAM, &port_, address);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    // Started last, since run reads the sockets set above without a lock.
    thread_ = std::thread([this] { run(); });
}

LoopbackPrinter::~LoopbackPrinter()
{
    stop_thread(wake_, &thread_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

// Serves one connection at a time: the second poll slot holds the listener while there is no
// connection, and the connection otherwise. Further clients wait in the listen queue meanwhile.
void LoopbackPrinter::run()
{
    int conn = -1;
    // Offset in answer_ of the next byte to send; it goes back to 0 at each accept, so a new
    // connection gets the answer from its start.
    size_t answered = 0;
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        bool want_write;
        {
            std::lock_guard<std::mutex> lock(mu_);
            want_write = conn >= 0 && answered < answer_.size();
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn >= 0 ? conn : listen_fd_, POLLIN, 0}};
        // Asked for just while something is unsent, as an idle socket is nearly always writable
        // and poll would spin.
        if (want_write)
            fds[1].events |= POLLOUT;
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents) {
            char c = 1;
            // A 0 byte goes round the loop again, which works out want_write with the new answer.
            if (read(wake_[0], &c, 1) != 1 || c == 1)
                break;
            continue;
        }
        if (conn < 0) {
            conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> lock(mu_);
            accepted_ += conn >= 0;
            answered = 0;
            continue;
        }
        if (fds[1].revents & POLLOUT) {
            std::lock_guard<std::mutex> lock(mu_);
            // Takes what fits and does not wait, since mu_ is held here. A vanished peer gives an
            // error instead of SIGPIPE, and the receive below then ends the connection.
            ssize_t n = send(conn, answer_.data() + answered, answer_.size() - answered, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                answered += static_cast<size_t>(n);
            answered_ = answered;
        }
        // Hang-ups and errors also go through recv, so bytes still queued are recorded before the
        // end is seen.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(conn, buffer.data(), buffer.size(), 0);
            std::lock_guard<std::mutex> lock(mu_);
            if (n > 0) {
                received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
            } else {
                close(conn);
                conn = -1;
                // Counted after the last bytes were stored, so received() is complete for this
                // connection once wait_closed returns.
                closed_++;
                cv_.notify_all();
            }
        }
    }
    if (conn >= 0)
        close(conn);
}

// A copy, because run goes on appending. The bytes of successive connections follow one another in
// it.
Bytes LoopbackPrinter::received()
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

size_t LoopbackPrinter::received_size()
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
}

size_t LoopbackPrinter::answered()
{
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
}

int LoopbackPrinter::accepted()
{
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

// Counts from construction, not from the call: if two connections have already ended, waiting for
// 2 returns at once.
bool LoopbackPrinter::wait_closed(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

void LoopbackPrinter::answer(const Bytes &bytes)
{
    {
        // Stored before the wake-up byte, so the loop finds the new answer when it wakes.
        std::lock_guard<std::mutex> lock(mu_);
        answer_ = bytes;
    }
    /* Wakes the poll so that it watches for writing. */
    char c = 0;
    (void)!write(wake_[1], &c, 1);
}

EchoServer::EchoServer(bool udp, const char *address) : udp_(udp)
{
    fd_ = listen_loopback(udp ? SOCK_DGRAM : SOCK_STREAM, &port_, address);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

EchoServer::~EchoServer()
{
    stop_thread(wake_, &thread_);
    if (fd_ >= 0)
        close(fd_);
}

// The poll list is rebuilt each round: slot 0 is the wake pipe, slot 1 the server socket, and TCP
// connections start at slot 2.
void EchoServer::run()
{
    std::vector<int> conns;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        for (int c : conns)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            if (udp_) {
                sockaddr_storage from = {};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n > 0)
                    sendto(fd_, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
            } else {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    conns.push_back(c);
            }
        }
        // Walks the poll list rather than conns, so erasing from conns does not upset the loop. A
        // connection accepted just now is polled from the next round.
        for (size_t i = 2; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                for (ssize_t off = 0; off < n;) {
                    // A send may take part of the data, so it repeats until all n bytes are out or
                    // the peer fails.
                    ssize_t m = send(fds[i].fd, buffer.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                    if (m <= 0)
                        break;
                    off += m;
                }
            } else {
                close(fds[i].fd);
                conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
            }
        }
    }
    for (int c : conns)
        close(c);
}

} // namespace tavro::testhost
