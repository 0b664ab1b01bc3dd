/* Network print sessions: connections, ordering threads, results, notices,
 * job files and the end of a network-printer-list process. */
#include "tavro-cp-net-printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tavro-config.h"
#include "tavro-context-hooks.h"
#include "tavro-cp-test-mode.h"
#include "tavro-guest.h"
#include "tavro-i18n.h"
#include "tavro-local-pipes.h"
#include "tavro-redir-printer-v2.h"
#include "tavro-session.h"
#include "tavro-wire.h"

namespace {

// Length of one wait step in milliseconds. The timed waits of the ordering, timeout and disconnect
// threads go through ticks(), so changing this one value scales them together. Atomic because
// those threads read it while the test hook may store a new value.
std::atomic<int> tick_ms{1000};

// Widens to 64 bits before multiplying, so a large step times a large n does not overflow int.
// With the default step, ticks(60) is 60 * 1000 = 60000 ms.
std::chrono::milliseconds ticks(int n)
{
    return std::chrono::milliseconds(static_cast<int64_t>(tick_ms.load()) * n);
}

// Passes of the ordering loop without a delivered packet before the connection is given up. A pass
// waits at most about one tick, so at 1000 ms per tick the limit is reached after about three
// minutes. Passes cut short by a wake-up count too.
constexpr int kWaitLimit = 181;
constexpr const char kTestPrinter[] = "127.0.0.1";
constexpr const char kCacheIni[] = "/var/log/mirror/CloudPrinter/client-cache/cache.ini";
constexpr const char kDataKey[] = "tavro-cp-net-printer";

// kExiting still delivers what is queued and then moves to kStopping by itself; kStopping throws
// the queue away at once. A successful connect result sets kRunning.
enum ConnState { kStopping = 0, kRunning = 1, kExiting = 2 };

// The sequence is the unwrapped 32-bit one, not the 16 bits of the message. The bytes are an owned
// copy, since the message buffer belongs to the receiver's caller.
struct Entry {
    guint32 sequence;
    std::vector<guint8> data;
};

// Bookkeeping for one announced compressed block: the sizes come from the start message (subtype
// 315), the finished flag from the finish message.
struct CompressedData {
    bool finished = false;
    guint32 compressed = 0, uncompressed = 0;
    std::vector<guint8> buffer;
    guint32 received = 0;
};

struct CpContext;

/* One printer connection. Its fields are guarded by mu, but for state
 * (atomic) and the thread (owner only). */
struct Connection {
    // Borrowed. cp_free joins the ordering threads before it deletes the record, so a running
    // ordering thread may use it.
    CpContext *owner = nullptr;
    std::string host;
    guint32 port = 0, id = 0;
    // Packets are accepted only while this is set. The ordering thread clears it on its way out,
    // after which a new connect request for the same id builds a fresh connection instead of being
    // answered as already connected.
    std::atomic<bool> connected{false};
    std::atomic<int> state{kRunning};
    std::atomic<bool> started{false};
    bool shared_print = false;
    // Handed to the relay when the connection ends: 1 after a stop request (218), 0 after a finish
    // request (207).
    int silent = 0;
    std::mutex mu;
    std::condition_variable cv;
    // Goes from true to false once, when the ordering thread ends. From then on packets are
    // refused, as nobody would take them out of the queue.
    bool has_queue = true;            /* mu */
    // The lowest sequence is at begin(). Two packets with the same sequence may sit side by side;
    // the second is dropped once the first has been delivered.
    std::multimap<guint32, Entry> queue; /* mu, by sequence */
    // Highest unwrapped sequence so far, the reference point of cp_net_unwrap_sequence. Late
    // packets do not lower it.
    guint32 last = 0;                 /* mu */
    std::map<std::string, CompressedData> compressed; /* mu */
    std::mutex thread_mu; /* guards thread: started by one thread, joined by another */
    std::thread thread;

    bool test_printer() const { return host == kTestPrinter; }
    // Takes mu although it changes nothing under it: otherwise the notification could fall between
    // a waiter's check of the state and its going to sleep, and be lost until the next tick. The
    // caller must not hold mu.
    void wake()
    {
        std::lock_guard<std::mutex> lock(mu);
        cv.notify_all();
    }
    /* Stops and joins the ordering thread (not from itself). */
    void stop()
    {
        // The state is stored before thread_mu is taken. start_ordering checks the state under
        // thread_mu, so either its thread is already there to be joined below, or it sees
        // kStopping and starts none.
        state.store(kStopping);
        wake();
        std::lock_guard<std::mutex> lock(thread_mu);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }
};

// The source decides the route of a printer's messages: 1 is handled in this process, 2 goes to
// the agent pipe, any other value goes nowhere.
struct PrinterInfo {
    std::string address, instance_id;
    int source = 0;
};

// Links a job's uuid to the ini file in which its progress and popup text are recorded.
struct Job {
    std::string uuid, ini_path;
};

/* The agent pipe's queue of the local pipes. */
using AgentPipe = AgentPipeQueue;

// State of one client context, attached to it as object data and destroyed by cp_free. The threads
// started here hold a raw pointer to it, so it may be deleted only after they are joined, or by
// the disconnect thread itself as its last act.
struct CpContext {
    TavroContext *context = nullptr; /* borrowed: the record lives inside the context */
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Connection>> connections; /* mu */
    std::map<std::string, PrinterInfo> hosts;                       /* mu */
    // Connection id to the sequence of the last page sent to the guest, both as decimal text. An
    // entry is erased with the print result, so a reused id numbers from 0 again.
    std::map<std::string, std::string> upload_ids;                  /* mu */
    std::vector<std::string> oids;                                  /* mu */
    std::vector<Job> jobs;                                          /* mu */
    AgentPipe agent_pipe;
    // started rises with each job start message (200) and uploaded with each job finish message
    // (202) from the pipe. While the two differ, the disconnect thread takes an upload to be under
    // way.
    std::atomic<int> started{0}, uploaded{0}, finished{0};
    std::atomic<bool> disconnect_started{false};
    std::atomic<int> timeout_minutes{0}; /* set at connect, read by the disconnect thread */
    bool batch_search_off = false;
    // Set once, by cp_free, under mu. It ends the waits of the timeout and disconnect threads and
    // keeps a new disconnect thread from starting.
    std::atomic<bool> closing{false};
    std::condition_variable closing_cv; /* with mu */
    std::thread timeout_thread, disconnect_thread;
};

bool list_mode(TavroContext *context)
{
    return context->net_printer_list != 0;
}

// Returns NULL when no record has been made yet. Late signals and queries use this rather than
// cp_of, so that they do not bring a record and its threads into being.
CpContext *find(TavroContext *context)
{
    return static_cast<CpContext *>(g_object_get_data(G_OBJECT(context), kDataKey));
}

/* The printer context of this client context, made on first use. */
CpContext *cp_of(TavroContext *context)
{
    return reinterpret_cast<CpContext *>(cp_net_printer_context_get(context));
}

void agent_pipe_push(CpContext *cp, const guint8 *message, size_t size)
{
    // The caller's buffer is const and may be forwarded elsewhere, so the first word is cleared in
    // a copy. A message under four bytes is passed on unchanged.
    std::vector<guint8> copy(message, message + size);
    if (copy.size() >= 4)
        copy[0] = copy[1] = copy[2] = copy[3] = 0; /* reserved word */
    cp->agent_pipe.push(copy.data(), copy.size());
}

void agent_pipe_stop(CpContext *cp)
{
    cp->agent_pipe.stop();
}

/* ---- sending to the guest ----------------------------------------------------- */

void send_json(TavroContext *context, int level, guint32 subtype, cJSON *json)
{
    // The text is sent without its terminating zero. If printing fails, the message goes out with
    // a null text and length 0. The tree stays with the caller.
    char *text = cJSON_PrintUnformatted(json);
    size_t length = text ? strlen(text) : 0;
    if (level == 2)
        tavro_cloud_printer_data_msg_warpLv2(context, 2, subtype, text, length);
    else
        tavro_cloud_printer_data_msg_warpLv1(context, 2, subtype, text, length);
    free(text);
}

// Answers a connect request with subtype 205, both for requests settled on the spot (already
// connected, test printer) and for results the relay reports later. The connected value is read at
// the time of sending; the port goes out as text, the id as a number.
void send_connecting_result(TavroContext *context, const Connection &c)
{
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "type", 2);
    cJSON_AddStringToObject(json, "ip", c.host.c_str());
    cJSON_AddStringToObject(json, "port", std::to_string(c.port).c_str());
    cJSON_AddNumberToObject(json, "connected", c.connected.load() ? 1 : 0);
    cJSON_AddNumberToObject(json, "connId", c.id);
    char *text = cJSON_PrintUnformatted(json);
    g_info("Result_NetPrinterConnecting %s", text);
    free(text);
    send_json(context, list_mode(context) ? 2 : 1, 205, json);
    cJSON_Delete(json);
}

