#include "tavro-test-host-tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

} // namespace

bool send_all(int fd, const uint8_t *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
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

TlsRelay::TlsRelay(const TlsServer &server, int net_fd, int app_fd) : net_fd_(net_fd), app_fd_(app_fd)
{
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(server.ctx()));
    BIO *rbio = BIO_new(BIO_s_mem());
    BIO *wbio = BIO_new(BIO_s_mem());
    if (!ssl || !rbio || !wbio || ::pipe2(wake_pipe_, O_CLOEXEC) < 0)
        throw std::runtime_error("test host: TLS relay set-up failed");
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_accept_state(ssl);
    ssl_ = ssl;
    rbio_ = rbio;
    wbio_ = wbio;
    thread_ = std::thread([this] { run(); });
}

TlsRelay::~TlsRelay()
{
    join();
    SSL_free(static_cast<SSL *>(ssl_));
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void TlsRelay::join()
{
    if (thread_.joinable())
        thread_.join();
}

std::string TlsRelay::sni() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sni_;
}

bool TlsRelay::handshake_done() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return handshake_done_;
}

std::string TlsRelay::error() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
}

std::vector<size_t> TlsRelay::record_sizes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

void TlsRelay::cut_mid_record(const std::vector<uint8_t> &data)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        cut_data_ = data;
        cut_ = true;
    }
    wake();
}

void TlsRelay::wake()
{
    char c = 0;
    if (::write(wake_pipe_[1], &c, 1) < 0) {
    }
}

bool TlsRelay::flush_out()
{
    BIO *wbio = static_cast<BIO *>(wbio_);
    if (wbio == nullptr)
        return true; /* records go straight to the socket */
    char *data = nullptr;
    long n = BIO_get_mem_data(wbio, &data);
    if (n <= 0)
        return true;
    bool ok = send_all(net_fd_, reinterpret_cast<uint8_t *>(data), static_cast<size_t>(n));
    (void)BIO_reset(wbio);
    return ok;
}

void TlsRelay::run()
{
    SSL *ssl = static_cast<SSL *>(ssl_);
    BIO *rbio = static_cast<BIO *>(rbio_);
    std::vector<uint8_t> buf(256 * 1024);
    bool done = false;
    bool hs = false;
    while (!done) {
        struct pollfd fds[3] = {{net_fd_, POLLIN, 0}, {app_fd_, static_cast<short>(hs ? POLLIN : 0), 0},
                                {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents) {
            char c;
            if (::read(wake_pipe_[0], &c, 1) < 0) {
            }
            std::vector<uint8_t> cut;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (cut_)
                    cut.swap(cut_data_);
            }
            if (!cut.empty() && wbio_ == nullptr) {
                /* the record is wanted in memory: encrypt into a memory BIO */
                BIO *mem = BIO_new(BIO_s_mem());
                SSL_set0_wbio(ssl, mem);
                wbio_ = mem;
            }
            if (!cut.empty() && SSL_write(ssl, cut.data(), static_cast<int>(cut.size())) > 0) {
                int n = BIO_read(static_cast<BIO *>(wbio_), buf.data(), static_cast<int>(buf.size()));
                if (n > 1)
                    send_all(net_fd_, buf.data(), static_cast<size_t>(n / 2));
                break;
            }
        }
        if (fds[0].revents) {
            ssize_t r = ::recv(net_fd_, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            BIO_write(rbio, buf.data(), static_cast<int>(r));
            if (!hs) {
                int rc = SSL_do_handshake(ssl);
                flush_out();
                if (rc == 1) {
                    hs = true;
                    /* From now on records are encrypted straight onto the
                     * (blocking) socket: no copy through memory and no
                     * clearing of a grown buffer after each send. */
                    BIO *sock = BIO_new_socket(net_fd_, BIO_NOCLOSE);
                    if (sock != nullptr) {
                        SSL_set0_wbio(ssl, sock);
                        wbio_ = nullptr;
                    }
                    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                    std::lock_guard<std::mutex> lock(mu_);
                    handshake_done_ = true;
                    sni_ = name ? name : "";
                } else if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) {
                    std::lock_guard<std::mutex> lock(mu_);
                    error_ = last_error();
                    break;
                }
            }
            if (hs) {
                int n;
                while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0) {
                    {
                        std::lock_guard<std::mutex> lock(mu_);
                        records_.push_back(static_cast<size_t>(n));
                    }
                    if (!send_all(app_fd_, buf.data(), static_cast<size_t>(n)))
                        done = true;
                }
                if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN)
                    done = true;
                flush_out();
            }
        }
        if (!done && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t r = ::recv(app_fd_, buf.data(), buf.size(), 0);
            if (r <= 0) {
                SSL_shutdown(ssl);
                flush_out();
                break;
            }
            if (SSL_write(ssl, buf.data(), static_cast<int>(r)) <= 0 || !flush_out())
                break;
        }
    }
    ::shutdown(app_fd_, SHUT_RDWR);
    ::shutdown(net_fd_, SHUT_RDWR);
    ::close(app_fd_);
    ::close(net_fd_);
}

} // namespace tavro::testhost
