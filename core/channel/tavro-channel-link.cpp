/* Link handshake: the first states of a channel's state machine. */
#include <stdlib.h>
#include <string.h>

#include "tavro-channel-priv.h"
#include "tavro-ticket.h"
#include "tavro-tls-connection.h"
#include "tavro-wire.h"

namespace {

// Returns TRUE so that a state function can change state and tell the loop to go on in one
// statement.
gboolean set_state(TavroChannelPrivate *priv, int state)
{
    priv->state = state;
    return TRUE;
}

} // namespace

/* Over TLS the decrypted bytes come as OpenSSL has them, straight into
 * the piece's own buffer; the buffer grows with what arrived, so an
 * announced size alone reserves little, and a piece that has arrived whole
 * gets its full size at once. */
static int read_exact_tls(TavroChannelPrivate *priv, size_t n)
{
    // n must be above zero, which the caller ensures: with 0 the growth test would not hold and no
    // buffer would be made.
    const size_t step = 65536;
    TavroTlsConnection *tls = TAVRO_TLS_CONNECTION(priv->conn);
    for (;;) {
        if (priv->read_fill == priv->read_buf_size && priv->read_buf_size < n) {
            size_t arrived = priv->read_fill + tavro_tls_connection_get_readable(tls);
            // The size is the larger of what has arrived and twice the old size, at least 65536
            // and at most n. For n = 1000000 with 10000 bytes readable, the buffer starts at 65536
            // and doubles to 131072 only once it is full; with all 1000000 readable it gets its
            // full size at once.
            size_t size = MIN(n, MAX(arrived, MAX(priv->read_buf_size * 2, step)));
            priv->read_buf = static_cast<uint8_t *>(g_realloc(priv->read_buf, size));
            priv->read_buf_size = size;
        }
        // The fill count goes in and comes out: the read continues behind the bytes already held,
        // so the whole buffer size is passed and not the space left.
        int filled = static_cast<int>(priv->read_fill);
        int rc = tavro_tls_connection_read(tls, priv->read_buf,
                                           static_cast<int>(priv->read_buf_size), &filled);
        priv->read_fill = static_cast<size_t>(filled);
        // A result of 1 with fewer than n bytes means that only the present buffer is full, so the
        // loop enlarges it and reads on. On other results the partial piece stays in priv, and the
        // next call resumes there.
        if (rc != 1 || priv->read_fill == n)
            return rc;
    }
}

// Returns 1 when the piece is complete, and the caller then owns *out and frees it with g_free.
// Returns 0 when bytes are still missing; the state is unchanged and the call must be repeated
// with the same n. Returns -1 on a read error or a lost connection, after setting the error state.
int tavro_channel_read_exact(TavroChannel *channel, size_t n, uint8_t **out)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    int rc = -1;
    if (priv->conn && tavro_base_connection_is_connected(priv->conn)) {
        if (priv->tls && n > 0) {
            rc = read_exact_tls(priv, n);
        } else {
            TavroBuffer *rb = tavro_base_connection_get_read_buffer(priv->conn);
            /* Nothing is allocated before the whole piece has arrived, so a
             * size announced by the peer never reserves memory by itself. */
            if (tavro_buffer_get_data_size(rb) < n)
                return 0;
            if (!priv->read_buf) {
                // A piece of zero bytes still gets a one-byte block, so success always gives a
                // pointer that is not null.
                priv->read_buf = static_cast<uint8_t *>(g_malloc(n ? n : 1));
                priv->read_buf_size = n;
                priv->read_fill = 0;
            }
            int count = 0;
            rc = n ? tavro_base_connection_read(priv->conn, priv->read_buf, static_cast<int>(n), &count) : 1;
        }
        if (rc == 1) {
            priv->read_fill = n;
            *out = priv->read_buf;
            // The buffer now belongs to the caller. Forgetting it here makes the next piece start
            // with a new one instead of overwriting this one.
            priv->read_buf = NULL;
            priv->read_buf_size = 0;
            priv->read_fill = 0;
            return 1;
        }
        if (rc == 0)
            return 0;
    }
    g_warning("%s: channel read error %d, channel state: %d", priv->name, rc, priv->state);
    priv->state = TAVRO_CHANNEL_STATE_ERROR;
    return -1;
}

