/* Local pipes of cloud printing: server, dispatcher, outgoing clients,
 * agent queue and status notices. */
#include "tavro-local-pipes.h"

#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <utility>

#include "tavro-cloud-printer-msg.h"
#include "tavro-cp-net-printer.h"
#include "tavro-handoff.h"
#include "tavro-session.h"
#include "tavro-settings.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usb-device.h"
#include "tavro-usb-storage.h"
#include "tavro-uv-pipe.h"

namespace {

// Carries cloud printing messages between this process and its helper programs over local pipes.
// Incoming messages arrive on a server thread per context and go to the dispatcher, which relays
// some subtypes to the guest and handles the USB requests itself. Outgoing messages use one of two
// process-wide client slots, whose thread is started on demand and whose connection later sends
// reuse. Status notices pass through a queue with one sender thread, and agent messages through a
// queue object with its own thread, so callers do not wait for a peer. The waits in these paths
// take their lengths from the atomics here.
struct Pauses {
    std::atomic<int> client_start_ms{500}, agent_retry_ms{10}, agent_pop_ms{10000}, redir_tick_ms{1000};
};
Pauses pauses;

/* ---- the context's server ---------------------------------------------------- */

constexpr const char kServerKey[] = "tavro-local-pipe-server";

// The state is guarded by two locks because they are held for different lengths of time: mu for
// short looks at the flags and the server, thread_mu across a join. The server thread takes mu on
// its way in and out but not thread_mu, so a join may hold thread_mu and must not hold mu.
struct ServerState {
    TavroContext *context = nullptr; /* borrowed: the record lives on the context */
    std::mutex mu;
    bool running = false;       /* mu: the server thread is wanted */
    bool listening = false;     /* mu: the server was started and not yet stopped */
    std::unique_ptr<Custom_Pipe_Server> server; /* mu */
    std::mutex thread_mu;
    std::thread thread; /* thread_mu */

    void stop_and_join()
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            // Clearing the flag also covers a thread that has been created but has not started the
            // server yet: it sees false under mu and skips the start.
            running = false;
            if (server && listening)
                server->stop();
        }
        std::lock_guard<std::mutex> lock(thread_mu);
        if (thread.joinable())
            thread.join();
    }
    ~ServerState() { stop_and_join(); }
};

// Finds the context's record and, if asked, makes it. The static lock keeps two first callers from
// each making one. The context owns the record, so its end deletes the record, which stops and
// joins the server thread.
ServerState *server_state(TavroContext *context, bool create)
{
    static std::mutex create_lock;
    std::lock_guard<std::mutex> lock(create_lock);
    auto *s = static_cast<ServerState *>(g_object_get_data(G_OBJECT(context), kServerKey));
    if (!s && create) {
        s = new ServerState();
        s->context = context;
        g_object_set_data_full(G_OBJECT(context), kServerKey, s,
                               [](gpointer p) { delete static_cast<ServerState *>(p); });
    }
    return s;
}

void dispatch_cb(const uint8_t *data, void *user, const uint8_t *, size_t length)
{
    cp_pipe_dispatch(data, length, static_cast<TavroContext *>(user));
}

void server_thread(ServerState *s)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        // When a stop came first, nothing is added to the loop, so the run below returns at once
        // and the thread goes straight to its cleanup.
        if (s->running) {
            if (!s->server)
                s->server = std::make_unique<Custom_Pipe_Server>(dispatch_cb, s->context);
            started = s->server->startPipeServer(&loop, cp_pipe_path(CpPipe::Server)) == 0;
            s->listening = started;
        }
    }
    if (!started)
        g_warning("[PIPE] local pipe server not started");
    uv_run(&loop, UV_RUN_DEFAULT); /* until stopped; or the handles of a failed start close */
    uv_loop_close(&loop);
    {
        std::lock_guard<std::mutex> lock(s->mu);
        s->listening = false;
        s->running = false; /* a failed start may be tried again */
        // The server object is kept until the loop has run out, as its handles belong to that
        // loop. It is dropped under mu because stop and the running query look at the pointer from
        // other threads.
        s->server.reset();
    }
    g_info("stop");
}

/* ---- outgoing clients ------------------------------------------------------ */

/* The pause of a sender that started a client thread: it ends early once
 * that client has connected or its thread has ended, or on an abort.
 * Never destroyed: a sender may still wait in it while the process ends. */
