/* Device strategy, auto-connect filters, USB custom configuration keys and
 * the storage time strategy of a client context (tavro-usb-manager.h). */
#include <stdlib.h>
#include <string.h>

#include "tavro-config.h"
#include "tavro-context.h"
#include "tavro-cp-test-mode.h"
#include "tavro-guest.h"
#include "tavro-handoff.h"
#include "tavro-platform-linux.h"
#include "tavro-platform.h"
#include "tavro-samba.h"
#include "tavro-session-camera.h"
#include "tavro-session.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usb-controller-camera.h"
#include "tavro-usb-hid.h"
#include "tavro-usb-manager.h"
#include "tavro-usb-printer.h"
#include "tavro-usb-storage.h"
#include "tavro-usbredir-quirks.h"

namespace {

// cJSON returns null for a lookup in a null object, so calls can be nested, as in
// text_of(member(run, "clientStrategy"), ...), without a check at each level.
const cJSON *member(const cJSON *object, const char *name)
{
    return cJSON_GetObjectItemCaseSensitive(object, name);
}

// Null means absent or not a string. The text belongs to the JSON tree and must be copied if it is
// to outlive cJSON_Delete.
const char *text_of(const cJSON *object, const char *name)
{
    return cJSON_GetStringValue(member(object, name));
}

/* A decimal text member (or a number); fallback when absent. */
int int_of(const cJSON *object, const char *name, int fallback)
{
    const cJSON *v = member(object, name);
    if (cJSON_IsNumber(v)) {
        return v->valueint;
    }
    const char *t = cJSON_GetStringValue(v);
    // The fallback covers only an absent or non-text member. Text that is present goes through
    // atoi, so "abc" gives 0 and not the fallback.
    return t != nullptr ? atoi(t) : fallback;
}

// One accepted strategy word and the number it is stored as; pick() compares the whole text, case
// included.
struct Word {
    const char *text;
    int value;
};

/* The value of a known word; keeps *out for an unknown one. */
void pick(const cJSON *object, const char *name, std::initializer_list<Word> words, int *out)
{
    const char *t = text_of(object, name);
    for (const Word &w : words) {
        if (t != nullptr && g_str_equal(t, w.text)) {
            *out = w.value;
        }
    }
}

// The loop macro accepts a null array and runs zero times, so an absent list gives false, as does
// one without the word.
bool has_word(const cJSON *array, const char *word)
{
    const cJSON *item;
    cJSON_ArrayForEach(item, array)
    {
        const char *t = cJSON_GetStringValue(item);
        if (t != nullptr && g_str_equal(t, word)) {
            return true;
        }
    }
    return false;
}

// Looks the property up first, because g_object_set on an unknown name logs a GLib warning and the
// names here partly come from configuration keys. A property that is not an int is skipped
// silently.
void set_session_int(TavroSession *session, const char *name, int value)
{
    GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(session), name);
    if (spec == nullptr || !G_IS_PARAM_SPEC_INT(spec)) {
        return;
    }
    /* A value outside the property's range keeps the old one. */
    if (value < G_PARAM_SPEC_INT(spec)->minimum || value > G_PARAM_SPEC_INT(spec)->maximum) {
        g_info("[usb-redir]%s %d out of range, kept", name, value);
        return;
    }
    g_object_set(session, name, value, NULL);
}

/* Is this one filter rule: five whole numbers in their ranges? */
bool valid_rule(const std::string &rule)
{
    // g_strsplit keeps empty fields, so "1,,3,4,1" still counts five and is turned down by the
    // empty-field test below, while an empty text gives no fields at all.
    g_auto(GStrv) fields = g_strsplit(rule.c_str(), ",", -1);
    if (g_strv_length(fields) != 5) {
        return false;
    }
    // The ranges follow the field order of a usbredir filter rule: class, vendor, product,
    // version, allow. -1 stands for "any" in the first four; the last must be 0 or 1.
    const long long limits[5][2] = {{-1, 255}, {-1, 65535}, {-1, 65535}, {-1, 65535}, {0, 1}};
    for (int i = 0; i < 5; i++) {
        const char *f = fields[i];
        if (*f == '\0') {
            return false;
        }
        char *end = nullptr;
        const bool hex = g_str_has_prefix(f, "0x") || g_str_has_prefix(f, "0X");
        long long v = hex ? g_ascii_strtoll(f + 2, &end, 16) : g_ascii_strtoll(f, &end, 10);
        // The end pointer must have reached the end of the field, so "12x" fails. A bare "0x" has
        // no digits and needs its own test. "0x08,-1,-1,-1,0" passes; "8,-1,-1,70000,0" fails
        // because 70000 is above 65535.
        if ((hex && f[2] == '\0') || end == nullptr || *end != '\0' || v < limits[i][0] || v > limits[i][1]) {
            return false;
        }
    }
    return true;
}

// Class 8 gives "0x08,-1,-1,-1,0|": any device of that class is denied. The closing bar is part of
// the text, so rules can be appended one after another.
std::string block_rule(int cls)
{
    char rule[32];
    g_snprintf(rule, sizeof rule, "0x%02x,-1,-1,-1,0|", cls);
    return rule;
}

/* The strategy is set during "run" while hot-plug handlers may already
 * read it: the pointer is read and written atomically. */
TavroDeviceStrategy *strategy_of(TavroContext *context)
{
    return static_cast<TavroDeviceStrategy *>(g_atomic_pointer_get(&context->device_strategy));
}

void log_strategy(const TavroDeviceStrategy &s)
{
    g_info("[usb-redir]tavro device strategy printer %d scanner %d storage %d camera %d encode %s framerate %d "
           "transfer %d iso %d max width %d rule transfer %d",
           s.printer_strategy, s.scanner_strategy, s.storage_strategy.load(), s.camera_strategy,
           s.camera_encode.c_str(), s.camera_framerate, s.camera_transfer, s.iso_compress, s.camera_max_width,
           s.device_rule_transfer);
}

