/* Inputs channel: key, mouse, lock and general-input messages. */
#include "tavro-inputs-channel.h"

#include <string.h>

#include <deque>
#include <functional>
#include <string>

#include "tavro-channel-msg.h"
#include "tavro-marshallers.h"
#include "tavro-messages.h"
#include "tavro-protocol.h"
#include "tavro-util.h"

// With a bunch of 4 the window is 8: motion and position calls send while motion_count is below 8,
// and each acknowledgement takes 4 off the count.
#define MOTION_WINDOW (TAVRO_INPUT_MOTION_ACK_BUNCH * 2)
/* Messages held before the link is up; beyond this many further ones are
 * dropped (mouse motion never gets here: the motion window holds it). */
#define HELD_MAX 1024

struct _TavroInputsChannel {
    TavroChannel parent;
};

typedef struct {
    TavroChannelClass parent_class;
} TavroInputsChannelClass;

/* A message waiting for the link: its type and the writer of its body. The
 * message itself is made only once the link is up, when its header form is
 * known. */
struct HeldMessage {
    int type;
    // Whatever the writer needs must be captured by value, since a held message is written long
    // after the call that made it has returned.
    std::function<void(TavroMsgOut *)> write;
};

// GObject allocates this block as plain zeroed memory and runs no C++ constructor or destructor on
// it. The one member that needs them, held, is built in tavro_inputs_channel_init and destroyed in
// finalize; another C++ member would need the same pair.
typedef struct {
    GMutex lock; /* the mouse fields, the motion count and the held messages */
    // Button mask that goes with the next motion, position, press or release message.
    gint bs;
    // Relative motion not yet sent. It adds up while the window is closed and returns to 0, 0 once
    // send_motion has passed it on.
    gint dx, dy;
    // Newest absolute position. send_position sets dpy to -1 afterwards, which marks that no
    // position is waiting.
    gint x, y, dpy;
    // Motion and position messages not yet acknowledged, held ones included. Button events send
    // without looking at the window, so the count can pass MOTION_WINDOW.
    gint motion_count;
    // Lock state reported by the host, read through the "key-modifiers" property. It is separate
    // from locks, which is the state this client asks for.
    gint modifiers;
    gint locks;
    gboolean linked; /* the link-up message went out; later messages are queued at once */
    std::deque<HeldMessage> held;
} TavroInputsChannelPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(TavroInputsChannel, tavro_inputs_channel, TAVRO_TYPE_CHANNEL)

enum { PROP_0, PROP_KEY_MODIFIERS };
enum { SIGNAL_INPUTS_MODIFIERS, SIGNAL_LAST };
static guint signals[SIGNAL_LAST];

static TavroInputsChannelPrivate *inputs_priv(TavroChannel *channel)
{
    return static_cast<TavroInputsChannelPrivate *>(
        tavro_inputs_channel_get_instance_private(TAVRO_INPUTS_CHANNEL(channel)));
}

/* Guards of the public operations: a null channel, or one of another type. */
#define INPUTS_OR_RETURN(channel)                                                                                \
    g_return_if_fail(channel != NULL);                                                                         \
    g_return_if_fail(TAVRO_IS_INPUTS_CHANNEL(channel));                                                        \
    TavroInputsChannelPrivate *c = inputs_priv(channel)

/* ---- message building ---------------------------------------------------- */

static void queue_now(TavroChannel *channel, int type, const std::function<void(TavroMsgOut *)> &write)
{
    TavroMsgOut *out = tavro_msg_out_new(channel, type);
    write(out);
    tavro_msg_out_send_with_priority(out, TAVRO_MSG_PRIORITY_HIGH);
}

/* Queues one message, or holds it until the link is up: a message made
 * during the link exchange would carry the wrong header form and break the
 * stream. Called with the lock held; returns whether a flush is due. */
