/* User directories, version text and operating-system helpers. */
#pragma once

#include <glib.h>
#include <stdint.h>
#include <stdio.h>

#include <cjson/cJSON.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_PRODUCT_NAME_DEFAULT "KavetVelmoraUniversal"

typedef struct TavroVersionInfo {
    uint32_t major;
    uint32_t minor;
    uint32_t micro;
    uint32_t number; /* major * 1000000 + minor * 1000 + micro */
} TavroVersionInfo;

typedef struct TavroCpuInfo {
    int cpu_count; /* online processors */
    int arch;      /* architecture code, 1 on this platform */
} TavroCpuInfo;

/* Directories */
const char *tavro_platform_get_user_config_dir(void);
/* The first call of the process decides: settings member "productName" when it
 * is a usable single directory name, else the default. */
const char *tavro_platform_product_name(const cJSON *settings);
int tavro_platform_init_dirs(const cJSON *settings);
int tavro_platform_remove_dir(const char *directory);

const char *tavro_log_dir_name(void);
const char *tavro_crash_dir_name(void);
const char *tavro_misc_dir_name(void);
const char *tavro_setup_dir_name(void);
const char *tavro_data_dir_name(void);
const char *tavro_vprinter_cache_dir_name(void);
const char *tavro_audio_dir_name(void);
/* The connection-state directory of the weak-network transport; the client
 * hands its path to the transport at start-up (tavro-srt-bridge.h). */
const char *tavro_srt_dir_name(void);

/* Versions */
const TavroVersionInfo *tavro_platform_version_info(void);
const char *tavro_platform_version(void);
uint32_t tavro_platform_version_number(void);
gboolean tavro_platform_version_equals(uint32_t major, uint32_t minor, uint32_t micro);
gboolean tavro_platform_version_older_than(uint32_t major, uint32_t minor, uint32_t micro);
const char *tavro_platform_build_time(void);
void tavro_log_versions(void);

/* OS helpers */
int tavro_platform_get_cpu_info(TavroCpuInfo *record);
int tavro_platform_gettid(void);
gboolean tavro_platform_detect_port_device(void);
int tavro_platform_os_name(char *buffer);
/* For a program that goes on detached from the one that started it: a new
 * session whose standard descriptors stay open on /dev/null, so that nothing
 * written to them later lands in a file or socket that reuses the numbers. */
void tavro_platform_detach_session(void);
G_NORETURN void tavro_platform_trigger_crash(void);

size_t tavro_strnlen(const char *text, size_t n);
uint64_t tavro_platform_get_time_ms(void);
uint32_t tavro_platform_next_sequence(void);
FILE *tavro_platform_file_open(const char *path);
size_t tavro_platform_file_write(FILE *file, const void *data, size_t length);
void tavro_platform_file_close(FILE *file);

#ifdef __cplusplus
}
#endif
