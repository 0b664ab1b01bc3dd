/* Private state of the main channel, shared by its source files (start-up
 * exchange, guest-agent messaging, monitors). */
#pragma once

#include "tavro-channel-msg.h"
#include "tavro-main-channel.h"

G_BEGIN_DECLS

#define TAVRO_AGENT_HEADER_SIZE 20
#define TAVRO_AGENT_MAX_PIECE 2048
#define VD_AGENT_PROTOCOL 1

typedef struct {
    gint32 x, y, width, height;
    gint32 state; /* 0 undefined, 1 disabled, 2 enabled */
} TavroMainMonitor;

typedef struct {
    gint32 mouse_mode;
    gint32 requested_mouse_mode;
    /* agent_connected, agent_caps_received and agent_caps are written on
     * the worker and read by senders on any thread: atomic. */
    gboolean agent_connected;
    gboolean agent_caps_received;
    gboolean agent_display_config_sent;
    guint8 display_color_depth;
    guint8 display_flags;
    gint agent_tokens; /* atomic */
    guint8 *agent_msg_data;
    guint32 agent_msg_pos;
    guint32 agent_caps[2];
    TavroMainMonitor display[16];
    /* Messages waiting for the agent's tokens, one entry per message with
     * its pieces (TavroMsgOut); the queue, its byte count and the refusal
     * flag are guarded by agent_msg_queue_lock. */
    GQueue *agent_msg_queue;
    guint64 agent_msg_queue_bytes;
    gboolean agent_msg_queue_refusing;
    GMutex agent_msg_queue_lock;
    gint32 max_clipboard;
    guint8 agent_msg_header[TAVRO_AGENT_HEADER_SIZE];
    /* Debug panel switches (all, 1, 2), off at creation; atomic: the
     * front end's thread switches them, any thread reads them. */
    gint debug_switch[3];
} TavroMainChannelPrivate;

enum {
    TAVRO_DISPLAY_FLAG_DISABLE_WALLPAPER = 1 << 0,
    TAVRO_DISPLAY_FLAG_DISABLE_FONT_SMOOTH = 1 << 1,
    TAVRO_DISPLAY_FLAG_DISABLE_ANIMATION = 1 << 2,
    TAVRO_DISPLAY_FLAG_DISABLE_DISPLAY_POSITION = 1 << 3,
    TAVRO_DISPLAY_FLAG_DISABLE_DISPLAY_ALIGN = 1 << 4,
};

TavroMainChannelPrivate *tavro_main_channel_get_priv(TavroChannel *channel);
/* Queues the message on the high-priority queue and flushes. */
void tavro_main_send_now(TavroMsgOut *out);

void tavro_main_channel_emit_agent_update(TavroChannel *channel);

/* Guest agent (tavro-main-agent.cpp). */
/* Bounds of what waits for the agent's tokens: a message is refused when
 * the queue holds this many messages or this many bytes (so the queue
 * holds at most the byte bound and one message, which lets a clipboard of
 * the largest allowed size go). A capability, monitor or clipboard-size
 * reply replaces an unsent one of its type: that one leaves the queue and
 * the new one goes to the tail. */
enum : guint32 {
    TAVRO_AGENT_QUEUE_MAX_MESSAGES = 1024,
    TAVRO_AGENT_QUEUE_MAX_BYTES = 8u << 20,
};
void tavro_agent_start(TavroChannel *channel);
void tavro_agent_stopped(TavroChannel *channel);
void tavro_agent_drop_queue(TavroChannel *channel);
void main_handle_agent_data(TavroChannel *channel, TavroMsgIn *in);
/* Clipboard messages from the agent (types 4, 7, 8, 9), selection field
 * included; emits the clipboard signals (tavro-main-clipboard.cpp). */
void tavro_main_agent_clipboard(TavroChannel *channel, guint32 type, const guint8 *payload, guint32 size);
/* Largest incoming agent message accepted (the clipboard limit). */
guint32 tavro_agent_incoming_limit(TavroChannel *channel);

G_END_DECLS
