/* Commands for USB devices, the device-rule database, cameras and audio. */
#include <glib.h>

#include "tavro-context.h"
#include "tavro-js-command.h"
#include "tavro-audio-commands.h"
#include "tavro-camera-glue.h"
#include "tavro-delay-probe.h"
#include "tavro-session.h"
#include "tavro-srt-bridge.h"
#include "tavro-tuning.h"
#include "tavro-usb-manager.h"

// Checks the keys of device, camera and audio commands and passes them on to the operations of the
// context. Device-rule commands instead become requests for the database, each with its own copy
// of the arguments, since the command is freed once its handler has returned. Unless a handler
// clears the reply flag, the front end gets an answer even when a required key was missing and
// nothing was done. The table at the end ties each command name to its handler.
static void usb_redir(TavroJsCommand &c)
{
    tavro_js_call_int(c, "enabled", tavro_auto_usbredir);
}

static void device_change(TavroJsCommand &c)
{
    tavro_usbredir_device_change(c.context);
}

typedef int (*DeviceCall)(TavroContext *, const char *, const char *, int, int);

// Shared by the four connect and disconnect commands, which differ only in the operation they
// pass. The checks run in order and stop at the first missing key, so one log line is written and
// call runs only with all four values. Its result is not passed on: the reply carries empty data
// either way.
static void device_call(TavroJsCommand &c, DeviceCall call)
{
    const char *vid = c.require_string("vid");
    const char *pid = vid != NULL ? c.require_string("pid") : NULL;
    int bus = 0, addr = 0;
    if (pid != NULL && c.require_ints({{"bus", &bus}, {"addr", &addr}}))
        call(c.context, vid, pid, bus, addr);
}

static void redir_device(TavroJsCommand &c)
{
    device_call(c, tavro_usbredir_connect_device);
}

static void disconnect_device(TavroJsCommand &c)
{
    device_call(c, tavro_usbredir_disconnect_device);
}

static void share_device_connect(TavroJsCommand &c)
{
    device_call(c, tavro_usbredir_connect_shared_device);
}

static void share_device_disconnect(TavroJsCommand &c)
{
    device_call(c, tavro_usbredir_disconnect_shared_device);
}

// The list is written straight into the reply's "data" object, which is sent when the handler
// returns.
static void get_devices(TavroJsCommand &c)
{
    tavro_usbredir_get_all_devices(c.context, c.data);
}

// The request gets deep copies of arg and text, because the originals go away with the command
// while the request may still wait for the database thread. json stays NULL when with_json is
// false or the command has no "arg" object, and g_strdup passes a NULL text through as NULL.
static void queue_request(TavroJsCommand &c, int type, bool with_json, const char *text)
{
    TavroSqliteRequest *request = g_new0(TavroSqliteRequest, 1);
    request->type = type;
    request->json = with_json && c.arg != NULL ? cJSON_Duplicate(c.arg, 1) : NULL;
    request->text = g_strdup(text);
    tavro_sqlite_request(c.context, request);
}

static void get_device_rules(TavroJsCommand &c)
{
    /* The database thread answers later with the saved id. */
    c.reply = false;
    // The id travels as the request's text, so that the later answer can carry it; a command
    // without an id leaves it NULL.
    queue_request(c, 3, true, c.id);
}

static void device_rule(TavroJsCommand &c)
{
    queue_request(c, 1, true, NULL);
}

static void device_rules_update(TavroJsCommand &c)
{
    queue_request(c, 2, true, NULL);
    // The request already holds its own copy, so the "data" array read here is still the command's
    // and is valid only during this call. Without such an array the rules are queued all the same
    // and the screens are left alone.
    cJSON *screens = c.array_or_null("data");
    if (screens != NULL)
        tavro_usbredir_connect_exterior_screens(c.context, screens);
}

static void notify_read_db(TavroJsCommand &c)
{
    queue_request(c, 7, false, NULL);
}

static void http_response(TavroJsCommand &c)
{
    // Both keys need only be present, whatever their type; the whole "arg" goes into the request.
    if (!c.require_present("id") || !c.require_present("response"))
        return;
    queue_request(c, 8, true, NULL);
    g_info("success get the message device type from manager");
}

static void cam_permission(TavroJsCommand &c)
{
    tavro_js_call_int(c, "cam_allowed", tavro_camera_set_permission);
}

// Besides the two ids, the operation receives the reply's "data" object, so what it adds there
// reaches the front end in this command's reply.
static void camera_ch_pending(TavroJsCommand &c)
{
    int vid = 0, pid = 0;
    if (c.require_ints({{"vid", &vid}, {"pid", &pid}}))
        tavro_camera_channel_pending(c.context, vid, pid, c.data);
}

static void set_camera_info(TavroJsCommand &c)
{
    tavro_camera_set_info(c.context, c.arg);
}

static void remove_camera(TavroJsCommand &c)
{
    tavro_camera_remove(c.context, c.arg);
}

// "len" must be present, but its value is neither read nor passed on; the operation gets only the
// text, which belongs to the command and lasts until the handler returns.
static void mjpeg_data(TavroJsCommand &c)
{
    const char *data = c.require_string("data");
    if (data != NULL && c.require_present("len"))
        tavro_mjpeg_data(c.context, data);
}

static void media_data_resend(TavroJsCommand &c)
{
    tavro_js_call_int(c, "type", tavro_media_data_resend);
}

static void audio_playback_state(TavroJsCommand &c)
{
    tavro_audio_playback_state(c.context, c.arg);
}

static void audio_dump(TavroJsCommand &c)
{
    tavro_audio_dump(c.context);
}

static void audio_setting(TavroJsCommand &c)
{
    tavro_set_audio_setting(c.context, c.arg);
}

static void portrait_layout(TavroJsCommand &c)
{
    tavro_js_call_int(c, "portrait", tavro_set_portrait_layout);
}

static const TavroJsCommandEntry entries[] = {
    {"usb-redir", usb_redir},
    {"device-change", device_change},
    {"redir-device", redir_device},
    {"disconnect-device", disconnect_device},
    {"share-device-connect", share_device_connect},
    {"share-device-disconnect", share_device_disconnect},
    {"get-devices", get_devices},
    {"get-device-rules", get_device_rules},
    {"device-rule", device_rule},
    {"device-rules-update", device_rules_update},
    {"notify-readDB", notify_read_db},
    {"http-response", http_response},
    {"cam-permission", cam_permission},
    {"camera-ch-pending", camera_ch_pending},
    {"set-camera-info", set_camera_info},
    {"remove-camera", remove_camera},
    {"mjpeg-data", mjpeg_data},
    {"media-data-resend", media_data_resend},
    {"audio-playback-state", audio_playback_state},
    {"audio-dump", audio_dump},
    {"audio-setting", audio_setting},
    {"portrait-layout", portrait_layout},
};

const TavroJsCommandTable tavro_js_device_commands = TAVRO_JS_TABLE(entries);
