/* What the device says about itself (identity file and processor model),
 * the device-type text sent to the server, and the built-in default
 * settings that form the first layer of the custom configuration table. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* One default setting; value NULL means "unset". The table ends with a NULL
 * key. */
typedef struct TavroDefaultSetting {
    const char *key;
    const char *value;
} TavroDefaultSetting;

/* Process-wide device information; every text may be NULL. */
typedef struct TavroDeviceInfo {
    char *os_name;
    char *os_version;
    char *device_brand;
    char *device_model;
    char *device_sn;
    char *device_uuid;
    char *cpu_model;
    int cpu_count;
} TavroDeviceInfo;

/* Reads the identity file and the processor model once per process (the
 * platform init calls it; later calls do nothing). */
void tavro_platform_load_device_info(void);
const TavroDeviceInfo *tavro_platform_device_info(void);

#ifdef TAVRO_TEST_HOOKS
/* Identity files tried in order (NULL-terminated); NULL restores
 * "/etc/deviceinfo.ini", "/opt/qelt/deviceinfo.ini". Tests only, before the
 * first load. */
void tavro_platform_set_identity_paths(const char *const *paths);
/* Forgets what was loaded so that the next load reads again (tests only). */
void tavro_platform_reset_device_info_for_testing(void);
#endif

/* Processor model and number of "model name" lines of a processor
 * information text; the model is NULL (count 0) when neither a "model name"
 * nor a "Hardware" line is found. Free the model with g_free. */
void tavro_platform_parse_cpuinfo(const char *text, char **model, int *count);

const char *tavro_platform_get_device_model(void);
const char *tavro_platform_get_cpu_model(void);
/* "linux-<device model>", or "linux" without a model; free with g_free. */
char *tavro_platform_get_device_type(void);

/* The default settings (59 pairs, then a NULL key), adjusted in place for
 * the maker's own terminals. */
TavroDefaultSetting *tavro_platform_default_settings(void);
/* True when the model contains one of the terminal model codes. */
gboolean tavro_platform_is_terminal_model(const char *model);

G_END_DECLS