static gboolean emit(TavroChannel *channel, TavroInputsChannelPrivate *c, int type,
                     std::function<void(TavroMsgOut *)> write)
{
    // The result tells locked_send whether something reached the send queue. A held and a dropped
    // message both give FALSE, so the caller cannot tell the two apart.
    if (c->linked) {
        queue_now(channel, type, write);
        return TRUE;
    }
    if (c->held.size() >= HELD_MAX) {
        g_warning("%s: link not up, dropping message %d", tavro_channel_get_name(channel), type);
        return FALSE;
    }
    g_debug("%s: link not up, holding message %d", tavro_channel_get_name(channel), type);
    c->held.push_back({type, std::move(write)});
    return FALSE;
}

/* Runs one sender under the lock, then flushes what it queued. */
static void locked_send(TavroChannel *channel, TavroInputsChannelPrivate *c,
                        const std::function<gboolean()> &send)
{
    // GMutex is not recursive, so send must not call locked_send or a public operation of this
    // channel. The flush comes after the unlock, which keeps the input lock out of the flushing
    // code.
    g_mutex_lock(&c->lock);
    gboolean queued = send();
    g_mutex_unlock(&c->lock);
    if (queued)
        tavro_channel_safe_flush(channel);
}

/* Called with the lock held. */
static gboolean send_motion(TavroChannel *channel, TavroInputsChannelPrivate *c, const char *caller)
{
    if (c->dx == 0 && c->dy == 0)
        return FALSE;
    TavroMsgcMouseMotion motion = {c->dx, c->dy, static_cast<uint16_t>(c->bs)};
    // The struct is copied into the writer, so clearing dx and dy below does not touch a message
    // that is still held.
    gboolean queued = emit(channel, c, TAVRO_MSGC_INPUTS_MOUSE_MOTION, [motion](TavroMsgOut *out) mutable {
        out->marshallers->msgc_inputs_mouse_motion(out->marshaller, &motion);
    });
    // Counted even when the message is only held, so the window also limits how much motion piles
    // up before the link is up. Motions of (3, 1) and (2, -4) made while the window is closed
    // leave later as one message of (5, -3).
    c->motion_count++;
    c->dx = c->dy = 0;
    g_debug("%s: %s", tavro_channel_get_name(channel), caller);
    return queued;
}

/* Called with the lock held. */
static gboolean send_position(TavroChannel *channel, TavroInputsChannelPrivate *c, const char *caller)
{
    if (c->dpy == -1)
        return FALSE;
    TavroMsgcMousePosition pos = {static_cast<uint32_t>(c->x), static_cast<uint32_t>(c->y),
                                  static_cast<uint16_t>(c->bs), static_cast<uint8_t>(c->dpy)};
    gboolean queued = emit(channel, c, TAVRO_MSGC_INPUTS_MOUSE_POSITION, [pos](TavroMsgOut *out) mutable {
        out->marshallers->msgc_inputs_mouse_position(out->marshaller, &pos);
    });
    c->motion_count++;
    c->dpy = -1;
    g_debug("%s: %s", tavro_channel_get_name(channel), caller);
    return queued;
}

static void send_key_code(TavroChannel *channel, TavroInputsChannelPrivate *c, int type, guint code)
{
    TavroMsgcKeyDown key = {code};
    // The outer lambda may capture by reference because locked_send runs it before returning. The
    // inner one may be kept in held, so it takes type and key by value.
    locked_send(channel, c, [&] {
        return emit(channel, c, type, [type, key](TavroMsgOut *out) mutable {
            (type == TAVRO_MSGC_INPUTS_KEY_DOWN ? out->marshallers->msgc_inputs_key_down
                                                : out->marshallers->msgc_inputs_key_up)(out->marshaller, &key);
        });
    });
}

static void write_locks(TavroMsgOut *out, guint locks)
{
    TavroMsgcKeyModifiers mods = {static_cast<uint16_t>(locks)};
    out->marshallers->msgc_inputs_key_modifiers(out->marshaller, &mods);
}

