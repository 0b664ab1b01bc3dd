/* Network printer discovery over SNMP and the cloud printer list. */
#include "tavro-cp-search.h"

#include <arpa/inet.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <cjson/cJSON.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "tavro-cloud-printer-msg.h"
#include "tavro-config-table.h"
#include "tavro-config.h"
#include "tavro-cp-net-printer.h"
#include "tavro-cp-strategy.h"
#include "tavro-platform-linux.h"
#include "tavro-session.h"
#include "tavro-settings.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usb-device.h"
#include "tavro-usb-storage.h"
#include "tavro-usbredir-channel.h"

namespace {

// The subnet scan asks for this object alone. For configured addresses it is the first one asked,
// and the configured and known OIDs are tried when it brings no model.
constexpr const char kDeviceIdOid[] = ".1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1";
constexpr const char kStatusOid[] = ".1.3.6.1.2.1.25.3.5.1.2.1";
/* Known vendor OIDs: room for 8, one filled. */
const char *const kKnownOids[8] = {".1.3.6.1.4.1.11.2.3.9.1.1.7.0"};
// Microseconds, as net-snmp takes them, and per try: with the one retry set in open_session, a
// silent address is asked twice before its request times out.
constexpr long kTimeoutUs = 500000;
// Eight hours. snmp_cache_step compares with "greater than", so an entry of exactly this age is
// still used.
constexpr int64_t kCacheSeconds = 28800;
/* Sessions open at once in one batch: keeps the sockets of a large subnet
 * within bounds. */
constexpr size_t kBatchChunk = 256;
/* Longest status value taken (a status is 2 bytes). */
constexpr size_t kMaxStatusBytes = 64;
// The GObject data key under which a TavroContext carries its SearchHandle.
constexpr const char kSearchKey[] = "tavro-cp-search";

// Held while a hook runs, not just while it is looked up, so a hook must not call the setters at
// the end of this file: the mutex is not recursive.
std::mutex hooks_lock;
std::function<std::vector<CpAdapter>()> test_adapters; /* hooks_lock */
std::function<int64_t()> test_clock;                  /* hooks_lock */
std::atomic<int> test_timeout_scale{1};

// Wall clock seconds, used to stamp and age the SNMP cache entries; a test clock replaces both
// uses at once, so ages stay consistent.
int64_t now_seconds()
{
    {
        std::lock_guard<std::mutex> lock(hooks_lock);
        if (test_clock)
            return test_clock();
    }
    return g_get_real_time() / G_USEC_PER_SEC;
}

// Missing strings of an adapter become empty ones. An empty address or mask then fails parse_ipv4
// in subnet_scan, which passes over that adapter.
std::vector<CpAdapter> local_adapters()
{
    {
        std::lock_guard<std::mutex> lock(hooks_lock);
        if (test_adapters)
            return test_adapters();
    }
    std::vector<CpAdapter> out;
    GList *list = NULL;
    tavro_platform_get_adapters(&list);
    for (GList *l = list; l; l = l->next) {
        auto *a = static_cast<TavroAdapterInfo *>(l->data);
        out.push_back({a->ip ? a->ip : "", a->mask ? a->mask : "", a->gateway ? a->gateway : ""});
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(tavro_adapter_info_free));
    return out;
}

/* ---- net-snmp ---------------------------------------------------------------- */

std::mutex snmp_init_lock;

// Sets the library up once per process. The first caller's application name stays in force and
// later calls return at once, so callers may call it freely before a query. The options go in
// before init_snmp because that call is what would read the configuration files.
void snmp_start(const char *application)
{
    std::lock_guard<std::mutex> lock(snmp_init_lock);
    static bool done = false;
    if (done)
        return;
    /* No user or system snmp.conf: only what this code sets. */
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT, 1);
    init_snmp(application);
    done = true;
}

// An empty setting counts as unset, so clearing it brings back the default community.
std::string community()
{
    const char *c = tavro_setting_get("snmp-community");
    return c && *c ? c : "public";
}

std::string peer_of(const std::string &address)
{
    const char *port = tavro_setting_get("snmp-port");
    return "udp:" + address + ":" + (port && *port ? port : "161");
}

/* A single session to address; NULL on failure (logged with prefix). */
void *open_session(const std::string &address, netsnmp_callback callback, void *magic)
{
    // The single-session calls (snmp_sess_*) keep this session off the library's global session
    // list, so nothing but the caller's own loop reads it or times it out. The caller closes it
    // with snmp_sess_close.
    netsnmp_session s;
    snmp_sess_init(&s);
    // Named variables, because s just borrows their characters: they must live until
    // snmp_sess_open has made its own copy of the session.
    std::string peer = peer_of(address), comm = community();
    s.peername = const_cast<char *>(peer.c_str());
    s.version = SNMP_VERSION_1;
    s.community = reinterpret_cast<u_char *>(const_cast<char *>(comm.c_str()));
    s.community_len = comm.size();
    s.timeout = kTimeoutUs * test_timeout_scale.load();
    s.retries = 1;
    s.callback = callback;
    // Handed back to the callback as its last argument; for batch_cb it is the address of an
    // Outstanding, which therefore must not move while the session is open.
    s.callback_magic = magic;
    void *sessp = snmp_sess_open(&s);
    if (!sessp) {
        // snmp_error allocates the text, so it is freed here with free, not g_free.
        char *text = NULL;
        snmp_error(&s, NULL, NULL, &text);
        g_warning("ack: %s", text ? text : "");
        free(text);
    }
    return sessp;
}

// Cuts at the first NUL, since the string is rebuilt from a C string: "MFG:A;" followed by two NUL
// bytes of padding comes back as the six characters "MFG:A;".
std::string trim_nul(std::string s)
{
    return s.c_str();
}

/* ---- batch ------------------------------------------------------------------ */

/* Asked of the same OID at many addresses at once; the search's closing
 * flag and wake-up descriptor end the wait early (both may be absent). */
struct Stop {
    // A default Stop has no flag and no descriptor, so stopped() stays false and a query runs
    // until its answers or timeouts are in. The pointer is borrowed from the SearchContext, which
    // must outlive the Stop.
    const std::atomic<bool> *closing = nullptr;
    int wake_fd = -1;
    bool stopped() const { return closing && closing->load(); }
};

// One address's request within a chunk. batch_chunk hands its address to the session as callback
// data, and batch_cb writes the outcome straight into it. After the wait, answered tells a real
// value from none, even when that value is empty.
struct Outstanding {
    std::string address;
    const char *what = "";    /* the caller's name in the logs */
    // Points into batch_chunk's local array, so it is good just while that call runs.
    const oid *asked = nullptr; /* the OID asked */
    size_t asked_length = 0;
    size_t max_bytes = 0;     /* longest value taken */
    void *sessp = nullptr;
    long reqid = 0;
    bool pending = false;
    bool answered = false;    /* a clean response with a value came */
    std::string value;
};

/* The value of a response to o's request; false (logged) when it is not
 * one: another PDU type, an error, another object, another type or a value
 * longer than o takes. */
bool take_value(Outstanding *o, netsnmp_pdu *pdu)
{
    // An agent that lacks the object reports it through errstat under SNMP version 1, so this is
    // the usual way out for a host that speaks SNMP but is no match.
    if (pdu->errstat != SNMP_ERR_NOERROR || !pdu->variables)
        return false;
    netsnmp_variable_list *v = pdu->variables;
    if (snmp_oid_compare(v->name, v->name_length, o->asked, o->asked_length) != 0) {
        g_warning("[%s] %s answered another object, refused", o->what, o->address.c_str());
        return false;
    }
    if (v->type != ASN_OCTET_STR || !v->val.string)
        return false;
    // Checked before the copy, so an oversized value costs no memory here. The limit comes from
    // batch_get's caller: status queries take far less than device ids may.
    if (v->val_len > o->max_bytes) {
        g_warning("[%s] %s answered %zu bytes, more than the %zu taken, refused", o->what, o->address.c_str(),
                  static_cast<size_t>(v->val_len), o->max_bytes);
        return false;
    }
    // Copied by length, NUL bytes included: a status is raw bytes and may hold zeros. Callers that
    // want text cut it with trim_nul.
    o->value.assign(reinterpret_cast<const char *>(v->val.string), v->val_len);
    return true;
}

