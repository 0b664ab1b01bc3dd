/*
 * Runs a usbredir parser on in-memory strings and keeps what it decodes. Incoming bytes collect in
 * inbox_, from feed() or from a connected peer's writes; read_all() lets the parser pull them
 * through the read callback, and each decoded message passes through its callback into record().
 * In the other direction write_all() drains the parser's queue into the sink, which has to be set
 * before anything can leave. inbox_lock_ guards the inbox and its read position, but msgs, log and
 * filter have no lock, so reading and inspecting belong on one thread.
 */
#include "usbredir-peer.h"

#include <stdlib.h>

#include <algorithm>

// Static callbacks for the parser, a friend of UsbredirPeer so that they reach its private inbox
// and sink. priv is the peer that was passed to usbredirparser_create.
struct PeerCallbacks {
    static UsbredirPeer *P(void *priv) { return static_cast<UsbredirPeer *>(priv); }

    static void log(void *priv, int, const char *msg) { P(priv)->log.emplace_back(msg); }

    // Hands over at most count bytes. An empty inbox gives 0, which tells the parser that no more
    // input is there for now and is not an error.
    static int read(void *priv, uint8_t *data, int count)
    {
        UsbredirPeer *p = P(priv);
        std::lock_guard<std::mutex> g(p->inbox_lock_);
        size_t avail = p->inbox_.size() - p->inbox_pos_;
        size_t n = std::min<size_t>(avail, count);
        // With 10 bytes waiting, a count of 16 and read_chunk 3, successive calls return 3, 3, 3
        // and 1, so the parser has to resume in the middle of a message.
        if (p->read_chunk > 0) {
            n = std::min<size_t>(n, p->read_chunk);
        }
        memcpy(data, p->inbox_.data() + p->inbox_pos_, n);
        p->inbox_pos_ += n;
        // Consumed bytes stay in the string until all of it is read; then string and position are
        // reset together. An append in between only extends the tail, so the position remains
        // valid.
        if (p->inbox_pos_ == p->inbox_.size()) {
            p->inbox_.clear();
            p->inbox_pos_ = 0;
        }
        return static_cast<int>(n);
    }

    static int write(void *priv, uint8_t *data, int count)
    {
        UsbredirPeer *p = P(priv);
        // Returning 0 means nothing was taken: the buffer stays queued in the parser and must not
        // be freed here.
        if (!p->sink_) {
            return 0;
        }
        {
            std::lock_guard<std::mutex> g(*p->sink_lock_);
            p->sink_->append(reinterpret_cast<char *>(data), count);
        }
        // With usbredirparser_fl_write_cb_owns_buffer the callback has to release the buffer once
        // its bytes are copied; without the flag the parser does so, and freeing it here would be
        // a double free.
        if (p->owns_buffers_) {
            usbredirparser_free_write_buffer(p->parser_, data);
        }
        return count;
    }

// The REC macros generate one callback for each message shape. Messages that carry no id are
// recorded with id 0.
#define REC0(name, type) \
    static void name(void *priv) { P(priv)->record(type, 0, nullptr, 0, nullptr, 0); }
#define RECH(name, type, htype) \
    static void name(void *priv, htype *h) { P(priv)->record(type, 0, h, sizeof *h, nullptr, 0); }
#define RECI(name, type, htype) \
    static void name(void *priv, uint64_t id, htype *h) { P(priv)->record(type, id, h, sizeof *h, nullptr, 0); }
// The callback owns the packet data, so record() copies it before it is freed. A packet without
// data passes null, which free() ignores.
#define RECD(name, type, htype)                                                         \
    static void name(void *priv, uint64_t id, htype *h, uint8_t *data, int data_len)   \
    {                                                                                   \
        P(priv)->record(type, id, h, sizeof *h, data, data_len);                        \
        free(data);                                                                     \
    }

