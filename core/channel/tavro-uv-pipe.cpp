/* Named pipes on libuv: servers, clients and the package framing. */
#include "tavro-uv-pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cstring>

#include "tavro-wire.h"

/* ---- reassembly --------------------------------------------------------- */

UvPipePackageReassembler::Result UvPipePackageReassembler::feed(const uint8_t *data, size_t n)
{
    // Works as a two-state machine whose state survives between calls: collect 4 prefix bytes in
    // carry_, then fill current_ up to expected_. For example, a read of 02 00 00 00 41 stores one
    // of two payload bytes; the next read, 42 03, takes min(2, 2 - 1) = 1 byte to finish the
    // package, and 03 becomes the first byte of the next prefix.
    size_t pos = 0;
    while (pos < n || (!filling_ && carry_fill_ == 4)) {
        if (!filling_) {
            while (carry_fill_ < 4 && pos < n)
                carry_[carry_fill_++] = data[pos++];
            // The read ended inside a prefix; the bytes so far stay in carry_ for the next call.
            if (carry_fill_ < 4)
                return Result::Ok;
            carry_fill_ = 0;
            // Read as signed, so a prefix of ff ff ff ff becomes -1 and is refused instead of
            // being taken as a size near 4 GiB.
            int32_t length = static_cast<int32_t>(tavro_wire_get_le(carry_, 4));
            if (length < 0 || length > max_)
                return Result::BadLength;
            /* The package grows as its bytes come: an announced length
             * holds no memory of its own. */
            expected_ = static_cast<size_t>(length);
            current_.clear();
            // Reserves at most 1 << 20 = 1,048,576 bytes up front; a larger package makes the
            // vector grow as its bytes arrive.
            current_.reserve(std::min<size_t>(expected_, 1 << 20));
            filling_ = true;
        }
        size_t take = std::min(n - pos, expected_ - current_.size());
        current_.insert(current_.end(), data + pos, data + pos + take);
        pos += take;
        // Checked in the same pass as the prefix, so a zero length completes at once as an empty
        // package, even when the prefix was the last data in the read.
        if (current_.size() == expected_) {
            done_.push_back(std::move(current_));
            // A moved-from vector has no guaranteed content, so it is set to empty explicitly.
            current_ = {};
            filling_ = false;
        }
    }
    return Result::Ok;
}

// Moves the package out rather than copying it. When it returns false, the caller's vector is left
// as it was.
bool UvPipePackageReassembler::pop(std::vector<uint8_t> *package)
{
    if (done_.empty())
        return false;
    *package = std::move(done_.front());
    done_.pop_front();
    return true;
}

/* ---- server -------------------------------------------------------------- */

template <typename T> static T *owner_of(void *handle)
{
    // Relies on libuv's handle types sharing the uv_handle_t fields at their start. There is no
    // check, so data has to be set before a callback that uses this can run.
    return static_cast<T *>(static_cast<uv_handle_t *>(handle)->data);
}

UvPipeServer::~UvPipeServer()
{
    /* Handles are closed by CloseCb on the loop; a server is stopped before
     * it is destroyed. */
}

int UvPipeServer::startPipeServer(uv_loop_t *loop, const std::string &name)
{
    // Refused before the fields are touched, so a running server keeps the loop and path it was
    // started with.
    if (mRunning.load())
        return -1;
    mLoop = loop;
    mstrPipeName = name;
    return startPipeServer();
}