struct PauseSync {
    std::mutex mu;
    std::condition_variable cv;
};

PauseSync &pause_sync()
{
    static auto *sync = new PauseSync();
    return *sync;
}

// The notice is given under the lock that a pausing sender holds while it tests its condition, so
// it cannot fall between the test and the sleep. That test takes the slot's lock inside this one,
// so this must not be called with a slot's lock held.
void pause_wake()
{
    PauseSync &p = pause_sync();
    std::lock_guard<std::mutex> lock(p.mu);
    p.cv.notify_all();
}

/* A package client that wakes the pausing senders when it connects. */
class PipeClient : public UvPipePackageClient {
protected:
    void OnConn(int status) override
    {
        // The base class goes first, so that its handling of the result is done before a woken
        // sender asks whether the client is connected.
        UvPipePackageClient::OnConn(status);
        pause_wake();
    }
};

struct ClientSlot {
    explicit ClientSlot(const char *name) : thread_name(name) {}
    const char *thread_name;
    std::mutex mu;
    UvPipePackageClient *client = nullptr; /* mu; set by the thread while its loop runs */
    bool alive = false;                    /* mu; the thread has not yet cleared the pointer */
    std::thread thread;                    /* mu */
};

/* Process-wide, never destroyed: the client threads end with their peers. */
ClientSlot &slot_of(CpPipe which)
{
    static auto *client = new ClientSlot("uv_start_client");
    static auto *agent = new ClientSlot("uv_start_agent_");
    return which == CpPipe::Agent ? *agent : *client;
}

// Owns the loop and the client for one connection's lifetime. Other threads reach the client
// through the slot's pointer under its lock, and the pointer is cleared before the client and loop
// are torn down.
void client_thread(ClientSlot *slot, std::string path)
{
    pthread_setname_np(pthread_self(), slot->thread_name);
    uv_loop_t loop;
    uv_loop_init(&loop);
    auto client = std::make_unique<PipeClient>();
    client->mLoop = &loop;
    client->mstrPipeName = path;
    {
        std::lock_guard<std::mutex> lock(slot->mu);
        // Published before the connect, so a sender that looks while the connection is being made
        // finds a client that is not yet connected and waits for it.
        slot->client = client.get();
    }
    client->connect();
    uv_run(&loop, UV_RUN_DEFAULT);
    {
        std::lock_guard<std::mutex> lock(slot->mu);
        slot->client = nullptr;
        slot->alive = false;
    }
    pause_wake();
    uv_loop_close(&loop);
    g_info("Exit");
}

/* Starts the slot's thread unless one runs; the last one ended is joined
 * first. Called with slot->mu held. */
void start_client_locked(ClientSlot *slot, const std::string &path)
{
    // This is also true while the client is still connecting, so repeated tries by a sender do not
    // start a second thread for the same pipe.
    if (slot->alive)
        return;
    if (slot->thread.joinable())
        slot->thread.join(); /* it has left its loop: only its last lines remain */
    slot->alive = true;
    slot->thread = std::thread(client_thread, slot, path);
}

/* Waits up to ms for the slot's new client to connect or end. */
void pause_for(ClientSlot *slot, std::chrono::milliseconds ms, const std::atomic<bool> *abort)
{
    PauseSync &p = pause_sync();
    std::unique_lock<std::mutex> lock(p.mu);
    // The outcome is not reported: the sender's next try looks at the connection itself, so an
    // early wake, a time-out and an abort all lead back to the same checks.
    p.cv.wait_for(lock, ms, [slot, abort] {
        if (abort && abort->load())
            return true;
        std::lock_guard<std::mutex> guard(slot->mu);
        return !slot->alive || (slot->client && slot->client->connected());
    });
}

/* ---- the client program's sender ----------------------------------------------- */

struct ClientSender {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::vector<guint8>> queue; /* mu */
    bool stop = false;                     /* mu */
    std::thread thread;                    /* mu */
};

ClientSender &sender()
{
    static auto *s = new ClientSender();
    return *s;
}

