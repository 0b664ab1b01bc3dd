/*
 * Builds the JSON envelope of an event and hands the printed text to the event sink. The builders
 * bring a cJSON argument, or a list of numbers that becomes one; its printed size is estimated
 * first, and an argument over the bound is refused before any text is made. Ownership of the
 * argument moves along this path, and each exit frees it. The size helpers must agree with the way
 * cJSON escapes strings.
 */
#include "tavro-events.h"

#include <string.h>

#include <glib.h>

#include "tavro-context.h"
#include "tavro-event-sink.h"
#include "tavro-events-build.h"

char *tavro_event_print(const char *context_text, const char *id, const char *name, cJSON *arg)
{
    cJSON *event = cJSON_CreateObject();
    cJSON_AddNumberToObject(event, "type", 101);
    cJSON_AddStringToObject(event, "channelName", "tavro");
    cJSON_AddStringToObject(event, "name", name);
    if (id != NULL)
        cJSON_AddStringToObject(event, "id", id);
    // The event takes over arg here, so deleting the event frees both, also when printing fails.
    if (arg != NULL)
        cJSON_AddItemToObject(event, "arg", arg);
    cJSON_AddStringToObject(event, "context", context_text);
    char *text = cJSON_PrintUnformatted(event);
    cJSON_Delete(event);
    return text;
}

size_t tavro_event_escaped_size(const char *text, size_t size)
{
    size_t printed = size;
    for (size_t i = 0; i < size; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            printed += 1;
        else if (c < 32)
            printed += 5;
    }
    return printed;
}

size_t tavro_event_printed_size(const cJSON *item)
{
    /* The widest number the printer writes ("%1.17g") and a literal. */
    constexpr size_t kNumber = 32;
    if (item == NULL)
        return 0;
    // The 2 is for the quotes; a missing string counts as the 4 letters of null.
    if (cJSON_IsString(item) || cJSON_IsRaw(item))
        return item->valuestring != NULL ? tavro_event_escaped_size(item->valuestring, strlen(item->valuestring)) + 2 : 4;
    if (cJSON_IsObject(item) || cJSON_IsArray(item)) {
        size_t printed = 2;
        for (const cJSON *child = item->child; child != NULL; child = child->next) {
            // An upper bound: {"a":1} counts 2 + 32 + 1 + 1 + 3 = 39 for 7 printed bytes.
            printed += tavro_event_printed_size(child) + 1;
            if (cJSON_IsObject(item) && child->string != NULL)
                printed += tavro_event_escaped_size(child->string, strlen(child->string)) + 3;
        }
        return printed;
    }
    return kNumber;
}

void tavro_notify_event(TavroContext *context, const char *id, const char *name, cJSON *arg)
{
    if (context == NULL) {
        cJSON_Delete(arg);
        return;
    }
    size_t printed = tavro_event_printed_size(arg);
    if (printed > kEventMaxTextBytes) {
        g_warning("[tavro] event %s would print %zu bytes, over the bound of %zu: refused", name, printed,
                  kEventMaxTextBytes);
        cJSON_Delete(arg);
        // A refused event is counted by the sink.
        tavro_event_sink_drop(context);
        return;
    }

    char context_text[TAVRO_CONTEXT_TEXT_SIZE];
    char *text = tavro_event_print(tavro_context_to_string(context, context_text), id, name, arg);
    if (text != NULL)
        tavro_event_sink_emit(context, text);
    else
        g_warning("[tavro] event %s could not be printed", name);
    // Frees the printed text once the sink call has returned.
    cJSON_free(text);
}

cJSON *tavro_event_numbers(std::initializer_list<TavroEventNumber> fields)
{
    cJSON *object = cJSON_CreateObject();
    for (const TavroEventNumber &field : fields)
        cJSON_AddNumberToObject(object, field.key, field.value);
    return object;
}

void tavro_notify_numbers(TavroContext *context, const char *name,
                          std::initializer_list<TavroEventNumber> fields)
{
    if (context == NULL)
        return;
    tavro_notify_event(context, NULL, name, tavro_event_numbers(fields));
}

cJSON *tavro_event_parse(const char *json)
{
    return json != NULL ? cJSON_Parse(json) : NULL;
}
