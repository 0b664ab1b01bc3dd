/* The device-rule database: one SQLite file a remote desktop
 * ("%u_config.db" in "tavro_data") holding the device rules the front end
 * delivers (table device_rules, with the "lastUpdateTime" marker row) and
 * the device types the server names (table device_types). Keys are device
 * keys ("0x%04x_0x%04x", lower case) compared without regard to case.
 *
 * Every value that reaches a statement is a bound parameter; no statement
 * text is ever built from outside input.
 *
 * Threads: a handle belongs to the thread that opened it. The device-rule
 * service thread is the only writer; the USB controller's look-ups open
 * their own handles on their own threads. A write that meets a reader's
 * lock fails with TAVRO_RULE_DB_LOCKED at once (no busy time-out). */
#pragma once

#include <cjson/cJSON.h>
#include <glib.h>
#include <stdint.h>

#include <string>
#include <vector>

struct sqlite3;

enum TavroRuleDbResult {
    TAVRO_RULE_DB_OK = 0,
    TAVRO_RULE_DB_NO_HANDLE = 1,
    TAVRO_RULE_DB_LOCKED = 2,
    TAVRO_RULE_DB_CONSTRAINT = 3,
    TAVRO_RULE_DB_ERROR = 4,
    TAVRO_RULE_DB_NO_RULES = 5,
    TAVRO_RULE_DB_NO_TIME = 6,
    TAVRO_RULE_DB_NOT_FOUND = 7,
    TAVRO_RULE_DB_PUBLIC_CONFLICT = 8,
};

/* Rule types (column TYPE). */
enum {
    TAVRO_RULE_TYPE_MARKER = 0,
    TAVRO_RULE_TYPE_PUBLIC = 1,
    TAVRO_RULE_TYPE_LOCAL = 2,
    TAVRO_RULE_TYPE_FLAGGED_PUBLIC = 3,
};

#define TAVRO_RULE_MARKER_KEY "lastUpdateTime"

/* Device keys: "%s_%s" of the two id texts in lower case (g_free). */
char *tavro_device_key_make(const char *vid, const char *pid);
char *tavro_device_key_first_part(const char *key);
char *tavro_device_key_second_part(const char *key);

/* "<dir>/%u_config.db" (g_free). */
char *tavro_device_rule_db_path_in(const char *dir, unsigned desktop_id);
/* The service thread's file: the user configuration directory, the product
 * directory, "tavro_data" (g_free). */
char *tavro_device_rule_db_default_path(unsigned desktop_id);

sqlite3 *tavro_device_rule_db_open_path(const char *path);
sqlite3 *tavro_device_rule_db_open(unsigned desktop_id);
void tavro_device_rule_db_close(sqlite3 *db);

/* Creates both tables unless they exist. */
TavroRuleDbResult tavro_device_rule_db_create_tables(sqlite3 *db);
/* Service operations (tavro_platform_sqlite_device_*_init open and close
 * the default file of the desktop; they always return 1). */
int tavro_platform_sqlite_device_rules_init(unsigned desktop_id);
int tavro_platform_sqlite_device_types_init(unsigned desktop_id);

/* create_time/update_time: decimal epoch seconds, or null for now (both
 * or neither). */
TavroRuleDbResult tavro_device_rule_db_set_rule(sqlite3 *db, const char *key, const char *type_key,
                                                const char *rule_name, const char *config, int type,
                                                const char *create_time, const char *update_time);
TavroRuleDbResult tavro_device_rule_db_delete_rule(sqlite3 *db, const char *key);
TavroRuleDbResult tavro_device_rule_db_touch_marker(sqlite3 *db);
/* *time: "0000000000000" for a fresh marker, else "%lld000" (g_free). */
TavroRuleDbResult tavro_device_rule_db_init_marker(sqlite3 *db, char **time);
TavroRuleDbResult tavro_device_rule_db_get_config(sqlite3 *db, const char *key, char **config);
TavroRuleDbResult tavro_device_rule_db_set_type(sqlite3 *db, const char *key, const char *type_key);

struct TavroDeviceRule {
    std::string vid;       /* key part before "_" */
    std::string pid;       /* part after "_", empty for the marker */
    bool has_pid = false;
    std::string type_key, rule_name, config;
    int type = 0;
    std::string create_time, update_time; /* milliseconds, "%lld000" */
};
TavroRuleDbResult tavro_device_rule_db_list_rules(sqlite3 *db, std::vector<TavroDeviceRule> *rules);

/* Controller-side look-ups of one device key. */
TavroRuleDbResult tavro_device_rule_db_count_rules(sqlite3 *db, const char *key, int *count);
/* Calls row(key, type key, config) for every rule row of the key. */
TavroRuleDbResult tavro_device_rule_db_select_rules(
    sqlite3 *db, const char *key, void (*row)(const char *key, const char *type_key, const char *config, void *data),
    void *data);
TavroRuleDbResult tavro_device_rule_db_count_types(sqlite3 *db, const char *key, int *count);
/* The type row of a key with the hours since its UPDATETIME (type_key
 * g_free, null when the column is empty). */
TavroRuleDbResult tavro_device_rule_db_select_type(sqlite3 *db, const char *key, char **type_key, double *hours);

/* Request work that needs no client context. */

/* One rule object of "device-rule" / "device-rules-update" (default type 2
 * local or 1 public). Objects without the needed members are skipped (0). */
TavroRuleDbResult tavro_device_rule_apply_json(sqlite3 *db, const cJSON *rule, int default_type);
/* {"usbLocalRuleList": [...], "usbPublicRuleList": [...]}; the marker row
 * is in neither. */
cJSON *tavro_device_rules_split_json(const std::vector<TavroDeviceRule> &rules);
/* Rule entries as sent to the agent (every row, with "type"). */
cJSON *tavro_device_rules_to_json(const std::vector<TavroDeviceRule> &rules, bool with_type);
/* Reads the rule file at path (replaces every rule by its "usbRuleList").
 * The file is opened without following links and taken only when it is a
 * regular file owned by this user or root and not writable by group or
 * others; otherwise nothing changes. Returns FALSE when nothing was
 * loaded. */
gboolean tavro_device_rule_load_file(sqlite3 *db, const char *path);
/* Stores the device types of a type-query answer {"data": [{vid, pid,
 * type}...]}. */
void tavro_device_types_store_response(sqlite3 *db, const cJSON *response);