// Called by the library from within the read and timeout calls of batch_chunk, on that same
// thread, so the Outstanding needs no lock. Clearing pending is what lets the wait loop finish;
// once it is cleared, further callbacks for the request change nothing.
int batch_cb(int operation, netsnmp_session *, int reqid, netsnmp_pdu *pdu, void *magic)
{
    auto *o = static_cast<Outstanding *>(magic);
    if (!o->pending)
        return 1;
    if (operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
        /* Only the response to the request sent ends it: a query or a trap
         * from the peer, or a response to another request, is no answer. */
        if (!pdu || pdu->command != SNMP_MSG_RESPONSE || pdu->reqid != o->reqid || reqid != o->reqid) {
            g_warning("[%s] %s sent PDU type 0x%x for request %ld, not a response, ignored", o->what,
                      o->address.c_str(), pdu ? static_cast<unsigned>(pdu->command) : 0u, o->reqid);
            return 1;
        }
        // Cleared even when take_value refuses the response: a refused answer settles the request,
        // and the address is not waited for any longer.
        o->pending = false;
        o->answered = take_value(o, pdu);
        return 1;
    }
    o->pending = false; /* timed out or disconnected */
    return 1;
}

/* One GET of oid to every address of chunk at once; waits until each is
 * answered or timed out, or the stop is raised. */
void batch_chunk(std::vector<Outstanding> &chunk, const char *oid_text, const Stop &stop)
{
    oid name[MAX_OID_LEN];
    size_t length = MAX_OID_LEN;
    // A malformed OID ends the call before a session is opened, so the whole chunk stays
    // unanswered. The configured OIDs reach this point as text, which makes this a real case.
    if (!read_objid(oid_text, name, &length)) {
        g_warning("[snmp] bad oid %s", oid_text);
        return;
    }
    // By reference on purpose: the session keeps &o, so a copy would leave the callback writing to
    // a dead object.
    for (Outstanding &o : chunk) {
        o.asked = name;
        o.asked_length = length;
        o.sessp = open_session(o.address, batch_cb, &o);
        // pending is still false here, so an address whose session failed is not waited for and
        // counts as unanswered.
        if (!o.sessp)
            continue;
        netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
        snmp_add_null_var(pdu, name, length);
        // Read before sending, because a successful send gives the PDU to the library, which frees
        // it. batch_cb compares responses with this number.
        o.reqid = pdu->reqid;
        o.pending = true;
        // A failed send leaves the PDU with the caller, hence the snmp_free_pdu in this branch
        // alone; freeing it after a successful send would free it twice.
        if (!snmp_sess_send(o.sessp, pdu)) {
            o.pending = false;
            char *text = NULL;
            snmp_sess_error(o.sessp, NULL, NULL, &text);
            g_warning("snmp_send: %s", text ? text : "");
            free(text);
            snmp_free_pdu(pdu);
        }
    }
    g_info("[get_netprinter_ip_model] Request sended");
    netsnmp_large_fd_set fds;
    // With up to 256 sessions open on top of the process's other descriptors, numbers can pass
    // FD_SETSIZE, which a plain fd_set cannot hold. This set grows when a larger descriptor is
    // added.
    netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
    // One turn collects the descriptors and the nearest deadline of the pending requests, sleeps
    // on them, then lets each session read or time out. It ends when nothing is pending, at the
    // stop, or on a select error.
    while (!stop.stopped() &&
           std::any_of(chunk.begin(), chunk.end(), [](const Outstanding &o) { return o.pending; })) {
        NETSNMP_LARGE_FD_ZERO(&fds);
        int maxfd = 0, block = 1;
        struct timeval tv = {0, 0}, limit = {1, 0};
        bool first = true;
        for (Outstanding &o : chunk) {
            if (!o.pending)
                continue;
            struct timeval one = {0, 0};
            // Tells the library that no timeout is given yet; it comes back as 0 when the session
            // has a deadline and wrote it to one.
            int b = 1;
            snmp_sess_select_info2(o.sessp, &maxfd, &fds, &one, &b);
            // Keeps the shortest deadline: with sessions due in 0.4 s and 0.2 s, tv ends as 0.2 s.
            // The first flag is needed because tv starts at zero, which no deadline would
            // undercut.
            if (!b && (first || timercmp(&one, &tv, <))) {
                tv = one;
                first = false;
                block = 0;
            }
        }
        // The eventfd is written by SearchContext::close and not read back here, so once raised it
        // stays readable and a select begun after the stop returns at once too.
        if (stop.wake_fd >= 0) {
            NETSNMP_LARGE_FD_SET(stop.wake_fd, &fds);
            maxfd = std::max(maxfd, stop.wake_fd + 1);
        }
        // No session gave a deadline, so tv is still zero and would make the loop spin; sleep for
        // at most a second instead.
        if (block)
            tv = limit;
        int n = netsnmp_large_fd_set_select(maxfd, &fds, NULL, NULL, &tv);
        // Ahead of the session work, so a stopped search spends no time on answers it will not
        // use.
        if (stop.stopped())
            break;
        for (Outstanding &o : chunk) {
            if (!o.pending)
                continue;
            // The set is handed to each pending session, which reads if its own descriptor is in
            // it.
            if (n > 0)
                snmp_sess_read2(o.sessp, &fds);
            // Asked again because the read may just have settled the request. The call resends
            // when a retry is due and reports the final timeout through batch_cb.
            if (o.pending)
                snmp_sess_timeout(o.sessp);
        }
        if (n < 0 && errno != EINTR) {
            g_warning("[get_netprinter_ip_model] select: %s", g_strerror(errno));
            break;
        }
    }
    netsnmp_large_fd_set_cleanup(&fds);
    g_info("[get_netprinter_ip_model] Response processed");
    // Runs on every way out of the loop, so no session outlives the Outstanding it points to.
    // Requests cut off by the stop keep answered false.
    for (Outstanding &o : chunk) {
        if (o.sessp)
            snmp_sess_close(o.sessp);
        o.sessp = nullptr;
        o.pending = false;
    }
}

/* Values of oid at addresses, asked together in chunks (each value at most
 * max_bytes); "" for an address without one. Ends early at the stop. */
std::vector<std::pair<bool, std::string>> batch_get(const std::vector<std::string> &addresses, const char *oid_text,
                                                    size_t max_bytes, const char *what, const Stop &stop)
{
    // One slot per address in the same order, preset to "not answered". Callers index it with the
    // address's own index, and that stays valid when the stop leaves later chunks unasked.
    std::vector<std::pair<bool, std::string>> out(addresses.size());
    if (addresses.empty())
        return out;
    snmp_start("netprinter-discover");
    // 600 addresses go out as 256, 256 and 88. A chunk is finished and its sockets are closed
    // before the next one opens any.
    for (size_t at = 0; at < addresses.size() && !stop.stopped(); at += kBatchChunk) {
        std::vector<Outstanding> chunk;
        // The chunk is filled completely before batch_chunk sees it: a push_back afterwards could
        // move the elements that open sessions point to.
        for (size_t i = at; i < addresses.size() && i < at + kBatchChunk; i++) {
            Outstanding o;
            o.address = addresses[i];
            o.what = what;
            o.max_bytes = max_bytes;
            chunk.push_back(std::move(o));
        }
        batch_chunk(chunk, oid_text, stop);
        for (size_t i = 0; i < chunk.size(); i++)
            out[at + i] = {chunk[i].answered, std::move(chunk[i].value)};
    }
    return out;
}

