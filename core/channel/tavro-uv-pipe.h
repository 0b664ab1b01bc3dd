/* Named pipes: byte messages over local stream sockets on a libuv loop. A
 * server listens on a path and accepts many local clients; a client
 * connects to a path and sends. The package variants frame every message
 * as a 4-byte little-endian payload length and the payload, and the
 * receiving side rebuilds whole packages from any cutting of the stream.
 *
 * Peers: a server accepts only clients whose socket credentials
 * (SO_PEERCRED) carry our own uid or root; others are closed with a log.
 * A package server closes a client whose length prefix is negative or
 * larger than kMaxPipePackage: the stream cannot be resynchronised.
 *
 * Threads: each server or client runs its callbacks on the thread that runs
 * its loop; startPipeServer and connect are called on that thread (or before
 * the loop runs). send, sendBuf, close, stop and CustomServer_stop may be
 * called from any thread: they touch only the send queue (under the
 * client's mutex), the atomic flags and the async wake-ups. A server that
 * runs its own thread (CustomServer_start) is stopped, its thread joined
 * (CustomServer_destroy joins it), then freed. */
#pragma once

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

/* Largest package a package server accepts (a length prefix above it, or a
 * negative one, closes the client). */
constexpr int32_t kMaxPipePackage = 64 << 20;

/* Rebuilds packages from stream reads. */
class UvPipePackageReassembler {
public:
    enum class Result { Ok, BadLength };
    /* Feeds n bytes; completed packages queue in order. BadLength: a length
     * prefix was negative or above max_package; the bytes after it are
     * not used and the reassembler must not be fed again. */
    Result feed(const uint8_t *data, size_t n);
    /* Pops the oldest completed package; false when none. */
    bool pop(std::vector<uint8_t> *package);
    size_t completed() const { return done_.size(); }
    explicit UvPipePackageReassembler(int32_t max_package = kMaxPipePackage) : max_(max_package) {}

private:
    int32_t max_;
    uint8_t carry_[4] = {};
    size_t carry_fill_ = 0;
    bool filling_ = false;
    std::vector<uint8_t> current_;
    size_t expected_ = 0;
    std::deque<std::vector<uint8_t>> done_;
};

class UvPipeBase {
public:
    UvPipeBase() = default;
    UvPipeBase(const UvPipeBase &) = delete;
    UvPipeBase &operator=(const UvPipeBase &) = delete;
    virtual ~UvPipeBase() = default;
    virtual uv_loop_t *getLoop() { return mLoop; }

    uv_loop_t *mLoop = nullptr;
    std::string mstrPipeName;
};

class UvPipeServer : public UvPipeBase {
public:
    ~UvPipeServer() override;
    int startPipeServer();
    int startPipeServer(uv_loop_t *loop, const std::string &name);
    void stop();
    bool running() const { return mRunning.load() != 0; }
    size_t clientCount();
    /* Read buffers: zeroed, of libuv's suggested size, while the handle has
     * an owner. */
    static void AllocCb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf);

protected:
    virtual void addClient(uv_pipe_t *client);
    virtual void OnRecv(uv_pipe_t *client, const uint8_t *data, size_t length) = 0;
    virtual int removeClient(uv_pipe_t *client);
    /* Ends one client: closes its handle (removeClient runs on close). */
    void closeClient(uv_pipe_t *client);
    /* A read error or end of stream (nread < 0): logs all but the end and
     * closes the client; true when it did. */
    bool endOnError(uv_pipe_t *client, ssize_t nread, const char *where);
    /* Lets waiters know the running flag dropped (CloseCb). */
    virtual void onStopped() {}

    static void RecvCb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);

private:
    static void ConnCb(uv_stream_t *server, int status);
    static void CloseCb(uv_async_t *async);
    static void ClientCloseCb(uv_handle_t *handle);
    bool peerAllowed(uv_pipe_t *client);
    void dropHandles();

    uv_pipe_t *mServer = nullptr;
    std::mutex mAsyncLock; /* guards mCloseAsync and the running flag's drop against stop() */
    uv_async_t *mCloseAsync = nullptr;
    std::atomic<int> mRunning{0};
    std::mutex mClientsLock; /* guards mClients for clientCount() */
    std::set<uv_pipe_t *> mClients;
};

