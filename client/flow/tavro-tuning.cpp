/* Retuning a running connection (see tavro-tuning.h). */
#include "tavro-tuning.h"

#include <time.h>

#include "tavro-context.h"
#include "tavro-display.h"
#include "tavro-display-channel.h"
#include "tavro-guest.h"
#include "tavro-main-channel.h"
#include "tavro-media-channel-params.h"
#include "tavro-record-channel.h"
#include "tavro-session.h"
#include "tavro-stat.h"

namespace {

/* An integer member; absent or not a number gives fallback. */
int int_member(const cJSON *object, const char *key, int fallback)
{
    // A missing key and a NULL object both end in the fallback, because the cJSON lookup returns
    // NULL for them and cJSON_IsNumber accepts NULL. A fraction is cut off, so 2.9 is read as 2.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsNumber(item) ? item->valueint : fallback;
}

// The result is borrowed: callers never unref it and use it only while they still hold their own
// session reference.
TavroMediaChannelParams *params_of(TavroSession *session)
{
    return session ? tavro_session_get_media_channel_params(session) : NULL;
}

/* Kept once for the whole process, as the front end asks for one figure. */
TavroSpeedSample g_speed_sample;

} // namespace

void tavro_set_stuck_params(TavroContext *context, cJSON *arguments)
{
    if (context == NULL || !cJSON_IsObject(arguments))
        return;
    TavroSession *session = tavro_context_ref_session(context);
    if (session == NULL)
        return;
    // The session is wanted only as proof that a connection exists, so its reference is dropped at
    // once and the thresholds go to the statistics object.
    g_object_unref(session);
    // The values are matched to the struct by position, so this order must follow its fields. A
    // key left out of the command sends 0 and does not keep the earlier threshold, so each command
    // has to carry the full set.
    TavroStatStuckParams p = {
        int_member(arguments, "time_recv_pic_stuck", 0),   int_member(arguments, "duration_recv_pic_alert", 0),
        int_member(arguments, "count_recv_pic_alert", 0),  int_member(arguments, "time_decode_pic_stuck", 0),
        int_member(arguments, "duration_decode_pic_alert", 0),
        int_member(arguments, "count_decode_pic_alert", 0),
        int_member(arguments, "duration_decode_stream_alert", 0),
        int_member(arguments, "fps_decode_diff_input_alert", 0),
    };
    TavroStat *stat = tavro_context_ref_stat(context);
    if (stat == NULL)
        return;
    tavro_stat_set_stuck_params(stat, &p);
    tavro_stat_unref(stat);
}

void tavro_network_speed_step(TavroSpeedSample *previous, guint64 read, guint64 write, gint64 now, guint64 pair[2])
{
    // Without an earlier sample, or when either total has gone down, a difference would be
    // meaningless or wrap around in unsigned arithmetic. That call reports 0 for both directions
    // and only stores the new baseline.
    if (previous->time != 0 && read >= previous->read && write >= previous->write) {
        gint64 elapsed = now - previous->time;
        // A second call within the same second would divide by zero. It leaves both pair and the
        // stored sample alone, so the next call measures from the older baseline.
        if (elapsed <= 0)
            return;
        // The division comes before the multiplication and drops the remainder: 1000 bytes in 3
        // seconds give 333 * 8 = 2664 bits a second, and 5 bytes in 10 seconds give 0.
        pair[1] = (read - previous->read) / static_cast<guint64>(elapsed) * 8;
        pair[0] = (write - previous->write) / static_cast<guint64>(elapsed) * 8;
    } else {
        pair[0] = 0;
        pair[1] = 0;
    }
    *previous = {read, write, now};
}

void tavro_get_network_speed(TavroContext *context, guint64 pair[2])
{
    // On this return and the one for a missing session, pair is not written, so it keeps what the
    // caller put there.
    if (context == NULL || !tavro_context_valid(context))
        return;
    TavroSession *session = tavro_context_ref_session(context);
    if (session == NULL)
        return;
    guint64 read = 0, write = 0;
    tavro_session_get_traffic_totals(session, &read, &write);
    g_object_unref(session);
    // time() counts whole seconds, which is why the step has to cope with an elapsed time of 0.
    tavro_network_speed_step(&g_speed_sample, read, write, static_cast<gint64>(time(NULL)), pair);
}

void tavro_set_speed_limit_with_type(TavroContext *context, int type, int limit)
{
    if (context == NULL)
        return;
    g_debug("tavro_set_speed_limit_with_type %d %d", type, limit);
    // The display only has to exist; the limit itself is stored in the session.
    TavroDisplay *display = tavro_context_get_display(context);
    if (display == NULL) {
        g_warning("tavro_set_speed_limit_with_type failed, global_display = %p", (void *)display);
        return;
    }
    if (type > 5) {
        g_warning("module type %d invalid!", type);
        return;
    }
    TavroSession *session = tavro_context_ref_session(context);
    if (session == NULL) {
        g_critical("%s: assertion '%s' failed", G_STRFUNC, "TAVRO_IS_SESSION(context->session)");
        return;
    }
    /* KiB to bytes in 32 bits, as the session keeps it. */
    tavro_session_set_speed_limit(session, type, static_cast<guint32>(limit) * 1024u);
    g_object_unref(session);
}

