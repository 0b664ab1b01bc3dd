/* Events about file transfers, USB devices and cameras. */
#include "tavro-events.h"

#include "tavro-events-build.h"

// Reports one transfer record as a flat object; nothing is sent if context or record is NULL. The
// two texts are left out when NULL, where other builders here send an empty string, so a receiver
// must treat fileName and errorMsg as optional.
void tavro_notify_copy_file_state(TavroContext *context, const TavroCopyFileState *record)
{
    if (context == NULL || record == NULL)
        return;
    cJSON *arg = cJSON_CreateObject();
    if (record->fileName != NULL)
        cJSON_AddStringToObject(arg, "fileName", record->fileName);
    cJSON_AddNumberToObject(arg, "taskID", (double)record->taskID);
    cJSON_AddNumberToObject(arg, "percent", (double)record->percent);
    cJSON_AddNumberToObject(arg, "rate", (double)record->rate);
    cJSON_AddNumberToObject(arg, "errorFlag", (double)record->errorFlag);
    cJSON_AddNumberToObject(arg, "startTime", (double)record->startTime);
    // cJSON keeps numbers as doubles, so sizes are exact up to 2^53 bytes and may be rounded
    // beyond that.
    cJSON_AddNumberToObject(arg, "fileSize", (double)record->fileSize);
    if (record->errorMsg != NULL)
        cJSON_AddStringToObject(arg, "errorMsg", record->errorMsg);
    cJSON_AddNumberToObject(arg, "type", (double)record->type);
    cJSON_AddNumberToObject(arg, "state", (double)record->state);
    cJSON_AddNumberToObject(arg, "isDirectory", (double)record->isDirectory);
    // The counts are added only for the exact value 1. Any other value is still reported as
    // isDirectory, but without totalCount and finishCount.
    if (record->isDirectory == 1) {
        cJSON_AddNumberToObject(arg, "totalCount", (double)record->totalCount);
        cJSON_AddNumberToObject(arg, "finishCount", (double)record->finishCount);
    }
    tavro_notify_event(context, NULL, "copy-file-state", arg);
}

void tavro_notify_monitor_tranfer_file(TavroContext *context, int type)
{
    tavro_notify_numbers(context, "vm-drag-state", {{"type", (double)type}});
}

void tavro_notify_camera_info(TavroContext *context)
{
    // An empty field list is passed, whereas tavro_notify_viewer_camera_info passes no arg at all.
    tavro_notify_numbers(context, "camera-info", {});
}

void tavro_notify_camera_reopen(TavroContext *context, const char *name)
{
    // Checked before anything is allocated, so the early return has no tree to free.
    if (context == NULL)
        return;
    cJSON *arg = cJSON_CreateObject();
    cJSON_AddStringToObject(arg, "name", name != NULL ? name : "");
    tavro_notify_event(context, NULL, "camera-reopen", arg);
}

// Both keys are sent even when their text is NULL, as empty strings, so the receiver cannot tell a
// missing value from an empty one.
void tavro_notify_set_parameters(TavroContext *context, const char *name, const char *value)
{
    if (context == NULL)
        return;
    cJSON *arg = cJSON_CreateObject();
    cJSON_AddStringToObject(arg, "name", name != NULL ? name : "");
    cJSON_AddStringToObject(arg, "value", value != NULL ? value : "");
    tavro_notify_event(context, NULL, "set-parameters", arg);
}

// All five values travel as plain JSON numbers, so vid and pid are printed in decimal: a vid of
// 0x1234 arrives as 4660.
void tavro_notify_start_capture(TavroContext *context, int vid, int pid, int width, int height,
                                int type)
{
    tavro_notify_numbers(context, "start-capture",
                         {{"vid", (double)vid},
                          {"pid", (double)pid},
                          {"width", (double)width},
                          {"height", (double)height},
                          {"type", (double)type}});
}

void tavro_notify_stop_capture(TavroContext *context, int vid, int pid)
{
    tavro_notify_numbers(context, "stop-capture", {{"vid", (double)vid}, {"pid", (double)pid}});
}

// Here name is an integer and is sent as a number, unlike the text under the same key in
// "camera-reopen" and "set-parameters".
void tavro_notify_scene_stat(TavroContext *context, int type, int name, int usecase, int purpose)
{
    tavro_notify_numbers(context, "scene-stat",
                         {{"type", (double)type},
                          {"name", (double)name},
                          {"usecase", (double)usecase},
                          {"purpose", (double)purpose}});
}

void tavro_notify_device_changed(TavroContext *context)
{
    // The event's name is the whole message, so no arg is built.
    tavro_notify_event(context, NULL, "device-changed", NULL);
}

void tavro_notify_get_device_rules_update(TavroContext *context, const char *timestamp,
                                          int64_t limit)
{
    if (context == NULL)
        return;
    // The 64-bit limit passes through a double and is exact only up to 2^53 in magnitude. The
    // timestamp stays text and so keeps every digit.
    cJSON *arg = tavro_event_numbers({{"limit", (double)limit}});
    cJSON_AddStringToObject(arg, "timestamp", timestamp != NULL ? timestamp : "");
    tavro_notify_event(context, NULL, "get-device-rules-update", arg);
}

void tavro_notify_device_message_connect(TavroContext *context, const char *json)
{
    if (context == NULL)
        return;
    cJSON *arg = cJSON_CreateObject();
    cJSON *message = tavro_event_parse(json);
    // A text that is missing or does not parse becomes JSON null, so the device_msg key is there
    // either way and the event still goes out.
    cJSON_AddItemToObject(arg, "device_msg", message != NULL ? message : cJSON_CreateNull());
    tavro_notify_event(context, NULL, "device_message_connect", arg);
}

void tavro_notify_http_request(TavroContext *context, const char *json)
{
    if (context == NULL)
        return;
    // The parsed tree is itself the arg, with no wrapping key as in "device_message_connect". If
    // parsing fails, the event is passed on with a NULL arg.
    tavro_notify_event(context, NULL, "http-request", tavro_event_parse(json));
}

void tavro_notify_viewer_camera_info(TavroContext *context)
{
    tavro_notify_event(context, NULL, "viewer-camera-info", NULL);
}

void tavro_notify_request_cam_permission(TavroContext *context)
{
    tavro_notify_event(context, NULL, "request-cam-permission", NULL);
}
