/* Data channel: receive path, own message types, senders with rate control
 * and module budgets, data-proxy control. */
#include "tavro-data-channel.h"

#include <cstring>
#include <string>

#include "tavro-channel-msg.h"
#include "tavro-clock.h"
#include "tavro-data-proxy.h"
#include "tavro-data-wire.h"
#include "tavro-handoff.h"
#include "tavro-protocol.h"
#include "tavro-session.h"
#include "tavro-wire.h"

using namespace tavro::data;

// Carries typed messages in both directions over a port channel. Incoming bytes go through the
// stream reader to handle_message, which drops a message, passes it on as a signal, or routes it
// to the printer, big-data, proxy or probe code. Most senders put a header before the payload,
// queue a port message and flush; the safe ones first wait for the rate control and therefore
// refuse the loop thread. The rate control is shared by reference with two timers and a delay
// handler, which start when the channel comes up; dispose stops it and finalize removes the
// timers.
struct _TavroDataChannel {
    TavroPortChannel parent;
};

typedef struct {
    GCancellable *cancellable; /* worker */
    DataStreamReader *reader;  /* worker */
    DataRateControl *rate;     /* one reference each: channel, timers, delay handler */
    // Zero means not started; tavro_data_channel_up relies on this to start the timers once,
    // however often the channel comes up.
    guint rate_timer, clear_timer;
    gulong delay_handler;
    // Kept because the handler has to be disconnected from the very object it was connected to,
    // whatever the session returns as main channel by then.
    TavroChannel *delay_source; /* main channel the delay handler is on (reference) */
    int port_opened;            /* atomic */
    int compress;
} TavroDataChannelPrivate;

// GObject zero-fills the private area, so the timer ids, the handler id and the cancellable start
// out as "none" without code in init.
G_DEFINE_TYPE_WITH_PRIVATE(TavroDataChannel, tavro_data_channel, TAVRO_TYPE_PORT_CHANNEL)

enum { SIGNAL_DATA_CONNECTED, SIGNAL_BYPASS, SIGNAL_VDAGENT_CUSTOM, SIGNAL_PRINTER_CONNECT_RESULT,
       SIGNAL_PRINTER_UPLOAD_DATA, SIGNAL_PRINTER_PRINT_RESULT, SIGNAL_LAST };
static guint signals[SIGNAL_LAST];

static const TavroDataPrinterOps *printer_ops; /* set once at start-up */
#ifdef TAVRO_TEST_HOOKS
static gint64 (*test_clock)(void); /* set before channels are made */
#endif

// The pointer is stored, not the table, so the table must outlive the channels. Each use tests
// both the table and the member, so a table may leave members null. A channel made before this
// call is not announced through set_data_channel.
void tavro_data_channel_set_printer_ops(const TavroDataPrinterOps *ops)
{
    printer_ops = ops;
}

#ifdef TAVRO_TEST_HOOKS
void tavro_data_channel_set_clock_for_testing(gint64 (*clock)(void))
{
    test_clock = clock;
}
#endif

static TavroDataChannelPrivate *data_priv(TavroDataChannel *self)
{
    return static_cast<TavroDataChannelPrivate *>(tavro_data_channel_get_instance_private(self));
}

// The rate control exists from init to finalize, so this needs no null test as long as the caller
// holds a reference to the channel.
static DataRateControl &rate_of(TavroDataChannel *self)
{
    return *data_priv(self)->rate;
}

/* ---- receive ----------------------------------------------------------- */

typedef struct {
    // An owned copy of one printer record, so that the relay can be called later, when the
    // received payload is no longer there to read.
    guint32 port, connection_id;
    char *address;
    guint8 *data;
    guint32 length;
} PrinterData;

// Runs once for each record and frees it on both paths, relay or no relay.
static gboolean printer_data_step(gpointer data)
{
    auto *p = static_cast<PrinterData *>(data);
    g_info("redir_printer_from_vm connection id: %u, ip: %s, port: %u, data size: %u", p->connection_id, p->address,
           p->port, p->length);
    // The address and data are freed right after this call, so a relay that needs them longer has
    // to copy them.
    if (printer_ops && printer_ops->send_data)
        printer_ops->send_data(p->address, p->port, p->connection_id, p->data, p->length);
    else
        g_warning("[printer redir] no printer relay, %u bytes dropped", p->length);
    g_free(p->address);
    g_free(p->data);
    g_free(p);
    return G_SOURCE_REMOVE;
}

// The record is address length, port and connection id, 4 bytes each, then the address, then the
// data up to the end. With a 9-byte address in a 30-byte payload, 30 - 12 - 9 = 9 data bytes
// remain.
static void handle_printer_data(const uint8_t *payload, uint32_t size)
{
    TavroWireReader in(payload, payload + size);
    uint64_t len = 0, port = 0, id = 0;
    const uint8_t *address = NULL;
    // The reads must stay in this order, since each one moves the reader on, and the address can
    // be taken only after its length is known.
    if (!in.read(4, &len) || !in.read(4, &port) || !in.read(4, &id) || !(address = in.take(len))) {
        g_warning("printer data of %u bytes is shorter than its header, dropped", size);
        return;
    }
    auto *p = g_new0(PrinterData, 1);
    p->port = static_cast<guint32>(port);
    p->connection_id = static_cast<guint32>(id);
    // The address carries its length instead of an ending zero; g_strndup adds the zero that the
    // log and the relay's string need.
    p->address = g_strndup(reinterpret_cast<const char *>(address), len);
    p->length = static_cast<guint32>(in.remaining());
    // With nothing left after the address, g_memdup2 returns null, so a relay can be called with
    // null data and length 0.
    p->data = static_cast<guint8 *>(g_memdup2(in.pos, in.remaining()));
    tavro_handoff_idle(NULL, G_PRIORITY_DEFAULT_IDLE, printer_data_step, p, NULL);
}