// Returns 0 once listening, -1 for a refused call, or libuv's negative error code from bind or
// listen. After a bind or listen error both handles are dropped, so the call can be repeated.
int UvPipeServer::startPipeServer()
{
    if (mRunning.load())
        return -1;
    if (mstrPipeName.empty()) {
        g_warning("[UvPipeServer::startPipeServer] mstrPipeName.length() == 0");
        return -1;
    }
    if (!mLoop)
        mLoop = uv_default_loop();
    if (!mServer)
        mServer = static_cast<uv_pipe_t *>(g_malloc0(sizeof(uv_pipe_t)));
    {
        // stop() reads mCloseAsync under this lock from other threads.
        std::lock_guard<std::mutex> lock(mAsyncLock);
        if (!mCloseAsync) {
            mCloseAsync = static_cast<uv_async_t *>(g_malloc0(sizeof(uv_async_t)));
            uv_async_init(mLoop, mCloseAsync, CloseCb);
            mCloseAsync->data = this;
        }
    }
    uv_fs_t req;
    // With a null callback this runs synchronously. A socket file left at the path would make the
    // bind fail with an address-in-use error; the result is ignored because the file is often
    // absent.
    uv_fs_unlink(mLoop, &req, mstrPipeName.c_str(), nullptr);
    uv_fs_req_cleanup(&req);
    g_info("[UvPipeServer::startPipeServer] server: %p, closeAsync: %p", static_cast<void *>(mServer),
           static_cast<void *>(mCloseAsync));
    uv_pipe_init(mLoop, mServer, 0);
    mServer->data = this;
    int err = uv_pipe_bind(mServer, mstrPipeName.c_str());
    if (err) {
        g_warning("[UvPipeServer::startPipeServer] uv_pipe_bind error:%s %s", uv_err_name(err), uv_strerror(err));
        dropHandles();
        return err;
    }
    /* Owner-only before anyone may connect; the credential check on accept
     * stays the rule for peers. */
    chmod(mstrPipeName.c_str(), S_IRUSR | S_IWUSR);
    err = uv_listen(reinterpret_cast<uv_stream_t *>(mServer), 128, ConnCb);
    if (err) {
        g_warning("[UvPipeServer::startPipeServer] uv_listen error:%s %s", uv_err_name(err), uv_strerror(err));
        dropHandles();
        return err;
    }
    // Set last, so running() is true only for a server that is already listening.
    mRunning.store(1);
    g_info("[UvPipeServer::startPipeServer] Exit");
    return 0;
}

// Only wakes the loop; the closing is done by CloseCb on the loop's thread. Flag and pointer are
// tested under mAsyncLock, the lock under which CloseCb clears both, so the wake-up is not sent to
// a handle that is already closing.
void UvPipeServer::stop()
{
    g_info("[UvPipeServer::stop]");
    std::lock_guard<std::mutex> lock(mAsyncLock);
    if (mRunning.load() && mCloseAsync)
        uv_async_send(mCloseAsync);
}

static void free_handle_cb(uv_handle_t *handle);

/* A start that failed: the handles go, so that the loop can end and a
 * later start makes them again. */
void UvPipeServer::dropHandles()
{
    // uv_close finishes later, on the loop: the pointers are cleared now, but the memory is freed
    // by free_handle_cb once the loop runs.
    uv_close(reinterpret_cast<uv_handle_t *>(mServer), free_handle_cb);
    mServer = nullptr;
    std::lock_guard<std::mutex> lock(mAsyncLock);
    uv_close(reinterpret_cast<uv_handle_t *>(mCloseAsync), free_handle_cb);
    mCloseAsync = nullptr;
}

// A client being closed still counts until its close callback, ClientCloseCb, has run.
size_t UvPipeServer::clientCount()
{
    std::lock_guard<std::mutex> lock(mClientsLock);
    return mClients.size();
}

