/* Built-in default settings, adjusted for the maker's own terminals. */
#include <string.h>

#include "tavro-platform-internal.h"

/* Device-model codes of the maker's thin-client terminals, given at build
 * time as a ";" list (TAVRO_TERMINAL_MODELS); empty by default. */
#ifndef TAVRO_TERMINAL_MODELS
#define TAVRO_TERMINAL_MODELS ""
#endif

// Holds the built-in settings as key and value pairs and adapts them to the device.
// tavro_platform_default_settings reads the device model, lets tavro_platform_apply_terminal_rule
// compare it with the terminal codes, and returns this same table. Changes are made in place, so
// the table is shared by all callers and is not theirs to free. Loops over it stop at the null
// key, which must stay last.
static TavroDefaultSetting default_settings[] = {
    {"usb-video-framerate", nullptr},
    {"usb-video-transfer", nullptr},
    {"usb-video-quality", "80"},
    {"usb-iso-compress", "0"},
    {"usb-scsi-compress", nullptr},
    {"usb-video-framerate-adjust", nullptr},
    {"usb-video-compression-type", nullptr},
    {"usb-video-max-width", nullptr},
    {"usb-local-filter", nullptr},
    {"usb-device-rule-transfer", nullptr},
    {"extra-device-rule", nullptr},
    {"preferred-video-compression", "h264"},
    {"disabled-video-decoder", nullptr},
    {"no-full-pic-stream-mode-change", nullptr},
    {"camera", nullptr},
    {"no-reset-device", nullptr},
    {"device-bind", nullptr},
    {"device-pkt-size", nullptr},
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
    {"disable-cam-fmt", R"([{"vid":"0x046d","pid":"0x0825","fmt":1}])"},
    {"redir-delay", nullptr},
    {"check-dev-list-notice", nullptr},
    {"cloudPrinter-tavro-timeout", "15"},
    {"cloudprinter-info", nullptr},
    {"usb_to_net_printer", nullptr},
    {"cloudprinter-model-fix", nullptr},
    {"cloudapp_usb_redir", "off"},
    {"cloudapp_usb_redir_set", nullptr},
    {"usb-port-lock", "1"},
    {"enable-test", nullptr},
    {"usb_mass_storage_capacity_check", nullptr},
    {"cloudprinter-specify-drvname", nullptr},
    {"special-oids-discovery", nullptr},
    {"camera-open-close", ""},
    {"cam-adjustable", nullptr},
    {"cam-h264-quality", "4"},
    {"cloudprinter-batch-search-off", nullptr},
    {"vapp-enable-win-key", "0"},
    {"vapp-use-local-input", "0"},
    {"vapp-transparent-win", "[{}]"},
    {"vapp-perf-warning-time", "60"},
    {"mouse-redir-on-display", nullptr},
    {"display-mode", nullptr},
    {"image-fps", nullptr},
    {"image-type", nullptr},
    {"video-fps", nullptr},
    {"video-quality", nullptr},
    {"skip-usb-typeredir", nullptr},
    {"disable-mouse-sidekeys", nullptr},
    {"vapp-korvane-scan-mode", "2"},
    {nullptr, nullptr},
};
// A pair added or removed above needs this number changed too; the end mark counts as one of the
// 60.
static_assert(G_N_ELEMENTS(default_settings) == 60, "59 pairs and the end mark");

// Stores the pointer, not a copy, so the value must live as long as the table; the callers here
// pass literals. An unknown key changes nothing.
static void set_value(TavroDefaultSetting *table, const char *key, const char *value)
{
    for (TavroDefaultSetting *pair = table; pair->key != nullptr; pair++)
        if (strcmp(pair->key, key) == 0)
            pair->value = value;
}

// A code matches anywhere in the model name, so "T1" fits "XT1-A", and the first match ends the
// search. A null model or a null code list leaves the table as it is.
void tavro_platform_apply_terminal_rule(TavroDefaultSetting *table, const char *model,
                                        const char *const *codes)
{
    if (model == nullptr)
        return;
    for (const char *const *code = codes; code != nullptr && *code != nullptr; code++) {
        // strstr finds an empty string in any text, so without the first test an empty code would
        // match every model.
        if (**code != '\0' && strstr(model, *code) != nullptr) {
            set_value(table, "preferred-video-compression", "h264");
            set_value(table, "disabled-video-decoder", "hard");
            return;
        }
    }
}

// The split happens once, at the first call, and the pieces are kept for the life of the process.
// g_strsplit makes at most five pieces and ends them with the null that the rule's loop stops at.
static const char *const *terminal_models(void)
{
    static char **codes = g_strsplit(TAVRO_TERMINAL_MODELS, ";", 5);
    return codes;
}

TavroDefaultSetting *tavro_platform_default_settings(void)
{
    const char *model = tavro_platform_get_device_model();
    g_info("the device model: %s", model != nullptr ? model : "(null)");
    // Every call applies the rule again to the same table; for the same model the outcome does not
    // change.
    tavro_platform_apply_terminal_rule(default_settings, model, terminal_models());
    return default_settings;
}
