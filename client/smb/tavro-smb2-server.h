/* The SMB 2.1 file-sharing server that the guest reaches over the data
 * channel: per-connection NetBIOS/SMB2 framing, one guest session with its
 * shared trees and open files, single and compound replies.
 *
 * Engine is the synchronous core: feed() takes the bytes of one connection
 * and answers through the reply sender. Server wraps an Engine with the
 * queue and the I/O thread "samba-io-thread ...".
 *
 * Threads:
 * - Engine: one thread at a time (the I/O thread, or a test / fuzz driver).
 *   The tree source is called from that thread; it must take the lock of
 *   whatever list it copies. The reply sender runs on that thread and may
 *   block.
 * - Server: push() and set_exiting() from any thread; the Engine runs on
 *   the I/O thread only. The destructor stops and joins the thread. The
 *   queue counters are atomics; the dropped-connection list is guarded by
 *   push_lock_. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <glib.h>

#include "tavro-smb2-buffer.h"
#include "tavro-smb2-tree.h"

namespace tavro::smb {

using TreeSource = std::function<std::vector<TreeInfo>()>;
/* One complete reply (NetBIOS header included) of a connection. */
using ReplySender = std::function<void(uint32_t connection_id, const uint8_t *data, size_t size)>;

/* Jenkins' one-at-a-time hash. */
uint32_t jenkins_hash(const uint8_t *data, size_t length);

using FileIdKey = std::array<uint8_t, 16>;
struct FileIdHash {
    size_t operator()(const FileIdKey &k) const { return jenkins_hash(k.data(), k.size()); }
};
struct NameHash {
    size_t operator()(const std::string &s) const
    {
        return jenkins_hash(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
};

/* Framing states besides the command numbers. */
enum FrameState : uint32_t {
    STATE_NETBIOS = 0xFFFE,
    STATE_SMB2_HEADER = 0xFFFF,
    STATE_SMB1 = 0xFFFC,
};

/* Files and folders one guest session may hold open at once: each holds a
 * descriptor of the process, which every session shares. A CREATE beyond
 * it gets STATUS_TOO_MANY_OPENED_FILES until the guest closes some. */
constexpr size_t kMaxOpenFiles = 1024;

class Session {
public:
    struct OpenFile {
        bool is_directory = false;
        std::vector<FileRecord> pending; /* listing not yet returned */
        uint64_t returned = 0;
        std::string name;
    };

    Session();
    ~Session();

    uint64_t id() const { return id_; }
    void add_trees(const std::vector<TreeInfo> &trees, const std::string &home);
    Tree *tree_by_id(uint64_t id);
    Tree *tree_by_name(const std::string &name);

    std::unordered_map<FileIdKey, OpenFile, FileIdHash> files;
    /* The refusal at kMaxOpenFiles was logged (again once the session
     * has fallen to half of it). */
    bool open_cap_logged = false;

private:
    uint64_t id_;
    std::map<uint64_t, std::unique_ptr<Tree>> by_id_;
    std::unordered_map<std::string, Tree *, NameHash> by_name_;
};

struct Connection {
    explicit Connection(uint32_t connection_id) : id(connection_id) {}

    uint32_t id;
    uint32_t state = STATE_NETBIOS;
    uint32_t previous_state = STATE_NETBIOS;
    CBuffer input;
    CBuffer reply;
    CBuffer compound;
    uint8_t netbios[4] = {};
    uint8_t header[64] = {};
    uint64_t message_id = 0;
    size_t netbios_length = 0;
    size_t message_length = 0;
    size_t processed = 0;
    bool more = false;  /* compound flag: more commands follow */
    int compound_count = 0;
    bool have_last = false;
    FileIdKey last_file_id{};
};

class Engine {
public:
    Engine(TreeSource trees, ReplySender sender, std::string home);
    ~Engine();

    /* Bytes of one connection; a new connection id ends all others. */
    void feed(uint32_t connection_id, const uint8_t *data, size_t size);
    /* Drops every connection and starts a new session. */
    void reset();

    size_t connection_count() const { return connections_.size(); }
    /* Forgets one connection (its buffered bytes and framing state). */
    void drop(uint32_t connection_id);

private:
    friend void handle_command(Engine &engine, Connection &c, const uint8_t *body, size_t body_size);
    friend class Handlers;

    void frame(Connection &c);
    bool frame_step(Connection &c, bool *drop);

    /* Reply building: the reply buffer holds NetBIOS header, SMB2 header
     * and body. begin() clears it and returns the body (n zeroed bytes). */
    uint8_t *begin(Connection &c, size_t body_size);
    uint8_t *reply_header(Connection &c) { return c.reply.data() + 4; }
    void set_header(Connection &c, uint16_t command, uint16_t credit, uint32_t tree_id);
    void send(Connection &c, size_t body_size);
    void error(Connection &c, uint32_t status);
    /* The request's header as the reply's, without its flags and status. */
    void copy_request_header(Connection &c);
    void send_negotiate(Connection &c);

    TreeSource trees_;
    ReplySender sender_;
    std::string home_;
    std::unique_ptr<Session> session_;
    std::map<uint32_t, std::unique_ptr<Connection>> connections_;
};

/* What the queue in front of the I/O thread may hold: requests and bytes
 * not yet handled (the I/O thread may wait on the rate-controlled reply
 * sender while the guest keeps sending). A piece beyond either drops its
 * connection: a stream with a hole cannot be framed again. */
constexpr size_t kMaxQueuedRequests = 4096;
constexpr size_t kMaxQueuedBytes = 32u * 1024 * 1024;
/* Connections dropped for a full queue whose later pieces are refused at
 * once, newest kept. */
constexpr size_t kMaxDroppedConnections = 64;

enum class PushResult { queued, stopped, queue_full };

class Server {
public:
    Server(TreeSource trees, ReplySender sender, std::string thread_name, std::string home);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /* Queues a copy of the bytes. Refused once stopping, and when the queue
     * is full (the connection is then dropped, its later pieces refused). */
    PushResult push(uint32_t connection_id, const uint8_t *data, size_t size);
    /* Stops the server: run flag 2 and a stop item; the thread resets its
     * state and ends. Later pushes are dropped. */
    void set_exiting();
    /* 0 stopped, 1 running, 2 exiting. */
    int run_flag() const { return run_.load(); }
    /* Requests and bytes waiting for the I/O thread. */
    size_t queued_requests() const { return queued_requests_.load(); }
    size_t queued_bytes() const { return queued_bytes_.load(); }

private:
    void main();
    void enqueue(uint32_t connection_id, uint32_t size, const uint8_t *data);

    Engine engine_;
    GAsyncQueue *queue_;
    std::atomic<size_t> queued_requests_{0};
    std::atomic<size_t> queued_bytes_{0};
    std::mutex push_lock_;                 /* guards the two below */
    std::vector<uint32_t> dropped_;        /* connections refused for a full queue */
    bool full_logged_ = false;             /* the full queue was logged, not yet drained */
    std::atomic<int> run_{0};
    std::thread thread_;
    std::string thread_name_;
};

} // namespace tavro::smb
