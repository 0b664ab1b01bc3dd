/* Guest-agent messaging over the main channel: the 20-byte agent header,
 * cutting into pieces of at most 2048 bytes, token flow control, the
 * reassembly of incoming messages and their dispatch by type. */
#include <stdarg.h>
#include <string.h>

#include <vector>

#include "tavro-main-camera.h"
#include "tavro-main-channel-priv.h"
#include "tavro-marshaller.h"
#include "tavro-marshallers.h"
#include "tavro-protocol.h"
#include "tavro-session.h"
#include "tavro-usb-storage.h"
#include "tavro-wire.h"

namespace {

// Values of the type field, written at offset 4 of the agent header and switched on in
// main_agent_handle_msg. They go over the wire, so one cannot be renumbered on this side alone.
enum {
    VD_AGENT_MONITORS_CONFIG = 2,
    VD_AGENT_REPLY = 3,
    VD_AGENT_CLIPBOARD = 4,
    VD_AGENT_DISPLAY_CONFIG = 5,
    VD_AGENT_ANNOUNCE_CAPABILITIES = 6,
    VD_AGENT_CLIPBOARD_GRAB = 7,
    VD_AGENT_CLIPBOARD_REQUEST = 8,
    VD_AGENT_CLIPBOARD_RELEASE = 9,
    VD_AGENT_FILE_XFER_STATUS = 11,
    VD_AGENT_MAX_CLIPBOARD = 14,
    VD_AGENT_HEARTBEAT = 18,
    VD_AGENT_SHUTDOWN = 19,
    VD_AGENT_ENTER_INPUT = 20,
    VD_AGENT_EXIT_INPUT = 21,
    VD_AGENT_TEXT = 22,
    VD_AGENT_AGENT2CLIENT_CUSTOM = 27,
    VD_AGENT_CLIENT2AGENT_CUSTOM = 28,
    VD_AGENT_REDIR_PRINTER_DATA = 41,
    VD_AGENT_DISPLAY_ADD = 60,
    VD_AGENT_DISPLAY_REMOVE = 61,
    VD_AGENT_UDSIK_PLUG_REPLY = 80,
    VD_AGENT_DEVICES_CH_REPLY = 83,
    VD_AGENT_LATENCY_ON = 85,
    VD_AGENT_LATENCY_OFF = 86,
};

// Bit numbers for tavro_test_agent_cap, counted through both capability words: 10 is bit 10 of
// word 0, while 32 would be bit 0 of word 1.
enum {
    VD_AGENT_CAP_DISPLAY_CONFIG = 4,
    VD_AGENT_CAP_CLIPBOARD_SELECTION = 6,
    VD_AGENT_CAP_MAX_CLIPBOARD = 10,
};

constexpr guint32 kClientCapsWord0 = 0x205077;
// Goes into the agent-start message. It does not affect agent_tokens, which limits what this side
// sends.
constexpr guint32 kUnlimitedTokens = 0xFFFFFFFFu;
/* Incoming messages are never allowed beyond this, whatever the clipboard
 * limit says. */
constexpr guint32 kAgentHardLimit = 256u << 20;

// A borrowed slice of the caller's payload. queue_message copies the bytes, so they need to stay
// valid only until it returns.
struct Piece {
    const uint8_t *data;
    guint32 size;
};

/* One message waiting for tokens: its agent-data messages, in order. */
struct Queued {
    guint32 type;
    // Payload plus one 20-byte agent header, however many pieces there are: a payload of 3000
    // counts as 3020. The whole amount is taken off the queue's total when the last piece leaves,
    // not piece by piece.
    guint64 bytes; /* payload and headers of every piece */
    // From then on the message must be sent to its end. The agent has a header announcing the full
    // size and would take the next message's bytes for the missing rest.
    gboolean started; /* a piece has gone out */
    GQueue pieces;    /* of TavroMsgOut */
};

void free_queued(Queued *q)
{
    // Pieces still in the list were never sent and are released here. A message that was sent
    // completely arrives with an empty list.
    while (TavroMsgOut *out = static_cast<TavroMsgOut *>(g_queue_pop_head(&q->pieces)))
        tavro_msg_out_unref(out);
    delete q;
}

/* Replies that state the client's current settings: a newer one makes an
 * unsent older one useless. */
bool replaces_older(guint32 type)
{
    return type == VD_AGENT_ANNOUNCE_CAPABILITIES || type == VD_AGENT_MONITORS_CONFIG ||
           type == VD_AGENT_DISPLAY_CONFIG || type == VD_AGENT_MAX_CLIPBOARD;
}

/* Puts q at the tail of the queue within the bounds, after dropping an
 * unsent message of its type that it replaces (the newer one keeps its
 * place after everything queued before it). False (q freed) when refused.
 * Called with the queue lock held. */
bool enqueue_locked(TavroMainChannelPrivate *c, Queued *q)
{
    // The old message goes before the bounds are checked, so a queue at its message limit still
    // has a place for the newer settings.
    if (replaces_older(q->type)) {
        for (GList *l = c->agent_msg_queue->head; l != NULL; l = l->next) {
            auto *old = static_cast<Queued *>(l->data);
            if (old->type != q->type || old->started)
                continue;
            c->agent_msg_queue_bytes -= old->bytes;
            g_queue_delete_link(c->agent_msg_queue, l);
            free_queued(old);
            // One removal is enough: each enqueue of such a type removes the unsent one before it,
            // so there is never a second.
            break;
        }
    }
    // The bounds look at what is already waiting and leave out q itself. A queue one byte below
    // the limit still accepts a large message, and the total may then exceed the limit by that
    // message's size.
    guint length = g_queue_get_length(c->agent_msg_queue);
    const char *why = NULL;
    if (length >= TAVRO_AGENT_QUEUE_MAX_MESSAGES)
        why = "messages";
    else if (c->agent_msg_queue_bytes >= TAVRO_AGENT_QUEUE_MAX_BYTES)
        why = "bytes";
    if (why != NULL) {
        /* Logged once until the queue has room again. */
        if (!c->agent_msg_queue_refusing)
            g_warning("agent message of type %u refused: %u messages, %" G_GUINT64_FORMAT
                      " bytes wait for the agent's tokens (bound of %s: %u messages, %u bytes)",
                      q->type, length, c->agent_msg_queue_bytes, why,
                      static_cast<guint>(TAVRO_AGENT_QUEUE_MAX_MESSAGES),
                      static_cast<guint>(TAVRO_AGENT_QUEUE_MAX_BYTES));
        c->agent_msg_queue_refusing = TRUE;
        free_queued(q);
        return false;
    }
    c->agent_msg_queue_refusing = FALSE;
    c->agent_msg_queue_bytes += q->bytes;
    g_queue_push_tail(c->agent_msg_queue, q);
    return true;
}

/* Cuts one agent message into agent-data messages and queues them as one
 * unit; false when it is refused. */
bool queue_message(TavroChannel *channel, guint32 type, const std::vector<Piece> &pieces)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    // Summed in 64 bits so that several large pieces cannot wrap around. The check below leaves
    // room for the header, which keeps size plus 20 within 32 bits.
    guint64 total = 0;
    for (const Piece &p : pieces)
        total += p.size;
    if (total > G_MAXUINT32 - TAVRO_AGENT_HEADER_SIZE) {
        g_warning("agent message of type %u too large: %" G_GUINT64_FORMAT, type, total);
        return false;
    }
    guint32 size = static_cast<guint32>(total);
    auto *q = new Queued{type, static_cast<guint64>(size) + TAVRO_AGENT_HEADER_SIZE, FALSE, G_QUEUE_INIT};
    GQueue &local = q->pieces;

