/* The printing side of the device strategy: the printer mode and the
 * "usb_printer_mode" and "cloud_printer_mode" parts of the server's
 * "usbRedirectNew" "printer" section, as cloud printing and the virtual
 * printer read them.
 *
 * One accessor for the whole of printing: until the device strategy keeps
 * these parts itself, the section is parsed here (cp_printer_strategy_set)
 * and kept on the context; without it the printer mode comes from the
 * device strategy block and every flag is off, the list empty.
 *
 * Threads: set once (connect or strategy parse) and then read from any
 * thread; a copy is handed out under a lock, so a later set never races a
 * reader. */
#pragma once

#include <cjson/cJSON.h>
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

/* The strategy as it stands (a copy). */
CpPrinterStrategy cp_printer_strategy(TavroContext *context);
/* Parses a "printer" section {"usb_printer_redir": mode text or number,
 * "usb_printer_mode": [...], "cloud_printer_mode": [...],
 * "printer_ipport": [...]} and keeps it on the context; NULL forgets it. */
void cp_printer_strategy_set(TavroContext *context, const cJSON *printer);
void cp_printer_strategy_set_redir_by_rule(TavroContext *context, bool on);