// Five fields identify a connection. A stop or an ack has to repeat all of them, the source port
// included, or it finds nothing.
static TavroDataProxyConn *proxy_find(TavroSession *session, const ProxyHeader &h)
{
    return static_cast<TavroDataProxyConn *>(
        tavro_session_proxy_table_find(session, h.connection_id, h.source_port, h.address, h.port, h.protocol));
}

/* A header-only TCP proxy record to the guest (a stop, or a stop's ack). */
static void send_proxy_header(TavroDataChannel *self, guint32 connection_id, guint32 operation, guint32 address,
                              guint32 port)
{
    ProxyHeader h;
    h.connection_id = connection_id;
    h.operation = operation;
    h.protocol = TAVRO_PROXY_PROTOCOL_TCP;
    h.address = address;
    h.port = port;
    uint8_t record[kProxyHeaderSize];
    write_proxy_header(record, h);
    // The plain sender is used because it does not wait for the rate check; the callers hold the
    // proxy lock, and a wait here would hold up everyone else who needs it.
    tavro_send_data_to_vm(self, record, sizeof record, kTypeProxyAck);
}

// Makes a connection record and puts it in the session's table, with the proxy lock held. Returns
// null when no key can be made or the table has no room, so callers have to test the result before
// calling the ops.
static TavroDataProxyConn *proxy_insert(TavroDataChannel *self, TavroSession *session, const ProxyHeader &h,
                                        int state, gboolean with_queue)
{
    char *key = tavro_data_proxy_make_key(h.connection_id, h.source_port, h.address, h.port, h.protocol);
    if (!key)
        return NULL;
    if (!tavro_session_proxy_make_room(session, h.connection_id)) {
        g_free(key);
        // Only a refused TCP open is answered, with operation 2 (stop). A refused listen or UDP
        // connection gets no reply.
        if (h.protocol == TAVRO_PROXY_PROTOCOL_TCP && h.operation == 1) {
            /* The guest's program learns at once that it gets nowhere. */
            send_proxy_header(self, h.connection_id, 2, h.address, h.port);
        }
        return NULL;
    }
    TavroDataProxyConn *conn = tavro_data_proxy_conn_new();
    // The record gets its own copy because the table takes over the original key below.
    conn->key = g_strdup(key);
    conn->connection_id = h.connection_id;
    conn->protocol = h.protocol;
    conn->operation = h.operation;
    conn->address = h.address;
    conn->port = h.port;
    conn->source_ip = h.source_ip;
    conn->source_port = h.source_port;
    // Session and channel are stored as plain pointers without taking a reference.
    conn->session = session;
    conn->channel = TAVRO_CHANNEL(self);
    conn->state = state;
    // Only connections started with operation 1 get a queue; listeners are made without one.
    if (with_queue)
        conn->send_queue = g_queue_new();
    g_hash_table_replace(tavro_session_get_proxy_table(session), key, conn);
    return conn;
}

/* Start listening (operation 0) or open (operation 1); lock held. */
static TavroDataProxyConn *proxy_start(TavroDataChannel *self, TavroSession *session, const ProxyHeader &h)
{
    g_info("[data-proxy] start listen: VDAgentDataListenType protocol %u, operation:%u, port %u, connection_id: %u",
           h.protocol, h.operation, h.port, h.connection_id);
    // The top byte of the address is printed first, as the first part of the dotted form.
    g_info("[data-proxy] Offered IP(%u) %u.%u.%u.%u:%u", h.address, h.address >> 24, (h.address >> 16) & 0xff,
           (h.address >> 8) & 0xff, h.address & 0xff, h.port);
    const TavroDataProxyOps *ops = tavro_data_proxy_get_ops();
    TavroDataProxyConn *conn = proxy_find(session, h);
    if (h.operation == 0) {
        // A repeated listen returns the existing record and does not call the listen operation a
        // second time.
        if (conn)
            return conn;
        conn = proxy_insert(self, session, h, TAVRO_PROXY_STATE_LISTENING, FALSE);
        if (conn && ops && h.protocol == TAVRO_PROXY_PROTOCOL_UDP && ops->udp_proxy_listen)
            ops->udp_proxy_listen(conn);
        else if (conn && ops && h.protocol == TAVRO_PROXY_PROTOCOL_TCP && ops->tcp_proxy_listen)
            ops->tcp_proxy_listen(conn);
    } else if (h.operation == 1 && !conn) {
        // An open for a known key falls through and returns the record found above. A new one is
        // put in the table before the open or connect call, so it is already there when that call
        // runs.
        conn = proxy_insert(self, session, h, TAVRO_PROXY_STATE_INIT, TRUE);
        if (conn && ops && h.protocol == TAVRO_PROXY_PROTOCOL_UDP && ops->udp_proxy_open)
            ops->udp_proxy_open(conn);
        else if (conn && ops && h.protocol == TAVRO_PROXY_PROTOCOL_TCP && ops->tcp_proxy_connect)
            ops->tcp_proxy_connect(conn);
    }
    return conn;
}