    // The header counts toward the first piece only. A payload of 5000 bytes is cut into 2048 (20
    // of header and 2028 of payload), then 2048, then 924.
    guint32 first = MIN(static_cast<guint32>(TAVRO_AGENT_MAX_PIECE), size + TAVRO_AGENT_HEADER_SIZE);
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_AGENT_DATA);
    uint8_t *dst = tavro_marshaller_reserve_space(out->marshaller, first);
    tavro_wire_put_le(dst, static_cast<guint32>(VD_AGENT_PROTOCOL), 4);
    tavro_wire_put_le(dst + 4, type, 4);
    tavro_wire_put_le(dst + 8, static_cast<guint64>(0), 8);
    tavro_wire_put_le(dst + 16, size, 4);
    dst += TAVRO_AGENT_HEADER_SIZE;
    guint32 room = first - TAVRO_AGENT_HEADER_SIZE;
    guint32 left = size;
    // An empty payload: the header fills the whole first piece, and the loop below would never
    // push it.
    if (room == 0) {
        g_queue_push_tail(&local, out);
        out = NULL;
    }
    for (const Piece &p : pieces) {
        guint32 done = 0;
        // The caller's pieces and the wire pieces end independently, so each step copies up to
        // whichever border comes first. room is what is free in the current message, left what
        // remains of the whole payload.
        while (done < p.size) {
            guint32 n = MIN(room, p.size - done);
            memcpy(dst, p.data + done, n);
            dst += n;
            done += n;
            room -= n;
            left -= n;
            if (room == 0) {
                g_queue_push_tail(&local, out);
                out = NULL;
                // A new message is opened only while payload remains, and it reserves exactly the
                // bytes it will get. A payload that ends on a piece border therefore leaves no
                // empty message behind.
                if (left > 0) {
                    room = MIN(static_cast<guint32>(TAVRO_AGENT_MAX_PIECE), left);
                    out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_AGENT_DATA);
                    dst = tavro_marshaller_reserve_space(out->marshaller, room);
                }
            }
        }
    }
    if (out != NULL) {
        g_warning("%s: assertion '%s' failed", "tavro_agent_msg_queue_many", "out == NULL");
        tavro_msg_out_unref(out);
    }
    // The pieces are built and filled before the lock is taken, so other threads wait only for the
    // list work. From enqueue_locked on, q belongs to the queue or has been freed.
    g_mutex_lock(&c->agent_msg_queue_lock);
    bool queued = enqueue_locked(c, q);
    g_mutex_unlock(&c->agent_msg_queue_lock);
    return queued;
}

