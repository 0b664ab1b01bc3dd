/* Input commands: keys through the key tables, mouse events to the display
 * glue, general input texts to the inputs channel, and in virtual-app mode
 * JSON input messages to the guest agent. */
#include "tavro-input.h"

#include <atomic>

#include <glib.h>

#include "tavro-context.h"
#include "tavro-input-glue.h"
#include "tavro-inputs-channel.h"
#include "tavro-key-maps.h"
#include "tavro-guest.h"
#include "tavro-usb-manager.h"
#include "tavro-platform-linux.h"
#include "tavro-session.h"
#include "tavro-stat.h"

namespace {

/* The mask last sent to the guest agent in virtual-app mode. */
std::atomic<guint32> g_vapp_button_mask{0};

/* Prints and sends one agent input message {"type":105,"data":{"type":t,"data":d}}. */
void send_agent_input(TavroContext *context, int type, cJSON *data)
{
    // Takes over data: it becomes part of inner, inner part of root, and deleting root frees all
    // three. Callers must not delete it themselves.
    cJSON *inner = cJSON_CreateObject();
    cJSON_AddNumberToObject(inner, "type", type);
    cJSON_AddItemToObject(inner, "data", data);
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "type", 105);
    cJSON_AddItemToObject(root, "data", inner);
    char *text = cJSON_Print(root);
    // Printing gives NULL when memory runs out; nothing is sent then, but the tree is still
    // deleted.
    if (text)
        tavro_send_agent_msg_filter(context, text);
    cJSON_free(text);
    cJSON_Delete(root);
}

/* Sends a JSON tree as one general input text. */
void send_general(TavroChannel *inputs, cJSON *tree, bool formatted, const char *log_format)
{
    // Only the printed text is freed here; the tree stays with the caller.
    char *text = formatted ? cJSON_Print(tree) : cJSON_PrintUnformatted(tree);
    if (!text)
        return;
    // The format must take exactly one string.
    if (log_format)
        g_debug(log_format, text);
    tavro_inputs_channel_inputs_general(inputs, text);
    cJSON_free(text);
}

} // namespace

// The order matters: side keys are filtered first, then a click is counted, and only then is the
// route chosen, so a filtered button reaches neither route and a click is counted on both.
void tavro_system_input(TavroContext *context, int type, int x, int y, int button, int display_id)
{
    if (!context)
        return;
    g_debug("[tavro] [debug] tavro_system_input context = %p type = %d x = %d y = %d button = %d display = %d",
            static_cast<void *>(context), type, x, y, button, display_id);
    /* The side keys of a redirected side-key mouse already reach the guest
     * through the redirected device. */
    auto *strategy = static_cast<TavroDeviceStrategy *>(context->device_strategy);
    if (strategy && strategy->lenovo_mouse_flag && (button == 6 || button == 7)) {
        g_info("lenovo mouse(1ea7:0066) flag is true and button is %d, cancel sending side key", button);
        return;
    }
    // Counting on the release of button 1 makes a press and release pair one click.
    if (type == 2 && button == 1) {
        if (TavroStat *stat = tavro_context_ref_stat(context)) {
            tavro_stat_record_click(stat, x, y);
            tavro_stat_unref(stat);
        }
    }
    // Virtual-app mode uses the agent only with session mode 0; otherwise the event takes the
    // inputs channel like a normal desktop's.
    if (context->vapp_mode && context->session_mode == 0) {
        // Pressing button 1 gives 1 << 1 = 2, motion repeats 2, and release gives 0. A new press
        // replaces the mask instead of adding to it: button 2 pressed while 1 is held gives 4.
        // Here button 1 is bit 1, unlike button_state in the input state, where it is bit 0.
        guint32 mask = type == 2 ? 0u : type == 1 ? g_vapp_button_mask.load() : 1u << (button % 32);
        g_vapp_button_mask = mask;
        cJSON *data = cJSON_CreateObject();
        cJSON_AddNumberToObject(data, "x", x);
        cJSON_AddNumberToObject(data, "y", y);
        cJSON_AddNumberToObject(data, "button", mask);
        cJSON_AddNumberToObject(data, "display_id", display_id);
        send_agent_input(context, 209, data);
        return;
    }
    TavroMouseEvent event = {static_cast<float>(x), static_cast<float>(y), button, type, display_id};
    tavro_display_handle_mouse_event(context, &event);
}

