/* The front end's hidden debug panel: the switches that make the server,
 * the guest agent and the client report why a desktop looks frozen. The
 * switch states live on the main channel; the server's debug text in the
 * settings table. Runs on the front end's command thread. */
#include "tavro-tuning.h"

#include "tavro-context.h"
#include "tavro-display.h"
#include "tavro-events.h"
#include "tavro-main-channel.h"
#include "tavro-guest.h"
#include "tavro-settings.h"

namespace {

/* The main channel with a reference the caller drops, or NULL. */
TavroChannel *main_channel_of(TavroContext *context)
{
    TavroDisplay *display = tavro_context_get_display(context);
    return display ? tavro_display_get_main_channel(display) : NULL;
}

// Appends one on/off entry, for example
// {"name":"FpsSwitch","tips":"","uiComponentsType":"button","type":"bool","range":[true,false],"defaultValue":false,"status":"1"}.
// defaultValue carries the current state here, and the same key carries the wanted state when the
// panel sends the entry back to apply_button.
void add_button(cJSON *options, const char *name, bool value)
{
    cJSON *item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "name", name);
    cJSON_AddStringToObject(item, "tips", "");
    cJSON_AddStringToObject(item, "uiComponentsType", "button");
    cJSON_AddStringToObject(item, "type", "bool");
    cJSON *range = cJSON_AddArrayToObject(item, "range");
    cJSON_AddItemToArray(range, cJSON_CreateTrue());
    cJSON_AddItemToArray(range, cJSON_CreateFalse());
    cJSON_AddBoolToObject(item, "defaultValue", value);
    cJSON_AddStringToObject(item, "status", "1");
    // The array takes ownership of the item, so it is not deleted here.
    cJSON_AddItemToArray(options, item);
}

// Answers in place: the buttons are added to the caller's object. Without a main channel, or when
// the server lacks the debug capability, "debugOptions" is still an array but gains no entries.
void list_options(TavroContext *context, cJSON *object)
{
    cJSON *options = cJSON_GetObjectItemCaseSensitive(object, "debugOptions");
    if (!cJSON_IsArray(options)) {
        // cJSON allows duplicate keys and a lookup returns the first match, so a value of the
        // wrong type has to go before the array is added. An existing array is kept and appended
        // to.
        cJSON_DeleteItemFromObjectCaseSensitive(object, "debugOptions");
        options = cJSON_AddArrayToObject(object, "debugOptions");
    }
    g_autoptr(TavroChannel) main = main_channel_of(context);
    if (main == NULL || !tavro_channel_test_capability(main, TAVRO_MAIN_CAP_DEBUG_OPTIONS))
        return;
    add_button(options, "DebugSwitchAll", tavro_main_channel_get_debug_switch(main, TAVRO_DEBUG_SWITCH_ALL));
    add_button(options, "DebugSwitch1", tavro_main_channel_get_debug_switch(main, TAVRO_DEBUG_SWITCH_1));
    add_button(options, "DebugSwitch2", tavro_main_channel_get_debug_switch(main, TAVRO_DEBUG_SWITCH_2));
    // FpsSwitch has no stored state: it acts once when pressed, so it is listed as off each time.
    add_button(options, "FpsSwitch", false);
}

// Does nothing without a main channel, which lets run_button call it untested. The four numbers go
// to the server as given; the last two arguments are the same for every switch.
void send_options(TavroChannel *main, guint32 a, guint32 b, guint32 c, guint32 d)
{
    if (main != NULL)
        tavro_main_channel_debug_options_setting(main, a, b, c, d, 0, NULL);
}

void log_outcome(const char *name, bool on)
{
    if (on)
        g_info("DebugOpts Executing action for %s with non-zero defaultValue.\n", name);
    else
        g_info("DebugOpts Executing action for %s with defaultValue 0.\n", name);
}

/* The server's last debug text, shown in the panel. */
void show_display_text(TavroContext *context)
{
    // Builds {"debugPanelDisplaying":{"displayText":{"debug-info":...}}}. If the setting is unset
    // or does not parse as JSON, displayText stays an empty object and the panel is still sent.
    cJSON *panel = cJSON_CreateObject();
    cJSON *displaying = cJSON_AddObjectToObject(panel, "debugPanelDisplaying");
    cJSON *text = cJSON_AddObjectToObject(displaying, "displayText");
    const char *value = tavro_setting_get(TAVRO_DEBUG_DISPLAY_SETTING);
    cJSON *info = value ? cJSON_Parse(value) : NULL;
    // Ownership of info moves into the panel's tree, so it needs no delete of its own.
    if (info != NULL)
        cJSON_AddItemToObject(text, "debug-info", info);
    char *printed = cJSON_PrintUnformatted(panel);
    g_info("DebugOpts tavro_notify_display_text %s\n", printed ? printed : "");
    cJSON_free(printed);
    tavro_notify_tavro_debug_display(context, panel);
}