std::string finish_time(void)
{
    // The time is UTC plus a fixed 8 hours, whatever time zone the machine is set to. 20:30:00 UTC
    // on 31 December therefore gives the first of January with the ending 04-30-00.
    GDateTime *now = g_date_time_new_now_utc();
    GDateTime *local = g_date_time_add_hours(now, 8);
    char *text = g_strdup_printf("%d-%02d-%02d-%02d-%02d-%02d", g_date_time_get_year(local),
                                 g_date_time_get_month(local), g_date_time_get_day_of_month(local),
                                 g_date_time_get_hour(local), g_date_time_get_minute(local),
                                 g_date_time_get_second(local));
    std::string out(text);
    g_free(text);
    g_date_time_unref(local);
    g_date_time_unref(now);
    return out;
}

void send_print_result(TavroContext *context, const char *host, guint32 id, int ok)
{
    cJSON *json = cJSON_CreateObject();
    cJSON_AddStringToObject(json, "host", host);
    cJSON_AddNumberToObject(json, "connId", id);
    cJSON_AddNumberToObject(json, "noError", ok);
    // Only network-printer-list mode reports a finish time; there the result also travels at level
    // 2 instead of level 1.
    if (list_mode(context))
        cJSON_AddStringToObject(json, "finishTime", finish_time().c_str());
    char *text = cJSON_PrintUnformatted(json);
    g_info("[cp_net_send_print_result] %s", text);
    free(text);
    send_json(context, list_mode(context) ? 2 : 1, 212, json);
    cJSON_Delete(json);
}

void send_client_status(TavroContext *context, int status, const char *log_format)
{
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "status", status);
    char *text = cJSON_PrintUnformatted(json);
    // log_format is used as a printf format, so it must contain exactly one conversion, a %s for
    // the JSON text.
    g_info(log_format, text);
    tavro_cloud_printer_data_msg_warpLv2(context, 2, 208, text, strlen(text));
    free(text);
    cJSON_Delete(json);
}

/* ---- ordering thread ------------------------------------------------------------ */

void hand_to_printer(Connection &c, const Entry &e)
{
    // The test printer's packets go through the same queue and ordering as real ones but end here,
    // without reaching the relay.
    if (c.test_printer())
        return;
    redir_printer_v2_send_data(redir_printer_v2_get(), c.host.c_str(), c.port, c.id, e.data.data(),
                               static_cast<guint32>(e.data.size()));
}

// Delivers one connection's packets to the printer strictly by rising sequence, starting at 0.
// Each pass holds mu, looks at the state, applies the timeout and exit rules and then delivers at
// most one packet. mu is released around calls that leave this file's queue handling. The shared
// pointer is taken by value, so the connection outlives its replacement in the map.
void ordering_thread(std::shared_ptr<Connection> cp_conn)
{
    Connection &c = *cp_conn;
    TavroContext *context = c.owner->context;
    g_info("[connection=%u] Ordering thread start", c.id);
    guint32 expected = 0;
    // waits counts passes since the last delivery; empty_passes counts consecutive passes that
    // found the queue empty while exiting.
    int waits = 0, empty_passes = 0;
    // Bytes handed over so far. It only decides whether a timeout is worth a notice to the user.
    guint64 total = 0;
    std::unique_lock<std::mutex> lock(c.mu);
    for (;;) {
        if (!c.has_queue)
            return;
        int state = c.state.load();
        if (state == kStopping) {
            // These changes are made under mu, the lock a receiver holds while it queues a packet.
            // A receiver therefore either queues before the clearing or finds has_queue false and
            // drops its packet.
            c.connected.store(false);
            c.queue.clear();
            c.has_queue = false;
            // Copied while mu is held, because the wait for the disconnect runs without the lock.
            int silent = c.silent;
            lock.unlock();
            if (!c.test_printer())
                redir_printer_v2_wait_disconnect(redir_printer_v2_get(), c.id, silent);
            g_info("[connection=%u] cp_net_printer_v2_data_thread end", c.id);
            return;
        }
        // Applies to kRunning only; an exiting connection has its own limit below. waits is left
        // at the limit, so if no more than four packets are queued, the check below moves on to
        // kStopping in this same pass.
        if (state == kRunning && waits >= kWaitLimit) {
            g_info("[connection=%u] waitPacketCount > %d, timeout %d min, CNP_STOP", c.id, 180, 3);
            c.state.store(kExiting);
            state = kExiting;
            // A connection over which nothing was ever delivered is closed with a log line only;
            // the notice is for print data that broke off midway.
            if (total == 0) {
                g_info("[connection=%u] Timeout and total receivced data size is 0", c.id);
            } else if (!c.shared_print && tavro_context_valid(context)) {
                // Showing or sending a notice may take time and mu is not recursive, so receivers
                // must be able to take it meanwhile.
                lock.unlock();
                if (list_mode(context))
                    cp_net_error_notice(context, 1024000, "CP_CMDLINE_RECEIVE_DATA_TIMEOUT");
                else
                    cp_net_error_notice(context, 1026000, "TAVRO_CLIENT_RECEIVE_DATA_TIMEOUT");
                lock.lock();
            }
        }
        // With more than four packets left the loop just goes on delivering; the end is considered
        // only once the queue is nearly drained.
        if (state == kExiting && c.queue.size() <= 4) {
            g_info("[connection=%u] CNP_EXITING ,data_size %d", c.id, static_cast<int>(c.queue.size()));
            // Three empty passes in a row are needed, which leaves late packets about two ticks to
            // arrive: empty, wait, empty, wait, empty, stop. A packet found in between sets the
            // count back to 0.
            empty_passes = c.queue.empty() ? empty_passes + 1 : 0;
            if (empty_passes >= 3 || waits >= kWaitLimit) {
                g_info("[connection=%u] CNP_STOP", c.id);
                // The clean-up is left to the kStopping branch at the top, so there is one way out
                // of the thread however the end came about.
                c.state.store(kStopping);
                continue;
            }
        }
        /* Working step. */
        waits++;
        if (!c.started.load()) {
            c.cv.wait_for(lock, ticks(1));
            continue;
        }
        if (c.queue.empty()) {
            // The state is compared with the value read at the start of the pass, so a finish or
            // stop request ends the wait early instead of after a full tick.
            c.cv.wait_for(lock, ticks(1), [&] { return !c.queue.empty() || c.state.load() != state; });
            if (c.queue.empty())
                continue;
        }
        auto head = c.queue.begin();
        // A repeated packet: with 0, 1 and 2 delivered, expected is 3 and a second copy of 2 lands
        // here. Without this it would stay at the head and block the packets behind it.
        if (head->first < expected) {
            g_warning("[connection=%u] Packet %u was delivered already, dropped", c.id, head->first);
            c.queue.erase(head);
            continue;
        }
        if (head->first != expected) {
            g_warning("[connection=%u] Packet order error: [ExpectedId] %d [CurrentId] %d", c.id,
                      static_cast<int>(expected), static_cast<int>(head->first));
            // A gap, for example expected 5 with 7 at the head. Nothing is delivered out of order;
            // the loop waits for the queue to grow and looks again. Such passes still raise waits,
            // so a packet that never comes runs a kRunning connection into the timeout.
            size_t before = c.queue.size();
            c.cv.wait_for(lock, ticks(1),
                          [&] { return c.queue.size() != before || c.state.load() == kStopping; });
            continue;
        }
        // The packet is moved out and erased before mu is released, so receivers can go on
        // inserting while the data is being sent and no iterator is held across the gap.
        Entry e = std::move(head->second);
        c.queue.erase(head);
        total += e.data.size();
        lock.unlock();
        hand_to_printer(c, e);
        if (c.state.load() == kExiting)
            g_info("[connection=%u] redir_printer_v2_send_data:[Id] %d", c.id, static_cast<int>(expected));
        lock.lock();
        // Only a delivery resets waits. Dropped duplicates and gaps do not count as progress.
        expected++;
        waits = 0;
    }
}