// Operation 1 both opens and carries data: when the key is unknown, the record first goes through
// proxy_start and its data is then pushed to the new connection.
static void proxy_data(TavroDataChannel *self, TavroSession *session, const ProxyHeader &h, const uint8_t *payload,
                       uint32_t size)
{
    // The subtraction cannot wrap, because handle_proxy has already refused payloads shorter than
    // the header. With 10 bytes after the header, a data length of 11 is dropped and 10 is taken.
    if (h.data_length > size - kProxyHeaderSize) {
        g_warning("[data-proxy] connection_id: %u data length %u past the %u-byte message, dropped", h.connection_id,
                  h.data_length, size);
        return;
    }
    TavroDataProxyConn *conn = proxy_find(session, h);
    if (!conn)
        conn = proxy_start(self, session, h);
    if (!conn)
        return;
    // Such a connection takes no more data. Its record stays in the table, so late data is dropped
    // here and does not open the connection anew.
    if (conn->state == TAVRO_PROXY_STATE_CONNECT_FAILED || conn->state == TAVRO_PROXY_STATE_WAIT_STOP_ACK) {
        g_info("[data-proxy] tcp connection_id: %u is SOCKET_WAITE_STOP_ACK", h.connection_id);
        return;
    }
    const TavroDataProxyOps *ops = tavro_data_proxy_get_ops();
    // The payload still begins with the header, so the length handed on counts it too and the push
    // operation gets the whole record. Surplus bytes beyond the stated data length are left out.
    guint32 length = static_cast<guint32>(kProxyHeaderSize) + h.data_length;
    if (ops && h.protocol == TAVRO_PROXY_PROTOCOL_TCP && ops->tcp_proxy_push_data)
        ops->tcp_proxy_push_data(conn, payload, length);
    else if (ops && h.protocol == TAVRO_PROXY_PROTOCOL_UDP && ops->udp_proxy_push_data)
        ops->udp_proxy_push_data(conn, payload, length);
}

static void proxy_stop(TavroDataChannel *self, TavroSession *session, const ProxyHeader &h, uint32_t operation)
{
    TavroDataProxyConn *conn = proxy_find(session, h);
    if (!conn) {
        g_info("[data-proxy] stop listen connection_id: %u is Not_found, it want to opreation: %u", h.connection_id,
               operation);
        return;
    }
    /* A UDP connection the guest opened stays in state 0 with its socket
     * open: a stop closes it as well. */
    int state = conn->state;
    // Only the local copy changes; conn->state keeps its value for the log and for the close
    // operation.
    if (state == TAVRO_PROXY_STATE_INIT && conn->protocol == TAVRO_PROXY_PROTOCOL_UDP)
        state = TAVRO_PROXY_STATE_CONNECTED;
    switch (state) {
    case TAVRO_PROXY_STATE_CONNECTING:
    case TAVRO_PROXY_STATE_CONNECTED:
    case TAVRO_PROXY_STATE_LISTENING: {
        g_info("[data-proxy] stop listen: connection_id: %u (socket_state: %d) recv operation: STOP, so reply ACK",
               h.connection_id, conn->state);
        // The ack goes out before the close call, while the record is certain to be intact.
        // conn->key is read again after the close, so a close operation must not free the record
        // before it returns.
        send_proxy_header(self, h.connection_id, 3, conn->address, conn->port);
        const TavroDataProxyOps *ops = tavro_data_proxy_get_ops();
        if (h.protocol == TAVRO_PROXY_PROTOCOL_UDP) {
            if (ops && ops->udp_proxy_close)
                ops->udp_proxy_close(conn);
        } else if (h.protocol == TAVRO_PROXY_PROTOCOL_TCP) {
            g_info("[tcp-proxy] stop tcp fc_key: %s", conn->key);
            if (ops && ops->tcp_proxy_close)
                ops->tcp_proxy_close(conn);
        }
        g_info("[data-proxy] need remove fc_key: %s, connection_id: %u", conn->key, h.connection_id);
        break;
    }
    // A stop received in this state counts as the awaited ack: the connection closes just as in
    // proxy_stop_ack and no ack is sent back.
    case TAVRO_PROXY_STATE_WAIT_STOP_ACK:
        g_info("[data-proxy] stop listen: tcp connection_id: %u is SOCKET_WAITE_STOP_ACK", h.connection_id);
        g_info("[data-proxy] stop ack: VDAgentDataListenType connection_id: %u,  protocol %u, port %u", h.connection_id,
               h.protocol, h.port);
        conn->state = TAVRO_PROXY_STATE_CLOSED;
        conn->stop_time_ms = tavro_monotonic_time() / 1000;
        break;
    // Other states, such as closed or failed, are only logged and get no ack.
    default:
        g_info("[data-proxy]  stop listen: VDAgentDataListenType connection_id: %u, protocol %u, port %u",
               h.connection_id, h.protocol, h.port);
    }
}

static void proxy_stop_ack(TavroSession *session, const ProxyHeader &h)
{
    g_info("[data-proxy] stop ack: VDAgentDataListenType connection_id: %u,  protocol %u, port %u", h.connection_id,
           h.protocol, h.port);
    TavroDataProxyConn *conn = proxy_find(session, h);
    if (!conn)
        return;
    // The state changes whatever it was before, and the record stays in the table with the time of
    // its closing in milliseconds.
    conn->state = TAVRO_PROXY_STATE_CLOSED;
    conn->stop_time_ms = tavro_monotonic_time() / 1000;
}