/* Device ids of addresses: answered addresses with a model text, in
 * request order. */
std::vector<CpModelAnswer> batch_device_id(const std::vector<std::string> &addresses, const char *oid,
                                           const Stop &stop)
{
    std::vector<CpModelAnswer> out;
    g_info("[get_netprinter_ip_model] Start");
    g_info("[%s] Oid: %s", "get_netprinter_ip_model", oid);
    std::vector<std::pair<bool, std::string>> values =
        batch_get(addresses, oid, kCpMaxDeviceIdBytes, "get_netprinter_ip_model", stop);
    for (size_t i = 0; i < addresses.size(); i++) {
        if (!values[i].first)
            continue;
        // Device ids may carry NUL padding, which would otherwise end up in the model.
        std::string value = trim_nul(values[i].second);
        g_info("DeviceId %s", value.c_str());
        // An answer without both maker and model yields "", and the address is left out of the
        // result. To subnet_scan such a host therefore looks the same as a silent one.
        std::string model = cp_search_parse_device_id(value);
        if (!model.empty())
            out.push_back({addresses[i], model});
    }
    g_info("[get_netprinter_ip_model] End");
    return out;
}

/* 1 with *model when an answer with a value came, else 0. */
int printer_model(const char *address, std::string *model, const char *oid, const Stop &stop)
{
    // Called ahead of batch_get, whose own snmp_start is then a no-op, so that this name is the
    // one registered if no query came before.
    snmp_start("RequestPrinterModel");
    std::vector<std::pair<bool, std::string>> v =
        batch_get({address}, oid, kCpMaxDeviceIdBytes, "get_printer_model", stop);
    if (!v[0].first)
        return 0;
    std::string value = trim_nul(v[0].second);
    g_info("[get_printer_model] IP %s DeviceId %s", address, value.c_str());
    *model = cp_search_parse_device_id(value);
    // Says that a value came, not that it parsed: *model may be "". configured_step tests both,
    // the return value to stop trying OIDs and the model to list a printer.
    return 1;
}

/* Status texts of addresses, asked together ("" for none). */
std::vector<std::string> printer_statuses(const std::vector<std::string> &addresses, const Stop &stop)
{
    g_info("[get_printer_status] Start");
    snmp_start("RequestPrinterStatus");
    std::vector<std::pair<bool, std::string>> values =
        batch_get(addresses, kStatusOid, kMaxStatusBytes, "get_printer_status", stop);
    std::vector<std::string> out(addresses.size());
    for (size_t i = 0; i < addresses.size(); i++) {
        if (!values[i].first) {
            g_info("[get_printer_status] Get response fail");
            continue;
        }
        const std::string &value = values[i].second;
        // A one-byte status is logged and still gives no text, because cp_search_status_text takes
        // two bytes exactly.
        if (value.size() == 1)
            g_info("[get_printer_status] printerStatus one byte 0x%02x", static_cast<guint8>(value[0]));
        out[i] = cp_search_status_text(reinterpret_cast<const guint8 *>(value.data()), value.size());
        if (!out[i].empty())
            g_info("[get_printer_status] printerStatus %s", out[i].c_str());
    }
    return out;
}

/* ---- search context ------------------------------------------------------------ */

struct Printer {
    std::string id, name, model, manufacturer, product, driver, address, port, tag;
    // from_cache marks a record served by snmp_cache_step; search_thread does not write it back,
    // or each use would renew its age and it would not expire. fixed marks a record changed by
    // model_fixes, whose maker and product upload_json must not derive from the model again.
    bool from_cache = false, fixed = false;
    bool scanned = false; /* found by the subnet scan (or its cache) */
    // Decides which fields count: address, port and tag for a network printer, the numbers below
    // for a USB one. Note that address is an IP text, while addr is the USB device address.
    int type = 2; /* 2 network, 1 USB */
    int vid = 0, pid = 0, bus = 0, addr = 0, channel_id = 0, vir_bus = 0, vir_port = 0;
};

// What an address answered and when, in now_seconds time. Kept by IP without the port, so entries
// with different ports share one answer.
struct SnmpCacheEntry {
    std::string model;
    int64_t time = 0;
};

/* A context's search context: shared by the context (until its teardown)
 * and the running search, freed by whichever lets it go last. */
struct SearchContext {
    /* The tables: the search thread only (one search at a time). */
    std::map<std::string, std::map<std::string, CPSearchInfo>> hosts;
    // Answers by IP address, dropped by age in snmp_cache_step; lives across the searches of one
    // context.
    std::map<std::string, SnmpCacheEntry> snmp_cache;
    // Printers of earlier subnet scans by address. They have no age: subnet_scan removes one when
    // its host was found before and misses a probe.
    std::map<std::string, Printer> net_cache;
    /* Raised by the teardown; the search ends at its next step, and a wait
     * on the network is woken through wake_fd (an eventfd, set once). */
    std::atomic<bool> closing{false};
    // If the descriptor cannot be made this is -1 and the wait goes without it; the stop is then
    // noticed when the current select returns.
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    SearchContext() = default;
    // The record owns a descriptor, which a copy would close a second time.
    SearchContext(const SearchContext &) = delete;
    SearchContext &operator=(const SearchContext &) = delete;
    ~SearchContext()
    {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }
    void close()
    {
        // The flag goes up before the write, so a wait woken by the descriptor finds it set.
        // Calling this again is harmless: the counter just grows.
        closing.store(true);
        uint64_t one = 1;
        if (wake_fd >= 0 && write(wake_fd, &one, sizeof one) < 0)
            g_debug("[cloudprinter] search wake-up: %s", g_strerror(errno));
    }
    // Borrows the flag and descriptor of this record; whoever uses the result must hold the
    // record's shared_ptr meanwhile.
    Stop stop() const { return Stop{&closing, wake_fd}; }
};

/* The search thread of the process (one at a time). The thread is this
 * record's: the next search joins the one before it (which has ended by
 * then), and the process joins the last one at exit; the teardown of a
 * context only tells its search to end and never waits for it. */
struct Runner {
    std::mutex mu;
    std::condition_variable ended;          /* busy went false */
    bool busy = false;                      /* mu: a search is running */
    std::thread thread;                     /* mu: the last search thread */
    std::shared_ptr<SearchContext> current; /* mu: the running search's */
    pid_t pid = 0;                          /* mu: the process that started it */
};
/* Never destroyed: a search may still be ending while the process exits. */
Runner &runner = *new Runner;

// Tells a running search to end, then waits for it. The thread is moved out and joined without
// runner.mu, because a search takes that lock as its last step and a join under it would not
// return.
void join_at_exit()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(runner.mu);
        // Checked before the thread is touched: in a child the copied std::thread names a thread
        // that does not exist there, and joining it could hang.
        if (runner.pid != getpid())
            return; /* a forked child has none of the threads */
        if (runner.current)
            runner.current->close();
        t = std::move(runner.thread);
    }
    if (t.joinable())
        t.join();
}

std::mutex context_lock; /* the search context's attachment */

using SearchHandle = std::shared_ptr<SearchContext>;

// Returns a copy of the handle, so the caller's record stays alive when the context drops its own.
// Lookup and creation happen under one lock, so two callers cannot attach two records. Without
// create the result may be null.
std::shared_ptr<SearchContext> search_context(TavroContext *context, bool create)
{
    std::lock_guard<std::mutex> lock(context_lock);
    auto *s = static_cast<SearchHandle *>(g_object_get_data(G_OBJECT(context), kSearchKey));
    if (!s && create) {
        s = new SearchHandle(std::make_shared<SearchContext>());
        // The destroy function deletes the handle, not necessarily the record: a search still
        // running holds another share.
        g_object_set_data_full(G_OBJECT(context), kSearchKey, s,
                               [](gpointer p) { delete static_cast<SearchHandle *>(p); });
    }
    return s ? *s : nullptr;
}