void sender_run(ClientSender *s)
{
    pthread_setname_np(pthread_self(), "cp_client_pipe");
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
        s->cv.wait(lock, [s] { return s->stop || !s->queue.empty(); });
        // The wait ends on a stop or on a message, so an empty queue here means stop. Messages
        // queued before the stop are still taken and tried first.
        if (s->queue.empty())
            return;
        std::vector<guint8> m = std::move(s->queue.front());
        s->queue.pop_front();
        // A send can pause for several seconds while a client connects. Without the unlock, each
        // caller that wants to queue a notice would be held up for that long.
        lock.unlock();
        cp_pipe_send_by_path(cp_pipe_path(CpPipe::Client), m.data(), m.size());
        lock.lock();
    }
}

/* ---- notices ------------------------------------------------------------------ */

guint desktop_id_of(TavroContext *context)
{
    // The context's own id is the fallback; it stands when there is no session to ask.
    guint id = static_cast<guint>(context->desktop_id);
    if (TavroSession *session = tavro_context_ref_session(context)) {
        g_object_get(session, "desktop-id", &id, NULL);
        g_object_unref(session);
    }
    return id;
}

void send_notice(cJSON *json, const char *format)
{
    char *text = cJSON_PrintUnformatted(json);
    std::vector<guint8> m = cp_msg_build(2, 114, 0, 0, text, strlen(text));
    // The format decides the arguments: one containing "size" must take an int and then a string,
    // any other just one string. "Update_UsbRedirStatus: %s" gets the text alone. This function
    // also takes over the JSON tree and deletes it.
    if (strstr(format, "size"))
        g_info(format, static_cast<int>(m.size()), text);
    else
        g_info(format, text);
    tavro_cloud_printer_client_pipe_send(m.data(), m.size());
    free(text);
    cJSON_Delete(json);
}

/* ---- USB requests ------------------------------------------------------------- */

/* The cloud printer's connect of the first device with vid:pid: 0 already
 * connected, 1 connecting, 2 not found, -1 no controller or no start. */
int usb_connect_by_id(TavroContext *context, int vid, int pid)
{
    TavroSession *session = tavro_context_ref_session(context);
    /* A reference: the session loop may release the controller meanwhile. */
    TavroUsbDeviceController *controller = session ? tavro_usb_device_controller_ref(session) : NULL;
    int result = -1;
    if (controller) {
        GPtrArray *devices = tavro_usb_device_controller_get_devices(controller);
        // From here on a controller exists, so leaving the loop without a match means not found.
        // The -1 set earlier remains for a missing session or controller.
        result = 2;
        for (guint i = 0; i < devices->len; i++) {
            auto *device = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
            if (static_cast<int>(tavro_usb_device_get_vid(device)) != vid ||
                static_cast<int>(tavro_usb_device_get_pid(device)) != pid)
                continue;
            if (tavro_usb_device_controller_is_device_connected(controller, device))
                result = 0;
            else
                result = tavro_usb_device_controller_connect_dev(
                             controller, vid, pid, static_cast<int>(tavro_usb_device_get_busnum(device)),
                             static_cast<int>(tavro_usb_device_get_devaddr(device)))
                             ? 1
                             : -1;
            // The first match decides the result, even if its connect failed; later devices with
            // the same ids are not tried.
            break;
        }
        g_ptr_array_unref(devices);
    }
    g_clear_object(&controller);
    g_clear_object(&session);
    return result;
}

/* The notice of each redirected printer with these ids to the guest: the
 * virtual bus and port its usbredir channel has from the server. False
 * when the scheme is off or no such printer is on a channel. */
