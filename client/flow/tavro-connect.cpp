/* Connect flow: applies the "run" object to a new session, starts the
 * per-connection services in a fixed order and keeps the connection state
 * that the front end sees in "connect-state" events. */
#include "tavro-connect.h"
#include "tavro-usb-manager.h"

#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>
#include <openssl/opensslv.h>
#include <uv.h>

#include "tavro-audio-config.h"
#include "tavro-audio-glue.h"
#include "tavro-broadcast.h"
#include "tavro-clipboard.h"
#include "tavro-config.h"
#include "tavro-context.h"
#include "tavro-device-info.h"
#include "tavro-device-rule-service.h"
#include "tavro-display.h"
#include "tavro-events.h"
#include "tavro-i18n.h"
#include "tavro-key-maps.h"
#include "tavro-cp-net-printer.h"
#include "tavro-cp-search.h"
#include "tavro-local-pipes.h"
#include "tavro-media-init.h"
#include "tavro-main-channel.h"
#include "tavro-media-channel-params.h"
#include "tavro-feature-reporter.h"
#include "tavro-delay-probe.h"
#include "tavro-self-test.h"
#include "tavro-tuning.h"
#include "tavro-udp-audio.h"
#include "tavro-srt-bridge.h"
#include "tavro-platform-linux.h"
#include "tavro-platform.h"
#include "tavro-proxy.h"
#include "tavro-samba.h"
#include "tavro-session.h"
#include "tavro-settings.h"

namespace {

// Indexed directly by the state number in internal_fire_connect_state, whose check lets 0 to 5
// through. A new state needs an entry at its own position here and a wider check there, or the log
// reads past the table.
const char *const kStateNames[] = {"TavroStateInited",      "TavroStateConnecting",   "TavroStateConnected",
                                   "TavroStateFirstImage",  "TavroStateDisconnected", "TavroStateConnectFailed"};

/* A key of the right JSON type, or NULL. */
const cJSON *get_string(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) && item->valuestring ? item : NULL;
}

const char *string_value(const cJSON *object, const char *key)
{
    // The returned text belongs to the JSON tree and is valid for as long as that tree lives, so
    // callers must not free it. A key that holds a number gives NULL, as does a missing one.
    const cJSON *item = get_string(object, key);
    return item ? item->valuestring : NULL;
}

gboolean number_value(const cJSON *object, const char *key, gint64 *out)
{
    // The output is written only when TRUE is returned. Callers reuse one variable for many keys,
    // so after a FALSE it still holds the value of an earlier key and must not be read. A number
    // sent as text, such as "5", counts as absent.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!cJSON_IsNumber(item))
        return FALSE;
    /* A number beyond the 64-bit range (or not finite) has no integer
     * value: the key counts as absent. */
    const double value = item->valuedouble;
    // The test is negated so that NaN, for which both comparisons are false, is refused too. The
    // upper bound is strict because 2^63 is exact as a double but one more than the largest
    // gint64. A fraction that passes is cut towards zero by the cast, 1.9 becoming 1.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
        g_warning("[tavro] \"%s\" is out of range, ignored", key);
        return FALSE;
    }
    *out = static_cast<gint64>(value);
    return TRUE;
}

/* Sets a property of the session or the media parameters from a text or a
 * number, converted to the property's own type. Values are never logged
 * here: some of them are secrets. */
void set_prop_text(gpointer object, const char *name, const char *text)
{
    // g_object_set reads its argument according to the property's declared type, so the named
    // property must be one that takes a string. The lookup first turns an unknown name into a log
    // line that carries the name and not the value.
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    if (!pspec) {
        g_warning("[tavro] no property %s", name);
        return;
    }
    g_object_set(object, name, text, NULL);
}

