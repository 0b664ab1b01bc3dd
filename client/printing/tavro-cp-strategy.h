/* The printing side of the device strategy: the printer mode and the
 * "usb_printer_mode" and "cloud_printer_mode" parts of the server's
 * "usbRedirectNew" "printer" section, as cloud printing and the virtual
 * printer read them.
 *
 * The section is parsed once, by the device strategy of "run"
 * (context->device_strategy, client/usb); this is its printing view, with
 * the one flag printing adds (printer redirect by device rule).
 *
 * Threads: read from any thread; the flag of the rule is kept under a
 * lock, and the strategy block is read through its atomic pointer. A
 * "run" that replaces the block while a reader copies it is the device
 * strategy's rule (made during "run", read afterwards). */
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "tavro-context.h"

struct CpIpPort {
    std::string ip, port, friendly_name, remark, printer_tag;
};

struct CpPrinterStrategy {
    bool present = false;  /* a device strategy exists */
    int printer_mode = 0;  /* 1 usb_bus_redir, 2 no_redir, 3 printer_redir, 6 cloud_printer */
    bool sync_default_printer = false, printer_data_compression = false;
    bool default_printer_search = false, printer_ipport = false, add_watermark = false, enable_auth = false,
         enable_usb_share = false, enable_accept_usb_share = false, enable_net_share = false,
         enable_accept_net_share = false;
    bool printer_redir_by_rule = false; /* bEnablePrinterRedirByRule */
    std::vector<CpIpPort> ipport;       /* entries without ip or port dropped */
};

/* The strategy as it stands (a copy); without a device strategy nothing is
 * present, every flag off and the list empty. */
CpPrinterStrategy cp_printer_strategy(TavroContext *context);
void cp_printer_strategy_set_redir_by_rule(TavroContext *context, bool on);