// Used when "usbRedirectNew" is "0". 2 is the value of "no_redir", and tavro_usb_build_filters
// turns it into a block rule for printer, scanner, storage and camera alike. The camera transfer
// taken from vapp_mode is cleared as well.
void set_policy_off(TavroDeviceStrategy *s)
{
    s->printer_strategy = s->scanner_strategy = s->camera_strategy = 2;
    s->storage_strategy.store(2);
    s->camera_encode.clear();
    s->camera_framerate = s->camera_transfer = s->iso_compress = s->camera_max_width = s->device_rule_transfer = 0;
}

/* A JSON custom value, parsed (delete it) or NULL when absent or broken. */
cJSON *custom_json(TavroContext *context, const char *key)
{
    const char *text = tavro_config_table_get(context, key);
    return text != nullptr && *text != '\0' ? cJSON_Parse(text) : nullptr;
}

// An empty value counts as absent, so a caller needs only the null test. The text stays with the
// configuration table and is not freed by callers.
const char *custom_text(TavroContext *context, const char *key)
{
    const char *text = tavro_config_table_get(context, key);
    return text != nullptr && *text != '\0' ? text : nullptr;
}

/* The hexadecimal "vid" and "pid" texts of an item. */
bool item_ids(const cJSON *item, int *vid, int *pid)
{
    // Both ids must be strings; a JSON number is refused. Base 16 takes the text with or without
    // its prefix, so "0627" and "0x0627" both give 0x0627. On false the outputs are left as they
    // were.
    const char *v = text_of(item, "vid"), *p = text_of(item, "pid");
    if (v == nullptr || p == nullptr) {
        return false;
    }
    *vid = static_cast<int>(strtol(v, nullptr, 16));
    *pid = static_cast<int>(strtol(p, nullptr, 16));
    return true;
}

// Works in two passes over the device list. The first looks for the keyboard 0627:0001 and gives
// up without it; the second writes a redirect type per device, either from
// "cloudapp_usb_redir_set" or, when that key is absent or broken, by a default rule. The key
// "cloudapp_usb_redir" must be exactly "on".
void apply_cloudapp(TavroContext *context, TavroUsbDeviceController *controller)
{
    g_info("[usb-redir]cloudapp usb redir set start");
    const char *on = custom_text(context, "cloudapp_usb_redir");
    if (on == nullptr || !g_str_equal(on, "on")) {
        return;
    }
    std::vector<TavroUsbDevice *> devices;
    GPtrArray *list = tavro_usb_device_controller_get_devices(controller);
    bool keyboard = false;
    for (guint i = 0; i < list->len; i++) {
        auto *d = static_cast<TavroUsbDevice *>(g_ptr_array_index(list, i));
        keyboard = keyboard || (d->vid == 0x0627 && d->pid == 0x0001);
    }
    if (!keyboard) {
        g_ptr_array_unref(list);
        return;
    }
    tavro_usb_device_controller_set_device_auto_ok(controller);
    g_info("[usb-redir]find desktop keyboard device [vid:0x0627 pid:0x0001]");
    cJSON *set = custom_json(context, "cloudapp_usb_redir_set");
    for (guint i = 0; i < list->len; i++) {
        auto *d = static_cast<TavroUsbDevice *>(g_ptr_array_index(list, i));
        char key[48];
        // Any set that parses, even an empty one, replaces the default rule: the continue below
        // skips it for devices the set does not list.
        if (set != nullptr) {
            const cJSON *item;
            cJSON_ArrayForEach(item, set)
            {
                // Type 0, which is also what an absent "redirType" reads as, means the entry is
                // ignored.
                int vid = 0, pid = 0, type = int_of(item, "redirType", 0);
                if (type != 0 && item_ids(item, &vid, &pid) && vid == d->vid && pid == d->pid) {
                    // The key is built from the texts as the entry spells them, not from the
                    // parsed numbers, so "0x1234" and "1234" lead to different keys.
                    g_snprintf(key, sizeof key, "%s_%s_redirtype", text_of(item, "vid"), text_of(item, "pid"));
                    manager_set_usbCustomConfig(controller, key, std::to_string(type).c_str());
                    g_info("[usb-redir]cloudapp set %04x:%04x redir type %d", vid, pid, type);
                }
            }
            continue;
        }
        // Without device info the class is 0, so such a device does get type 1. Left out are the
        // desktop keyboard and the USB classes 1 (audio), 14 (video) and 224 (wireless
        // controller).
        const int cls = d->info ? usb_util_get_device_class(*d->info) : 0;
        if ((d->vid == 0x0627 && d->pid == 0x0001) || cls == 1 || cls == 14 || cls == 224) {
            continue;
        }
        // For ids 0x1234 and 0x0005 the key is "0x1234_0x0005_redirtype".
        g_snprintf(key, sizeof key, "0x%04x_0x%04x_redirtype", d->vid, d->pid);
        manager_set_usbCustomConfig(controller, key, "1");
        g_info("[usb-redir]cloudapp set %04x:%04x redir type 1", d->vid, d->pid);
    }
    cJSON_Delete(set);
    g_ptr_array_unref(list);
}

gboolean storage_tick(gpointer data)
{
    /* No reference: the context's USB state removes this timer when the
     * context goes; a context already leaving the registry is skipped. */
    auto *context = static_cast<TavroContext *>(data);
    char text[TAVRO_CONTEXT_TEXT_SIZE];
    // The raw pointer is turned into its text form and looked up again, which yields a counted
    // reference only while the context is still registered. That reference keeps it alive for the
    // length of the tick.
    TavroContext *live = tavro_context_ref_from_string(tavro_context_to_string(context, text));
    if (live != nullptr) {
        tavro_storage_manager_tick(live);
        g_object_unref(live);
    }
    // The timer goes on even when the context was not found; only its owner takes it away.
    return G_SOURCE_CONTINUE;
}

// Puts a storage redirect type, 1 on or 2 off, in both places that need it: the strategy, which
// the next filter build reads, and the controller, which is told at once. Either may be absent. It
// must be called without holding the USB state's lock, as both callers do.
void storage_switch(TavroContext *context, int type)
{
    if (TavroDeviceStrategy *s = strategy_of(context)) {
        s->storage_strategy.store(type);
    }
    g_info("[storage_manager] set context usb_storage_redir to %d", type);
    if (TavroUsbDeviceController *controller = tavro_usb_context_controller(context)) {
        tavro_usb_ctx_set_storage_redir(controller, type);
        g_object_unref(controller);
    }
}

} // namespace