bool parse_ipv4(const std::string &text, guint32 *out)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *out = ntohl(a.s_addr);
    return true;
}

// The reverse of parse_ipv4. Its plain decimal form is also the key of the probe records and is
// compared as text with the gateway.
std::string ipv4_text(guint32 v)
{
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

// Leaves port empty, which port_or_default later reads as the default, and type at its preset 2,
// network.
Printer net_record(const std::string &model, const std::string &address)
{
    Printer p;
    p.id = model + "_net_" + address;
    p.name = p.model = model;
    p.address = address;
    return p;
}

/* The printers a search lists, at most kCpMaxSearchPrinters; the ones past
 * it are counted and left out. */
struct Listing {
    // Collects from every step of a search in turn; the cap is applied in add, so earlier steps
    // have first call on the room.
    std::vector<Printer> all;
    size_t left_out = 0;
    void add(const Printer &p)
    {
        if (all.size() < kCpMaxSearchPrinters)
            all.push_back(p);
        else
            left_out++;
    }
};

// Brings the probe tables in line with the present adapters, asks the hosts that are due in this
// round, then lists the answers together with the cached printers that were not asked or not
// reached this time.
void subnet_scan(SearchContext *sc, Listing *listed)
{
    std::vector<CpAdapter> adapters = local_adapters();
    // An adapter's probe history is dropped once its address is gone; if the address returns
    // later, its hosts start as new ones.
    for (auto it = sc->hosts.begin(); it != sc->hosts.end();) {
        bool present = std::any_of(adapters.begin(), adapters.end(),
                                   [&](const CpAdapter &a) { return a.address == it->first; });
        if (!present) {
            g_info("[cloudprinter] search table delete old host %s", it->first.c_str());
            it = sc->hosts.erase(it);
        } else {
            ++it;
        }
    }
    for (const CpAdapter &a : adapters)
        if (!sc->hosts.count(a.address)) {
            g_info("[cloudprinter] add new search table for host %s", a.address.c_str());
            // The bare lookup is the point: operator[] creates the empty table that the find below
            // relies on.
            sc->hosts[a.address];
        }
    std::vector<Printer> found;
    size_t left_out = 0;
    for (const CpAdapter &a : adapters) {
        if (sc->closing.load())
            break;
        gint64 start = g_get_monotonic_time();
        guint32 ip = 0, mask = 0;
        if (!parse_ipv4(a.address, &ip) || !parse_ipv4(a.mask, &mask))
            continue;
        int hosts = cp_search_host_count(a.mask.c_str());
        guint32 network = ip & mask;
        g_info("Searching printers...");
        g_info("Ip %u.%u.%u.%u HostNum %d", network >> 24, (network >> 16) & 255, (network >> 8) & 255, network & 255,
               hosts);
        auto table = sc->hosts.find(a.address);
        std::vector<std::string> probe;
        for (int i = 1; i <= hosts && !sc->closing.load(); i++) {
            std::string target = ipv4_text(network + static_cast<guint32>(i));
            if (target == a.gateway) {
                g_info("tarIp %s is gateway, pass", target.c_str());
                continue;
            }
            if (table == sc->hosts.end()) {
                g_info("[cloudprinter] cp_net_printer_search HostTable NULL");
                continue;
            }
            auto rec = table->second.find(target);
            // A host without a record is asked at once. For a known one this call also advances
            // its round counter, so it must run exactly once per host and search.
            if (rec != table->second.end() && !cp_search_round_probes(&rec->second))
                continue;
            probe.push_back(target);
        }
        g_info("get_netprinter_ip_model count %d", static_cast<int>(probe.size()));
        std::vector<CpModelAnswer> answers = batch_device_id(probe, kDeviceIdOid, sc->stop());
        if (sc->closing.load())
            break; /* an unfinished round changes no probe record */
        std::set<std::string> answered_set;
        for (const CpModelAnswer &m : answers)
            answered_set.insert(m.address);
        for (const std::string &target : probe) {
            bool answered = answered_set.count(target) > 0;
            auto &records = table->second;
            auto rec = records.find(target);
            // First probe of this host: the record is made from its outcome, which is why a
            // stopped round, having no outcome, must not get here.
            if (rec == records.end()) {
                CPSearchInfo info;
                info.address = target;
                cp_search_after_probe(&info, answered, true);
                records[target] = info;
                g_info("[cloudprinter] add new ip[%s] search info for host %s", target.c_str(), a.address.c_str());
                continue;
            }
            // Saved first, because cp_search_after_probe clears found on a miss. The pair of old
            // state and missing answer marks the moment a printer is lost, and then its cached
            // record goes too.
            bool was_found = rec->second.found;
            cp_search_after_probe(&rec->second, answered, false);
            if (!answered && was_found) {
                auto cached = sc->net_cache.find(target);
                if (cached != sc->net_cache.end()) {
                    g_info("Remove netprinter from cache: %s %s", target.c_str(), cached->second.model.c_str());
                    sc->net_cache.erase(cached);
                }
            }
        }
        for (const CpModelAnswer &m : answers) {
            if (found.size() < kCpMaxScanPrinters) {
                found.push_back(net_record(m.model, m.address));
                found.back().scanned = true;
            }
            else
                left_out++;
        }
        g_info("Search finished.");
        g_info("Time consumption: %f", (g_get_monotonic_time() - start) / 1e6);
    }
    if (left_out)
        g_warning("[net_printer_search] %zu more printers answered than the %zu a search lists, left out", left_out,
                  kCpMaxScanPrinters);
    g_info("[net_printer_search] end");
    size_t not_kept = 0;
    for (const Printer &p : found) {
        // The cap limits what is remembered, not what is listed: a printer that finds the cache
        // full is still added to this search's list.
        if (!sc->net_cache.count(p.address)) {
            if (sc->net_cache.size() >= kCpMaxScanPrinters) {
                not_kept++;
            } else {
                g_info("Add netprinter into cache: %s %s", p.address.c_str(), p.model.c_str());
                sc->net_cache[p.address] = p;
            }
        }
        listed->add(p);
    }
    if (not_kept)
        g_warning("[net_printer_search] network printer cache full (%zu), %zu printers not kept", kCpMaxScanPrinters,
                  not_kept);
    // A found host is asked again only on every 30th search, so in between it is listed from the
    // cache. This set keeps a printer that is already listed from appearing twice.
    std::set<std::string> there;
    for (const Printer &l : listed->all)
        there.insert(l.address);
    for (const auto &entry : sc->net_cache) {
        const std::string &address = entry.first;
        if (!there.count(address)) {
            g_info("Cached netprinter: %s %s", address.c_str(), entry.second.model.c_str());
            g_info("Get netprinter from cache: %s %s", address.c_str(), entry.second.model.c_str());
            listed->add(entry.second);
        }
    }
}

struct Entry {
    // The policy's address, port and tag, carried into the record whatever the query says; done is
    // set once a printer was listed for it, and later steps then pass over the entry.
    CpIpPort e;
    bool done = false;
};

Printer entry_record(const Entry &entry, const std::string &model)
{
    Printer p = net_record(model, entry.e.ip);
    p.port = entry.e.port;
    p.tag = entry.e.printer_tag;
    return p;
}

void snmp_cache_step(SearchContext *sc, std::vector<Entry> &entries, Listing *listed)
{
    // One reading for all entries, so they are judged against the same moment.
    int64_t now = now_seconds();
    for (Entry &entry : entries) {
        auto it = sc->snmp_cache.find(entry.e.ip);
        if (it == sc->snmp_cache.end()) {
            g_info("[check_snmp_search_cache] ip %s uncache", entry.e.ip.c_str());
            continue;
        }
        // The expired entry is erased and the address left undone, so configured_step asks the
        // printer anew and search_thread stores the fresh answer.
        if (now - it->second.time > kCacheSeconds) {
            g_info("[check_snmp_search_cache] %s timeout", entry.e.ip.c_str());
            sc->snmp_cache.erase(it);
            continue;
        }
        g_info("[check_snmp_search_cache] use cache info %s:%s", entry.e.ip.c_str(), entry.e.port.c_str());
        Printer p = entry_record(entry, it->second.model);
        p.from_cache = true;
        listed->add(p);
        entry.done = true;
    }
}

// Finds a model for the entries the cache did not serve, trying the device id object first, then
// the configured OIDs, then the known one. It either works through one address at a time or asks
// all open addresses together, one OID per round.
void configured_step(SearchContext *sc, TavroContext *context, std::vector<Entry> &entries, Listing *listed)
{
    const Stop stop = sc->stop();
    std::vector<std::string> oids = cp_net_printer_oids(context);
    // Appended after the configured ones, so an administrator's OIDs are tried first. Empty slots
    // of the table are null and passed over.
    for (const char *known : kKnownOids)
        if (known)
            oids.emplace_back(known);
    const char *off = tavro_config_table_get(context, "cloudprinter-batch-search-off");
    if (off && g_str_equal(off, "1")) {
        // Splits the list for the log text below; it counts on kKnownOids having one filled slot,
        // so filling another means changing this line.
        size_t configured = oids.size() - 1;
        for (Entry &entry : entries) {
            if (stop.stopped())
                return;
            if (entry.done)
                continue;
            std::string model;
            bool got = printer_model(entry.e.ip.c_str(), &model, kDeviceIdOid, stop) != 0;
            // Goes on until a value comes, parsed or not; got says nothing about the model, which
            // is tested separately afterwards.
            for (size_t i = 0; !got && i < oids.size() && !stop.stopped(); i++) {
                g_info(i < configured ? "[net_printer_search_withIpPort] Trying configured oid: %s"
                                      : "[net_printer_search_withIpPort] Trying known oid: %s",
                       oids[i].c_str());
                got = printer_model(entry.e.ip.c_str(), &model, oids[i].c_str(), stop) != 0;
            }
            if (!model.empty()) {
                g_info("net_printer_search_withIpPort [%s]: %s", entry.e.ip.c_str(), model.c_str());
                listed->add(entry_record(entry, model));
                entry.done = true;
            } else {
                g_info("Failed to get printer model");
            }
        }
        return;
    }
    const char *names[] = {"net_printer_search_withIpPort_batch", "net_printer_search_withIpPort_batch_recursion"};
    std::vector<std::string> order = {kDeviceIdOid};
    order.insert(order.end(), oids.begin(), oids.end());
    // Each round asks just the entries still open: with three entries and one answer in round 0,
    // round 1 sends two requests.
    for (size_t round = 0; round < order.size() && !stop.stopped(); round++) {
        std::vector<std::string> addresses;
        for (const Entry &entry : entries)
            if (!entry.done)
                addresses.push_back(entry.e.ip);
        if (addresses.empty())
            break;
        g_info("%s count %d", names[round ? 1 : 0], static_cast<int>(addresses.size()));
        // Entries may share an IP and differ in port. The first answer for that IP completes them
        // all, and a second answer for it then finds no open entry, so each is listed once.
        for (const CpModelAnswer &m : batch_device_id(addresses, order[round].c_str(), stop))
            for (Entry &entry : entries)
                if (!entry.done && entry.e.ip == m.address) {
                    listed->add(entry_record(entry, m.model));
                    entry.done = true;
                }
    }
}

// Lists a printer named in the settings file, without asking the network. It runs after the SNMP
// cache was updated, so this record does not enter the cache.
void test_printer(Listing *listed)
{
    g_autofree char *path = tavro_config_table_settings_path();
    GKeyFile *file = g_key_file_new();
    if (g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, NULL)) {
        g_autofree char *model = g_key_file_get_string(file, "cloudprinter", "model", NULL);
        // The presence of the key turns the test printer off, whatever its value.
        gboolean off = g_key_file_has_key(file, "cloudprinter", "off", NULL);
        if (model && *model && !off) {
            g_autofree char *ip = g_key_file_get_string(file, "cloudprinter", "ip", NULL);
            Printer p = net_record(model, ip && *ip ? ip : "127.0.0.1");
            p.name = "Test Printer";
            listed->add(p);
        }
    }
    g_key_file_free(file);
}

