/* The local master-slave broadcast of a context: masters announce their
 * address by multicast, slaves connect to them over TCP, and both sides
 * pass the front end's JSON messages.
 *
 * Threads: commands on the JS thread, the receive handlers and connection
 * callbacks on the session loop thread, the announcement timer on the GLib
 * main context. The state is shared (std::shared_ptr): the context's field
 * holds one reference (taken and replaced under g_field_lock, which is held
 * for nothing else), every caller works on a copy, and the timer holds its
 * own, so a destroy never frees what a tick or a handler still uses.
 * `lock` guards masters and slot_mask; the texts and box ids are guarded
 * by state_lock. */
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-broadcast-msg.h"
#include "tavro-broadcast.h"
#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-session-classrooms.h"

using namespace tavro::classroom;

namespace {

// Used both for the master's TCP listener and for a slave's connect, so the two sides have to
// agree on it.
constexpr int kLocalPort = 48655;
// Group and port for announcements where the configuration names none. Senders and receivers must
// share them, or slaves hear no master.
constexpr const char *kDefaultGroup = "224.5.5.5";
constexpr int kDefaultPort = 48656;
// Indexes into the container's routing table: 13 carries announcements, 14 leads to the listener
// that serves the slaves, and from 15 on there is one index for each master this station connects
// to.
constexpr int kIndexAnnounce = 13;
constexpr int kIndexToSlaves = 14;
constexpr int kIndexFirstMaster = 15;
// The masters take indexes 15 to 24, and 15 + 10 = 25 is exactly TAVRO_ECLASSROOMS_MSG_TYPES. A
// higher limit needs a larger routing table as well.
constexpr int kMaxMasters = 10;

// A master this station is connecting or connected to. The address has no port and occurs once in
// the list; the index is the route for sending to this master.
struct MasterEntry {
    std::string address;
    // 0 until the connection is up. The shutdown handler is given nothing but this id to find the
    // entry by.
    guint32 conn_id = 0;
    int index = 0;
};

struct LocalBroadcast {
    std::mutex lock;
    std::vector<MasterEntry> masters;
    // Bit n set means that index 15 + n is taken: masters on 15 and 17 give binary 101, that is 5.
    // A bit and its list entry are set and cleared together under lock.
    guint32 slot_mask = 0;