static void handle_proxy(TavroDataChannel *self, uint32_t type, const uint8_t *payload, uint32_t size)
{
    ProxyHeader h;
    // Besides guarding the reads, this check is what makes the subtraction in proxy_data valid.
    if (!read_proxy_header(payload, size, &h)) {
        g_warning("[data-proxy] control record of %u bytes is shorter than %zu, dropped", size, kProxyHeaderSize);
        return;
    }
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(self));
    if (!session)
        return;
    // The lock covers the lookup and every use of the record found, since the helpers work on the
    // table and its records without locking. No path may return before the unlock below.
    tavro_session_proxy_lock(session);
    // A start message still has its operation examined inside proxy_start, while a stop message
    // stops whatever its operation says. Control messages are sorted by operation alone: 0 listen,
    // 1 data, 2 stop, 3 stop ack.
    if (type == kTypeProxyStart) {
        proxy_start(self, session, h);
    } else if (type == kTypeProxyStop) {
        proxy_stop(self, session, h, h.operation);
    } else {
        switch (h.operation) {
        case 0:
            proxy_start(self, session, h);
            break;
        case 1:
            proxy_data(self, session, h, payload, size);
            break;
        case 2:
            proxy_stop(self, session, h, h.operation);
            break;
        case 3:
            proxy_stop_ack(session, h);
            break;
        default:
            break;
        }
    }
    tavro_session_proxy_unlock(session);
}

static void handle_big_data(TavroDataChannel *self, const uint8_t *payload, uint32_t size)
{
    std::string text;
    BigDataAssembler::Result result;
    {
        // The assembler is one for the whole process, so pieces arriving on different channels
        // meet here. The lock ends with this block, before the signal, so that a handler may take
        // its time or cause more big data without a deadlock.
        std::lock_guard<std::mutex> lock(BigDataAssembler::process_lock());
        result = BigDataAssembler::process().add(payload, size, &text);
    }
    if (result == BigDataAssembler::Result::Complete)
        g_signal_emit(self, signals[SIGNAL_VDAGENT_CUSTOM], 0, text.c_str());
}

// The rate control and the throughput probe share this clock. The test clock is looked up on each
// call, so both follow it when it is set.
static gint64 channel_clock(void)
{
#ifdef TAVRO_TEST_HOOKS
    if (test_clock)
        return test_clock();
#endif
    return tavro_monotonic_time();
}

static void handle_message(TavroDataChannel *self, uint32_t type, const uint8_t *payload, uint32_t size)
{
    switch (classify(type)) {
    case Disposition::Drop:
        return;
    case Disposition::Bypass: {
        // The record lives on the stack and points into the received payload, so a handler has to
        // copy whatever it wants to keep after the emission.
        TavroDataBypass record = {const_cast<guint8 *>(payload), size, type};
        g_signal_emit(self, signals[SIGNAL_BYPASS], 0, &record);
        return;
    }
    case Disposition::Own:
        break;
    }
    switch (type) {
    case kTypePrinterData:
        handle_printer_data(payload, size);
        break;
    case kTypePrinterEnd:
        // The message must hold at least the 4-byte little-endian value that is passed on;
        // anything after it is ignored.
        if (size < 4) {
            g_warning("printer end of %u bytes is shorter than 4, dropped", size);
            break;
        }
        if (printer_ops && printer_ops->wait_disconnect)
            printer_ops->wait_disconnect(static_cast<guint32>(tavro_wire_get_le(payload, 4)), 0);
        break;
    case kTypeBigData:
        handle_big_data(self, payload, size);
        break;
    case kTypeProxyControl:
    case kTypeProxyStart:
    case kTypeProxyStop:
        handle_proxy(self, type, payload, size);
        break;
    case kTypeProbe: {
        int64_t rate = ThroughputProbe::process().add(channel_clock(), size);
        // A negative result means there is no rate to report for this message.
        if (rate >= 0)
            g_info("[data channel] data channel speed rate %d", static_cast<int>(rate));
        break;
    }
    default:
        break;
    }
}

static void tavro_data_channel_handle_msg(TavroChannel *channel, TavroMsgIn *in)
{
    // Compressed messages are left out before the reader sees them; their bytes would upset its
    // framing of the plain stream.
    if (tavro_msg_in_type(in) == TAVRO_MSG_TAVROVMC_COMPRESSED_DATA)
        return;
    TavroDataChannel *self = TAVRO_DATA_CHANNEL(channel);
    int size = 0;
    uint8_t *data = tavro_msg_in_raw(in, &size);
    if (!data || size <= 0)
        return;
    // The reader keeps its place in the stream between calls, which is why a channel reset has to
    // reset it as well.
    data_priv(self)->reader->feed(data, static_cast<size_t>(size),
                                  [self](uint32_t type, const uint8_t *payload, uint32_t length) {
                                      handle_message(self, type, payload, length);
                                  });
}

/* ---- senders ----------------------------------------------------------- */

static void release_buffer(uint8_t *, void *opaque)
{
    g_free(opaque);
}

/* Queues one port data message (101) holding buffer, which it frees. */
static void write_port_data(TavroChannel *channel, guint8 *buffer, gsize count)
{
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_TAVROVMC_DATA);
    // The buffer is referenced and not copied, so the caller must not touch or free it once it has
    // been passed in.
    tavro_marshaller_add_ref_full(out->marshaller, buffer, count, release_buffer, buffer);
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_NORMAL);
    tavro_channel_safe_flush(channel);
}

