/* Small helpers shared by the event builders. */
#pragma once

#include <initializer_list>

#include <cjson/cJSON.h>

#include "tavro-types.h"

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