bool UvPipeServer::peerAllowed(uv_pipe_t *client)
{
    uv_os_fd_t fd = -1;
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    // If the descriptor or the credentials cannot be read, the client is refused, not let through.
    if (uv_fileno(reinterpret_cast<uv_handle_t *>(client), &fd) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        g_warning("[UvPipeServer::ConnCb] peer credentials unknown, client refused");
        return false;
    }
    // With an effective uid of 1000, peers with uid 1000 or 0 pass and uid 1001 is refused.
    if (cred.uid != geteuid() && cred.uid != 0) {
        g_warning("[UvPipeServer::ConnCb] peer pid %d uid %u is neither us nor root, client refused",
                  static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
        return false;
    }
    return true;
}

// libuv uses a handle until its close callback, so this is the earliest point to free it. It fits
// handles that were not entered in mClients, as it does no other cleanup.
static void free_handle_cb(uv_handle_t *handle)
{
    g_free(handle);
}

void UvPipeServer::ConnCb(uv_stream_t *server, int status)
{
    auto *self = owner_of<UvPipeServer>(server);
    g_debug("[UvPipeServer::ConnCb] %d", status);
    if (status != 0) {
        g_warning("[UvPipeServer::ConnCb] uv_conn error:%s %s", uv_err_name(status), uv_strerror(status));
        return;
    }
    auto *client = static_cast<uv_pipe_t *>(g_malloc0(sizeof(uv_pipe_t)));
    uv_pipe_init(self->getLoop(), client, 0);
    // Accepted before the peer check, because the credentials are read from the accepted socket's
    // descriptor.
    int err = uv_accept(server, reinterpret_cast<uv_stream_t *>(client));
    if (err) {
        g_warning("[UvPipeServer::ConnCb] uv_accept error:%s %s", uv_err_name(err), uv_strerror(err));
        uv_close(reinterpret_cast<uv_handle_t *>(client), free_handle_cb);
        return;
    }
    if (!self->peerAllowed(client)) {
        uv_close(reinterpret_cast<uv_handle_t *>(client), free_handle_cb);
        return;
    }
    // Must be set before addClient starts reading: AllocCb gives no buffer to a handle without an
    // owner, and the read callback finds the server through it.
    client->data = self;
    {
        std::lock_guard<std::mutex> lock(self->mClientsLock);
        self->mClients.insert(client);
    }
    self->addClient(client);
}

void UvPipeServer::AllocCb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf)
{
    if (!handle->data) {
        buf->base = nullptr;
        buf->len = 0;
        return;
    }
    // Ownership passes to the read callback, which releases the buffer with g_free. UvPipeClient
    // uses this allocator too.
    buf->base = static_cast<char *>(g_malloc0(suggested));
    buf->len = suggested;
}

// Virtual so that a subclass can choose its read callback and set up state for the client before
// the first read.
void UvPipeServer::addClient(uv_pipe_t *client)
{
    uv_read_start(reinterpret_cast<uv_stream_t *>(client), AllocCb, RecvCb);
}

int UvPipeServer::removeClient(uv_pipe_t *)
{
    return 0;
}

void UvPipeServer::ClientCloseCb(uv_handle_t *handle)
{
    auto *client = reinterpret_cast<uv_pipe_t *>(handle);
    auto *self = static_cast<UvPipeServer *>(handle->data);
    if (self) {
        // Both removals come before the free: the client's address is their key, and the allocator
        // may give the same address to a later client.
        self->removeClient(client);
        std::lock_guard<std::mutex> lock(self->mClientsLock);
        self->mClients.erase(client);
    }
    g_free(client);
}

void UvPipeServer::closeClient(uv_pipe_t *client)
{
    // Closing a handle twice aborts in libuv. It could be asked for twice, since a client closed
    // after a read error stays in mClients until its close callback and CloseCb may meet it there.
    if (!uv_is_closing(reinterpret_cast<uv_handle_t *>(client)))
        uv_close(reinterpret_cast<uv_handle_t *>(client), ClientCloseCb);
}

bool UvPipeServer::endOnError(uv_pipe_t *client, ssize_t nread, const char *where)
{
    // Zero is not an end of stream in libuv, just a read that brought nothing, so the client stays
    // open.
    if (nread >= 0)
        return false;
    if (nread != UV_EOF)
        g_warning("%s Read error %s", where, uv_err_name(static_cast<int>(nread)));
    closeClient(client);
    return true;
}

void UvPipeServer::RecvCb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *client = reinterpret_cast<uv_pipe_t *>(stream);
    auto *self = owner_of<UvPipeServer>(stream);
    if (self->endOnError(client, nread, "[UvPipeServer::RecvCb]")) {
    } else if (nread > 0) {
        self->OnRecv(client, reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(nread));
    }
    // Frees the buffer on every path, so OnRecv must copy what it wants to keep. On an error the
    // base may be null, which g_free accepts.
    g_free(buf->base);
}

