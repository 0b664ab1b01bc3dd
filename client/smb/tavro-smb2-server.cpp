/*
 * Takes queued pieces of guest connections, cuts them into SMB2 commands and sends the replies.
 * Server::push() copies each piece into a bounded queue; main() on the I/O thread hands it to
 * Engine::feed(), which buffers it and runs frame_step() until more bytes are needed. Each command
 * goes to handle_command(), and replies are built in the connection's reply buffer by begin(), a
 * header call and send(), in that order. Replies to a compound request are gathered and leave
 * together after its last command. The session and its trees belong to the Engine, so they outlive
 * a dropped connection and end with reset().
 */
#include "tavro-smb2-server.h"

#include <algorithm>

#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include "tavro-smb2-proto.h"
#include "tavro-wire.h"

namespace tavro::smb {

/* Runs one command (tavro-smb2-handlers.cpp). */
void handle_command(Engine &engine, Connection &c, const uint8_t *body, size_t body_size);

// Unsigned arithmetic wraps at 32 bits, and empty input gives 0. The single byte 1 becomes 1025,
// then 1041 in the loop; the final mixing takes it through 9369 and 9373 to 307143837.
uint32_t jenkins_hash(const uint8_t *data, size_t length)
{
    uint32_t h = 0;
    for (size_t i = 0; i < length; i++) {
        h += data[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

Session::Session() : id_(static_cast<uint64_t>(time(nullptr))) {}

Session::~Session()
{
    for (auto &[id, tree] : by_id_) {
        g_info("session close all opened file: tree id: %lld", static_cast<long long>(id));
        tree->close_all();
    }
}

// Trees whose id is already known are skipped, so their open files and the pointers handed out
// stay valid when the list is added again. by_id_ owns the tree and by_name_ only borrows it; a
// new id under a known name takes over the name lookup.
void Session::add_trees(const std::vector<TreeInfo> &trees, const std::string &home)
{
    for (const TreeInfo &info : trees) {
        if (by_id_.count(info.id))
            continue;
        g_info("insert tree %.*s to session", static_cast<int>(info.name.size()), info.name.data());
        auto tree = std::make_unique<Tree>(info, home);
        by_name_[info.name] = tree.get();
        by_id_[info.id] = std::move(tree);
    }
}

Tree *Session::tree_by_id(uint64_t id)
{
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second.get();
}

Tree *Session::tree_by_name(const std::string &name)
{
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

Engine::Engine(TreeSource trees, ReplySender sender, std::string home)
    : trees_(std::move(trees)), sender_(std::move(sender)), home_(std::move(home)),
      session_(std::make_unique<Session>())
{
}

Engine::~Engine() = default;

void Engine::reset()
{
    connections_.clear();
    // Replacing the session destroys the old one, which closes its files and carries out pending
    // deletes on close.
    session_ = std::make_unique<Session>();
}

void Engine::drop(uint32_t connection_id)
{
    connections_.erase(connection_id);
}

void Engine::feed(uint32_t connection_id, const uint8_t *data, size_t size)
{
    auto it = connections_.find(connection_id);
    if (it == connections_.end()) {
        connections_.clear(); /* a new connection id ends all others */
        auto c = std::make_unique<Connection>(connection_id);
        // The first 4 bytes of the compound buffer stay reserved for the NetBIOS header, which
        // send() fills once the total length is known.
        c->compound.extend(4);
        g_info("can not find samba ctx, samba_data->connection_id = %d, new ctx %p", static_cast<int>(connection_id),
               static_cast<void *>(c.get()));
        it = connections_.emplace(connection_id, std::move(c)).first;
    }
    Connection &c = *it->second;
    if (!c.input.append(data, size)) {
        g_warning("[samba] connection %u: input beyond the buffer, connection dropped", connection_id);
        connections_.erase(it);
        return;
    }
    frame(c);
}

void Engine::frame(Connection &c)
{
    bool drop = false;
    while (frame_step(c, &drop)) {
    }
    // Erased only after the loop, because frame_step() works on the connection itself. c is gone
    // afterwards, so feed() must not touch it after frame().
    if (drop)
        connections_.erase(c.id);
}

/* One step of the framing state machine; false when it waits for data or
 * the connection was found broken (*drop). */
bool Engine::frame_step(Connection &c, bool *drop)
{
    const size_t buffered = c.input.used();
    switch (c.state) {
    case STATE_NETBIOS: {
        if (buffered < 4)
            return false;
        memcpy(c.netbios, c.input.data(), 4);
        c.input.consume(4);
        // The length is the last three bytes, big-endian: 00 00 01 2C announces 300 bytes. The
        // first byte is not looked at.
        c.netbios_length = tavro_wire_get_be(c.netbios + 1, 3);
        c.processed = 0;
        if (c.netbios_length == 0)
            return true; /* keep-alive */
        // Later steps wait until a whole body or SMB1 message is buffered, so a message larger
        // than the buffer could never complete.
        if (c.netbios_length > CBuffer::kCapacity - 4) {
            g_warning("[samba] NetBIOS length %zu too large, connection %u dropped", c.netbios_length, c.id);
            *drop = true;
            return false;
        }
        c.previous_state = c.state;
        c.state = STATE_SMB2_HEADER;
        return true;
    }
    case STATE_SMB2_HEADER: {
        // Tested on four bytes, before waiting for 64, because an SMB1 message can be shorter than
        // an SMB2 header. Nothing is consumed here; STATE_SMB1 takes the message whole.
        if (buffered >= 4 && memcmp(c.input.data(), "\xffSMB", 4) == 0) {
            c.previous_state = c.state;
            c.state = STATE_SMB1;
            return true;
        }
        if (buffered < kHeaderSize)
            return false;
        const size_t left = c.netbios_length - c.processed;
        const uint8_t *h = c.input.data();
        uint32_t next = static_cast<uint32_t>(tavro_wire_get_le(h + H_NEXT_COMMAND, 4));
        // NextCommand is the distance to the next header, and 0 means that this command runs to
        // the end of the NetBIOS message.
        size_t length = next ? next : left;
        // These bounds keep the later subtractions from wrapping: length is at least the header,
        // and processed cannot pass netbios_length.
        if (left < kHeaderSize || memcmp(h, "\xfeSMB", 4) != 0 || length < kHeaderSize || length > left) {
            g_warning("[samba] bad SMB2 framing (NetBIOS %zu, left %zu, NextCommand %u), connection %u dropped",
                      c.netbios_length, left, next, c.id);
            *drop = true;
            return false;
        }
        memcpy(c.header, h, kHeaderSize);
        c.input.consume(kHeaderSize);
        c.message_id = tavro_wire_get_le(c.header + H_MESSAGE_ID, 8);
        c.message_length = length;
        c.processed += kHeaderSize;
        c.previous_state = c.state;
        // The command number itself becomes the state, and the default case then waits for that
        // command's body.
        c.state = static_cast<uint32_t>(tavro_wire_get_le(c.header + H_COMMAND, 2));
        return true;
    }
    case STATE_SMB1: {
        /* The whole SMB1 message is taken before the SMB2 answer. */
        const size_t left = c.netbios_length - c.processed;
        if (buffered < left)
            return false;
        c.input.consume(left);
        send_negotiate(c);
        c.previous_state = c.state;
        c.state = STATE_NETBIOS;
        return true;
    }
    default: {
        const size_t body_size = c.message_length - kHeaderSize;
        if (buffered < body_size)
            return false;
        // With a NetBIOS length of 200 and a NextCommand of 120, the first body is 56 bytes,
        // processed reaches 120 and more is true. The second command has 80 bytes left, a body of
        // 16, and ends at 200 with more false.
        c.processed += body_size;
        c.more = c.processed < c.netbios_length;
        c.previous_state = c.state;
        c.state = c.more ? STATE_SMB2_HEADER : STATE_NETBIOS;
        // more must be set before this call, since send() decides by it whether to gather or send.
        // The body points into the input buffer, so it is consumed only afterwards.
        handle_command(*this, c, c.input.data(), body_size);
        c.input.consume(body_size);
        return true;
    }
    }
}

// Has to come before set_header() or copy_request_header(), which write into the space it
// reserves. Returns null when the buffer cannot hold the reply.
uint8_t *Engine::begin(Connection &c, size_t body_size)
{
    c.reply.clear();
    uint8_t *p = c.reply.extend(4 + kHeaderSize + body_size);
    if (p == nullptr)
        return nullptr;
    memset(p, 0, 4 + kHeaderSize + body_size);
    return p + 4 + kHeaderSize;
}

void Engine::set_header(Connection &c, uint16_t command, uint16_t credit, uint32_t tree_id)
{
    uint8_t *h = reply_header(c);
    tavro_wire_put_le(h + H_COMMAND, command, 2);
    tavro_wire_put_le(h + H_CREDIT, credit, 2);
    tavro_wire_put_le(h + H_TREE_ID, tree_id, 4);
    tavro_wire_put_le(h + H_SESSION_ID, session_->id(), 8);
}

// n is the body size without the header. Expects begin() and the header fields to be done; it adds
// the lengths, message id and flags.
void Engine::send(Connection &c, size_t n)
{
    if (kHeaderSize + n > kMaxReply) {
        g_warning("samba error: Too long response size %ld", static_cast<long>(kHeaderSize + n));
        return;
    }
    uint8_t *nb = c.reply.data();
    uint8_t *h = nb + 4;
    // A length of at most 2097152 fits in three bytes, so writing four leaves the leading type
    // byte 0.
    tavro_wire_put_be(nb, kHeaderSize + n, 4);
    memcpy(h, "\xfeSMB", 4);
    tavro_wire_put_le(h + H_STRUCTURE_SIZE, 64, 2);
    tavro_wire_put_le(h + H_MESSAGE_ID, c.message_id, 8);
    tavro_wire_put_le(h + H_PROCESS_ID, 0, 4);
    uint32_t flags = static_cast<uint32_t>(tavro_wire_get_le(h + H_FLAGS, 4)) | FLAG_SERVER_TO_REDIR;
    if (c.compound_count == 0 && !c.more) {
        tavro_wire_put_le(h + H_FLAGS, flags, 4);
        tavro_wire_put_le(h + H_NEXT_COMMAND, 0, 4);
        sender_(c.id, nb, 4 + kHeaderSize + n);
        return;
    }
    if (c.compound_count > 0)
        flags |= FLAG_RELATED_OPERATIONS;
    tavro_wire_put_le(h + H_FLAGS, flags, 4);
    const size_t size = kHeaderSize + n;
    // Each reply but the last is padded to 8 bytes, so that the next header starts aligned: 73
    // bytes become 80, and NextCommand says 80.
    const size_t padded = (size + 7) & ~static_cast<size_t>(7);
    tavro_wire_put_le(h + H_NEXT_COMMAND, c.more ? padded : 0, 4);
    uint8_t *to = c.compound.extend(c.more ? padded : size);
    if (to == nullptr) {
        c.compound.clear();
        c.compound.extend(4);
        c.compound_count = 0;
        return;
    }
    memcpy(to, h, size);
    if (c.more) {
        memset(to + size, 0, padded - size);
        c.compound_count++;
        return;
    }
    tavro_wire_put_be(c.compound.data(), c.compound.used() - 4, 4);
    sender_(c.id, c.compound.data(), c.compound.used());
    c.compound.clear();
    c.compound.extend(4);
    c.compound_count = 0;
}

void Engine::copy_request_header(Connection &c)
{
    uint8_t *h = reply_header(c);
    memcpy(h, c.header, kHeaderSize);
    /* Signing, related and async flags of the request are not ours. */
    tavro_wire_put_le(h + H_FLAGS, 0, 4);
    tavro_wire_put_le(h + H_STATUS, 0, 4);
}

// The copied header keeps the request's command, tree and session ids; only then is the status
// set, as the copy clears it.
void Engine::error(Connection &c, uint32_t status)
{
    uint8_t *body = begin(c, 9);
    copy_request_header(c);
    tavro_wire_put_le(reply_header(c) + H_STATUS, status, 4);
    tavro_wire_put_le(body, 9, 2);
    send(c, 9);
}

void Engine::send_negotiate(Connection &c)
{
    g_info("samba send negotiate response size: %ld", static_cast<long>(kNegotiateResponseSize));
    sender_(c.id, negotiate_response(), kNegotiateResponseSize);
}

Server::Server(TreeSource trees, ReplySender sender, std::string thread_name, std::string home)
    : engine_(std::move(trees), std::move(sender), std::move(home)), queue_(g_async_queue_new_full(g_free)),
      thread_name_(std::move(thread_name))
{
    // Started here and not in the initializer list: thread_ is declared before thread_name_, which
    // main() reads at once.
    thread_ = std::thread([this] { main(); });
}

Server::~Server()
{
    set_exiting();
    if (thread_.joinable())
        thread_.join();
    // Only after the join, as main() still pops from the queue. Items left over are freed by the
    // queue's g_free.
    g_async_queue_unref(queue_);
}

namespace {

/* A queue item: connection id, data length, kind, then the data. */
constexpr size_t kItemHeader = 12;
enum ItemKind : uint32_t { ITEM_DATA = 0, ITEM_DROP = 1 };

} // namespace

// Null data makes the item a drop order, and size must then be 0.
void Server::enqueue(uint32_t connection_id, uint32_t size, const uint8_t *data)
{
    auto *item = static_cast<uint8_t *>(g_malloc(kItemHeader + size));
    tavro_wire_put_le(item, connection_id, 4);
    tavro_wire_put_le(item + 4, size, 4);
    tavro_wire_put_le(item + 8, data ? ITEM_DATA : ITEM_DROP, 4);
    if (size)
        memcpy(item + kItemHeader, data, size);
    g_async_queue_push(queue_, item);
}

PushResult Server::push(uint32_t connection_id, const uint8_t *data, size_t size)
{
    int expected = 0;
    // The first push turns the flag from 0 to 1. When the exchange fails, expected holds the
    // current value, and 1 means already running.
    if (run_.load() == 2 || (!run_.compare_exchange_strong(expected, 1) && expected == 2))
        return PushResult::stopped;
    {
        std::lock_guard<std::mutex> guard(push_lock_);
        if (std::find(dropped_.begin(), dropped_.end(), connection_id) != dropped_.end())
            return PushResult::queue_full;
        const size_t requests = queued_requests_.load();
        const size_t bytes = queued_bytes_.load();
        // Logging is armed again only at half of both limits, 2048 requests and 16 MiB, so a queue
        // hovering near full does not log repeatedly.
        if (full_logged_ && requests <= kMaxQueuedRequests / 2 && bytes <= kMaxQueuedBytes / 2)
            full_logged_ = false;
        // Written as a subtraction so that a huge size cannot overflow a sum. bytes never exceeds
        // the limit, since additions happen under push_lock_ after this test.
        if (requests + 1 > kMaxQueuedRequests || size > kMaxQueuedBytes - bytes) {
            if (!full_logged_)
                g_warning("[samba] request queue full (%zu requests, %zu bytes waiting): connection %u dropped",
                          requests, bytes, connection_id);
            full_logged_ = true;
            dropped_.push_back(connection_id);
            if (dropped_.size() > kMaxDroppedConnections)
                dropped_.erase(dropped_.begin());
            // Drop items are not counted, neither here nor in main(), so one can be queued even at
            // the limit.
            enqueue(connection_id, 0, nullptr);
            return PushResult::queue_full;
        }
        // Counted before the item is queued; otherwise the I/O thread could subtract first and
        // wrap the counters.
        queued_requests_.fetch_add(1);
        queued_bytes_.fetch_add(size);
    }
    g_debug("push samba data to samba io thread");
    // An empty piece without a pointer must not look like a drop order to enqueue().
    enqueue(connection_id, static_cast<uint32_t>(size), data ? data : reinterpret_cast<const uint8_t *>(""));
    return PushResult::queued;
}

void Server::set_exiting()
{
    if (run_.exchange(2) == 2)
        return;
    g_info("[tavro] stop samba server");
    static const uint8_t stop[60] = {};
    // Its content is not read: the item only wakes the thread from its wait of up to 60 seconds.
    // The flag is already 2 by then.
    enqueue(1, sizeof stop, stop);
}

void Server::main()
{
    /* The kernel keeps 15 bytes of a thread's name. */
    prctl(PR_SET_NAME, thread_name_.c_str(), 0, 0, 0);
    for (;;) {
        auto *item = static_cast<uint8_t *>(g_async_queue_timeout_pop(queue_, 60 * G_USEC_PER_SEC));
        if (item == nullptr)
            continue;
        // Checked before the item is looked at, so data still waiting when the stop comes is freed
        // unhandled. The reset runs here because the Engine belongs to this thread.
        if (run_.load() == 2) {
            g_info("samba thread stop samba server");
            engine_.reset();
            g_free(item);
            while (gpointer rest = g_async_queue_try_pop(queue_))
                g_free(rest);
            break;
        }
        uint32_t id = static_cast<uint32_t>(tavro_wire_get_le(item, 4));
        uint32_t size = static_cast<uint32_t>(tavro_wire_get_le(item + 4, 4));
        if (tavro_wire_get_le(item + 8, 4) == ITEM_DROP) {
            engine_.drop(id);
        } else {
            engine_.feed(id, item + kItemHeader, size);
            // Subtracted after feed(), so a request whose reply is still blocked in the sender
            // counts as queued.
            queued_bytes_.fetch_sub(size);
            queued_requests_.fetch_sub(1);
        }
        g_free(item);
    }
    g_info("samba_io_thread_main exit");
}

} // namespace tavro::smb
