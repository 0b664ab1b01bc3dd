/* The guest router's tables: the data-channel message types and agent
 * custom-message types that each feature handles. A feature adds its rows
 * when the client context is made (the context-init hook, installed by
 * client/api); the router looks a type up and calls its row, and a type no
 * feature added takes the router's unknown path (a data message is logged
 * and dropped, an agent message is ignored).
 *
 * Threads: rows are added while the context is being made, before any
 * channel of it exists, and only read after that, from any thread. A
 * handler runs on the thread its row names. */
#pragma once

#include <stddef.h>

#include <glib.h>

#include "tavro-types.h"
#include "tavro-wire.h"

struct cJSON;

/* The thread a handler runs on. In place: on the channel worker that
 * delivered the message, inside its signal emission (a data message: the
 * data channel's worker; an agent text: the main channel's worker, or the
 * data channel's for big data). A handler that needs another thread hands
 * its work over itself. */
enum class TavroRouteThread { InPlace };

/* One data-channel message: its payload is the record's, valid during the
 * call only. */
struct TavroDataMessage {
    TavroContext *context;
    TavroDisplay *display;
    guint32 type;
    const guint8 *payload;
    guint32 size;
};

/* One agent custom message: json is the parsed text (the handler may
 * change it; the router deletes it), data its "data" item or NULL. */
struct TavroAgentMessage {
    TavroContext *context;
    int type;
    cJSON *json;
    const cJSON *data;
};

/* False, with a log line, when the payload is shorter than the need-byte
 * fixed part of its type. */
bool tavro_data_message_fits(const TavroDataMessage &message, guint64 need);

/* The little-endian 32-bit field at offset; the caller has checked that it
 * fits. */
inline guint32 tavro_data_message_u32(const TavroDataMessage &message, size_t offset)
{
    return static_cast<guint32>(tavro_wire_get_le(message.payload + offset, 4));
}

struct TavroDataRoute {
    guint32 type;
    void (*handler)(const TavroDataMessage &message);
    TavroRouteThread thread;
};

struct TavroAgentRoute {
    int type;
    void (*handler)(const TavroAgentMessage &message);
    TavroRouteThread thread;
};

/* Adds a feature's rows; a type some row already has is refused with a
 * log line and keeps its first row. */
void tavro_guest_add_data_routes(TavroContext *context, const TavroDataRoute *routes, size_t count);
void tavro_guest_add_agent_routes(TavroContext *context, const TavroAgentRoute *routes, size_t count);

#define TAVRO_ROUTES(rows) (rows), sizeof(rows) / sizeof((rows)[0])

/* The guest's own agent rows (display scale, raw input, ...). */
void tavro_guest_routes_register(TavroContext *context);
