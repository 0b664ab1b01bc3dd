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
/* Parses a JSON text; NULL when there is none or it does not parse. */
cJSON *tavro_event_parse(const char *json);