// Runs on the loop after stop(). It closes the clients, the listening handle and the wake-up
// handle; once their close callbacks have run, these handles no longer keep uv_run going.
void UvPipeServer::CloseCb(uv_async_t *async)
{
    auto *self = owner_of<UvPipeServer>(async);
    g_info("[UvPipeServer::CloseCb] start");
    std::set<uv_pipe_t *> clients;
    {
        std::lock_guard<std::mutex> lock(self->mClientsLock);
        // Copied so that the lock is not held while the clients are being closed.
        clients = self->mClients;
    }
    for (uv_pipe_t *client : clients)
        self->closeClient(client);
    uv_close(reinterpret_cast<uv_handle_t *>(self->mServer), [](uv_handle_t *handle) {
        g_info("[UvPipeServer::CloseCb] server close cb handle: %p", static_cast<void *>(handle));
        g_free(handle);
    });
    self->mServer = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->mAsyncLock);
        uv_close(reinterpret_cast<uv_handle_t *>(self->mCloseAsync), [](uv_handle_t *handle) {
            g_info("[UvPipeServer::CloseCb] async close cb handle:%p", static_cast<void *>(handle));
            g_free(handle);
        });
        self->mCloseAsync = nullptr;
        // Dropped under the same lock that covers the handle's close, so stop() sees either a
        // running server with a usable wake-up or neither.
        self->mRunning.store(0);
    }
    // Called after the flag has dropped, so a woken waiter finds running() false. The handles are
    // not freed yet at this point; that needs further turns of the loop.
    self->onStopped();
}

/* ---- package server ------------------------------------------------------ */

void UvPipePackageServer::addClient(uv_pipe_t *client)
{
    // Every client gets its own reassembler, as a partial package from one stream must not mix
    // with bytes of another.
    mReassemblers[client] = std::make_unique<UvPipePackageReassembler>();
    uv_read_start(reinterpret_cast<uv_stream_t *>(client), AllocCb, RecvPkgCb);
}

int UvPipePackageServer::removeClient(uv_pipe_t *client)
{
    mReassemblers.erase(client);
    return 0;
}

void UvPipePackageServer::RecvPkgCb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *client = reinterpret_cast<uv_pipe_t *>(stream);
    auto *self = owner_of<UvPipePackageServer>(stream);
    if (self->endOnError(client, nread, "[UvPipeServer_Package::RecvPkgCb]")) {
    } else if (nread > 0) {
        std::unique_ptr<UvPipePackageReassembler> &r = self->mReassemblers[client];
        if (!r)
            r = std::make_unique<UvPipePackageReassembler>();
        auto result = r->feed(reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(nread));
        std::vector<uint8_t> package;
        // Drained before the result is looked at, so whole packages that came ahead of a bad
        // prefix in the same read are still delivered.
        while (r->pop(&package))
            self->OnRecv(client, package.data(), package.size());
        if (result == UvPipePackageReassembler::Result::BadLength) {
            g_warning("[UvPipeServer_Package::RecvPkgCb] package length out of range, client closed");
            // The reassembler must not be fed after BadLength, so reading ends here, before the
            // close completes.
            uv_read_stop(stream);
            self->closeClient(client);
        }
    }
    g_free(buf->base);
}

/* ---- servers with callbacks -------------------------------------------- */

UvPipePackageServerInternel::UvPipePackageServerInternel(std::string path, UvPipeRecvFunc callback)
    : mCallback(std::move(callback))
{
    mstrPipeName = std::move(path);
}

UvPipePackageServerInternel::~UvPipePackageServerInternel()
{
    // The thread works on this object, so it has to end before the members go. Stop the server
    // first: while its handles are open the loop keeps running and this join keeps waiting.
    join();
}

void UvPipePackageServerInternel::OnRecv(uv_pipe_t *, const uint8_t *data, size_t length)
{
    if (mCallback)
        mCallback(mstrPipeName.c_str(), data, length);
}

void UvPipePackageServerInternel::onStopped()
{
    // The lock is needed although nothing is written under it: a waiter that has just seen the
    // flag set is then already waiting when the notify comes, and cannot miss it.
    std::lock_guard<std::mutex> lock(mStopLock);
    mStopCond.notify_all();
}

bool UvPipePackageServerInternel::waitStopped(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mStopLock);
    // The predicate handles spurious wake-ups and returns true at once if the flag is already
    // down.
    return mStopCond.wait_for(lock, timeout, [this] { return !running(); });
}

void UvPipePackageServerInternel::join()
{
    // A thread cannot join itself, hence the id check; joinable() is false after the first join,
    // so repeated calls do nothing.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
        mThread.join();
}

