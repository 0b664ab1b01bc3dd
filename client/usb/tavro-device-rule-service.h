/* The device-rule service: one thread a client context,
 * "spilte_device_rule_thread", that owns every write to the context's
 * device-rule database and answers the rule commands of the front end.
 *
 * Threads: tavro_sqlite_request may be called from any thread (the queue is
 * thread-safe); requests sent while no service runs are freed at once.
 * tavro_sqlite_device_rule_init runs at connect-done (the session's loop
 * thread), tavro_sqlite_device_rule_finalize when the context is released;
 * it queues the stop request and joins the thread. The table of running
 * services is guarded by one lock (services_lock in the source). Replies
 * and events leave from the service thread through the event sink. */
#pragma once

#include <cjson/cJSON.h>

#include "tavro-types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TAVRO_SQLITE_RULE = 1,
    TAVRO_SQLITE_RULES_UPDATE = 2,
    TAVRO_SQLITE_GET_RULES = 3,
    TAVRO_SQLITE_START = 4,
    TAVRO_SQLITE_RULE_CONFIG = 5,
    TAVRO_SQLITE_READ_FILE = 7,
    TAVRO_SQLITE_DEVICE_TYPES = 8,
    TAVRO_SQLITE_STOP = 9,
};

/* Request 5's answer: the device key and its configuration (owned by the
 * callback, null when the rule has none). */
typedef void (*TavroSqliteConfigCallback)(const char *key, char *config, void *data);

/* One request to the device-rule service; the queue owns it. */
typedef struct TavroSqliteRequest {
    int type;      /* TAVRO_SQLITE_* */
    cJSON *json;   /* owned */
    char *text;    /* owned; the command id for request 3 */
    int retry;
    TavroSqliteConfigCallback callback; /* request 5 */
    void *callback_data;
} TavroSqliteRequest;

void tavro_sqlite_request(TavroContext *context, TavroSqliteRequest *request);
void tavro_sqlite_request_free(TavroSqliteRequest *request);

void tavro_sqlite_device_rule_init(TavroContext *context);
void tavro_sqlite_device_rule_finalize(TavroContext *context);

/* The rule file request 7 reads; tests point it elsewhere (null restores
 * "/tmp/usb_device_rule"). */
void tavro_sqlite_set_rule_file_path(const char *path);

/* Emits "http-request" asking the server for the types of the devices in
 * the JSON array text. */
void tavro_usbredir_send_devicetype_query(TavroContext *context, const char *devices_json);

#ifdef __cplusplus
}
#endif