void set_prop_number(gpointer object, const char *name, gint64 value)
{
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    if (!pspec) {
        g_warning("[tavro] no property %s", name);
        return;
    }
    GValue v = G_VALUE_INIT;
    // The GValue takes the property's own value type while the switch goes by the fundamental
    // type, so registered enum and flags types, which derive from G_TYPE_ENUM and G_TYPE_FLAGS,
    // reach the right setter.
    g_value_init(&v, G_PARAM_SPEC_VALUE_TYPE(pspec));
    GType fundamental = G_TYPE_FUNDAMENTAL(G_PARAM_SPEC_VALUE_TYPE(pspec));
    switch (fundamental) {
    case G_TYPE_BOOLEAN: g_value_set_boolean(&v, value != 0); break;
    case G_TYPE_INT: g_value_set_int(&v, static_cast<gint>(value)); break;
    case G_TYPE_UINT: g_value_set_uint(&v, static_cast<guint>(value)); break;
    case G_TYPE_INT64: g_value_set_int64(&v, value); break;
    case G_TYPE_UINT64: g_value_set_uint64(&v, static_cast<guint64>(value)); break;
    case G_TYPE_LONG: g_value_set_long(&v, static_cast<glong>(value)); break;
    case G_TYPE_FLAGS: g_value_set_flags(&v, static_cast<guint>(value)); break;
    case G_TYPE_ENUM: g_value_set_enum(&v, static_cast<gint>(value)); break;
    default:
        g_warning("[tavro] property %s is not a number", name);
        g_value_unset(&v);
        return;
    }
    // Validation changes the value in place to fit the property's limits and returns TRUE when it
    // had to, so the set call below passes on the adjusted value and not the one received.
    if (g_param_value_validate(pspec, &v))
        g_warning("[tavro] property %s: value out of range, clamped", name);
    g_object_set_property(G_OBJECT(object), name, &v);
    g_value_unset(&v);
}

void string_key_to_prop(const cJSON *run, const char *key, gpointer object, const char *prop)
{
    // A missing key, or one that is not text, leaves the property as it was, so the object's
    // default stands.
    const char *text = string_value(run, key);
    if (text)
        set_prop_text(object, prop, text);
}

/* A text key that is also logged with its value (never used for secrets). */
void logged_key_to_prop(const cJSON *run, const char *key, gpointer object, const char *prop, const char *format)
{
    const char *text = string_value(run, key);
    if (!text)
        return;
    // The format comes from the caller and must hold exactly one %s, for the text.
    g_info(format, text);
    set_prop_text(object, prop, text);
}

/* Base64 text of a certificate or key, decoded to the text it carries. */
void pem_key_to_prop(const cJSON *run, const char *key, TavroSession *session, const char *prop)
{
    const char *text = string_value(run, key);
    if (!text)
        return;
    gsize len = 0;
    guchar *decoded = g_base64_decode(text, &len);
    // The decoded bytes carry no terminator, so the length from the decoder bounds the copy and
    // g_strndup adds the closing zero that a string property needs.
    g_autofree char *pem = g_strndup(reinterpret_cast<const char *>(decoded), len);
    g_free(decoded);
    set_prop_text(session, prop, pem);
    /* The key text is a secret: wipe the copies made here. */
    memset(pem, 0, strlen(pem));
}

const char *custom(TavroContext *context, const char *key)
{
    // Custom keys come from the table that tavro_connect loads with tavro_config_table_load. Each
    // helper that calls this has to run after that load, or it works without the keys of the
    // present run.
    return tavro_config_table_get(context, key);
}

void export_custom(TavroContext *context, const char *key)
{
    const char *value = custom(context, key);
    if (value)
        tavro_setting_set(key, value, TRUE);
}

gboolean is_decimal(const char *text)
{
    // Accepts one optional sign followed by digits alone: "8" and "+8" pass, while "", "-", "8x"
    // and "8 " do not. atoi by itself would take "8x" as 8, so apply_lru_mode asks here first.
    if (!text || !*text)
        return FALSE;
    const char *p = text;
    if (*p == '-' || *p == '+')
        p++;
    if (!*p)
        return FALSE;
    for (; *p; p++)
        if (*p < '0' || *p > '9')
            return FALSE;
    return TRUE;
}

