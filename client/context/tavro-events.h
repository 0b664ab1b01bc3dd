/* Events: everything the library tells the front end on its own
 * initiative. One builder an event; each hands one printed JSON text
 * {"type":101,"channelName":"tavro","name":..,"arg":..,"context":..} to the
 * event sink. Builders may run on any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Takes ownership of arg (may be NULL for events without data). A NULL
 * context frees arg and sends nothing. */
void tavro_notify_event(TavroContext *context, const char *id, const char *name, cJSON *arg);

/* Connection and session. */
void tavro_notify_connect_state(TavroContext *context, int state);
/* The state is sent as the number "state". A NULL context sends nothing, which holds for the other
   builders of this group as well. */
void tavro_notify_system_state(TavroContext *context, int state);
void tavro_notify_real_conn_type(TavroContext *context, int type);
/* The text is copied into the event, so msg is needed only during the call. NULL is sent as an
   empty string. */
void tavro_notify_message_state(TavroContext *context, const char *msg);
/* The delay becomes a JSON number, held as a double and therefore exact up to 2^53. A NULL context
   is logged here, unlike in the UDP variant below. */
void tavro_notify_net_delay(TavroContext *context, int64_t delay);
void tavro_notify_udp_delay(TavroContext *context, int64_t delay);
/* Both texts may be NULL and are then sent empty. The three int64_t values travel as doubles. */
void tavro_notify_tavro_feature_state(TavroContext *context, int64_t event_time,
                                      const char *m_type, int64_t time_interval,
                                      const char *sub_type, int64_t m_value);
/* Takes ownership of object, also when the context is NULL or the event is refused for its size. A
   NULL object gives an event without "arg". The event name is the same as that of the builder
   above. */
void tavro_notify_device_feature_state(TavroContext *context, cJSON *object);
void tavro_notify_service_version(TavroContext *context, const char *version);
/* The data is sent as one JSON string, not as a nested object, so the front end has to parse it a
   second time if it holds JSON. */
void tavro_notify_vdagent_data(TavroContext *context, const char *data);
/* Sends a "vdagent-data" event with a small JSON text of type 8. Nothing is sent when x or y is
   over 65535. */
void tavro_notify_vdagent_cursor_position(TavroContext *context, unsigned x, unsigned y);
void tavro_notify_server_data(TavroContext *context, const char *data);
void tavro_notify_vdagent_state(TavroContext *context, int state);
void tavro_notify_remote_state(TavroContext *context, int state);
/* Carries an empty "arg" object, as the event name says it all. */
void tavro_notify_thread_stuck(TavroContext *context);
void tavro_notify_video_type(TavroContext *context, int type);
/* Any value other than 0 is sent as true. */
void tavro_notify_video_capture(TavroContext *context, int enabled);
/* Takes ownership of options, whatever becomes of the event. */
void tavro_notify_tavro_debug_interact(TavroContext *context, cJSON *options);
/* Takes ownership of panel in the same way. */
void tavro_notify_tavro_debug_display(TavroContext *context, cJSON *panel);

/* Display, cursor and input. */
void tavro_notify_display_change(TavroContext *context, int width, int height, int display_id);
/* State 1 is sent when a display channel has created its primary surface, right after the change
   event with the new size. */
void tavro_notify_display_state(TavroContext *context, int state, int display_id);
/* width and height are the size of the surface; x, y, w and h are the changed area. The display
   code passes zeros for the area, and type 1 for decoded stream pictures. */
void tavro_notify_image_change(TavroContext *context, int display_id, int width, int height,
                               int x, int y, int w, int h, int type);
/* The same "image-change" event with an added "isFlush" of 1. */
void tavro_notify_image_change_flush(TavroContext *context, int display_id, int width,
                                     int height, int x, int y, int w, int h, int type);
/* The state is the open flag of the stream. The display code also uses this event for the
   session's broadcast, then with display 0. */
void tavro_notify_stream_open_state(TavroContext *context, int state, int display_id);
/* pixels: width x height x 4 bytes; qt_mode swaps bytes 0 and 2 of each
 * pixel in the encoded copy. */
void tavro_notify_mouse_img(TavroContext *context, int x, int y, int width, int height,
                            int display_id, const uint8_t *pixels, int qt_mode);