    RECH(device_connect, usb_redir_device_connect, usb_redir_device_connect_header)
    REC0(device_disconnect, usb_redir_device_disconnect)
    REC0(reset, usb_redir_reset)
    RECH(interface_info, usb_redir_interface_info, usb_redir_interface_info_header)
    RECH(ep_info, usb_redir_ep_info, usb_redir_ep_info_header)
    RECI(set_configuration, usb_redir_set_configuration, usb_redir_set_configuration_header)
    static void get_configuration(void *priv, uint64_t id)
    {
        // Written out because this message has an id but no header, a shape none of the macros
        // covers.
        P(priv)->record(usb_redir_get_configuration, id, nullptr, 0, nullptr, 0);
    }
    RECI(configuration_status, usb_redir_configuration_status, usb_redir_configuration_status_header)
    RECI(set_alt_setting, usb_redir_set_alt_setting, usb_redir_set_alt_setting_header)
    RECI(get_alt_setting, usb_redir_get_alt_setting, usb_redir_get_alt_setting_header)
    RECI(alt_setting_status, usb_redir_alt_setting_status, usb_redir_alt_setting_status_header)
    RECI(start_iso_stream, usb_redir_start_iso_stream, usb_redir_start_iso_stream_header)
    RECI(stop_iso_stream, usb_redir_stop_iso_stream, usb_redir_stop_iso_stream_header)
    RECI(iso_stream_status, usb_redir_iso_stream_status, usb_redir_iso_stream_status_header)
    RECI(start_interrupt_receiving, usb_redir_start_interrupt_receiving, usb_redir_start_interrupt_receiving_header)
    RECI(stop_interrupt_receiving, usb_redir_stop_interrupt_receiving, usb_redir_stop_interrupt_receiving_header)
    RECI(interrupt_receiving_status, usb_redir_interrupt_receiving_status,
         usb_redir_interrupt_receiving_status_header)
    RECI(alloc_bulk_streams, usb_redir_alloc_bulk_streams, usb_redir_alloc_bulk_streams_header)
    RECI(free_bulk_streams, usb_redir_free_bulk_streams, usb_redir_free_bulk_streams_header)
    RECI(bulk_streams_status, usb_redir_bulk_streams_status, usb_redir_bulk_streams_status_header)
    static void cancel_data_packet(void *priv, uint64_t id)
    {
        P(priv)->record(usb_redir_cancel_data_packet, id, nullptr, 0, nullptr, 0);
    }
    RECD(control_packet, usb_redir_control_packet, usb_redir_control_packet_header)
    RECD(bulk_packet, usb_redir_bulk_packet, usb_redir_bulk_packet_header)
    RECD(iso_packet, usb_redir_iso_packet, usb_redir_iso_packet_header)
    RECD(interrupt_packet, usb_redir_interrupt_packet, usb_redir_interrupt_packet_header)
    RECH(hello, usb_redir_hello, usb_redir_hello_header)
    REC0(filter_reject, usb_redir_filter_reject)
    static void filter_filter(void *priv, usbredirfilter_rule *rules, int count)
    {
        UsbredirPeer *p = P(priv);
        // Each call replaces the previous rules. An empty rule set leaves filter empty, so
        // filter_calls is what tells it from no message at all. The array belongs to the callback
        // and is freed after the copy.
        p->filter.assign(rules, rules + count);
        p->filter_calls++;
        p->record(usb_redir_filter_filter, 0, nullptr, 0, nullptr, 0);
        free(rules);
    }
    REC0(device_disconnect_ack, usb_redir_device_disconnect_ack)
    RECI(start_bulk_receiving, usb_redir_start_bulk_receiving, usb_redir_start_bulk_receiving_header)
    RECI(stop_bulk_receiving, usb_redir_stop_bulk_receiving, usb_redir_stop_bulk_receiving_header)
    RECI(bulk_receiving_status, usb_redir_bulk_receiving_status, usb_redir_bulk_receiving_status_header)
    RECD(buffered_bulk_packet, usb_redir_buffered_bulk_packet, usb_redir_buffered_bulk_packet_header)

#undef REC0
#undef RECH
#undef RECI
#undef RECD

    static usbredirparser_callbacks table()
    {
        usbredirparser_callbacks cb{};
        cb.log = log;
        cb.read = read;
        cb.write = write;
        cb.device_connect = device_connect;
        cb.device_disconnect = device_disconnect;
        cb.reset = reset;
        cb.interface_info = interface_info;
        cb.ep_info = ep_info;
        cb.set_configuration = set_configuration;
        cb.get_configuration = get_configuration;
        cb.configuration_status = configuration_status;
        cb.set_alt_setting = set_alt_setting;
        cb.get_alt_setting = get_alt_setting;
        cb.alt_setting_status = alt_setting_status;
        cb.start_iso_stream = start_iso_stream;
        cb.stop_iso_stream = stop_iso_stream;
        cb.iso_stream_status = iso_stream_status;
        cb.start_interrupt_receiving = start_interrupt_receiving;
        cb.stop_interrupt_receiving = stop_interrupt_receiving;
        cb.interrupt_receiving_status = interrupt_receiving_status;
        cb.alloc_bulk_streams = alloc_bulk_streams;
        cb.free_bulk_streams = free_bulk_streams;
        cb.bulk_streams_status = bulk_streams_status;
        cb.cancel_data_packet = cancel_data_packet;
        cb.control_packet = control_packet;
        cb.bulk_packet = bulk_packet;
        cb.iso_packet = iso_packet;
        cb.interrupt_packet = interrupt_packet;
        cb.hello = hello;
        cb.filter_reject = filter_reject;
        cb.filter_filter = filter_filter;
        cb.device_disconnect_ack = device_disconnect_ack;
        cb.start_bulk_receiving = start_bulk_receiving;
        cb.stop_bulk_receiving = stop_bulk_receiving;
        cb.bulk_receiving_status = bulk_receiving_status;
        cb.buffered_bulk_packet = buffered_bulk_packet;
        return cb;
    }
};