void apply_client_strategy(TavroContext *context, const cJSON *run)
{
    const cJSON *strategy = cJSON_GetObjectItemCaseSensitive(run, "clientStrategy");
    if (!cJSON_IsObject(strategy))
        return;
    const char *port_text = string_value(strategy, "weakNetworkPort");
    // The port is expected as text. A missing key, or a port sent as a JSON number, falls back to
    // 18011, and the log lines below repeat the same fallback.
    int weak_port = atoi(port_text ? port_text : "18011");
    tavro_session_set_weak_network_port(context->session, weak_port);
    const char *weak_text = string_value(strategy, "weakNetwork");
    int weak = weak_text ? atoi(weak_text) : 0;
    g_info("weakNetwork %d", weak);
    // Values outside 0 to 2 count as 0, and this happens before the value is stored, so
    // context->weak_network holds 0, 1 or 2 after this step.
    if (weak < 0 || weak > 2)
        weak = 0;
    context->weak_network = weak;
    // The protocol stays 0 unless weak mode is 1 or 2 and the connection type found for the host
    // is not 0; then it equals the weak mode. With weakNetwork "2" and a type of 1 the session
    // gets protocol 2 and no UDP side channel; with weakNetwork "1" it gets protocol 1 and the
    // side channel.
    int protocol = 0;
    if (weak == 1 || weak == 2) {
        const char *host = string_value(run, "host");
        tavro_srt_setup(context->session, host, weak_port);
        int type = tavro_srt_get_conn_type(host, weak_port);
        if (type != 0) {
            g_info("begin to startup srt");
            // Records whether the start-up returned a non-negative result; the protocol chosen
            // below is kept apart from this flag.
            context->srt_started = tavro_srt_startup(host, weak_port) >= 0;
            g_info("startup srt finished, %s %s", host ? host : "", port_text ? port_text : "18011");
            protocol = weak;
        }
        g_info("get srt conn type:%d, accl: %d", type, protocol);
    }
    tavro_session_set_net_protocol(context->session, protocol);
    /* "auto" carries latency-sensitive data beside the unreliable channel:
     * its connect brings the session's UDP side channel up. */
    tavro_session_set_udp_side_channel(context->session, protocol == 1);
    g_info("net_accl_enable = %d, net_accl_port = %s", protocol, port_text ? port_text : "18011");
}

void apply_strategy_flags(TavroContext *context, TavroMediaChannelParams *params)
{
    const cJSON *strategy = cJSON_GetObjectItemCaseSensitive(context->run_args, "clientStrategy");
    if (!cJSON_IsObject(strategy))
        return;
    const struct {
        const char *key, *prop, *format;
    } flags[] = {
        {"innerWatermarkEnable", "inner-watermark-enable", "[compression status] receive innerWatermarkEnable[%d]"},
        {"qolzEnable", "qolz-enable", "[compression status] receive qolzEnable[%d]"},
    };
    for (const auto &f : flags) {
        const char *text = string_value(strategy, f.key);
        if (!text)
            continue;
        // Just the exact text "1" switches a flag on; other text, such as "true", switches it off.
        // A missing key or a JSON number is skipped above and leaves the property untouched, which
        // is not the same as off.
        gboolean on = g_str_equal(text, "1");
        set_prop_number(params, f.prop, on);
        g_info(f.format, on);
    }
}

void apply_identity_keys(TavroContext *context, const cJSON *run)
{
    TavroSession *session = context->session;
    logged_key_to_prop(run, "tavroAddress", session, "tavro-address", "[tavro] tavroAddress = %s");
    gint64 n = 0;
    // A zero counts as not sent, so the session keeps its own value; userId below is treated the
    // same way.
    if (number_value(run, "serverTime", &n) && n != 0)
        set_prop_number(session, "ssl-time", n);
    string_key_to_prop(run, "hostSubject", session, "cert-subject");
    pem_key_to_prop(run, "caCert", session, "ca-file");
    pem_key_to_prop(run, "clientCert", session, "cert-file");
    pem_key_to_prop(run, "clientKey", session, "key-file");
    string_key_to_prop(run, "kavetAccessToken", session, "kavet-access-token");
    const char *desktop_text = string_value(run, "desktopId");
    // The id may come as text or as a number. The second test runs only when there is no text, so
    // n holds the id exactly in the case where the next line reads it. Text "42" and number 42
    // both give 42, and text that does not begin with a number gives 0.
    if (desktop_text || number_value(run, "desktopId", &n)) {
        gint64 id = desktop_text ? g_ascii_strtoll(desktop_text, NULL, 10) : n;
        context->desktop_id = id;
        set_prop_number(session, "desktop-id", id);
    }
    const char *const text_keys[][2] = {
        {"token", "session-id"},          {"deviceType", "device-type"}, {"deviceCode", "device-code"},
        {"userAccount", "user-account"}, {"userName", "user-name"},     {"userInfo", "user-custom-info"},
    };
    for (const auto &k : text_keys)
        string_key_to_prop(run, k[0], session, k[1]);
    if (number_value(run, "userId", &n) && n != 0)
        set_prop_number(session, "user-id", n);
    // It is the presence of the key that turns vapp mode on, so a sessionMode of 0 does so too.
    // The flag later forces video data type 0 in apply_video_data_type and adds a rule file
    // request in internal_notify_connect_done.
    if (number_value(run, "sessionMode", &n)) {
        context->vapp_mode = TRUE;
        context->session_mode = static_cast<gint32>(n);
        char text[32];
        g_snprintf(text, sizeof text, "%d", context->session_mode);
        tavro_setting_set("vapp-mode", text, TRUE);
        g_info("[tavro] set env vapp-mode=%d", context->session_mode);
    }
    string_key_to_prop(run, "vappSessionUuid", session, "vapp-session-uuid");
}

