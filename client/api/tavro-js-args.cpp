/*
 * Reads values out of a command's "arg" object and checks their types on the way. The member
 * readers go through item_of, so a missing "arg" and a missing key look the same to them. The
 * require forms add a log line naming the key, while the others stay silent. Texts and arrays are
 * handed out as pointers into the command and live only as long as it does.
 */
#include "tavro-js-command.h"

#include <glib.h>

static const cJSON *item_of(const cJSON *object, const char *key)
{
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, key) : NULL;
}

bool tavro_js_number_int(const cJSON *item, int *out)
{
    if (!cJSON_IsNumber(item))
        return false;
    *out = item->valueint;
    return true;
}

// A number out of range is refused at once: 70000 gives false. A text must be plain decimal
// digits, so "8080" gives 8080, while "", "+80", " 80" and "65536" give false. out is written on
// success only.
bool tavro_js_port(const cJSON *item, uint16_t *out)
{
    int number = 0;
    if (tavro_js_number_int(item, &number)) {
        if (number < 0 || number > 65535)
            return false;
        *out = (uint16_t)number;
        return true;
    }
    guint64 value = 0;
    if (cJSON_IsString(item) &&
        g_ascii_string_to_unsigned(item->valuestring, 10, 0, 65535, &value, NULL)) {
        *out = (uint16_t)value;
        return true;
    }
    return false;
}

// Taken as text because a JSON number is held as a double, which is exact only up to 2^53:
// 9007199254740993 would come back as 9007199254740992.
bool tavro_js_decimal_u64(const cJSON *item, uint64_t *out)
{
    guint64 value = 0;
    if (!cJSON_IsString(item) ||
        !g_ascii_string_to_unsigned(item->valuestring, 10, 0, G_MAXUINT64, &value, NULL))
        return false;
    *out = value;
    return true;
}

static void log_missing(const TavroJsCommand &command, const char *key)
{
    g_info("[tavro] %s: \"%s\" missing or of the wrong type, command ignored", command.name, key);
}

bool TavroJsCommand::require_int(const char *key, int *out) const
{
    if (tavro_js_number_int(item_of(arg, key), out))
        return true;
    log_missing(*this, key);
    return false;
}

// Stops at the first key that fails, so one line is logged and the keys before it are already
// written. Callers must use the values only on true.
bool TavroJsCommand::require_ints(std::initializer_list<std::pair<const char *, int *>> keys) const
{
    for (const auto &key : keys)
        if (!require_int(key.first, key.second))
            return false;
    return true;
}

const char *TavroJsCommand::require_string(const char *key) const
{
    const char *text = string_or_null(key);
    if (text == NULL)
        log_missing(*this, key);
    return text;
}

// Checks presence alone: a value of any JSON type passes, null included.
bool TavroJsCommand::require_present(const char *key) const
{
    if (has(key))
        return true;
    log_missing(*this, key);
    return false;
}

bool TavroJsCommand::has(const char *key) const
{
    return item_of(arg, key) != NULL;
}

int TavroJsCommand::int_or(const char *key, int fallback) const
{
    // A failed read leaves value untouched, so fallback comes back for an absent key and for a
    // wrong type alike.
    int value = fallback;
    return tavro_js_number_int(item_of(arg, key), &value) ? value : fallback;
}

const char *TavroJsCommand::string_or_null(const char *key) const
{
    const cJSON *item = item_of(arg, key);
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

cJSON *TavroJsCommand::array_or_null(const char *key) const
{
    cJSON *item = const_cast<cJSON *>(item_of(arg, key));
    return cJSON_IsArray(item) ? item : NULL;
}

void tavro_js_call_int(TavroJsCommand &command, const char *key,
                       void (*operation)(TavroContext *, int))
{
    int value = 0;
    if (command.require_int(key, &value))
        operation(command.context, value);
}

void tavro_js_call_string(TavroJsCommand &command, const char *key,
                          void (*operation)(TavroContext *, const char *))
{
    const char *text = command.require_string(key);
    if (text != NULL)
        operation(command.context, text);
}
