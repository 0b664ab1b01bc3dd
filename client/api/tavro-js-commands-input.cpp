/* Commands for input, clipboard, guest-agent texts and file transfer. */
#include <string.h>

#include <vector>

#include <glib.h>

#include "tavro-context.h"
#include "tavro-js-command.h"
#include "tavro-input.h"
#include "tavro-clipboard.h"
#include "tavro-camera-glue.h"
#include "tavro-guest.h"
#include "tavro-samba.h"
#include "tavro-platform-linux.h"
#include "tavro-usb-manager.h"

// Turns named front-end commands into calls on the input, clipboard, guest-agent, file-transfer
// and share functions. The table at the end pairs each command name with a static handler, which
// reads its arguments from c.arg through the TavroJsCommand helpers and passes them on. Where a
// handler asks for a required argument and does not get it, it returns before its call, so no
// command is carried out with half its values. The handlers keep no state between calls.
static void mouse_input(TavroJsCommand &c)
{
    int type = 0, x = 0, y = 0, button = 0;
    if (c.require_ints({{"type", &type}, {"x", &x}, {"y", &y}, {"button", &button}}))
        tavro_system_input(c.context, type, x, y, button, c.int_or("display_id", 0));
}

static void mouse_raw_input(TavroJsCommand &c)
{
    int flag = 0, data = 0, dx = 0, dy = 0, x = 0, y = 0;
    if (c.require_ints({{"btn_flag", &flag},
                        {"btn_data", &data},
                        {"dx", &dx},
                        {"dy", &dy},
                        {"x", &x},
                        {"y", &y}}))
        tavro_system_mouse_raw_input(c.context, flag, data, dx, dy, x, y);
}

static void touch_input(TavroJsCommand &c)
{
    tavro_system_touch_input(c.context, c.array_or_null("items"));
}

static void general_input(TavroJsCommand &c)
{
    // The whole argument object goes on; no field of it is checked here.
    tavro_system_general_input(c.context, c.arg);
}

static void key_input(TavroJsCommand &c)
{
    int type = 0, key = 0;
    if (c.require_ints({{"type", &type}, {"key", &key}}))
        tavro_system_key_input(c.context, type, key);
}

static void key_hook(TavroJsCommand &c)
{
    int enabled = 0;
    // The context is tested here because two calls follow with it, and neither may run without
    // one.
    if (!c.require_int("enabled", &enabled) || c.context == NULL)
        return;
    // Runs before the hook changes, and for enabled 0 as well as for any other value.
    tavro_clipboard_copy_image(c.context);
    tavro_system_key_hook(c.context, enabled);
}

static void clipboard_change(TavroJsCommand &c)
{
    int type = 0;
    if (!c.require_int("type", &type))
        return;
    const char *data = c.require_string("data");
    // Only NULL stops the change, so an empty text is passed on like any other.
    if (data != NULL)
        tavro_clipboard_change(c.context, type, data);
}

static void set_mouse_pos(TavroJsCommand &c)
{
    int x = 0, y = 0;
    if (!c.require_ints({{"x", &x}, {"y", &y}}))
        return;
    g_debug("set-mouse-pos: %d, %d", x, y);
    // No context goes along: the position is handed to the platform layer, not to one connection.
    tavro_platform_set_cursor_pos(x, y);
}

static void dragdrop_file(TavroJsCommand &c)
{
    cJSON *items = c.array_or_null("items");
    // Borrowed pointers into the strings of c.arg, not copies; they hold only as long as the
    // command's JSON does, and the vector itself ends with this handler.
    std::vector<const char *> paths;
    const cJSON *item = NULL;
    // cJSON_ArrayForEach runs zero times on a NULL array, so missing items need no test of their
    // own. Elements that are not strings are skipped: ["/a", 5, "/b"] gives two paths.
    cJSON_ArrayForEach(item, items) {
        if (cJSON_IsString(item))
            paths.push_back(item->valuestring);
    }
    if (!paths.empty())
        tavro_dragdrop_file(c.context, paths.data(), (int)paths.size());
}

static void init_mouse_mode(TavroJsCommand &c)
{
    tavro_js_call_string(c, "protocol", tavro_set_agent_mouse_mode_cfg);
}

static void update_mouse_mode(TavroJsCommand &c)
{
    tavro_js_call_int(c, "mode", tavro_set_mouse_mode);
}

static void vdagent_send(TavroJsCommand &c)
{
    // The lambda gives the helper a callable of exactly context and text; a result of the filter
    // function, if it has one, is not used.
    tavro_js_call_string(c, "data", [](TavroContext *context, const char *data) {
        tavro_send_agent_msg_filter(context, data);
    });
}

static void server_send(TavroJsCommand &c)
{
    tavro_js_call_string(c, "data", tavro_send_server_custom);
}

static void vdagent_text(TavroJsCommand &c)
{
    tavro_js_call_string(c, "data", tavro_send_agent_text);
}

