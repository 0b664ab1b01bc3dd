/* Device information, device type and the default settings table. */
#include "tavro-device-info.h"

#include <string.h>

#include <initializer_list>

namespace {

const char *const kDefaultIdentityPaths[] = {"/etc/deviceinfo.ini", "/opt/qelt/deviceinfo.ini", NULL};

// Guards g_loaded, g_identity_paths and the filling of g_info_record. The getters read the record
// without it, so they depend on the load having finished before they are called.
GMutex g_lock;
const char *const *g_identity_paths = kDefaultIdentityPaths;
gboolean g_loaded = FALSE;
TavroDeviceInfo g_info_record;

/* Model codes of the maker's own thin-client terminals. */
const char *const kTerminalModels[] = {"KVT-T100", "KVT-T200", "KVT-T300", "KVT-T500", "KVT-T700"};

// The keys also act as the list of permitted settings, because the customSettings and settings
// file layers look up just these names. NULL puts no entry into the configuration table, while ""
// puts in an empty text. The array is writable because set_value changes rows in place.
TavroDefaultSetting g_default_settings[] = {
    {"usb-video-framerate", NULL},
    {"usb-video-transfer", NULL},
    {"usb-video-quality", "80"},
    {"usb-iso-compress", "0"},
    {"usb-scsi-compress", NULL},
    {"usb-video-framerate-adjust", NULL},
    {"usb-video-compression-type", NULL},
    {"usb-video-max-width", NULL},
    {"usb-local-filter", NULL},
    {"usb-device-rule-transfer", NULL},
    {"extra-device-rule", NULL},
    {"preferred-video-compression", "h264"},
    {"disabled-video-decoder", NULL},
    {"no-full-pic-stream-mode-change", NULL},
    {"camera", NULL},
    {"no-reset-device", NULL},
    {"device-bind", NULL},
    {"device-pkt-size", NULL},
    {"lossless-codec", "0"},
    {"stream-process", ""},
    {"usb-debug-log", ""},
    {"disable_mjpeg", "0"},
    {"bbenc-params-group", "0"},
    {"bbenc-frame-turbo", "0"},
    {"vcam-default-ret", "-1"},
    {"bbenc-lru-length-mode", "16"},
    {"record-apm-process-type", "3"},
    {"video-yuv444-mode", "0"},
    {"disable-cam-fmt", "[{\"vid\":\"0x046d\",\"pid\":\"0x0825\",\"fmt\":1}]"},
    {"redir-delay", NULL},
    {"check-dev-list-notice", NULL},
    {"cloudPrinter-tavro-timeout", "15"},
    {"cloudprinter-info", NULL},
    {"usb_to_net_printer", NULL},
    {"cloudprinter-model-fix", NULL},
    {"cloudapp_usb_redir", "off"},
    {"cloudapp_usb_redir_set", NULL},
    {"usb-port-lock", "1"},
    {"enable-test", NULL},
    {"usb_mass_storage_capacity_check", NULL},
    {"cloudprinter-specify-drvname", NULL},
    {"special-oids-discovery", NULL},
    {"camera-open-close", ""},
    {"cam-adjustable", NULL},
    {"cam-h264-quality", "4"},
    {"cloudprinter-batch-search-off", NULL},
    {"vapp-enable-win-key", "0"},
    {"vapp-use-local-input", "0"},
    {"vapp-transparent-win", "[{}]"},
    {"vapp-perf-warning-time", "60"},
    {"mouse-redir-on-display", NULL},
    {"display-mode", NULL},
    {"image-fps", NULL},
    {"image-type", NULL},
    {"video-fps", NULL},
    {"video-quality", NULL},
    {"skip-usb-typeredir", NULL},
    {"disable-mouse-sidekeys", NULL},
    {"vapp-korvane-scan-mode", "2"},
    {NULL, NULL},
};
// Adding or removing a row must change this number too. The end mark has to stay last, since the
// loops over the table stop at the first NULL key.
static_assert(G_N_ELEMENTS(g_default_settings) == 60, "59 pairs and the end mark");

// Returns a copy of the first capture of the first match, or NULL without a match, and the caller
// frees it. count may be NULL; otherwise it receives the number of matches, not of captures.
char *first_group(const char *pattern, const char *text, int *count)
{
    g_autoptr(GRegex) regex = g_regex_new(pattern, G_REGEX_OPTIMIZE, G_REGEX_MATCH_DEFAULT, NULL);
    g_autoptr(GMatchInfo) match = NULL;
    char *first = NULL;
    int n = 0;
    g_regex_match(regex, text, G_REGEX_MATCH_DEFAULT, &match);
    // The loop goes on after the first hit because the matches are also counted: four "model name"
    // lines give the text of the first one and a count of 4.
    while (g_match_info_matches(match)) {
        if (!first)
            first = g_match_info_fetch(match, 1);
        n++;
        g_match_info_next(match, NULL);
    }
    if (count)
        *count = n;
    return first;
}

// Stores the pointer without copying it, so value must live as long as the table; the callers pass
// string literals. An unknown key changes nothing.
void set_value(const char *key, const char *value)
{
    for (TavroDefaultSetting *s = g_default_settings; s->key; s++)
        if (g_str_equal(s->key, key))
            s->value = value;
}

// Fills the record from the first file that loads. The fields are overwritten without being freed,
// so they must be NULL on entry, as they are at process start and after clear_info.
void load_identity(TavroDeviceInfo *info)
{
    for (const char *const *path = g_identity_paths; path && *path; path++) {
        g_autoptr(GKeyFile) file = g_key_file_new();
        // A file that is absent or can't be parsed just moves the search on to the next path.
        if (!g_key_file_load_from_file(file, *path, G_KEY_FILE_NONE, NULL))
            continue;
        struct {
            const char *key;
            char **field;
        } keys[] = {
            {"OS_NAME", &info->os_name},         {"OS_VERSION", &info->os_version},
            {"DEVICE_BRAND", &info->device_brand}, {"DEVICE_MODEL", &info->device_model},
            {"DEVICE_SN", &info->device_sn},     {"DEVICE_UUID", &info->device_uuid},
        };
        // A key missing from group "device" leaves its field NULL. The next file is not consulted
        // for it, so values from two files never mix.
        for (auto &k : keys)
            *k.field = g_key_file_get_string(file, "device", k.key, NULL);
        return;
    }
}

#ifdef TAVRO_TEST_HOOKS
// Sets each text to NULL as it frees it, which lets load_identity and the processor parsing write
// the fields again without a leak.
void clear_info(TavroDeviceInfo *info)
{
    for (char **field : {&info->os_name, &info->os_version, &info->device_brand, &info->device_model,
                         &info->device_sn, &info->device_uuid, &info->cpu_model})
        g_clear_pointer(field, g_free);
    info->cpu_count = 0;
}
#endif

} // namespace

