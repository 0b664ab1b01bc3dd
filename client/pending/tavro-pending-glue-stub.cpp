/* Stand-in: replaced by the input, clipboard and camera glue. Every call is
 * a logged no-op. */
#include "tavro-pending-glue.h"

#include <glib.h>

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

void tavro_set_portrait_layout(TavroContext *, int)
{
}

void tavro_mjpeg_data(TavroContext *, const char *)
{
}