/* Press and release bytes: the low bytes of both wire codes, or both whole
 * codes (low byte first) for extended keys. */
static void send_press_and_release(TavroChannel *channel, TavroInputsChannelPrivate *c, int type, guint scancode)
{
    // Both codes travel in one message, so no other input can fall between press and release.
    // Scancode 0x1E gives two body bytes; the extended 0x14D gives four.
    uint16_t press = tavro_make_scancode(scancode, FALSE);
    uint16_t release = tavro_make_scancode(scancode, TRUE);
    locked_send(channel, c, [&] {
        return emit(channel, c, type, [scancode, press, release](TavroMsgOut *out) {
            if (scancode < 0x100) {
                tavro_marshaller_add_uint8(out->marshaller, static_cast<uint8_t>(press & 0xFF));
                tavro_marshaller_add_uint8(out->marshaller, static_cast<uint8_t>(release & 0xFF));
            } else {
                tavro_marshaller_add_uint16(out->marshaller, press);
                tavro_marshaller_add_uint16(out->marshaller, release);
            }
        });
    });
}

/* ---- public operations ----------------------------------------------------- */

void tavro_inputs_channel_motion(TavroChannel *channel, gint dx, gint dy, gint button_state)
{
    INPUTS_OR_RETURN(channel);
    if (dx == 0 && dy == 0)
        return;
    // The deltas are added whether or not the window is open. At a count of 8 nothing is sent and
    // the sum waits for the next acknowledgement or button event, so the total distance is kept.
    locked_send(channel, c, [&] {
        c->bs = button_state;
        c->dx += dx;
        c->dy += dy;
        return c->motion_count < MOTION_WINDOW && send_motion(channel, c, "tavro_inputs_channel_motion");
    });
}

void tavro_inputs_channel_position(TavroChannel *channel, gint x, gint y, gint display, gint button_state)
{
    INPUTS_OR_RETURN(channel);
    g_debug("[INPUT]  position x:%d y:%d  button_state:%d", x, y, button_state);
    // Unlike relative motion, a new position overwrites the waiting one, so a slow host gets the
    // latest place and not the whole path.
    locked_send(channel, c, [&] {
        c->bs = button_state;
        c->x = x;
        c->y = y;
        c->dpy = display;
        if (c->motion_count < MOTION_WINDOW)
            return send_position(channel, c, "tavro_inputs_channel_position");
        // Only this send is skipped. The position stays in the fields with dpy set, and the next
        // acknowledgement or button event sends it unless a newer one replaces it.
        g_debug("%s: over TAVRO_INPUT_MOTION_ACK_BUNCH * 2, dropping", tavro_channel_get_name(channel));
        return FALSE;
    });
}

static guint button_mask(gint button)
{
    // Buttons outside this list, 4 and 5 among them, have no mask bit. Their press and release
    // messages still go out, with the button state unchanged.
    switch (button) {
    case 1: return 0x01;
    case 2: return 0x02;
    case 3: return 0x04;
    case 6: return 0x40;
    case 7: return 0x80;
    default: return 0;
    }
}