/* Takes one token; false when none is left. */
gboolean take_token(TavroMainChannelPrivate *c)
{
    // Another thread may change the count between the read and the exchange. The exchange then
    // fails and the loop reads again, so no token is spent twice and the count never goes below
    // zero here.
    for (;;) {
        gint tokens = g_atomic_int_get(&c->agent_tokens);
        if (tokens <= 0)
            return FALSE;
        if (g_atomic_int_compare_and_exchange(&c->agent_tokens, tokens, tokens - 1))
            return TRUE;
    }
}

void queue_simple(TavroChannel *channel, guint32 type, const void *data, guint32 size)
{
    tavro_agent_msg_queue_many(channel, type, data, size, NULL);
}

void announce_caps(TavroChannel *channel)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (!g_atomic_int_get(&c->agent_connected))
        return;
    // The first word asks the agent to announce its own capabilities, and is 1 only while they
    // have not been received. An answer to the agent's announcement carries 0, so the two sides do
    // not keep asking each other.
    guint32 body[3] = {g_atomic_int_get(&c->agent_caps_received) ? 0u : 1u, kClientCapsWord0, 0};
    /* H.265 (word 1 bit 7) is announced once the video decoders can say
     * that they support it. */
    uint8_t bytes[12];
    for (int i = 0; i < 3; i++)
        tavro_wire_put_le(bytes + 4 * i, body[i], 4);
    tavro_agent_msg_queue_many(channel, VD_AGENT_ANNOUNCE_CAPABILITIES, bytes, static_cast<guint32>(sizeof bytes),
                               NULL);
}

guint32 read_u32(const uint8_t *p)
{
    return static_cast<guint32>(tavro_wire_get_le(p, 4));
}

char *payload_text(const uint8_t *payload, guint32 size)
{
    return g_strndup(reinterpret_cast<const char *>(payload), size);
}