static guint8 *new_message(uint32_t type, const void *payload, guint32 length)
{
    auto *buffer = static_cast<guint8 *>(g_malloc(kHeaderSize + length));
    write_header(buffer, type, length);
    // A message without payload may come with a null pointer, which must not reach memcpy.
    if (length)
        memcpy(buffer + kHeaderSize, payload, length);
    return buffer;
}

// Queues without waiting, so it can be called on any thread that must not block, the loop thread
// included. The result 1 means queued, not delivered.
int tavro_send_data_to_vm(TavroDataChannel *channel, const void *payload, int length, int type)
{
    g_return_val_if_fail(channel != NULL, 0);
    g_return_val_if_fail(TAVRO_IS_DATA_CHANNEL(channel), 0);
    g_return_val_if_fail(length >= 0 && (length == 0 || payload != NULL), 0);
    DataRateControl &rate = rate_of(channel);
    // Only the payload counts towards the rate: 100 bytes add 100, although the header is queued
    // with them.
    rate.add_sent(length);
    g_debug("bytes_send: %lld (%lld)", static_cast<long long>(rate.bytes_sent()),
            static_cast<long long>(rate.max_rate()));
    write_port_data(TAVRO_CHANNEL(channel), new_message(static_cast<uint32_t>(type), payload, length),
                    kHeaderSize + static_cast<gsize>(length));
    return 1;
}

/* Refuses the loop thread, whose flushing a safe sender waits for. */
static gboolean may_block(TavroDataChannel *channel, const char *what)
{
    TavroSession *session = tavro_channel_get_session(TAVRO_CHANNEL(channel));
    // Without a session or a loop there is no loop thread to hold up, so waiting is allowed.
    TavroMainloop *loop = session ? tavro_session_get_mainloop(session) : NULL;
    if (loop && tavro_mainloop_is_loop_thread(loop)) {
        g_warning("%s: called on the session loop thread, refused", what);
        return FALSE;
    }
    return TRUE;
}

/* Waits while the rate check says busy; FALSE when the channel went down. */
static gboolean wait_rate(TavroDataChannel *channel, int step_ms)
{
    TavroChannel *ch = TAVRO_CHANNEL(channel);
    DataRateControl &rate = rate_of(channel);
    // The pending count is read anew in each round. When the rate is free at once, the loop body
    // and its ready test are skipped, so callers check safe_ready beforehand.
    while (rate.busy(tavro_channel_get_pending_req_count(ch))) {
        // Both conditions end the wait: a channel that went down, and the stop that dispose sets.
        // Without them a sender could wait for a queue that no longer drains.
        if (!tavro_channel_is_ready(ch) || rate.stopped())
            return FALSE;
        rate.wait(step_ms);
    }
    return TRUE;
}

static gboolean safe_ready(TavroDataChannel *channel)
{
    if (!tavro_channel_is_ready(TAVRO_CHANNEL(channel))) {
        g_warning("%s: assertion '%s' failed", "tavro_safe_send_data_to_vm",
                  "g_atomic_int_get(&priv->channel_ready) == 1");
        return FALSE;
    }
    return TRUE;
}

int tavro_safe_send_data_to_vm(TavroDataChannel *channel, const void *payload, int length, int type)
{
    g_return_val_if_fail(channel != NULL, 0);
    g_return_val_if_fail(TAVRO_IS_DATA_CHANNEL(channel), 0);
    // A refused call returns 0 and leaves the payload with the caller, as does a call that
    // succeeds, since the payload is copied into the message.
    if (!safe_ready(channel) || !may_block(channel, "tavro_safe_send_data_to_vm"))
        return 0;
    // The wait can be long and another thread may drop its reference meanwhile; this one keeps the
    // channel and its rate control alive.
    g_object_ref(channel);
    int sent = wait_rate(channel, 200) ? tavro_send_data_to_vm(channel, payload, length, type) : 0;
    g_object_unref(channel);
    return sent;
}

// Passes two gates in turn: the module's own budget here, then the shared rate in
// tavro_safe_send_data_to_vm. One call can therefore wait twice.
int tavro_safe_send_data_to_vm_with_type(TavroDataChannel *channel, const void *payload, int length, int type,
                                         int module)
{
    g_return_val_if_fail(TAVRO_IS_DATA_CHANNEL(channel), 0);
    g_return_val_if_fail(module >= 0 && module < kSpeedModules, 0);
    if (!may_block(channel, "tavro_safe_send_data_to_vm_with_type"))
        return 0;
    g_object_ref(channel);
    DataRateControl &rate = rate_of(channel);
    // The message is counted before the test, so it weighs on its own budget, and it stays counted
    // even if the channel goes down and nothing is sent. A negative length counts as 0 and is
    // refused later by tavro_send_data_to_vm.
    rate.add_module(module, static_cast<uint32_t>(MAX(length, 0)));
    gboolean up = TRUE;
    while (rate.module_over(module)) {
        if (!tavro_channel_is_ready(TAVRO_CHANNEL(channel)) || rate.stopped()) {
            up = FALSE;
            break;
        }
        g_debug("max speed: %u, current speed: %d", rate.module_limit(module), length);
        rate.wait(200);
    }
    int sent = up ? tavro_safe_send_data_to_vm(channel, payload, length, type) : 0;
    g_object_unref(channel);
    return sent;
}