// Starts at most one thread per connection: a joinable thread means it was started before, and a
// stopped connection gets none. The lambda copies the shared pointer and so keeps the connection
// alive while the thread runs.
void start_ordering(const std::shared_ptr<Connection> &c)
{
    std::lock_guard<std::mutex> lock(c->thread_mu);
    if (c->thread.joinable() || c->state.load() == kStopping)
        return;
    c->thread = std::thread([c] {
        // Linux refuses thread names of more than 15 characters, which is why the names set in
        // this file are cut off.
        pthread_setname_np(pthread_self(), "cp_net_printer_");
        ordering_thread(c);
    });
}

/* ---- helpers of the receivers ------------------------------------------------- */

/* A message from the guest: its header and where its payload starts. */
struct CpMessage : CpMsgHeader {
    // Not owned and valid only during the handler; whatever is kept longer must be copied.
    const guint8 *payload = NULL;
};

bool read_message(const guint8 *message, size_t size, CpMessage *m)
{
    if (cp_msg_read(message, size, m, &m->payload))
        return true;
    g_warning("cloud printer message of %zu bytes is shorter than its header says, dropped", size);
    return false;
}

/* What each handler of a message does first: reads its header, then hands
 * it to the handler's own part. */
template <typename Handle> void with_message(const guint8 *message, size_t size, Handle handle)
{
    CpMessage h;
    if (read_message(message, size, &h))
        handle(h);
}

// The payload needs no terminating zero. The returned tree belongs to the caller, while data
// points into it and dies with it. data is NULL for unparsable text or a missing "data" member;
// the cJSON getters accept NULL, so callers may go on and find their fields missing.
cJSON *parse_data(const guint8 *payload, size_t length, const cJSON **data)
{
    cJSON *json = cJSON_ParseWithLength(reinterpret_cast<const char *>(payload), length);
    *data = json ? cJSON_GetObjectItemCaseSensitive(json, "data") : NULL;
    if (!json)
        g_warning("parse json error");
    return json;
}

// NULL for a missing member, a member that is not a string, or a NULL object. The text belongs to
// the JSON tree.
const char *json_text(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : NULL;
}

// Takes a number or a decimal text, so 9100 and "9100" are the same; a fraction is cut off. An
// empty text or one with trailing characters is refused. In the latter case out has been
// overwritten, so use it only when the result is true.
bool json_decimal(const cJSON *object, const char *key, long *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (cJSON_IsNumber(item)) {
        *out = static_cast<long>(item->valuedouble);
        return true;
    }
    if (!cJSON_IsString(item) || !*item->valuestring)
        return false;
    char *end = NULL;
    *out = strtol(item->valuestring, &end, 10);
    return end && *end == '\0';
}

// The key is the id printed as a signed int, so 0xFFFFFFFF is found under "-1"; code that inserts
// must build it the same way. The shared pointer keeps the connection usable after the lock is
// released, even if it is replaced in the map.
std::shared_ptr<Connection> connection(CpContext *cp, guint32 id)
{
    std::lock_guard<std::mutex> lock(cp->mu);
    auto it = cp->connections.find(std::to_string(static_cast<int>(id)));
    return it == cp->connections.end() ? nullptr : it->second;
}

void connection_control(TavroContext *context, guint32 subtype, const guint8 *payload, size_t length)
{
    CpContext *cp = cp_of(context);
    const cJSON *data = NULL;
    cJSON *json = parse_data(payload, length, &data);
    // Points into json, so every path below deletes the tree only after its last use of ip.
    const char *ip = json_text(data, "ip");
    long port = 0, id = 0;
    if (!ip || !json_decimal(data, "port", &port)) {
        g_warning("net printer no ip port");
        cJSON_Delete(json);
        return;
    }
    if (!json_decimal(data, "connId", &id)) {
        g_warning("net printer no connId");
        cJSON_Delete(json);
        return;
    }
    long shared = 0;
    // Optional: the result is ignored, and without the member the connection counts as not shared.
    json_decimal(data, "sharedPrint", &shared);
    guint32 cid = static_cast<guint32>(id);
    std::string key = std::to_string(static_cast<int>(cid));
    if (subtype == 204) {
        // A repeated request for a live connection is only answered again. Replacing it would lose
        // its queued packets.
        std::shared_ptr<Connection> old = connection(cp, cid);
        if (old && old->connected.load()) {
            g_info("host %s, port %d already connected", ip, static_cast<int>(port));
            send_connecting_result(context, *old);
            cJSON_Delete(json);
            return;
        }
        // No connection is made for id -1, and no answer is sent.
        if (id == -1) {
            cJSON_Delete(json);
            return;
        }
        // All fields are filled in before the connection enters the map, since other threads can
        // find and use it from then on.
        auto c = std::make_shared<Connection>();
        c->owner = cp;
        c->host = ip;
        c->port = static_cast<guint32>(port);
        c->id = cid;
        c->shared_print = shared != 0;
        {
            std::lock_guard<std::mutex> lock(cp->mu);
            cp->connections[key] = c;
        }
        // The old connection is stopped after the new one has taken its place, and outside cp->mu:
        // stop() joins a thread, and holding the lock that long would hold up every lookup.
        if (old)
            old->stop();
        g_info("net print start connect %s:%d connection_id:%d", ip, static_cast<int>(port), static_cast<int>(cid));
        // No relay stands behind the test printer, so the steps on_connect_result would do are
        // done here at once.
        if (c->test_printer()) {
            c->connected.store(true);
            c->state.store(kRunning);
            c->started.store(true);
            start_ordering(c);
            send_connecting_result(context, *c);
        } else {
            // The answer to the guest comes later, from on_connect_result. That handler finds the
            // connection by its id, so it has to be in the map before this call.
            redir_printer_v2_connect(redir_printer_v2_get(), ip, c->port, cid);
        }
        cJSON_Delete(json);
        return;
    }
    /* 207 finish, 218 stop */
    int silent = subtype == 218 ? 1 : 0;
    if (subtype == 218)
        g_info("Get Stop_NetPrinterConnecting");
    g_info("[%s] Disconnect: [Printer] %s:%d, [ConnId] %d, [SilentDisconnect] %d", "cp_net_printer_v2_disconnect", ip,
           static_cast<int>(port), static_cast<int>(cid), silent);
    std::shared_ptr<Connection> c = connection(cp, cid);
    if (!c) {
        g_info("conn not found %s:%d %d", ip, static_cast<int>(port), static_cast<int>(cid));
        cJSON_Delete(json);
        return;
    }
    {
        // Stored before the state changes, so the ordering thread already has the right value when
        // it comes to end the connection.
        std::lock_guard<std::mutex> lock(c->mu);
        c->silent = silent;
    }
    // kExiting, not kStopping: packets already queued are still to be printed. The wake ends a
    // running wait so the thread notices at once.
    c->state.store(kExiting);
    c->wake();
    // For real printers the relay's print result triggers the answer and the notice. The test
    // printer gets none, so both are produced here, except after a silent stop.
    if (c->test_printer()) {
        if (!silent) {
            send_print_result(context, c->host.c_str(), cid, 1);
            if (!c->shared_print)
                cp_net_error_notice(context, 1022002, "SEND_NET_PRINTER_DATA_FINISHED");
        }
        cp_test_mode_job_finished(context);
    }
    cJSON_Delete(json);
}

std::string printer_source_lookup(CpContext *cp, const std::string &address, int *source)
{
    std::lock_guard<std::mutex> lock(cp->mu);
    g_info("g_hash_table_lookup CPNetPrinter_Table %s", address.c_str());
    // An unknown address gives source 0, for which the caller routes the message nowhere.
    auto it = cp->hosts.find(address);
    *source = it == cp->hosts.end() ? 0 : it->second.source;
    return address;
}

void to_agent_pipe(CpContext *cp, const guint8 *message, size_t size)
{
    agent_pipe_push(cp, message, size);
}

/* ---- notices -------------------------------------------------------------- */

struct Notice {
    int code;
    // May contain one %d, which cp_net_error_notice fills with the code. It must hold no other
    // conversion, since only that one argument is passed.
    const char *text;
};

