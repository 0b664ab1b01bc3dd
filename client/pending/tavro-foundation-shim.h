/* Temporary: logging and directory entry points until the common library
 * provides them. Removed when the common headers land. */
#pragma once

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

int tavro_log_init(int level, const char *directory);
int tavro_log_read_config_level(void);
void tavro_log_set_verbosity(int level);
void tavro_log_versions(void);
int tavro_crash_dump_clean(const char *directory);

int tavro_platform_init_dirs(const cJSON *settings);
const char *tavro_platform_get_user_config_dir(void);
const char *tavro_platform_product_name(const cJSON *settings);
const char *tavro_log_dir_name(void);
const char *tavro_crash_dir_name(void);
const char *tavro_platform_version(void);
void tavro_platform_trigger_crash(void);

#ifdef __cplusplus
}
#endif