// Sends the link header, the link message and both capability lists in one write. The parser and
// marshallers are also set here, before any channel message is read.
static gboolean _state_func_send_link(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    priv->parser = tavro_channel_parser_lookup(static_cast<uint32_t>(priv->channel_type), NULL);
    priv->marshallers = tavro_marshaller_table_get();

    uint32_t ncommon = priv->common_caps->len;
    uint32_t ncaps = priv->caps->len;
    // This size goes into the header and does not include the header itself. With 2 common and 3
    // channel capabilities it is TAVRO_LINK_MESS_SIZE + 20.
    uint32_t size = TAVRO_LINK_MESS_SIZE + 4 * (ncommon + ncaps);
    tavro_wire_put_le(priv->link_hdr, TAVRO_LINK_MAGIC, 4);
    tavro_wire_put_le(priv->link_hdr + 4, TAVRO_VERSION_MAJOR, 4);
    tavro_wire_put_le(priv->link_hdr + 8, TAVRO_VERSION_MINOR, 4);
    tavro_wire_put_le(priv->link_hdr + 12, size, 4);

    size_t total = TAVRO_LINK_HEADER_SIZE + size;
    uint8_t *buf = static_cast<uint8_t *>(g_malloc0(total));
    memcpy(buf, priv->link_hdr, TAVRO_LINK_HEADER_SIZE);
    uint8_t *msg = buf + TAVRO_LINK_HEADER_SIZE;
    tavro_wire_put_le(msg, static_cast<uint32_t>(tavro_session_get_connection_id(priv->session)), 4);
    // Type and id take one byte each, so only values up to 255 arrive unchanged. The counts after
    // them start at byte 6, which is not aligned, hence the bytewise writes.
    msg[4] = static_cast<uint8_t>(priv->channel_type);
    msg[5] = static_cast<uint8_t>(priv->channel_id);
    tavro_wire_put_le(msg + 6, ncommon, 4);
    tavro_wire_put_le(msg + 10, ncaps, 4);
    // Offset of the capability words, counted from the start of the message and not of the header.
    // The common words come first and the channel's follow directly.
    tavro_wire_put_le(msg + 14, TAVRO_LINK_MESS_SIZE, 4);
    uint8_t *p = msg + TAVRO_LINK_MESS_SIZE;
    for (guint i = 0; i < ncommon; i++, p += 4)
        tavro_wire_put_le(p, g_array_index(priv->common_caps, guint32, i), 4);
    for (guint i = 0; i < ncaps; i++, p += 4)
        tavro_wire_put_le(p, g_array_index(priv->caps, guint32, i), 4);
    g_info("channel type %d id %d num common caps %u num caps %u", priv->channel_type, priv->channel_id, ncommon,
           ncaps);
    tavro_channel_write(channel, buf, total);
    g_free(buf);
    priv->state = TAVRO_CHANNEL_STATE_RECV_LINK_HDR;
    return FALSE; /* wait for the peer */
}

static gboolean _state_func_recv_link_hdr(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_debug("%s: _on_recv_link_hdr", priv->name);
    uint8_t *hdr = NULL;
    int rc = tavro_channel_read_exact(channel, TAVRO_LINK_HEADER_SIZE, &hdr);
    // On 0 this returns FALSE and the machine waits, with the state unchanged so that this
    // function runs again. On -1 it returns TRUE, and the loop goes straight to the error state
    // that tavro_channel_read_exact has set. The other receive states do the same.
    if (rc <= 0)
        return rc < 0;
    g_free(priv->peer_hdr);
    priv->peer_hdr = hdr;
    uint32_t magic = static_cast<uint32_t>(tavro_wire_get_le(hdr, 4));
    uint32_t major = static_cast<uint32_t>(tavro_wire_get_le(hdr + 4, 4));
    uint32_t minor = static_cast<uint32_t>(tavro_wire_get_le(hdr + 8, 4));
    if (magic != TAVRO_LINK_MAGIC) {
        g_warning("%s: invalid TAVRO_MAGIC: %u", priv->name, magic);
        return set_state(priv, TAVRO_CHANNEL_STATE_ERROR);
    }
    g_info("peer version: %u:%u", major, minor);
    // Only the major version must match; a different minor version is stored and accepted.
    if (major != TAVRO_VERSION_MAJOR) {
        g_warning("%s: major mismatch (got %u, expected %u)", priv->name, major, TAVRO_VERSION_MAJOR);
        return set_state(priv, TAVRO_CHANNEL_STATE_ERROR);
    }
    priv->peer_minor = minor;
    // The announced size is only stored here; the next state checks its range before reading.
    priv->peer_msg_size = static_cast<uint32_t>(tavro_wire_get_le(hdr + 12, 4));
    return set_state(priv, TAVRO_CHANNEL_STATE_RECV_LINK_MSG);
}