void tavro_system_key_input(TavroContext *context, int type, int key)
{
    if (!tavro_context_valid(context))
        return;
    // Keeps the low 16 bits, the same part that tavro_display_handle_system_key tests.
    int down = static_cast<guint16>(type);
    if (context->vapp_mode) {
        // The range check must come before the lookup, since the key is the table index.
        if (key < 0 || key >= TAVRO_KEYSYM_TABLE_SIZE) {
            g_warning("[TAVRO] handle system key ,but key code is invalid,key code:%d", key);
            return;
        }
        guint scan = tavro_key_map_keysym(key);
        // With another session mode the key takes the inputs channel, but its scan code still
        // comes from the keysym table.
        if (context->session_mode != 0) {
            tavro_display_handle_system_key(context, down, static_cast<int>(scan));
            return;
        }
        cJSON *data = cJSON_CreateObject();
        cJSON_AddNumberToObject(data, "type", down);
        cJSON_AddNumberToObject(data, "scancode", scan);
        send_agent_input(context, 208, data);
        return;
    }
    if (context->qt_mode) {
        // The table is built at the first key and kept in the context for later ones.
        if (!context->qt_key_table)
            context->qt_key_table = tavro_qt_key_table_new();
        guint scan = 0;
        // A key missing from the table is passed on as its own scan code: an unlisted 57 is sent
        // as 57. Codes of 512 and above are later refused by the key state check.
        if (!tavro_qt_key_table_lookup(context->qt_key_table, static_cast<guint>(key), &scan)) {
            g_info("[tavro] context->qtMode %x not found", key);
            scan = static_cast<guint>(key);
        }
        tavro_display_handle_system_key(context, down, static_cast<int>(scan));
        return;
    }
    // Outside the virtual-app and Qt modes the key indexes the VK table, which has its own size.
    if (key < 0 || key >= TAVRO_VK_TABLE_SIZE) {
        g_warning("[TAVRO] handle system key ,but key code is invalid,key code:%d", key);
        return;
    }
    tavro_display_handle_system_key(context, down, static_cast<int>(tavro_key_map_vk(key)));
}

// Needs raw input switched on, a display and an inputs channel; without any of them the event is
// dropped.
void tavro_system_mouse_raw_input(TavroContext *context, int btn_flag, int btn_data, int dx, int dy, int x, int y)
{
    if (!context || !tavro_context_get_raw_input(context) || !tavro_context_get_display(context))
        return;
    g_autoptr(TavroChannel) inputs = tavro_context_inputs_channel(context);
    if (!inputs)
        return;
    // The order is deltas, position, button flag, button data. A move of 3 and -2 to (100, 50)
    // with no button gives "#3#-2#100#50#0#0#0#".
    char *raw = g_strdup_printf("#%d#%d#%d#%d#%d#%d#0#", dx, dy, x, y, btn_flag, btn_data);
    cJSON *data = cJSON_CreateObject();
    // cJSON copies the string, so raw is freed separately at the end.
    cJSON_AddStringToObject(data, "raw", raw);
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "type", 2);
    cJSON_AddItemToObject(root, "data", data);
    send_general(inputs, root, true, "[tavro] tavro_system_mouse_raw_input = %s");
    cJSON_Delete(root);
    g_free(raw);
}

void tavro_system_touch_input(TavroContext *context, cJSON *items)
{
    // The array test also rejects NULL, and an empty array sends nothing.
    if (!context || !tavro_context_get_display(context) || !cJSON_IsArray(items) || cJSON_GetArraySize(items) < 1)
        return;
    g_autoptr(TavroChannel) inputs = tavro_context_inputs_channel(context);
    if (!inputs)
        return;
    cJSON *root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "type", 1);
    // A deep copy, because items stays with the caller and deleting root would otherwise free it.
    cJSON_AddItemToObject(root, "data", cJSON_Duplicate(items, 1));
    send_general(inputs, root, true, NULL);
    cJSON_Delete(root);
}

void tavro_system_general_input(TavroContext *context, cJSON *arg)
{
    if (!context || !tavro_context_get_display(context) || !arg)
        return;
    g_autoptr(TavroChannel) inputs = tavro_context_inputs_channel(context);
    // The tree goes out as given, printed compactly and without the "type" and "data" wrapper that
    // touch and raw input add.
    if (inputs)
        send_general(inputs, arg, false, NULL);
}

void tavro_system_key_hook(TavroContext *context, int enabled)
{
    if (!context)
        return;
    g_info("[tavro] tavro_system_key_hook enabled = %d", enabled);
    // The locks are synced before the hook is switched on, so the guest has the local lock state
    // before hooked keys arrive. Switching it off syncs nothing.
    if (enabled)
        sync_keyboard_lock_modifiers(context);
    tavro_platform_key_hook(context, enabled);
}