bool notice_device_redir(TavroContext *context, int vid, int pid, int bus, int port)
{
    const char *name = "cp_usb_notice_device_redir";
    g_info("[%s] start", name);
    g_info("[%s] target vid:pid = 0x%04x:0x%04x", name, vid, pid);
    TavroSession *session = tavro_context_ref_session(context);
    TavroUsbDeviceController *controller = session ? tavro_usb_device_controller_ref(session) : NULL;
    bool sent = false;
    if (controller == NULL || !tavro_usb_device_controller_get_enable_virbusport(controller)) {
        g_warning("[%s] vbus and vport not enabled", name);
        g_clear_object(&controller);
        g_clear_object(&session);
        return false;
    }
    GPtrArray *devices = tavro_usb_device_controller_get_devices(controller);
    for (guint i = 0; i < devices->len; i++) {
        auto *device = static_cast<TavroUsbDevice *>(g_ptr_array_index(devices, i));
        const int dvid = static_cast<int>(tavro_usb_device_get_vid(device));
        const int dpid = static_cast<int>(tavro_usb_device_get_pid(device));
        const bool redirected = tavro_usb_device_controller_is_device_connected(controller, device);
        g_info("[%s] test vid:pid = 0x%04x:0x%04x, is_redir: %d", name, dvid, dpid, redirected);
        // The ids alone are not enough: a matching device that is plugged in but not yet
        // redirected is passed over, which lets the caller's timer look again later.
        if (!redirected || dvid != vid || dpid != pid)
            continue;
        const int dbus = static_cast<int>(tavro_usb_device_get_busnum(device));
        const int daddr = static_cast<int>(tavro_usb_device_get_devaddr(device));
        TavroUsbredirChannel *channel = tavro_usb_device_controller_find_channel(controller, vid, pid, dbus, daddr);
        if (channel == NULL)
            continue;
        const int offset = tavro_usb_device_controller_get_vir_port_offset(controller, vid, pid, dbus, daddr);
        const int channel_id = tavro_usb_device_controller_get_channel_id(channel);
        const int vbus = tavro_usb_device_controller_get_vir_bus(channel);
        const int vport = tavro_usb_device_controller_get_vir_port(channel);
        // The lookup's reference is given back as soon as the numbers are read, ahead of the test
        // below, so that the continue does not leak it.
        g_object_unref(channel);
        if (vbus < 0)
            continue;
        cJSON *o = cJSON_CreateObject();
        // The bus and port of the request go out unchanged beside the virtual ones, the port under
        // the key "address". The virtual port is a sum: offset 2 on a channel whose port is 3 is
        // sent as 5.
        const std::pair<const char *, int> fields[] = {{"vid", vid},       {"pid", pid},
                                                       {"bus", bus},       {"address", port},
                                                       {"channelId", channel_id}, {"vir_bus", vbus},
                                                       {"vir_port", offset + vport}};
        for (const auto &[key, value] : fields)
            cJSON_AddNumberToObject(o, key, value);
        char *text = cJSON_PrintUnformatted(o);
        cJSON_Delete(o);
        g_info("[%s] Notice_UsbPrinterRedir: %s", name, text);
        // One notice that got through makes the whole call a success, even if another one for the
        // same ids failed.
        if (tavro_cloud_printer_data_msg_warpLv2(context, 2, 203, text, strlen(text)))
            sent = true;
        else
            g_warning("[%s] the notice did not reach the data channel", name);
        cJSON_free(text);
    }
    g_ptr_array_unref(devices);
    g_clear_object(&controller);
    g_clear_object(&session);
    return sent;
}

struct RedirWait {
    TavroContext *context; /* reference */
    int vid, pid, bus, port;
    // At the default tick of 1000 ms the tries fall about 1 to 6 seconds after the request, and
    // the seventh tick reports the failure.
    int tries = 6;
};

gboolean redir_tick(gpointer data)
{
    auto *w = static_cast<RedirWait *>(data);
    const char *name = "cp_usb_notice_device_redir_timeout";
    g_info("[%s] start", name);
    if (w->tries <= 0) {
        g_warning("[%s] Timeout ", name);
        // The held reference keeps the object's memory, but the context may have become invalid
        // during the wait; then the timer ends without any notice.
        if (tavro_context_valid(w->context)) {
            cp_net_error_notice(w->context, 1024002, "CP_CMDLINE_USRREDIR_FAILED");
            cp_pipe_notify_usb_status(w->context, 16, w->vid, w->pid);
        }
        return G_SOURCE_REMOVE;
    }
    // An invalid context counts as a failed try, so the timer still runs down instead of ticking
    // on for good.
    if (tavro_context_valid(w->context) && notice_device_redir(w->context, w->vid, w->pid, w->bus, w->port)) {
        g_info("[%s] success", name);
        cp_pipe_notify_usb_status(w->context, 17, w->vid, w->pid);
        return G_SOURCE_REMOVE;
    }
    g_debug("[%s] fail", name);
    w->tries--;
    return G_SOURCE_CONTINUE;
}

void redir_wait_free(gpointer data)
{
    auto *w = static_cast<RedirWait *>(data);
    g_object_unref(w->context);
    delete w;
}