class UvPipePackageServer : public UvPipeServer {
protected:
    void addClient(uv_pipe_t *client) override;
    void OnRecv(uv_pipe_t *client, const uint8_t *data, size_t length) override = 0;
    int removeClient(uv_pipe_t *client) override;

private:
    static void RecvPkgCb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);
    std::map<uv_pipe_t *, std::unique_ptr<UvPipePackageReassembler>> mReassemblers;
};

/* (pipe name, package bytes, byte count) */
using UvPipeRecvFunc = std::function<void(const char *name, const uint8_t *data, size_t length)>;

/* A package server with its own thread and loop. */
class UvPipePackageServerInternel : public UvPipePackageServer {
public:
    UvPipePackageServerInternel(std::string path, UvPipeRecvFunc callback);
    ~UvPipePackageServerInternel() override;
    /* Waits up to timeout for the running flag to drop; false when it
     * stayed set. */
    bool waitStopped(std::chrono::milliseconds timeout);
    void join();

    std::thread mThread;

protected:
    void OnRecv(uv_pipe_t *client, const uint8_t *data, size_t length) override;
    void onStopped() override;

private:
    UvPipeRecvFunc mCallback;
    std::mutex mStopLock;
    std::condition_variable mStopCond;
};

/* (package bytes, user data, package bytes, byte count) */
typedef void (*CustomPipeRecvFunc)(const uint8_t *data, void *user, const uint8_t *same, size_t length);

class Custom_Pipe_Server : public UvPipePackageServer {
public:
    Custom_Pipe_Server(CustomPipeRecvFunc callback, void *user) : mCallback(callback), mUser(user) {}

protected:
    void OnRecv(uv_pipe_t *client, const uint8_t *data, size_t length) override;

private:
    CustomPipeRecvFunc mCallback;
    void *mUser;
};

class UvPipeClient : public UvPipeBase {
public:
    struct Buf {
        uint8_t *data;
        size_t length;
    };
    ~UvPipeClient() override;
    int connect();
    /* Copies the bytes and queues them unframed; -1 when not connected. */
    virtual int send(const void *data, size_t length);
    /* Queues an owned record (data from g_malloc); -1 when not connected
     * (the record's data is freed). */
    int sendBuf(Buf buf);
    int close();
    bool connected() const { return mConnected.load() != 0; }

protected:
    virtual void OnConn(int status);
    virtual void OnRecv(const uint8_t *data, size_t length);

private:
    static void ConnCb(uv_connect_t *req, int status);
    static void RecvCb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf);
    static void NotifySend(uv_async_t *async);
    static void SendCb(uv_write_t *req, int status);
    static void CloseAsyncCb(uv_async_t *async);
    static void PipeCloseCb(uv_handle_t *handle);
    static void SendAsyncCloseCb(uv_handle_t *handle);
    static void CloseAsyncCloseCb(uv_handle_t *handle);
    void closePipe();
    void freeQueue();

    uv_connect_t *mConnReq = nullptr;
    uv_pipe_t *mPipe = nullptr;
    uv_async_t *mSendAsync = nullptr;
    uv_async_t *mCloseAsync = nullptr;
    std::atomic<int> mConnected{0};
    std::mutex mLock; /* guards mQueue and the wake-up pointers seen by senders */
    std::deque<Buf> mQueue;
};

class UvPipePackageClient : public UvPipeClient {
public:
    /* Frames the bytes: 4-byte little-endian length, then the payload. */
    int send(const void *data, size_t length) override;
};

/* The virtual cameras' package servers, each on a thread of its own. */
int CustomServer_start(UvPipePackageServerInternel **server, const char *path, UvPipeRecvFunc callback);
int CustomServer_stop(UvPipePackageServerInternel *server);
int CustomServer_destroy(UvPipePackageServerInternel *server);
int CustomServer_getClientCount(UvPipePackageServerInternel *server, int *count);
void asyncStartUvPipePackageServerThread(UvPipePackageServerInternel *server);