UsbredirPeer::UsbredirPeer(bool host, uint32_t caps, const char *version, int extra_flags)
{
    // Taken from the same flags that go to usbredirparser_init, so the write callback and the
    // parser agree on who frees buffers.
    owns_buffers_ = (extra_flags & usbredirparser_fl_write_cb_owns_buffer) != 0;
    usbredirparser_callbacks cb = PeerCallbacks::table();
    parser_ = usbredirparser_create(&cb, this);
    // caps is a single capability word, hence the length 1. Initialising also queues the hello
    // message, so a new peer normally has something to write before a test sends anything.
    usbredirparser_init(parser_, version, &caps, 1, (host ? usbredirparser_fl_usb_host : 0) | extra_flags);
}

UsbredirPeer::~UsbredirPeer()
{
    usbredirparser_destroy(parser_);
}

// The two pointers belong together: the write callback locks sink_lock whenever sink is set.
// Neither is owned, so both must outlive the writes.
void UsbredirPeer::set_sink(std::string *sink, std::mutex *sink_lock)
{
    sink_ = sink;
    sink_lock_ = sink_lock;
}

// Cross-wires the peers, each writing into the other's inbox under the other's lock. After one is
// destroyed the other must not write again.
void UsbredirPeer::connect(UsbredirPeer &other)
{
    set_sink(&other.inbox_, &other.inbox_lock_);
    other.set_sink(&inbox_, &inbox_lock_);
}

void UsbredirPeer::feed(const std::string &bytes)
{
    {
        std::lock_guard<std::mutex> g(inbox_lock_);
        inbox_ += bytes;
    }
    // Notified after the inner scope has released the lock, so a woken waiter can take it at once.
    inbox_cv_.notify_all();
}

bool UsbredirPeer::wait_for_input(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> g(inbox_lock_);
    // Compares with the read position, as bytes already consumed may still be in the string.
    // Returns true at once if input is waiting, and false if none has come by the limit.
    return inbox_cv_.wait_for(g, limit, [this] { return inbox_.size() > inbox_pos_; });
}

int UsbredirPeer::read_all()
{
    int rc;
    // A protocol error does not end the reading; the parser is called again for the bytes that
    // follow. The result is therefore never that error, and tests look for it in the log.
    do {
        rc = usbredirparser_do_read(parser_);
    } while (rc == USBREDIR_READ_PROTOCOL_ERROR);
    return rc;
}

bool UsbredirPeer::logged(const std::string &needle) const
{
    return std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.find(needle) != std::string::npos; });
}

// Searches from the newest message back. The pointer goes into msgs, so the next recorded message
// or clear() may invalidate it; null means no such message.
const RecordedMsg *UsbredirPeer::last(uint32_t type) const
{
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
        if (it->type == type) {
            return &*it;
        }
    }
    return nullptr;
}

int UsbredirPeer::count(uint32_t type) const
{
    return static_cast<int>(std::count_if(msgs.begin(), msgs.end(), [&](const RecordedMsg &m) { return m.type == type; }));
}

void UsbredirPeer::record(uint32_t type, uint64_t id, const void *header, size_t header_size, const uint8_t *data,
                          int data_len)
{
    // Header and data are copied, since the caller's buffers do not outlive the callback. A null
    // header or an empty payload leaves the matching vector empty.
    RecordedMsg m{type, id, {}, {}};
    if (header) {
        const auto *h = static_cast<const uint8_t *>(header);
        m.header.assign(h, h + header_size);
    }
    if (data && data_len > 0) {
        m.data.assign(data, data + data_len);
    }
    msgs.push_back(std::move(m));
}

void usbredir_pump(UsbredirPeer &a, UsbredirPeer &b)
{
    // The limit ends an exchange in which the peers keep answering each other, or one where a peer
    // without a sink can never empty its queue.
    for (int round = 0; round < 100; round++) {
        // Sampled before the writes, because reading can queue replies. If only the hellos are
        // pending, round one moves them and round two, idle at both ends, returns. An idle round
        // still reads, so bytes from feed() are handled as well.
        bool more = usbredirparser_has_data_to_write(a.parser()) || usbredirparser_has_data_to_write(b.parser());
        a.write_all();
        b.write_all();
        a.read_all();
        b.read_all();
        if (!more && !usbredirparser_has_data_to_write(a.parser()) && !usbredirparser_has_data_to_write(b.parser())) {
            return;
        }
    }
}