/* ---- strategy -------------------------------------------------------------- */

void tavro_usb_strategy_parse(TavroDeviceStrategy *s, const char *text, cJSON **time_strategy)
{
    cJSON *root = text != nullptr ? cJSON_Parse(text) : nullptr;
    // One test covers absent text, broken JSON and a root of another kind. In these cases *s keeps
    // the values it came with and *time_strategy is not written.
    if (!cJSON_IsObject(root)) {
        g_info("[usb-redir]usbRedirectNew is not a JSON object, default strategy");
        cJSON_Delete(root);
        return;
    }
    const cJSON *printer = member(root, "printer");
    if (cJSON_IsObject(printer)) {
        // An unknown or absent word leaves the value as it was, so the defaults of the struct
        // decide.
        pick(printer, "usb_printer_redir",
             {{"usb_bus_redir", 1}, {"no_redir", 2}, {"printer_redir", 3}, {"cloud_printer", 6}},
             &s->printer_strategy);
        const cJSON *mode = member(printer, "usb_printer_mode");
        // Unlike the words read by pick(), these switches are assigned each time the printer
        // object is present: an absent list sets them to false.
        s->sync_default_printer = has_word(mode, "sync_default_printer");
        s->printer_data_compression = has_word(mode, "printer_data_compression");
        const cJSON *cloud = member(printer, "cloud_printer_mode");
        s->default_printer_search = has_word(cloud, "default_printer_search");
        s->printer_ipport = has_word(cloud, "printer_ipport");
        s->add_watermark = has_word(cloud, "add_watermark");
        s->enable_auth = has_word(cloud, "enable_auth");
        s->enable_usb_share = has_word(cloud, "enable_usb_share");
        s->enable_accept_usb_share = has_word(cloud, "enable_accept_usb_share");
        s->enable_net_share = has_word(cloud, "enable_net_share");
        s->enable_accept_net_share = has_word(cloud, "enable_accept_net_share");
        const cJSON *entry;
        cJSON_ArrayForEach(entry, member(printer, "printer_ipport"))
        {
            const char *ip = text_of(entry, "ip"), *port = text_of(entry, "port");
            // Address and port are both required, as text; an entry with a numeric port is
            // skipped. The other three members are optional.
            if (ip == nullptr || port == nullptr) {
                continue;
            }
            // std::string cannot be built from a null pointer, so an absent member becomes an
            // empty string.
            auto opt = [&](const char *name) {
                const char *t = text_of(entry, name);
                return std::string(t != nullptr ? t : "");
            };
            s->network_printers.push_back({ip, port, opt("friendlyName"), opt("printerTag"), opt("remark")});
        }
    } else {
        g_info("[usb-redir]printer strategy miss, use default strategy usb_bus_redir");
    }
    const cJSON *scanner = member(root, "scanner");
    if (cJSON_IsObject(scanner)) {
        pick(scanner, "usb_scanner_redir", {{"usb_bus_redir", 1}, {"no_redir", 2}}, &s->scanner_strategy);
    }
    const cJSON *storage = member(root, "storage");
    if (cJSON_IsObject(storage)) {
        // The field is atomic while pick() writes through a plain int pointer, hence the load, the
        // change on a local copy and the store.
        int value = s->storage_strategy.load();
        pick(storage, "usb_storage_redir", {{"usb_bus_redir", 1}, {"no_redir", 2}}, &value);
        s->storage_strategy.store(value);
        const cJSON *windows = member(storage, "time_strategy");
        // The windows are copied because root is deleted at the end of this function. The copy
        // belongs to the caller, who must delete it.
        if (cJSON_IsArray(windows) && time_strategy != nullptr) {
            *time_strategy = cJSON_Duplicate(windows, 1);
        }
    } else {
        g_info("[usb-redir]storage strategy miss, use default strategy usb_bus_redir");
    }
    const cJSON *camera = member(root, "camera");
    if (cJSON_IsObject(camera)) {
        pick(camera, "usb_camera_redir", {{"usb_bus_redir", 1}, {"no_redir", 2}, {"virtual_camera", 4}},
             &s->camera_strategy);
        if (const char *encode = text_of(camera, "usb_camera_encode")) {
            s->camera_encode = encode;
        }
        // Passing the current value as fallback keeps it when the member is absent; for the
        // transfer that is the vapp_mode default set by tavro_usbredir_device_strategy_init.
        s->camera_framerate = int_of(camera, "usb_camera_framerate", s->camera_framerate);
        s->iso_compress = int_of(camera, "usb_iso_compress", s->iso_compress);
        s->camera_transfer = int_of(camera, "usb_camera_transfer", s->camera_transfer);
        s->device_rule_transfer = int_of(camera, "usb_device_rule_transfer", s->device_rule_transfer);
        if (const char *size = text_of(camera, "usb_camera_max_width")) {
            s->camera_max_width = atoi(size); /* "WxH": the width counts */
        }
    } else {
        g_info("[usb-redir]camera strategy miss, use default camera strategy");
    }
    cJSON_Delete(root);
}