// Both outputs are written even when text is NULL. Each pattern ends in a newline, so a last line
// without one is not recognised.
void tavro_platform_parse_cpuinfo(const char *text, char **model, int *count)
{
    *model = NULL;
    *count = 0;
    if (!text)
        return;
    *model = first_group("model name[ \t]+:[ \t]+(.+)\n", text, count);
    // Some processors, many ARM ones among them, have no "model name" line. The "Hardware" line
    // then supplies the name, and the count stays 0 because that line says nothing about the
    // number of processors.
    if (!*model) {
        *count = 0;
        *model = first_group("Hardware[ \t]+:[ \t]+(.+)\n", text, NULL);
    }
}

void tavro_platform_load_device_info(void)
{
    g_mutex_lock(&g_lock);
    if (!g_loaded) {
        // Set before reading, so a missing identity file is not tried again on later calls. Other
        // threads can't act on the flag early, because they wait for the lock until the record is
        // filled.
        g_loaded = TRUE;
        load_identity(&g_info_record);
        /* The processor information is read directly instead of through a
         * shell. */
        g_autofree char *text = NULL;
        if (g_file_get_contents("/proc/cpuinfo", &text, NULL, NULL))
            tavro_platform_parse_cpuinfo(text, &g_info_record.cpu_model, &g_info_record.cpu_count);
    }
    g_mutex_unlock(&g_lock);
}

const TavroDeviceInfo *tavro_platform_device_info(void)
{
    // Points at the shared record itself, not a copy. Before the load its texts are NULL and its
    // count is 0.
    return &g_info_record;
}

#ifdef TAVRO_TEST_HOOKS
void tavro_platform_set_identity_paths(const char *const *paths)
{
    g_mutex_lock(&g_lock);
    // Only the pointer is kept, so the array and its strings must stay alive until the load has
    // used them. A load that has already run is not repeated.
    g_identity_paths = paths ? paths : kDefaultIdentityPaths;
    g_mutex_unlock(&g_lock);
}

void tavro_platform_reset_device_info_for_testing(void)
{
    g_mutex_lock(&g_lock);
    clear_info(&g_info_record);
    g_loaded = FALSE;
    g_mutex_unlock(&g_lock);
}
#endif

const char *tavro_platform_get_device_model(void)
{
    return g_info_record.device_model;
}

const char *tavro_platform_get_cpu_model(void)
{
    return g_info_record.cpu_model;
}

char *tavro_platform_get_device_type(void)
{
    // Before the load, or without DEVICE_MODEL in the identity file, the model is NULL and the
    // type is plain "linux". With model "KVT-T200" it is "linux-KVT-T200", the text that the
    // "device" filters of customSettings are compared with.
    const char *model = tavro_platform_get_device_model();
    char *type = model ? g_strdup_printf("linux-%s", model) : g_strdup("linux");
    g_info("[tavro] device_type:%s", type);
    return type;
}

gboolean tavro_platform_is_terminal_model(const char *model)
{
    if (!model)
        return FALSE;
    // The code may stand anywhere in the model, so a longer name such as "KVT-T300-B" counts as a
    // terminal too.
    for (const char *code : kTerminalModels)
        if (strstr(model, code))
            return TRUE;
    return FALSE;
}

TavroDefaultSetting *tavro_platform_default_settings(void)
{
    const char *model = tavro_platform_get_device_model();
    g_info("the device model: %s", model ? model : "(null)");
    // The model must be loaded by now, or a terminal gets the general defaults. These values are
    // still the lowest layer, so customSettings and the settings file can override them. Repeated
    // calls write the same values again.
    if (tavro_platform_is_terminal_model(model)) {
        set_value("preferred-video-compression", "h264");
        set_value("disabled-video-decoder", "hard");
    }
    return g_default_settings;
}