/* {"vid","pid","vir_bus","vir_port"} all numbers. */
bool usb_keys(const cJSON *json, int *vid, int *pid, int *vir_bus, int *vir_port)
{
    const char *keys[] = {"vid", "pid", "vir_bus", "vir_port"};
    int *out[] = {vid, pid, vir_bus, vir_port};
    for (int i = 0; i < 4; i++) {
        const cJSON *item = cJSON_GetObjectItem(json, keys[i]);
        // A key that is absent or no number stops the reading, and values read before it stay
        // written: without "vir_bus", vid and pid are already set. Callers must not use the
        // outputs after false.
        if (!cJSON_IsNumber(item))
            return false;
        *out[i] = item->valueint;
    }
    return true;
}

// Messages of these subtypes go to the guest whole, header included, before their kind is looked
// at and without parsing the JSON. A subtype added here therefore no longer reaches the
// dispatcher's own switch.
bool is_relayed(guint32 subtype)
{
    switch (subtype) {
    case 115:
    case 200:
    case 201:
    case 202:
    case 205:
    case 208:
    case 212:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string cp_pipe_path(CpPipe which)
{
    // The rows are picked by the numeric value of CpPipe, so their order must follow the
    // enumeration.
    static const struct {
        const char *setting, *fallback;
    } paths[] = {{"tavro-named-pipe", "/var/run/tavronamedpipe"},
                 {"drelvin-named-pipe", "/var/run/drelvinnamedpipe"},
                 {"cloud-printer-agent-named-pipe", "/var/run/cloud_printer_agent_namedpipe"}};
    const auto &p = paths[static_cast<int>(which)];
    const char *value = tavro_setting_get(p.setting);
    // A setting that is present but empty counts as unset and gives the built-in path.
    return value && *value ? value : p.fallback;
}

/* ---- server ------------------------------------------------------------------ */

void tavro_start_name_pipe_server_thread(TavroContext *context)
{
    if (!context)
        return;
    ServerState *s = server_state(context, true);
    std::lock_guard<std::mutex> tlock(s->thread_mu);
    {
        std::lock_guard<std::mutex> lock(s->mu);
        if (s->running)
            return;
        // Set before the thread exists, so a second start returns at the check above, and the new
        // thread finds the flag on when it decides whether to listen.
        s->running = true;
    }
    if (s->thread.joinable())
        s->thread.join(); /* an earlier server thread that was stopped */
    s->thread = std::thread([s] {
        pthread_setname_np(pthread_self(), "uv_name_pipe_se");
        server_thread(s);
    });
}

void tavro_stop_name_pipe_server(TavroContext *context)
{
    ServerState *s = context ? server_state(context, false) : NULL;
    if (!s)
        return;
    g_warning("uv_name_pipe_finalize");
    s->stop_and_join();
}

bool tavro_name_pipe_server_running(TavroContext *context)
{
    ServerState *s = context ? server_state(context, false) : NULL;
    if (!s)
        return false;
    std::lock_guard<std::mutex> lock(s->mu);
    // The object is made and dropped by the server thread, so the pointer is tested first, and the
    // lock is held across the call to keep it from going away.
    return s->listening && s->server && s->server->running();
}

/* ---- dispatcher ---------------------------------------------------------------- */

int cp_pipe_dispatch(const guint8 *message, size_t size, TavroContext *context)
{
    if (!message) {
        g_info("[PIPE] dispatch msg NULL");
        return -1;
    }
    CpMsgHeader h;
    const guint8 *payload = NULL;
    if (!cp_msg_read(message, size, &h, &payload)) {
        g_warning("[PIPE] message of %zu bytes refused", size);
        return -1;
    }
    g_debug("[PIPE] type %u subtype %u", h.kind, h.subtype);
    if (is_relayed(h.subtype)) {
        if (h.subtype == 205)
            g_info("get Result_NetPrinterConnecting");
        if (tavro_context_valid(context))
            cp_net_printer_pipe_to_guest(context, message, size);
        return 0;
    }
    // Messages of kind 1 outside the relayed subtypes are accepted and ignored, without the
    // warning that other unknown kinds get.
    if (h.kind == 1)
        return 0;
    if (h.kind != 2) {
        g_warning("[PIPE] msg data type unkonw!");
        return 0;
    }
    // The copy is cut at the header's length and gives the parser the terminating zero it needs,
    // which the raw payload need not have.
    std::string text(reinterpret_cast<const char *>(payload), h.length);
    g_debug("[PIPE] received pipe msg %s, type=%u, sub_type=%u", text.c_str(), h.kind, h.subtype);
    cJSON *json = cJSON_Parse(text.c_str());
    if (!json) {
        g_warning("[PIPE] msg json data parse error");
        return -1;
    }
    int vid = 0, pid = 0, vir_bus = 0, vir_port = 0;
    switch (h.subtype) {
    case 105:
        // All four numbers are required although just vid and pid are used here. Leaving by break
        // rather than return matters, as the JSON tree is deleted after the switch.
        if (!usb_keys(json, &vid, &pid, &vir_bus, &vir_port))
            break;
        if (!tavro_context_valid(context)) {
            g_warning("[PIPE] invail context when handle msg type=%u, subtype=%u", h.kind, h.subtype);
            break;
        }
        g_info("[PIPE] Call_RedirDevice vid:pid %04x:%04x", vid, pid);
        // The result becomes the status sent back: 17 for already connected, 15 for connecting, 14
        // for not found and 16 for a failure. A device that is connecting gets its final status
        // from the later 203 request, again 17 or 16.
        switch (usb_connect_by_id(context, vid, pid)) {
        case 0:
            cp_pipe_notify_usb_status(context, 17, vid, pid);
            break;
        case 1:
            cp_pipe_notify_usb_status(context, 15, vid, pid);
            break;
        case 2:
            cp_pipe_notify_usb_status(context, 14, vid, pid);
            break;
        default:
            cp_pipe_notify_usb_status(context, 16, vid, pid);
            break;
        }
        break;
    case 116:
        g_info("[PIPE] device change");
        break;
    case 117:
        if (tavro_context_valid(context))
            cp_net_printer_info_update(cJSON_GetObjectItem(json, "CP-netprinter-list"), context);
        break;
    case 203: {
        if (!usb_keys(json, &vid, &pid, &vir_bus, &vir_port))
            break;
        if (!tavro_context_valid(context)) {
            g_warning("[PIPE] invail context when handle msg type=%u, subtype=%u", h.kind, h.subtype);
            break;
        }
        g_info("[PIPE] Notice_UsbPrinterRedir vid:pid %04x:%04x, bus_port %d-%d", vid, pid, vir_bus + 1,
               vir_port + 1);
        // Bus and port arrive counted from 0 and are passed on counted from 1, so 0 and 2 become 1
        // and 3. The wait record holds a reference on the context until its free function runs,
        // since the timer outlives this call.
        auto *w = new RedirWait{TAVRO_CONTEXT(g_object_ref(context)), vid, pid, vir_bus + 1, vir_port + 1};
        tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, static_cast<guint>(pauses.redir_tick_ms.load()), redir_tick,
                              w, redir_wait_free);
        break;
    }
    default:
        g_warning("[PIPE] msg data subtype unkonw!");
        break;
    }
    cJSON_Delete(json);
    return 0;
}

/* ---- sending ------------------------------------------------------------------ */

int cp_pipe_send_by_path(const std::string &path, const guint8 *message, size_t size, const std::atomic<bool> *abort)
{
    CpPipe which;
    if (path == cp_pipe_path(CpPipe::Client))
        which = CpPipe::Client;
    else if (path == cp_pipe_path(CpPipe::Agent))
        which = CpPipe::Agent;
    else
        return 0;
    ClientSlot &slot = slot_of(which);
    // With no peer there are six tries with a pause of up to 500 ms each, so a failed send can
    // take about 3 seconds. A send that fails on a connected client is tried again without a
    // pause.
    for (int attempt = 0; attempt < 6; attempt++) {
        if (abort && abort->load())
            return -1;
        bool started = false;
        {
            std::lock_guard<std::mutex> lock(slot.mu);
            if (slot.client && slot.client->connected()) {
                if (slot.client->send(message, size) == 0)
                    return 0;
            } else {
                /* No client, or one still connecting (or ending): wait for
                 * it as for a new one rather than spend the tries at once. */
                start_client_locked(&slot, path);
                // The pause is put off until the slot's lock is released: the client thread needs
                // that lock to publish its client, and the pause takes it to test the connection.
                started = true;
            }
        }
        if (started)
            pause_for(&slot, std::chrono::milliseconds(pauses.client_start_ms.load()), abort);
    }
    return -1;
}

int tavro_cloud_printer_client_pipe_send(const guint8 *message, size_t size)
{
    if (!message)
        return -1;
    ClientSender &s = sender();
    std::lock_guard<std::mutex> lock(s.mu);
    s.queue.emplace_back(message, message + size);
    // The sender thread is made with the first message and then serves all later ones. The check
    // and the start are under the queue's lock, so two first callers cannot start two threads.
    if (!s.thread.joinable()) {
        s.stop = false;
        s.thread = std::thread(sender_run, &s);
    }
    s.cv.notify_all();
    return 0;
}

/* ---- notices ------------------------------------------------------------------ */

void cp_net_notify_tavro_state(TavroContext *context, int state)
{
    if (!context)
        return;
    if (context->net_printer_list) {
        cJSON *json = cJSON_CreateObject();
        cJSON_AddNumberToObject(json, "status", state);
        cJSON_AddNumberToObject(json, "desktopID", desktop_id_of(context));
        cJSON_AddNumberToObject(json, "processID", getpid());
        send_notice(json, "Update_TavroStatus size:%d data:%s");
    }
    // This applies with or without a printer list, and comes after the notice is queued. Stopping
    // joins the server thread, so a state from 4 to 6 must not be reported from that thread.
    if (state >= 4 && state <= 6 && context->named_pipe)
        tavro_stop_name_pipe_server(context);
}

void cp_pipe_notify_status(TavroContext *context, int status)
{
    if (!context || !context->net_printer_list)
        return;
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "status", status);
    cJSON_AddNumberToObject(json, "desktopID", desktop_id_of(context));
    send_notice(json, "Update_TavroStatus size:%d data:%s");
}