    std::mutex state_lock;
    // 0 while no timer runs, which works because GLib does not use 0 as a source id.
    guint send_ip_timer = 0;
    // Both box ids are -1 while there is no such box. A send box marks this station as a master,
    // and init then creates no receiver.
    int recv_box = -1;
    int send_box = -1;
    // Empty until init fills it; start_send_ip then falls back to the default group and port.
    std::string send_ip;
    int send_port = 0;
    std::string local_ip;
    // The address this station announces as a master, set by the first start_send_ip. local_ip
    // comes from init and serves to recognise the station's own announcements.
    std::string master_ip;
    std::string classroom_id;
};

using LocalPtr = std::shared_ptr<LocalBroadcast>;

std::mutex g_field_lock;

LocalPtr get_local(TavroContext *context)
{
    std::lock_guard<std::mutex> guard(g_field_lock);
    // The context's untyped field points to a heap-allocated LocalPtr, not to the LocalBroadcast
    // itself, so each cast has to name LocalPtr. The copy is returned while the lock is still
    // held, before a destroy can delete the holder.
    auto *holder = static_cast<LocalPtr *>(context->local_broadcast);
    return holder != nullptr ? *holder : nullptr;
}

// Test and creation share one hold of the lock, so two callers cannot both create the state. Init
// and start_send_ip use this; the other users call get_local and do nothing when there is no
// state.
LocalPtr obtain_local(TavroContext *context, const char *op)
{
    std::lock_guard<std::mutex> guard(g_field_lock);
    auto *holder = static_cast<LocalPtr *>(context->local_broadcast);
    if (holder == nullptr) {
        g_info("[broadcast] create local broadcast object %s", op);
        holder = new LocalPtr(std::make_shared<LocalBroadcast>());
        context->local_broadcast = holder;
    }
    return *holder;
}

// arg is just a second pointer to test for null; the destroy passes the context again, having no
// other argument. The type check comes before tavro_context_valid, so that call is made only on an
// object of the right type.
bool check_context(TavroContext *context, const void *arg, const char *op)
{
    if (context == nullptr || arg == nullptr) {
        g_warning("[broadcast] %s pointer check failed", op);
        return false;
    }
    if (!TAVRO_IS_CONTEXT(context) || !tavro_context_valid(context)) {
        g_warning("[broadcast] %s obj check failed", op);
        return false;
    }
    return true;
}

const char *json_text(cJSON *o, const char *key)
{
    // A null object, a missing key and a value that is not a string all give nullptr. The text
    // belongs to the cJSON tree and lasts only as long as the tree does.
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

int json_int(cJSON *o, const char *key, int fallback)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    // The fallback also applies to a value of the wrong type: a port given as the string "5000"
    // counts as absent.
    return cJSON_IsNumber(v) ? v->valueint : fallback;
}

/* Runs f with a reference to the context's session, when it has one. */
template <typename F>
void with_session(TavroContext *context, F f)
{
    TavroSession *s = tavro_context_ref_session(context);
    if (s == nullptr)
        return;
    // f runs before this function returns, so the lambdas may capture locals by reference. Without
    // a session f does not run, and whatever it would have set keeps its earlier value.
    f(s);
    g_object_unref(s);
}

void send_announcement(TavroContext *context, const LocalPtr &local)
{
    std::string master, classroom;
    {
        // The texts are copied so that state_lock is free again before the send.
        std::lock_guard<std::mutex> guard(local->state_lock);
        master = local->master_ip;
        classroom = local->classroom_id;
    }
    ClassroomMsgWriter w(MsgFamily::Local, LOCAL_MSG_MASTER_IP);
    w.text(lf::kAddress, lf::kAddressLen, master.c_str());
    // The classroom id travels as extension type 1, the type handle_master_announcement looks for.
    // Without an id no extension is written, and receivers do not filter by classroom.
    if (!classroom.empty())
        w.ext_text(1, classroom.c_str());
    with_session(context, [&](TavroSession *s) {
        tavro_session_prebuilt_eclassroom_send_data(s, w.bytes().data(), w.bytes().size(), kIndexAnnounce);
    });
}

gboolean announce_tick(gpointer object)
{
    auto *context = TAVRO_CONTEXT(object);
    LocalPtr local = get_local(context);
    // Once a destroy has cleared the context's field, a late tick ends its own source here.
    if (local == nullptr)
        return G_SOURCE_REMOVE;
    send_announcement(context, local);
    return G_SOURCE_CONTINUE;
}

void remove_timer(const LocalPtr &local)
{
    guint id;
    {
        std::lock_guard<std::mutex> guard(local->state_lock);
        // Reading the id and setting it to 0 is one step under the lock, so of two callers only
        // one removes the source. It also lets the next start_send_ip create a new timer.
        id = local->send_ip_timer;
        local->send_ip_timer = 0;
    }
    if (id != 0) {
        g_info("[broadcast] remove send ip timer %u", id);
        g_source_remove(id);
    }
}

/* ---- slave side ---- */

void slave_handle_connect_done(gpointer user_data, const char *peer, guint32 conn_id)
{
    auto *context = static_cast<TavroContext *>(user_data);
    LocalPtr local = get_local(context);
    std::string address = peer != nullptr ? peer : "";
    size_t colon = address.rfind(':');
    // Cuts off the port when the text has exactly one colon: host:48655 becomes host, while an
    // IPv6 text with several colons is left whole. The list holds addresses without a port, so the
    // comparison below would otherwise fail.
    if (colon != std::string::npos && address.find(':') == colon)
        address.resize(colon);
    g_info("[broadcast] %s connect to master done, connect id %u", address.c_str(), conn_id);
    if (local == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(local->lock);
        if (local->masters.empty()) {
            g_info("[broadcast] connect info list is empty");
        } else {
            bool found = false;
            for (MasterEntry &m : local->masters) {
                if (m.address == address) {
                    m.conn_id = conn_id;
                    found = true;
                    break;
                }
            }
            if (!found)
                g_info("[broadcast] can not found this ip %s in connect info list", address.c_str());
        }
    }
    // Sent after the lock is released, and also when the address was not in the list. State 1
    // means connected; slave_handle_master_shutdown reports 0.
    tavro_notify_slave_connect_state(context, 1, address.c_str());
}

void slave_connect_failed(gpointer, guint32 conn_id)
{
    g_info("[broadcast] connect to master failed, connect id %u", conn_id);
}

void slave_handle_master_shutdown(gpointer user_data, guint32 conn_id)
{
    auto *context = static_cast<TavroContext *>(user_data);
    g_info("[broadcast] master shutdown connection, connect id %u", conn_id);
    LocalPtr local = get_local(context);
    if (local == nullptr)
        return;
    std::string address;
    {
        std::lock_guard<std::mutex> guard(local->lock);
        if (local->masters.empty()) {
            g_info("[broadcast] connect info list is empty");
            return;
        }
        // The callback gives a connection id and no address, so the entry is found by the id that
        // slave_handle_connect_done stored.
        auto it = local->masters.begin();
        for (; it != local->masters.end() && it->conn_id != conn_id; ++it) {
        }
        if (it == local->masters.end()) {
            g_info("[broadcast] can not found connect id %u in connect info list", conn_id);
            return;
        }
        address = it->address;
        // Index 17 clears bit 2, since 17 - 15 = 2. This has to precede the erase, which
        // invalidates the iterator, just as the address is copied first for the notification. With
        // the entry gone, the next announcement from this master counts as new and connects again.
        local->slot_mask &= ~(1u << (it->index - kIndexFirstMaster));
        local->masters.erase(it);
    }
    tavro_notify_slave_connect_state(context, 0, address.c_str());
}

void slave_closed(gpointer, guint32 conn_id)
{
    g_info("[broadcast] slave self close connection, connect id %u", conn_id);
}

void handle_master_announcement(TavroContext *context, const LocalPtr &local, const ClassroomMsgView &m)
{
    std::string address = m.text(lf::kAddress, lf::kAddressLen);
    std::string local_ip, classroom;
    {
        std::lock_guard<std::mutex> guard(local->state_lock);
        local_ip = local->local_ip;
        classroom = local->classroom_id;
    }
    // A station can hear its own announcement on the multicast group; without this test it would
    // connect to itself.
    if (local_ip == address) {
        g_info("[broadcast] local ip is same as master %s, dont init network", address.c_str());
        return;
    }
    // Drops an announcement only when both sides name a classroom and the local id does not occur
    // in the announced text. If either side has none, the announcement passes.
    if (m.ext_type == 1 && !classroom.empty() && m.ext_len != 0 && m.ext_text().find(classroom) == std::string::npos)
        return;
    if (address.empty())
        return;
    int index;
    {
        std::lock_guard<std::mutex> guard(local->lock);
        // Announcements repeat for as long as the master's timer runs. A known address ends here,
        // so a master gets one connection, not one for each announcement.
        for (const MasterEntry &e : local->masters) {
            if (e.address == address)
                return;
        }
        int slot = 0;
        // Finds the lowest free slot: a mask of binary 1011 gives slot 2 and therefore index 17.
        // When all ten bits are set the loop stops at slot 10, and the master is ignored until a
        // slot is free.
        while (slot < kMaxMasters && (local->slot_mask & (1u << slot)))
            slot++;
        if (slot == kMaxMasters) {
            g_info("[broadcast] connect count is full, can not connect to %s", address.c_str());
            return;
        }
        // Slot and entry are reserved before the connect starts. The connected callback then finds
        // its entry, and a repeated announcement meets the known address instead of opening a
        // second connection.
        local->slot_mask |= 1u << slot;
        index = kIndexFirstMaster + slot;
        local->masters.push_back({address, 0, index});
        g_info("[broadcast] recv master ip %s from peer, create tool box", address.c_str());
    }
    /* Loop thread: the container calls run inline. */
    with_session(context, [&](TavroSession *s) {
        const TavroToolBoxCallbacks to_master = {nullptr, slave_handle_connect_done, slave_connect_failed,
                                                 nullptr, slave_handle_master_shutdown, slave_closed};
        // The host text is duplicated because the container takes ownership of it. This runs after
        // lock is released, since the connection callbacks take the same mutex.
        tavro_session_prebuilt_eclassroom_add_tool_box_with_callbacks(
            s, tavro_slave_recv_master_msg, context, g_strdup(address.c_str()), kLocalPort, NETWORK_TYPE_TCP_CONNECT,
            &to_master, index);
    });
}

bool parse_local(const guint8 *data, gsize size, ClassroomMsgView *m)
{
    // The fields of m may be used only when this check returned Ok; a rejected message is logged
    // with its size and the reason and goes no further.
    MsgCheck check = parse_classroom_msg(MsgFamily::Local, data, size, m);
    if (check == MsgCheck::Ok)
        return true;
    g_warning("[broadcast] local broadcast: dropped a message of %zu bytes: %s", (size_t)size, msg_check_text(check));
    return false;
}

/* Checks and notifies a custom message of either side. */
void custom_message(TavroContext *context, const ClassroomMsgView &m, bool from_master)
{
    // Custom text travels as extension type 0, which is what send_custom writes; type 1 is the
    // classroom id of an announcement.
    if (m.ext_type != 0) {
        g_info(from_master ? "[broadcast] ext data type not master custom msg"
                           : "[broadcast] ext data type not slave custom msg");
        return;
    }
    if (m.ext_len == 0) {
        g_info(from_master ? "[broadcast] check master custom msg string length failed"
                           : "[broadcast] check slave custom msg string length failed");
        return;
    }
    // The front end gets the whole text, the log just an excerpt.
    std::string text = m.ext_text();
    g_info(from_master ? "[broadcast] notify master custom msg %s" : "[broadcast] notify slave custom msg %s",
           log_excerpt(text).c_str());
    if (from_master)
        tavro_notify_master_custom_msg(context, text.c_str());
    else
        tavro_notify_slave_custom_msg(context, text.c_str());
}

/* A message from a master; on the announcement group (announcements_only)
 * only announcements travel: a custom message there did not come over a
 * master's connection. */
void recv_from_master(gpointer user_data, const guint8 *data, gsize size, bool announcements_only)
{
    auto *context = static_cast<TavroContext *>(user_data);
    if (!check_context(context, data, "tavro_slave_recv_master_msg"))
        return;
    ClassroomMsgView m;
    if (!parse_local(data, size, &m))
        return;
    // The order of the branches carries the rule. Announcements are accepted on both paths; then
    // everything else from the group is stopped before the custom message branch can see it.
    if (m.type == LOCAL_MSG_MASTER_IP) {
        if (LocalPtr local = get_local(context))
            handle_master_announcement(context, local, m);
    } else if (announcements_only) {
        g_warning("[broadcast] ignored local msg %u on the announcement group: custom messages come only from a "
                  "connected master",
                  m.type);
    } else if (m.type == LOCAL_MSG_MASTER_CUSTOM) {
        custom_message(context, m, true);
    } else {
        g_warning("[broadcast] unknown msg from master: %u", m.type);
    }
}

void slave_recv_announcement(gpointer user_data, const guint8 *data, gsize size)
{
    // Data callback of the multicast receiver. The flag is the one difference from
    // tavro_slave_recv_master_msg, which serves the TCP connection to a master.
    recv_from_master(user_data, data, size, true);
}

/* ---- commands ---- */

std::string print_params(cJSON *params, const char *failure)
{
    // cJSON allocates the text, so it is copied and then given back with cJSON_free. Printed JSON
    // has at least one character, so callers can take an empty string as failure.
    char *text = params != nullptr ? cJSON_PrintUnformatted(params) : nullptr;
    if (text == nullptr) {
        g_warning("%s", failure);
        return {};
    }
    std::string out = text;
    cJSON_free(text);
    return out;
}

/* Prints params and sends them as a custom message on an index. */
void send_custom(TavroContext *context, cJSON *params, uint32_t type, int index)
{
    bool master = type == LOCAL_MSG_MASTER_CUSTOM;
    std::string text = print_params(params, master ? "[broadcast] master custom msg change to string failed"
                                                   : "[broadcast] slave custom msg change to string failed");
    if (text.empty())
        return;
    g_info(master ? "[broadcast] master custom msg %s" : "[broadcast] slave custom msg %s",
           log_excerpt(text).c_str());
    ClassroomMsgWriter w(MsgFamily::Local, type);
    // The whole params object goes into the message, so for a slave the text still contains
    // send_to_ip.
    w.ext_text(0, text.c_str());
    // Preset for a context without a session: with_session then skips the lambda, and the message
    // is reported as refused instead of passing for sent.
    int r = TOOL_BOX_SEND_NOT_CONNECTED;
    with_session(context, [&](TavroSession *s) {
        r = tavro_session_prebuilt_eclassroom_send_to_tool_box(s, w.bytes().data(), w.bytes().size(), index, 0);
    });
    if (r != 0)
        tavro_classroom_notify_send_refused(context, "local_broadcast_msg",
                                            master ? "master_custom_msg" : "slave_custom_msg", r, w.bytes().size());
}

void master_custom(TavroContext *context, cJSON *params)
{
    // No address to choose: the message goes to the listener box that init routed at index 14.
    send_custom(context, params, LOCAL_MSG_MASTER_CUSTOM, kIndexToSlaves);
}

void slave_custom(TavroContext *context, cJSON *params)
{
    const char *to = json_text(params, "send_to_ip");
    if (to == nullptr) {
        g_info("[broadcast] send to ip is NULL, can not send this custom msg");
        return;
    }
    LocalPtr local = get_local(context);
    if (local == nullptr) {
        g_info("[broadcast] local broadcast is NULL, can not send this custom msg");
        return;
    }
    int index = -1;
    {
        std::lock_guard<std::mutex> guard(local->lock);
        if (local->masters.empty()) {
            g_info("[broadcast] connect info list is empty, can not send this custom msg");
            return;
        }
        for (const MasterEntry &m : local->masters) {
            // Addresses are unique in the list, so at most one entry matches. The index is copied
            // out because the send happens after the lock is released, when the entry may already
            // be gone.
            if (m.address == to)
                index = m.index;
        }
    }
    if (index < 0) {
        g_info("[broadcast] can not found this ip %s in connect info list, can not send this custom msg", to);
        return;
    }
    send_custom(context, params, LOCAL_MSG_SLAVE_CUSTOM, index);
}

void start_send_ip(TavroContext *context, cJSON *params)
{
    const char *ip = json_text(params, "local_ip");
    if (ip == nullptr) {
        g_info("[broadcast] %s json is null", "master_handle_start_send_ip");
        return;
    }
    g_info("[broadcast] receive start send ip %s from electron", ip);
    LocalPtr local = obtain_local(context, "master_handle_start_send_ip");
    int recv_box, send_box;
    std::string group;
    int port;
    {
        std::lock_guard<std::mutex> guard(local->state_lock);
        // The first address wins: a later start keeps announcing it. The text is cut to one
        // character less than the address field of the message.
        if (local->master_ip.empty())
            local->master_ip.assign(ip, strnlen(ip, lf::kAddressLen - 1));
        recv_box = local->recv_box;
        // Taking the id and leaving -1 means the receiver is destroyed once. A station that
        // becomes a master stops listening for other masters' announcements.
        local->recv_box = -1;
        send_box = local->send_box;
        // Group and port are chosen by the same test, so a configured group is not combined with
        // the default port by accident.
        group = local->send_ip.empty() ? kDefaultGroup : local->send_ip;
        port = local->send_ip.empty() ? kDefaultPort : local->send_port;
    }
    with_session(context, [&](TavroSession *s) {
        if (recv_box != -1) {
            g_info("[broadcast] destroy self recv network");
            tavro_session_prebuilt_eclassroom_destroy_tool_box(s, recv_box);
        }
        // The send box survives stop_send_ip, so a later start reuses it and creates nothing.
        if (send_box == -1) {
            g_info("[broadcast] create send net work %s:%d", group.c_str(), port);
            int box = tavro_session_prebuilt_eclassroom_add_tool_box(s, nullptr, nullptr, context,
                                                                     g_strdup(group.c_str()), port,
                                                                     NETWORK_TYPE_MULTICAST_SEND);
            tavro_session_prebuilt_eclassroom_register_msg_type(s, kIndexAnnounce, box);
            // With flag 0 an announcement goes out in one call and is not cut into pieces. The box
            // must be routed at the announcement index before send_announcement runs below.
            tavro_session_prebuilt_eclassroom_set_split_udp_data_flag(s, box, 0);
            // Locked just to store the id, not across the container calls above.
            std::lock_guard<std::mutex> guard(local->state_lock);
            local->send_box = box;
        }
    });
    bool start_timer;
    {
        std::lock_guard<std::mutex> guard(local->state_lock);
        start_timer = local->send_ip_timer == 0;
    }
    // A repeated start while the timer runs ends here, so there is one timer per context.
    if (!start_timer)
        return;
    // The first announcement goes out at once, so slaves need not wait for the timer's first tick.
    send_announcement(context, local);
    guint id = tavro_classroom_timeout_add(context, 3000, announce_tick);
    {
        std::lock_guard<std::mutex> guard(local->state_lock);
        local->send_ip_timer = id;
    }
    g_info("[broadcast] master send ip timer %u started", id);
}

void stop_send_ip(TavroContext *context, cJSON *)
{
    g_info("[broadcast] receive stop send ip from electron");
    LocalPtr local = get_local(context);
    if (local != nullptr)
        remove_timer(local);
}

} // namespace

