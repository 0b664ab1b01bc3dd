/*
 * Carries bytes between loopback TCP clients and an SMB2 server object. One thread polls the
 * listener and the client sockets, numbers each connection and pushes what it receives to the
 * server under that number. Replies come back through send_reply(), which looks the socket up by
 * the same number in a table that lock_ guards. The server is made before that thread starts and
 * destroyed after it has ended, so run() can use it without a check.
 */
#include "smb-shim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

namespace tavro::smb::test {

SmbShim::SmbShim(std::vector<TreeInfo> trees, uint16_t port, size_t piece_size, std::string home)
    : trees_(std::move(trees)), piece_size_(piece_size)
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); /* never anything but loopback */
    a.sin_port = htons(port);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0)
        g_error("smb shim: cannot listen: %s", g_strerror(errno));
    socklen_t len = sizeof a;
    // With port 0 the kernel chose one; this reads back which.
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        g_error("smb shim: pipe");
    server_ = std::make_unique<Server>([this] { return trees_; },
                                       [this](uint32_t id, const uint8_t *d, size_t n) { send_reply(id, d, n); },
                                       "samba-io-thread", std::move(home));
    thread_ = std::thread([this] { run(); });
}

SmbShim::~SmbShim()
{
    // poll() in run() waits without a timeout, so only an event such as this byte gets it to
    // return.
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    // The order matters: run() may push to the server until it is joined, and the server may write
    // to the sockets until it is gone.
    thread_.join();
    server_.reset();
    for (auto &[id, fd] : sockets_)
        close(fd);
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

void SmbShim::send_reply(uint32_t id, const uint8_t *data, size_t size)
{
    // Held for the whole reply, so run() cannot close the socket halfway through.
    std::lock_guard<std::mutex> guard(lock_);
    auto it = sockets_.find(id);
    if (it == sockets_.end())
        return;
    // With pieces of 2000, a reply of 4500 bytes goes out as 2000, 2000 and 500.
    for (size_t at = 0; at < size; at += piece_size_) {
        size_t n = std::min(piece_size_, size - at);
        size_t done = 0;
        while (done < n) {
            // Without MSG_NOSIGNAL a client that has gone away would end the process with SIGPIPE;
            // here the rest of the reply is dropped.
            ssize_t w = send(it->second, data + at + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) {
                if (w < 0 && errno == EINTR)
                    continue;
                return;
            }
            done += static_cast<size_t>(w);
        }
    }
}

void SmbShim::run()
{
    uint32_t next_id = 100;
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
        // The first two slots are fixed, so the client in fds[i] has its id in ids[i - 2].
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        std::vector<uint32_t> ids;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto &[id, fd] : sockets_) {
                fds.push_back({fd, POLLIN, 0});
                ids.push_back(id);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> guard(lock_);
                // Ids only count up, so a late reply to a closed connection does not reach a newer
                // one.
                sockets_[next_id++] = fd;
            }
        }
        for (size_t i = 2; i < fds.size(); i++) {
            if (!fds[i].revents)
                continue;
            // A hangup or error also lands here; recv() then returns 0 or less and the connection
            // is removed.
            ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                server_->push(ids[i - 2], buffer.data(), static_cast<size_t>(n));
                continue;
            }
            std::lock_guard<std::mutex> guard(lock_);
            close(fds[i].fd);
            sockets_.erase(ids[i - 2]);
        }
    }
}

} // namespace tavro::smb::test
