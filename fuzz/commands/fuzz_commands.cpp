/* Feeds front-end commands with random JSON arguments to the dispatcher,
 * for one live context.
 *
 * Input: a first line with the command name, then the JSON text of "arg"
 * (left out when it does not parse). A name that is not in the command
 * tables picks one by its bytes; the name "*" sends the rest of the input as
 * a whole command text instead. Every reply and event text must be valid
 * JSON.
 *
 * Left out: "run" (connects to a host), "stop" (tears the context down; it
 * has no arguments), "crash" (crashes on purpose) and "display-resolution"
 * (runs xrandr). */
#include <glib.h>
#include <glib/gstdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "../fuzz-isolation.h"
#include "tavro-context.h"
#include "tavro-event-sink.h"
#include "tavro-js-api.h"
#include "tavro-js-command.h"

namespace {

const char *const kSkipped[] = {"run", "stop", "crash", "display-resolution"};

int check_text(TavroContext *, const char *text)
{
    cJSON *parsed = cJSON_Parse(text);
    if (parsed == nullptr)
        abort(); /* a reply or event that is not JSON */
    cJSON_Delete(parsed);
    return 0;
}

bool skipped(const char *name)
{
    for (const char *s : kSkipped)
        if (strcmp(s, name) == 0)
            return true;
    return false;
}

struct Harness {
    std::vector<const char *> names;
    std::string context;

    Harness()
    {
        tavro::fuzz::isolate_client();
        tavro_set_event_callback(check_text);

        for (const TavroJsCommandTable *table :
             {&tavro_js_session_commands, &tavro_js_input_commands, &tavro_js_device_commands,
              &tavro_js_display_commands, &tavro_js_network_commands}) {
            for (size_t i = 0; i < table->count; i++)
                if (!skipped(table->entries[i].name))
                    names.push_back(table->entries[i].name);
        }
        char text[TAVRO_CONTEXT_TEXT_SIZE];
        context = tavro_context_to_string(tavro_new(), text);
    }

    const char *pick(const std::string &name) const
    {
        size_t sum = 0;
        for (const char *known : names) {
            if (name == known)
                return known;
        }
        for (unsigned char byte : name)
            sum += byte;
        return names[sum % names.size()];
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness harness;
    const char *input = reinterpret_cast<const char *>(data);
    const char *newline = static_cast<const char *>(memchr(input, '\n', size));
    const std::string first(input, newline != nullptr ? newline - input : size);
    const char *rest = newline != nullptr ? newline + 1 : input + size;
    const size_t rest_size = size - (rest - input);
    if (first == "*") {
        tavro_js_api_call(std::string(rest, rest_size).c_str());
        return 0;
    }
    const char *name = harness.pick(first);
    cJSON *command = cJSON_CreateObject();
    cJSON_AddNumberToObject(command, "type", 100);
    cJSON_AddStringToObject(command, "name", name);
    cJSON_AddStringToObject(command, "id", "f");
    cJSON_AddStringToObject(command, "context", harness.context.c_str());
    cJSON *arg = cJSON_ParseWithLength(rest, rest_size);
    if (arg != nullptr)
        cJSON_AddItemToObject(command, "arg", arg);
    char *text = cJSON_PrintUnformatted(command);
    cJSON_Delete(command);
    if (text != nullptr)
        tavro_js_api_call(text);
    cJSON_free(text);
    return 0;
}