void apply_proxy_keys(TavroContext *context, const cJSON *run)
{
    // The proxy keys are independent of each other: one that is missing leaves its property alone
    // and does not stop the rest from being applied.
    TavroSession *session = context->session;
    logged_key_to_prop(run, "dstip", session, "dstip", "[tavro] Proxy remote ip = %s");
    logged_key_to_prop(run, "dstport", session, "dstport", "[tavro] Proxy remote port = %s");
    logged_key_to_prop(run, "proxyuser", session, "usr", "[tavro] Proxy proxyuser = %s");
    /* The proxy password is never logged. */
    string_key_to_prop(run, "proxykey", session, "pass");
    gint64 n = 0;
    if (number_value(run, "ptype", &n)) {
        g_info("[tavro] Proxy type is %d", static_cast<int>(n));
        set_prop_number(session, "ptype", n);
    }
}

void apply_custom_video_keys(TavroContext *context, TavroMediaChannelParams *params)
{
    const char *preferred = custom(context, "preferred-video-compression");
    if (preferred) {
        g_autofree char *device_type = NULL;
        // The device type is read back from the session, so apply_identity_keys must have stored
        // it before this runs. g_object_get hands out a copy of the string, which g_autofree
        // releases. Types "15" and "16" get h264 in place of the preferred codec, but only when a
        // preferred codec was configured at all.
        g_object_get(context->session, "device-type", &device_type, NULL);
        if (device_type && (g_str_equal(device_type, "15") || g_str_equal(device_type, "16"))) {
            g_warning("[tavro]:device_code:%s is IPTV ,set preferred video codec h264", device_type);
            set_prop_text(params, "preferred-video-compression", "h264");
        } else {
            set_prop_text(params, "preferred-video-compression", preferred);
        }
    }
    export_custom(context, "disabled-video-decoder");
    // Only the presence of the key counts: any value, "0" included, switches the setting on and
    // notifies the video capture.
    if (custom(context, "no-full-pic-stream-mode-change")) {
        tavro_setting_set("no-full-pic-stream-mode-change", "1", TRUE);
        g_warning("[tavro]:no full pic when stream mode change");
        tavro_notify_video_capture(context, TRUE);
    }
}

void apply_web_gl(TavroContext *context, const cJSON *run)
{
    gint64 n = 0;
    // A missing key and a 0 both mean that WebGL may be used. The flag is written in both
    // branches, so nothing remains from an earlier run, and apply_video_data_type depends on it
    // having been set before.
    if (number_value(run, "notWebGL", &n) && n != 0) {
        context->no_webgl = TRUE;
        tavro_setting_set("no-webgl-support", "1", TRUE);
    } else {
        context->no_webgl = FALSE;
        tavro_setting_set("no-webgl-support", "0", FALSE);
    }
    // The setting is read back so that the log shows the value in force, not the one just handed
    // over.
    const char *value = tavro_setting_get("no-webgl-support");
    g_info("[tavro] no-webgl-support[%s]", value ? value : "(null)");
}

void apply_language_and_role(TavroContext *context, const cJSON *run)
{
    i18n_set_lang("zh");
    g_info("[info] I18nSetLang %s", "zh");
    const char *scope = string_value(run, "scope");
    if (scope)
        g_info("[tavro] nscope = %s", scope);
    // Chinese is set first as the default; a scope that contains "international" anywhere in its
    // text replaces it with English. Without a scope the default stays.
    if (scope && strstr(scope, "international")) {
        i18n_set_lang("en");
        g_info("[info] I18nSetLang en");
    } else {
        g_info("[info] I18nSetLang %s", "zh");
    }
    const char *role_text = string_value(run, "screenSharingRole");
    // A master gets role 1 and may record, a viewer gets role 2 and may not. A missing or unknown
    // role text gives role 0 without recording. Playback is allowed in all three cases.
    int role = 0;
    gboolean record = FALSE;
    if (role_text && g_str_equal(role_text, "screenMaster")) {
        role = 1;
        record = TRUE;
    } else if (role_text && g_str_equal(role_text, "screenViewer")) {
        role = 2;
    }
    tavro_session_set_screen_sharing_role(context->session, role);
    tavro_session_set_allow_record(context->session, record);
    tavro_session_set_allow_playback(context->session, TRUE);
    g_info("[info] screenSharingRole %s", role_text ? role_text : "(null)");
}

