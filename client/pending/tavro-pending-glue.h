/* Camera and media glue reached by commands (stand-in
 * until that glue lands). */
#pragma once

#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

void tavro_camera_set_info(TavroContext *context, cJSON *arg);
void tavro_camera_remove(TavroContext *context, cJSON *arg);
void tavro_send_sensor_data(TavroContext *context, const char *text, int length);
void tavro_media_data_resend(TavroContext *context, int type);
void tavro_set_portrait_layout(TavroContext *context, int value);
void tavro_mjpeg_data(TavroContext *context, const char *base64);

#ifdef __cplusplus
}
#endif