// Searched from the top by code. A code without a row gives no popup unless the notice brings its
// own content.
const Notice kNotices[] = {
    {1021007, "服务进程异常，请检查drelvin.exe程序是否被安全软件限制网络权限"},
    {1022002, "打印任务已提交，请前往打印机领取文件"},
    {1023000, "%d：“云打印客户端”读取打印文件出现异常，请点击“工具”-“报障”上报故障。"},
    {1023001, "%d：“云打印客户端”无法启动连接程序，请点击“工具”-“报障”上报故障。"},
    {1023002, "%d：“云打印客户端”打印数据发送失败，请点击“工具”-“报障”上报故障。"},
    {1023003, "打印机状态异常，请检测打印机状态并刷新打印机列表进行尝试。"},
    {1024000, "%d：“连接程序”没有接收到完整的打印数据，请点击“工具”-“报障”上报故障。"},
    {1024001, "%d：“连接程序”发送打印数据失败，请检查网络或打印机状态。"},
    {1024002, "%d：“连接程序”USB重定向失败，请点击“工具”-“报障”上报故障。"},
    {1024003, "%d：失败，请检查sarnowe-cmdline.exe是否被安全软件限制网络权限。"},
    {1024004, "%d：连接服务器失败，请点击“工具”-“报障”上报故障。"},
    {1025000, "%d：“云打印服务端”没有接收到完整的打印数据，请点击“工具”-“报障”上报故障。"},
    {1025001, "%d：“云打印服务端”文件校验失败，请点击“工具”-“报障”上报故障信息。"},
    {1025002, "%d：“云打印服务端”未找到可用资源，请点击“工具”-“报障”上报故障。"},
    {1025003, "%d：“云打印服务端”未找到可用端口，请点击“工具”-“报障”上报故障。"},
    {1025004, "%d：“云打印服务端”端口设置失败，请点击“工具”-“报障”上报故障。"},
    {1025005, "%d：“云打印服务端”检查服务创建异常，请点击“工具”-“报障”上报故障。"},
    {1025006, "%d：“云打印服务端”处理打印数据时发生错误，请点击“工具”-“报障”上报故障。"},
    {1025007, "%d：连接失败，请联系管理员检查打印机是否在线，IP、端口是否正确填写。"},
    {1025008, "%d：连接打印机超时，请点击“工具”-“报障”上报故障。"},
    {1025009, "%d：“云打印服务端”检查服务执行异常，请点击“工具”-“报障”上报故障。"},
    {1025010, "文件较大，打印数据传输中，请耐心等待。"},
    {1025013, "打印机驱动不匹配，请联系报障处理。"},
    {1026000, "%d：“客户端”没有接收到完整的打印数据，请点击“工具”-“报障”上报故障。"},
    {1026001, "%d：“客户端”发送打印数据失败，请检查网络或打印机状态。"},
    {1027000, "打印任务已提交，请前往打印机领取文件。"},
};

constexpr const char kNoticeTitle[] = "云打印通知";

// Codes that network-printer-list mode records in the job's ini file instead of sending them to
// the agent pipe. 1025006 is recorded, 1025007 is sent.
bool written_to_job_ini(int code)
{
    return code == 1024002 || (code >= 1025000 && code <= 1025006) || code == 1025009;
}

// Returns a copy of the path, or an empty string for an unknown or NULL uuid, so callers test for
// empty before writing.
std::string job_ini_of(CpContext *cp, const char *uuid)
{
    std::lock_guard<std::mutex> lock(cp->mu);
    for (const Job &j : cp->jobs)
        if (uuid && j.uuid == uuid) {
            g_info("[%s] Job %s found", "cp_net_job_cache_find", uuid);
            return j.ini_path;
        }
    g_info("[%s] Job %s not found", "cp_net_job_cache_find", uuid ? uuid : "");
    return {};
}

// Reads its members from the top level of the JSON, not from "data". The first entry for a uuid
// stays: a second start message does not change the stored path.
void job_cache_add(CpContext *cp, const guint8 *payload, size_t length)
{
    cJSON *json = cJSON_ParseWithLength(reinterpret_cast<const char *>(payload), length);
    const char *uuid = json_text(json, "printerTaskUuid");
    const char *ini = json_text(json, "iniPath");
    if (uuid && ini) {
        std::lock_guard<std::mutex> lock(cp->mu);
        bool exists = false;
        for (const Job &j : cp->jobs)
            exists = exists || j.uuid == uuid;
        if (exists)
            g_info("[%s] Job %s exist!", "cp_net_job_cache_add", uuid);
        else
            cp->jobs.push_back({uuid, ini});
    }
    cJSON_Delete(json);
}

void job_cache_remove(CpContext *cp, const char *uuid)
{
    std::lock_guard<std::mutex> lock(cp->mu);
    // A NULL uuid removes nothing. uuids are unique in the list, so the search ends with the
    // erase, which also invalidates the iterator.
    for (auto it = cp->jobs.begin(); uuid && it != cp->jobs.end(); ++it)
        if (it->uuid == uuid) {
            cp->jobs.erase(it);
            return;
        }
}

/* ---- relay signals --------------------------------------------------------------- */

void on_connect_result(gpointer, gpointer record, gpointer data)
{
    auto *r = static_cast<RPV2Result *>(record);
    TavroContext *context = TAVRO_CONTEXT(data);
    CpContext *cp = tavro_context_valid(context) ? find(context) : NULL;
    // Without a record or a known connection the result is only logged; no record is created for
    // it.
    std::shared_ptr<Connection> c = cp && r ? connection(cp, r->connection_id) : nullptr;
    if (!c) {
        g_warning("result conn == NULL");
        return;
    }
    if (r->value) {
        // The state must be set before start_ordering, which starts nothing for a stopped
        // connection, and the flags before the thread runs, as it delivers only once started is
        // set. The wake below is for a thread that was running already.
        c->connected.store(true);
        c->state.store(kRunning);
        c->started.store(true);
        start_ordering(c);
        c->wake();
    } else if (!c->shared_print) {
        // A failed connection stays in the map unconnected: its data is refused, and a later
        // connect request with the same id replaces it.
        cp_net_error_notice(context, 1021005, "NET_PRINTER_CONNECT_FAILED");
    }
    send_connecting_result(context, *c);
}

void on_print_result(gpointer, gpointer record, gpointer data)
{
    auto *r = static_cast<RPV2Result *>(record);
    TavroContext *context = TAVRO_CONTEXT(data);
    if (!r) {
        g_warning("NULL RPV2PrintResult");
        return;
    }
    CpContext *cp = tavro_context_valid(context) ? find(context) : NULL;
    if (!cp)
        return;
    // The connection may be gone or shared. Then only the notice is left out; the guest still gets
    // its result below.
    std::shared_ptr<Connection> c = connection(cp, r->connection_id);
    if (c && !c->shared_print) {
        if (r->value) {
            g_info("[tavro_redir_printer_print_result] print ok");
            cp_net_error_notice(context, 1027000, "CP_SEND_PRINTER_SUCCESS");
        } else if (list_mode(context)) {
            cp_net_error_notice(context, 1024001, "CP_CMDLINE_SEND_PRINTER_ERROR");
        } else {
            cp_net_error_notice(context, 1026001, "TAVRO_CLIENT_SEND_PRINTER_ERROR");
        }
    }
    {
        std::lock_guard<std::mutex> lock(cp->mu);
        // Forgets the page counter, so a later job under the same connection id starts again with
        // page 0.
        cp->upload_ids.erase(std::to_string(static_cast<int>(r->connection_id)));
    }
    send_print_result(context, r->data ? r->data : "", r->connection_id, r->value ? 1 : 0);
}

