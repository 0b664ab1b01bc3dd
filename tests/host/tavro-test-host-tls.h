/* TLS termination for the loopback test host: a relay thread per accepted
 * connection runs the server side of TLS (OpenSSL reading through a memory
 * BIO, writing through one during the handshake and straight to the socket
 * afterwards) between the client's socket and a socket pair whose other
 * end the host's channel reads and writes in plain text. */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testhost {

/* Sends all n bytes on a blocking socket; false when the peer is gone. */
bool send_all(int fd, const uint8_t *data, size_t n);

struct TlsOptions {
    std::string cert_file;      /* server certificate (PEM) */
    std::string key_file;       /* its key (PEM) */
    std::string client_ca_file; /* when set, a client certificate signed by it is required */
};

/* Server context shared by the relays of one host. */
class TlsServer {
public:
    explicit TlsServer(const TlsOptions &options);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;
    void *ctx() const { return ctx_; }

private:
    void *ctx_ = nullptr; /* SSL_CTX */
};

class TlsRelay {
public:
    /* Takes ownership of both descriptors; starts the relay thread. */
    TlsRelay(const TlsServer &server, int net_fd, int app_fd);
    ~TlsRelay();
    TlsRelay(const TlsRelay &) = delete;
    TlsRelay &operator=(const TlsRelay &) = delete;

    void join();
    /* Server name the client sent (empty when none). */
    std::string sni() const;
    bool handshake_done() const;
    /* OpenSSL's reason when the handshake failed. */
    std::string error() const;
    /* Plaintext size of each application record received, in order. */
    std::vector<size_t> record_sizes() const;
    /* Encrypts data as one record, sends only the first half of it and hangs
     * up. */
    void cut_mid_record(const std::vector<uint8_t> &data);

private:
    void run();
    bool flush_out();
    void wake();

    void *ssl_ = nullptr; /* SSL */
    void *rbio_ = nullptr;
    void *wbio_ = nullptr; /* memory BIO of the handshake; null once records go to the socket */
    int net_fd_;
    int app_fd_;
    int wake_pipe_[2] = {-1, -1};
    mutable std::mutex mu_;
    std::string sni_;
    std::string error_;
    bool handshake_done_ = false;
    std::vector<size_t> records_;
    std::vector<uint8_t> cut_data_;
    bool cut_ = false;
    std::thread thread_;
};

} // namespace tavro::testhost
