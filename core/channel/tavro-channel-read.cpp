/* Message framing and the read path: states 6 and 7 of the state machine. */
#include <string.h>

#include "tavro-channel-priv.h"
#include "tavro-log.h"
#include "tavro-wire.h"

// Turns the byte stream into messages in two alternating states: one reads a header and learns the
// body size, the other reads the body, splits off sub-messages, parses and hands the result to the
// class's handler. The message in progress lives in msg_in, so either step can return and be
// called again until its bytes are there. Ownership moves to the handler with each message handed
// on. tavro_channel_handle_msg passes messages to the worker queue and counts them towards the
// next ACK.
gboolean _state_func_channel_read_header(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    if (!g_atomic_int_get(&priv->ready))
        return FALSE;
    /* The worker is behind: the rest waits until it has caught up. */
    if (priv->read_paused.load() != 0 || priv->write_paused)
        return FALSE;
    if (!priv->msg_in)
        priv->msg_in = tavro_msg_in_new(channel);
    uint8_t *hdr = NULL;
    int rc = tavro_channel_read_exact(channel, priv->header_size, &hdr);
    // Neither result moves the state here: 0 returns FALSE and a negative value returns TRUE, with
    // msg_in kept for the next call.
    if (rc <= 0)
        return rc < 0;
    TavroMsgIn *in = priv->msg_in;
    memcpy(in->header, hdr, priv->header_size);
    g_free(hdr);
    uint32_t size = static_cast<uint32_t>(tavro_wire_get_le(in->header + (in->mini ? 2 : 10), 4));
    // The announced size is tested before the body is asked for, so an oversized message is
    // refused on its header alone.
    if (size > TAVRO_MAX_MESSAGE_SIZE) {
        g_warning("%s: message type %d announces %u bytes, more than %u", priv->name, tavro_msg_in_type(in), size,
                  TAVRO_MAX_MESSAGE_SIZE);
        priv->state = TAVRO_CHANNEL_STATE_ERROR;
        return TRUE;
    }
    in->size = size;
    in->recv_time = tavro_monotonic_time();
    priv->state = TAVRO_CHANNEL_STATE_READ_BODY;
    return TRUE;
}

// Gives the caller's reference away in both branches, so in must not be used afterwards.
static void hand_on(TavroChannel *channel, TavroMsgIn *in)
{
    TavroChannelClass *klass = TAVRO_CHANNEL_GET_CLASS(channel);
    if (klass->handle_msg)
        klass->handle_msg(channel, in);
    else
        tavro_msg_in_unref(in);
}

static gboolean parse(TavroChannelPrivate *priv, TavroMsgIn *in)
{
    if (!priv->parser)
        return FALSE;
    in->parsed = priv->parser(in->data, in->data + in->size, static_cast<uint16_t>(tavro_msg_in_type(in)),
                              static_cast<int>(priv->peer_minor), &in->psize, &in->pfree);
    return in->parsed != NULL;
}

/* Hands on every listed sub-message; FALSE when the list is malformed or a
 * sub-message does not parse (the rest of the message is then dropped). */
static gboolean handle_sub_messages(TavroChannel *channel, TavroMsgIn *in, uint32_t list_offset)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // The sums are done in 64 bits because the offset comes from the peer: 0xFFFFFFFF + 2 would
    // wrap to 1 in 32 bits and pass the test.
    uint64_t body = in->size;
    if (static_cast<uint64_t>(list_offset) + 2 > body) {
        g_critical("failed to parse sub-message: %s type %d", priv->name, tavro_msg_in_type(in));
        return FALSE;
    }
    uint16_t count = static_cast<uint16_t>(tavro_wire_get_le(in->data + list_offset, 2));
    // The list is a 2-byte count followed by 4-byte offsets, so three entries at list offset 0
    // need a body of at least 14 bytes.
    if (static_cast<uint64_t>(list_offset) + 2 + 4ull * count > body) {
        g_critical("failed to parse sub-message: %s type %d", priv->name, tavro_msg_in_type(in));
        return FALSE;
    }
    for (uint16_t i = 0; i < count; i++) {
        // Offsets count from the start of the body, not from the list.
        uint32_t off = static_cast<uint32_t>(tavro_wire_get_le(in->data + list_offset + 2 + 4 * i, 4));
        int type = -1;
        if (static_cast<uint64_t>(off) + 6 <= body) {
            const uint8_t *sub_hdr = in->data + off;
            type = static_cast<int>(tavro_wire_get_le(sub_hdr, 2));
            uint32_t sub_size = static_cast<uint32_t>(tavro_wire_get_le(sub_hdr + 2, 4));
            // With a body of 100 bytes and a sub-header at 80, a sub_size of 14 just fits and 15
            // is refused. Sub-messages handed on earlier in the loop stay delivered.
            if (static_cast<uint64_t>(off) + 6 + sub_size <= body) {
                TavroMsgIn *sub = tavro_msg_in_sub_new(channel, in, sub_hdr);
                if (parse(priv, sub)) {
                    hand_on(channel, sub);
                    continue;
                }
                tavro_msg_in_unref(sub);
            }
        }
        g_critical("failed to parse sub-message: %s type %d", priv->name, type);
        return FALSE;
    }
    return TRUE;
}