void Custom_Pipe_Server::OnRecv(uv_pipe_t *, const uint8_t *data, size_t length)
{
    if (mCallback)
        mCallback(data, mUser, data, length);
}

void asyncStartUvPipePackageServerThread(UvPipePackageServerInternel *server)
{
    g_info("[asyncStartUvPipePackageServerThread] server thread start");
    // Lives on this thread's stack, which is why mLoop is cleared before the function returns.
    uv_loop_t loop;
    uv_loop_init(&loop);
    server->mLoop = &loop;
    server->startPipeServer();
    // Returns when no handle keeps the loop active. After a failed start it only runs the pending
    // close callbacks, if there are any, so the thread ends without a check of the start's result.
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    server->mLoop = nullptr;
    g_info("[asyncStartUvPipePackageServerThread] server thread exit");
}

int CustomServer_start(UvPipePackageServerInternel **server, const char *path, UvPipeRecvFunc callback)
{
    auto *s = new UvPipePackageServerInternel(path ? path : "", std::move(callback));
    *server = s;
    // Returns without waiting for the thread to listen, so 0 does not mean that the bind
    // succeeded; running() shows that. A null path becomes an empty name, which startPipeServer
    // refuses.
    s->mThread = std::thread([s] {
        // Linux allows 16 bytes for a thread name including the terminator; this one has 15
        // characters and just fits.
        pthread_setname_np(pthread_self(), "uv_name_pipe_se");
        asyncStartUvPipePackageServerThread(s);
    });
    return 0;
}

int CustomServer_stop(UvPipePackageServerInternel *server)
{
    if (!server)
        return -1;
    g_info("[CustomServer_stop] stop server thread start");
    if (server->running()) {
        server->stop();
        // Waits up to one second for the flag to drop. A timeout is only logged and the result is
        // still 0; joining the thread is left to CustomServer_destroy.
        if (!server->waitStopped(std::chrono::milliseconds(1000)))
            g_warning("[CustomServer_stop] [Error] Stop Server");
    }
    g_info("[CustomServer_stop] stop server thread exit");
    return 0;
}

int CustomServer_destroy(UvPipePackageServerInternel *server)
{
    delete server;
    return 0;
}

int CustomServer_getClientCount(UvPipePackageServerInternel *server, int *count)
{
    if (!server)
        return -1;
    *count = static_cast<int>(server->clientCount());
    return 0;
}

/* ---- client -------------------------------------------------------------- */

UvPipeClient::~UvPipeClient()
{
    // Frees only unsent records. The handles are freed by their close callbacks, which reach the
    // client through data, so the client has to outlive them.
    freeQueue();
}

void UvPipeClient::freeQueue()
{
    // Takes mLock itself, and the mutex is not recursive, so callers must not hold it.
    std::lock_guard<std::mutex> lock(mLock);
    for (Buf &b : mQueue)
        g_free(b.data);
    mQueue.clear();
}