// Takes over bytes and frees it on every path, refused or sent, so the caller must not use it
// afterwards.
int tavro_cloud_printer_safe_send_data_to_vm(TavroDataChannel *channel, guint8 *bytes, int length)
{
    if (!TAVRO_IS_DATA_CHANNEL(channel) || length < 0 || !safe_ready(channel) ||
        !may_block(channel, "tavro_cloud_printer_safe_send_data_to_vm")) {
        g_free(bytes);
        return 0;
    }
    g_object_ref(channel);
    int sent = 0;
    if (wait_rate(channel, 100)) {
        DataRateControl &rate = rate_of(channel);
        rate.add_sent(length);
        g_debug("bytes_send: %lld (%lld)", static_cast<long long>(rate.bytes_sent()),
                static_cast<long long>(rate.max_rate()));
        // No header is added here: the bytes go out as given. They are freed just below, so the
        // write must be finished with them when it returns.
        tavro_vmc_write_data_async(TAVRO_CHANNEL(channel), bytes, static_cast<gsize>(length), NULL, NULL, NULL);
        tavro_channel_safe_flush(TAVRO_CHANNEL(channel));
        sent = 1;
    }
    g_free(bytes);
    g_object_unref(channel);
    return sent;
}

/* A printer piece's buffer and whom to tell when the channel lets it go. */
typedef struct {
    guint8 *buffer;
    GDestroyNotify taken;
    gpointer taken_data;
} PrinterPiece;

static void release_printer_piece(uint8_t *, void *opaque)
{
    auto *piece = static_cast<PrinterPiece *>(opaque);
    // The buffer goes before the callback runs, so by the time the caller is told, the memory of
    // this piece has been given back.
    g_free(piece->buffer);
    if (piece->taken)
        piece->taken(piece->taken_data);
    g_free(piece);
}

// The callback, when given, is called once for each call: at once if the arguments are refused,
// otherwise when the message lets its buffer go. A caller can count pieces in flight by it. This
// path neither waits nor adds to the sent bytes.
int tavro_send_printer_data_to_vm_full(TavroDataChannel *channel, const void *data, int size, guint32 connection_id,
                                       GDestroyNotify taken, gpointer taken_data)
{
    // The check is written out because g_return_val_if_fail would return without calling taken,
    // and the caller would wait for that piece for ever.
    if (!TAVRO_IS_DATA_CHANNEL(channel) || size < 0 || (size > 0 && data == NULL)) {
        g_critical("%s: assertion '%s' failed", "tavro_send_printer_data_to_vm_full",
                   "TAVRO_IS_DATA_CHANNEL(channel) && size >= 0 && (size == 0 || data != NULL)");
        if (taken)
            taken(taken_data);
        return 0;
    }
    g_info("[connectoin=%u] send data to vm size: %d", connection_id, size);
    // The connection id takes the first 4 bytes of the payload: 100 bytes of data give a length of
    // 104 in the header.
    guint32 length = 4 + static_cast<guint32>(size);
    auto *piece = g_new0(PrinterPiece, 1);
    piece->buffer = static_cast<guint8 *>(g_malloc(kHeaderSize + length));
    piece->taken = taken;
    piece->taken_data = taken_data;
    write_header(piece->buffer, kTypePrinterDataOut, length);
    tavro_wire_put_le(piece->buffer + kHeaderSize, connection_id, 4);
    if (size)
        memcpy(piece->buffer + kHeaderSize + 4, data, static_cast<size_t>(size));
    TavroMsgOut *out = tavro_msg_out_new(TAVRO_CHANNEL(channel), TAVRO_MSGC_TAVROVMC_DATA);
    tavro_marshaller_add_ref_full(out->marshaller, piece->buffer, kHeaderSize + length, release_printer_piece, piece);
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_NORMAL);
    tavro_channel_safe_flush(TAVRO_CHANNEL(channel));
    return 1;
}

int tavro_send_printer_data_to_vm(TavroDataChannel *channel, const void *data, int size, guint32 connection_id)
{
    g_return_val_if_fail(TAVRO_IS_DATA_CHANNEL(channel), 0);
    g_return_val_if_fail(size >= 0 && (size == 0 || data != NULL), 0);
    return tavro_send_printer_data_to_vm_full(channel, data, size, connection_id, NULL, NULL);
}

// Lets a sender that must not block hold back by itself. Exactly kPendingLimit pending requests is
// not yet full.
gboolean tavro_data_channel_pending_full(TavroDataChannel *channel)
{
    g_return_val_if_fail(TAVRO_IS_DATA_CHANNEL(channel), FALSE);
    return tavro_channel_get_pending_req_count(TAVRO_CHANNEL(channel)) > kPendingLimit;
}

// Uses a message type of its own, without the data header or the rate count, and returns the
// length on success where the other senders return 1.
int tavro_data_send_sensor_data(TavroDataChannel *channel, const void *data, int length)
{
    g_return_val_if_fail(channel != NULL, 0);
    g_return_val_if_fail(data != NULL, 0);
    g_return_val_if_fail(length > 0, 0);
    // The test is for the port's opened event and not for channel readiness, so sending fails
    // until port_event has seen the port open.
    if (!g_atomic_int_get(&data_priv(channel)->port_opened)) {
        g_warning("%s: assertion '%s' failed", "tavro_data_send_sensor_data", "self->priv->port_opened == TRUE");
        return 0;
    }
    TavroMsgOut *out = tavro_msg_out_new(TAVRO_CHANNEL(channel), TAVRO_MSGC_DATA_SENSOR_DATA);
    // The body is the message type again as one byte, a 32-bit zero, then the data: 20 bytes of
    // data make a body of 25.
    tavro_marshaller_add_uint8(out->marshaller, TAVRO_MSGC_DATA_SENSOR_DATA);
    tavro_marshaller_add_uint32(out->marshaller, 0);
    tavro_marshaller_add(out->marshaller, static_cast<const uint8_t *>(data), static_cast<size_t>(length));
    tavro_msg_out_send(out, TRUE);
    tavro_channel_safe_flush(TAVRO_CHANNEL(channel));
    return length;
}

