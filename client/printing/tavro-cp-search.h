/* Network printer discovery for cloud printing: on the guest's search
 * request (printer mode 6) the client lists the printers it can offer:
 * printers found by probing every address of each local IPv4 subnet over
 * SNMP (SNMPv1 GET of the IEEE 1284 device id), printers configured by
 * address in the device strategy, printers remembered from earlier
 * searches, the test printer and custom printers of the configuration and
 * redirected USB printers; and uploads them as {"cloudprinters":[...]}.
 *
 * Settings: "snmp-community" (read community, default "public") and
 * "snmp-port" (default 161).
 *
 * Threads: one search thread at a time in the process
 * ("tavro_cloud_printer_search_thread"), started by tavro_cloud_printer_search
 * from any thread. It holds a reference on its context and a share of the
 * context's search context (probe tables, SNMP cache, network printer
 * cache), which only that thread touches. The thread is the process's:
 * the next search joins the one before it (ended by then), the process
 * joins the last one at exit. tavro_cloud_printer_search_cache_free (the
 * teardown, on the front end's thread) only tells a running search to end
 * (it stops at its next step, a wait on the network is woken) and lets the
 * context's share go; it never waits for the search. The SNMP queries use
 * net-snmp's single-session API only, one session per request, and may run
 * on any thread. */
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavro-context.h"

void tavro_cloud_printer_search(TavroContext *context);
/* Tells a running search to end and lets the context's search context go
 * (freed by the search once it has ended); does not wait. */
void tavro_cloud_printer_search_cache_free(TavroContext *context);

/* What a search takes from the network and keeps:
 * - a device id (IEEE 1284 ids are a few hundred bytes) of at most
 *   kCpMaxDeviceIdBytes, from a response to the request sent (PDU type
 *   response, same request id) for the OID asked; anything else is
 *   refused and the address not listed;
 * - at most kCpMaxScanPrinters printers found by the subnet scan in one
 *   search, and as many in the network printer cache;
 * - at most kCpMaxSnmpCacheEntries addresses in the SNMP cache;
 * - at most kCpMaxSearchPrinters printers listed by one search in all;
 * - a list for the guest of at most kCpMaxUploadBytes.
 * What passes a bound is left out, with a warning. */
constexpr size_t kCpMaxDeviceIdBytes = 1024;
constexpr size_t kCpMaxScanPrinters = 256;
constexpr size_t kCpMaxSnmpCacheEntries = 512;
constexpr size_t kCpMaxSearchPrinters = 512;
constexpr size_t kCpMaxUploadBytes = 512 * 1024;

/* ---- pieces of the search, exposed for their tests ---- */

/* Hosts of a subnet mask (dotted); 0 for 255.255.255.255 or a bad text. */
int cp_search_host_count(const char *mask);

/* A probe record of one address: interval and rounds in search rounds. */
struct CPSearchInfo {
    std::string address;
    int interval = 1;
    int64_t countdown = 0;
    int rounds = 1; /* since the last probe */
    bool found = false;
};
/* True when this round probes the address (and restarts its count);
 * otherwise the rounds since its probe grow by one. */
bool cp_search_round_probes(CPSearchInfo *info);
/* The record after a probe that was (not) answered; is_new: made now. */
void cp_search_after_probe(CPSearchInfo *info, bool answered, bool is_new);

/* Model text "MFG|MDL" of a device id; "" when it has no model. */
std::string cp_search_parse_device_id(const std::string &device_id);
/* 16 characters "0"/"1" of a 2-byte status value; "" for other lengths. */
std::string cp_search_status_text(const guint8 *bytes, size_t length);

struct CpModelAnswer {
    std::string address, model;
};
/* One SNMP GET of oid to every address at once (500 ms, 1 retry);
 * answered addresses with a model text, in request order. */
std::vector<CpModelAnswer> cp_search_batch_device_id(const std::vector<std::string> &addresses, const char *oid);
/* 1 with *model when an answer with a value came, else 0. */
int get_printer_model(const char *address, std::string *model, const char *oid);
/* The status text, or "" when none. */
std::string get_printer_status(const char *address);
/* The version text of the SNMP library the discovery uses. */
const char *cp_net_snmp_version(void);

/* Tests: the local adapters {address, mask, gateway} the scan walks (the
 * platform's by default), and the clock of the SNMP cache (seconds). */
struct CpAdapter {
    std::string address, mask, gateway;
};
#if TAVRO_TEST_HOOKS
void cp_search_set_adapters_for_testing(std::function<std::vector<CpAdapter>()> adapters);
void cp_search_set_clock_for_testing(std::function<int64_t()> now_seconds);
/* Tests: stretches the SNMP answer time-out by factor (1 and up), for a
 * test whose peer answers many hosts on a loaded machine. */
void cp_search_set_timeout_scale_for_testing(int factor);
/* Tests: waits for the running search (if any) to end and joins it. */
void cp_search_join_for_testing(TavroContext *context);
/* Tests, with no search running: sizes of the context's network printer
 * cache (returned) and SNMP cache. */
size_t cp_search_cached_for_testing(TavroContext *context, size_t *snmp_cache);
#endif