void on_upload_data(gpointer, gpointer record, gpointer data)
{
    auto *r = static_cast<RPV2Result *>(record);
    TavroContext *context = TAVRO_CONTEXT(data);
    CpContext *cp = r && tavro_context_valid(context) ? find(context) : NULL;
    if (!cp)
        return;
    std::string key = std::to_string(static_cast<int>(r->connection_id));
    // One below the first page's number: the first upload of a connection sends pages 0, 1, 2 and
    // so on, while a stored 4 continues with 5.
    long last = -1;
    {
        std::lock_guard<std::mutex> lock(cp->mu);
        auto it = cp->upload_ids.find(key);
        if (it != cp->upload_ids.end())
            last = strtol(it->second.c_str(), NULL, 10);
    }
    const auto *bytes = reinterpret_cast<const guint8 *>(r->data);
    // Here value is the number of bytes in data, not a success flag. The data is cut into pages of
    // kCpPage bytes, the last one possibly shorter.
    for (guint32 off = 0; off < r->value; off += kCpPage) {
        size_t n = MIN(static_cast<size_t>(r->value - off), kCpPage);
        std::vector<guint8> msg = cp_msg_build(1, 115, r->connection_id, static_cast<guint32>(++last), bytes + off, n);
        g_info("[%s][%d] %d bytes", "tavro_redir_printer_upload_data", static_cast<int>(r->connection_id),
               static_cast<int>(n));
        tavro_cloud_printer_send_built(context, list_mode(context) ? 2 : 1, msg.data(), msg.size());
    }
    // The lock is not held during the sends, which may block. The numbering therefore relies on
    // the uploads of one connection arriving one after another.
    std::lock_guard<std::mutex> lock(cp->mu);
    cp->upload_ids[key] = std::to_string(last);
}

/* ---- end of a network-printer-list process ------------------------------------ */

/* Waits n ticks; true when the record is closing. */
bool wait_ticks(CpContext *cp, int n)
{
    std::unique_lock<std::mutex> lock(cp->mu);
    // The predicate is checked first, so a closing record returns at once, and a spurious wake-up
    // does not shorten the wait.
    return cp->closing_cv.wait_for(lock, ticks(n), [cp] { return cp->closing.load(); });
}

// Waits for the agent pipe to end, then tells the guest and disconnects. count is the idle time in
// ticks; new or unfinished work resets it, and past the limit the pipe is asked to stop. The
// thread owns one reference to context and gives it up on each way out. That may be the last one
// and run cp_free on this thread, so nothing of cp may be used after it.
void disconnect_thread(CpContext *cp, TavroContext *context)
{
    // Read once: a limit set after the thread has started has no effect.
    const int timeout_minutes = cp->timeout_minutes.load();
    g_info("[disconnect_tavro_thread] disconnectTimeout %d mins. ", timeout_minutes);
    int count = 0;
    bool reached = false;
    int last_started = cp->started.load(), last_finished = cp->finished.load();
    for (;;) {
        if (cp->closing.load() || !tavro_context_valid(context)) {
            g_object_unref(context);
            return;
        }
        int started = cp->started.load(), uploaded = cp->uploaded.load(), finished = cp->finished.load();
        if (!reached) {
            g_info("[disconnect_tavro_thread] Waiting...[count] %d [start] %d [upload] %d [finish] %d", count, started,
                   uploaded, finished);
            // With a 2-minute limit and 1-second ticks this holds from count 121 on. With a limit
            // of 0 it holds on the second pass, when count is 1.
            if (count > timeout_minutes * 60) {
                g_info("[disconnect_tavro_thread] Maximum connection time reached (%d sec)", count);
                if (cp->agent_pipe.state.load() == 1) {
                    agent_pipe_stop(cp);
                    g_info("[disconnect_tavro_thread] Has notified agent pipe thread to stop");
                } else {
                    g_info("[disconnect_tavro_thread] Agent pipe thread is not running");
                }
                // The pipe is asked to stop only once; later passes just watch for its end.
                reached = true;
            }
        }
        // A job that has begun but is not fully uploaded counts as activity, so with a limit of a
        // minute or more the idle time does not build up meanwhile.
        if (started != uploaded)
            count = 0;
        if (started != last_started || finished != last_finished) {
            g_info("[disconnect_tavro_thread] Timer reset");
            count = 0;
            last_started = started;
            last_finished = finished;
        }
        int pipe_state = cp->agent_pipe.state.load();
        // Messages still queued for the pipe hold the idle time at 0 as well.
        if ((pipe_state == 1 || pipe_state == 2) && cp->agent_pipe.queued.load() > 0)
            count = 0;
        // The only way from the loop to the disconnect. Connections that have not stopped are
        // counted for the log but not waited for.
        if (pipe_state == 0 || pipe_state == 3) {
            int unfinished = 0;
            {
                std::lock_guard<std::mutex> lock(cp->mu);
                for (auto &[key, c] : cp->connections)
                    if (c->state.load() != kStopping) {
                        g_info("%s connUnFinished", key.c_str());
                        unfinished++;
                    }
            }
            g_info("[disconnect_tavro_thread] connUnFinished=%d", unfinished);
            break;
        }
        if (wait_ticks(cp, 1)) {
            g_object_unref(context);
            return;
        }
        count++;
    }
    send_client_status(context, 0, "[disconnect_tavro_thread] ClientStatusData %s");
    // Gives the status message three ticks to go out before the connection is dropped. If the
    // record starts closing meanwhile, the disconnect is left out.
    if (!wait_ticks(cp, 3) && tavro_context_valid(context))
        tavro_hook_disconnect(context);
    g_object_unref(context);
}

void timeout_thread(CpContext *cp, TavroContext *context)
{
    // Three waits of 60 ticks, three minutes by default, so that progress is logged in between.
    // Closing ends them at once.
    for (int i = 1; i <= 3; i++) {
        if (wait_ticks(cp, 60))
            return;
        g_info("cp_timeout_thread count %d", i);
    }
    if (!tavro_context_valid(context))
        return;
    g_info("cloudprinter tavro process timeout, disconnect tavro...");
    send_client_status(context, 0, "ClientStatusData %s");
    // Takes its own reference for the new thread. The one this thread runs on is released by the
    // lambda that started it.
    cp_net_disconnect_thread_start(context);
}

// Runs as the destroy function of the object data. The order matters: first closing is set, so
// waits end and no disconnect thread starts; then the connections are stopped and the threads
// joined; only then is the record deleted, because they all use it.
void cp_free(gpointer data)
{
    auto *cp = static_cast<CpContext *>(data);
    {
        std::lock_guard<std::mutex> lock(cp->mu);
        cp->closing.store(true);
        cp->closing_cv.notify_all();
    }
    // Taken out under the lock but stopped outside it, since stop() joins threads and other users
    // of mu must not be held up by that.
    std::map<std::string, std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(cp->mu);
        connections.swap(cp->connections);
    }
    for (auto &[key, c] : connections)
        c->stop();
    cp->agent_pipe.abandon();
    /* The timeout thread may start the disconnect thread: join it first;
     * no thread starts once closing is set. */
    for (std::thread CpContext::*member : {&CpContext::timeout_thread, &CpContext::disconnect_thread}) {
        std::thread t;
        {
            // cp_net_disconnect_thread_start assigns the member under the same lock. The join
            // happens after its release, because the joined thread takes mu in wait_ticks.
            std::lock_guard<std::mutex> lock(cp->mu);
            t = std::move(cp->*member);
        }
        if (!t.joinable())
            continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach(); /* the disconnect thread ending its own context: past here it uses nothing of the record */
        else
            t.join();
    }
    g_info("CPNetPrinteContext freed");
    delete cp;
}

} // namespace

/* ---- public ----------------------------------------------------------------- */

#if TAVRO_TEST_HOOKS
void cp_net_printer_set_tick_for_testing(int ms)
{
    tick_ms.store(ms);
}
#endif

// Turns a packet's 16-bit sequence into a growing 32-bit one, choosing the value near the highest
// seen so far. With last 65535, s 0 becomes 65536 and last moves along. With last 10, s 7 is a
// late packet: 7 is returned and last stays. With last 100000, s 50000 has no candidate near
// enough (the next is 115536), so the result is false and nothing is written.
bool cp_net_unwrap_sequence(guint32 s, guint32 *last, guint32 *out)
{
    guint32 L = *last;
    // Before the first wrap a forward jump of any size is taken as it is. Once last has passed
    // 65535, a 16-bit value no longer gets here.
    if (s >= L) {
        *out = s;
        *last = s;
        return true;
    }
    if (L - s <= 1000) {
        *out = s;
        return true;
    }
    // Tries s plus multiples of 65536 up to 999 beyond last. The counter has 64 bits so that the
    // sum cannot wrap near the 32-bit end, where the check inside breaks off.
    for (guint64 u = static_cast<guint64>(s) + 65536; u <= static_cast<guint64>(L) + 999; u += 65536) {
        if (u > G_MAXUINT32)
            break;
        guint32 v = static_cast<guint32>(u);
        if (v >= L && v - L <= 999) {
            *out = v;
            *last = v;
            return true;
        }
        if (v < L && L - v <= 999) {
            *out = v;
            return true;
        }
    }
    return false;
}

