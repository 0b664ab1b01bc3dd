/* Clipboard over the guest agent: grab, request, data and release in both
 * directions, with the session's "clipboard-control" policy applied to
 * what leaves for the guest and to what the guest sends. */
#include <string.h>

#include <vector>

#include "tavro-main-channel-priv.h"
#include "tavro-session.h"
#include "tavro-wire.h"

namespace {

// Moves clipboard traffic between the application and the guest agent. Outbound calls pass a
// session check, then for grabs and data the policy flags, then an internal sender that tests the
// agent connection and capabilities, builds a little-endian payload and queues it; the public call
// then flushes the channel. Inbound agent messages enter through one dispatcher that strips the
// optional selection field, applies the guest-to-client flags to grabs and data, and emits a
// signal on the channel. Requests and releases go by capabilities alone in both directions. The
// size limit lives in the channel's private data as an atomic integer.
enum {
    VD_AGENT_CLIPBOARD = 4,
    VD_AGENT_CLIPBOARD_GRAB = 7,
    VD_AGENT_CLIPBOARD_REQUEST = 8,
    VD_AGENT_CLIPBOARD_RELEASE = 9,
    VD_AGENT_MAX_CLIPBOARD = 14,
};

// Capability numbers for tavro_test_agent_cap. By-demand is required by all four senders,
// selection decides in both directions whether a message starts with the 4-byte selection field,
// and max-clipboard decides whether a changed limit is announced to the agent.
enum {
    VD_AGENT_CAP_CLIPBOARD_BY_DEMAND = 5,
    VD_AGENT_CAP_CLIPBOARD_SELECTION = 6,
    VD_AGENT_CAP_MAX_CLIPBOARD = 10,
};

// The policy splits types in two: this value counts as text and every other value falls under the
// image flag.
constexpr guint32 VD_AGENT_CLIPBOARD_UTF8_TEXT = 1;

// Reads the property anew on each call, so a policy change takes effect with the next message.
// Without a session the result is 0, which forbids nothing.
guint clipboard_control(TavroChannel *channel)
{
    TavroSession *session = tavro_channel_get_session(channel);
    guint flags = 0;
    if (session)
        g_object_get(session, "clipboard-control", &flags, NULL);
    return flags;
}

/* The refusals every client-to-guest call shares; returns the session. */
TavroSession *checked_session(TavroChannel *channel, const char *what)
{
    // The name passed in is that of the public function, so the warning points at the entry point
    // and not at this helper. Callers here only test the result for NULL and take no reference.
    if (channel == NULL) {
        g_warning("%s: assertion '%s' failed", what, "channel != NULL");
        return NULL;
    }
    if (!TAVRO_IS_MAIN_CHANNEL(channel)) {
        g_warning("%s: assertion '%s' failed", what, "TAVRO_IS_MAIN_CHANNEL(channel)");
        return NULL;
    }
    TavroSession *session = tavro_channel_get_session(channel);
    if (session == NULL)
        g_warning("%s: assertion '%s' failed", what, "session != NULL");
    return session;
}

// Logs in the wording of GLib's own precondition macros. The FALSE result is a convenience; the
// callers in this file ignore it and return by themselves.
gboolean refuse(const char *what, const char *condition)
{
    g_warning("%s: assertion '%s' failed", what, condition);
    return FALSE;
}

/* A grab of these types is dropped under the policy (text flag, image
 * flag). */
gboolean grab_forbidden(guint flags, guint text_flag, guint image_flag, const guint32 *types, guint32 ntypes)
{
    // The text flag drops every grab, even an empty one or one offering images alone. The image
    // flag drops a grab as soon as one type is not text: with only that flag set, {1} passes,
    // while {1, 2} is refused as a whole at the second entry and is not trimmed to {1}.
    if (flags & text_flag)
        return TRUE;
    if (ntypes == 0 || !(flags & image_flag))
        return FALSE;
    for (guint32 i = 0; i < ntypes; i++)
        if (types[i] != VD_AGENT_CLIPBOARD_UTF8_TEXT)
            return TRUE;
    return FALSE;
}

// Judges a single transfer by its own type, so unlike a grab, image data still passes when only
// the text flag is set.
gboolean data_forbidden(guint flags, guint text_flag, guint image_flag, guint32 type)
{
    return type == VD_AGENT_CLIPBOARD_UTF8_TEXT ? (flags & text_flag) != 0 : (flags & image_flag) != 0;
}

/* The selection field {selection, 0, 0, 0}. */
void put_selection(guint8 *out, guint8 selection)
{
    out[0] = selection;
    out[1] = out[2] = out[3] = 0;
}

// Without the selection capability the message cannot say which selection it means, so a non-zero
// selection is dropped silently instead of being taken for selection 0. A missing agent is also
// silent here, whereas notify and request warn about it.
void agent_clipboard_grab(TavroChannel *channel, guint8 selection, const guint32 *types, guint32 ntypes)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (!g_atomic_int_get(&c->agent_connected))
        return;
    if (!tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND)) {
        refuse("agent_clipboard_grab", "tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND)");
        return;
    }
    gboolean with_selection = tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_SELECTION);
    if (!with_selection && selection != 0)
        return;
    // With the selection capability, selection 1 and types {1} give the bytes 01 00 00 00 01 00 00
    // 00; without it the payload is the type words alone, and may be empty.
    std::vector<guint8> payload(with_selection ? 4 : 0);
    if (with_selection)
        put_selection(payload.data(), selection);
    for (guint32 i = 0; i < ntypes; i++) {
        guint8 word[4];
        tavro_wire_put_le(word, types[i], 4);
        payload.insert(payload.end(), word, word + 4);
    }
    tavro_agent_msg_queue_many(channel, VD_AGENT_CLIPBOARD_GRAB, payload.empty() ? NULL : payload.data(),
                               static_cast<guint32>(payload.size()), NULL);
}