static void send_button(TavroChannel *channel, TavroInputsChannelPrivate *c, gint button, gint state, gboolean press)
{
    const char *name = press ? "tavro_inputs_channel_button_press" : "tavro_inputs_channel_button_release";
    locked_send(channel, c, [&] {
        guint mask = button_mask(button);
        // The event's own bit is forced on or off, so it does not matter whether the caller's
        // state already includes it. Pressing button 3 with state 0x01 gives 0x05; releasing it
        // with state 0x05 gives 0x01.
        c->bs = press ? static_cast<gint>(static_cast<guint>(state) | mask)
                      : static_cast<gint>(static_cast<guint>(state) & ~mask);
        // Waiting movement goes out first, so the host has the pointer in place before the button
        // changes. The window is not checked here, as a click must not wait for an
        // acknowledgement. Both results can be ignored: linked cannot change under the lock, so
        // the emit below reports the same need for a flush.
        send_motion(channel, c, name);
        send_position(channel, c, name);
        TavroMsgcMousePress msg = {static_cast<uint8_t>(button), static_cast<uint16_t>(c->bs)};
        return emit(channel, c, press ? TAVRO_MSGC_INPUTS_MOUSE_PRESS : TAVRO_MSGC_INPUTS_MOUSE_RELEASE,
                    [press, msg](TavroMsgOut *out) mutable {
                        (press ? out->marshallers->msgc_inputs_mouse_press
                               : out->marshallers->msgc_inputs_mouse_release)(out->marshaller, &msg);
                    });
    });
    g_debug("%s: %s", tavro_channel_get_name(channel), name);
}

void tavro_inputs_channel_button_press(TavroChannel *channel, gint button, gint button_state)
{
    INPUTS_OR_RETURN(channel);
    g_debug("[INPUT] input press button:%d button_state:%d", button, button_state);
    send_button(channel, c, button, button_state, TRUE);
}

void tavro_inputs_channel_button_release(TavroChannel *channel, gint button, gint button_state)
{
    INPUTS_OR_RETURN(channel);
    g_debug("[INPUT] release button:%d button_state:%d", button, button_state);
    send_button(channel, c, button, button_state, FALSE);
}

void tavro_inputs_channel_key_press(TavroChannel *channel, guint scancode)
{
    INPUTS_OR_RETURN(channel);
    g_debug("%s: key press:%u", tavro_channel_get_name(channel), scancode);
    send_key_code(channel, c, TAVRO_MSGC_INPUTS_KEY_DOWN, tavro_make_scancode(scancode, FALSE));
    g_debug("%s: key press complete:%u", tavro_channel_get_name(channel), scancode);
}

void tavro_inputs_channel_key_release(TavroChannel *channel, guint scancode)
{
    INPUTS_OR_RETURN(channel);
    g_debug("[INPUT] key release:%u", scancode);
    send_key_code(channel, c, TAVRO_MSGC_INPUTS_KEY_UP, tavro_make_scancode(scancode, TRUE));
    g_debug("[INPUT] key release complete:%u", scancode);
}

void tavro_inputs_channel_key_press_and_release(TavroChannel *channel, guint scancode)
{
    INPUTS_OR_RETURN(channel);
    // Without the capability the key goes as two messages, each under its own lock, and another
    // thread's input may come between them.
    if (tavro_channel_test_capability(channel, TAVRO_INPUTS_CAP_KEY_SCANCODE)) {
        send_press_and_release(channel, c, TAVRO_MSGC_INPUTS_KEY_SCANCODE, scancode);
        return;
    }
    g_debug("%s: The server doesn't support atomic press and release", tavro_channel_get_name(channel));
    tavro_inputs_channel_key_press(channel, scancode);
    tavro_inputs_channel_key_release(channel, scancode);
}

// Works like tavro_inputs_channel_key_press_and_release and differs only in the message type it
// sends.
void tavro_inputs_channel_key_down_and_up(TavroChannel *channel, guint scancode)
{
    INPUTS_OR_RETURN(channel);
    if (tavro_channel_test_capability(channel, TAVRO_INPUTS_CAP_KEY_SCANCODE)) {
        g_debug("[INPUT] key_press_and_release:%u", scancode);
        send_press_and_release(channel, c, TAVRO_MSGC_INPUTS_KEY_DOWN_AND_UP, scancode);
        g_debug("[INPUT] key_press_and_release complete:%u", scancode);
        return;
    }
    g_debug("%s: The server doesn't support atomic press and release", tavro_channel_get_name(channel));
    tavro_inputs_channel_key_press(channel, scancode);
    tavro_inputs_channel_key_release(channel, scancode);
}