void tavro_usbredir_device_strategy_init(TavroContext *context, cJSON *run)
{
    // The previous strategy goes first, so a repeated run does not leak it. Until the new one is
    // published below, strategy_of() gives null, and readers treat that as no strategy.
    tavro_usb_strategy_free(context);
    auto *s = new TavroDeviceStrategy;
    // The default for the camera transfer follows the context's mode; "usb_camera_transfer" in the
    // strategy text can replace it.
    s->camera_transfer = context->vapp_mode;
    TavroSession *session = tavro_context_ref_session(context);
    const cJSON *client = member(run, "clientStrategy");
    cJSON *windows = nullptr;
    if (!cJSON_IsObject(client)) {
        g_info("[usb-redir]tavro device strategy get json clientStrategy NULL, set default USB device strategy");
    } else {
        // The switch goes on as soon as a clientStrategy object exists, even if "usbRedirectNew"
        // is absent or broken; only the text "0" turns it off again further down.
        if (session != nullptr) {
            g_object_set(session, "usb-redir-strategy-switch", TRUE, NULL);
        }
        const char *text = text_of(client, "usbRedirectNew");
        if (text == nullptr) {
            g_info("[usb-redir]tavro device strategy get json usbRedirectNew NULL, set default USB device "
                   "strategy");
        } else if (g_str_equal(text, "0")) {
            g_info("[usb-redir]tavro device strategy usbRedirectStrategy OFF");
            set_policy_off(s);
            if (session != nullptr) {
                g_object_set(session, "usb-redir-strategy-switch", FALSE, NULL);
            }
        } else {
            // "usbRedirectNew" is JSON carried inside a string, so it gets a parse of its own.
            // windows is filled only if the text holds a time_strategy array.
            tavro_usb_strategy_parse(s, text, &windows);
        }
    }
    // Published before the time windows are handled: outside a window, storage_switch writes 2
    // through strategy_of(), and with the pointer still null that value would not reach the
    // strategy.
    g_atomic_pointer_set(&context->device_strategy, s);
    if (s->printer_strategy == 6)
        cp_test_mode_start(context);
    if (windows != nullptr) {
        tavro_storage_manager_parse_time_strategy(context, windows);
        cJSON_Delete(windows);
    }
    log_strategy(*s);
    if (session != nullptr) {
        // The capture settings reach the session only for the virtual camera. A 0 there counts as
        // not set and is replaced by a width of 4096 and a framerate value of 3.
        if (s->camera_strategy == 4) {
            if (s->camera_max_width == 0) {
                s->camera_max_width = 4096;
            }
            if (s->camera_framerate == 0) {
                s->camera_framerate = 3;
            }
            set_session_int(session, "usb-video-framerate", s->camera_framerate);
            set_session_int(session, "usb-video-transfer", s->camera_transfer);
            g_object_set(session, "usb-video-compression-type", s->camera_encode.c_str(), NULL);
            set_session_int(session, "usb-video-max-width", s->camera_max_width);
        }
        set_session_int(session, "usb-device-rule-transfer", s->device_rule_transfer);
    }
    if (TavroUsbDeviceController *controller = tavro_usb_context_controller(context)) {
        // Storage is read here, after the time strategy ran, so a 2 set for being outside the
        // windows reaches the controller and is not overwritten by the configured 1.
        TavroUsbStrategyTypes types{s->printer_strategy, s->scanner_strategy, s->storage_strategy.load(),
                                    s->camera_strategy};
        tavro_usb_device_controller_set_strategy_types(controller, &types);
        g_object_set(controller, "product-name", tavro_platform_product_name(nullptr), NULL);
        TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
        std::string data_path;
        {
            std::lock_guard<std::mutex> hold(usb->lock);
            // A run without "tavroDataPath" keeps the path of an earlier one. The path is copied
            // out under the lock, so that the lock is not held while the controller's property
            // setter runs.
            if (const char *path = text_of(run, "tavroDataPath")) {
                usb->data_path = path;
            }
            data_path = usb->data_path;
        }
        // In vapp mode the directory is built from the user's configuration directory and the
        // product name, and the path from the run message is not passed on.
        if (context->vapp_mode) {
            g_autofree char *dir =
                g_build_filename(tavro_platform_get_user_config_dir(), tavro_platform_product_name(nullptr), NULL);
            g_object_set(controller, "data-path", dir, NULL);
        } else if (!data_path.empty()) {
            g_object_set(controller, "data-path", data_path.c_str(), NULL);
        }
        g_object_unref(controller);
    }
    if (session != nullptr) {
        set_session_int(session, "usb-iso-compress", s->iso_compress);
        g_object_unref(session);
    }
}

void tavro_usb_strategy_free(TavroContext *context)
{
    if (context != nullptr) {
        // The exchange takes the pointer out and leaves null in one step, so a second call finds
        // null, and deleting null does nothing.
        delete static_cast<TavroDeviceStrategy *>(g_atomic_pointer_exchange(&context->device_strategy, nullptr));
    }
}

/* ---- filters --------------------------------------------------------------- */

void tavro_usb_build_filters(const char *server_filter, const TavroDeviceStrategy *s, int window_flag,
                             gboolean file_redirect, std::string *auto_connect, std::string *on_connect)
{
    // Order matters in the two results: usbredir applies the first rule that matches a device.
    // Server rules therefore come first and can allow a device whose class is blocked after them,
    // and the catch-all rule comes last.
    std::string rules;
    const std::string text = server_filter != nullptr ? server_filter : "";
    // Pieces are checked one by one, so a bad rule is dropped without losing its neighbours, and
    // the empty piece after a trailing bar falls out the same way. Text without a bar is taken as
    // one rule; empty text gives none.
    if (text.find('|') != std::string::npos) {
        g_auto(GStrv) pieces = g_strsplit(text.c_str(), "|", -1);
        for (char **piece = pieces; *piece != nullptr; piece++) {
            if (valid_rule(*piece)) {
                rules += std::string(*piece) + "|";
            }
        }
    } else if (valid_rule(text)) {
        rules = text + "|";
    }
    *auto_connect = *on_connect = rules;
    // Appends the same class block to both filters. With no server rules and the printer strategy
    // at 2, the auto-connect filter ends up as "0x07,-1,-1,-1,0|-1,-1,-1,-1,1": printers denied,
    // the rest allowed.
    auto both = [&](int cls) {
        *auto_connect += block_rule(cls);
        *on_connect += block_rule(cls);
    };
    // With file redirection on, mass storage (class 8) is blocked as a USB device whatever the
    // storage strategy says.
    if (file_redirect) {
        g_info("[usb-redir][usbrule] enable fileRedirect");
        both(0x08);
    }
    if (s != nullptr) {
        if (s->printer_strategy == 3) {
            g_info("[usb-redir][usbrule] enable printerRedirect");
        } else if (s->printer_strategy == 6) {
            g_info("[usb-redir][usbrule] enable cloudPrinter");
        }
        // Values 3 and 2 both keep the printer from being passed through as a USB device; 1 and 6
        // add no rule for class 7.
        if (s->printer_strategy == 3 || s->printer_strategy == 2) {
            both(0x07);
        }
        if (s->scanner_strategy == 2) {
            both(0x06);
        }
        // Loaded once, since a timer tick may change the atomic between the two tests.
        const int storage = s->storage_strategy.load();
        // With storage at 1 and the window flag set, class 8 is blocked in the auto-connect filter
        // alone; at 2 it is blocked in both.
        if (storage == 1 && window_flag) {
            *auto_connect += block_rule(0x08);
        } else if (storage == 2) {
            both(0x08);
        }
        if (s->camera_strategy == 4) {
            g_info("[usb-redir][usbrule] enable virtualCamera");
        }
        // The virtual camera blocks video devices (class 0x0e) just as "no_redir" does.
        if (s->camera_strategy == 2 || s->camera_strategy == 4) {
            both(0x0e);
        }
    }
    *auto_connect += "-1,-1,-1,-1,1";
    // The platform's local filter, if there is one, takes the place of the catch-all in the
    // connect filter only; the auto-connect filter ends in allow-all in any case.
    const char *local = tavro_platform_get_usb_local_filter();
    *on_connect += local != nullptr ? local : "-1,-1,-1,-1,1";
}

