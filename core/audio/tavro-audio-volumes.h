/* The channel volumes an engine keeps from the host's volume messages. */
#pragma once

#include <glib.h>
#include <string.h>

/* Stores count volumes (the array is replaced when the count changes);
 * FALSE, with a warning naming the engine, and nothing changed for a count
 * of 0. */
static inline gboolean tavro_audio_volumes_store(guint8 *stored_count, guint16 **stored, const guint16 *volumes,
                                                 guint8 count, const char *engine)
{
    if (count == 0 || volumes == NULL) {
        g_warning("[tavro][audio] %s audio volume with 0 channels", engine);
        return FALSE;
    }
    if (count != *stored_count) {
        g_free(*stored);
        *stored = g_new0(guint16, count);
        *stored_count = count;
    }
    memcpy(*stored, volumes, sizeof(guint16) * count);
    return TRUE;
}