void tavro_broadcast_local_broadcast_init(TavroContext *context, cJSON *config)
{
    if (!check_context(context, config, "tavro_broadcast_local_broadcast_init"))
        return;
    g_info("[broadcast] init local broadcast");
    const char *local_ip = json_text(config, "localIp");
    // The local address is required, and it is checked before obtain_local so that a refused init
    // leaves no state behind.
    if (local_ip == nullptr) {
        g_info("[broadcast] local ip is null, can not init local broadcast");
        return;
    }
    LocalPtr local = obtain_local(context, "tavro_broadcast_local_broadcast_init");
    const char *send_ip = json_text(config, "sendIp");
    const char *listen_ip = json_text(config, "listenIp");
    // Each of the four values falls back on its own: a configuration with just sendIp still uses
    // the default port and the default listening group.
    std::string send_group = send_ip != nullptr ? send_ip : kDefaultGroup;
    std::string listen_group = listen_ip != nullptr ? listen_ip : kDefaultGroup;
    int send_port = json_int(config, "sendPort", kDefaultPort);
    int listen_port = json_int(config, "listenPort", kDefaultPort);
    const char *classroom = json_text(config, "classroomId");
    bool make_receiver;
    {
        std::lock_guard<std::mutex> guard(local->state_lock);
        // A configuration without classroomId keeps the id of an earlier init.
        if (classroom != nullptr)
            local->classroom_id = classroom;
        local->send_ip = send_group;
        local->send_port = send_port;
        local->local_ip = local_ip;
        // An existing send box means that start_send_ip came first and the station is already a
        // master, so it gets no announcement receiver.
        make_receiver = local->send_box == -1;
    }
    g_info("[broadcast] local ip %s", local_ip);
    g_info("[broadcast] send to %s:%d", send_group.c_str(), send_port);
    g_info("[broadcast] listen %s:%d", listen_group.c_str(), listen_port);
    g_info("[broadcast] classroom id %s", classroom != nullptr ? classroom : "NULL");
    with_session(context, [&](TavroSession *s) {
        // The listener is created for each station, whether or not it becomes a master later, and
        // routed at the index master_custom sends on.
        int listen = tavro_session_prebuilt_eclassroom_add_tool_box(s, tavro_master_recv_slave_msg, nullptr, context,
                                                                    g_strdup(local_ip), kLocalPort,
                                                                    NETWORK_TYPE_TCP_LISTEN);
        tavro_session_prebuilt_eclassroom_register_msg_type(s, kIndexToSlaves, listen);
        if (make_receiver) {
            g_info("[broadcast] create recv net work, cause there is no send net work, maybe this is Student");
            int box = tavro_session_prebuilt_eclassroom_add_tool_box(s, slave_recv_announcement, nullptr, context,
                                                                     g_strdup(listen_group.c_str()), listen_port,
                                                                     NETWORK_TYPE_MULTICAST_RECV);
            tavro_session_prebuilt_eclassroom_set_split_udp_data_flag(s, box, 0);
            std::lock_guard<std::mutex> guard(local->state_lock);
            // Kept so that start_send_ip can destroy the receiver when this station turns into a
            // master.
            local->recv_box = box;
        }
    });
}