CPNetPrinteContext *cp_net_printer_context_get(TavroContext *context)
{
    g_return_val_if_fail(TAVRO_IS_CONTEXT(context), NULL);
    // Serialises creation, so two threads asking for the first time get the same record and only
    // one set of threads is started.
    static std::mutex create_lock;
    std::lock_guard<std::mutex> guard(create_lock);
    if (CpContext *cp = find(context))
        return reinterpret_cast<CPNetPrinteContext *>(cp);
    auto *cp = new CpContext();
    cp->context = context;
    const char *off = tavro_config_table_get(context, "cloudprinter-batch-search-off");
    cp->batch_search_off = off && g_str_equal(off, "1");
    /* The disconnect limit is 0 minutes unless "run" gives "cpTavroTimeout":
     * "cloudPrinter-tavro-timeout" is the cloud-printer program's, sent
     * with the strategy. */
    g_info("[%s] DesktopID: %d, ProcessID %d", "cp_set_cmdline_process_id", static_cast<int>(context->desktop_id),
           static_cast<int>(getpid()));
    GKeyFile *cache = g_key_file_new();
    // The process id is noted under the desktop id only if the cache file already exists; it is
    // not created here, and a failure does not stop the record from being made.
    if (g_key_file_load_from_file(cache, kCacheIni, G_KEY_FILE_KEEP_COMMENTS, NULL)) {
        g_autofree char *key = g_strdup_printf("%d", static_cast<int>(context->desktop_id));
        g_autofree char *pid = g_strdup_printf("%d", static_cast<int>(getpid()));
        g_key_file_set_string(cache, "tavro", key, pid);
        GError *error = NULL;
        if (g_key_file_save_to_file(cache, kCacheIni, &error)) {
            g_info("[%s] Set success", "cp_set_cmdline_process_id");
        } else {
            g_warning("[%s] g_key_file_save_to_file error %s", "cp_set_cmdline_process_id", error->message);
            g_error_free(error);
        }
    } else {
        g_info("[%s] cache file not exist, set cache value failed.", "cp_set_cmdline_process_id");
    }
    g_key_file_free(cache);
    // From here on the context owns the record and frees it through cp_free. This comes before the
    // threads start, so the record is already attached when they look it up.
    g_object_set_data_full(G_OBJECT(context), kDataKey, cp, cp_free);
    if (list_mode(context)) {
        cp->agent_pipe.start();
        // Taken before the thread exists, so the context cannot go away between the start and the
        // thread's first use of it. The lambda drops it at its end.
        g_object_ref(context);
        cp->timeout_thread = std::thread([cp, context] {
            pthread_setname_np(pthread_self(), "cp_timeout_thre");
            timeout_thread(cp, context);
            g_object_unref(context);
        });
    }
    return reinterpret_cast<CPNetPrinteContext *>(cp);
}

void cp_net_printer_set_timeout_minutes(TavroContext *context, int minutes)
{
    // Must be called before the disconnect thread starts, as that thread reads the limit only
    // once.
    if (CpContext *cp = cp_of(context))
        cp->timeout_minutes = minutes;
}

void cp_net_printer_context_free(TavroContext *context)
{
    cp_test_mode_stop(context);
    if (!TAVRO_IS_CONTEXT(context) || !find(context))
        return;
    // Clearing the data runs cp_free, which joins the threads. The call can therefore block, and
    // the caller must not hold a lock those threads need.
    g_object_set_data(G_OBJECT(context), kDataKey, NULL);
}

void cp_net_printer_info_update(const cJSON *list, TavroContext *context)
{
    if (!cJSON_IsArray(list))
        return;
    // Returns before the record is looked up, so an empty list neither creates one nor removes
    // printers already known.
    if (cJSON_GetArraySize(list) <= 0) {
        g_info("CPNetPrinter list <= 0, return");
        return;
    }
    CpContext *cp = cp_of(context);
    const cJSON *item;
    cJSON_ArrayForEach(item, list)
    {
        const char *ip = json_text(item, "ip");
        if (!ip)
            continue;
        PrinterInfo info;
        info.address = ip;
        const char *instance = json_text(item, "InstanceID");
        info.instance_id = instance ? instance : "";
        const cJSON *source = cJSON_GetObjectItemCaseSensitive(item, "source");
        info.source = cJSON_IsNumber(source) ? source->valueint : 0;
        std::lock_guard<std::mutex> lock(cp->mu);
        // The first entry for an address is kept: a later list does not change its source or
        // instance id.
        if (cp->hosts.count(ip)) {
            g_warning("[PIPE] Update_TavroNetPrinterInfo CPNetPrinterInfo_free info->host %s", ip);
        } else {
            g_warning("[PIPE] Update_TavroNetPrinterInfo g_hash_table_insert info->host %s", ip);
            cp->hosts[ip] = info;
        }
    }
}

void cp_parse_oid_config_from_json(const char *text, TavroContext *context)
{
    cJSON *json = text ? cJSON_Parse(text) : NULL;
    if (cJSON_IsArray(json)) {
        CpContext *cp = cp_of(context);
        const cJSON *item;
        cJSON_ArrayForEach(item, json)
        {
            if (!cJSON_IsString(item))
                continue;
            g_info("[cp_parse_oid_config_from_json] add oid: %s", item->valuestring);
            std::lock_guard<std::mutex> lock(cp->mu);
            // Appended without a check for duplicates, so reading the same configuration twice
            // stores its entries twice.
            cp->oids.emplace_back(item->valuestring);
        }
    }
    cJSON_Delete(json);
}

std::vector<std::string> cp_net_printer_oids(TavroContext *context)
{
    CpContext *cp = TAVRO_IS_CONTEXT(context) ? find(context) : NULL;
    if (!cp)
        return {};
    // Returns a copy made under the lock, so the caller can walk it while entries are being added.
    std::lock_guard<std::mutex> lock(cp->mu);
    return cp->oids;
}

void cp_net_printer_connection_control(TavroContext *context, const guint8 *message, size_t size)
{
    with_message(message, size, [&](CpMessage &h) {
        // 204 opens a connection, 207 finishes it and 218 stops it silently. Other subtypes are
        // ignored here.
        if (h.subtype != 204 && h.subtype != 207 && h.subtype != 218)
            return;
        connection_control(context, h.subtype, h.payload, h.length);
    });
}

void cp_net_printer_route_by_side(TavroContext *context, const guint8 *message, size_t size)
{
    with_message(message, size, [&](CpMessage &h) {
        const cJSON *data = NULL;
        cJSON *json = parse_data(h.payload, h.length, &data);
        const char *ip = json_text(data, "ip");
        if (!ip) {
            g_warning("net printer no ip info");
            cJSON_Delete(json);
            return;
        }
        CpContext *cp = cp_of(context);
        int source = 0;
        // Decides by the printer's registered source. The unparsed message is what gets passed on,
        // since both the local handler and the pipe expect the header with it. A printer not in
        // the table gets source 0 and the message is dropped.
        printer_source_lookup(cp, ip, &source);
        cJSON_Delete(json);
        if (source == 1) {
            g_info("net printer in userDesktop side");
            cp_net_printer_connection_control(context, message, size);
        } else if (source == 2) {
            g_info("net printer in client side");
            to_agent_pipe(cp, message, size);
        }
    });
}

