/* Stand-in: replaced by the input, clipboard and camera glue. Every call is
 * a logged no-op. */
#include "tavro-pending-glue.h"

#include <glib.h>

void tavro_system_input(TavroContext *, int type, int x, int y, int button, int display_id)
{
    g_debug("[pending] mouse %d %d,%d button %d display %d", type, x, y, button, display_id);
}

void tavro_system_mouse_raw_input(TavroContext *, int, int, int, int, int, int)
{
}

void tavro_system_touch_input(TavroContext *, cJSON *)
{
}

void tavro_system_general_input(TavroContext *, cJSON *)
{
}

void tavro_system_key_input(TavroContext *, int type, int key)
{
    g_debug("[pending] key %d %d", type, key);
}

void tavro_system_key_hook(TavroContext *context, int enabled)
{
    if (context != nullptr)
        g_debug("[pending] key hook %d", enabled);
}

void tavro_clipboard_change(TavroContext *, int, const char *)
{
}

void tavro_clipboard_copy_image(TavroContext *)
{
}

void tavro_dragdrop_file(TavroContext *, const char **paths, int count)
{
    for (int i = 0; i < count; i++)
        g_debug("[pending] drag file %s", paths[i]);
}

void tavro_camera_set_info(TavroContext *, cJSON *)
{
}

void tavro_camera_remove(TavroContext *, cJSON *)
{
}

void tavro_send_sensor_data(TavroContext *, const char *, int)
{
}

void tavro_media_data_resend(TavroContext *, int)
{
}

void tavro_audio_playback_state(TavroContext *, cJSON *)
{
}

void tavro_audio_dump(TavroContext *)
{
}

void tavro_set_portrait_layout(TavroContext *, int)
{
}

void tavro_mjpeg_data(TavroContext *, const char *)
{
}