// Reads n words without a range check of its own, so the caller must have made sure that they lie
// inside the reply.
static void copy_caps(TavroChannelPrivate *priv, GArray *dest, const uint8_t *words, uint32_t n, const char *what)
{
    g_array_set_size(dest, n);
    g_info("%s:  got remote %s caps:", priv->name, what);
    for (uint32_t i = 0; i < n; i++) {
        g_array_index(dest, guint32, i) = static_cast<uint32_t>(tavro_wire_get_le(words + 4 * i, 4));
        g_info("    %u", g_array_index(dest, guint32, i));
    }
}

static gboolean _state_func_recv_link_msg(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    uint32_t size = priv->peer_msg_size;
    // The fixed fields read below reach up to byte 178, so a shorter reply is refused before any
    // of them is used. The upper limit bounds how much a peer can make this side read and hold.
    if (size < TAVRO_LINK_REPLY_SIZE || size > TAVRO_MAX_MESSAGE_SIZE) {
        g_warning("%s: invalid link reply size %u", priv->name, size);
        return set_state(priv, TAVRO_CHANNEL_STATE_ERROR);
    }
    uint8_t *reply = NULL;
    int rc = tavro_channel_read_exact(channel, size, &reply);
    if (rc <= 0)
        return rc < 0;
    g_free(priv->peer_msg);
    // The reply is kept after this function because tavro_channel_send_tavro_ticket takes the
    // public key from it, starting at byte 4.
    priv->peer_msg = reply;

    uint32_t error = static_cast<uint32_t>(tavro_wire_get_le(reply, 4));
    uint32_t ncommon = static_cast<uint32_t>(tavro_wire_get_le(reply + 166, 4));
    uint32_t ncaps = static_cast<uint32_t>(tavro_wire_get_le(reply + 170, 4));
    uint32_t offset = static_cast<uint32_t>(tavro_wire_get_le(reply + 174, 4));
    g_info("%s: peer msg error %d", priv->name, error);
    if (error == 5) {
        g_warning("%s: not implemented! need to switch to tls", priv->name);
        return set_state(priv, TAVRO_CHANNEL_STATE_ERROR);
    }
    if (error != 0) {
        g_warning("%s:  recv_link_msg unhandled error %u", priv->name, error);
        return set_state(priv, TAVRO_CHANNEL_STATE_ERROR);
    }
    // Count and end are computed in 64 bits: in 32 bits, counts of 4294967295 and 1 would add up
    // to 0 and pass. With a size of 200 and an offset of 178, 5 words end at 198 and fit, while 6
    // end at 202 and are refused.
    uint64_t words = static_cast<uint64_t>(ncommon) + ncaps;
    if (static_cast<uint64_t>(offset) + 4 * words > size) {
        g_warning("%s: link reply capabilities out of range", priv->name);
        return set_state(priv, TAVRO_CHANNEL_STATE_ERROR);
    }
    g_info("%s: %s: %d caps", priv->name, "_state_func_recv_link_msg", static_cast<int>(words));
    copy_caps(priv, priv->remote_common_caps, reply + offset, ncommon, "common");
    copy_caps(priv, priv->remote_caps, reply + offset + 4 * ncommon, ncaps, "channel");

    if (tavro_channel_test_common_capability(channel, TAVRO_COMMON_CAP_PROTOCOL_AUTH_SELECTION)) {
        if (!tavro_channel_test_common_capability(channel, TAVRO_COMMON_CAP_AUTH_TICKET)) {
            g_warning("No compatible AUTH mechanism");
            return set_state(priv, TAVRO_CHANNEL_STATE_ERROR);
        }
        g_info("write auth");
        uint8_t mech[4];
        // The chosen mechanism is sent as a word of its own ahead of the ticket. Without the
        // selection capability, the ticket is the first thing sent.
        tavro_wire_put_le(mech, 1, 4);
        tavro_channel_write(channel, mech, sizeof mech);
    } else {
        g_warning("%s:  Server supports tavro ticket auth only", priv->name);
    }
    if (!tavro_channel_send_tavro_ticket(channel))
        return set_state(priv, TAVRO_CHANNEL_STATE_ERROR);
    gboolean mini = tavro_channel_test_common_capability(channel, TAVRO_COMMON_CAP_MINI_HEADER);
    g_atomic_int_set(&priv->use_mini_header, mini);
    // The header size must be set before the channel gets to reading messages, as it depends on
    // the header form agreed here.
    priv->header_size = mini ? TAVRO_MINI_HEADER_SIZE : TAVRO_FULL_HEADER_SIZE;
    g_info("%s: use mini header: %d", priv->name, mini);
    return set_state(priv, TAVRO_CHANNEL_STATE_RECV_AUTH);
}

