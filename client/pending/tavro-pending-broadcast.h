/* Classroom broadcast services used by the client API (stand-in until the
 * classroom subsystem lands). */
#pragma once

#include <cjson/cJSON.h>

#include "tavro-video-decoder.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

TavroBroadcast *tavro_broadcast_new(TavroContext *context);
void tavro_broadcast_clear(TavroBroadcast **field);
TavroDecodedFrame *tavro_broadcast_get_image(TavroBroadcast *broadcast);
int tavro_broadcast_send_stream_data(TavroBroadcast *broadcast, const void *data, int length);
void tavro_broadcast_send_ctrl_msg(TavroBroadcast *broadcast, cJSON *message);
void tavro_broadcast_recv_local_broadcast_msg(TavroContext *context, cJSON *message);

#ifdef __cplusplus
}
#endif
