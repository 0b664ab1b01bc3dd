/* Start-up of the first "run": product directories, the log file and the
 * crash-dump directory. */
#include "tavro-js-api.h"

#include <atomic>

#include "tavro-log.h"
#include "tavro-platform.h"
#include "tavro-platform-linux.h"
#include "tavro-redir-printer-v2.h"
#include "tavro-srt-bridge.h"

// Prepares the process on the first "run": directories, SRT state, log, print transport and crash
// dumps, in that order. This flag lets a single call through, so the settings of later runs change
// nothing here. The directories come first because the paths used afterwards are built below them.
static std::atomic<bool> platform_ready{false};

static int configured_log_level(const cJSON *arg)
{
    const cJSON *debug_log = cJSON_GetObjectItemCaseSensitive(arg, "debugLog");
    // Only the number 1 forces level 4; a missing key, true or "1" falls back to the configured
    // level.
    if (cJSON_IsNumber(debug_log) && debug_log->valueint == 1)
        return 4;
    return tavro_log_read_config_level();
}

/* A directory below the product directory; g_free the result. */
static char *product_dir(const char *product, const char *name)
{
    return g_build_filename(tavro_platform_get_user_config_dir(), product, name, NULL);
}

void tavro_js_platform_init_once(const cJSON *arg)
{
    // exchange sets the flag and returns its old value in one step, so two threads cannot both
    // pass.
    if (platform_ready.exchange(true))
        return;

    // Anything but an object becomes NULL, on which the cJSON lookups below find nothing and the
    // defaults apply.
    const cJSON *settings = cJSON_IsObject(arg) ? arg : NULL;
    tavro_platform_init_dirs(settings);

    const char *product = tavro_platform_product_name(settings);
    char *srt_dir = product_dir(product, tavro_srt_dir_name());
    tavro_srt_set_state_dir(srt_dir);
    g_free(srt_dir);

    const cJSON *log_path = cJSON_GetObjectItemCaseSensitive(settings, "cloudprinter-logpath");
    // debugLog counts only together with a given log path; the default directory uses the
    // configured level.
    if (cJSON_IsString(log_path)) {
        tavro_log_init(configured_log_level(settings), log_path->valuestring);
    } else {
        char *log_dir = product_dir(product, tavro_log_dir_name());
        tavro_log_init(tavro_log_read_config_level(), log_dir);
        g_free(log_dir);
    }
    tavro_log_install_uv_hook();
    tavro_print_transport_install();
    g_info("[tavro] tavro_platform_version = %s", tavro_platform_version());
    g_info("[tavro] tavro_platform_mode = ELECTRON");

    char *crash_dir = product_dir(product, tavro_crash_dir_name());
    tavro_crash_dump_clean(crash_dir);
    g_info("[tavro] tavro_platform_init_crash_dump = %s", crash_dir);
    tavro_platform_init_crash_dump(crash_dir);
    g_free(crash_dir);
}