// Matches the button by name; an unknown name is only logged. The two server switches send their
// request first and then record the state on the main channel, where list_options reads it the
// next time the panel is filled.
void run_button(TavroContext *context, const char *name, bool on)
{
    g_autoptr(TavroChannel) main = main_channel_of(context);
    if (g_str_equal(name, "DebugSwitchAll")) {
        // The bool becomes the third number: on sends 0, 1, 1, 0 and off sends 0, 1, 0, 0.
        send_options(main, 0, 1, on, 0);
        log_outcome(name, on);
        if (main != NULL)
            tavro_main_channel_set_debug_switch(main, TAVRO_DEBUG_SWITCH_ALL, on);
    } else if (g_str_equal(name, "DebugSwitch1")) {
        g_info("DebugOpts Executing action for DebugSwitch1.\n");
        send_options(main, 1, 2, on, 0);
        log_outcome(name, on);
        if (main != NULL)
            tavro_main_channel_set_debug_switch(main, TAVRO_DEBUG_SWITCH_1, on);
    } else if (g_str_equal(name, "DebugSwitch2")) {
        g_info("DebugOpts Executing action for DebugSwitch2.\n");
        // This switch goes to the guest agent rather than the server. The agent message is
        // therefore sent even without a main channel; only the stored state is skipped.
        if (main != NULL)
            tavro_main_channel_set_debug_switch(main, TAVRO_DEBUG_SWITCH_2, on);
        char text[64];
        // The longest result, with "false", is 36 characters plus the terminator, so it fits the
        // buffer. A longer message would be cut by g_snprintf and reach the agent as broken JSON.
        g_snprintf(text, sizeof text, "{\"type\":136,\"data\":{\"switch\":%s}}", on ? "true" : "false");
        tavro_send_agent_msg_filter(context, text);
        g_info("[Stuck_Detection] send program switch msg to agent: %s", text);
    } else if (g_str_equal(name, "FpsSwitch")) {
        g_info("DebugOpts Executing action for FpsSwitch.\n");
        // Switching off sends nothing. Switching on sends two requests and then shows whatever
        // text the settings table holds at that moment; nothing here waits for the server's
        // answer.
        if (on) {
            send_options(main, 3, 2, 1, 2);
            send_options(main, 2, 2, 1, 0);
            show_display_text(context);
        }
        log_outcome(name, on);
    } else {
        g_info("DebugOpts Executing default action for button: %s.\n", name);
    }
}

/* true or a non-zero number is on; anything else is off. */
bool state_of(const cJSON *value)
{
    if (cJSON_IsBool(value))
        return cJSON_IsTrue(value);
    // Testing valuedouble keeps fractions on: 0.5 would be truncated to 0 in valueint. A missing
    // value is neither bool nor number and so counts as off.
    return cJSON_IsNumber(value) && value->valuedouble != 0;
}

void apply_button(TavroContext *context, const cJSON *item)
{
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(item, "name");
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(item, "defaultValue");
    // The log text knows only booleans, while state_of also takes numbers: a defaultValue of 1 is
    // logged as "unknown" but still switches the button on.
    const char *shown = cJSON_IsBool(value) ? (cJSON_IsTrue(value) ? "true" : "false") : "unknown";
    g_info("DebugOpts Button Name: %s, Default Value: %s", cJSON_IsString(name) ? name->valuestring : "unknown",
           shown);
    if (!cJSON_IsString(name) || name->valuestring == NULL)
        return;
    g_info("DebugOpts Button Name: %s\n", name->valuestring);
    run_button(context, name->valuestring, state_of(value));
}

// Only logs the range. A bound that is missing or not a number falls back to 0 or 100, so [10] is
// reported as 10 to 100.
void apply_sliding_list(const cJSON *item)
{
    const cJSON *range = cJSON_GetObjectItemCaseSensitive(item, "range");
    const cJSON *low = cJSON_IsArray(range) ? cJSON_GetArrayItem(range, 0) : NULL;
    const cJSON *high = cJSON_IsArray(range) ? cJSON_GetArrayItem(range, 1) : NULL;
    g_info("DebugOpts Sliding List Range: %d to %d\n", cJSON_IsNumber(low) ? low->valueint : 0,
           cJSON_IsNumber(high) ? high->valueint : 100);
}

void apply_onclick(const cJSON *item)
{
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(item, "name");
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(item, "defaultValue");
    // Printing the value as JSON lets it be of any type. The result is NULL when the key is absent
    // or printing fails, and cJSON_free accepts that.
    char *printed = value ? cJSON_PrintUnformatted(value) : NULL;
    // The fallback also keeps a NULL away from g_str_equal below when the name is missing or not a
    // string.
    const char *text = cJSON_IsString(name) ? name->valuestring : "unknown";
    g_info("DebugOpts OnClick Name: %s, Value: %s", text, printed ? printed : "unknown");
    cJSON_free(printed);
    if (g_str_equal(text, "OnClickSwitch1"))
        g_info("DebugOpts Executing action for OnClickSwitch1.\n");
}

// Runs the entries in array order, so a name listed twice acts twice and the later state stays. An
// entry without a string component type is skipped silently; an unknown type is logged and the
// loop goes on.
void apply_options(TavroContext *context, const cJSON *object)
{
    const cJSON *options = cJSON_GetObjectItemCaseSensitive(object, "debugOptions");
    if (!cJSON_IsArray(options))
        return;
    const cJSON *item;
    cJSON_ArrayForEach(item, options) {
        const cJSON *kind = cJSON_GetObjectItemCaseSensitive(item, "uiComponentsType");
        if (!cJSON_IsString(kind) || kind->valuestring == NULL)
            continue;
        if (g_str_equal(kind->valuestring, "button"))
            apply_button(context, item);
        else if (g_str_equal(kind->valuestring, "slidingList"))
            apply_sliding_list(item);
        else if (g_str_equal(kind->valuestring, "onclick"))
            apply_onclick(item);
        else
            g_info("DebugOpts Undefined component type %s", kind->valuestring);
    }
}

} // namespace

// Mode 0 fills the object with the current switches, mode 1 carries out the switches found in it,
// and any other mode leaves everything untouched. The object is not freed here in either case.
void tavro_debug_options_handle(TavroContext *context, int mode, cJSON *object)
{
    if (context == NULL || object == NULL)
        return;
    if (mode == 0)
        list_options(context, object);
    else if (mode == 1)
        apply_options(context, object);
}
