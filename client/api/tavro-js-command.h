/* One front-end command while it is being routed, and the readers of its
 * "arg" keys. A key of the wrong JSON type counts as absent; numbers are
 * read as the JSON number's integer value (cJSON saturates values outside
 * the int range). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <utility>

#include <cjson/cJSON.h>

#include "tavro-types.h"

struct TavroJsCommand {
    TavroContext *context; /* NULL only for the commands that work without one */
    const char *name;
    const char *id;        /* NULL when the command has none */
    cJSON *arg;            /* the "arg" object, or NULL */
    cJSON *data;           /* the reply's "data" object */
    bool reply;            /* false: the command answers by itself or not at all */

    /* Required keys: false (with a log line naming the key) when absent. */
    bool require_int(const char *key, int *out) const;
    bool require_ints(std::initializer_list<std::pair<const char *, int *>> keys) const;
    const char *require_string(const char *key) const;
    bool require_present(const char *key) const;

    /* Optional keys. */
    bool has(const char *key) const;
    int int_or(const char *key, int fallback) const;
    const char *string_or_null(const char *key) const;
    cJSON *array_or_null(const char *key) const;
};

typedef void (*TavroJsHandler)(TavroJsCommand &command);

struct TavroJsCommandEntry {
    const char *name;
    TavroJsHandler handler;
};

/* Command tables, one per area of features. */
struct TavroJsCommandTable {
    const TavroJsCommandEntry *entries;
    size_t count;
};

extern const TavroJsCommandTable tavro_js_input_commands;
extern const TavroJsCommandTable tavro_js_device_commands;
extern const TavroJsCommandTable tavro_js_display_commands;
extern const TavroJsCommandTable tavro_js_network_commands;
extern const TavroJsCommandTable tavro_js_session_commands;

/* Integer value of a JSON number item; false for anything else. */
bool tavro_js_number_int(const cJSON *item, int *out);
/* A port given as a number or a decimal text, 0 to 65535. */
bool tavro_js_port(const cJSON *item, uint16_t *out);
/* An unsigned 64-bit value given as a decimal text. */
bool tavro_js_decimal_u64(const cJSON *item, uint64_t *out);

/* Handlers that pass one required key on to an operation of the context. */
void tavro_js_call_int(TavroJsCommand &command, const char *key,
                       void (*operation)(TavroContext *, int));
void tavro_js_call_string(TavroJsCommand &command, const char *key,
                          void (*operation)(TavroContext *, const char *));

#define TAVRO_JS_TABLE(entries) {entries, sizeof(entries) / sizeof((entries)[0])}
