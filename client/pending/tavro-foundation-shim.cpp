/* Temporary stand-ins for the common library's logging and directories. */
#include "tavro-foundation-shim.h"

#include <stdlib.h>

#include <glib.h>

// Answers with fixed values: the set-up calls ignore their arguments and report 0, and the names
// and version are constants. Only the configuration directory is looked up, through GLib.
int tavro_log_init(int, const char *)
{
    return 0;
}

int tavro_log_read_config_level(void)
{
    return 3;
}

void tavro_log_set_verbosity(int level)
{
    // The level is only printed, not stored: after a call with 5, tavro_log_read_config_level
    // still returns 3.
    g_warning("Level: %d set tavro_log g_log_verbosity: %d", level, level);
}

void tavro_log_versions(void)
{
}

int tavro_crash_dump_clean(const char *)
{
    return 0;
}

int tavro_platform_init_dirs(const cJSON *)
{
    return 0;
}

const char *tavro_platform_get_user_config_dir(void)
{
    // GLib owns this string, so callers must not free it.
    return g_get_user_config_dir();
}

const char *tavro_platform_product_name(const cJSON *)
{
    return "KavetVelmoraUniversal";
}

const char *tavro_log_dir_name(void)
{
    return "tavro_log";
}

const char *tavro_crash_dir_name(void)
{
    return "tavro_crash";
}

const char *tavro_platform_version(void)
{
    return "2.5.0.2046";
}

void tavro_platform_trigger_crash(void)
{
    _exit(134);
}
