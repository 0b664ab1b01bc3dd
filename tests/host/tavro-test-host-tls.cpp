#include "tavro-test-host-tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavro::testhost {

namespace {

std::string last_error()
{
    unsigned long e = ERR_get_error();
    if (!e)
        return "no OpenSSL error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

/* Waits until the socket is ready for the events, or has failed or been
 * shut down (the next call on it then says so). */
bool wait_socket(int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, -1);
        if (r > 0)
            return (p.revents & POLLNVAL) == 0;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

/* Runs op on the SSL object under its lock until OpenSSL completes it,
 * waiting on the socket without the lock for what OpenSSL asks for.
 * Returns SSL_ERROR_NONE or the error that ended it; on an error the
 * OpenSSL error queue of this thread holds the reason. */
template <typename Op>
int drive(std::mutex &mu, SSL *ssl, int fd, Op op)
{
    for (;;) {
        int code;
        {
            std::lock_guard<std::mutex> lock(mu);
            ERR_clear_error();
            int rc = op(ssl);
            code = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
        }
        if (code == SSL_ERROR_WANT_READ) {
            if (!wait_socket(fd, POLLIN))
                return SSL_ERROR_SYSCALL;
        } else if (code == SSL_ERROR_WANT_WRITE) {
            if (!wait_socket(fd, POLLOUT))
                return SSL_ERROR_SYSCALL;
        } else {
            return code;
        }
    }
}

} // namespace

bool send_all(int fd, const uint8_t *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_socket(fd, POLLOUT))
                return false;
            continue;
        }
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

TlsServer::TlsServer(const TlsOptions &options)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw std::runtime_error("SSL_CTX_new failed");
    ctx_ = ctx;
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test host: cannot load the server certificate");
    if (!options.client_ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, options.client_ca_file.c_str(), nullptr) != 1)
            throw std::runtime_error("test host: cannot load the client CA");
        SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(options.client_ca_file.c_str()));
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
}

TlsServer::~TlsServer()
{
    SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
}

TlsStream::TlsStream(const TlsServer &server, int fd) : fd_(fd), in_(64 * 1024)
{
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(server.ctx()));
    int flags = ::fcntl(fd, F_GETFL);
    if (!ssl || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        throw std::runtime_error("test host: TLS set-up failed");
    }
    SSL_set_accept_state(ssl);
    ssl_ = ssl;
}

TlsStream::~TlsStream()
{
    SSL_free(static_cast<SSL *>(ssl_));
}

bool TlsStream::accept()
{
    SSL *ssl = static_cast<SSL *>(ssl_);
    if (drive(ssl_mu_, ssl, fd_, [](SSL *s) { return SSL_do_handshake(s); }) != SSL_ERROR_NONE) {
        std::string reason = last_error();
        std::lock_guard<std::mutex> lock(mu_);
        error_ = reason;
        return false;
    }
    std::string name;
    {
        std::lock_guard<std::mutex> lock(ssl_mu_);
        const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        name = sni ? sni : "";
    }
    std::lock_guard<std::mutex> lock(mu_);
    handshake_done_ = true;
    sni_ = name;
    return true;
}

bool TlsStream::read_exact(uint8_t *dst, size_t n)
{
    SSL *ssl = static_cast<SSL *>(ssl_);
    while (n > 0) {
        if (in_pos_ == in_end_) {
            /* One SSL_read returns at most one record: its size is what
             * the client put in that record. */
            size_t got = 0;
            if (drive(ssl_mu_, ssl, fd_, [&](SSL *s) { return SSL_read_ex(s, in_.data(), in_.size(), &got); }) !=
                SSL_ERROR_NONE)
                return false;
            in_pos_ = 0;
            in_end_ = got;
            std::lock_guard<std::mutex> lock(mu_);
            records_.push_back(got);
        }
        size_t take = std::min(n, in_end_ - in_pos_);
        std::memcpy(dst, in_.data() + in_pos_, take);
        in_pos_ += take;
        dst += take;
        n -= take;
    }
    return true;
}

bool TlsStream::write_all(const uint8_t *src, size_t n)
{
    if (n == 0)
        return true;
    std::lock_guard<std::mutex> lock(write_mu_);
    /* The whole buffer in one SSL_write; when the socket is full it is
     * called again with the same arguments and goes on where it stopped. */
    size_t written = 0;
    return drive(ssl_mu_, static_cast<SSL *>(ssl_), fd_,
                 [&](SSL *s) { return SSL_write_ex(s, src, n, &written); }) == SSL_ERROR_NONE;
}

void TlsStream::close_notify()
{
    std::lock_guard<std::mutex> lock(ssl_mu_);
    SSL *ssl = static_cast<SSL *>(ssl_);
    if (SSL_is_init_finished(ssl))
        SSL_shutdown(ssl);
    ERR_clear_error();
}

std::string TlsStream::sni() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sni_;
}

bool TlsStream::handshake_done() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return handshake_done_;
}

std::string TlsStream::error() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
}

std::vector<size_t> TlsStream::record_sizes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

void TlsStream::cut_mid_record(const std::vector<uint8_t> &data)
{
    std::lock_guard<std::mutex> write_lock(write_mu_);
    std::lock_guard<std::mutex> lock(ssl_mu_);
    SSL *ssl = static_cast<SSL *>(ssl_);
    /* The record is wanted in memory: encrypt into a memory BIO. */
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem != nullptr) {
        SSL_set0_wbio(ssl, mem);
        if (!data.empty() && SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0) {
            char *record = nullptr;
            long size = BIO_get_mem_data(mem, &record);
            if (size > 1)
                send_all(fd_, reinterpret_cast<uint8_t *>(record), static_cast<size_t>(size / 2));
        }
    }
    ERR_clear_error();
    ::shutdown(fd_, SHUT_RDWR);
}

} // namespace tavro::testhost