void tavro_usbredir_apply_usb_rule(TavroContext *context, const char *filter)
{
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    if (controller == nullptr) {
        return;
    }
    // A configured local filter replaces the server's text completely; the two are not merged. The
    // rules from the strategy and from file redirection are still added to it.
    if (const char *local = custom_text(context, "usb-local-filter")) {
        g_info("[usb-redir][usbrule] use local filter %s", local);
        filter = local;
    }
    // The controller reference is already held here, so this early exit has to release it.
    if (!tavro_context_valid(context)) {
        g_object_unref(controller);
        return;
    }
    int flag;
    {
        TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
        // The timer tick changes the flag under the same lock. Only a copy leaves the block, so
        // the filters are built and set without the lock.
        std::lock_guard<std::mutex> hold(usb->lock);
        flag = usb->storage.flag;
    }
    const gboolean file_redirect = tavro_file_redirect_enabled(context);
    std::string auto_connect, on_connect;
    // Reads the strategy and the window flag, so tavro_usbredir_device_strategy_init must have run
    // before for them to count.
    tavro_usb_build_filters(filter, strategy_of(context), flag, file_redirect, &auto_connect, &on_connect);
    g_object_set(controller, "auto-connect-filter", auto_connect.c_str(), "redirect-on-connect", on_connect.c_str(),
                 NULL);
    g_info("[usb-redir][usbrule] hotplug > auto-connect-filter = %s", auto_connect.c_str());
    g_info("[usb-redir][usbrule] connect > redirect-on-connect = %s", on_connect.c_str());
    if (file_redirect) {
        tavro_usb_device_controller_set_use_file_redir(controller);
    }
    g_object_unref(controller);
}

void tavro_usbredir_set_custom_device(TavroContext *context, cJSON *run)
{
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    // "customDevice" is again JSON inside a string. If it is absent or broken, root is null and
    // the loop below has nothing to visit.
    const char *text = text_of(member(run, "clientStrategy"), "customDevice");
    cJSON *root = text != nullptr ? cJSON_Parse(text) : nullptr;
    int index = 0;
    const cJSON *device;
    cJSON_ArrayForEach(device, member(root, "devices"))
    {
        int vid = 0, pid = 0;
        const char *name = text_of(device, "pname");
        if (!item_ids(device, &vid, &pid)) {
            continue;
        }
        // The index advances only for entries with valid ids, so the log numbers have no gaps.
        // Entries are logged even when there is no controller to take them.
        g_info("[usb-redir]custom devices %d--%s(%04x:%04x)", index++, name != nullptr ? name : "", vid, pid);
        if (controller != nullptr) {
            tavro_usb_device_controller_set_custom_devices(controller, vid, pid, name);
        }
    }
    cJSON_Delete(root);
    if (controller != nullptr) {
        g_object_unref(controller);
    }
}

void tavro_usbredir_start_check_custom_device(TavroContext *context)
{
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    if (controller == nullptr) {
        return;
    }
    // The check is started only if the controller does not report it as done, so repeated calls do
    // not start it again.
    if (!tavro_usb_controller_usb_statues_is_checked(controller)) {
        g_info("[usb-redir]start check custom device");
        tavro_usb_device_controller_check_custom_devices(controller);
    }
    g_object_unref(controller);
}

void tavro_usbredir_parse_udisk_redir_strategy(TavroContext *context, cJSON *run)
{
    const char *text = text_of(member(run, "clientStrategy"), "diskAllowList");
    if (text == nullptr) {
        return;
    }
    // Only the exact text "0" leaves the list off. Other text, an empty string included, turns it
    // on; an absent member changes nothing.
    if (g_str_equal(text, "0")) {
        g_info("[usb-redir] set not use udisk white list");
        return;
    }
    if (TavroUsbDeviceController *controller = tavro_usb_context_controller(context)) {
        tavro_usb_device_ctrl_set_use_udisk_white_list(controller, 1);
        g_object_unref(controller);
    }
}

/* ---- custom configuration keys ------------------------------------------- */

/* The camera keys: per-camera capture settings on the controller, the
 * registry's encoder switches and the session's disabled formats. */