gboolean _state_func_channel_read_body(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    if (!g_atomic_int_get(&priv->ready))
        return FALSE;
    TavroMsgIn *in = priv->msg_in;
    // An empty message skips the parser and is handed on with data and parsed still NULL.
    if (in->size == 0) {
        priv->msg_in = NULL;
        hand_on(channel, in);
    } else {
        uint8_t *body = NULL;
        int rc = tavro_channel_read_exact(channel, in->size, &body);
        if (rc <= 0)
            return rc < 0;
        in->data = body;
        in->body_delay = static_cast<int>((tavro_monotonic_time() - in->recv_time) / 1000);
        int type = tavro_msg_in_type(in);
        TAVRO_DEBUG("%s: recv msg type: %d, size: %d", priv->name, type, static_cast<int>(in->size));
        priv->msg_in = NULL;

        uint32_t list_offset = in->mini ? 0 : static_cast<uint32_t>(tavro_wire_get_le(in->header + 14, 4));
        gboolean dropped = FALSE;
        // Type 8 is a container whose body begins with the list. Another message with a full
        // header can name a list offset, and its sub-messages are then handed on before it.
        // Releasing the container here is fine because each sub-message holds a reference to it.
        if (type == 8 || list_offset != 0) {
            dropped = !handle_sub_messages(channel, in, type == 8 ? 0 : list_offset);
            if (type == 8 || dropped) {
                tavro_msg_in_unref(in);
                in = NULL;
            }
        }
        if (in) {
            if (!parse(priv, in)) {
                g_critical("failed to parse message: %s type %d", priv->name, type);
                tavro_msg_in_unref(in);
            } else {
                // A mini header carries no serial, so the local count, taken before its increment,
                // stands in for it.
                priv->last_message_serial =
                    in->mini ? priv->in_serial : tavro_wire_get_le(in->header, 8);
                priv->in_serial++;
                hand_on(channel, in);
            }
        }
    }
    // A message that failed to parse also ends here: its body has been consumed, so the next bytes
    // are a header again.
    priv->state = TAVRO_CHANNEL_STATE_READ_HEADER;
    return TRUE;
}

void tavro_channel_handle_msg(TavroChannel *channel, TavroMsgIn *msg)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    TAVRO_DEBUG("%s: %s msg %p, header %p, type %d", priv->name, "tavro_channel_handle_msg", msg, msg->header,
            tavro_msg_in_type(msg));
    tavro_channel_queue_message(channel, msg);
    tavro_channel_worker_queue_check(channel);
    // A count of 0 means no ACKs are due. With a window of 20, the twentieth message takes the
    // count from 1 to 0, sends the ACK past the send queues and starts again at 20.
    if (g_atomic_int_get(&priv->ack_count) != 0 && g_atomic_int_dec_and_test(&priv->ack_count)) {
        TavroMsgOut *ack = tavro_msg_out_new(channel, TAVRO_MSGC_ACK);
        tavro_msg_out_send_internal(ack);
        g_atomic_int_set(&priv->ack_count, g_atomic_int_get(&priv->ack_window));
    }
}