void agent_clipboard_notify(TavroChannel *channel, guint8 selection, guint32 type, const guint8 *data, guint32 size)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (!g_atomic_int_get(&c->agent_connected)) {
        refuse("agent_clipboard_notify", "c->agent_connected");
        return;
    }
    if (!tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND)) {
        refuse("agent_clipboard_notify", "tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND)");
        return;
    }
    int max_clipboard = tavro_main_get_max_clipboard(channel);
    // -1 means no limit. Otherwise the size must be strictly below it: with a limit of 1024, 1023
    // bytes pass and 1024 are refused, and a limit of 0 refuses even empty data. Widening to 64
    // bits keeps sizes above 2 GiB from turning negative in the comparison.
    if (!(max_clipboard == -1 || static_cast<gint64>(size) < max_clipboard)) {
        refuse("agent_clipboard_notify", "max_clipboard == -1 || size < max_clipboard");
        return;
    }
    gboolean with_selection = tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_SELECTION);
    if (!with_selection && selection != 0)
        return;
    guint8 header[8];
    guint32 header_size = 0;
    if (with_selection) {
        put_selection(header, selection);
        header_size = 4;
    }
    // The type follows the selection field if there is one, so the header is 8 bytes with it and 4
    // without, and the type sits at offset 4 or 0.
    tavro_wire_put_le(header + header_size, type, 4);
    header_size += 4;
    // NULL ends the argument list, so absent data must not be passed as a block. Empty data still
    // goes out as a bare header, which lets the guest see a reply to its request.
    if (size > 0 && data != NULL)
        tavro_agent_msg_queue_many(channel, VD_AGENT_CLIPBOARD, header, header_size, data, size, NULL);
    else
        tavro_agent_msg_queue_many(channel, VD_AGENT_CLIPBOARD, header, header_size, NULL);
}