static void apply_camera_keys(TavroContext *context, TavroUsbDeviceController *controller, TavroSession *session)
{
    // This part needs only the controller, which is why it comes before the test for the video
    // device that ends the function early.
    if (cJSON *list = custom_json(context, "camera")) {
        if (controller != nullptr) {
            int index = 0;
            const cJSON *item;
            cJSON_ArrayForEach(item, list)
            {
                int vid = 0, pid = 0;
                const cJSON *capture = member(item, "capture"), *fps = member(item, "fps"),
                            *width = member(item, "width");
                // capture, fps and width must be JSON numbers, while vid and pid must be text. An
                // entry that breaks this is skipped whole and the next one is tried.
                if (!item_ids(item, &vid, &pid) || !cJSON_IsNumber(capture) || !cJSON_IsNumber(fps) ||
                    !cJSON_IsNumber(width)) {
                    continue;
                }
                g_info("[usb-redir]camear devices %d--device(%04x:%04x)-capture=%d, fps=%d, width=%d", index++, vid,
                       pid, capture->valueint, fps->valueint, width->valueint);
                tavro_usb_device_controller_set_camera_config(controller, vid, pid, capture->valueint,
                                                              fps->valueint, width->valueint);
            }
        }
        cJSON_Delete(list);
    }
    TavroVideoDevice *vd = session != nullptr ? tavro_session_get_video_device(session) : nullptr;
    // From here on the keys need a session with a video device. Without one "disable-cam-fmt" is
    // skipped too, although it is set on the session.
    if (vd == nullptr) {
        return;
    }
    if (const char *level = custom_text(context, "cam-h264-quality")) {
        video_device_set_h264_bitrate_level(vd, atoi(level));
    }
    if (const char *mf = custom_text(context, "use_mfvideosrc")) {
        video_device_set_use_mfvideosrc(vd, atoi(mf));
    }
    if (const char *mjpeg = custom_text(context, "disable_mjpeg")) {
        video_device_set_disable_mjpeg(vd, atoi(mjpeg));
    }
    if (const char *to_h264 = custom_text(context, "mjpeg-to-h264")) {
        video_device_set_mjpeg_to_h264(vd, atoi(to_h264));
    }
    if (cJSON *pair = custom_json(context, "camera-open-close")) {
        // The feature is on only for an object of exactly four members; any other JSON value turns
        // it off explicitly. The pair is passed on only if the four members also have the expected
        // names and are text.
        const bool four = cJSON_IsObject(pair) && cJSON_GetArraySize(pair) == 4;
        video_device_set_camera_open_close(vd, four ? 1 : 0);
        const char *mv = text_of(pair, "m_vid"), *mp = text_of(pair, "m_pid"), *sv = text_of(pair, "s_vid"),
                   *sp = text_of(pair, "s_pid");
        if (four && mv != nullptr && mp != nullptr && sv != nullptr && sp != nullptr) {
            video_device_set_camera_pair(vd, static_cast<int>(strtol(mv, nullptr, 16)),
                                         static_cast<int>(strtol(mp, nullptr, 16)),
                                         static_cast<int>(strtol(sv, nullptr, 16)),
                                         static_cast<int>(strtol(sp, nullptr, 16)));
        }
        cJSON_Delete(pair);
    }
    if (cJSON *list = custom_json(context, "disable-cam-fmt")) {
        const cJSON *item;
        cJSON_ArrayForEach(item, list)
        {
            int vid = 0, pid = 0;
            // -1 marks an absent format, because 0 is a value that can be set.
            const int fmt = int_of(item, "fmt", -1);
            if (item_ids(item, &vid, &pid) && fmt >= 0) {
                tavro_sesson_set_disable_camera_fmt(session, vid, pid, fmt);
            }
        }
        cJSON_Delete(list);
    }
}

