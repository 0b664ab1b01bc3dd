/* Scripted SOCKS5 and HTTP CONNECT proxies for one client connection each:
 * they record the client's negotiation bytes, answer as scripted and, when
 * the answer is a success, relay to the destination the client asked for. */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

using Bytes = std::vector<uint8_t>;

struct Socks5Script {
    uint8_t method = 0;      /* method reply: 0, 2 or 0xFF */
    uint8_t auth_status = 0; /* reply to the username/password request */
    uint8_t reply = 0;       /* CONNECT reply code */
    bool trickle = false;    /* send every reply one byte at a time */
};

struct HttpScript {
    int status = 200;
};

class ScriptedProxy {
public:
    explicit ScriptedProxy(Socks5Script script);
    explicit ScriptedProxy(HttpScript script);
    ~ScriptedProxy();
    ScriptedProxy(const ScriptedProxy &) = delete;
    ScriptedProxy &operator=(const ScriptedProxy &) = delete;

    uint16_t port() const { return port_; }
    /* The client's requests in order: SOCKS5 method selection,
     * authentication and CONNECT request; for HTTP the request head. */
    std::vector<Bytes> requests() const;
    /* True once the client hung up while the proxy waited for it. */
    bool wait_client_closed(std::chrono::milliseconds timeout) const;
    /* True once a connection arrived. */
    bool accepted() const;

private:
    void start();
    void serve_socks5(int fd);
    void serve_http(int fd);
    bool read_exact(int fd, uint8_t *dst, size_t n);
    bool reply(int fd, const Bytes &bytes, bool trickle);
    void add_request(Bytes request);
    void relay(int client, const std::string &host, uint16_t port);
    void wait_for_hangup(int fd);
    void mark_closed();

    bool socks_;
    Socks5Script socks_script_;
    HttpScript http_script_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Bytes> requests_;
    bool accepted_ = false;
    bool closed_ = false;
    std::thread thread_;
};

} // namespace tavro::test
