/* TLS termination for the loopback test host: the server side of TLS runs
 * in place on each accepted connection, on the socket itself. The channel's
 * own thread does the handshake and every read; any thread may write, and
 * a message is encrypted straight from the caller's bytes with one
 * SSL_write of the whole buffer. The socket is non-blocking: a call that
 * must wait for the socket waits in poll without holding the TLS state, so
 * a reader waiting for the client never holds up a writer. */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testhost {

/* Sends all n bytes on a socket (waiting while a non-blocking one is full);
 * false when the peer is gone. */
bool send_all(int fd, const uint8_t *data, size_t n);

struct TlsOptions {
    std::string cert_file;      /* server certificate (PEM) */
    std::string key_file;       /* its key (PEM) */
    std::string client_ca_file; /* when set, a client certificate signed by it is required */
};

/* Server context shared by the connections of one host. */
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

/* Threads: accept() and read_exact() belong to the one thread that serves
 * the connection; write_all(), close_notify(), cut_mid_record() and the
 * getters may be called from any thread. Every call into OpenSSL holds
 * ssl_mu_ and none holds it while waiting for the socket; writers are
 * serialised by write_mu_, so one message's records never interleave with
 * another's. */
class TlsStream {
public:
    /* Uses the socket fd, which stays the caller's to shut down and close,
     * and makes it non-blocking. */
    TlsStream(const TlsServer &server, int fd);
    ~TlsStream();
    TlsStream(const TlsStream &) = delete;
    TlsStream &operator=(const TlsStream &) = delete;

    /* Runs the server side of the handshake; false when it failed (the
     * reason is in error()). */
    bool accept();
    /* Reads exactly n decrypted bytes; false when the peer closed or the
     * connection failed. */
    bool read_exact(uint8_t *dst, size_t n);
    /* Encrypts and sends all n bytes; false when the connection is gone. */
    bool write_all(const uint8_t *src, size_t n);
    /* Sends close_notify, as far as the socket takes it now. */
    void close_notify();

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
    void *ssl_ = nullptr; /* SSL, guarded by ssl_mu_ */
    int fd_;
    std::mutex ssl_mu_;
    std::mutex write_mu_;
    mutable std::mutex mu_; /* guards the four fields below */
    std::string sni_;
    std::string error_;
    bool handshake_done_ = false;
    std::vector<size_t> records_;
    /* Decrypted bytes not yet taken (the reading thread's only). */
    std::vector<uint8_t> in_;
    size_t in_pos_ = 0;
    size_t in_end_ = 0;
};

} // namespace tavro::testhost