void apply_lru_mode(TavroContext *context)
{
    export_custom(context, "bbenc-params-group");
    const char *mode = custom(context, "bbenc-lru-length-mode");
    if (!mode)
        return;
    // 0 lies outside the accepted range, so it doubles as the mark for text that is not a number.
    // "16" is passed on to the setting; "0", "17" and "8x" are only logged as illegal and leave
    // the setting as it was.
    int value = is_decimal(mode) ? atoi(mode) : 0;
    if (value >= 1 && value <= 16) {
        tavro_setting_set("bbenc-lru-length-mode", mode, TRUE);
        g_info("[compression status] get_tavro_custom_config bbenc-lru-length-mode[%s]", mode);
    } else {
        g_info("[compression status] get_tavro_custom_config illegal bbenc-lru-length-mode[%s]", mode);
    }
}

#if TAVRO_TEST_HOOKS
static void (*connect_posted_hook)(TavroContext *context);
#endif

void start_workers(TavroContext *context, const cJSON *run, TavroMediaChannelParams *params)
{
    // The usage block comes first because the media parameters, the reporter and the probe all
    // take pointers to it, and the statistics object must likewise exist before the probe is made.
    // The caller runs this before tavro_session_connect, so the parameters are complete by the
    // time the connection begins.
    context->feature_data = tavro_feature_data_new();
    tavro_media_channel_params_set_feature_data(params, context->feature_data);
    auto *reporter = tavro_feature_reporter_new(context->feature_data);
    context->feature_reporter = reporter;
    tavro_feature_reporter_start(context, reporter);
    tavro_feature_reporter_start_thread(reporter);
    context->stat = tavro_stat_new();
    tavro_media_channel_params_set_stat(params, context->stat);

    /* The probe records its figures in the usage block the reporter sends;
     * teardown stops the probe before the reporter frees the block. */
    TavroFeatureData *usage = context->feature_data;
    auto *probe = tavro_delay_probe_new(NULL, context->stat, usage->fps, usage->net, usage->delay);
    context->delay_probe = probe;
    const char *host = string_value(run, "host");
    const char *tls_port = string_value(run, "tlsPort");
    // The probe is given its target before its thread starts. Without a host or a TLS port it gets
    // no target, yet its thread is started all the same.
    if (host && tls_port)
        tavro_delay_probe_start(context, probe, host, atoi(tls_port));
    tavro_delay_probe_start_thread(probe);
}

void apply_video_data_type(TavroContext *context, TavroMediaChannelParams *params)
{
    const TavroVersionInfo *v = tavro_platform_version_info();
    g_info("[tavro] tavro release version = %u.%u.%u", v->major, v->minor, v->micro);
    const char *force = custom(context, "force-video-gst");
    gboolean force_gst = force && atoi(force) != 0;
    // Type 0 is chosen when it is forced, in Qt or vapp mode, or when the GPU type is not 1 and
    // WebGL may be used; otherwise it is 5. With none of the first three set, GPU type 2 gives 0,
    // but the same GPU with notWebGL 1 gives 5, and GPU type 1 gives 5 either way. All these
    // fields must therefore be filled from the run object and the custom table before this is
    // called.
    int type = (force_gst || context->qt_mode || context->vapp_mode || (context->gpu_type != 1 && !context->no_webgl))
                   ? 0
                   : 5;
    set_prop_number(params, "video-data-type", type);
    g_info("[tavro][video] set video-data-type:%d", type);
    // The front end is told 0 for type 5 and 1 for type 0, so the number in its event is not the
    // data type itself.
    tavro_notify_video_type(context, (type == 4 || type == 5) ? 0 : 1);
}

void log_versions(void)
{
    g_info("[tavro] libuv version = %s", uv_version_string());
    g_info("[tavro] openssl version = %s", OPENSSL_VERSION_TEXT);
    g_info("[tavro] net-snmp version = %s", cp_net_snmp_version());
    // The version text is allocated for the caller, hence the g_free after the log line.
    char *gst = tavro_gst_version_text();
    g_info("[tavro] gstreamer version = %s", gst);
    g_free(gst);
}

} // namespace

