/* The printing side of the device strategy. */
#include "tavro-cp-strategy.h"

#include <mutex>

#include "tavro-usb-manager.h"

namespace {

// Builds a by-value snapshot of the printing settings from two places: a rule flag kept as object
// data on the context, and the strategy block the context points to. The flag is written and read
// under one process-wide lock, while the block is loaded through its atomic pointer outside that
// lock. Later changes do not reach a snapshot already returned.
constexpr const char kRuleKey[] = "tavro-cp-strategy-redir-by-rule";
std::mutex strategy_lock; /* guards every context's rule flag */

} // namespace

CpPrinterStrategy cp_printer_strategy(TavroContext *context)
{
    CpPrinterStrategy s;
    if (!context)
        return s;
    {
        std::lock_guard<std::mutex> lock(strategy_lock);
        // The flag is the mere presence of the key, and it is read before the block is tested, so
        // a rule set earlier shows even when present stays false.
        s.printer_redir_by_rule = g_object_get_data(G_OBJECT(context), kRuleKey) != NULL;
    }
    auto *block = static_cast<const TavroDeviceStrategy *>(g_atomic_pointer_get(&context->device_strategy));
    if (!block)
        return s;
    s.present = true;
    s.printer_mode = block->printer_strategy;
    s.sync_default_printer = block->sync_default_printer != 0;
    s.printer_data_compression = block->printer_data_compression != 0;
    s.default_printer_search = block->default_printer_search != 0;
    s.printer_ipport = block->printer_ipport != 0;
    s.add_watermark = block->add_watermark != 0;
    s.enable_auth = block->enable_auth != 0;
    s.enable_usb_share = block->enable_usb_share != 0;
    s.enable_accept_usb_share = block->enable_accept_usb_share != 0;
    s.enable_net_share = block->enable_net_share != 0;
    s.enable_accept_net_share = block->enable_accept_net_share != 0;
    for (const TavroNetPrinterEntry &e : block->network_printers)
        s.ipport.push_back({e.ip, e.port, e.friendly_name, e.remark, e.printer_tag});
    return s;
}

void cp_printer_strategy_set_redir_by_rule(TavroContext *context, bool on)
{
    if (!context)
        return;
    std::lock_guard<std::mutex> lock(strategy_lock);
    g_object_set_data(G_OBJECT(context), kRuleKey, on ? GINT_TO_POINTER(1) : NULL);
}