/* The cursor code sends 1 for a cursor that was set, 2 for hidden, 3 for reset and 4 for moved. */
void tavro_notify_mouse_state(TavroContext *context, int state, int display_id);
/* Type 1: size bytes of UTF-8 text (up to a zero byte); type 2: size bytes
 * of PNG, sent in base64. Refused (logged, counted as dropped) when the
 * event would print longer than kEventMaxTextBytes. */
void tavro_notify_clipboard_update(TavroContext *context, int type, const void *bytes, size_t size);
/* Tells the front end only the type; unlike the builder above it carries no content. */
void tavro_notify_local_clipboard_update(TavroContext *context, int type);
/* values must point to seven ints, also when context is NULL: the type, then count and longest
   duration for receive stalls, the same pair for decode stalls, then the input and decode frame
   rates. */
void tavro_notify_display_stuck(TavroContext *context, const int values[7]);
/* type, ctrl, alt and shift are sent as booleans, with 0 as false; key is sent as a number. */
void tavro_notify_key_input(TavroContext *context, int type, int ctrl, int alt, int shift,
                            int key);

/* Files, devices and camera. */
typedef struct TavroCopyFileState {
    const char *fileName; /* optional */
    int64_t taskID;
    int64_t percent;
    int64_t rate;
    int64_t startTime;
    int64_t fileSize;
    int64_t errorFlag;
    const char *errorMsg; /* optional */
    int64_t type;
    int64_t state;
    int64_t isDirectory;
    int64_t totalCount;
    int64_t finishCount;
} TavroCopyFileState;

void tavro_notify_copy_file_state(TavroContext *context, const TavroCopyFileState *record);
void tavro_notify_monitor_tranfer_file(TavroContext *context, int type);
void tavro_notify_camera_info(TavroContext *context);
void tavro_notify_camera_reopen(TavroContext *context, const char *name);
void tavro_notify_set_parameters(TavroContext *context, const char *name, const char *value);
void tavro_notify_start_capture(TavroContext *context, int vid, int pid, int width, int height,
                                int type);
void tavro_notify_stop_capture(TavroContext *context, int vid, int pid);
void tavro_notify_scene_stat(TavroContext *context, int type, int name, int usecase,
                             int purpose);
void tavro_notify_device_changed(TavroContext *context);
void tavro_notify_get_device_rules_update(TavroContext *context, const char *timestamp,
                                          int64_t limit);
void tavro_notify_device_message_connect(TavroContext *context, const char *json);
void tavro_notify_http_request(TavroContext *context, const char *json);
void tavro_notify_viewer_camera_info(TavroContext *context);
void tavro_notify_request_cam_permission(TavroContext *context);

/* Classroom: "broadcast_ctrl_msg" and "local_broadcast_msg". */
void tavro_notify_broadcast_start(TavroContext *context, int width, int height, int stream_type,
                                  int render_type);
void tavro_notify_broadcast_stop(TavroContext *context);
void tavro_notify_broadcast_shutdown(TavroContext *context);
void tavro_notify_broadcast_shutdown_velmora(TavroContext *context);
void tavro_notify_broadcast_screen_size(TavroContext *context, const char *size);
/* Takes ownership of both arrays. */
void tavro_notify_student_infos(TavroContext *context, cJSON *vm_ips, cJSON *vm_computer_names,
                                const char *mac);
void tavro_notify_student_presentation_start(TavroContext *context);
void tavro_notify_student_presentation_stop(TavroContext *context);
void tavro_notify_teacher_screen_size(TavroContext *context, int width, int height);
void tavro_notify_switch_image(TavroContext *context, int image_id, const char *msg_id);
void tavro_notify_switch_image_finish(TavroContext *context, int result);
void tavro_notify_mac_report(TavroContext *context, const char *mac);
void tavro_notify_student_mouse_info(TavroContext *context, int x, int y);
void tavro_notify_teacher_custom_msg(TavroContext *context, const char *json);
void tavro_notify_student_custom_msg(TavroContext *context, const char *json);
void tavro_notify_connect_status(TavroContext *context, int status);
void tavro_notify_image_reinstall_state(TavroContext *context, int state);
void tavro_notify_slave_custom_msg(TavroContext *context, const char *json);
void tavro_notify_master_custom_msg(TavroContext *context, const char *json);
void tavro_notify_slave_connect_state(TavroContext *context, int state, const char *address);

#ifdef __cplusplus
}
#endif