void cp_pipe_notify_usb_status(TavroContext *context, int status, int vid, int pid)
{
    if (!context || !context->net_printer_list)
        return;
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "status", status);
    cJSON_AddNumberToObject(json, "desktopID", desktop_id_of(context));
    cJSON_AddNumberToObject(json, "vid", vid);
    cJSON_AddNumberToObject(json, "pid", pid);
    send_notice(json, "Update_UsbRedirStatus: %s");
}

/* ---- agent queue ----------------------------------------------------------------- */

AgentPipeQueue::~AgentPipeQueue()
{
    // The thread uses this object's members, so it has to be joined before they are destroyed.
    abandon();
}

void AgentPipeQueue::start()
{
    std::lock_guard<std::mutex> tlock(thread_mu_);
    if (state.load() == kRunning)
        return;
    // After a stop the earlier thread may still be sending what was queued, so a restart waits
    // here until it has finished.
    if (thread_.joinable())
        thread_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.clear();
        queued.store(0);
        has_queue_ = true;
    }
    // Cleared after the join, because the earlier thread must still see an abort meant for it. The
    // state is set before the new thread starts, as its first pass already tests it.
    abort_.store(false);
    state.store(kRunning);
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "agent_pipe_thre");
        run();
    });
}

int AgentPipeQueue::push(const guint8 *bytes, size_t length)
{
    if (!bytes)
        return -1;
    std::lock_guard<std::mutex> lock(mu_);
    // Messages are accepted from the start until the thread gives up the queue. This includes the
    // time after a stop, when late messages still join those being sent out.
    if (!has_queue_) {
        g_warning("send_msg_to_agent error NULL");
        return -1;
    }
    queue_.emplace_back(bytes, bytes + length);
    queued.store(static_cast<int>(queue_.size()));
    cv_.notify_all();
    return 0;
}

