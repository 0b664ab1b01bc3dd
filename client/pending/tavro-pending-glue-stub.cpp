/* Stand-in: replaced by the input and camera glue. Every call is
 * a logged no-op. */
#include "tavro-pending-glue.h"

#include <glib.h>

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
