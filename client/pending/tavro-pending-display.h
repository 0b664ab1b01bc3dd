/* Data-channel wrappers and the camera strategy read through the context
 * (stand-in until the guest services land). */
#pragma once

#include <stddef.h>

#include <glib.h>
#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

TavroDataChannel *get_data_channel_wrap(TavroContext *context);
gboolean tavro_context_camera_strategy_is_virtual(TavroContext *context);
int send_data_to_vm_wrap(TavroContext *context, const void *data, int length, int type);
int safe_send_data_to_vm_wrap(TavroContext *context, const void *data, int length, int type);
int safe_send_data_to_vm_with_type_wrap(TavroContext *context, const void *data, int length,
                                        int type, int module);
int data_send_sensor_data_wrap(TavroContext *context, const void *data, int length);


#ifdef __cplusplus
}
#endif