void handle_caps(TavroChannel *channel, const uint8_t *payload, guint32 size)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (size < 4) {
        g_warning("agent capability announcement too short: %u", size);
        return;
    }
    guint32 request = read_u32(payload);
    // Whole words only, and at most the two that are stored: a size of 12 gives 2 words, 10 gives
    // 1 and 4 gives none. Words that are absent are set to 0, so bits from an earlier announcement
    // do not linger.
    guint32 words = MIN((size - 4) / 4, 2u);
    g_atomic_int_set(&c->agent_caps[0], static_cast<gint>(words > 0 ? read_u32(payload + 4) : 0));
    g_atomic_int_set(&c->agent_caps[1], static_cast<gint>(words > 1 ? read_u32(payload + 8) : 0));
    // Set after both words are stored, because tavro_test_agent_cap looks at this flag first. It
    // also comes before announce_caps, which reads it to choose the request word.
    g_atomic_int_set(&c->agent_caps_received, TRUE);
    tavro_main_channel_emit_agent_update(channel);
    tavro_main_channel_send_monitor_config(channel);
    if (request)
        announce_caps(channel);
    // Sent once per agent connection; tavro_agent_stopped clears the mark so the next agent gets
    // it again.
    if (tavro_test_agent_cap(channel, VD_AGENT_CAP_DISPLAY_CONFIG) && !c->agent_display_config_sent) {
        // Bit 8 says that the depth field counts. With wallpaper and animation disabled and a
        // depth of 16, flags is 1 + 4 + 8 = 13 and depth is 16; with depth 0 the bit stays clear.
        guint32 flags = 0;
        guint32 depth = 0;
        if (c->display_flags & TAVRO_DISPLAY_FLAG_DISABLE_WALLPAPER)
            flags |= 1;
        if (c->display_flags & TAVRO_DISPLAY_FLAG_DISABLE_FONT_SMOOTH)
            flags |= 2;
        if (c->display_flags & TAVRO_DISPLAY_FLAG_DISABLE_ANIMATION)
            flags |= 4;
        if (c->display_color_depth != 0) {
            flags |= 8;
            depth = c->display_color_depth;
        }
        uint8_t bytes[8];
        tavro_wire_put_le(bytes, flags, 4);
        tavro_wire_put_le(bytes + 4, depth, 4);
        queue_simple(channel, VD_AGENT_DISPLAY_CONFIG, bytes, sizeof bytes);
        c->agent_display_config_sent = TRUE;
    }
    // Repeated for each announcement. If an earlier limit is still waiting unsent, enqueue_locked
    // replaces it.
    if (tavro_test_agent_cap(channel, VD_AGENT_CAP_MAX_CLIPBOARD)) {
        uint8_t bytes[4];
        tavro_wire_put_le(bytes, static_cast<guint32>(tavro_main_get_max_clipboard(channel)), 4);
        queue_simple(channel, VD_AGENT_MAX_CLIPBOARD, bytes, sizeof bytes);
    }
    tavro_agent_flush_queue(channel);
}