// Encrypts the session's password with the key in the peer's reply, so peer_msg must already be
// set. Returns FALSE without writing anything if no ticket could be made.
gboolean tavro_channel_send_tavro_ticket(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_autofree char *password = NULL;
    g_object_get(priv->session, "password", &password, NULL);
    uint8_t *ticket = NULL;
    int ticket_len = 0;
    if (tavro_tls_connection_get_tavro_ticket(priv->peer_msg + 4, TAVRO_TICKET_PUBKEY_BYTES, password,
                                              TAVRO_MAX_PASSWORD_LENGTH, &ticket, &ticket_len) != 0)
        return FALSE;
    tavro_channel_write(channel, ticket, static_cast<size_t>(ticket_len));
    // The ticket is released with free() and not g_free(), unlike the other buffers in the
    // handshake.
    free(ticket);
    return TRUE;
}

static gboolean _state_func_recv_auth(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_debug("%s: %s", priv->name, "_state_func_recv_auth");
    uint8_t *res = NULL;
    int rc = tavro_channel_read_exact(channel, 4, &res);
    if (rc <= 0)
        return rc < 0;
    uint32_t value = static_cast<uint32_t>(tavro_wire_get_le(res, 4));
    g_free(res);
    // Only the low byte decides: 0x100 counts as success and 0x01 as failure. The log shows the
    // whole word.
    if ((value & 0xFF) == 0) {
        g_debug("%s: link res %u", priv->name, value);
        return set_state(priv, TAVRO_CHANNEL_STATE_READY);
    }
    g_warning("%s:  link result: reply %u", priv->name, value);
    return set_state(priv, TAVRO_CHANNEL_STATE_ERROR);
}

static gboolean _state_func_ready(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    // The ping time is shared with other threads, hence the lock. It is set before the channel is
    // announced as up, so it already holds a current time by then.
    g_mutex_lock(&priv->thread_ping_lock);
    priv->thread_ping_time = tavro_monotonic_time();
    g_mutex_unlock(&priv->thread_ping_lock);
    tavro_channel_up(channel);
    return set_state(priv, TAVRO_CHANNEL_STATE_READ_HEADER);
}

static gboolean _state_func_error(TavroChannel *channel)
{
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    g_info("%s: error link", priv->name);
    // The state is reset before closing, and FALSE ends the loop, so the error is handled once.
    priv->state = TAVRO_CHANNEL_STATE_NONE;
    tavro_channel_close(channel);
    return FALSE;
}

// Runs state functions until one returns FALSE, which means that it needs more bytes or that the
// channel is done. The place in the handshake is kept in priv->state, so a later call continues
// where this one stopped.
void _channel_state_machine(TavroChannel *channel)
{
    typedef gboolean (*StateFunc)(TavroChannel *);
    // Indexed by the state's number, so the order must match the TAVRO_CHANNEL_STATE constants and
    // not the order in which states run: ready stands second but follows the authentication
    // result. A new state needs an entry at its own position.
    static const StateFunc kStates[] = {
        NULL,
        _state_func_ready,
        _state_func_send_link,
        _state_func_recv_link_hdr,
        _state_func_recv_link_msg,
        _state_func_recv_auth,
        _state_func_channel_read_header,
        _state_func_channel_read_body,
        _state_func_error,
    };
    TavroChannelPrivate *priv = tavro_channel_get_priv(channel);
    /* A state that moved on runs the next one at once; the loop stands in
     * for tail calls so long runs of buffered messages keep a flat stack. */
    for (;;) {
        // Read afresh in each round because the function just run may have changed it. The range
        // check keeps a bad value from indexing outside the table.
        int state = priv->state;
        if (state < 0 || state > TAVRO_CHANNEL_STATE_ERROR) {
            g_critical("error channel state %d, not supported!", state);
            return;
        }
        // An empty entry stops the loop like a FALSE result does, without an error.
        if (!kStates[state] || !kStates[state](channel))
            return;
    }
}