// Used both when comparing printers and when uploading, so that a printer without a port and one
// given as 9100 count as the same.
std::string port_or_default(const std::string &port)
{
    return port.empty() ? "9100" : port;
}

/* A custom configuration value that is a JSON array (owned), or NULL. */
cJSON *config_array(TavroContext *context, const char *key)
{
    // Unset text, broken JSON and JSON of another type end alike in NULL. Callers loop over the
    // result and delete it unchecked, since cJSON's array loop and cJSON_Delete both accept NULL.
    const char *text = tavro_config_table_get(context, key);
    cJSON *json = text ? cJSON_Parse(text) : NULL;
    if (json && !cJSON_IsArray(json)) {
        cJSON_Delete(json);
        return NULL;
    }
    return json;
}

// Adds the printers spelled out in the configuration, with no query. It must follow the searching
// steps, as it leaves out what they already listed.
void custom_printers(TavroContext *context, Listing *listed)
{
    const char *name = "tavro_get_net_printer_from_custom_rule";
    cJSON *json = config_array(context, "cloudprinter-info");
    const cJSON *item;
    cJSON_ArrayForEach(item, json)
    {
        const cJSON *ip = cJSON_GetObjectItem(item, "ip"), *port = cJSON_GetObjectItem(item, "port"),
                    *model = cJSON_GetObjectItem(item, "model"), *driver = cJSON_GetObjectItem(item, "driver");
        if (!ip || !port || !model) {
            g_info("[%s] Lack of required fields", name);
            continue;
        }
        if (!cJSON_IsString(ip) || !cJSON_IsString(port) || !cJSON_IsString(model)) {
            g_info("[%s] Some fields is null", name);
            continue;
        }
        // Same address and same effective port: a found printer without a port matches a custom
        // one on "9100" but not one on "9101". Entries added earlier in this loop count too, so a
        // repeated one is listed once.
        bool there = std::any_of(listed->all.begin(), listed->all.end(), [&](const Printer &p) {
            return p.type == 2 && p.address == ip->valuestring && port_or_default(p.port) == port->valuestring;
        });
        if (there) {
            g_info("[%s] Printer %s:%s added normally, no need to add by custom rule", name, ip->valuestring,
                   port->valuestring);
            continue;
        }
        Printer p = net_record(model->valuestring, ip->valuestring);
        p.port = port->valuestring;
        // Optional. A match in "cloudprinter-specify-drvname" still takes precedence over it, see
        // driver_name.
        if (cJSON_IsString(driver))
            p.driver = driver->valuestring;
        listed->add(p);
        g_info("[%s] Add custom printer success: %s:%s %s", name, ip->valuestring, port->valuestring,
               model->valuestring);
    }
    cJSON_Delete(json);
}

