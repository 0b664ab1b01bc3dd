/* Test-only stand-in for the guest agent's relay: a TCP listener on
 * 127.0.0.1 whose connections feed the SMB2 server as {connection id,
 * bytes} items (NetBIOS stream in) and whose replies go back to the
 * socket of their connection id in data-channel sized pieces.
 *
 * Threads: the constructor starts the accept/read thread; the destructor
 * stops and joins it, then stops the server. The server's I/O thread
 * writes the replies (under the socket table's lock). */
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro-smb2-server.h"

namespace tavro::smb::test {

class SmbShim {
public:
    /* trees: what the server shares; port 0 picks a free one; home: the
     * user's home folder as the server sees it. */
    explicit SmbShim(std::vector<TreeInfo> trees, uint16_t port = 0, size_t piece_size = 2000,
                     std::string home = std::string());
    ~SmbShim();

    uint16_t port() const { return port_; }

private:
    void run();
    void send_reply(uint32_t id, const uint8_t *data, size_t size);

    std::vector<TreeInfo> trees_;
    size_t piece_size_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::mutex lock_;                /* guards sockets_ */
    std::map<uint32_t, int> sockets_; /* connection id -> socket */
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

} // namespace tavro::smb::test
