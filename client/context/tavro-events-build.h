/* Small helpers shared by the event builders. */
#pragma once

#include <stddef.h>

#include <initializer_list>

#include <cjson/cJSON.h>

#include "tavro-types.h"

/* One event's printed text, at most, in bytes: far under the longest
 * string the front end's engine can make (about 537 M characters), so that
 * every text that is printed can be delivered. An event that would print
 * longer is refused before it is printed: logged, and counted with the
 * front end as dropped. */
constexpr size_t kEventMaxTextBytes = 256u * 1024 * 1024;

struct TavroEventNumber {
    const char *key;
    double value;
};

/* An object of numbers, keys in the given order. */
cJSON *tavro_event_numbers(std::initializer_list<TavroEventNumber> fields);
/* Sends event name with an object of numbers as its arg. */
void tavro_notify_numbers(TavroContext *context, const char *name,
                          std::initializer_list<TavroEventNumber> fields);
/* The text of event name for the context whose text is given, as every
 * event is printed (id may be NULL; arg, which may be NULL, is taken);
 * NULL when it cannot be printed. Free it with cJSON_free. */
char *tavro_event_print(const char *context_text, const char *id, const char *name, cJSON *arg);
/* Parses a JSON text; NULL when there is none or it does not parse. */
cJSON *tavro_event_parse(const char *json);

/* Bytes that size bytes of text take inside a printed JSON string (quotes,
 * backslashes and control bytes escaped as the printer escapes them). */
size_t tavro_event_escaped_size(const char *text, size_t size);
/* Bytes that arg prints as, at most. */
size_t tavro_event_printed_size(const cJSON *arg);
