/* The printing side of the device strategy. */
#include "tavro-cp-strategy.h"

#include <mutex>

#include "tavro-usb-manager.h"

namespace {

constexpr const char kKey[] = "tavro-cp-strategy";
std::mutex strategy_lock; /* guards every context's record */

struct Stored {
    CpPrinterStrategy strategy;
};

const char *text_of(const cJSON *item)
{
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

int mode_of(const cJSON *item)
{
    if (cJSON_IsNumber(item))
        return item->valueint;
    const char *t = text_of(item);
    if (!t)
        return 0;
    static const struct {
        const char *name;
        int mode;
    } names[] = {{"usb_bus_redir", 1}, {"no_redir", 2}, {"printer_redir", 3}, {"cloud_printer", 6}};
    for (const auto &n : names)
        if (g_str_equal(t, n.name))
            return n.mode;
    return 0;
}

bool has_flag(const cJSON *array, const char *flag)
{
    const cJSON *item;
    cJSON_ArrayForEach(item, array)
    {
        if (const char *t = text_of(item); t && g_str_equal(t, flag))
            return true;
    }
    return false;
}

std::string member_text(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(object, key);
    if (const char *t = text_of(item))
        return t;
    if (cJSON_IsNumber(item))
        return std::to_string(item->valueint);
    return {};
}

} // namespace

CpPrinterStrategy cp_printer_strategy(TavroContext *context)
{
    if (!context)
        return {};
    std::lock_guard<std::mutex> lock(strategy_lock);
    if (auto *stored = static_cast<Stored *>(g_object_get_data(G_OBJECT(context), kKey)))
        return stored->strategy;
    CpPrinterStrategy s;
    if (auto *block = static_cast<TavroDeviceStrategy *>(context->device_strategy)) {
        s.present = true;
        s.printer_mode = block->printer_strategy;
    }
    return s;
}

void cp_printer_strategy_set(TavroContext *context, const cJSON *printer)
{
    if (!context)
        return;
    Stored *stored = NULL;
    if (printer) {
        stored = new Stored();
        CpPrinterStrategy &s = stored->strategy;
        s.present = true;
        s.printer_mode = mode_of(cJSON_GetObjectItem(printer, "usb_printer_redir"));
        const cJSON *usb = cJSON_GetObjectItem(printer, "usb_printer_mode");
        s.sync_default_printer = has_flag(usb, "sync_default_printer");
        s.printer_data_compression = has_flag(usb, "printer_data_compression");
        const cJSON *cloud = cJSON_GetObjectItem(printer, "cloud_printer_mode");
        s.default_printer_search = has_flag(cloud, "default_printer_search");
        s.printer_ipport = has_flag(cloud, "printer_ipport");
        s.add_watermark = has_flag(cloud, "add_watermark");
        s.enable_auth = has_flag(cloud, "enable_auth");
        s.enable_usb_share = has_flag(cloud, "enable_usb_share");
        s.enable_accept_usb_share = has_flag(cloud, "enable_accept_usb_share");
        s.enable_net_share = has_flag(cloud, "enable_net_share");
        s.enable_accept_net_share = has_flag(cloud, "enable_accept_net_share");
        const cJSON *entry;
        cJSON_ArrayForEach(entry, cJSON_GetObjectItem(printer, "printer_ipport"))
        {
            CpIpPort e{member_text(entry, "ip"), member_text(entry, "port"), member_text(entry, "friendlyName"),
                       member_text(entry, "remark"), member_text(entry, "printerTag")};
            if (!e.ip.empty() && !e.port.empty())
                s.ipport.push_back(std::move(e));
        }
    }
    std::lock_guard<std::mutex> lock(strategy_lock);
    g_object_set_data_full(G_OBJECT(context), kKey, stored, [](gpointer p) { delete static_cast<Stored *>(p); });
}

void cp_printer_strategy_set_redir_by_rule(TavroContext *context, bool on)
{
    if (!context)
        return;
    std::lock_guard<std::mutex> lock(strategy_lock);
    auto *stored = static_cast<Stored *>(g_object_get_data(G_OBJECT(context), kKey));
    if (!stored) {
        stored = new Stored();
        if (auto *block = static_cast<TavroDeviceStrategy *>(context->device_strategy)) {
            stored->strategy.present = true;
            stored->strategy.printer_mode = block->printer_strategy;
        }
        g_object_set_data_full(G_OBJECT(context), kKey, stored, [](gpointer p) { delete static_cast<Stored *>(p); });
    }
    stored->strategy.printer_redir_by_rule = on;
}