/* Routes one complete agent message. */
void main_agent_handle_msg(TavroChannel *channel, const uint8_t *header, const uint8_t *payload, guint32 size)
{
    guint32 protocol = read_u32(header);
    guint32 type = read_u32(header + 4);
    // A message with another protocol number is dropped whole. The stream stays in step, because
    // the callers advance by the size in the header and not by what happens here.
    if (protocol != VD_AGENT_PROTOCOL) {
        g_warning("%s: assertion '%s' failed", "main_agent_handle_msg", "msg->protocol == VD_AGENT_PROTOCOL");
        return;
    }
    switch (type) {
    case VD_AGENT_CLIPBOARD:
    case VD_AGENT_CLIPBOARD_GRAB:
    case VD_AGENT_CLIPBOARD_REQUEST:
    case VD_AGENT_CLIPBOARD_RELEASE:
        tavro_main_agent_clipboard(channel, type, payload, size);
        break;
    case VD_AGENT_REPLY:
        if (size < 8) {
            g_warning("agent reply too short: %u", size);
            return;
        }
        g_debug("%s: reply: type %u, %s", "main_agent_handle_msg", read_u32(payload),
                read_u32(payload + 4) == 1 ? "success" : "error");
        break;
    case VD_AGENT_ANNOUNCE_CAPABILITIES:
        handle_caps(channel, payload, size);
        break;
    case VD_AGENT_FILE_XFER_STATUS:
        g_info("[error] VD_AGENT_FILE_XFER_STATUS deprecated!");
        break;
    case VD_AGENT_HEARTBEAT:
        g_signal_emit_by_name(channel, "vdagent-heartbeat");
        break;
    case VD_AGENT_SHUTDOWN:
        g_info("receive vd agent shutdown");
        g_signal_emit_by_name(channel, "vdagent-shutdown");
        break;
    case VD_AGENT_ENTER_INPUT: {
        // The payload has no terminator of its own, so a terminated copy is made; it ends early at
        // a zero byte inside the payload. The copy is freed once the emission returns, and a
        // handler that needs the text later has to duplicate it.
        g_autofree char *text = payload_text(payload, size);
        g_signal_emit_by_name(channel, "vdagent-enter-input", text);
        break;
    }
    case VD_AGENT_EXIT_INPUT:
        g_signal_emit_by_name(channel, "vdagent-exit-input");
        break;
    case VD_AGENT_AGENT2CLIENT_CUSTOM: {
        g_info("receive vd agent agent 2 client custom");
        g_autofree char *text = payload_text(payload, size);
        g_signal_emit_by_name(channel, "vdagent-custom", text);
        break;
    }
    case VD_AGENT_UDSIK_PLUG_REPLY: {
        g_autofree char *text = payload_text(payload, size);
        g_info("[usb-redir]received from vm VD_AGENT_UDSIK_PLUG_REPLY");
        g_info("[usb-redir]udisk pulg reply: %s", text);
        // The reference keeps the controller alive for the call and is dropped at the end of this
        // block. Without a controller the reply is only logged.
        g_autoptr(TavroUsbDeviceController) usb = tavro_usb_device_controller_ref(tavro_channel_get_session(channel));
        if (usb != nullptr)
            tavro_usb_device_ctrl_device_plug_notify(usb, text);
        break;
    }
    case TAVRO_AGENT_CAMERA_START:
    case TAVRO_AGENT_CAMERA_STOP:
        tavro_main_camera_agent_msg(channel, type, payload, size);
        break;
    case VD_AGENT_DEVICES_CH_REPLY: {
        g_autofree char *text = payload_text(payload, size);
        g_info("[usb-redir]received from vm VD_AGENT_DEVICES_CH_REPLY");
        g_info("[usb-redir]device bind reply: %s", text);
        break;
    }
    default:
        break;
    }
}

void drop_reassembly(TavroMainChannelPrivate *c)
{
    // Position 0 makes the next byte the start of a header. Position and buffer must be cleared
    // together, since a complete header without a buffer is how a skipped message is recognised.
    c->agent_msg_pos = 0;
    g_clear_pointer(&c->agent_msg_data, g_free);
}

/* Consumes bytes of the agent stream; returns the bytes used. A message
 * above the limit is skipped: its bytes are read and thrown away. */
guint32 main_handle_agent_data_msg(TavroChannel *channel, const uint8_t *data, guint32 left, gboolean *skipping)
{
    // agent_msg_pos counts the bytes of the current message taken so far, header included. Below
    // 20 the header is still being collected, which may take several calls; above that, payload
    // byte k belongs at position 20 + k.
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    guint32 used = 0;
    if (c->agent_msg_pos < TAVRO_AGENT_HEADER_SIZE) {
        guint32 n = MIN(TAVRO_AGENT_HEADER_SIZE - c->agent_msg_pos, left);
        memcpy(c->agent_msg_header + c->agent_msg_pos, data, n);
        c->agent_msg_pos += n;
        used += n;
        if (c->agent_msg_pos < TAVRO_AGENT_HEADER_SIZE)
            return used;
        guint32 size = read_u32(c->agent_msg_header + 16);
        g_debug("agent msg start: msg_size=%u, protocol=%u, type=%u", size, read_u32(c->agent_msg_header),
                read_u32(c->agent_msg_header + 4));
        if (c->agent_msg_data != NULL) {
            g_warning("%s: assertion '%s' failed", "main_handle_agent_data_msg", "c->agent_msg_data == NULL");
            g_clear_pointer(&c->agent_msg_data, g_free);
        }
        *skipping = size > tavro_agent_incoming_limit(channel);
        // No buffer is allocated for a message above the limit, so the size the agent announces
        // cannot force a large allocation. For an empty payload one byte is allocated, which keeps
        // the pointer from being NULL as it is while skipping.
        if (*skipping)
            g_warning("agent message of type %u with %u bytes exceeds the limit of %u bytes, dropped",
                      read_u32(c->agent_msg_header + 4), size, tavro_agent_incoming_limit(channel));
        else
            c->agent_msg_data = static_cast<guint8 *>(g_malloc(MAX(size, 1u)));
    }
    guint32 size = read_u32(c->agent_msg_header + 16);
    // Computed in 64 bits, since a size near the 32-bit maximum plus 20 would wrap to a small
    // number.
    guint64 end = static_cast<guint64>(size) + TAVRO_AGENT_HEADER_SIZE;
    // Takes no more than the current message still needs; any surplus starts the next one. With a
    // size of 3000 and data messages of 2048 and 972 bytes, the first call takes 20 + 2028 and the
    // second writes its 972 at offset 2028.
    guint32 n = static_cast<guint32>(MIN(end - c->agent_msg_pos, static_cast<guint64>(left - used)));
    if (!*skipping && n > 0)
        memcpy(c->agent_msg_data + (c->agent_msg_pos - TAVRO_AGENT_HEADER_SIZE), data + used, n);
    c->agent_msg_pos += n;
    used += n;
    // An empty message is complete as soon as its header is, as end is then 20. The buffer is
    // released after the handler returns, so handlers must not keep the payload pointer.
    if (c->agent_msg_pos == end) {
        if (!*skipping)
            main_agent_handle_msg(channel, c->agent_msg_header, c->agent_msg_data, size);
        drop_reassembly(c);
        *skipping = FALSE;
    }
    return used;
}

} // namespace