void tavro_apply_net_printer_keys(TavroContext *context, const cJSON *run)
{
    /* After the custom table: the network-printer record reads its custom
     * keys when it is made. */
    if (const cJSON *list = cJSON_GetObjectItemCaseSensitive(run, "CP-netprinter-list"))
        cp_net_printer_info_update(list, context);
    gint64 minutes = 0;
    // A zero or negative time is ignored and leaves the present timeout in place.
    if (number_value(run, "cpTavroTimeout", &minutes) && minutes > 0) {
        /* counted in seconds by the disconnect thread */
        const int limit = static_cast<int>(MIN(minutes, (gint64)(G_MAXINT / 60)));
        cp_net_printer_set_timeout_minutes(context, limit);
        g_info("[tavro] cpTavroTimeout %d min", limit);
    }
    if (const char *oids = custom(context, "special-oids-discovery"))
        cp_parse_oid_config_from_json(oids, context);
}

void internal_fire_connect_state(TavroContext *context, int state)
{
    g_return_if_fail(state >= 0 && state <= 5);
    gint64 now = g_get_monotonic_time();
    g_info("[tavro] internal_fire_connect_state = %s, context = %p", kStateNames[state], (void *)context);
    // The first image is an event and not a lasting state: its time is noted and it is reported,
    // but context->state keeps its former value, so readers of that field do not see it there.
    if (state == TAVRO_STATE_FIRST_IMAGE) {
        context->time_first_image = now;
        g_info("[tavro] performance firstimage cost time = %lld",
               static_cast<long long>((now - context->time_connecting) / 1000));
    } else {
        // The store is atomic because states are fired from several threads: connecting from the
        // thread in tavro_connect, connected from the main channel's worker. It comes before the
        // notifications below, so whoever reacts to them finds the new state in place.
        g_atomic_int_set(&context->state, state);
        if (state == TAVRO_STATE_CONNECTING)
            context->time_connecting = now;
        if (state == TAVRO_STATE_CONNECTED) {
            context->time_connected = now;
            // Monotonic times are in microseconds, so dividing by 1000 gives milliseconds:
            // connecting at 5000000 and connected at 5250000 logs 250. The figure relies on state
            // 1 having been fired first for this connection, since that is what sets
            // time_connecting.
            g_info("[tavro] performance connected cost time = %lld",
                   static_cast<long long>((now - context->time_connecting) / 1000));
        }
    }
    tavro_notify_connect_state(context, state);
    cp_net_notify_tavro_state(context, state);
}

/* The session takes display channels only for the ids the display has
 * slots for. */
static_assert(TAVRO_SESSION_MAX_DISPLAY_CHANNELS == TAVRO_DISPLAY_SLOTS,
              "display channel ids the session takes are the display's slots");

/* Once per session: the session emits "tavro-connect-done" only the first
 * time, whatever its host lists after. */
void internal_notify_connect_done(TavroChannel *, gpointer data)
{
    TavroContext *context = TAVRO_CONTEXT(data);
    g_info("[tavro] internal_notify_connect_done new context = %p", (void *)context);
    // The connected state goes out before the services below are started, so the front end's event
    // is queued ahead of whatever they report.
    internal_fire_connect_state(context, TAVRO_STATE_CONNECTED);
    cJSON *local_broadcast = cJSON_GetObjectItemCaseSensitive(context->run_args, "openLocalBroadcast");
    if (cJSON_IsObject(local_broadcast))
        tavro_broadcast_local_broadcast_init(context, local_broadcast);
    tavro_apply_bandwidth_control(context);
    tavro_samba_connect_done(context);
    /* A display paused while the connection was being made stays paused
     * now that its channels are up. A display never paused needs no
     * resume. */
    if (g_atomic_int_get(&context->paused))
        tavro_display_set_paused(context, TRUE);
    tavro_sqlite_device_rule_init(context);
    tavro_usb_connect_done(context);
    if (context->vapp_mode) {
        // g_new0 zeroes the fields not set here. The request is handed to tavro_sqlite_request and
        // is not touched again in this function.
        TavroSqliteRequest *reload = g_new0(TavroSqliteRequest, 1);
        reload->type = TAVRO_SQLITE_READ_FILE;
        tavro_sqlite_request(context, reload);
    }
}

