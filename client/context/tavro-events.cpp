#include "tavro-events.h"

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
    if (arg != NULL)
        cJSON_AddItemToObject(event, "arg", arg);
    cJSON_AddStringToObject(event, "context", context_text);
    char *text = cJSON_PrintUnformatted(event);
    cJSON_Delete(event);
    return text;
}

void tavro_notify_event(TavroContext *context, const char *id, const char *name, cJSON *arg)
{
    if (context == NULL) {
        cJSON_Delete(arg);
        return;
    }

    char context_text[TAVRO_CONTEXT_TEXT_SIZE];
    char *text = tavro_event_print(tavro_context_to_string(context, context_text), id, name, arg);
    if (text != NULL)
        tavro_event_sink_emit(context, text);
    else
        g_warning("[tavro] event %s could not be printed", name);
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