void tavro_inputs_channel_set_key_locks(TavroChannel *channel, guint locks)
{
    g_return_if_fail(TAVRO_IS_CHANNEL(channel));
    g_return_if_fail(TAVRO_IS_INPUTS_CHANNEL(channel));
    TavroInputsChannelPrivate *c = inputs_priv(channel);
    /* Before the link is up the locks wait for the link-up message. */
    locked_send(channel, c, [&] {
        // The value is stored in either case. It is not added to held, because
        // tavro_inputs_channel_up sends the stored state itself, and only the last of several
        // early calls matters.
        c->locks = static_cast<gint>(locks);
        return c->linked && emit(channel, c, TAVRO_MSGC_INPUTS_KEY_MODIFIERS,
                                 [locks](TavroMsgOut *out) { write_locks(out, locks); });
    });
    g_debug("%s: %s", tavro_channel_get_name(channel), "tavro_inputs_channel_set_key_locks");
}

void tavro_inputs_channel_inputs_general(TavroChannel *channel, const char *text)
{
    INPUTS_OR_RETURN(channel);
    g_return_if_fail(text != NULL);
    // Copied because a held message is written after the caller may have freed its text.
    std::string body(text);
    locked_send(channel, c, [&] {
        return emit(channel, c, TAVRO_MSGC_INPUTS_GENERAL, [body](TavroMsgOut *out) {
            tavro_marshaller_add(out->marshaller, reinterpret_cast<const uint8_t *>(body.data()), body.size());
        });
    });
    g_debug("%s: %s", tavro_channel_get_name(channel), "tavro_inputs_channel_inputs_general");
}

/* ---- handlers -------------------------------------------------------------- */

static void inputs_handle_modifiers(TavroChannel *channel, TavroMsgIn *in)
{
    // Registered for both the init message and later modifier changes, so both are read through
    // the same struct.
    auto *msg = static_cast<TavroMsgInputsKeyModifiers *>(tavro_msg_in_parsed(in));
    g_return_if_fail(msg != NULL);
    TavroInputsChannelPrivate *c = inputs_priv(channel);
    g_mutex_lock(&c->lock);
    c->modifiers = static_cast<gint>(msg->keyboard_modifiers);
    g_mutex_unlock(&c->lock);
    // Emitted after the unlock: a handler that reads "key-modifiers" takes the same lock in the
    // property getter and would deadlock if it were still held here.
    g_signal_emit(channel, signals[SIGNAL_INPUTS_MODIFIERS], 0);
}

/* An acknowledgement releases one bunch of outstanding mouse messages. A host
 * that acknowledges more than was sent cannot drive the count below zero,
 * which would let it lift the window for good. */
static void inputs_handle_ack(TavroChannel *channel, TavroMsgIn *)
{
    TavroInputsChannelPrivate *c = inputs_priv(channel);
    locked_send(channel, c, [&] {
        // A count of 8 becomes 4, and a count of 2 becomes 0.
        c->motion_count = MAX(0, c->motion_count - TAVRO_INPUT_MOTION_ACK_BUNCH);
        gboolean sent = send_motion(channel, c, "inputs_handle_ack");
        // send_position stands on the left so that it runs in every case. With sent first, a
        // motion that was queued would short-circuit the expression and leave the position
        // waiting.
        return send_position(channel, c, "inputs_handle_ack") || sent;
    });
}

/* Link up: the lock state first, then what was held for the link in the
 * order it was sent. */
static void tavro_inputs_channel_up(TavroChannel *channel)
{
    TavroInputsChannelPrivate *c = inputs_priv(channel);
    // All of this happens under one lock, so input from another thread cannot get in among the
    // held messages.
    locked_send(channel, c, [&] {
        guint locks = static_cast<guint>(c->locks);
        // queue_now is used instead of emit because linked is still FALSE here: emit would put
        // each message back into held, the very container being walked below.
        queue_now(channel, TAVRO_MSGC_INPUTS_KEY_MODIFIERS, [locks](TavroMsgOut *out) { write_locks(out, locks); });
        for (const HeldMessage &m : c->held)
            queue_now(channel, m.type, m.write);
        c->held.clear();
        c->linked = TRUE;
        // The lock message is queued in every case, so a flush is always due.
        return TRUE;
    });
}

