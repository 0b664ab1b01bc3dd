/* Stream connections, the framed pipe connection and listen servers. */
#include "tavro-proxy-stream.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <glib.h>

namespace tavro_cxx_utility {

namespace {

using ConnWeak = std::weak_ptr<TavroBaseStreamConnection>;
using ServerWeak = std::weak_ptr<TavroBaseStreamListenServer>;

// Gets from a libuv handle back to its connection through the weak pointer that init_handle hung
// on the handle. The answer is null once the connection is gone, and otherwise a strong reference
// that keeps the connection alive until the calling callback returns.
std::shared_ptr<TavroBaseStreamConnection> conn_of(const void *handle)
{
    auto *weak = static_cast<ConnWeak *>(static_cast<const uv_handle_t *>(handle)->data);
    return weak ? weak->lock() : nullptr;
}

// Frees what init_handle allocated: the weak pointer and the handle's own memory. The handle is
// allocated apart from the connection because libuv goes on using it until its close callback,
// which can come after the connection's destructor.
void free_conn_handle(uv_handle_t *h)
{
    delete static_cast<ConnWeak *>(h->data);
    g_free(h);
}

void free_server_handle(uv_handle_t *h)
{
    delete static_cast<ServerWeak *>(h->data);
    g_free(h);
}

// One write in flight. libuv does not copy the bytes, so the request holds the buffer until
// completion. The connection is held weakly, so a slow write does not prolong its life.
struct WriteRequest {
    uv_write_t req{};
    PacketBufferPtr buffer;
    uv_buf_t buf{};
    TavroBaseStreamConnection::DoneFn on_done;
    ConnWeak connection;
};

} // namespace

// Opens the connection's inner handle and its setup to the code here that is not a member of it,
// the accept path and make_connection.
struct StreamAccess {
    static uv_stream_t *handle(TavroBaseStreamConnection &c) { return c.handle; }
    static const std::string &prefix(TavroBaseStreamConnection &c) { return c.prefix; }
    static bool init_handle(TavroBaseStreamConnection &c, bool pipe) { return c.init_handle(pipe); }
};

/* ---- connections -------------------------------------------------------- */

TavroBaseStreamConnection::~TavroBaseStreamConnection()
{
    close_handle();
}

void TavroBaseStreamConnection::close_handle()
{
    // The field is emptied before the close is requested, so every method that tests handle treats
    // the connection as closed while libuv is still finishing with the old handle.
    uv_stream_t *h = std::exchange(handle, nullptr);
    close_on_loop(context, reinterpret_cast<uv_handle_t *>(h),
                  [](uv_handle_t *uh) { uv_read_stop(reinterpret_cast<uv_stream_t *>(uh)); }, free_conn_handle);
}

// Makes the TCP or pipe handle and attaches the weak pointer the callbacks rely on. The object
// must already be owned by a shared_ptr, or weak_from_this would be empty and each callback would
// take the connection for gone; a constructor therefore cannot call this.
bool TavroBaseStreamConnection::init_handle(bool pipe)
{
    uv_handle_t *h = pipe ? reinterpret_cast<uv_handle_t *>(g_new0(uv_pipe_t, 1))
                          : reinterpret_cast<uv_handle_t *>(g_new0(uv_tcp_t, 1));
    auto *weak = new ConnWeak(weak_from_this());
    // Starts as an error so that a context without a loop, which leaves the lambda early, ends in
    // the cleanup below.
    int err = UV_EINVAL;
    // The lambda captures locals by reference and err is read right after, so this relies on
    // invoke_in_loop returning only once the lambda has run.
    invoke_in_loop(context, [&] {
        uv_loop_t *loop = context_uv_loop(context);
        if (loop == nullptr)
            return;
        err = pipe ? uv_pipe_init(loop, reinterpret_cast<uv_pipe_t *>(h), 0)
                   : uv_tcp_init(loop, reinterpret_cast<uv_tcp_t *>(h));
        h->data = weak;
    });
    if (err != 0) {
        delete weak;
        g_free(h);
        return false;
    }
    handle = reinterpret_cast<uv_stream_t *>(h);
    return true;
}

// Wraps a socket that is already open. A connection comes back even when no handle could be made;
// its handle is then null, and reading and writing answer false.
std::shared_ptr<TavroBaseStreamConnection> TavroBaseStreamConnection::create(TavroContext *context, int fd)
{
    auto connection = std::make_shared<TavroBaseStreamConnection>(context);
    if (connection->init_handle(false))
        invoke_in_loop(context, [&] { uv_tcp_open(reinterpret_cast<uv_tcp_t *>(connection->handle), fd); });
    return connection;
}

bool TavroBaseStreamConnection::start_read_data(DataFn data_fn, ClosedFn closed_fn)
{
    if (handle == nullptr || !data_fn)
        return false;
    bool started = false;
    invoke_in_loop(context, [&] {
        // A set on_data doubles as the mark that reading is on: a second start answers false and
        // leaves the first callbacks in place.
        if (on_data)
            return;
        on_data = std::move(data_fn);
        on_closed = std::move(closed_fn);
        int err = uv_read_start(
            handle,
            [](uv_handle_t *h, size_t, uv_buf_t *buf) {
                auto self = conn_of(h);
                // With no connection left there is nowhere to put data. libuv answers an empty
                // buffer with UV_ENOBUFS in the read callback, which finds no connection either
                // and returns.
                if (!self) {
                    *buf = uv_buf_init(nullptr, 0);
                    return;
                }
                // The read callback moves the buffer out with each chunk, so a new one is normally
                // needed here. One left over from a read that ended in an error is used again.
                if (!self->read_buffer)
                    self->read_buffer = PacketBuffer::with_head_room(kStreamReadPayload);
                *buf = uv_buf_init(reinterpret_cast<char *>(self->read_buffer->data), self->read_buffer->length);
            },
            [](uv_stream_t *stream, ssize_t n, const uv_buf_t *) {
                auto self = conn_of(stream);
                if (!self)
                    return;
                // End of stream arrives here as well as real errors, since UV_EOF is negative.
                if (n < 0) {
                    if (self->on_closed) {
                        // Runs a copy, because the callback may call stop_read_data, which clears
                        // on_closed and would destroy the function while it is running.
                        ClosedFn closed = self->on_closed;
                        closed();
                    }
                    self->stop_read_data();
                    return;
                }
                PacketBufferPtr chunk = std::move(self->read_buffer);
                if (!chunk)
                    return;
                // Until now length was the room offered to libuv; from here it is the bytes
                // received. If 10 bytes arrived, it becomes 10.
                chunk->length = std::min<uint32_t>(static_cast<uint32_t>(n), chunk->length);
                if (self->on_data) {
                    // Copied for the same reason as on_closed: the receiver may stop reading from
                    // inside its own call.
                    DataFn deliver = self->on_data;
                    deliver(chunk);
                }
            });
        if (err != 0) {
            g_warning("%sfailed to start to read data: %s", prefix.c_str(), uv_strerror(err));
            // Without this reset the callbacks would look like a running read, and every later
            // start would be refused.
            on_data = nullptr;
            on_closed = nullptr;
            return;
        }
        started = true;
    });
    return started;
}

bool TavroBaseStreamConnection::stop_read_data()
{
    if (handle == nullptr)
        return false;
    invoke_in_loop(context, [&] {
        // The handle is tested again on the loop, as it may have been closed since the test above.
        // Dropping the callbacks also releases whatever they captured.
        if (!on_data || handle == nullptr)
            return;
        uv_read_stop(handle);
        on_data = nullptr;
        on_closed = nullptr;
    });
    return true;
}

// False means the write was not taken and on_done will not run; a null or empty buffer is refused
// this way. True means the outcome comes through on_done, unless the connection is destroyed
// first, in which case on_done is dropped without a call.
bool TavroBaseStreamConnection::write_data(const PacketBufferPtr &buffer, DoneFn on_done)
{
    if (handle == nullptr || !buffer || buffer->length == 0)
        return false;
    auto *w = new WriteRequest();
    w->buffer = buffer;
    w->buf = uv_buf_init(reinterpret_cast<char *>(buffer->data), buffer->length);
    w->on_done = std::move(on_done);
    w->connection = weak_from_this();
    w->req.data = w;
    uv_write_cb completion = [](uv_write_t *req, int status) {
        // Takes the request over first, so it and its buffer are freed on every way out, including
        // the one where the connection is gone.
        std::unique_ptr<WriteRequest> done(static_cast<WriteRequest *>(req->data));
        auto self = done->connection.lock();
        if (!self)
            return;
        if (status != 0)
            g_warning("%sfailed to write %uB data: %s", self->prefix.c_str(), static_cast<unsigned>(done->buf.len), uv_strerror(status));
        if (done->on_done)
            done->on_done(status == 0);
    };
    if (is_loop_thread(context)) {
        int err = uv_write(&w->req, handle, &w->buf, 1, completion);
        if (err != 0) {
            g_warning("%sfailed to write %uB data: %s", prefix.c_str(), buffer->length, uv_strerror(err));
            delete w;
            return false;
        }
        return true;
    }
    // Off the loop thread the outcome is not known at return, so a failure is reported through
    // on_done instead of the return value. The lambda owns the request until uv_write accepts it;
    // after that the completion does.
    post_in_loop(context, [w, completion] {
        auto self = w->connection.lock();
        int err = UV_ECANCELED;
        // The connection may have been closed or destroyed while the job was queued; err then
        // stays UV_ECANCELED and the request is deleted below.
        if (self && self->handle != nullptr) {
            err = uv_write(&w->req, self->handle, &w->buf, 1, completion);
            if (err != 0)
                g_warning("%sfailed to write %uB data: %s", self->prefix.c_str(), static_cast<unsigned>(w->buf.len), uv_strerror(err));
        }
        if (err != 0) {
            if (self && w->on_done)
                w->on_done(false);
            delete w;
        }
    });
    return true;
}

size_t TavroBaseStreamConnection::write_queue_size() const
{
    return handle != nullptr ? uv_stream_get_write_queue_size(handle) : 0;
}

bool TavroBaseStreamConnection::write_data(const uint8_t *bytes, uint32_t length, DoneFn on_done)
{
    return write_data(std::make_shared<PacketBuffer>(const_cast<uint8_t *>(bytes), length), std::move(on_done));
}

void TavroPipeConnection::start_connect(const std::string &name, DoneFn connected)
{
    if (handle != nullptr || !connected)
        return;
    on_connected = std::move(connected);
    if (!init_handle(true))
        return;
    invoke_in_loop(context, [&] {
        connect_request = g_new0(uv_connect_t, 1);
        // The request carries a weak pointer of its own, separate from the handle's, because the
        // two are freed at different times: this one in the connect callback, the other when the
        // handle closes.
        connect_request->data = new ConnWeak(weak_from_this());
        uv_pipe_connect(connect_request, reinterpret_cast<uv_pipe_t *>(handle), name.c_str(),
                        [](uv_connect_t *req, int status) {
                            auto *weak = static_cast<ConnWeak *>(req->data);
                            auto self = std::static_pointer_cast<TavroPipeConnection>(weak->lock());
                            delete weak;
                            g_free(req);
                            if (!self)
                                return;
                            self->connect_request = nullptr;
                            // Moved out and cleared before it runs, and on failure the handle is
                            // closed first, so the callback finds the connection reset and may
                            // call start_connect again.
                            DoneFn done = std::move(self->on_connected);
                            self->on_connected = nullptr;
                            if (status != 0) {
                                g_warning("%sconnect error: %s", self->prefix.c_str(), uv_strerror(status));
                                self->close_handle();
                            }
                            if (done)
                                done(status == 0);
                        });
    });
}

// Asks the kernel for the user id of the process at the other end of the Unix socket. uid is
// written only on success.
bool TavroPipeConnection::peer_uid(uid_t *uid)
{
    uv_os_fd_t fd;
    if (handle == nullptr || uid == nullptr || uv_fileno(reinterpret_cast<uv_handle_t *>(handle), &fd) != 0)
        return false;
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return false;
    *uid = cred.uid;
    return true;
}

/* ---- framed pipe messages ----------------------------------------------- */

void TavroPipeMessageConnection::reset_frame()
{
    // Back to waiting for a header. The old header bytes may stay, since header_count_ says how
    // many of them count.
    header_count_ = 0;
    message_.reset();
    message_length_ = 0;
    body_count_ = 0;
}

void TavroPipeMessageConnection::reserve_body(uint32_t needed)
{
    // While a body is being collected, the buffer's length is its capacity and body_count_ is what
    // has arrived. needed must not exceed message_length_, or the cap below would yield too small
    // a buffer; on_chunk sees to that by limiting each take.
    uint32_t capacity = message_ ? message_->length : 0;
    if (capacity >= needed)
        return;
    /* Doubling keeps the copies linear in the body; the last step lands
     * on the declared length, so the finished message is exactly its
     * size. */
    uint64_t grown = std::max<uint64_t>({needed, uint64_t(capacity) * 2, kStreamReadPayload});
    // For example, with a capacity of 1000000, 1000001 needed and a declared length of 1500000,
    // doubling asks for at least 2000000 and the cap makes it 1500000. The 64-bit arithmetic keeps
    // the doubling from wrapping.
    auto bigger = PacketBuffer::with_head_room(static_cast<uint32_t>(std::min<uint64_t>(grown, message_length_)));
    if (body_count_ > 0)
        memcpy(bigger->data, message_->data, body_count_);
    message_ = std::move(bigger);
}

// Room held for an unfinished message, not bytes received; 0 between messages.
size_t TavroPipeMessageConnection::pending_capacity() const
{
    return message_ ? message_->length : 0;
}

bool TavroPipeMessageConnection::start_read_data(DataFn data_fn, ClosedFn closed_fn)
{
    if (!data_fn)
        return false;
    // The framing function is stored in this same connection, so a strong pointer in it would form
    // a cycle and the connection would never be destroyed.
    std::weak_ptr<TavroBaseStreamConnection> weak = weak_from_this();
    DataFn framing = [weak, deliver = std::move(data_fn)](const PacketBufferPtr &chunk) {
        auto self = std::static_pointer_cast<TavroPipeMessageConnection>(weak.lock());
        if (self)
            self->on_chunk(chunk, deliver);
    };
    return TavroBaseStreamConnection::start_read_data(std::move(framing), std::move(closed_fn));
}

// Cuts the byte stream into messages, each a 4-byte length in host byte order followed by the
// body. Header and body may be split anywhere across chunks, so progress lives in the members. For
// example, a 10-byte chunk that declares a body of 3 yields one message, and its last 3 bytes
// become the start of the next header.
void TavroPipeMessageConnection::on_chunk(const PacketBufferPtr &chunk, const DataFn &deliver)
{
    while (chunk->length > 0) {
        if (header_count_ < 4) {
            uint32_t take = std::min<uint32_t>(4u - header_count_, chunk->length);
            memcpy(header_ + header_count_, chunk->data, take);
            header_count_ = static_cast<uint8_t>(header_count_ + take);
            chunk->consume(take);
            if (header_count_ < 4)
                return;
        }
        // The header is complete but no body is stored yet. If a chunk ended right after the
        // header, the next one comes through here again and reads the same length from header_.
        if (!message_) {
            uint32_t length;
            memcpy(&length, header_, 4);
            if (length > kPipeMessageMax) {
                g_warning("%srefused a framed message of %u bytes", prefix.c_str(), length);
                reset_frame();
                // stop_read_data clears on_closed, so it is copied first. The rest of the chunk is
                // dropped, as message borders can no longer be found.
                ClosedFn closed = on_closed;
                stop_read_data();
                if (closed)
                    closed();
                return;
            }
            // The whole body is in this chunk, so it is delivered without being gathered in
            // message_. With 12 bytes left and a length of 5, the message gets 5 and the remaining
            // 7 go round the loop again. A length of 0 is delivered at once as an empty message.
            if (chunk->length >= length) {
                PacketBufferPtr message = chunk;
                if (chunk->length != length) {
                    message = std::make_shared<PacketBuffer>(*chunk);
                    message->length = length;
                }
                // Reset before delivering, so the framing state is already that of the next
                // message when the receiver runs.
                reset_frame();
                deliver(message);
                // When the chunk itself was delivered it belongs to the receiver now, and the loop
                // must not touch it again.
                if (message != chunk)
                    chunk->consume(length);
                else
                    return;
                continue;
            }
            /* The body is stored as its bytes arrive: a header alone
             * costs nothing however large a length it declares. */
            message_length_ = length;
            body_count_ = 0;
            if (chunk->length == 0)
                return;
        }
        // Never takes more than the body still lacks: with 8 of 10 bytes stored and 5 in the
        // chunk, it takes 2 and leaves 3 for the next header.
        uint32_t take = std::min<uint32_t>(chunk->length, message_length_ - body_count_);
        reserve_body(body_count_ + take);
        memcpy(message_->data + body_count_, chunk->data, take);
        chunk->consume(take);
        body_count_ += take;
        if (body_count_ == message_length_) {
            // Moved out before the reset, which would otherwise release the finished body.
            PacketBufferPtr message = std::move(message_);
            reset_frame();
            deliver(message);
        }
    }
}

bool TavroPipeMessageConnection::write_data(const PacketBufferPtr &buffer, DoneFn on_done)
{
    if (!buffer)
        return false;
    // The header goes out as a write of its own ahead of the body, in the host byte order on_chunk
    // reads. on_done is tied to the body's write.
    auto header = std::make_shared<PacketBuffer>(4);
    uint32_t length = buffer->length;
    memcpy(header->data, &length, 4);
    TavroBaseStreamConnection::write_data(header, nullptr);
    return TavroBaseStreamConnection::write_data(buffer, std::move(on_done));
}

/* ---- listen servers ----------------------------------------------------- */

TavroBaseStreamListenServer::~TavroBaseStreamListenServer()
{
    close_handle();
}

void TavroBaseStreamListenServer::close_handle()
{
    close_on_loop(context, reinterpret_cast<uv_handle_t *>(std::exchange(handle, nullptr)), nullptr,
                  free_server_handle);
}

void TavroBaseStreamListenServer::on_connection(uv_stream_t *server, int status)
{
    auto *weak = static_cast<ServerWeak *>(server->data);
    auto self = weak ? weak->lock() : nullptr;
    if (!self || status < 0)
        return;
    // The local pointer is the sole owner shown to the new connection until on_new_connection
    // runs: a receiver that does not keep it lets the connection close on return.
    auto connection = self->create_client_connection();
    if (!connection)
        return;
    int err = uv_accept(server, StreamAccess::handle(*connection));
    if (err != 0) {
        g_warning("%sfailed to accept new connection: %s", self->prefix.c_str(), uv_strerror(err));
        return;
    }
    if (self->on_new_connection) {
        ConnectionFn fn = self->on_new_connection;
        fn(connection);
    }
}

// Must run on the loop thread with the handle already bound. The callback is stored before
// uv_listen, so it is in place for the first connection, and removed again if listening fails.
bool TavroBaseStreamListenServer::listen_on_loop(ConnectionFn fn)
{
    on_new_connection = std::move(fn);
    int err = uv_listen(handle, 128, on_connection);
    if (err != 0) {
        g_warning("%sfailed to start TCP server listen: %s", prefix.c_str(), uv_strerror(err));
        on_new_connection = nullptr;
        return false;
    }
    return true;
}

namespace {

// init_handle runs after make_shared because it needs the shared owner for its weak pointer. pipe
// must match the kind of the listening server, as uv_accept requires both handles to be of the
// same type.
template <typename Conn>
std::shared_ptr<TavroBaseStreamConnection> make_connection(TavroContext *context, bool pipe)
{
    auto connection = std::make_shared<Conn>(context);
    if (!StreamAccess::init_handle(*connection, pipe))
        return nullptr;
    return connection;
}

} // namespace

std::shared_ptr<TavroBaseStreamConnection> TavroTCPListenServer::create_client_connection()
{
    return make_connection<TavroTCPConnection>(context, false);
}

std::shared_ptr<TavroBaseStreamConnection> TavroPipeListenServer::create_client_connection()
{
    return make_connection<TavroPipeConnection>(context, true);
}

// Binds and listens in one step on the loop. Port 0 is refused, so the system never picks a port,
// and so is a start while a handle is open.
bool TavroTCPListenServer::start(const char *ip, uint16_t port, ConnectionFn fn)
{
    if (ip == nullptr || port == 0 || !fn || handle != nullptr)
        return false;
    struct sockaddr_storage address;
    if (!parse_ip_address(ip, port, &address))
        return false;
    auto *h = g_new0(uv_tcp_t, 1);
    bool listening = false;
    // Records whether libuv knows the handle, which decides how it is given back: plain g_free
    // before initialisation, a proper close after it.
    bool initialised = false;
    invoke_in_loop(context, [&] {
        uv_loop_t *loop = context_uv_loop(context);
        if (loop == nullptr || uv_tcp_init(loop, h) != 0)
            return;
        initialised = true;
        h->data = new ServerWeak(weak_from_this());
        handle = reinterpret_cast<uv_stream_t *>(h);
        int err = uv_tcp_bind(h, reinterpret_cast<const struct sockaddr *>(&address), 0);
        if (err != 0) {
            g_warning("%sfailed to start TCP server at ip %s and port %hu: %s", prefix.c_str(), ip, port,
                      uv_strerror(err));
            return;
        }
        listening = listen_on_loop(std::move(fn));
    });
    if (!initialised) {
        g_free(h);
        return false;
    }
    // A failed bind or listen leaves an initialised handle that the loop still refers to, so it
    // must go through close_handle.
    if (!listening)
        close_handle();
    return listening;
}

bool TavroPipeListenServer::start(const std::string &name, ConnectionFn fn)
{
    if (name.empty() || !fn || handle != nullptr)
        return false;
    auto *h = g_new0(uv_pipe_t, 1);
    bool listening = false;
    bool initialised = false;
    invoke_in_loop(context, [&] {
        uv_loop_t *loop = context_uv_loop(context);
        // A socket file left by an earlier run would make the bind fail with an address-in-use
        // error.
        unlink(name.c_str());
        if (loop == nullptr || uv_pipe_init(loop, h, 0) != 0)
            return;
        initialised = true;
        h->data = new ServerWeak(weak_from_this());
        handle = reinterpret_cast<uv_stream_t *>(h);
        int err = uv_pipe_bind(h, name.c_str());
        if (err != 0) {
            g_warning("%sfailed to start pipe server for name %s: %s", prefix.c_str(), name.c_str(), uv_strerror(err));
            return;
        }
        /* Owner only: the pipe is not for other local users. */
        chmod(name.c_str(), 0600);
        // Listening comes after the mode change: bind creates the file, and until listen a connect
        // to it is refused.
        listening = listen_on_loop(std::move(fn));
    });
    // The same split as for TCP: h is freed directly only if uv_pipe_init never took it.
    if (!initialised) {
        g_free(h);
        return false;
    }
    if (!listening)
        close_handle();
    return listening;
}

} // namespace tavro_cxx_utility