// A return of 0 means the attempt was started or the client is already connected. The outcome
// arrives later in ConnCb, and connected() turns true only then.
int UvPipeClient::connect()
{
    if (mConnected.load())
        return 0;
    if (!mLoop)
        mLoop = uv_default_loop();
    if (mstrPipeName.empty()) {
        g_warning("[UvPipeClient::connect] mstrPipeName.length() == 0");
        return -1;
    }
    if (!mConnReq)
        mConnReq = static_cast<uv_connect_t *>(g_malloc0(sizeof(uv_connect_t)));
    if (!mPipe) {
        mPipe = static_cast<uv_pipe_t *>(g_malloc0(sizeof(uv_pipe_t)));
        int err = uv_pipe_init(mLoop, mPipe, 0);
        mPipe->data = this;
        if (err) {
            g_warning("[UvPipeClient::connect] client uv_pipe_init error:%s %s", uv_err_name(err), uv_strerror(err));
            g_free(mPipe);
            mPipe = nullptr;
            return -1;
        }
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (!mSendAsync) {
        mSendAsync = static_cast<uv_async_t *>(g_malloc0(sizeof(uv_async_t)));
        int err = uv_async_init(mLoop, mSendAsync, NotifySend);
        mSendAsync->data = this;
        if (err) {
            g_warning("[UvPipeClient::connect] sendAsync uv_pipe_init error:%s %s", uv_err_name(err),
                      uv_strerror(err));
            g_free(mSendAsync);
            mSendAsync = nullptr;
            // Fine to call with mLock held: closePipe takes no lock, and PipeCloseCb, which does,
            // runs later from the loop.
            closePipe();
            return -1;
        }
    }
    if (!mCloseAsync) {
        mCloseAsync = static_cast<uv_async_t *>(g_malloc0(sizeof(uv_async_t)));
        uv_async_init(mLoop, mCloseAsync, CloseAsyncCb);
        mCloseAsync->data = this;
    }
    mConnReq->data = this;
    uv_pipe_connect(mConnReq, mPipe, mstrPipeName.c_str(), ConnCb);
    return 0;
}

void UvPipeClient::ConnCb(uv_connect_t *req, int status)
{
    auto *self = static_cast<UvPipeClient *>(req->data);
    g_info("[UvPipeClient::ConnCb] iStatus: %d", status);
    if (status < 0) {
        // Closing the pipe leads to PipeCloseCb, which clears the handles and the request, so a
        // later connect() builds them anew.
        self->closePipe();
        return;
    }
    self->OnConn(status);
}

void UvPipeClient::OnConn(int status)
{
    if (status != 0) {
        g_info("[UvPipeClient::OnConn] uv_pipe_init error:%s %s", uv_err_name(status), uv_strerror(status));
        mConnected.store(0);
        return;
    }
    // The flag is set after this, so sendBuf refuses records until the connection is up.
    uv_read_start(reinterpret_cast<uv_stream_t *>(mPipe), UvPipeServer::AllocCb, RecvCb);
    mConnected.store(1);
}

void UvPipeClient::OnRecv(const uint8_t *, size_t length)
{
    g_debug("len: %zd", static_cast<ssize_t>(length));
}

void UvPipeClient::RecvCb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf)
{
    auto *self = owner_of<UvPipeClient>(stream);
    g_debug("[UvPipeClient::RecvCb] nread: %zd", nread);
    if (nread < 0) {
        if (nread != UV_EOF)
            g_warning("[UvPipeClient::RecvCb] Read error %s", uv_err_name(static_cast<int>(nread)));
        // Dropped here and not just in PipeCloseCb, so that senders get -1 from now on.
        self->mConnected.store(0);
        self->closePipe();
    } else if (nread > 0) {
        self->OnRecv(reinterpret_cast<const uint8_t *>(buf->base), static_cast<size_t>(nread));
    }
    g_free(buf->base);
}

int UvPipeClient::send(const void *data, size_t length)
{
    // g_malloc returns null for size 0, so an empty message takes one byte to get a real pointer.
    auto *copy = static_cast<uint8_t *>(g_malloc(length ? length : 1));
    if (length)
        memcpy(copy, data, length);
    return sendBuf({copy, length});
}

int UvPipeClient::sendBuf(Buf buf)
{
    g_debug("[UvPipeClient::sendBuf] size: %zu, connected %d", buf.length, mConnected.load());
    std::lock_guard<std::mutex> lock(mLock);
    // Checked under mLock because PipeCloseCb clears mSendAsync under it, which keeps
    // uv_async_send away from a closing handle.
    if (!mConnected.load() || !mSendAsync) {
        g_free(buf.data);
        return -1;
    }
    mQueue.push_back(buf);
    g_debug("[UvPipeClient::sendBuf] async send, queue len = %lu", static_cast<unsigned long>(mQueue.size()));
    // libuv may merge several wake-ups into one callback, so NotifySend empties the whole queue
    // each time. A return of 0 means queued, not written.
    uv_async_send(mSendAsync);
    return 0;
}