void tavro_tavro_data_channel_set_speed_limit_with_type(TavroDataChannel *channel, int module, int speed)
{
    g_return_if_fail(channel != NULL);
    g_return_if_fail(module >= 0 && module < kSpeedModules);
    g_info("tavro_data_channel_set_speed_limit_with_type type %d, speed: %d", module, speed);
    // A negative speed is stored as 0; cast directly, it would become a huge limit.
    rate_of(channel).set_module_limit(module, static_cast<uint32_t>(MAX(speed, 0)));
}

void enable_compress(TavroDataChannel *channel, gboolean flag)
{
    g_return_if_fail(TAVRO_IS_DATA_CHANNEL(channel));
    data_priv(channel)->compress = flag;
    if (flag)
        tavro_caps_set(tavro_channel_get_caps(TAVRO_CHANNEL(channel)), 0, "TAVRO_TAVROVMC_CAP_DATA_COMPRESS_LZ4");
}

/* ---- test access ------------------------------------------------------- */

#ifdef TAVRO_TEST_HOOKS
void tavro_data_channel_run_rate_timer(TavroDataChannel *channel)
{
    // Runs the one-second timer's step at once, so a test can move the rate on without a main
    // loop.
    rate_of(channel).rate_tick();
}

void tavro_data_channel_run_clear_timer(TavroDataChannel *channel)
{
    rate_of(channel).clear_tick();
}

gint64 tavro_data_channel_get_max_rate(TavroDataChannel *channel)
{
    return rate_of(channel).max_rate();
}

void tavro_data_channel_set_max_rate(TavroDataChannel *channel, gint64 rate)
{
    rate_of(channel).set_max_rate(rate);
}

void tavro_data_channel_set_delay(TavroDataChannel *channel, gint64 ms)
{
    // Goes the same way as a delay reported by the main channel.
    rate_of(channel).update_delay(ms);
}
#endif

/* ---- lifecycle --------------------------------------------------------- */

/* The source's reference may be dropped by the channel's finalize on
 * another thread; the hand-over helper orders the last step before it. */
static gboolean rate_timer(gpointer data)
{
    // The data is the rate control and not the channel, so a last tick during the channel's
    // finalize touches nothing that is being freed.
    static_cast<DataRateControl *>(data)->rate_tick();
    return G_SOURCE_CONTINUE;
}

static gboolean clear_timer(gpointer data)
{
    static_cast<DataRateControl *>(data)->clear_tick();
    return G_SOURCE_CONTINUE;
}

static void free_rate_ref(gpointer data)
{
    static_cast<DataRateControl *>(data)->unref();
}

// Takes the reference that a timer or handler will own; each use is paired with free_rate_ref or
// free_rate_closure.
static gpointer rate_ref(DataRateControl *rate)
{
    rate->ref();
    return rate;
}

static void on_net_delay(TavroChannel *, glong delay, gpointer data)
{
    static_cast<DataRateControl *>(data)->update_delay(delay);
}

// Called by GObject when the handler is disconnected or its closure goes away; it only adapts the
// signature.
static void free_rate_closure(gpointer data, GClosure *)
{
    free_rate_ref(data);
}

static void tavro_data_channel_up(TavroChannel *channel)
{
    TavroDataChannel *self = TAVRO_DATA_CHANNEL(channel);
    TavroDataChannelPrivate *p = data_priv(self);
    g_info("%s: up", tavro_channel_get_name(channel));
    // The channel may come up again after a reset; the timers keep running across that, and one id
    // is enough to test since both are started together.
    if (!p->rate_timer) {
        p->rate_timer =
            tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, 1000, rate_timer, rate_ref(p->rate), free_rate_ref);
        p->clear_timer =
            tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, 1000, clear_timer, rate_ref(p->rate), free_rate_ref);
    }
    // Done on every up, unlike the timers, so that the rate of a new connection is measured
    // afresh.
    rate_of(self).start_window();
    TavroSession *session = tavro_channel_get_session(channel);
    // Only modules 1 and 4 take a limit from the session. A session limit of 0, or no session,
    // leaves the module's current limit alone.
    for (int module : {1, 4}) {
        guint32 limit = session ? tavro_session_get_speed_limit(session, module) : 0;
        if (limit > 0)
            tavro_tavro_data_channel_set_speed_limit_with_type(self, module, static_cast<int>(limit));
    }
    TavroChannel *main = session ? tavro_session_get_main_channel(session) : NULL;
    // If there is no main channel yet, the handler id stays 0 and the next up tries again.
    if (main && !p->delay_handler) {
        p->delay_source = TAVRO_CHANNEL(g_object_ref(main));
        p->delay_handler = g_signal_connect_data(main, "main-net-delay-time", G_CALLBACK(on_net_delay),
                                                 rate_ref(p->rate), free_rate_closure, G_CONNECT_DEFAULT);
    }
}