// Overwrites model, maker and product of listed printers by rule: network printers match by IP,
// USB ones by vendor and product id. One rule may change several printers, and where several rules
// match a printer the last one stands.
void model_fixes(TavroContext *context, Listing *listed)
{
    cJSON *json = config_array(context, "cloudprinter-model-fix");
    const cJSON *item;
    cJSON_ArrayForEach(item, json)
    {
        const cJSON *model = cJSON_GetObjectItem(item, "model"), *mfg = cJSON_GetObjectItem(item, "manufacturer"),
                    *product = cJSON_GetObjectItem(item, "product");
        if (!cJSON_IsString(model) || !cJSON_IsString(mfg) || !cJSON_IsString(product))
            continue;
        const cJSON *ip = cJSON_GetObjectItem(item, "ip"), *vid = cJSON_GetObjectItem(item, "vid"),
                    *pid = cJSON_GetObjectItem(item, "pid");
        for (Printer &p : listed->all) {
            bool net = p.type == 2 && cJSON_IsString(ip) && p.address == ip->valuestring;
            // The ids are hexadecimal text: "04b8" is compared as 1208.
            bool usb = p.type == 1 && cJSON_IsString(vid) && cJSON_IsString(pid) &&
                       p.vid == static_cast<int>(strtol(vid->valuestring, NULL, 16)) &&
                       p.pid == static_cast<int>(strtol(pid->valuestring, NULL, 16));
            if (!net && !usb)
                continue;
            g_info(net ? "net printet model info change %s->%s" : "usb printet model info change %s->%s",
                   p.model.c_str(), model->valuestring);
            p.model = model->valuestring;
            p.manufacturer = mfg->valuestring;
            p.product = product->valuestring;
            p.fixed = true;
        }
    }
    cJSON_Delete(json);
}

// Looks for the model as shown to the guest, with spaces in place of '|', so the configuration
// must use that form. The last match wins; without one, or with an empty name, the printer's own
// driver is used.
std::string driver_name(TavroContext *context, const std::string &model, const Printer &p)
{
    cJSON *json = config_array(context, "cloudprinter-specify-drvname");
    std::string out;
    const cJSON *item;
    cJSON_ArrayForEach(item, json)
    {
        const cJSON *m = cJSON_GetObjectItem(item, "printerModel"), *d = cJSON_GetObjectItem(item, "driverName");
        if (cJSON_IsString(m) && cJSON_IsString(d) && model == m->valuestring)
            out = d->valuestring;
    }
    cJSON_Delete(json);
    return out.empty() ? p.driver : out;
}

/* The list for the guest; statuses: printer address -> status text. At
 * most kCpMaxUploadBytes: the printers past it are left out (logged), those
 * of the subnet scan first (the others were named by the policy, the
 * configuration or the user's devices). */
std::string upload_json(TavroContext *context, const std::vector<Printer> &listed,
                        const std::map<std::string, std::string> &statuses)
{
    cJSON *json = cJSON_CreateObject();
    cJSON *array = cJSON_AddArrayToObject(json, "cloudprinters");
    std::vector<cJSON *> items;
    std::vector<bool> scanned;
    for (const Printer &p : listed) {
        // Covers USB printers whose name could not be read, for instance.
        if (p.model.empty()) {
            g_info("Null model");
            continue;
        }
        g_info("cloud_printer id %s", p.id.c_str());
        std::string shown = p.model;
        // Done on a copy: the '|' put in by cp_search_parse_device_id is still needed below to
        // split maker from product.
        std::replace(shown.begin(), shown.end(), '|', ' ');
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "printerName", shown.c_str());
        cJSON_AddStringToObject(item, "printerModel", shown.c_str());
        std::string driver = driver_name(context, shown, p);
        if (!driver.empty())
            cJSON_AddStringToObject(item, "driverName", driver.c_str());
        std::string mfg = p.manufacturer, product = p.product;
        if (!p.fixed && p.type == 2) {
            // "Acme|X100" gives manufacturer "Acme" and product "X100". The split is at the first
            // bar; a model without one keeps the record's own fields.
            size_t bar = p.model.find('|');
            if (bar != std::string::npos) {
                mfg = p.model.substr(0, bar);
                product = p.model.substr(bar + 1);
            }
        }
        // Sent as a pair or not at all.
        if (!mfg.empty() && !product.empty()) {
            cJSON_AddStringToObject(item, "manufacturer", mfg.c_str());
            cJSON_AddStringToObject(item, "product", product.c_str());
        }
        cJSON_AddNumberToObject(item, "type", p.type);
        cJSON_AddNumberToObject(item, "source", 2);
        if (p.type == 2) {
            cJSON_AddStringToObject(item, "ip", p.address.c_str());
            auto status = statuses.find(p.address);
            cJSON_AddStringToObject(item, "printerStatus", status != statuses.end() ? status->second.c_str() : "");
            cJSON_AddStringToObject(item, "port", port_or_default(p.port).c_str());
            cJSON_AddStringToObject(item, "printerTag", p.tag.c_str());
        } else {
            const std::pair<const char *, int> numbers[] = {
                {"vid", p.vid},           {"pid", p.pid},           {"bus", p.bus},          {"address", p.addr},
                {"channelId", p.channel_id}, {"vir_bus", p.vir_bus}, {"vir_port", p.vir_port}};
            for (const auto &[key, value] : numbers)
                cJSON_AddNumberToObject(item, key, value);
        }
        items.push_back(item);
        // Kept in step with items, since printers without a model are in neither and listed's
        // indexes no longer fit.
        scanned.push_back(p.scanned);
    }
    std::vector<bool> kept(items.size(), false);
    // Starts with the 20 bytes of the empty wrapper. Every item is charged a comma although the
    // last has none, so the sum is never below the real length.
    size_t bytes = strlen(R"({"cloudprinters":[]})"), left_out = 0;
    // Two passes over the same items: first those not found by the scan, then the scanned ones
    // with whatever room is left.
    for (bool pass_scanned : {false, true})
        for (size_t i = 0; i < items.size(); i++) {
            if (scanned[i] != pass_scanned)
                continue;
            char *item_text = cJSON_PrintUnformatted(items[i]);
            size_t item_bytes = (item_text ? strlen(item_text) : 0) + 1; /* and its comma */
            free(item_text);
            // Just this item is passed over; a shorter one after it may still fit.
            if (bytes + item_bytes > kCpMaxUploadBytes) {
                left_out++;
                continue;
            }
            bytes += item_bytes;
            kept[i] = true;
        }
    // Puts the kept items in their original order, not in the order of the passes. Each item is
    // either given to the array, which then owns it, or deleted here.
    for (size_t i = 0; i < items.size(); i++) {
        if (kept[i])
            cJSON_AddItemToArray(array, items[i]);
        else
            cJSON_Delete(items[i]);
    }
    if (left_out)
        g_warning("[tavro_cloud_printer_search_thread] the list for the guest is at most %zu bytes: %zu printers left "
                  "out",
                  kCpMaxUploadBytes, left_out);
    char *text = cJSON_PrintUnformatted(json);
    std::string out = text;
    free(text);
    cJSON_Delete(json);
    return out;
}

/* Redirected USB printers for cloud printing, with the virtual bus and
 * port the server gave their usbredir channels. */
