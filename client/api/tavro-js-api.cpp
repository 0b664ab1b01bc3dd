/*
 * Turns a command text of the front end into a handler call and a reply. The text is parsed and
 * its type checked first; then, under the lock, its context is looked up, the handler is found by
 * name in a map built from the command tables, and the reply goes to the event sink. The parsed
 * command is deleted on each way out, so nothing taken from it outlives the call.
 */
#include "tavro-js-api.h"

#include <string.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

#include "tavro-context.h"
#include "tavro-event-sink.h"
#include "tavro-js-command.h"

/* Commands may also come from the library's own threads (self-test, cloud
 * printing); routing one at a time keeps the handlers' JS-thread
 * assumptions true. */
static std::recursive_mutex dispatch_lock;

using HandlerMap = std::unordered_map<std::string_view, TavroJsHandler>;

static const HandlerMap &handler_map()
{
    // Built on the first lookup. The keys are views of the names in the tables, so those texts
    // must stay in place as long as the process runs. emplace keeps the entry already there, so a
    // name listed in two tables goes to the table named earlier here.
    static const HandlerMap map = [] {
        HandlerMap built;
        for (const TavroJsCommandTable *table :
             {&tavro_js_session_commands, &tavro_js_input_commands, &tavro_js_device_commands,
              &tavro_js_display_commands, &tavro_js_network_commands}) {
            for (size_t i = 0; i < table->count; i++)
                built.emplace(table->entries[i].name, table->entries[i].handler);
        }
        return built;
    }();
    return map;
}

void tavro_js_api_reply(TavroContext *context, const char *id, cJSON *data, gboolean success)
{
    (void)success;
    cJSON *reply = cJSON_CreateObject();
    cJSON_AddNumberToObject(reply, "type", 201);
    if (id != NULL)
        cJSON_AddStringToObject(reply, "id", id);
    if (data != NULL)
        cJSON_AddItemToObject(reply, "data", data);

    // Printing gives NULL when memory runs out; no reply is sent then, but the reply object, and
    // data with it, is still freed.
    char *text = cJSON_PrintUnformatted(reply);
    if (text != NULL)
        tavro_event_sink_emit(context, text);
    cJSON_free(text);
    cJSON_Delete(reply);
}

static const char *string_item(const cJSON *command, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(command, key);
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

static bool works_without_context(const char *name)
{
    return strcmp(name, "run") == 0 || strcmp(name, "key-hook") == 0 ||
           strcmp(name, "echo-heart") == 0;
}

void internal_tavro_js_api_call(cJSON *command)
{
    const char *name = string_item(command, "name");
    if (name == NULL)
        name = "";
    const char *context_text = string_item(command, "context");
    cJSON *arg = cJSON_GetObjectItemCaseSensitive(command, "arg");

    g_autoptr(TavroContext) context = context_text != NULL ? tavro_context_ref_from_string(context_text) : NULL;
    if (context == NULL) {
        if (context_text == NULL)
            g_info("[tavro] internal_tavro_js_api_call without context, name = %s", name);
        // A command that needs a context and has none ends here without a reply, even when it
        // carries an id.
        if (!works_without_context(name)) {
            g_info("[tavro] context == NULL, tavro_js_api_call, name = %s", name);
            cJSON_Delete(command);
            return;
        }
    }

    // name, id and arg point into command, so a handler that needs them after it returns must copy
    // them.
    TavroJsCommand cmd = {};
    cmd.context = context;
    cmd.name = name;
    cmd.id = string_item(command, "id");
    cmd.arg = cJSON_IsObject(arg) ? arg : NULL;
    cmd.data = cJSON_CreateObject();
    cmd.reply = true;

    const HandlerMap &map = handler_map();
    auto found = map.find(name);
    // An unknown name runs nothing and is still answered, with an empty "data" object.
    if (found != map.end())
        found->second(cmd);

    if (cmd.reply)
        tavro_js_api_reply(context, cmd.id, cmd.data, TRUE);
    else
        cJSON_Delete(cmd.data);
    // Deleted last, because the reply reads cmd.id, which lies inside command.
    cJSON_Delete(command);
}

char *tavro_js_api_call(const char *text)
{
    if (text == NULL)
        return NULL;
    cJSON *command = cJSON_Parse(text);
    if (command == NULL)
        return NULL;

    const cJSON *type = cJSON_GetObjectItemCaseSensitive(command, "type");
    if (!cJSON_IsNumber(type) || (type->valueint != 100 && type->valueint != 101)) {
        cJSON_Delete(command);
        return NULL;
    }

    std::lock_guard<std::recursive_mutex> guard(dispatch_lock);
    internal_tavro_js_api_call(command);
    return NULL;
}