void tavro_apply_bandwidth_control(TavroContext *context)
{
    if (context == NULL || context->run_args == NULL)
        return;
    const cJSON *strategy = cJSON_GetObjectItemCaseSensitive(context->run_args, "clientStrategy");
    // The value is a string that itself contains JSON, so it needs a second parse below. A missing
    // "clientStrategy" needs no check, as looking up a key in NULL gives NULL again.
    const cJSON *text = cJSON_GetObjectItemCaseSensitive(strategy, "bandWidthControl");
    if (!cJSON_IsString(text) || text->valuestring == NULL)
        return;
    // If the text does not parse, control is NULL, the lookup gives NULL, the loop is skipped and
    // cJSON_Delete does nothing.
    cJSON *control = cJSON_Parse(text->valuestring);
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(control, "itemValue");
    // Rows are applied from top to bottom and the in and out keys of one feature share a type.
    // With usbIn 100 and usbOut 200, type 5 is set to 102400 bytes and then to 204800. A log text
    // must take exactly one int.
    static const struct {
        const char *key;
        int type;
        const char *log;
    } kLimits[] = {
        {"usbIn", 5, "speed limit usb in speed %d"},
        {"usbOut", 5, "speed limit usb out speed %d"},
        {"camera", 0, NULL},
        {"fileDragIn", 4, NULL},
        {"fileDragOut", 4, NULL},
        {"fileRedirectIn", 1, "speed limit samba in speed %d"},
        {"fileRedirectOut", 1, "speed limit samba out speed %d"},
        {"printer", 2, NULL},
    };
    if (cJSON_IsObject(items)) {
        for (const auto &limit : kLimits) {
            const cJSON *value = cJSON_GetObjectItemCaseSensitive(items, limit.key);
            // A key that is absent or not a number leaves the limit of its type untouched.
            if (!cJSON_IsNumber(value))
                continue;
            if (limit.log)
                g_info(limit.log, value->valueint);
            tavro_set_speed_limit_with_type(context, limit.type, value->valueint);
        }
    }
    cJSON_Delete(control);
}

void tavro_apply_display_setting(TavroContext *context, cJSON *arguments)
{
    if (context == NULL)
        return;
    TavroSession *session = tavro_context_ref_session(context);
    if (session == NULL)
        return;
    // The calls further down carry no setting values of their own, so the parameters are updated
    // first.
    tavro_media_channel_params_display_setting(params_of(session), static_cast<guint>(context->gpu_type),
                                               context->config_table, arguments, 0);
    g_object_unref(session);
    TavroDisplay *display = tavro_context_get_display(context);
    if (display == NULL)
        return;
    // A missing main channel skips only the message to the agent; the display channels are still
    // updated. The reference is released when the if statement ends.
    if (g_autoptr(TavroChannel) main = tavro_display_get_main_channel(display))
        tavro_main_send_display_setting_to_agent(main,
                                                 static_cast<guint32>(tavro_guest_get_agent_version(context)));
    for (int id = 0; id < 16; id++) {
        TavroChannel *channel = reinterpret_cast<TavroChannel *>(tavro_context_get_display_channel(context, id));
        // Ids may have gaps, so an empty slot is skipped and does not end the loop.
        if (channel == NULL)
            continue;
        tavro_display_channel_bbenc_params_setting(channel);
        tavro_display_channel_preferred_display_setting(channel);
        tavro_display_channel_qolz_enc_params_setting(channel);
        g_object_unref(channel);
    }
}

void tavro_set_audio_setting(TavroContext *context, cJSON *arguments)
{
    if (context == NULL)
        return;
    const cJSON *buffer = cJSON_GetObjectItemCaseSensitive(arguments, "bufferTime");
    const cJSON *speed = cJSON_GetObjectItemCaseSensitive(arguments, "audioSpeed");
    // Both numbers are required: with one missing, nothing is set and the record channel is not
    // told either.
    if (!cJSON_IsNumber(buffer) || !cJSON_IsNumber(speed))
        return;
    g_info("[tavro] %s --> buffer time: %d, audio speed: %f", "tavro_set_audio_setting", buffer->valueint,
           speed->valuedouble);
    TavroSession *session = tavro_context_ref_session(context);
    if (session != NULL) {
        /* Values outside the properties' ranges are refused, not clamped. */
        TavroMediaChannelParams *params = params_of(session);
        // The check uses the double, before the cast to unsigned could turn -1 into a huge value.
        // 2000.5 is refused, although its integer part would fit. Each setting is judged alone, so
        // a refused buffer time does not stop a good speed.
        if (buffer->valuedouble >= 0 && buffer->valuedouble <= 2000)
            g_object_set(params, "audio-buffer-time", static_cast<guint>(buffer->valueint), NULL);
        else
            g_warning("[tavro] audio buffer time %d out of range", buffer->valueint);
        if (speed->valuedouble >= 1.0 && speed->valuedouble <= 2.0)
            g_object_set(params, "audio-speed", speed->valuedouble, NULL);
        else
            g_warning("[tavro] audio speed %f out of range", speed->valuedouble);
        g_object_unref(session);
    }
    // This runs even when there is no session or a value was refused.
    if (TavroRecordChannel *record = tavro_context_get_record_channel(context)) {
        tavro_record_channel_send_audio_setting(record);
        g_object_unref(record);
    }
}