static void cancel_file_transfer(TavroJsCommand &c)
{
    int task_id = 0, type = 0;
    if (!c.require_ints({{"task_id", &task_id}, {"type", &type}}))
        return;
    g_info("cancel_file_transfer revice task_id:%d, type:%d\n", task_id, type);
    // The id's range picks the owner of the transfer: 9999 and below, negative ids included, go to
    // the file transfer with their type, while 10000 and above go to the clipboard, which gets
    // neither the id nor the type but a fixed 2.
    if (task_id <= 9999)
        tavro_file_transfer_cancel(c.context, type, task_id);
    else
        tavro_clipboard_cancel_transfer(c.context, 2);
}

static void vm_drag_end(TavroJsCommand &c)
{
    tavro_js_call_int(c, "type", tavro_file_transfer_confirm);
}

static void sensor_data(TavroJsCommand &c)
{
    const char *data = c.require_string("data");
    if (data == NULL)
        return;
    // The call gets a writable copy, so the string inside the JSON stays as it was. The copy is
    // freed right after, so its pointer must not be kept. The length leaves out the terminator.
    char *copy = g_strdup(data);
    tavro_send_sensor_data(c.context, copy, (int)strlen(copy));
    g_free(copy);
}

/* A text and its stated size; the size may not reach past the text. */
static bool sized_text(const TavroJsCommand &c, const char *key, const char *size_key,
                       const char **text, int *size)
{
    *text = c.require_string(key);
    // The size is looked up only once the text is there; on false the caller must not use either
    // output.
    if (*text == NULL || !c.require_int(size_key, size))
        return false;
    // The cap at G_MAXINT keeps the cast to int from turning negative on a huge text.
    int length = (int)strnlen(*text, G_MAXINT);
    // For the text "docs", a size of 10 or -1 becomes 4, while 2 stays 2. A smaller size is
    // allowed, so users of the pair must go by the size and not by the terminator.
    if (*size < 0 || *size > length) {
        g_info("[tavro] %s: %s %d does not match the text, using %d", c.name, size_key, *size,
               length);
        *size = length;
    }
    return true;
}

static void create_tree(TavroJsCommand &c)
{
    uint64_t id = 0;
    if (!c.require_present("id"))
        return;
    // The id is read into 64 bits here, as the int helpers could not hold anything above
    // 2147483647. Absence was handled before, so this log means a value that is present but
    // malformed.
    if (!tavro_js_decimal_u64(cJSON_GetObjectItemCaseSensitive(c.arg, "id"), &id)) {
        g_info("[tavro] create-tree: \"id\" is not a decimal number");
        return;
    }
    const char *tree_name = NULL, *base_dir_path = NULL;
    int tree_name_size = 0, base_dir_path_size = 0, read_only = 0;
    // The checks stop at the first failure, so the tree is created with all values read or not at
    // all. Both texts still point into c.arg.
    if (!sized_text(c, "tree_name", "tree_name_size", &tree_name, &tree_name_size) ||
        !sized_text(c, "base_dir_path", "base_dir_path_size", &base_dir_path,
                    &base_dir_path_size) ||
        !c.require_int("is_read_only", &read_only))
        return;
    tavro_samba_create_tree(c.context, id, tree_name, tree_name_size, base_dir_path,
                            base_dir_path_size, read_only);
}

static void free_tree(TavroJsCommand &c)
{
    uint64_t id = 0;
    if (!c.require_present("id"))
        return;
    // The id is parsed the same way as in create_tree, so the same input names the same tree. No
    // context is passed: the id alone has to identify it.
    if (tavro_js_decimal_u64(cJSON_GetObjectItemCaseSensitive(c.arg, "id"), &id))
        tavro_samba_free_tree(id);
    else
        g_info("[tavro] free-tree: \"id\" is not a decimal number");
}

// A new handler can be reached only after it gets a row here; the strings are the names the front
// end has to send.
static const TavroJsCommandEntry entries[] = {
    {"mouse-input", mouse_input},
    {"mouse-raw-input", mouse_raw_input},
    {"touch-input", touch_input},
    {"general-input", general_input},
    {"key-input", key_input},
    {"key-hook", key_hook},
    {"clipboard-change", clipboard_change},
    {"set-mouse-pos", set_mouse_pos},
    {"dragdrop-file", dragdrop_file},
    {"init-mouse-mode", init_mouse_mode},
    {"update-mouse-mode", update_mouse_mode},
    {"vdagent-send", vdagent_send},
    {"server-send", server_send},
    {"vdagent-text", vdagent_text},
    {"cancel-file-transfer", cancel_file_transfer},
    {"vm-drag-end", vm_drag_end},
    {"sensor-data", sensor_data},
    {"create-tree", create_tree},
    {"free-tree", free_tree},
};

// The handlers and the array are static, so other code reaches them through this table.
const TavroJsCommandTable tavro_js_input_commands = TAVRO_JS_TABLE(entries);