// Applies the configuration table on top of what the server's strategy set. Controller and session
// may each be absent, and the parts check for the one they need, so a context with only one of
// them still gets its share of the keys. Both references are released at the end.
void tavro_usbredir_apply_custom_config(TavroContext *context)
{
    TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
    TavroUsbDeviceController *controller = tavro_usb_context_controller(context);
    TavroSession *session = tavro_context_ref_session(context);
    if (controller == nullptr) {
        g_info("[usb-redir]%s: no USB device controller", "tavro_usbredir_set_custom_config");
    }
    if (const char *debug = custom_text(context, "usb-debug-log"); debug != nullptr && g_str_equal(debug, "on")) {
        // The lock guards the debug field of the USB state, which other code reads; it is released
        // at the end of this block.
        std::lock_guard<std::mutex> hold(usb->lock);
        usb->usb_debug = 1;
        if (controller != nullptr) {
            tavro_usb_device_controller_set_usb_debug_log(controller, 1);
        }
    }
    if (const char *rule = custom_text(context, "extra-device-rule"); rule != nullptr && controller != nullptr) {
        g_object_set(controller, "extra-device-rule", rule, NULL);
    }
    if (session != nullptr) {
        // These keys are also the names of int properties on the session. set_session_int checks
        // type and range, so a number out of range leaves the value from the strategy in force.
        for (const char *key : {"usb-video-framerate", "usb-video-quality", "usb-video-max-width", "disable-camera",
                                "cam-adjustable", "usb-video-transfer", "usb-device-rule-transfer",
                                "usb-iso-compress"}) {
            if (const char *value = custom_text(context, key)) {
                g_info("[usb-redir]custom %s = %s", key, value);
                set_session_int(session, key, atoi(value));
            }
        }
        // These values are passed on as text, so a key added here must name a string property:
        // g_object_set reads its argument according to the property's type. The lookup only guards
        // against an unknown name.
        for (const char *key : {"usb-scsi-compress", "usb-video-framerate-adjust", "usb-video-compression-type"}) {
            if (const char *value = custom_text(context, key)) {
                g_info("[usb-redir]custom %s = %s", key, value);
                if (g_object_class_find_property(G_OBJECT_GET_CLASS(session), key) != nullptr) {
                    g_object_set(session, key, value, NULL);
                }
            }
        }
    }
    apply_camera_keys(context, controller, session);
    if (controller != nullptr) {
        if (cJSON *list = custom_json(context, "no-reset-device")) {
            const cJSON *item;
            cJSON_ArrayForEach(item, list)
            {
                int vid = 0, pid = 0;
                if (item_ids(item, &vid, &pid)) {
                    // Registered with usbredirhost by id alone, without a controller, so the entry
                    // is not tied to this context.
                    usbredirhost_add_no_reset_device(vid, pid);
                }
            }
            cJSON_Delete(list);
        }
        if (cJSON *list = custom_json(context, "device-bind")) {
            const cJSON *entry;
            cJSON_ArrayForEach(entry, list)
            {
                const cJSON *port = member(entry, "port");
                // An entry holds a channel number and its own device list: {"port": 2, "devices":
                // [{"vid": "1234", "pid": "5678"}]} binds 1234:5678 to channel 2. Without a
                // numeric port the whole entry is skipped.
                if (!cJSON_IsNumber(port)) {
                    continue;
                }
                const cJSON *item;
                cJSON_ArrayForEach(item, member(entry, "devices"))
                {
                    int vid = 0, pid = 0;
                    if (item_ids(item, &vid, &pid)) {
                        g_info("[usb-redir]add device 0x%04x 0x%04x to usb channel %d", vid, pid, port->valueint);
                        tavro_usb_device_controller_add_devices_bind_channel(controller, port->valueint, vid, pid);
                    }
                }
            }
            cJSON_Delete(list);
        }
        if (cJSON *list = custom_json(context, "device-pkt-size")) {
            const cJSON *item;
            cJSON_ArrayForEach(item, list)
            {
                int vid = 0, pid = 0;
                const int size = int_of(item, "size", 0);
                // An absent size reads as 0 and is skipped like a negative one. This also keeps a
                // negative number from becoming a huge one in the unsigned cast.
                if (item_ids(item, &vid, &pid) && size > 0) {
                    g_info("[usb-redir]set device %04x:%04x max packet size to %d", vid, pid, size);
                    usbredirhost_add_max_packet_size(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid),
                                                     static_cast<uint32_t>(size));
                }
            }
            cJSON_Delete(list);
        }
        if (cJSON *list = custom_json(context, "redir-delay")) {
            const cJSON *item;
            cJSON_ArrayForEach(item, list)
            {
                int vid = 0, pid = 0;
                // Being listed is enough: the entry carries only the ids, and no length of delay
                // is read from it.
                if (item_ids(item, &vid, &pid)) {
                    tavro_usb_controller_set_device_redir_delay(controller, vid, pid);
                }
            }
            cJSON_Delete(list);
        }
        if (cJSON *list = custom_json(context, "usb_to_net_printer")) {
            const cJSON *item;
            cJSON_ArrayForEach(item, list)
            {
                int vid = 0, pid = 0;
                if (!item_ids(item, &vid, &pid)) {
                    continue;
                }
                char key[64];
                g_snprintf(key, sizeof key, "%s_%s_redirtype", text_of(item, "vid"), text_of(item, "pid"));
                // The redirect type 7 is stored before the conversion is started for the same
                // device. As in apply_cloudapp, the key uses the ids as the entry spells them.
                manager_set_usbCustomConfig(controller, key, "7");
                tavro_usb_ctx_start_printer_usb2net(controller, vid, pid);
                g_info("[usb-redir][printerusb2net][0x%04x:0x%04x] Strategy set", vid, pid);
            }
            cJSON_Delete(list);
        }
        if (const char *lock = custom_text(context, "usb-port-lock")) {
            tavro_usb_controller_set_use_usb_port_lock(controller, atoi(lock));
        }
        for (const char *key : {"usb_mass_storage_capacity_check", "skip-usb-typeredir"}) {
            if (const char *value = custom_text(context, key)) {
                manager_set_usbCustomConfig(controller, key, value);
            }
        }
        // Comes after the keys above, and only in vapp mode; the function checks its own on/off
        // key first.
        if (context->vapp_mode) {
            apply_cloudapp(context, controller);
        }
    }
    // Zero, a negative number or text that is not a number leaves the current polling value alone.
    if (const char *polling = custom_text(context, "win-printer-redir-polling"); polling && atoi(polling) > 0) {
        std::lock_guard<std::mutex> hold(usb->lock);
        usb->printer_polling = atoi(polling);
    }
    if (cJSON *check = custom_json(context, "check-dev-list-notice")) {
        // List and delay are changed under one hold of the lock, so a reader that takes it never
        // sees the new list with the old delay. Devices are appended to those already listed.
        std::lock_guard<std::mutex> hold(usb->lock);
        const cJSON *item;
        cJSON_ArrayForEach(item, member(check, "devList"))
        {
            int vid = 0, pid = 0;
            if (item_ids(item, &vid, &pid)) {
                usb->check_list.emplace_back(vid, pid);
            }
        }
        // An absent "checkDelay" keeps the current delay.
        usb->check_delay = int_of(check, "checkDelay", usb->check_delay);
        cJSON_Delete(check);
    }
    if (cJSON *mouse = custom_json(context, "mouse-redir-on-display")) {
        if (TavroDeviceStrategy *s = strategy_of(context)) {
            // Stored for tavro_send_mouse_redir_config_to_agent, which sends it later. An absent
            // "enable" counts as 0, so the key's mere presence does not switch the feature on.
            s->mouse_redir_on_display.store(int_of(mouse, "enable", 0));
        }
        int vid = 0, pid = 0;
        if (controller != nullptr && item_ids(member(mouse, "data"), &vid, &pid)) {
            tavro_usb_controller_add_redir_mouse_for_usb_screen(controller, vid, pid);
        }
        cJSON_Delete(mouse);
    }
    if (cJSON *mouse = custom_json(context, "disable-mouse-sidekeys")) {
        int vid = 0, pid = 0;
        // This key holds a single object and not a list, so one device at most is remembered and a
        // later call replaces it.
        if (item_ids(mouse, &vid, &pid)) {
            std::lock_guard<std::mutex> hold(usb->lock);
            usb->sidekey_vid = vid;
            usb->sidekey_pid = pid;
        }
        cJSON_Delete(mouse);
    }
    if (controller != nullptr) {
        g_object_unref(controller);
    }
    if (session != nullptr) {
        g_object_unref(session);
    }
}

