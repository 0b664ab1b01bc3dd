/* Classroom events: "broadcast_ctrl_msg" and "local_broadcast_msg", each
 * {"msg_name": .., "params": ..} with params left out where a message has
 * none. */
#include "tavro-events.h"

#include "tavro-events-build.h"

// Wraps a message in its envelope and sends it. It owns params from the moment of the call on both
// paths, so callers must not free or reuse the tree. A MAC report, for example, becomes
// {"msg_name": "mac_report", "params": {"mac": ..}}.
static void notify_message(TavroContext *context, const char *event, const char *msg_name,
                           cJSON *params)
{
    if (context == NULL) {
        // Callers build params before the context is checked here, so the tree would leak without
        // this. cJSON_Delete accepts NULL, which covers messages without params.
        cJSON_Delete(params);
        return;
    }
    cJSON *arg = cJSON_CreateObject();
    cJSON_AddStringToObject(arg, "msg_name", msg_name);
    // NULL arrives both from messages that have no params and from custom texts that did not
    // parse. Either way the key is absent, not null.
    if (params != NULL)
        cJSON_AddItemToObject(arg, "params", params);
    tavro_notify_event(context, NULL, event, arg);
}

// For messages sent under the "broadcast_ctrl_msg" event; ownership of params passes straight
// through to notify_message.
static void notify_ctrl(TavroContext *context, const char *msg_name, cJSON *params)
{
    notify_message(context, "broadcast_ctrl_msg", msg_name, params);
}

// The same envelope under the other event name, used by the slave and master messages at the end.
static void notify_local(TavroContext *context, const char *msg_name, cJSON *params)
{
    notify_message(context, "local_broadcast_msg", msg_name, params);
}

// NULL text is sent as "", because cJSON would otherwise add no item and the key would be missing
// for the receiver.
static cJSON *text_params(const char *key, const char *text)
{
    cJSON *params = cJSON_CreateObject();
    cJSON_AddStringToObject(params, key, text != NULL ? text : "");
    return params;
}

void tavro_notify_broadcast_start(TavroContext *context, int width, int height, int stream_type,
                                  int render_type)
{
    // The casts are required: inside braces C++ rejects an implicit int to double conversion as
    // narrowing. A double holds every 32-bit int exactly, so 1920 arrives as 1920.
    notify_ctrl(context, "broadcast_start",
                tavro_event_numbers({{"width", (double)width},
                                     {"height", (double)height},
                                     {"stream_type", (double)stream_type},
                                     {"render_type", (double)render_type}}));
}

void tavro_notify_broadcast_stop(TavroContext *context)
{
    notify_ctrl(context, "broadcast_stop", NULL);
}

void tavro_notify_broadcast_shutdown(TavroContext *context)
{
    notify_ctrl(context, "broadcast_shutdown", NULL);
}

void tavro_notify_broadcast_shutdown_velmora(TavroContext *context)
{
    notify_ctrl(context, "broadcast_shutdown_velmora", NULL);
}

// The size is passed on as text, unparsed, unlike tavro_notify_teacher_screen_size, which sends
// separate width and height numbers.
void tavro_notify_broadcast_screen_size(TavroContext *context, const char *size)
{
    notify_ctrl(context, "broadcast_screen_size", text_params("size", size));
}

// Takes over vm_ips and vm_computer_names by linking them into params. They must not belong to
// another tree, and the caller must not delete them afterwards, even when context is NULL.
void tavro_notify_student_infos(TavroContext *context, cJSON *vm_ips, cJSON *vm_computer_names,
                                const char *mac)
{
    cJSON *params = cJSON_CreateObject();
    // A missing list is sent as JSON null, so both keys are present in either case, while a
    // missing mac becomes an empty string.
    cJSON_AddItemToObject(params, "vm_ips", vm_ips != NULL ? vm_ips : cJSON_CreateNull());
    cJSON_AddItemToObject(params, "vm_computer_names",
                          vm_computer_names != NULL ? vm_computer_names : cJSON_CreateNull());
    cJSON_AddStringToObject(params, "mac", mac != NULL ? mac : "");
    notify_ctrl(context, "student_infos", params);
}

void tavro_notify_student_presentation_start(TavroContext *context)
{
    notify_ctrl(context, "student_presentation_start", NULL);
}

void tavro_notify_student_presentation_stop(TavroContext *context)
{
    notify_ctrl(context, "student_presentation_stop", NULL);
}

void tavro_notify_teacher_screen_size(TavroContext *context, int width, int height)
{
    notify_ctrl(context, "teacher_screen_size",
                tavro_event_numbers({{"width", (double)width}, {"height", (double)height}}));
}

void tavro_notify_switch_image(TavroContext *context, int image_id, const char *msg_id)
{
    // The number helper creates the object and the text is appended to it, so imageId is printed
    // before msgId.
    cJSON *params = tavro_event_numbers({{"imageId", (double)image_id}});
    cJSON_AddStringToObject(params, "msgId", msg_id != NULL ? msg_id : "");
    notify_ctrl(context, "switch_image", params);
}

void tavro_notify_switch_image_finish(TavroContext *context, int result)
{
    notify_ctrl(context, "switch_image_finish", tavro_event_numbers({{"result", (double)result}}));
}

void tavro_notify_mac_report(TavroContext *context, const char *mac)
{
    notify_ctrl(context, "mac_report", text_params("mac", mac));
}

void tavro_notify_student_mouse_info(TavroContext *context, int x, int y)
{
    cJSON *params = cJSON_CreateObject();
    // The position sits one level deeper than in the other number messages: x 10 and y 20 give
    // params {"mouse_pos": {"x": 10, "y": 20}}.
    cJSON_AddItemToObject(params, "mouse_pos",
                          tavro_event_numbers({{"x", (double)x}, {"y", (double)y}}));
    notify_ctrl(context, "student_mouse_info", params);
}

// The text is parsed so that it is nested as real JSON and not as an escaped string. If it does
// not parse, the message is still sent, without params.
void tavro_notify_teacher_custom_msg(TavroContext *context, const char *json)
{
    notify_ctrl(context, "teacher_custom_msg", tavro_event_parse(json));
}

void tavro_notify_student_custom_msg(TavroContext *context, const char *json)
{
    notify_ctrl(context, "student_custom_msg", tavro_event_parse(json));
}

void tavro_notify_connect_status(TavroContext *context, int status)
{
    notify_ctrl(context, "connect_status", tavro_event_numbers({{"status", (double)status}}));
}

void tavro_notify_image_reinstall_state(TavroContext *context, int state)
{
    notify_ctrl(context, "image_reinstall_state", tavro_event_numbers({{"state", (double)state}}));
}

// Parsed like the teacher and student custom messages, but sent as a local broadcast, so a
// receiver must listen for the other event name.
void tavro_notify_slave_custom_msg(TavroContext *context, const char *json)
{
    notify_local(context, "slave_custom_msg", tavro_event_parse(json));
}

void tavro_notify_master_custom_msg(TavroContext *context, const char *json)
{
    notify_local(context, "master_custom_msg", tavro_event_parse(json));
}

// The state is always present as a number. The address follows under the key "connet_ip", which is
// an empty string when address is NULL.
void tavro_notify_slave_connect_state(TavroContext *context, int state, const char *address)
{
    cJSON *params = tavro_event_numbers({{"state", (double)state}});
    cJSON_AddStringToObject(params, "connet_ip", address != NULL ? address : "");
    notify_local(context, "slave_connect_state", params);
}