void AgentPipeQueue::stop()
{
    int running = kRunning;
    // The exchange moves a running queue to exiting and leaves any other state alone, so a late
    // stop cannot bring an ended queue back to exiting. The call does not wait for the thread.
    state.compare_exchange_strong(running, kExiting);
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
}

void AgentPipeQueue::abandon()
{
    // Unlike stop, this drops what is queued. The flag is set first, then both places where the
    // thread may sleep are woken, the queue's wait and the sender's pause, and the join comes
    // last. Without the second wake the join could last a whole connect pause.
    abort_.store(true);
    {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
    }
    pause_wake();
    std::lock_guard<std::mutex> tlock(thread_mu_);
    if (thread_.joinable())
        thread_.join();
}

// Sends the queue in order until told to end. Each pass first settles the state: an abort forces
// the stop, exiting becomes stop once the queue is empty or errors are too many, and stop clears
// the queue and leaves. The lock is held throughout except during a send.
void AgentPipeQueue::run()
{
    g_info("agent_pipe_thread %p start ", static_cast<void *>(this));
    int errors = 0;
    const std::string path = cp_pipe_path(CpPipe::Agent);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        if (abort_.load()) {
            if (!queue_.empty())
                g_warning("agent pipe: %zu messages dropped", queue_.size());
            state.store(kStop);
        }
        if (state.load() == kExiting) {
            g_info("APT_EXITING agentPipeMsgQueue data_length %d", static_cast<int>(queue_.size()));
            if (queue_.empty() || errors > 100) {
                state.store(kStop);
                g_info("[debug] agentPipeThreadStatus APT_STOP");
            }
        }
        if (state.load() == kStop) {
            queue_.clear();
            queued.store(0);
            has_queue_ = false;
            break;
        }
        // The 101st failure in a row while running moves to exiting, and the next pass turns that
        // into a stop because the count is still above 100. What is left in the queue is then
        // discarded.
        if (errors > 100) {
            g_warning("pipeErrorCount %d", errors);
            state.store(kExiting);
            continue;
        }
        // Any state but running ends the wait at once, so the messages left after a stop go out
        // without idle waits between them. A time-out just leads to another pass over the checks
        // above.
        bool got = cv_.wait_for(lock, std::chrono::milliseconds(pauses.agent_pop_ms.load()), [this] {
            return !queue_.empty() || state.load() != kRunning || abort_.load();
        });
        if (!got || queue_.empty())
            continue;
        std::vector<guint8> m = std::move(queue_.front());
        queue_.pop_front();
        // Pushes go on while the message is being sent. They append at the back, and no other
        // thread takes messages out, so the order holds.
        lock.unlock();
        int r = cp_pipe_send_by_path(path, m.data(), m.size(), &abort_);
        lock.lock();
        if (r == 0) {
            g_debug("send agent msg success siez %d", static_cast<int>(m.size()));
            // A single success clears the count, so the limit applies to failures in a row and not
            // to the total.
            errors = 0;
        } else {
            g_warning("write to agent pipe failed: %d", r);
            // The message goes back to the front, ahead of anything pushed meanwhile, so it is the
            // next one tried and the agent receives messages in their original order.
            queue_.push_front(std::move(m));
            errors++;
            // New messages do not cut this pause short, as they would have to wait behind the
            // failed one anyway; an abort does.
            cv_.wait_for(lock, std::chrono::milliseconds(pauses.agent_retry_ms.load()), [this] { return abort_.load(); });
        }
        // Updated once the send is settled, so a message that was put back is counted again.
        queued.store(static_cast<int>(queue_.size()));
    }
    lock.unlock();
    g_info("agent_pipe_thread %p end ", static_cast<void *>(this));
    // Set last, with the lock released: stop means that the queue has been given up, ended that
    // the thread has no more work to do.
    state.store(kEnded);
}