void UvPipeClient::NotifySend(uv_async_t *async)
{
    auto *self = owner_of<UvPipeClient>(async);
    for (;;) {
        Buf b;
        {
            // Held only to take one record, so senders are not blocked during the write.
            std::lock_guard<std::mutex> lock(self->mLock);
            if (self->mQueue.empty())
                break;
            b = self->mQueue.front();
            self->mQueue.pop_front();
        }
        if (!self->mPipe || uv_is_closing(reinterpret_cast<uv_handle_t *>(self->mPipe))) {
            g_free(b.data);
            continue;
        }
        auto *req = static_cast<uv_write_t *>(g_malloc0(sizeof(uv_write_t)));
        // libuv does not copy the payload, so it must live until the write ends; SendCb finds it
        // here and frees it.
        req->data = b.data;
        uv_buf_t ub = uv_buf_init(reinterpret_cast<char *>(b.data), static_cast<unsigned>(b.length));
        // On a non-zero return SendCb is not called, so both allocations are freed here.
        if (uv_write(req, reinterpret_cast<uv_stream_t *>(self->mPipe), &ub, 1, SendCb) != 0) {
            g_free(b.data);
            g_free(req);
        }
    }
    g_debug("[UvPipeClient::NotifySend] uv_async exit");
}

void UvPipeClient::SendCb(uv_write_t *req, int status)
{
    if (status < 0)
        g_warning("[UvPipeClient::SendCb] SendCb %d", status);
    else
        g_debug("[UvPipeClient::SendCb] SendCb %d", status);
    g_free(req->data);
    g_free(req);
}

int UvPipeClient::close()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (!mCloseAsync)
        return -1;
    // Cleared before the loop acts, so later sends are refused at once. The close itself must
    // happen on the loop's thread, hence the wake-up.
    mConnected.store(0);
    uv_async_send(mCloseAsync);
    return 0;
}

void UvPipeClient::CloseAsyncCb(uv_async_t *async)
{
    owner_of<UvPipeClient>(async)->closePipe();
}

void UvPipeClient::closePipe()
{
    // Several paths lead here, such as a read error and close(); the check lets only the first one
    // close the handle.
    if (mPipe && !uv_is_closing(reinterpret_cast<uv_handle_t *>(mPipe)))
        uv_close(reinterpret_cast<uv_handle_t *>(mPipe), PipeCloseCb);
}

void UvPipeClient::SendAsyncCloseCb(uv_handle_t *handle)
{
    auto *self = static_cast<UvPipeClient *>(handle->data);
    g_free(handle);
    // Frees records that were queued but not picked up by NotifySend before the handle closed.
    self->freeQueue();
}

void UvPipeClient::CloseAsyncCloseCb(uv_handle_t *handle)
{
    g_free(handle);
}

void UvPipeClient::PipeCloseCb(uv_handle_t *handle)
{
    auto *self = static_cast<UvPipeClient *>(handle->data);
    self->mConnected.store(0);
    {
        // Both wake-up handles are closed as well, since an open one would keep the loop alive.
        // Clearing the pointers under the lock makes later sendBuf and close calls return -1.
        std::lock_guard<std::mutex> lock(self->mLock);
        if (self->mSendAsync)
            uv_close(reinterpret_cast<uv_handle_t *>(self->mSendAsync), SendAsyncCloseCb);
        if (self->mCloseAsync)
            uv_close(reinterpret_cast<uv_handle_t *>(self->mCloseAsync), CloseAsyncCloseCb);
        self->mSendAsync = nullptr;
        self->mCloseAsync = nullptr;
    }
    // libuv reports a pending connect as cancelled before it runs the close callback, so the
    // request is no longer in use.
    g_free(self->mConnReq);
    self->mConnReq = nullptr;
    g_free(handle);
    self->mPipe = nullptr;
}

int UvPipePackageClient::send(const void *data, size_t length)
{
    // Sending the 3 bytes 61 62 63 queues 7 bytes: 03 00 00 00 61 62 63. An empty message is just
    // four zero bytes. A package server closes a client that announces more than 64 << 20 =
    // 67,108,864 bytes, so keep length within that.
    auto *framed = static_cast<uint8_t *>(g_malloc(length + 4));
    tavro_wire_put_le(framed, static_cast<uint32_t>(length), 4);
    if (length)
        memcpy(framed + 4, data, length);
    g_debug("[UvPipeClientPackage::send] msg->base : %p pkgleng: %d iLen: %ld", static_cast<void *>(framed),
            static_cast<int>(length + 4), static_cast<long>(length));
    return sendBuf({framed, length + 4});
}