void tavro_usbredir_force_use_camera(TavroContext *context, const char *value)
{
    // Only a value that reads as the number 1 acts; "0", "on" or "2" do nothing, and nothing here
    // takes the setting back.
    if (value == nullptr || atoi(value) != 1) {
        return;
    }
    if (TavroUsbDeviceController *controller = tavro_usb_context_controller(context)) {
        g_info("[usb][video] force use camera");
        tavro_usb_ctx_force_use_camera(controller);
        g_object_unref(controller);
    }
}

void tavro_send_mouse_redir_config_to_agent(TavroContext *context)
{
    TavroDeviceStrategy *s = strategy_of(context);
    // Before the strategy is set there is no value to report, so no message is sent at all.
    if (s == nullptr) {
        return;
    }
    cJSON *message = cJSON_CreateObject();
    cJSON_AddNumberToObject(message, "type", 137);
    cJSON_AddNumberToObject(message, "data", s->mouse_redir_on_display.load());
    // The message is handed over with the send and is not deleted here.
    const bool sent = tavro_send_agent_json(context, message, nullptr);
    g_info("[usb-redir]send mouse redir config to agent: %d", sent ? 1 : 0);
}

void tavro_usb_controller_set_use_usb_port_lock(TavroContext *context, int on)
{
    if (TavroUsbDeviceController *controller = tavro_usb_context_controller(context)) {
        // Calls the overload that takes a controller; this function only finds it from the context
        // and releases the reference afterwards.
        tavro_usb_controller_set_use_usb_port_lock(controller, on);
        g_object_unref(controller);
    }
}

/* ---- storage time strategy ----------------------------------------------- */

void tavro_storage_manager_set_now(TavroContext *context, gint64 server_ms)
{
    TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
    // The lock is shared with the timer tick, which advances the same clock.
    std::lock_guard<std::mutex> hold(usb->lock);
    usb->storage.set_now(server_ms);
}

void tavro_storage_manager_enable(TavroContext *context, int on)
{
    if (TavroUsbDeviceController *controller = tavro_usb_context_controller(context)) {
        tavro_usb_device_ctrl_set_use_storage_device_manager(controller, on);
        g_object_unref(controller);
    }
}

void tavro_storage_manager_parse_time_strategy(TavroContext *context, cJSON *array)
{
    char *printed = cJSON_PrintUnformatted(array);
    g_info("[storage_manager] time_strategy:%s", printed != nullptr ? printed : "");
    cJSON_free(printed);
    // Leaves before the storage manager is enabled or the timer created, so an empty array means
    // no time control and storage keeps its configured type.
    if (cJSON_GetArraySize(array) == 0) {
        g_info("[storage_manager] empty time strategy");
        return;
    }
    g_info("[storage_manager] start storage device manager");
    tavro_storage_manager_enable(context, 1);
    TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
    bool inside;
    guint timer;
    {
        std::lock_guard<std::mutex> hold(usb->lock);
        inside = usb->storage.parse(array);
        // One timer per context: a second call adds its windows but reuses the running timer,
        // since two would advance the clock twice a minute. The 60 seconds must match the single
        // minute that tick() adds.
        if (usb->storage_timer == 0) {
            usb->storage_timer =
                tavro_handoff_timeout_seconds(NULL, G_PRIORITY_DEFAULT, 60, storage_tick, context, NULL);
        }
        timer = usb->storage_timer;
    }
    g_info("[storage_manager] storage device redir ? %d,timer id:%d", inside ? 1 : 0, static_cast<int>(timer));
    // Only the outside case acts, at once and without waiting for a tick; inside a window the
    // configured type stands. It runs after the block above because storage_switch must not be
    // called under the lock.
    if (!inside) {
        storage_switch(context, 2);
    }
}

void tavro_storage_manager_tick(TavroContext *context)
{
    TavroUsbRedirContext *usb = tavro_usb_redir_context(context);
    int change;
    {
        std::lock_guard<std::mutex> hold(usb->lock);
        // The result doubles as the redirect type. For a window ending at 180000, the tick from
        // 175930 to 180030 gives 2 and switches storage off; the following ticks give 0.
        change = usb->storage.tick();
    }
    if (change != 0) {
        storage_switch(context, change);
    }
}

/* ---- neighbours ------------------------------------------------------------ */

void tavro_usb_ctx_set_storage_redir(TavroUsbDeviceController *controller, int type)
{
    tavro_usb_device_controller_set_storage_redir(controller, type);
}

void tavro_usb_ctx_force_use_camera(TavroUsbDeviceController *controller)
{
    tavro_usb_controll_force_use_camera(controller);
}

void tavro_usb_ctx_start_printer_usb2net(TavroUsbDeviceController *controller, int vid, int pid)
{
    tavro_usb_controller_start_printer_usb2net(controller, vid, pid);
}

/* ---- connect ----------------------------------------------------------------- */

void tavro_usb_connect_setup(TavroContext *context, cJSON *run)
{
    tavro_usbredir_manager_init(context);
    const char *filter = text_of(run, "filterString");
    const cJSON *stamp = member(run, "desktopTimestamp");
    if (cJSON_IsNumber(stamp)) {
        g_info("[tavro] timestamp is %lld", static_cast<long long>(stamp->valuedouble));
        // The clock has to be set before the strategy is read, because parsing the time windows
        // checks them against it immediately. valuedouble is used since milliseconds since the
        // epoch do not fit an int.
        tavro_storage_manager_set_now(context, static_cast<gint64>(stamp->valuedouble));
    }
    tavro_usbredir_device_strategy_init(context, run);
    // Needs the strategy and window flag from the step before. An absent filter string becomes
    // empty text, which yields no server rules.
    tavro_usbredir_apply_usb_rule(context, filter != nullptr ? filter : "");
    // Comes after the strategy so that locally configured values replace those from the server;
    // the other way round the strategy would overwrite them.
    tavro_usbredir_apply_custom_config(context);
    tavro_usbredir_set_custom_device(context, run);
    tavro_usbredir_parse_udisk_redir_strategy(context, run);
}

void tavro_usb_connect_done(TavroContext *context)
{
    // The check works on the custom devices handed to the controller by tavro_usb_connect_setup,
    // so that function has to run first.
    tavro_usbredir_start_check_custom_device(context);
    tavro_device_message_upload_init(context);
}