// Asks the guest for its data in one type; the answer comes later through
// tavro_main_agent_clipboard as a data message.
void agent_clipboard_request(TavroChannel *channel, guint8 selection, guint32 type)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (!g_atomic_int_get(&c->agent_connected)) {
        refuse("agent_clipboard_request", "c->agent_connected");
        return;
    }
    if (!tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND)) {
        refuse("agent_clipboard_request", "tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND)");
        return;
    }
    guint8 payload[8];
    guint32 size = 0;
    if (tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_SELECTION)) {
        put_selection(payload, selection);
        size = 4;
    } else if (selection != 0) {
        g_info("Ignoring clipboard request");
        return;
    }
    tavro_wire_put_le(payload + size, type, 4);
    tavro_agent_msg_queue_many(channel, VD_AGENT_CLIPBOARD_REQUEST, payload, size + 4, NULL);
}

void agent_clipboard_release(TavroChannel *channel, guint8 selection)
{
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    if (!g_atomic_int_get(&c->agent_connected))
        return;
    if (!tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND)) {
        refuse("agent_clipboard_release", "tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_BY_DEMAND)");
        return;
    }
    // The body is just the selection field, so an agent without that capability gets a release
    // with no body at all.
    guint8 payload[4];
    if (tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_SELECTION)) {
        put_selection(payload, selection);
        tavro_agent_msg_queue_many(channel, VD_AGENT_CLIPBOARD_RELEASE, payload, 4u, NULL);
    } else if (selection != 0) {
        g_info("Ignoring clipboard release");
    } else {
        tavro_agent_msg_queue_many(channel, VD_AGENT_CLIPBOARD_RELEASE, NULL);
    }
}

} // namespace

void tavro_main_channel_clipboard_selection_grab(TavroChannel *channel, guint selection, const guint32 *types,
                                                 guint ntypes)
{
    if (!checked_session(channel, "tavro_main_channel_clipboard_selection_grab"))
        return;
    // A count without an array is treated as an empty grab, which keeps the loops over the types
    // from reading through NULL.
    if (ntypes > 0 && types == NULL)
        ntypes = 0;
    if (!grab_forbidden(clipboard_control(channel), TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_TEXT,
                        TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_IMAGE, types, ntypes))
        agent_clipboard_grab(channel, static_cast<guint8>(selection), types, ntypes);
    tavro_channel_safe_flush(channel);
}

void tavro_main_channel_clipboard_selection_notify(TavroChannel *channel, guint selection, guint32 type,
                                                   const guint8 *data, gsize size)
{
    if (!checked_session(channel, "tavro_main_channel_clipboard_selection_notify"))
        return;
    // Keeps the later narrowing to 32 bits from wrapping a huge size into a small one, and leaves
    // 16 bytes of room for headers. It is checked before the policy and returns without a flush.
    if (size > G_MAXUINT32 - 16) {
        refuse("agent_clipboard_notify", "max_clipboard == -1 || size < max_clipboard");
        return;
    }
    if (!data_forbidden(clipboard_control(channel), TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_TEXT,
                        TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_IMAGE, type))
        agent_clipboard_notify(channel, static_cast<guint8>(selection), type, data, static_cast<guint32>(size));
    tavro_channel_safe_flush(channel);
}

void tavro_main_channel_clipboard_selection_request(TavroChannel *channel, guint selection, guint32 type)
{
    if (!checked_session(channel, "tavro_main_channel_clipboard_selection_request"))
        return;
    agent_clipboard_request(channel, static_cast<guint8>(selection), type);
    tavro_channel_safe_flush(channel);
}

void tavro_main_channel_clipboard_selection_release(TavroChannel *channel, guint selection)
{
    if (!checked_session(channel, "tavro_main_channel_clipboard_selection_release"))
        return;
    agent_clipboard_release(channel, static_cast<guint8>(selection));
    tavro_channel_safe_flush(channel);
}