static void port_event(TavroPortChannel *port, int event)
{
    TavroDataChannel *self = TAVRO_DATA_CHANNEL(port);
    TavroDataChannelPrivate *p = data_priv(self);
    g_info("port event:%d", event);
    // A cancelled GCancellable stays cancelled, so each opening gets a new one; any other event
    // cancels the current one and keeps it until then.
    if (event == TAVRO_PORT_EVENT_OPENED) {
        g_atomic_int_set(&p->port_opened, 1);
        if (p->cancellable)
            g_object_unref(p->cancellable);
        p->cancellable = g_cancellable_new();
        // Emitted last, so a handler that sends sensor data straight away finds the port marked
        // open.
        g_signal_emit(self, signals[SIGNAL_DATA_CONNECTED], 0);
    } else if (p->cancellable) {
        g_cancellable_cancel(p->cancellable);
    }
}

static void tavro_data_channel_reset(TavroChannel *channel)
{
    TavroDataChannelPrivate *p = data_priv(TAVRO_DATA_CHANNEL(channel));
    if (p->cancellable)
        g_cancellable_cancel(p->cancellable);
    // A new connection starts a new stream; without this, its first bytes would be taken as the
    // rest of a message cut off by the reset.
    p->reader->reset();
    TavroChannelClass *parent = TAVRO_CHANNEL_CLASS(tavro_data_channel_parent_class);
    if (parent->channel_reset)
        parent->channel_reset(channel);
}

static void tavro_data_channel_dispose(GObject *object)
{
    // GObject may run dispose more than once, so the cancellable and the handler are cleared once
    // they are released.
    TavroDataChannelPrivate *p = data_priv(TAVRO_DATA_CHANNEL(object));
    if (p->cancellable) {
        g_cancellable_cancel(p->cancellable);
        g_clear_object(&p->cancellable);
    }
    if (p->delay_handler) {
        // Disconnecting also releases the rate control reference that the closure holds.
        g_signal_handler_disconnect(p->delay_source, p->delay_handler);
        p->delay_handler = 0;
        g_clear_object(&p->delay_source);
    }
    // Makes stopped() true, which the waiting senders test in each round. The object itself stays
    // usable until finalize.
    p->rate->stop();
    G_OBJECT_CLASS(tavro_data_channel_parent_class)->dispose(object);
}

static void tavro_data_channel_finalize(GObject *object)
{
    TavroDataChannel *self = TAVRO_DATA_CHANNEL(object);
    TavroDataChannelPrivate *p = data_priv(self);
    // g_source_remove looks only in the default main context, so the timers must stay attached
    // there. Removing a source releases its reference to the rate control.
    if (p->rate_timer)
        g_source_remove(p->rate_timer);
    if (p->clear_timer)
        g_source_remove(p->clear_timer);
    tavro_channel_disable_auto_flush(TAVRO_CHANNEL(object));
    // Withdraws the pointer given out in init before the memory behind it goes.
    if (printer_ops && printer_ops->set_data_channel)
        printer_ops->set_data_channel(NULL);
    delete p->reader;
    // The reader has one owner and is deleted, but the rate control is only released: a timer step
    // still running may hold it a little longer.
    p->rate->unref();
    G_OBJECT_CLASS(tavro_data_channel_parent_class)->finalize(object);
}

static void tavro_data_channel_init(TavroDataChannel *self)
{
    TavroDataChannelPrivate *p = data_priv(self);
    p->reader = new DataStreamReader();
    p->rate = new DataRateControl(channel_clock);
    // Comes after the reader and the rate control are made, so a relay that uses the channel at
    // once finds both.
    if (printer_ops && printer_ops->set_data_channel)
        printer_ops->set_data_channel(self);
}

static void tavro_data_channel_class_init(TavroDataChannelClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    TavroPortChannelClass *port_class = TAVRO_PORT_CHANNEL_CLASS(klass);
    object_class->dispose = tavro_data_channel_dispose;
    object_class->finalize = tavro_data_channel_finalize;
    channel_class->channel_up = tavro_data_channel_up;
    channel_class->channel_reset = tavro_data_channel_reset;
    port_class->port_event = port_event;

    GType type = G_TYPE_FROM_CLASS(klass);
    signals[SIGNAL_DATA_CONNECTED] =
        g_signal_new("data-connected", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);
    signals[SIGNAL_BYPASS] = g_signal_new("tavro-data-bypass", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
                                          G_TYPE_NONE, 1, G_TYPE_POINTER);
    signals[SIGNAL_VDAGENT_CUSTOM] = g_signal_new("data-vdagent-custom", type, G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL,
                                                  G_TYPE_NONE, 1, G_TYPE_STRING);
    signals[SIGNAL_PRINTER_CONNECT_RESULT] = g_signal_new("tavro-data-redir-printer-connect-result", type,
                                                          G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1,
                                                          G_TYPE_POINTER);
    signals[SIGNAL_PRINTER_UPLOAD_DATA] = g_signal_new("tavro-data-redir-printer-upload-data", type,
                                                       G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1,
                                                       G_TYPE_POINTER);
    signals[SIGNAL_PRINTER_PRINT_RESULT] = g_signal_new("tavro-data-redir-printer-print-result", type,
                                                        G_SIGNAL_RUN_LAST, 0, NULL, NULL, NULL, G_TYPE_NONE, 1,
                                                        G_TYPE_POINTER);
    // Both slots get the same function, which tells compressed messages from plain ones by itself.
    tavro_port_channel_class_register(channel_class, tavro_data_channel_handle_msg, tavro_data_channel_handle_msg);
}