void tavro_connect(TavroContext *context, cJSON *run)
{
    g_return_if_fail(TAVRO_IS_CONTEXT(context));
    // Held until the last line, because the session's end on its loop thread can drop the other
    // references while this function is still running.
    g_object_ref(context);
    g_atomic_int_set(&context->state, TAVRO_STATE_INITED);
    // The context keeps its own deep copy, and run points at that copy from here on, so text taken
    // from it outlives the caller's object. The caller must not pass context->run_args itself, as
    // it is freed first. A NULL run becomes an empty object: each lookup then misses and the
    // defaults apply.
    cJSON_Delete(context->run_args);
    context->run_args = run ? cJSON_Duplicate(run, TRUE) : cJSON_CreateObject();
    run = context->run_args;
    g_info("[tavro] tavro_connect context = %p", (void *)context);

    tavro_platform_init(context);
    /* The front end's key codes map to scan codes through this table. */
    if (!context->qt_key_table)
        context->qt_key_table = tavro_qt_key_table_new();

    context->session = tavro_session_new();
    /* The context's own reference; the creation reference belongs to the
     * session's loop thread, which drops it when the loop ends. */
    g_object_ref(context->session);
    tavro_session_init_timers(context->session);
    tavro_adb_proxy_server_reset_enabled(context);
    // Signals are connected before the session's thread is started, so no early signal is missed.
    // The session must already be stored in the context, because tavro_connect_signals reads it
    // from there.
    tavro_connect_signals(context);
    TavroMediaChannelParams *params = tavro_session_get_media_channel_params(context->session);

    context->connect_start = g_get_real_time() / G_USEC_PER_SEC;
    // The channel pointer is cleared for the new connection; connect_main_channel stores the new
    // one when the session announces its main channel.
    g_atomic_pointer_set(&context->main_channel, NULL);
    context->self_test = NULL;
    tavro_audio_config_free(context);
    context->front_camera_only = 0;

    gint64 n = 0;
    if (number_value(run, "isXC", &n)) {
        context->xc_support = static_cast<gint32>(n);
        g_info("The tavro %s XC function!", n ? "support" : "not support");
    }
    string_key_to_prop(run, "host", context->session, "host");
    apply_client_strategy(context, run);

    // The loop thread runs from here on, while many properties are still to be set. That order
    // works because connecting waits for the job posted by tavro_session_connect near the end.
    tavro_session_thread_start(context->session);

    string_key_to_prop(run, "port", context->session, "port");
    string_key_to_prop(run, "tlsPort", context->session, "tls-port");
    apply_identity_keys(context, run);

    context->agent_in_desktop = tavro_platform_agent_running() ? TRUE : FALSE;
    if (context->agent_in_desktop)
        g_info("TAVRO is in desktop.");
    else
        g_info("TAVRO is not in desktop.");

    if (number_value(run, "qt-mode", &n))
        context->qt_mode = n != 0;
    if (number_value(run, "clipboard", &n))
        set_prop_number(context->session, "clipboard-control", n);
    logged_key_to_prop(run, "osName", context->session, "os-name", "[tavro] osName = %s");
    if (const char *os_name = string_value(run, "osName")) {
        g_free(context->os_name);
        context->os_name = g_strdup(os_name);
    }
    // These flags are assigned on each connect, so a missing key resets them to off, and only the
    // number 1 turns them on. qt_mode above differs: it keeps its former value when its key is
    // missing.
    context->named_pipe = number_value(run, "named-pipe", &n) && n == 1;
    context->cloud_printer_filter = number_value(run, "cloudPrinterDataFilter", &n) && n == 1;
    // Notes only that the key exists, so an empty list counts too. Its contents are read later by
    // tavro_apply_net_printer_keys.
    context->net_printer_list = cJSON_GetObjectItemCaseSensitive(run, "CP-netprinter-list") != NULL;
    if (context->named_pipe)
        tavro_start_name_pipe_server_thread(context);

    g_free(context->user_name);
    // A missing name becomes an empty string, so readers of user_name and desktop_code need not
    // expect NULL once this block has run.
    context->user_name = g_strdup(string_value(run, "userName") ? string_value(run, "userName") : "");
    g_free(context->desktop_code);
    context->desktop_code = g_strdup(string_value(run, "desktopCode") ? string_value(run, "desktopCode") : "");

    tavro_clipboard_connect(context, run);
    if (number_value(run, "fileRedirect", &n)) {
        set_prop_number(context->session, "udisk-redir-type", n);
        g_info("[usb-redir] file redirect: %d", static_cast<int>(n));
    }
    tavro_samba_connect_setup(context, run);
    if (number_value(run, "totalMem", &n) && n != 0)
        set_prop_number(params, "total-mem", n);
    if (number_value(run, "freeMem", &n) && n != 0)
        set_prop_number(params, "free-mem", n);
    // The amount is cut to the largest signed 32-bit value while it is still unsigned, so a big
    // machine's figure cannot turn negative on conversion.
    set_prop_number(context->session, "available-mem",
                    static_cast<gint64>(MIN(tavro_platform_get_available_memory(), (guint64)G_MAXINT32)));
    if (number_value(run, "allowedChannels", &n))
        set_prop_number(context->session, "allowed-channels", n);
    // The GPU type has to be known before the display settings and the choice of the video data
    // type further down, which both use it.
    if (number_value(run, "gpu", &n)) {
        context->gpu_type = static_cast<gint32>(n);
        g_info("[tavro] desktop gpu type: %d", context->gpu_type);
    }
    apply_strategy_flags(context, params);
    apply_proxy_keys(context, run);

    const char *model = tavro_platform_get_device_model();
    const char *cpu = tavro_platform_get_cpu_model();
    if (model) {
        set_prop_text(context->session, "device-model", model);
        tavro_setting_set("device-model", model, TRUE);
    }
    if (cpu) {
        set_prop_text(context->session, "cpu-model", cpu);
        tavro_setting_set("cpu-model", cpu, TRUE);
    }

    // Dividing line of the set-up: the calls to custom(), here and in the helpers, all come after
    // it. A step that needs a custom key must not be moved above it.
    tavro_config_table_load(context, run);
    const char *turbo = custom(context, "bbenc-frame-turbo");
    if (turbo) {
        tavro_setting_set("bbenc-frame-turbo", turbo, TRUE);
        g_info("[compression status] tavro get bbenc-frame-turbo[%s]", turbo);
    }
    tavro_media_channel_params_display_setting(params, static_cast<guint>(context->gpu_type), context->config_table,
                                               run, 1);
    tavro_audio_config_connect(context, custom(context, "record-apm-process-type"));
    tavro_usb_connect_setup(context, run);
    tavro_apply_net_printer_keys(context, run);
    apply_custom_video_keys(context, params);
    tavro_session_reset_apm(context->session);
    const char *yuv444 = custom(context, "video-yuv444-mode");
    if (yuv444) {
        tavro_setting_set("video-yuv444-mode", yuv444, TRUE);
        g_info("[DISPLAY][VIDEO] receive video-yuv444-mode:%s", yuv444);
    }
    const char *front = custom(context, "front-camera");
    if (front) {
        context->front_camera_only = atoi(front);
        g_info("[camera] set camera use only front camera %d", context->front_camera_only);
    }
    apply_web_gl(context, run);
    apply_language_and_role(context, run);
    if (number_value(run, "cam_allowed", &n)) {
        context->camera_allowed = static_cast<gint32>(n);
        g_info("[camera] set camera allowed to %d", context->camera_allowed);
    }
    apply_lru_mode(context);
    const char *enable_test = custom(context, "enable-test");
    if (enable_test && g_str_equal(enable_test, "1") && !context->self_test) {
        auto *injector = tavro_self_test_new(context);
        context->self_test = injector;
        tavro_self_test_start(injector);
        tavro_self_test_start_thread(injector);
    }
    tavro_audio_glue_apply_run(params, run);

    /* A connection refused at once ends on the session's loop thread while
     * this thread is still here: its teardown stops the workers, drops the
     * registry's reference and reports state 5. So state 1, the workers
     * and the media parameters all come before the connect job is posted,
     * and only the context's own reference is used after it. */
    internal_fire_connect_state(context, TAVRO_STATE_CONNECTING);
    start_workers(context, run, params);
    apply_video_data_type(context, params);
    tavro_session_connect(context->session);
#if TAVRO_TEST_HOOKS
    // Runs straight after the connect job is posted, so a test can hold this thread here while the
    // loop thread carries on, and exercise an early end of the connection.
    if (connect_posted_hook != NULL)
        connect_posted_hook(context);
#endif
    log_versions();
    // This may be the last reference, so nothing may use the context after it.
    g_object_unref(context);
}

#if TAVRO_TEST_HOOKS
void tavro_connect_set_posted_hook_for_testing(void (*hook)(TavroContext *context))
{
    // Passing NULL removes the hook, since tavro_connect tests for it. The pointer is a plain
    // static without a lock, so it has to be set before the connect under test begins.
    connect_posted_hook = hook;
}
#endif