/* ---- tests ------------------------------------------------------------------- */

#if TAVRO_TEST_HOOKS
void cp_pipe_set_pauses_for_testing(std::chrono::milliseconds client_start, std::chrono::milliseconds agent_retry,
                                    std::chrono::milliseconds agent_pop)
{
    pauses.client_start_ms.store(static_cast<int>(client_start.count()));
    pauses.agent_retry_ms.store(static_cast<int>(agent_retry.count()));
    pauses.agent_pop_ms.store(static_cast<int>(agent_pop.count()));
}

void cp_pipe_set_redir_tick_for_testing(int ms)
{
    pauses.redir_tick_ms.store(ms);
}

void cp_pipe_clients_shutdown_for_testing()
{
    ClientSender &s = sender();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // The sender works through its queue before it obeys this, so messages queued earlier are
        // still tried. The lock is given up before the join because the sender needs it to finish.
        s.stop = true;
        s.cv.notify_all();
    }
    if (s.thread.joinable())
        s.thread.join();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.thread = std::thread();
        s.stop = false;
    }
    for (CpPipe which : {CpPipe::Client, CpPipe::Agent}) {
        ClientSlot &slot = slot_of(which);
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(slot.mu);
            if (slot.client)
                slot.client->close();
            // The thread object is moved out under the lock and joined without it, since the
            // client thread takes the same lock to clear its pointer. The slot is left without a
            // thread, so a later send can start a fresh one.
            t = std::move(slot.thread);
        }
        if (t.joinable())
            t.join();
    }
}
#endif