guint32 tavro_agent_incoming_limit(TavroChannel *channel)
{
    // A clipboard limit of 1048576 gives 1048640. A limit of 0 still lets 64 bytes through, enough
    // for short messages that have nothing to do with the clipboard.
    int max = tavro_main_get_max_clipboard(channel);
    /* -1 means no clipboard limit; the hard limit still holds. */
    if (max < 0 || static_cast<guint64>(max) > kAgentHardLimit)
        return kAgentHardLimit;
    /* Room for the clipboard payload and its small type and selection
     * fields. */
    return static_cast<guint32>(max) + 64;
}

void main_handle_agent_data(TavroChannel *channel, TavroMsgIn *in)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (!g_atomic_int_get(&c->agent_connected))
        g_warning("%s: assertion '%s' failed", "main_handle_agent_data", "c->agent_connected");
    int len = 0;
    const uint8_t *data = tavro_msg_in_raw(in, &len);
    if (!data || len <= 0)
        return;
    guint32 left = static_cast<guint32>(len);
    // The common case of one whole message in one data message is dispatched straight from the
    // input, without a copy. It requires that no message is half read; otherwise these bytes
    // continue that message, even if they happen to look like a header.
    if (c->agent_msg_pos == 0 && left >= TAVRO_AGENT_HEADER_SIZE &&
        static_cast<guint64>(read_u32(data + 16)) + TAVRO_AGENT_HEADER_SIZE == left) {
        if (left - TAVRO_AGENT_HEADER_SIZE > tavro_agent_incoming_limit(channel)) {
            g_warning("agent message of type %u with %u bytes exceeds the limit of %u bytes, dropped",
                      read_u32(data + 4), left - TAVRO_AGENT_HEADER_SIZE, tavro_agent_incoming_limit(channel));
            return;
        }
        main_agent_handle_msg(channel, data, data + TAVRO_AGENT_HEADER_SIZE, left - TAVRO_AGENT_HEADER_SIZE);
        return;
    }
    /* A message being skipped has no buffer; its header is complete. */
    gboolean skipping = c->agent_msg_pos >= TAVRO_AGENT_HEADER_SIZE && c->agent_msg_data == NULL &&
                        read_u32(c->agent_msg_header + 16) > 0;
    // One data message may hold the end of one agent message and the start of others. Each call
    // uses at least one byte, because a finished message resets the position, so the loop ends.
    while (left > 0) {
        guint32 used = main_handle_agent_data_msg(channel, data, left, &skipping);
        data += used;
        left -= used;
    }
}