static void tavro_inputs_channel_reset(TavroChannel *channel)
{
    TavroInputsChannelPrivate *c = inputs_priv(channel);
    g_mutex_lock(&c->lock);
    // Acknowledgements for messages sent before the reset are no longer counted on. A count left
    // at 8 would keep the window closed with nothing to open it.
    c->motion_count = 0;
    g_mutex_unlock(&c->lock);
    TAVRO_CHANNEL_CLASS(tavro_inputs_channel_parent_class)->channel_reset(channel);
}

/* ---- type ------------------------------------------------------------------ */

static void tavro_inputs_channel_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
    TavroInputsChannelPrivate *c = inputs_priv(TAVRO_CHANNEL(object));
    switch (prop_id) {
    case PROP_KEY_MODIFIERS:
        g_mutex_lock(&c->lock);
        g_value_set_int(value, c->modifiers);
        g_mutex_unlock(&c->lock);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void tavro_inputs_channel_finalize(GObject *object)
{
    TavroInputsChannelPrivate *c = inputs_priv(TAVRO_CHANNEL(object));
    // Frees the messages that never went out. The call has to be explicit, and it comes before the
    // parent's finalize, while the private block still exists.
    c->held.~deque();
    g_mutex_clear(&c->lock);
    G_OBJECT_CLASS(tavro_inputs_channel_parent_class)->finalize(object);
}

static void tavro_inputs_channel_init(TavroInputsChannel *self)
{
    TavroInputsChannelPrivate *c = inputs_priv(TAVRO_CHANNEL(self));
    g_mutex_init(&c->lock);
    // Placement new builds the deque in memory GObject has already allocated. It must happen
    // before any message can be held.
    new (&c->held) std::deque<HeldMessage>();
}

static void tavro_inputs_channel_class_init(TavroInputsChannelClass *klass)
{
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    TavroChannelClass *channel_class = TAVRO_CHANNEL_CLASS(klass);
    gobject_class->get_property = tavro_inputs_channel_get_property;
    gobject_class->finalize = tavro_inputs_channel_finalize;
    channel_class->channel_up = tavro_inputs_channel_up;
    channel_class->channel_reset = tavro_inputs_channel_reset;

    g_object_class_install_property(
        gobject_class, PROP_KEY_MODIFIERS,
        g_param_spec_int("key-modifiers", "Key modifiers", "Guest keyboard lock/led state", 0, G_MAXINT32, 0,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    // The signal carries no value; listeners read the "key-modifiers" property for the new state.
    signals[SIGNAL_INPUTS_MODIFIERS] = g_signal_new("inputs-modifiers", G_OBJECT_CLASS_TYPE(gobject_class),
                                                    G_SIGNAL_RUN_FIRST, 0, NULL, NULL, NULL, G_TYPE_NONE, 0);

    // Indexed by message type and sized by the acknowledgement's number plus one, so a handler for
    // a higher type needs a larger array. The empty initialiser leaves types without a handler as
    // NULL.
    TavroMsgHandler handlers[TAVRO_MSG_INPUTS_MOUSE_MOTION_ACK + 1] = {};
    handlers[TAVRO_MSG_INPUTS_INIT] = inputs_handle_modifiers;
    handlers[TAVRO_MSG_INPUTS_KEY_MODIFIERS] = inputs_handle_modifiers;
    handlers[TAVRO_MSG_INPUTS_MOUSE_MOTION_ACK] = inputs_handle_ack;
    tavro_channel_register_handlers(channel_class, handlers, G_N_ELEMENTS(handlers));
}
