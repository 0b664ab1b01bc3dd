/* Byte-stream connections (TCP, pipe, length-framed pipe) and listen
 * servers on the session loop.
 *
 * Threads: public operations may be called from any thread; start/stop of
 * reading, start_connect, create, the servers' start and the destructors
 * do their libuv work on the loop through invoke_in_loop (inline there);
 * write_data off the loop thread queues through post_in_loop. Every
 * callback (on_data, on_closed, on_done, on_connected, on_new_connection)
 * runs on the loop thread. libuv handles carry a heap-held weak reference
 * to their object, so a late callback never reaches a destroyed one. */
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include <uv.h>

#include "tavro-proxy-loop.h"

namespace tavro_cxx_utility {

constexpr uint32_t kStreamReadPayload = 32768;
/* Largest framed message body accepted from the peer. */
constexpr uint32_t kPipeMessageMax = 16u * 1024 * 1024;

class TavroBaseStreamConnection : public std::enable_shared_from_this<TavroBaseStreamConnection> {
public:
    using DataFn = std::function<void(const PacketBufferPtr &)>;
    using ClosedFn = std::function<void()>;
    using DoneFn = std::function<void(bool)>;

    explicit TavroBaseStreamConnection(TavroContext *context) : context(context) {}
    virtual ~TavroBaseStreamConnection();

    /* A connection on an existing connected TCP socket. */
    static std::shared_ptr<TavroBaseStreamConnection> create(TavroContext *context, int fd);

    virtual bool start_read_data(DataFn on_data, ClosedFn on_closed);
    virtual bool stop_read_data();
    virtual bool write_data(const PacketBufferPtr &buffer, DoneFn on_done);
    bool write_data(const uint8_t *bytes, uint32_t length, DoneFn on_done);
    /* Bytes handed to write_data that the peer has not taken yet (loop
     * thread). */
    size_t write_queue_size() const;

    std::string prefix = "[tavro_listen_server]";

protected:
    friend class TavroBaseStreamListenServer;
    friend struct StreamAccess;

    /* Allocates and initialises handle on the loop (TCP or pipe). */
    bool init_handle(bool pipe);
    void close_handle();

    TavroContext *context;
    uv_stream_t *handle = nullptr;
    uv_connect_t *connect_request = nullptr;
    DoneFn on_connected;
    PacketBufferPtr read_buffer;
    DataFn on_data;
    ClosedFn on_closed;
};

class TavroTCPConnection : public TavroBaseStreamConnection {
public:
    using TavroBaseStreamConnection::TavroBaseStreamConnection;
};

class TavroPipeConnection : public TavroBaseStreamConnection {
public:
    using TavroBaseStreamConnection::TavroBaseStreamConnection;
    void start_connect(const std::string &name, DoneFn on_connected);
    /* The user id of the connected peer (SO_PEERCRED); false when it
     * cannot be read. Loop thread. */
    bool peer_uid(uid_t *uid);
};

/* Frames: u32 body length in host order, then the body. */
class TavroPipeMessageConnection : public TavroPipeConnection {
public:
    using TavroPipeConnection::TavroPipeConnection;
    bool start_read_data(DataFn on_data, ClosedFn on_closed) override;
    bool write_data(const PacketBufferPtr &buffer, DoneFn on_done) override;
    using TavroBaseStreamConnection::write_data;

    /* The framing step for one received chunk (loop thread): hands every
     * completed message to deliver and keeps a partial frame for the next
     * chunk. */
    void on_chunk(const PacketBufferPtr &chunk, const DataFn &deliver);
    /* Bytes held for the partial message being received (loop thread):
     * they follow the bytes that arrived, not the length the header
     * declares. */
    size_t pending_capacity() const;

private:
    void reset_frame();
    /* Makes room for needed body bytes of the message being filled. */
    void reserve_body(uint32_t needed);

    uint8_t header_[4] = {0};
    uint8_t header_count_ = 0;
    PacketBufferPtr message_;
    uint32_t message_length_ = 0;
    uint32_t body_count_ = 0;
};

class TavroBaseStreamListenServer : public std::enable_shared_from_this<TavroBaseStreamListenServer> {
public:
    using ConnectionFn = std::function<void(const std::shared_ptr<TavroBaseStreamConnection> &)>;

    explicit TavroBaseStreamListenServer(TavroContext *context) : context(context) {}
    virtual ~TavroBaseStreamListenServer();
    virtual std::shared_ptr<TavroBaseStreamConnection> create_client_connection() = 0;

    std::string prefix = "[tavro_listen_server]";

protected:
    bool listen_on_loop(ConnectionFn fn);
    void close_handle();
    static void on_connection(uv_stream_t *server, int status);

    TavroContext *context;
    uv_stream_t *handle = nullptr;
    ConnectionFn on_new_connection;
};

class TavroTCPListenServer : public TavroBaseStreamListenServer {
public:
    using TavroBaseStreamListenServer::TavroBaseStreamListenServer;
    std::shared_ptr<TavroBaseStreamConnection> create_client_connection() override;
    bool start(const char *ip, uint16_t port, ConnectionFn on_new_connection);
};

class TavroPipeListenServer : public TavroBaseStreamListenServer {
public:
    using TavroBaseStreamListenServer::TavroBaseStreamListenServer;
    std::shared_ptr<TavroBaseStreamConnection> create_client_connection() override;
    bool start(const std::string &name, ConnectionFn on_new_connection);
};

} // namespace tavro_cxx_utility