void cp_net_printer_route_data_by_address(TavroContext *context, const guint8 *message, size_t size)
{
    with_message(message, size, [&](CpMessage &h) {
        // The fourth header word may have to be changed, and the caller's buffer is const.
        std::vector<guint8> copy(message, message + size);
        if (!context->cloud_printer_filter) {
            // Keeps the packet sequence and clears the connection id in the upper half: 0x00070003
            // becomes 0x00000003. It is changed both in the parsed header and at offset 16 of the
            // copy, as the handlers below parse the copy again.
            h.word4 &= 0xFFFFu;
            tavro_wire_put_le(copy.data() + 16, h.word4, 4);
        }
        CpContext *cp = cp_of(context);
        g_autofree char *address = cp_net_decode_address(h.word3);
        int source = 0;
        {
            std::lock_guard<std::mutex> lock(cp->mu);
            auto it = cp->hosts.find(address);
            // The table is keyed by the address text as it was received. If the decoded text is
            // not a key, the entries are encoded and compared by number, so another spelling of
            // the same address still matches.
            if (it == cp->hosts.end()) {
                for (auto &[key, info] : cp->hosts) {
                    guint32 code = 0;
                    if (!cp_net_encode_address(key.c_str(), &code)) {
                        g_warning("Invalid IP address format: %s", key.c_str());
                        continue;
                    }
                    if (code == h.word3) {
                        it = cp->hosts.find(key);
                        break;
                    }
                }
            }
            source = it == cp->hosts.end() ? 0 : it->second.source;
        }
        if (source == 1) {
            // 206 carries plain print data; the other subtypes are taken as the start or finish of
            // compressed data.
            if (h.subtype == 206)
                cp_net_printer_print_data(context, copy.data(), copy.size());
            else
                cp_net_printer_compressed_data(context, copy.data(), copy.size());
        } else if (source == 2) {
            to_agent_pipe(cp, copy.data(), copy.size());
        }
    });
}

void cp_net_printer_print_data(TavroContext *context, const guint8 *message, size_t size)
{
    with_message(message, size, [&](CpMessage &h) {
        CpContext *cp = cp_of(context);
        // One word carries two values: 0x00070003 is packet 3 of connection 7.
        guint32 id = h.word4 >> 16;
        g_autofree char *address = cp_net_decode_address(h.word3);
        std::shared_ptr<Connection> c = connection(cp, id);
        if (!c || !c->connected.load()) {
            g_info("host:%s connId:%d not exist.", address, static_cast<int>(id));
            return;
        }
        std::lock_guard<std::mutex> lock(c->mu);
        // Checked again under mu, because the ordering thread may have ended the connection since
        // the test of connected above.
        if (!c->has_queue) {
            g_info("host:%s connId:%d not exist.", address, static_cast<int>(id));
            return;
        }
        guint32 sequence = 0;
        // Drops a packet whose place cannot be determined. Queued under a wrong sequence it could
        // be printed out of order.
        if (!cp_net_unwrap_sequence(h.word4 & 0xFFFFu, &c->last, &sequence)) {
            g_warning("[connection=%u] sequence %u has no unwrapped value near %u, dropped", id, h.word4 & 0xFFFFu,
                      c->last);
            return;
        }
        // Only queued here, with its own copy of the payload; the ordering thread does the
        // sending, so the receiver does not wait for the printer.
        c->queue.emplace(sequence, Entry{sequence, std::vector<guint8>(h.payload, h.payload + h.length)});
        c->cv.notify_all();
    });
}

void cp_net_printer_compressed_data(TavroContext *context, const guint8 *message, size_t size)
{
    with_message(message, size, [&](CpMessage &h) {
        const cJSON *data = NULL;
        cJSON *json = parse_data(h.payload, h.length, &data);
        long id = 0, data_id = 0, compressed = 0, uncompressed = 0;
        // All four values must be present and greater than 0, or the message is dropped without an
        // answer.
        bool ok = json_decimal(data, "connId", &id) && json_decimal(data, "compressDataId", &data_id) &&
                  json_decimal(data, "compressSize", &compressed) &&
                  json_decimal(data, "unCompressSize", &uncompressed) && id > 0 && data_id > 0 && compressed > 0 &&
                  uncompressed > 0;
        cJSON_Delete(json);
        if (!ok)
            return;
        CpContext *cp = cp_of(context);
        std::shared_ptr<Connection> c = connection(cp, static_cast<guint32>(id));
        bool start = h.subtype == 315;
        if (!c || !c->connected.load()) {
            g_info(start ? "handle_CompressData_Start conn %p not exist."
                         : "handle_CompressData_Finish conn %p not exist.",
                   static_cast<void *>(c.get()));
            return;
        }
        std::string key = std::to_string(data_id);
        std::lock_guard<std::mutex> lock(c->mu);
        if (start) {
            // A second start with the same id overwrites the sizes of the first. A finish for an
            // id never started is only logged.
            CompressedData &d = c->compressed[key];
            d.compressed = static_cast<guint32>(compressed);
            d.uncompressed = static_cast<guint32>(uncompressed);
            g_info("handle_CompressData_Start g_hash_table_insert key %s compressPacketId %ld, connId %ld, "
                   "compressSize %ld, uncompressSize %ld",
                   key.c_str(), data_id, id, compressed, uncompressed);
        } else {
            auto it = c->compressed.find(key);
            if (it != c->compressed.end())
                it->second.finished = true;
            g_info("handle_CompressData_Finish set Finish. compressPacketId %ld, connId %ld, compressSize %ld, "
                   "uncompressSize %ld",
                   data_id, id, compressed, uncompressed);
        }
    });
}

void cp_net_printer_sync_progress(TavroContext *context, const guint8 *message, size_t size)
{
    with_message(message, size, [&](CpMessage &h) {
        const cJSON *data = NULL;
        cJSON *json = parse_data(h.payload, h.length, &data);
        long progress = 0;
        const char *uuid = json_text(data, "jobUuid");
        // Only progress 200 is recorded, and only for a job the start message made known; other
        // values pass without effect.
        if (json_decimal(data, "progress", &progress) && progress == 200 && uuid) {
            std::string ini = job_ini_of(cp_of(context), uuid);
            if (!ini.empty())
                cp_net_job_progress_write(ini.c_str(), "cpsrvRecvJobStart", NULL);
        }
        cJSON_Delete(json);
    });
}

void cp_net_printer_job_finish(TavroContext *context, const guint8 *message, size_t size)
{
    with_message(message, size, [&](CpMessage &h) {
        CpContext *cp = cp_of(context);
        cJSON *json = cJSON_ParseWithLength(reinterpret_cast<const char *>(h.payload), h.length);
        cJSON *data = cJSON_GetObjectItemCaseSensitive(json, "data");
        const char *uuid = json_text(data, "jobUuid");
        // Looked up before the job is forgotten below, or the finish time could no longer be
        // written. uuid points into json, so the tree has to live until after the removal.
        std::string ini = job_ini_of(cp, uuid);
        if (!ini.empty())
            cp_net_job_progress_write(ini.c_str(), "cpsrvJobFin", NULL);
        job_cache_remove(cp, uuid);
        if (h.subtype == 209 && cJSON_IsObject(data)) {
            // Deleted and added again rather than replaced, so the member is set whether or not
            // the message had one.
            cJSON_DeleteItemFromObjectCaseSensitive(data, "finishTime");
            cJSON_AddStringToObject(data, "finishTime", finish_time().c_str());
            char *text = cJSON_PrintUnformatted(json);
            g_info("[%s] send to cloud printer server: %s", "cp_net_usb_finish_time", text);
            free(text);
            send_json(context, 2, 217, json);
        }
        cJSON_Delete(json);
    });
}

void cp_net_printer_pipe_to_guest(TavroContext *context, const guint8 *message, size_t size)
{
    with_message(message, size, [&](CpMessage &h) {
        CpContext *cp = cp_of(context);
        switch (h.subtype) {
        case 200:
            g_info("Start_CloudPrinterJob id %u size %u", h.word4, h.length);
            // The disconnect thread watches this counter and the one for 202; a change to the job
            // count resets its idle time.
            cp->started++;
            job_cache_add(cp, h.payload, h.length);
            break;
        case 201:
            g_info("Data_CloudPrinterJob id %u", h.word4);
            break;
        case 202:
            g_info("Finish_CloudPrinterJob id %u size %u", h.word4, h.length);
            cp->uploaded++;
            break;
        case 212:
            g_info("get Result_NetPrintJob");
            break;
        default:
            break;
        }
        // Sends the header and the declared payload rather than size bytes, so anything after the
        // payload is not passed on. Shorter messages were dropped before this point.
        tavro_cloud_printer_send_built(context, 2, message, kCpHeaderSize + h.length);
    });
}

const char *cp_net_notice_text(int code)
{
    for (const Notice &n : kNotices)
        if (n.code == code)
            return n.text;
    return NULL;
}

