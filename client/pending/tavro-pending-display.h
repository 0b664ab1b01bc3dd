/* Display object operations reached by commands and frame pulls (stand-in
 * until the display glue lands). */
#pragma once

#include <stddef.h>

#include <glib.h>
#include <cjson/cJSON.h>

#include "tavro-pending-video.h"
#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the dirty area of a display; 0 done, 2 no display image. */
int tavro_display_image_get(TavroContext *context, int display_id, int *x, int *y, int *w, int *h,
                            int *width, int *height, void *destination, size_t capacity,
                            int *type);
TavroDecodedFrame *tavro_display_channel_handle_stream_data(TavroDisplayChannel *channel);
/* The display channel of the context's display slots with that channel id. */
TavroDisplayChannel *tavro_context_get_display_channel(TavroContext *context, int channel_id);

/* Context accessors and data-channel wrappers that read through the
 * display object. */
TavroPlaybackChannel *tavro_context_get_playback_channel(TavroContext *context);
TavroRecordChannel *tavro_context_get_record_channel(TavroContext *context);
TavroDataChannel *get_data_channel_wrap(TavroContext *context);
gboolean tavro_context_camera_strategy_is_virtual(TavroContext *context);
int send_data_to_vm_wrap(TavroContext *context, const void *data, int length, int type);
int safe_send_data_to_vm_wrap(TavroContext *context, const void *data, int length, int type);
int safe_send_data_to_vm_with_type_wrap(TavroContext *context, const void *data, int length,
                                        int type, int module);
int data_send_sensor_data_wrap(TavroContext *context, const void *data, int length);

void tavro_update_display(TavroContext *context, cJSON *arg);
void tavro_add_display_device(TavroContext *context, int display_id);
void tavro_remove_display_device(TavroContext *context, int display_id);
void tavro_display_set_paused(TavroContext *context, gboolean paused);
void tavro_display_invalidate(TavroContext *context);
void tavro_display_flush(TavroContext *context);
void tavro_display_capture_video(TavroContext *context, int display_id);

#ifdef __cplusplus
}
#endif