// The arguments are pairs of pointer and size, ended by a NULL pointer. Sizes are read as guint32,
// so callers cast them to that type. A NULL pointer ends the list even where a payload was meant,
// and its size is then not read. The result says whether the message was queued, not whether it
// was sent.
gboolean tavro_agent_msg_queue_many(TavroChannel *channel, guint32 type, const void *data, ...)
{
    g_return_val_if_fail(TAVRO_IS_MAIN_CHANNEL(channel), FALSE);
    std::vector<Piece> pieces;
    va_list args;
    va_start(args, data);
    for (const void *p = data; p != NULL; p = va_arg(args, const void *)) {
        guint32 size = va_arg(args, guint32);
        pieces.push_back({static_cast<const uint8_t *>(p), size});
    }
    va_end(args);
    bool queued = queue_message(channel, type, pieces);
    // Runs after a refusal as well, so messages already waiting can leave if tokens are available.
    tavro_agent_flush_queue(channel);
    return queued;
}

void tavro_agent_flush_queue(TavroChannel *channel)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    /* The lock is held from the pop to the push onto the send queue, so two
     * flushing threads never swap pieces. */
    g_mutex_lock(&c->agent_msg_queue_lock);
    // The emptiness test comes first so that no token is spent when there is nothing to send. Each
    // token pays for one piece, and a long message may stop halfway and resume at a later flush.
    while (!g_queue_is_empty(c->agent_msg_queue) && take_token(c)) {
        auto *q = static_cast<Queued *>(g_queue_peek_head(c->agent_msg_queue));
        // The piece is taken out before the message may be freed below, since free_queued releases
        // whatever is still in the list.
        auto *out = static_cast<TavroMsgOut *>(g_queue_pop_head(&q->pieces));
        q->started = TRUE;
        if (g_queue_is_empty(&q->pieces)) {
            g_queue_pop_head(c->agent_msg_queue);
            c->agent_msg_queue_bytes -= q->bytes;
            free_queued(q);
        }
        if (out != NULL)
            tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_HIGH);
    }
    g_mutex_unlock(&c->agent_msg_queue_lock);
    tavro_channel_safe_flush(channel);
}

void tavro_agent_drop_queue(TavroChannel *channel)
{
    // Also discards a message of which some pieces have been sent. The byte total and the refusing
    // mark are reset with the list, as enqueue_locked relies on them matching it.
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    g_mutex_lock(&c->agent_msg_queue_lock);
    while (auto *q = static_cast<Queued *>(g_queue_pop_head(c->agent_msg_queue)))
        free_queued(q);
    c->agent_msg_queue_bytes = 0;
    c->agent_msg_queue_refusing = FALSE;
    g_mutex_unlock(&c->agent_msg_queue_lock);
}

gboolean tavro_test_agent_cap(TavroChannel *channel, guint32 cap)
{
    g_return_val_if_fail(TAVRO_IS_MAIN_CHANNEL(channel), FALSE);
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    // Until the agent has announced itself every capability counts as absent. Two words are
    // stored, so 63 is the last valid bit; capability 40 is bit 8 of word 1.
    if (!g_atomic_int_get(&c->agent_caps_received) || cap > 63)
        return FALSE;
    return (static_cast<guint32>(g_atomic_int_get(&c->agent_caps[cap / 32])) >> (cap % 32)) & 1;
}

void tavro_agent_start(TavroChannel *channel)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    // Cleared first, so that the announcement below asks this agent for its capabilities and
    // nothing is decided on those of an earlier one.
    g_atomic_int_set(&c->agent_caps_received, FALSE);
    TavroMsgOut *out = tavro_msg_out_new(channel, TAVRO_MSGC_MAIN_AGENT_START);
    TavroMsgcMainAgentStart body = {kUnlimitedTokens};
    out->marshallers->msgc_main_agent_start(out->marshaller, &body);
    // Goes out ahead of the agent data that announce_caps and the flush put in motion below.
    tavro_main_send_now(out);
    g_info("agent connected: %s", "yes");
    // Must be set before announce_caps, which does nothing while the agent counts as disconnected.
    // The property is notified only on a real change, so a repeated start stays silent.
    if (!g_atomic_int_get(&c->agent_connected)) {
        g_atomic_int_set(&c->agent_connected, TRUE);
        g_object_notify(G_OBJECT(channel), "agent-connected");
    }
    tavro_main_channel_emit_agent_update(channel);
    announce_caps(channel);
    tavro_agent_flush_queue(channel);
    g_info("[usbredir] tavro main handle agent connected");
    /* a reference: the session's loop may release the controller meanwhile */
    g_autoptr(TavroUsbDeviceController) usb = tavro_usb_device_controller_ref(tavro_channel_get_session(channel));
    if (usb != nullptr)
        tavro_usb_device_ctrl_send_device_info_pending(usb);
}

