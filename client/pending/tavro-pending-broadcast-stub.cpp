/* Stand-in: replaced by the classroom subsystem. The broadcast object is a
 * bare GObject whose sender copies what it is given (as the real sender
 * queues it) and has no player, so it never has a frame. */
#include "tavro-pending-broadcast.h"

#include <string.h>

#include <glib-object.h>

struct _TavroBroadcast {
    GObject parent_instance;
    GByteArray *last_data;
};

G_DECLARE_FINAL_TYPE(TavroBroadcast, tavro_broadcast, TAVRO, BROADCAST, GObject)
G_DEFINE_TYPE(TavroBroadcast, tavro_broadcast, G_TYPE_OBJECT)

static void tavro_broadcast_finalize(GObject *object)
{
    g_byte_array_unref(TAVRO_BROADCAST(object)->last_data);
    G_OBJECT_CLASS(tavro_broadcast_parent_class)->finalize(object);
}

static void tavro_broadcast_class_init(TavroBroadcastClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = tavro_broadcast_finalize;
}

static void tavro_broadcast_init(TavroBroadcast *broadcast)
{
    broadcast->last_data = g_byte_array_new();
}

TavroBroadcast *tavro_broadcast_new(TavroContext *)
{
    return TAVRO_BROADCAST(g_object_new(tavro_broadcast_get_type(), NULL));
}

void tavro_broadcast_clear(TavroBroadcast **field)
{
    g_clear_object(field);
}

TavroDecodedFrame *tavro_broadcast_get_image(TavroBroadcast *broadcast)
{
    if (broadcast == nullptr)
        g_warning("[broadcast] broadcast obj is NULL");
    else
        g_debug("[broadcast] broadcastPlayer is NULL");
    return nullptr;
}

int tavro_broadcast_send_stream_data(TavroBroadcast *broadcast, const void *data, int length)
{
    if (broadcast == nullptr || data == nullptr || !TAVRO_IS_BROADCAST(broadcast) || length < 0) {
        g_warning("[broadcast] send stream data: no broadcast object or data");
        return -1;
    }
    g_byte_array_set_size(broadcast->last_data, 0);
    g_byte_array_append(broadcast->last_data, static_cast<const guint8 *>(data), (guint)length);
    return 0;
}

void tavro_broadcast_send_ctrl_msg(TavroBroadcast *, cJSON *)
{
}

void tavro_broadcast_recv_local_broadcast_msg(TavroContext *, cJSON *)
{
}