void usb_printers(TavroContext *context, Listing *listed)
{
    // Session and controller come with references, which the g_clear_object calls at the end
    // release; both may be null, and then no printer is added.
    TavroSession *session = tavro_context_ref_session(context);
    TavroUsbDeviceController *controller = session ? tavro_usb_device_controller_ref(session) : nullptr;
    if (controller != nullptr && tavro_usb_device_controller_get_enable_virbusport(controller)) {
        GPtrArray *devices = tavro_usb_device_controller_get_devices(controller);
        for (guint i = 0; i < devices->len; i++) {
            auto *device = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
            const int vid = static_cast<int>(tavro_usb_device_get_vid(device));
            const int pid = static_cast<int>(tavro_usb_device_get_pid(device));
            const int bus = static_cast<int>(tavro_usb_device_get_busnum(device));
            const int addr = static_cast<int>(tavro_usb_device_get_devaddr(device));
            const int type = static_cast<int>(tavro_usb_device_get_redir_type(device));
            const bool redirected = tavro_usb_device_controller_is_device_connected(controller, device);
            g_info("[usb_printer_search] id %d, vid 0x%04x, pid 0x%04x, redir_type %d, is_redir %d", i, vid, pid, type,
                   redirected);
            // A device counts when it is redirected right now and was redirected for cloud
            // printing; other USB devices are logged and passed over.
            if (!redirected || type != TAVRO_USB_REDIR_CLOUD_PRINTER)
                continue;
            // Comes with a reference that is given back below, before the checks that may leave
            // the loop body early, so the channel must not be used after that point.
            TavroUsbredirChannel *channel = tavro_usb_device_controller_find_channel(controller, vid, pid, bus, addr);
            if (channel == nullptr)
                continue;
            Printer p;
            p.type = 1;
            p.vid = vid;
            p.pid = pid;
            p.bus = bus;
            p.addr = addr;
            p.channel_id = tavro_usb_device_controller_get_channel_id(channel);
            p.vir_bus = tavro_usb_device_controller_get_vir_bus(channel);
            // The port is the sum of the device's own offset and the base port of its channel.
            p.vir_port = tavro_usb_device_controller_get_vir_port_offset(controller, vid, pid, bus, addr) +
                         tavro_usb_device_controller_get_vir_port(channel);
            g_object_unref(channel);
            g_info("[usb_printer_search] id %d, vir_bus %d, vir_port %d", i, p.vir_bus, p.vir_port);
            // A negative bus means there is no number for the guest to find the device by, so the
            // printer is not offered.
            if (p.vir_bus < 0) {
                g_info("cannot get vir_bus for usb cloudprinter %04x_%04x, usb printer not supported.", vid, pid);
                continue;
            }
            g_autofree char *name = nullptr, *manufacturer = nullptr, *product = nullptr;
            tavro_usb_device_controller_get_device_strings(controller, vid, pid, bus, addr, &name, &manufacturer,
                                                           &product);
            p.name = p.model = name != nullptr ? name : "";
            p.manufacturer = manufacturer != nullptr ? manufacturer : "";
            p.product = product != nullptr ? product : "";
            g_autofree char *id = g_strdup_printf("%s_usb_%04x_%04x_%d_%d", p.name.c_str(), vid, pid, bus, addr);
            p.id = id;
            listed->add(std::move(p));
        }
        g_ptr_array_unref(devices);
    }
    g_clear_object(&controller);
    g_clear_object(&session);
    g_info("[usb_printer_search] end");
}

struct Request {
    // Copied from the strategy on the caller's thread, so the search works on fixed settings even
    // if the strategy changes meanwhile.
    std::vector<CpIpPort> ipport;
    bool default_search = false;
};

/* The search of a context (held with a reference for the search). */
void search_thread(SearchContext *sc, TavroContext *context, const Request &request)
{
    g_autofree char *self = g_strdup_printf("%p", static_cast<void *>(sc));
    g_info("[tavro_cloud_printer_search_thread] %s start", self);
    Listing listed;
    // Asked before each step, so a teardown takes effect between steps; within the network steps
    // the Stop does the same.
    auto valid = [&] { return !sc->closing.load() && tavro_context_valid(context); };
    if (valid() && request.default_search)
        subnet_scan(sc, &listed);
    std::vector<Entry> entries;
    for (const CpIpPort &e : request.ipport)
        entries.push_back({e, false});
    // Ahead of the queries, because an entry served here is marked done and causes no traffic.
    if (valid())
        snmp_cache_step(sc, entries, &listed);
    if (valid())
        configured_step(sc, context, entries, &listed);
    // Placed before the test, custom and USB steps, so the cache holds printers of the search
    // steps and none that were merely configured. When it is full, addresses already in it are
    // still refreshed and just new ones are turned away.
    size_t not_cached = 0;
    for (const Printer &p : listed.all)
        if (!p.from_cache && p.type == 2 && valid()) {
            if (!sc->snmp_cache.count(p.address) && sc->snmp_cache.size() >= kCpMaxSnmpCacheEntries) {
                not_cached++;
                continue;
            }
            g_info("update cache %s:%s", p.address.c_str(), p.model.c_str());
            sc->snmp_cache[p.address] = {p.model, now_seconds()};
        }
    if (not_cached)
        g_warning("[tavro_cloud_printer_search_thread] SNMP cache full (%zu), %zu printers not kept",
                  kCpMaxSnmpCacheEntries, not_cached);
    if (valid())
        test_printer(&listed);
    if (valid())
        custom_printers(context, &listed);
    if (valid())
        usb_printers(context, &listed);
    // Last of the steps that touch the list, so the rules reach custom and USB printers as well as
    // found ones.
    if (valid())
        model_fixes(context, &listed);
    if (listed.left_out)
        g_warning("[tavro_cloud_printer_search_thread] more than %zu printers: %zu left out", kCpMaxSearchPrinters,
                  listed.left_out);
    /* The statuses of the network printers, asked together. */
    std::map<std::string, std::string> statuses;
    if (valid()) {
        std::vector<std::string> addresses;
        for (const Printer &p : listed.all)
            if (p.type == 2 && !p.model.empty() && !statuses.count(p.address)) {
                // Inserts an empty status, which makes the count above skip further printers with
                // the same address: each address is asked once, and a silent one keeps "".
                statuses[p.address];
                addresses.push_back(p.address);
            }
        std::vector<std::string> texts = printer_statuses(addresses, sc->stop());
        for (size_t i = 0; i < addresses.size(); i++)
            statuses[addresses[i]] = texts[i];
    }
    // A search ended by the teardown uploads nothing, rather than a list cut short.
    if (valid()) {
        std::string text = upload_json(context, listed.all, statuses);
        g_info("[tavro_cloud_printer_search_thread] Upload: %s", text.c_str());
        tavro_cloud_printer_data_msg_warpLv1(context, 2, 102, text.data(), text.size());
        g_info("Upload_PrinterInfo END");
    }
    g_info("[tavro_cloud_printer_search_thread] %s end", self);
}

} // namespace

/* ---- pure pieces ----------------------------------------------------------------- */

int cp_search_host_count(const char *mask)
{
    guint32 m = 0;
    if (!mask || !parse_ipv4(mask, &m))
        return 0;
    for (int p = 3; p >= 0; p--) {
        guint32 octet = (m >> (8 * p)) & 255;
        if (octet != 255) {
            int64_t hosts = (static_cast<int64_t>(1) << (8 * p)) * (256 - octet) - 2;
            return hosts < 0 ? 0 : static_cast<int>(std::min<int64_t>(hosts, INT_MAX));
        }
    }
    return 0;
}

// Counts searches between probes: after a probe rounds is 1, so with interval 30 the next 29
// searches skip the host and the 30th asks it; with interval 1 every search does. The test is for
// equality, so rounds must not exceed interval. That holds because intervals change after a probe,
// when rounds is 1.
bool cp_search_round_probes(CPSearchInfo *info)
{
    if (info->rounds != info->interval) {
        info->rounds++;
        return false;
    }
    info->rounds = 1;
    return true;
}

// Sets how often a host is asked. A new silent host is asked in every search; its countdown runs
// 2, 1, 0, and the third further miss moves it to every 30th search, three misses later to every
// 120th, where it stays. A lost printer gets ten misses before the eleventh slows it down. One
// answer resets all this.
void cp_search_after_probe(CPSearchInfo *info, bool answered, bool is_new)
{
    if (answered) {
        info->interval = 30;
        // A placeholder: a miss after an answer takes the found branch, which sets a new countdown
        // before this one is used.
        info->countdown = INT_MAX;
        info->found = true;
    } else if (is_new) {
        info->interval = 1;
        info->countdown = 2;
        info->found = false;
    } else if (info->found) {
        info->interval = 1;
        info->countdown = 10;
        info->found = false;
    } else if (info->countdown < 1) {
        if (info->interval == 1) {
            info->interval = 30;
            info->countdown = 2;
        } else if (info->interval == 30) {
            info->interval = 120;
            info->countdown = 2;
        }
    } else if (info->interval != 120) {
        info->countdown--;
    }
    if (is_new)
        info->rounds = 1;
}