void tavro_broadcast_local_broadcast_destroy(TavroContext *context)
{
    if (!check_context(context, context, "tavro_broadcast_local_broadcast_destroy"))
        return;
    g_info("[broadcast] local broadcast destroy begin");
    // The boxes are closed while the state still exists, so a callback that arrives during the
    // close can still look up its entry.
    with_session(context, [](TavroSession *s) { tavro_session_destroy_prebuilt_eclassroom(s); });
    LocalPtr local;
    {
        std::lock_guard<std::mutex> guard(g_field_lock);
        auto *holder = static_cast<LocalPtr *>(context->local_broadcast);
        if (holder != nullptr) {
            // Deletes just the context's reference; this copy keeps the state alive for
            // remove_timer below.
            local = *holder;
            delete holder;
            context->local_broadcast = nullptr;
        }
    }
    if (local != nullptr)
        remove_timer(local);
    g_info("[broadcast] local broadcast destroy end");
}

void tavro_broadcast_recv_local_broadcast_msg(TavroContext *context, cJSON *message)
{
    if (!check_context(context, message, "tavro_broadcast_recv_local_broadcast_msg"))
        return;
    const char *name = json_text(message, "msg_name");
    if (name == nullptr)
        name = "";
    // params may be null, and the handlers cope with that: json_text then returns nullptr and
    // print_params reports failure.
    cJSON *params = cJSON_GetObjectItemCaseSensitive(message, "params");
    static const struct {
        const char *name;
        void (*handler)(TavroContext *, cJSON *);
    } kCommands[] = {
        {"master_custom_msg", master_custom},
        {"slave_custom_msg", slave_custom},
        {"start_send_ip", start_send_ip},
        {"stop_send_ip", stop_send_ip},
    };
    for (const auto &c : kCommands) {
        if (strcmp(c.name, name) == 0) {
            c.handler(context, params);
            return;
        }
    }
    g_warning("[broadcast] unkonwn local broadcast msg: %s", name);
}

void tavro_master_recv_slave_msg(gpointer user_data, const guint8 *data, gsize size)
{
    auto *context = static_cast<TavroContext *>(user_data);
    if (!check_context(context, data, "tavro_master_recv_slave_msg"))
        return;
    ClassroomMsgView m;
    if (!parse_local(data, size, &m))
        return;
    // A master accepts just one type from its slaves; anything else is logged and dropped.
    if (m.type == LOCAL_MSG_SLAVE_CUSTOM)
        custom_message(context, m, false);
    else
        g_warning("[broadcast] unknown msg form slave: %u", m.type);
}

void tavro_slave_recv_master_msg(gpointer user_data, const guint8 *data, gsize size)
{
    // Data callback of the TCP connection to a master, where custom messages are accepted besides
    // announcements.
    recv_from_master(user_data, data, size, false);
}