void tavro_agent_stopped(TavroChannel *channel)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    g_info("agent connected: %s", "no");
    if (g_atomic_int_get(&c->agent_connected)) {
        g_atomic_int_set(&c->agent_connected, FALSE);
        g_object_notify(G_OBJECT(channel), "agent-connected");
    }
    // What was learned from or sent to this agent is forgotten. A half-read message has to go too,
    // or the next agent's first bytes would be taken for its rest. Messages waiting to be sent are
    // left alone; tavro_agent_drop_queue removes those.
    g_atomic_int_set(&c->agent_caps_received, FALSE);
    c->agent_display_config_sent = FALSE;
    drop_reassembly(c);
    tavro_main_channel_emit_agent_update(channel);
}

void tavro_main_send_agent_text(TavroChannel *channel, const char *text)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    g_return_if_fail(text != NULL);
    // Sent without a terminator, as the length is in the header. There is no check for a connected
    // agent: the text is queued and waits for tokens.
    queue_simple(channel, VD_AGENT_TEXT, text, static_cast<guint32>(strlen(text)));
}

gboolean tavro_main_send_custom_data(TavroChannel *channel, const char *text)
{
    g_return_val_if_fail(text != NULL, FALSE);
    if (!TAVRO_IS_MAIN_CHANNEL(channel)) {
        g_info("try to send custom data in not main channel. data: %s", text);
        return FALSE;
    }
    // Unlike the plain text above, custom data is refused while no agent is connected, and the
    // caller learns of it from the result.
    if (!g_atomic_int_get(&tavro_main_channel_get_priv(channel)->agent_connected)) {
        g_info("try to send custom data while agent not connected. data: %s", text);
        return FALSE;
    }
    g_debug("[-----] data: %s", text);
    return tavro_agent_msg_queue_many(channel, VD_AGENT_CLIENT2AGENT_CUSTOM, text, static_cast<guint32>(strlen(text)),
                                      NULL);
}

void tavro_main_send_redir_printer_data(TavroChannel *channel, const void *data, guint32 size)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    if (!g_atomic_int_get(&tavro_main_channel_get_priv(channel)->agent_connected)) {
        g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "tavro_main_channel_get_priv(channel)->agent_connected");
        return;
    }
    g_debug("%s: 【MAIN】tavro_main_send_redir_printer_data, size: %d", tavro_channel_get_name(channel), size);
    // The bytes are copied into the queued pieces, so the caller may reuse its buffer at once. A
    // refusal by a full queue is not reported back.
    queue_simple(channel, VD_AGENT_REDIR_PRINTER_DATA, data, size);
}

static void send_display_id(TavroChannel *channel, guint32 type, guint32 id)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    uint8_t bytes[4];
    // The id is the whole payload, four bytes with the low byte first; adding and removing differ
    // only in the message type.
    tavro_wire_put_le(bytes, id, 4);
    queue_simple(channel, type, bytes, sizeof bytes);
}

void tavro_main_send_display_add(TavroChannel *channel, guint32 id)
{
    send_display_id(channel, VD_AGENT_DISPLAY_ADD, id);
}

void tavro_main_send_display_remove(TavroChannel *channel, guint32 id)
{
    send_display_id(channel, VD_AGENT_DISPLAY_REMOVE, id);
}

// Only the 20-byte header goes out, with size 0, and the type alone tells on from off.
extern "C" void tavro_latency_detection(TavroMainChannel *main_channel, int on)
{
    TavroChannel *channel = TAVRO_CHANNEL(main_channel);
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    /* An empty payload: the data pointer only ends the list. */
    tavro_agent_msg_queue_many(channel, on ? VD_AGENT_LATENCY_ON : VD_AGENT_LATENCY_OFF, NULL);
    tavro_channel_safe_flush(channel);
}