// Entry point for the guest's clipboard messages. After the selection field is stripped, payload
// and size describe the body alone: a 12-byte data message with selection becomes 8 bytes, a type
// word and 4 bytes of data. Without the capability the selection stays 0.
void tavro_main_agent_clipboard(TavroChannel *channel, guint32 type, const guint8 *payload, guint32 size)
{
    guint selection = 0;
    if (tavro_test_agent_cap(channel, VD_AGENT_CAP_CLIPBOARD_SELECTION)) {
        if (size < 4) {
            g_warning("agent clipboard message %u without selection field", type);
            return;
        }
        selection = payload[0];
        payload += 4;
        size -= 4;
    }
    guint flags = clipboard_control(channel);
    const guint text_flag = TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET_TEXT;
    const guint image_flag = TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET_IMAGE;
    switch (type) {
    case VD_AGENT_CLIPBOARD: {
        if (size < 4) {
            g_warning("agent clipboard data of %u bytes without its type", size);
            return;
        }
        guint32 data_type = static_cast<guint32>(tavro_wire_get_le(payload, 4));
        if (data_forbidden(flags, text_flag, image_flag, data_type))
            return;
        // The handlers get a pointer into the incoming message, not a copy made here, so they must
        // not rely on it after the emission.
        g_signal_emit_by_name(channel, "main-clipboard-selection", selection, data_type,
                              const_cast<guint8 *>(payload + 4), size - 4);
        break;
    }
    case VD_AGENT_CLIPBOARD_GRAB: {
        // Integer division ignores trailing bytes that do not fill a word: a 10-byte body yields 2
        // types. An empty body is a valid grab with no types, passed on as NULL and 0.
        guint32 ntypes = size / 4;
        std::vector<guint32> types(ntypes);
        for (guint32 i = 0; i < ntypes; i++)
            types[i] = static_cast<guint32>(tavro_wire_get_le(payload + 4 * i, 4));
        if (grab_forbidden(flags, text_flag, image_flag, types.data(), ntypes))
            return;
        // Return location for the signal's result; the value is not used afterwards.
        gboolean handled = FALSE;
        g_signal_emit_by_name(channel, "main-clipboard-selection-grab", selection,
                              ntypes ? types.data() : NULL, ntypes, &handled);
        break;
    }
    case VD_AGENT_CLIPBOARD_REQUEST: {
        if (size < 4) {
            g_warning("agent clipboard request of %u bytes without its type", size);
            return;
        }
        gboolean handled = FALSE;
        g_signal_emit_by_name(channel, "main-clipboard-selection-request", selection,
                              static_cast<guint>(tavro_wire_get_le(payload, 4)), &handled);
        break;
    }
    case VD_AGENT_CLIPBOARD_RELEASE:
        g_signal_emit_by_name(channel, "main-clipboard-selection-release", selection);
        break;
    default:
        break;
    }
}

// Sets the limit that agent_clipboard_notify enforces. An unchanged value returns early, so the
// agent is not told the same limit twice.
void tavro_main_set_max_clipboard(TavroChannel *channel, int max)
{
    g_return_if_fail(TAVRO_IS_MAIN_CHANNEL(channel));
    if (max < -1) {
        refuse("tavro_main_set_max_clipboard", "max >= -1");
        return;
    }
    if (max == tavro_main_get_max_clipboard(channel))
        return;
    TavroMainChannelPrivate *c = tavro_main_channel_get_priv(channel);
    g_atomic_int_set(&c->max_clipboard, max);
    if (tavro_test_agent_cap(channel, VD_AGENT_CAP_MAX_CLIPBOARD)) {
        guint8 bytes[4];
        // Read back after the store, so the agent is told the value now in force. -1 goes out as
        // FF FF FF FF.
        tavro_wire_put_le(bytes, static_cast<guint32>(tavro_main_get_max_clipboard(channel)), 4);
        tavro_agent_msg_queue_many(channel, VD_AGENT_MAX_CLIPBOARD, bytes, 4u, NULL);
    }
    // A channel that is not ready keeps the message queued and is not flushed here.
    if (tavro_channel_is_ready(channel))
        tavro_channel_safe_flush(channel);
}