// Outside network-printer-list mode the notice is a local popup; in that mode it is written to the
// job's ini file or sent to the agent pipe, depending on the code. text may be a JSON object or a
// plain tag such as "CP_SEND_PRINTER_SUCCESS".
void cp_net_error_notice(TavroContext *context, int code, const char *text)
{
    if (!tavro_context_valid(context))
        return;
    if (!list_mode(context)) {
        if (code >= 1021000 && code <= 1021002)
            return;
        cJSON *json = text ? cJSON_Parse(text) : NULL;
        // A "content" member in the JSON wins over the table. A plain tag does not parse, content
        // is then NULL and the table's text for the code is shown.
        const char *content = json_text(json, "content");
        if (content) {
            tavro_send_popup_notice(context, code, 1, i18n_tr(kNoticeTitle), content, 5000);
        } else if (const char *table = cp_net_notice_text(code)) {
            // The test for %d is made on the translated text, as that is what is used as the
            // format; a text without it is copied unchanged.
            const char *translated = i18n_tr(table);
            g_autofree char *message =
                strstr(translated, "%d") ? g_strdup_printf(translated, code) : g_strdup(translated);
            tavro_send_popup_notice(context, code, 1, i18n_tr(kNoticeTitle), message, 5000);
        }
        cJSON_Delete(json);
        return;
    }
    // Uses find, so a notice does not create a record; without one it is dropped.
    CpContext *cp = find(context);
    if (!cp)
        return;
    cJSON *json = cJSON_CreateObject();
    cJSON *data = cJSON_AddObjectToObject(json, "data");
    cJSON_AddNumberToObject(data, "code", code);
    cJSON_AddStringToObject(data, "msg", text ? text : "");
    char *built = cJSON_PrintUnformatted(json);
    if (written_to_job_ini(code)) {
        cJSON *given = text ? cJSON_Parse(text) : NULL;
        // The job is named by "jobUuid" in the given JSON. For a plain tag or an unknown job there
        // is no file, and the notice stays in the log only.
        std::string ini = job_ini_of(cp, json_text(given, "jobUuid"));
        g_info("Writing msg to job ini: %s", built);
        if (!ini.empty())
            cp_net_job_progress_write(ini.c_str(), NULL, built);
        cJSON_Delete(given);
    } else {
        g_warning("send_error %s", built);
        std::vector<guint8> msg = cp_msg_build(2, 500, 0, 0, built, strlen(built));
        to_agent_pipe(cp, msg.data(), msg.size());
    }
    free(built);
    cJSON_Delete(json);
}

// Updates a job's ini file in place: stage stamps the current local time into the progress JSON,
// popup_msg sets the popup text, and either may be NULL. Returns TRUE only when the whole new
// content was written; a call that changed nothing returns FALSE. Check, read and write use one
// descriptor, so they all concern the same file even if the path is changed meanwhile.
gboolean cp_net_job_progress_write(const char *ini_path, const char *stage, const char *popup_msg)
{
    /* An existing regular file only: no file is made, no link followed. */
    int fd = open(ini_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // fstat runs only on a valid descriptor. Files above 1 MiB are refused, which bounds the
    // buffer allocated below.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
        g_warning("[%s] %s is not an existing regular file, not written", "cp_net_job_progress_write", ini_path);
        if (fd >= 0)
            close(fd);
        return FALSE;
    }
    std::string content(static_cast<size_t>(st.st_size), '\0');
    bool read_ok = pread(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
    GKeyFile *kf = g_key_file_new();
    gboolean ok = FALSE;
    // The group follows from the path: "xps" or "Document" anywhere in it, directories included,
    // selects FileInfo. A job.ini below a folder named Documents uses FileInfo, otherwise config.
    // The match is case-sensitive.
    const char *group = strstr(ini_path, "xps") || strstr(ini_path, "Document") ? "FileInfo" : "config";
    if (read_ok && g_key_file_load_from_data(kf, content.data(), content.size(), G_KEY_FILE_KEEP_COMMENTS, NULL)) {
        bool changed = false;
        if (stage) {
            g_autofree char *progress = g_key_file_get_string(kf, group, "progress", NULL);
            cJSON *json = progress ? cJSON_Parse(progress) : NULL;
            // Only a stage already present in the progress object is stamped; no new stages are
            // added.
            if (cJSON_IsObject(json) && cJSON_GetObjectItemCaseSensitive(json, stage)) {
                GDateTime *now = g_date_time_new_now_local();
                g_autofree char *when = g_date_time_format(now, "%Y-%m-%d-%H-%M-%S");
                g_date_time_unref(now);
                // The replacement frees the old value and takes over the new string, so neither is
                // deleted here.
                cJSON_ReplaceItemInObjectCaseSensitive(json, stage, cJSON_CreateString(when));
                char *text = cJSON_PrintUnformatted(json);
                g_key_file_set_string(kf, group, "progress", text);
                g_info("[%s] %s success, progress=%s", "cp_net_job_progress_write", ini_path, text);
                free(text);
                changed = true;
            } else {
                g_warning("[%s] Object \"%s\" not found", "cp_net_job_progress_write", stage);
            }
            cJSON_Delete(json);
        }
        if (popup_msg) {
            g_key_file_set_string(kf, group, "popUpMsg", popup_msg);
            changed = true;
        }
        if (changed) {
            gsize length = 0;
            g_autofree char *data = g_key_file_to_data(kf, &length, NULL);
            // The old content is cut off first, so that no tail of it remains when the new text is
            // shorter. The complete new text is already in memory by then.
            ok = ftruncate(fd, 0) == 0 && pwrite(fd, data, length, 0) == static_cast<ssize_t>(length);
        }
    }
    g_key_file_free(kf);
    close(fd);
    return ok;
}

void cp_net_disconnect_thread_start(TavroContext *context)
{
    CpContext *cp = cp_of(context);
    // The exchange lets only the first caller through, so there is at most one disconnect thread
    // per record.
    if (!cp || cp->disconnect_started.exchange(true))
        return;
    // closing is checked and the thread stored under the lock that cp_free takes for both, so no
    // thread can start after cp_free has collected the member.
    std::lock_guard<std::mutex> lock(cp->mu);
    if (cp->closing.load())
        return;
    // Released by disconnect_thread itself on each of its ways out, not by the lambda.
    g_object_ref(context);
    cp->disconnect_thread = std::thread([cp, context] {
        pthread_setname_np(pthread_self(), "disconnect_tavr");
        disconnect_thread(cp, context);
    });
}

void cp_net_printer_connect_signals(TavroContext *context, gpointer data_channel)
{
    // Removes earlier handlers first, so that connecting twice does not lead to each result being
    // handled twice.
    cp_net_printer_disconnect_signals(context, data_channel);
    // The context is passed as plain user data without a reference, so the handlers must be
    // disconnected before it goes away.
    g_signal_connect(data_channel, "tavro-data-redir-printer-print-result", G_CALLBACK(on_print_result), context);
    g_signal_connect(data_channel, "tavro-data-redir-printer-connect-result", G_CALLBACK(on_connect_result), context);
    g_signal_connect(data_channel, "tavro-data-redir-printer-upload-data", G_CALLBACK(on_upload_data), context);
}

void cp_net_printer_disconnect_signals(TavroContext *context, gpointer data_channel)
{
    // Handlers are matched by function and user data, so this needs the same context they were
    // connected with.
    g_signal_handlers_disconnect_by_func(data_channel, reinterpret_cast<gpointer>(on_print_result), context);
    g_signal_handlers_disconnect_by_func(data_channel, reinterpret_cast<gpointer>(on_connect_result), context);
    g_signal_handlers_disconnect_by_func(data_channel, reinterpret_cast<gpointer>(on_upload_data), context);
}

int cp_net_printer_jobs(TavroContext *context, int which)
{
    CpContext *cp = find(context);
    if (!cp)
        return -1;
    // 0 selects the started jobs and 1 the uploaded ones; any other value gives the finished
    // count. Without a record the result is -1.
    return which == 0 ? cp->started.load() : which == 1 ? cp->uploaded.load() : cp->finished.load();
}

int cp_net_printer_connection_state(TavroContext *context, guint32 connection_id)
{
    CpContext *cp = find(context);
    std::shared_ptr<Connection> c = cp ? connection(cp, connection_id) : nullptr;
    // -1 means unknown, otherwise a ConnState value. A connection stays in the map after its
    // thread has ended and then reads 0.
    return c ? c->state.load() : -1;
}