// Joins maker and model with '|': "MFG:Acme;CMD:PS;MDL:X100;" gives "Acme|X100". Line breaks count
// as field separators too. Without a maker or a model field holding a colon the result is "",
// which callers take as no printer.
std::string cp_search_parse_device_id(const std::string &device_id)
{
    std::string text = device_id;
    std::replace(text.begin(), text.end(), '\r', ';');
    std::replace(text.begin(), text.end(), '\n', ';');
    if (text != device_id)
        g_info("CRLF replaced: %s", text.c_str());
    std::string mfg, mdl;
    bool has_mfg = false, has_mdl = false;
    size_t start = 0;
    // "<=" lets the empty field after a final ';' through; the search then finds no further
    // separator and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        std::string field = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t colon = field.find(':');
        // The key is looked for anywhere in the field, so blanks before it do no harm. The value
        // is what follows the first colon, and a later matching field replaces an earlier one.
        if (field.find("MFG") != std::string::npos || field.find("MANUFACTURER") != std::string::npos) {
            has_mfg = colon != std::string::npos;
            mfg = has_mfg ? field.substr(colon + 1) : "";
        }
        if (field.find("MDL") != std::string::npos || field.find("MODEL") != std::string::npos) {
            has_mdl = colon != std::string::npos;
            mdl = has_mdl ? field.substr(colon + 1) : "";
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (!has_mfg || !has_mdl) {
        g_info("[get_printer_model] DeviceID parse failed");
        return {};
    }
    return mfg + "|" + mdl;
}

// Highest bit of each byte first: 0x40 0x01 gives "0100000000000001". Any other length gives "",
// the same as no answer.
std::string cp_search_status_text(const guint8 *bytes, size_t length)
{
    if (length != 2)
        return {};
    std::string out;
    for (size_t i = 0; i < 2; i++)
        for (int bit = 7; bit >= 0; bit--)
            out += (bytes[i] >> bit) & 1 ? '1' : '0';
    return out;
}

/* ---- SNMP queries ----------------------------------------------------------------- */

std::vector<CpModelAnswer> cp_search_batch_device_id(const std::vector<std::string> &addresses, const char *oid)
{
    // With an empty Stop nothing ends the wait early: the caller's thread blocks until the answers
    // or timeouts are in. The same goes for the two single-address queries below.
    return batch_device_id(addresses, oid, Stop{});
}

int get_printer_model(const char *address, std::string *model, const char *oid)
{
    return printer_model(address, model, oid, Stop{});
}

const char *cp_net_snmp_version(void)
{
    return netsnmp_get_version();
}

std::string get_printer_status(const char *address)
{
    return printer_statuses({address}, Stop{})[0];
}

/* ---- the search ------------------------------------------------------------------- */

void tavro_cloud_printer_search(TavroContext *context)
{
    if (!tavro_context_valid(context))
        return;
    CpPrinterStrategy strategy = cp_printer_strategy(context);
    // Other printer modes start no search and make no search record.
    if (strategy.printer_mode != 6)
        return;
    g_debug("tavro_cloud_printer_search...");
    Request request;
    request.ipport = strategy.ipport;
    request.default_search = strategy.default_printer_search;
    std::shared_ptr<SearchContext> sc = search_context(context, true);
    std::unique_lock<std::mutex> lock(runner.mu);
    if (sc->closing.load())
        return;
    // The request is dropped, not queued; whoever needs the newer settings searched has to ask
    // again later.
    if (runner.busy) {
        g_info("[tavro_cloud_printer_search_thread] Last thread still running, exit");
        return;
    }
    /* The last search has ended (it cleared busy as its last step). */
    if (runner.thread.joinable())
        runner.thread.join();
    // First search of this process: remember who owns the thread and register the exit handler
    // once.
    if (runner.pid == 0) {
        runner.pid = getpid();
        atexit(join_at_exit);
    }
    // Set while runner.mu is held, which the new thread needs in order to clear it; so even a
    // search that ends at once cannot clear busy before the thread is stored.
    runner.busy = true;
    runner.current = sc;
    // Taken for the thread, before it exists, so the context cannot go away in between. The thread
    // gives it back, or the catch block when no thread was made.
    g_object_ref(context);
    try {
        runner.thread = std::thread([sc, context, request]() mutable {
            pthread_setname_np(pthread_self(), "tavro_cloud_pri");
            search_thread(sc.get(), context, request);
            /* What the search held goes before it is marked ended, so
             * that whoever joins it next has nothing of it left to free. */
            sc.reset();
            // Done without runner.mu: this may be the last reference, and then the context's
            // finaliser runs right here on the search thread.
            g_object_unref(context);
            std::lock_guard<std::mutex> hold(runner.mu);
            runner.busy = false;
            runner.current.reset();
            runner.ended.notify_all();
        });
    } catch (const std::system_error &e) {
        // Undoes the start, or every later search would be turned away as still running.
        runner.busy = false;
        runner.current.reset();
        g_object_unref(context);
        g_warning("[tavro_cloud_printer_search] g_thread_try_new failed, errCode=%d, errMsg=%s", e.code().value(),
                  e.what());
    }
}

void tavro_cloud_printer_search_cache_free(TavroContext *context)
{
    if (!context)
        return;
    // A share of its own, so the record outlives the detaching below even when no search is
    // running.
    std::shared_ptr<SearchContext> sc;
    {
        std::lock_guard<std::mutex> lock(context_lock);
        if (auto *s = static_cast<SearchHandle *>(g_object_get_data(G_OBJECT(context), kSearchKey)))
            sc = *s;
    }
    if (!sc)
        return;
    /* A running search ends at its next step and frees what is left; it is
     * not waited for here (the front end's thread may be the caller). */
    sc->close();
    // Closed first, detached second: the running search is told to end through the record it
    // shares. Clearing the data deletes the context's handle, and the tables go with the last
    // share.
    std::lock_guard<std::mutex> lock(context_lock);
    g_object_set_data(G_OBJECT(context), kSearchKey, NULL);
}

#if TAVRO_TEST_HOOKS
void cp_search_set_adapters_for_testing(std::function<std::vector<CpAdapter>()> adapters)
{
    std::lock_guard<std::mutex> lock(hooks_lock);
    test_adapters = std::move(adapters);
}

void cp_search_set_clock_for_testing(std::function<int64_t()> now)
{
    std::lock_guard<std::mutex> lock(hooks_lock);
    test_clock = std::move(now);
}

void cp_search_set_timeout_scale_for_testing(int factor)
{
    // Factors below 1 are raised to 1, so tests can lengthen the timeout but not shorten it.
    test_timeout_scale.store(factor < 1 ? 1 : factor);
}

// Waits for the search itself through the condition, then takes the thread out and joins it
// without the lock, so it also returns when no search was started.
void cp_search_join_for_testing(TavroContext *)
{
    std::thread t;
    {
        std::unique_lock<std::mutex> lock(runner.mu);
        runner.ended.wait(lock, [] { return !runner.busy; });
        t = std::move(runner.thread);
    }
    if (t.joinable())
        t.join();
}

// Reads the tables without a lock although they belong to the search thread, so call
// cp_search_join_for_testing first. Returns the number of cached scan printers and puts that of
// the SNMP cache in *snmp_cache.
size_t cp_search_cached_for_testing(TavroContext *context, size_t *snmp_cache)
{
    std::shared_ptr<SearchContext> sc = context ? search_context(context, false) : nullptr;
    *snmp_cache = sc ? sc->snmp_cache.size() : 0;
    return sc ? sc->net_cache.size() : 0;
}
#endif
