/* What a teacher's and a student's broadcast say to each other: channels,
 * the address announcement, control messages both ways, the heartbeat, the
 * access report and the image reinstall. */
#include "tavro-broadcast-priv.h"

#include <cstring>

#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-input.h"
#include "tavro-platform-linux.h"
#include "tavro-session-classrooms.h"
#include "tavro-tunnel-tool-box.h"

using namespace tavro::classroom;

namespace {

/* Octets 2 to 4 of a dotted IPv4 address, or false. */
bool group_octets(const std::string &ip, std::string *tail)
{
    // Splits without a limit, so a fifth part is seen and refused rather than folded into the
    // fourth. The tail turns a teacher's address into its multicast groups: a.b.c.d gives "b.c.d",
    // and so 225.b.c.d for video and 226.b.c.d and 227.b.c.d for the two audio streams.
    gchar **parts = g_strsplit(ip.c_str(), ".", -1);
    bool ok = g_strv_length(parts) == 4;
    for (int i = 0; ok && i < 4; i++) {
        char *end = nullptr;
        guint64 v = g_ascii_strtoull(parts[i], &end, 10);
        // The test for an empty part is needed because "10..5.20" also splits into four parts, and
        // an empty text would parse as 0.
        ok = *parts[i] != 0 && end != nullptr && *end == 0 && v <= 255;
    }
    if (ok)
        *tail = std::string(parts[1]) + "." + parts[2] + "." + parts[3];
    g_strfreev(parts);
    return ok;
}

/* The address of a peer text "a.b.c.d:port" (or as it stands). */
std::string peer_address(const char *peer)
{
    // Cuts the port only when the text has exactly one colon: "a.b.c.d:41022" gives "a.b.c.d",
    // while an IPv6 text with several colons stays whole. The result is later compared, character
    // by character, with the local address in access reports, which carries no port.
    std::string text = peer != nullptr ? peer : "";
    size_t colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') == colon)
        text.resize(colon);
    return text;
}

// Fills the write-done slot of the callback tables on both sides; nothing here waits for a write
// to finish.
void write_done_nothing(gpointer, guint32, gsize)
{
}


// Ties a routing index to a box, so that a send by index, such as the announcement, finds it.
// Without a session it does nothing; the session reference taken here is dropped again before
// returning.
void register_index(BroadcastPriv *p, int index, int box_id)
{
    TavroSession *s = tavro_context_ref_session(p->context);
    if (s == nullptr)
        return;
    tavro_session_eclassrooms_register_msg_type(s, index, box_id);
    g_object_unref(s);
}

// Same pattern as register_index: the session is referenced only for the length of the call.
void set_split(BroadcastPriv *p, int box_id, int flag)
{
    TavroSession *s = tavro_context_ref_session(p->context);
    if (s == nullptr)
        return;
    tavro_session_eclassrooms_set_split_udp_data_flag(s, box_id, flag);
    g_object_unref(s);
}

// The pong tells the student the id of its own connection. The student puts that id into its
// pings, and the teacher answers a ping to the id it finds inside, so the number must travel
// unchanged.
std::vector<uint8_t> pong_msg(guint32 conn_id)
{
    return ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_PONG).u32(bf::kConnId, conn_id).bytes();
}

/* A list check of the student side; true when the message is for us. */
bool in_list(BroadcastPriv *p, int scene, const std::string &list, const char *zozi_log, const char *eclass_log)
{
    // Scenes 1 and 2 address students by list, 1 by the ZOZI address and 2 by the eclassroom
    // address; with another scene number the message is for whoever receives it.
    if (scene != 1 && scene != 2)
        return true;
    std::string own = bc_text(p, scene == 1 ? &BroadcastPriv::zozi_vm_ip : &BroadcastPriv::eclassroom_vm_ip);
    if (!own.empty() && list.find(own) != std::string::npos)
        return true;
    // Both log texts are used as printf formats, so each must hold exactly two %s: the own
    // address, then the list.
    g_info(scene == 1 ? zozi_log : eclass_log, own.c_str(), list.c_str());
    return false;
}

// The usual form of the check; handle_reinstall calls in_list itself because it logs other texts.
bool student_list_check(BroadcastPriv *p, int scene, const std::string &list)
{
    return in_list(p, scene, list, "[broadcast] I'm (%s) not included in ZOZI Student list %s",
                   "[broadcast] I'm (%s) not included in EClassroom Student list %s");
}

/* ---- teacher side: connections ---- */

void teacher_resend_state(BroadcastPriv *p, guint32 conn_id)
{
    // Replays a running broadcast to a student that has just joined or asked again. The messages
    // are collected under the locks that guard their data and sent only after the last lock is
    // released, since the senders must be called without a broadcast lock. They go out in the
    // order they are collected: window info, window size, start, audio, presentation.
    std::vector<std::vector<uint8_t>> out;
    bool started;
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        started = p->started != 0 && !p->start_msg.empty();
        if (started) {
            // A width or height of 0 is the initial value and means there is no teacher window
            // size to repeat.
            guint32 w = p->teacher_window_width.load(), h = p->teacher_window_height.load();
            if (w != 0 && h != 0) {
                g_info("[broadcast] resend teacher's window info width %u height %u", w, h);
                out.push_back(ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_TEACHER_WINDOW)
                                  .u32(bf::kWinWidth, w)
                                  .u32(bf::kWinHeight, h)
                                  .bytes());
            }
            // bc_text takes role_lock while media_lock is held here, and while audio_lock is held
            // below. Code that holds role_lock must therefore not go on to take either of the two,
            // or two threads can block each other.
            std::string size = bc_text(p, &BroadcastPriv::screen_size);
            if (!size.empty()) {
                g_info("[broadcast] resend broadcast window size to student %s", size.c_str());
                out.push_back(ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_WINDOW_SIZE)
                                  .text(bf::kWindowSize, bf::kWindowSizeLen, size.c_str())
                                  .bytes());
            }
            g_info("[broadcast] resend broadcast start msg");
            // The start message goes out as stored, byte for byte; the receiving student looks
            // itself up in the list it carries.
            out.push_back(p->start_msg);
        }
    }
    // started is a copy made under media_lock. Audio and presentation are replayed only as part of
    // a running broadcast.
    if (started) {
        {
            std::lock_guard<std::mutex> guard(p->audio_lock);
            if (p->audio_active) {
                g_info("[broadcast] resend audio start msg");
                std::string list = bc_text(p, &BroadcastPriv::audio_student_list);
                if (!list.empty())
                    out.push_back(ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_AUDIO_START)
                                      .u32(bf::kScene, static_cast<uint32_t>(p->broadcast_scene.load()))
                                      .ext_text(BROADCAST_EXT_STUDENT_LIST, list.c_str())
                                      .bytes());
            }
        }
        // This guard ends with the if block, so the send loop below runs without it.
        std::lock_guard<std::mutex> guard(p->presentation_lock);
        if (!p->presentation_vm_ip.empty()) {
            g_info("[broadcast] resend student presentation msg");
            out.push_back(ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_PRESENTATION_START)
                              .text(bf::kPresentIp, bf::kPresentIpLen, p->presentation_vm_ip.c_str())
                              .u32(bf::kPresentScene, static_cast<uint32_t>(p->broadcast_scene.load()))
                              .bytes());
        }
    }
    // An id of 0 would address all accepted students; a single id keeps the replay to the one that
    // needs it.
    for (const auto &msg : out)
        bc_send_to_students(p, msg, conn_id);
}

void resend_reinstall(BroadcastPriv *p, guint32 conn_id)
{
    std::vector<uint8_t> msg;
    {
        // State 1 is a running reinstall. One hold of the lock covers both the test and the
        // building of the message, so the two belong to the same reinstall; sending waits until
        // the lock is released.
        std::lock_guard<std::mutex> guard(p->reinstall_lock);
        if (p->reinstall_state != 1)
            return;
        g_info("[broadcast] resend image reinstall msg to connect id %u", conn_id);
        msg = bc_reinstall_msg(p);
    }
    bc_send_to_students(p, msg, conn_id);
}

void teacher_handle_new_student(gpointer user_data, const char *peer, guint32 conn_id)
{
    // Runs when the teacher's listener gets a new connection. The connection is recorded as not
    // yet accepted and stays so until handle_access_report takes a report from it; if that does
    // not happen in time, bc_close_silent_connections ends it.
    BroadcastPriv *p = tavro_broadcast_checked_priv(user_data);
    if (p == nullptr)
        return;
    std::string address = peer_address(peer);
    g_info("[broadcast] new student %s connect up, connect id %u", address.c_str(), conn_id);
    {
        std::lock_guard<std::mutex> guard(p->student_ids_lock);
        // The map creates the record with accepted false and no logged causes; since starts the
        // deadline for the access report.
        StudentPeer &peer = p->student_peers[conn_id];
        peer.address = address;
        peer.since = g_get_monotonic_time();
        bool known = false;
        // student_ids keeps one entry per address, naming the newest connection: if an address is
        // listed with id 4 and connects again as 7, its entry changes to 7, while student_peers
        // holds both connections.
        for (auto &entry : p->student_ids) {
            if (entry.first == address) {
                entry.second = conn_id;
                known = true;
                break;
            }
        }
        if (!known)
            p->student_ids.emplace_back(address, conn_id);
    }
    std::vector<uint8_t> pong = pong_msg(conn_id);
    // Sent with bc_send_to_connection because the connection is not accepted yet and
    // bc_send_to_students would leave it out. This first pong is what starts the heartbeat on the
    // student side (handle_pong).
    bc_send_to_connection(p, pong, conn_id);
    g_info("[broadcast] send first broadcast pong %zu, bytes", pong.size());
    /* The state (its student list) and the reinstall wait for the
     * connection's access report. */
}

/* A connection of the listener ended: what it reported no longer speaks
 * for anyone. */
void forget_connection_of(BroadcastPriv *p, guint32 conn_id)
{
    {
        // Called from the listener's callbacks and from bc_close_silent_connections. A second call
        // for the same id finds nothing more to remove, so both may happen for one connection. The
        // two locks are taken one after the other, not nested.
        std::lock_guard<std::mutex> guard(p->student_ids_lock);
        auto gone = p->student_peers.find(conn_id);
        // A copy, because the record is erased next while the address is still needed to look for
        // another connection from there.
        const std::string address = gone != p->student_peers.end() ? gone->second.address : std::string();
        if (gone != p->student_peers.end())
            p->student_peers.erase(gone);
        /* Its address now names another open connection from there, or
         * none. */
        for (auto it = p->student_ids.begin(); it != p->student_ids.end(); ++it) {
            // When an older connection ends, an entry that already names a newer one is left
            // alone.
            if (it->second != conn_id)
                continue;
            guint32 other = 0;
            // The map runs in ascending id order, so the highest remaining id wins: with 4, 7 and
            // 9 from one address, the end of 9 moves the entry to 7.
            for (const auto &[id, peer] : p->student_peers) {
                if (peer.address == address)
                    other = id;
            }
            if (other != 0)
                it->second = other;
            else
                p->student_ids.erase(it);
            break;
        }
    }
    // The student records stay, marked with connection 0, so that the same student can take its
    // record back when it reconnects (put_report).
    std::lock_guard<std::mutex> guard(p->student_infos_lock);
    for (StudentInfo &s : p->student_infos) {
        if (s.conn_id == conn_id)
            s.conn_id = 0;
    }
}

// Callback form of forget_connection_of: when user_data is no longer a live broadcast object,
// there are no lists left to update.
void forget_connection(gpointer user_data, guint32 conn_id)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(user_data);
    if (p != nullptr)
        forget_connection_of(p, conn_id);
}

// The student ended the connection; teacher_closed below is the case where this side did. Both
// clean up the same way, so the lists do not depend on who hung up.
void teacher_student_error(gpointer user_data, guint32 conn_id)
{
    g_info("[broadcast] student shutdown connection, connect id %u", conn_id);
    forget_connection(user_data, conn_id);
}

void teacher_closed(gpointer user_data, guint32 conn_id)
{
    g_info("[broadcast] teacher self close connection, connect id %u", conn_id);
    forget_connection(user_data, conn_id);
}

/* ---- student side: connection to the teacher ---- */

void forget_teacher(BroadcastPriv *p, bool all_boxes, const char *text)
{
    // Takes the box ids over under the lock and resets them to -1, so that a second caller cannot
    // get the same ids, then destroys the boxes after the lock is released. Clearing teacher_ip
    // lets the next announcement open new channels, even from the same teacher. With all_boxes
    // false the teacher box is left to its container, and its slot is passed on as -1.
    int boxes[4];
    {
        std::lock_guard<std::mutex> guard(p->teacher_ip_lock);
        boxes[0] = all_boxes ? p->teacher_box : -1;
        boxes[1] = p->video_box;
        boxes[2] = p->record_box;
        boxes[3] = p->playback_box;
        if (all_boxes)
            p->teacher_box = -1;
        p->video_box = p->record_box = p->playback_box = -1;
        if (!p->teacher_ip.empty()) {
            g_info("%s", text);
            p->teacher_ip.clear();
        }
    }
    for (int id : boxes)
        bc_destroy_box(p, id);
}

// Returns a copy of the state; it may have changed by the time the caller acts on it.
bool is_started(BroadcastPriv *p)
{
    std::lock_guard<std::mutex> guard(p->media_lock);
    return p->started != 0;
}

// First step once the connection to the teacher stands. The report sent here is what gets this
// connection accepted on the teacher's side and makes the teacher replay a running broadcast.
// Resend is 0, so it asks for no extra replay to the connection listed for this address.
void student_handle_connect_done(gpointer user_data, const char *peer, guint32 conn_id)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(user_data);
    if (p == nullptr)
        return;
    g_info("[broadcast] %s connect to teacher done, connect id %u", peer != nullptr ? peer : "", conn_id);
    tavro_notify_connect_status(p->context, 1);
    std::lock_guard<std::mutex> guard(p->connect_lock);
    bc_send_access_report(p, 0, 0);
    p->teacher_connected = 1;
}

void student_connect_failed(gpointer user_data, guint32 conn_id)
{
    g_info("[broadcast] connect to teacher failed, connect id %u", conn_id);
    /* The box goes with its failed connection: forget the teacher too, so
     * that its next announcement tries again. */
    BroadcastPriv *p = tavro_broadcast_checked_priv(user_data);
    if (p == nullptr)
        return;
    {
        /* The connection's own box is removed by its container. */
        std::lock_guard<std::mutex> guard(p->teacher_ip_lock);
        p->teacher_box = -1;
    }
    // With all_boxes false only the three multicast boxes are destroyed, and the stored teacher
    // address is cleared.
    forget_teacher(p, false, "[broadcast] set teacher local ip to NULL");
}

// The teacher's side ended the connection. The channels are given up as after a failed connect,
// and a stop is notified only when a broadcast was running.
void student_handle_teacher_shutdown(gpointer user_data, guint32 conn_id)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(user_data);
    if (p == nullptr)
        return;
    g_info("[broadcast] teahcer shutdown connection, connect id %u", conn_id);
    {
        /* The connection's own box is removed by its container. */
        std::lock_guard<std::mutex> guard(p->teacher_ip_lock);
        p->teacher_box = -1;
    }
    forget_teacher(p, false, "[broadcast] set teacher local ip to NULL");
    if (is_started(p)) {
        g_info("[broadcast] heartbeat time out, broadcast stop");
        bc_student_stop(p);
        tavro_notify_broadcast_stop(p->context);
    }
}

// Needs no cleanup: forget_teacher and handle_announcement reset the box ids before they destroy a
// box.
void student_closed(gpointer, guint32 conn_id)
{
    g_info("[broadcast] student self close connection, connect id %u", conn_id);
}

gboolean ping_tick(gpointer object)
{
    // Runs on the BC_HEARTBEAT_MS timer that handle_pong starts. While the last pong is at most 6
    // s old it sends another ping; after that the teacher counts as lost. With a time scale of 1,
    // a tick 3 s after the last pong still pings, and one 9 s after it gives up.
    BroadcastPriv *p = tavro_broadcast_priv(TAVRO_BROADCAST(object));
    gint64 since = g_get_monotonic_time() - p->last_pong_time.load();
    if (since <= static_cast<gint64>(BC_HEARTBEAT_LOSS_US * tavro_classroom_time_scale())) {
        // The ping carries the id learned from the pongs, since the teacher sends its answer to
        // the id inside the ping.
        std::vector<uint8_t> ping = ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_PING)
                                        .u32(bf::kConnId, p->teacher_connection_id.load())
                                        .bytes();
        bc_send_to_teacher(p, ping);
        g_debug("[broadcast] send broadcast pong %zu, bytes", ping.size());
        return G_SOURCE_CONTINUE;
    }
    g_warning("[broadcast] heartbeat lost!!!!!!!!!!!!!!!!!!!!");
    // all_boxes is true here, unlike in the connection callbacks: the connection may not have
    // reported its own end, so its box has to be destroyed as well.
    forget_teacher(p, true, "[broadcast] remove teacher local ip because not recv teacher pong");
    bc_student_stop(p);
    tavro_notify_broadcast_stop(p->context);
    // Returning G_SOURCE_REMOVE ends the timer. The stored id must go to 0 with it, as handle_pong
    // starts a new heartbeat only when it finds 0.
    p->ping_timer.store(0);
    return G_SOURCE_REMOVE;
}

void handle_pong(TavroBroadcast *self, BroadcastPriv *p, const ClassroomMsgView &m)
{
    guint32 id = m.u32(bf::kConnId);
    // The first pong starts the heartbeat. The pong time is set before the timer is added, so that
    // the first tick does not measure from an old or zero time.
    if (p->ping_timer.load() == 0) {
        p->teacher_connection_id.store(id);
        p->last_pong_time.store(g_get_monotonic_time());
        p->ping_timer.store(tavro_classroom_timeout_add(self, BC_HEARTBEAT_MS, ping_tick));
        g_info("[broadcast] teacher_connection_id %u", id);
    } else if (id != p->teacher_connection_id.load()) {
        // A new connection brings a new id. The running timer is kept and reads the new id at its
        // next tick.
        p->teacher_connection_id.store(id);
        g_info("[broadcast] teacher_connection_id change to %u", id);
    }
    p->last_pong_time.store(g_get_monotonic_time());
}

/* ---- student side: announcements ---- */

void open_student_channels(TavroBroadcast *self, BroadcastPriv *p, const std::string &teacher)
{
    // Called with teacher_ip_lock held, which guards the four box ids set here. An address that is
    // not dotted IPv4 opens nothing, as no multicast group can be formed from it.
    std::string tail;
    if (!group_octets(teacher, &tail)) {
        g_warning("[broadcast] teacher address %s is not a dotted IPv4 address, no channels", teacher.c_str());
        return;
    }
    // Groups and ports must match those the teacher opens in bc_open_teacher_channels: for a
    // teacher at a.b.c.d, video comes on 225.b.c.d, record audio on 226.b.c.d and playback audio
    // on 227.b.c.d.
    p->video_box = bc_add_box(p, self, tavro_broadcast_recv_stream_data, "225." + tail, BC_VIDEO_PORT,
                              NETWORK_TYPE_MULTICAST_RECV);
    p->record_box = bc_add_box(p, self, tavro_broadcast_recv_record_data, "226." + tail, BC_RECORD_PORT,
                               NETWORK_TYPE_MULTICAST_RECV);
    p->playback_box = bc_add_box(p, self, tavro_broadcast_recv_playback_data, "227." + tail, BC_PLAYBACK_PORT,
                                 NETWORK_TYPE_MULTICAST_RECV);
    const TavroToolBoxCallbacks to_teacher = {nullptr, student_handle_connect_done, student_connect_failed,
                                              write_done_nothing, student_handle_teacher_shutdown, student_closed};
    // Only this box gets callbacks and a routing index, because the student also sends on it; the
    // three above just receive.
    p->teacher_box = bc_add_box(p, self, tavro_broadcast_recv_ctrl_msg, teacher, BC_CONTROL_PORT,
                                NETWORK_TYPE_TCP_CONNECT, &to_teacher, BC_INDEX_TO_TEACHER);
}

void handle_announcement(TavroBroadcast *self, BroadcastPriv *p, const ClassroomMsgView &m)
{
    // An announcement is for this student when either test passes: its classroom id is found in
    // the extension, or both sides have the same channel and it is not 0. With channel 10 on both
    // sides the announcement is taken even without a classroom id; with channel 0 here, only the
    // classroom id can match.
    std::string classroom = bc_text(p, &BroadcastPriv::classroom_id);
    int channel = p->channel_id.load();
    int announced_channel = static_cast<int>(m.u32(bf::kChannelId));
    int check_channel = channel != 0 && channel == announced_channel ? 1 : 0;
    int check_classroom = 0;
    // The own id must not be empty, because a search for an empty text succeeds at position 0 and
    // would match any classroom.
    if (m.ext_type == BROADCAST_EXT_CLASSROOM_ID && !classroom.empty() && m.ext_len != 0 &&
        m.ext_text().find(classroom) != std::string::npos)
        check_classroom = 1;
    else if (!check_channel)
        return;
    std::string teacher = m.text(bf::kTeacherIp, bf::kTeacherIpLen);
    // A teacher's announcement can reach its own machine; without this test that machine would
    // open a student connection to itself.
    if (teacher == bc_text(p, &BroadcastPriv::local_ip)) {
        g_info("[broadcast] local ip is same as teacher %s, dont init network", teacher.c_str());
        return;
    }
    int old_boxes[4] = {-1, -1, -1, -1};
    std::lock_guard<std::mutex> guard(p->teacher_ip_lock);
    // A repeated announcement of the known teacher ends here with the channels left as they are.
    // The lock is held to the end of the function, so address and box ids change together.
    if (teacher == p->teacher_ip)
        return;
    if (!p->teacher_ip.empty()) {
        g_info("[broadcast] recv teacher ip %s not equal to %s, reset tool box, checkChannelId %d, checkClassroomId %d",
               teacher.c_str(), p->teacher_ip.c_str(), check_channel, check_classroom);
        old_boxes[0] = p->teacher_box;
        old_boxes[1] = p->video_box;
        old_boxes[2] = p->record_box;
        old_boxes[3] = p->playback_box;
        // The ids are cleared before new channels are opened, so that when the new address opens
        // none, no id of a destroyed box stays behind.
        p->teacher_box = p->video_box = p->record_box = p->playback_box = -1;
    } else {
        g_info("[broadcast] recv teacher ip %s, create tool box, checkChannelId %d, checkClassroomId %d",
               teacher.c_str(), check_channel, check_classroom);
    }
    p->teacher_ip = teacher;
    /* Loop thread: the container calls below run inline. */
    for (int id : old_boxes)
        bc_destroy_box(p, id);
    open_student_channels(self, p, teacher);
}

/* ---- student side: control messages ---- */

bool check_list_ext(const ClassroomMsgView &m)
{
    // The student list is extension type 0, which is also what a head without an extension holds.
    // The type test alone lets such a message through; the length test after it refuses it.
    if (m.ext_type != BROADCAST_EXT_STUDENT_LIST) {
        g_info("[broadcast] Ext data is not student list");
        return false;
    }
    if (m.ext_len == 0) {
        g_info("[broadcast] Student list is empty");
        return false;
    }
    return true;
}

void handle_start(TavroBroadcast *self, BroadcastPriv *p, const ClassroomMsgView &m)
{
    // Handles a new start and a repeated one. While a broadcast runs, a start can only change the
    // stream size: going from 1920x1080 to 1280x720 restarts the player, the same size again does
    // nothing, and a zero size is ignored. Otherwise the student checks the list, starts the
    // player, then the audio, and sets started last.
    guint32 width = m.u32(bf::kWidth), height = m.u32(bf::kHeight);
    guint32 stream_type = m.u32(bf::kStreamType), render_type = m.u32(bf::kRenderType);
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        if (p->started) {
            if (width < 1 || height < 1) {
                g_info("[broadcast] check stream width height failed");
            } else if (width == p->stream_width && height == p->stream_height) {
                g_info("[broadcast] stream width height not changed, no need resart video player");
            } else {
                g_info("[broadcast] stream changed width %u->%u, height %u->%u", p->stream_width, width,
                       p->stream_height, height);
                // The new size is stored before the player restarts. Stop and start happen under
                // one hold of media_lock, so no other holder of that lock sees the player between
                // the two.
                p->stream_width = width;
                p->stream_height = height;
                if (p->player != nullptr) {
                    tavro_video_player_stop(p->player);
                    bc_player_start_locked(p);
                }
            }
            return;
        }
    }
    int scene = static_cast<int>(m.u32(bf::kStartScene));
    g_info("[broadcast] recv broadcast start msg, scene %d", scene);
    // Even a scene that is for everyone needs a non-empty student list here, since check_list_ext
    // comes first.
    if (!check_list_ext(m) || !student_list_check(p, scene, m.ext_text()))
        return;
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        // The player is created once and kept. bc_student_stop only stops it, so a later start
        // finds it here with its handler already connected.
        if (p->player == nullptr) {
            g_info("[broadcast] create video player");
            p->player = tavro_video_player_new(2, FALSE);
            if (p->player == nullptr) {
                g_warning("[broadcast] create video player failed");
                return;
            }
            bc_connect_player(self, p);
        }
        if (width < 1 || height < 1) {
            g_warning("[broadcast] width or height is 0, video decode not start");
            return;
        }
        g_info("[broadcast] video decode start, stream_type=%u, render_type=%u. width=%u, height=%u", stream_type,
               render_type, width, height);
        p->stream_width = width;
        p->stream_height = height;
        bc_player_start_locked(p);
    }
    // Called after media_lock is released. When audio fails, started stays 0 and no start is
    // notified, so the next start message runs this path again with the existing player.
    if (bc_student_audio_start(self, p, false) != 0)
        return;
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        // From here on a repeated start takes the size-change path above, and a teacher shutdown
        // is notified as a stop.
        p->started = 1;
    }
    tavro_notify_broadcast_start(p->context, static_cast<int>(width), static_cast<int>(height),
                                 static_cast<int>(stream_type), static_cast<int>(render_type));
}

// Both shutdown messages pass the same list checks; velmora selects which notification goes out.
// The log text is a printf format and must hold exactly one %d, for the scene.
void handle_shutdown(BroadcastPriv *p, const ClassroomMsgView &m, const char *text, bool velmora)
{
    int scene = static_cast<int>(m.u32(bf::kScene));
    g_info(text, scene);
    if (!check_list_ext(m) || !student_list_check(p, scene, m.ext_text()))
        return;
    if (velmora)
        tavro_notify_broadcast_shutdown_velmora(p->context);
    else
        tavro_notify_broadcast_shutdown(p->context);
}

void handle_presentation(BroadcastPriv *p, const ClassroomMsgView &m, bool start)
{
    // Compares the current state with the wanted one: a start while already presenting, or a stop
    // while not presenting, is a repeat and is dropped.
    if ((p->presenting.load() != 0) == start)
        return;
    int scene = static_cast<int>(m.u32(bf::kPresentScene));
    if (scene == 1 || scene == 2) {
        std::string own = bc_text(p, scene == 1 ? &BroadcastPriv::zozi_vm_ip : &BroadcastPriv::eclassroom_vm_ip);
        // The addresses must be equal, as the message names a single student and not a list. An
        // unknown own address is refused first, so that it does not match an empty field.
        if (own.empty() || own != m.text(bf::kPresentIp, bf::kPresentIpLen))
            return;
    }
    if (start) {
        g_info("[broadcast] I'm selected by teacher to presentation, scene %d", scene);
        p->presenting.store(1);
        tavro_notify_student_presentation_start(p->context);
    } else {
        g_info("[broadcast] I'm selected by teacher to stop presentation, scene %d", scene);
        p->presenting.store(0);
        tavro_notify_student_presentation_stop(p->context);
    }
}

void handle_reinstall(BroadcastPriv *p, const ClassroomMsgView &m)
{
    if (m.ext_type != BROADCAST_EXT_REINSTALL_LIST) {
        g_info("[broadcast] ext data type not switch image");
        return;
    }
    std::string list;
    // Two lengths are involved: the parser has checked ext_len, and ext_list checks the list
    // length inside it. A list that is well formed but empty is the separate case below.
    if (!m.ext_list(&list)) {
        g_warning("[broadcast] reinstall list length does not fit its message, dropped");
        return;
    }
    if (list.empty()) {
        g_info("[broadcast] student list len is 0, %d, not reinstall", 0);
        return;
    }
    int scene = static_cast<int>(m.u32(bf::kReinstallScene));
    // With a scene other than 1 or 2, a non-empty list is enough and the addresses in it are not
    // looked at.
    if (!in_list(p, scene, list, "[broadcast] not reinstall because (%s) not in ZOZI student list %s",
                 "[broadcast] not reinstall because (%s) not in EClassroom student list %s"))
        return;
    int image_id = static_cast<int>(m.u32(bf::kImageId));
    std::string msg_id = m.text(bf::kMsgId, bf::kMsgIdLen);
    g_info("[broadcast] reinstall image id %d, msg id %s", image_id, msg_id.c_str());
    tavro_notify_switch_image(p->context, image_id, msg_id.c_str());
}

// Shared by the custom messages of both directions. Its log texts are printed through "%s" and so,
// unlike those of in_list, are not formats.
bool custom_ext_ok(const ClassroomMsgView &m, const char *type_log, const char *len_log)
{
    if (m.ext_type != BROADCAST_EXT_CUSTOM_JSON) {
        g_info("%s", type_log);
        return false;
    }
    if (m.ext_len == 0) {
        g_info("%s", len_log);
        return false;
    }
    return true;
}

// Logs a refused message with its size and reason; where names the receiving function. On false
// the view keeps its default values, so the caller must stop there.
bool parse(const guint8 *data, gsize size, ClassroomMsgView *m, const char *where)
{
    MsgCheck check = parse_classroom_msg(MsgFamily::Broadcast, data, size, m);
    if (check == MsgCheck::Ok)
        return true;
    g_warning("[broadcast] %s: dropped a message of %zu bytes: %s", where, (size_t)size, msg_check_text(check));
    return false;
}

/* A message on the teacher connection (or, for type 10 only, on the
 * announcement group). */
void student_ctrl(TavroBroadcast *self, BroadcastPriv *p, const ClassroomMsgView &m)
{
    // Dispatches by message type. The handlers read from m, which points into the received buffer,
    // so what is needed after the call must be copied, as text() and ext_text() do.
    switch (m.type) {
    case BROADCAST_MSG_START:
        handle_start(self, p, m);
        break;
    case BROADCAST_MSG_STOP:
        g_info("[broadcast] recv broadcast stop msg");
        // There is no test for a running broadcast: a repeated stop goes through the same steps
        // and is notified again.
        bc_student_stop(p);
        tavro_notify_broadcast_stop(p->context);
        break;
    case BROADCAST_MSG_SHUTDOWN_STUDENTS:
        handle_shutdown(p, m, "[broadcast] recv broadcast shut down student msg, scene %d", false);
        break;
    case BROADCAST_MSG_SHUTDOWN_VELMORA:
        handle_shutdown(p, m, "[broadcast] recv broadcast shutdown velmora msg, scene %d", true);
        break;
    case BROADCAST_MSG_AUDIO_START: {
        int scene = static_cast<int>(m.u32(bf::kScene));
        {
            std::lock_guard<std::mutex> guard(p->audio_lock);
            // The break leaves the switch and releases the guard on its way. On the other path the
            // lock is released before bc_student_audio_start is called.
            if (p->audio_active)
                break;
        }
        g_info("[broadcast] recv broadcast audio start msg, scene %d", scene);
        if (student_list_check(p, scene, m.ext_text()))
            bc_student_audio_start(self, p, true);
        break;
    }
    case BROADCAST_MSG_AUDIO_STOP: {
        g_info("[broadcast] recv broadcast audio stop msg");
        std::lock_guard<std::mutex> guard(p->audio_lock);
        // The player is stopped but kept, and audio_active 0 lets the next audio start message
        // through.
        p->audio_active = 0;
        if (p->record_data_player != nullptr) {
            g_info("[broadcast] record data player stop");
            tavro_audio_playback_stop(p->record_data_player);
        }
        break;
    }
    case BROADCAST_MSG_WINDOW_SIZE: {
        std::string size = m.text(bf::kWindowSize, bf::kWindowSizeLen);
        g_info("[broadcast] recv broadcast change window size msg %s", size.c_str());
        tavro_notify_broadcast_screen_size(p->context, size.c_str());
        break;
    }
    case BROADCAST_MSG_PRESENTATION_START:
        handle_presentation(p, m, true);
        break;
    case BROADCAST_MSG_PRESENTATION_STOP:
        handle_presentation(p, m, false);
        break;
    case BROADCAST_MSG_TEACHER_IP:
        // An announcement may also come over the connection itself; it then passes the same
        // channel and classroom tests as one from the group.
        handle_announcement(self, p, m);
        break;
    case BROADCAST_MSG_TEACHER_WINDOW:
        g_info("[broadcast] recv teacher window info width %u height %u", m.u32(bf::kWinWidth), m.u32(bf::kWinHeight));
        tavro_notify_teacher_screen_size(p->context, static_cast<int>(m.u32(bf::kWinWidth)),
                                         static_cast<int>(m.u32(bf::kWinHeight)));
        break;
    case BROADCAST_MSG_REINSTALL:
        handle_reinstall(p, m);
        break;
    case BROADCAST_MSG_TEACHER_CUSTOM:
        if (custom_ext_ok(m, "[broadcast] ext data type not teacher custom msg",
                          "[broadcast] check teacher custom msg string length failed")) {
            std::string text = m.ext_text();
            // Only the log gets the shortened text; the notification carries the whole of it.
            g_info("[broadcast] notify teacher custom msg %s", log_excerpt(text).c_str());
            tavro_notify_teacher_custom_msg(p->context, text.c_str());
        }
        break;
    case BROADCAST_MSG_PONG:
        handle_pong(self, p, m);
        break;
    default:
        g_warning("[broadcast] unknown ctrl msg: %u", m.type);
    }
}

/* The announcement receiver: only announcements travel on that group;
 * anything else there did not come over the teacher's connection. */
void student_recv_announcement(gpointer object, const guint8 *data, gsize size)
{
    // The object is checked first, so the cast at the end is made only for a live broadcast
    // object.
    BroadcastPriv *p = tavro_broadcast_checked_priv(object);
    if (p == nullptr || data == nullptr)
        return;
    ClassroomMsgView m;
    if (!parse(data, size, &m, "recv_ctrl_msg"))
        return;
    if (m.type != BROADCAST_MSG_TEACHER_IP) {
        g_warning("[broadcast] ignored ctrl msg %u on the announcement group: control comes only from the "
                  "connected teacher",
                  m.type);
        return;
    }
    handle_announcement(TAVRO_BROADCAST(object), p, m);
}

/* ---- teacher side: student messages ---- */

/* Why a connection's message was not taken; each is logged once per
 * connection, so a flood of the same message costs no more log lines. */
enum PeerCause : unsigned {
    // Each cause is a bit of its own, so the one unsigned number in StudentPeer remembers them
    // all: after bits 0 and 4, logged is 1 + 16 = 17. A new cause needs an unused bit.
    kCauseNotItsPeer = 1u << 0,
    kCauseTaken = 1u << 1,
    kCauseChanged = 1u << 2,
    kCauseFull = 1u << 3,
    kCauseNoReport = 1u << 4,
    kCauseNotListed = 1u << 5,
    kCauseNotReinstalled = 1u << 6,
};

/* True the first time a cause comes up for a connection. */
bool first_cause(BroadcastPriv *p, guint32 conn_id, PeerCause cause)
{
    // Takes student_ids_lock itself, so callers must not hold it. The bit is tested and set under
    // one hold, so two threads cannot both be told that they are first.
    std::lock_guard<std::mutex> guard(p->student_ids_lock);
    auto it = p->student_peers.find(conn_id);
    // An unknown connection has no record to remember the cause in, so its messages are logged
    // each time.
    if (it == p->student_peers.end())
        return true;
    const bool first = (it->second.logged & cause) == 0;
    it->second.logged |= cause;
    return first;
}

/* Whether the connection sent an access report that was taken (its
 * student in *out). */
bool reported_student(BroadcastPriv *p, guint32 conn_id, StudentInfo *out)
{
    std::lock_guard<std::mutex> guard(p->student_infos_lock);
    for (const StudentInfo &s : p->student_infos) {
        // Records of ended connections carry conn_id 0, so an id of 0 must not match one of them.
        if (conn_id != 0 && s.conn_id == conn_id) {
            *out = s;
            return true;
        }
    }
    return false;
}

/* Whether item is one of the comma-separated items of list (spaces around
 * an item do not count). */
bool list_has_item(const std::string &list, const std::string &item)
{
    if (item.empty())
        return false;
    // Compares whole items, so "x1" is not found in "x12". The last item has no comma after it:
    // for "a, b" start goes 0, 2 and then 5, which is past the size of 4 and ends the loop.
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(start, end - start);
        const size_t first = entry.find_first_not_of(' ');
        // An entry made only of spaces becomes empty and cannot match, as item is known not to be
        // empty.
        entry = first == std::string::npos ? std::string() : entry.substr(first, entry.find_last_not_of(' ') - first + 1);
        if (entry == item)
            return true;
        start = end + 1;
    }
    return false;
}

/* An access report counts only for the connection it came on, and only
 * when the local address it gives is that connection's peer address: a
 * host cannot report for another. */
bool report_from_its_peer(BroadcastPriv *p, guint32 conn_id, const std::string &local_ip)
{
    // peer stays empty for an unknown connection, and an empty peer is refused even when the
    // report's address is empty too. The address is copied out because first_cause takes the same
    // lock and must run after it is released.
    std::string peer;
    {
        std::lock_guard<std::mutex> guard(p->student_ids_lock);
        auto it = p->student_peers.find(conn_id);
        if (it != p->student_peers.end())
            peer = it->second.address;
    }
    if (!peer.empty() && peer == local_ip)
        return true;
    if (first_cause(p, conn_id, kCauseNotItsPeer))
        g_warning("[broadcast] access report from connect id %u dropped: it names %s, the connection comes from %s",
                  conn_id, local_ip.c_str(), peer.empty() ? "no student" : peer.c_str());
    return false;
}

// Decides whether a report changed the record. conn_id counts, so a student that reconnects with
// the same data is a change and the MAC list is notified again; peer is left out.
bool same_student(const StudentInfo &a, const StudentInfo &b)
{
    return a.zozi_ip == b.zozi_ip && a.zozi_name == b.zozi_name && a.eclass_ip == b.eclass_ip &&
           a.eclass_name == b.eclass_name && a.mac == b.mac && a.conn_id == b.conn_id;
}

// One shared address is enough. Empty ones are skipped, otherwise two students that both lack an
// eclassroom address would seem to be the same one.
bool names_address(const StudentInfo &record, const StudentInfo &report)
{
    return (!record.zozi_ip.empty() && record.zozi_ip == report.zozi_ip) ||
           (!record.eclass_ip.empty() && record.eclass_ip == report.eclass_ip);
}

// Kept is the only success. The others say why a report is refused: its address belongs to a live
// connection (Taken) or is tied to another peer (Bound), it differs from what this connection
// reported before (Changed), or there is no room (Full).
enum class ReportOutcome { Kept, Taken, Bound, Changed, Full };

/* Puts a report into the student list (student_infos_lock held). A VM
 * address belongs to the live connection that reported it first; a
 * connection keeps the addresses it reported while it lives, and its
 * reports replace only its own record. A record whose connection ended
 * stays tied to the peer address it was first reported from until the
 * next broadcast starts or stops: only a new connection from there takes
 * it back (*bound_to names that address when another one is refused).
 * *other is the connection that holds a refused address; *changed tells
 * whether the list changed. */
ReportOutcome put_report(BroadcastPriv *p, const StudentInfo &info, guint32 *other, std::string *bound_to,
                         bool *changed)
{
    std::vector<StudentInfo> &list = p->student_infos;
    // list.size() stands for "not found", here and for target and gone below.
    size_t own = list.size();
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].conn_id == info.conn_id) {
            own = i;
            break;
        }
    }
    if (own < list.size()) {
        // Only an address that was already given is fixed; one left empty may be filled in later.
        // After a report with ZOZI address A and no eclassroom address, adding eclassroom address
        // B is accepted, but changing A is refused.
        const StudentInfo &was = list[own];
        if ((!was.zozi_ip.empty() && was.zozi_ip != info.zozi_ip) ||
            (!was.eclass_ip.empty() && was.eclass_ip != info.eclass_ip))
            return ReportOutcome::Changed;
    }
    // Refusals for an address happen in this loop, before anything is changed, so a refused report
    // leaves the list as it was. The indexes collected are records of ended connections that this
    // student may take over; there can be two, one per address.
    std::vector<size_t> stale;
    for (size_t i = 0; i < list.size(); i++) {
        if (i == own || !names_address(list[i], info))
            continue;
        if (list[i].conn_id != 0) {
            *other = list[i].conn_id;
            return ReportOutcome::Taken;
        }
        // An empty peer means that bc_new_lesson has lifted the tie, so a connection from another
        // address may take the record too.
        if (!list[i].peer.empty() && list[i].peer != info.peer) {
            *bound_to = list[i].peer;
            return ReportOutcome::Bound;
        }
        stale.push_back(i);
    }
    size_t target = own;
    // A connection without a record of its own takes over the first matching one. Further matches
    // are erased below, so that the student ends up with one record.
    if (target == list.size() && !stale.empty()) {
        target = stale.front();
        stale.erase(stale.begin());
    }
    *changed = !stale.empty();
    // Erases from the back, so the indexes still to be handled stay valid. target moves down for
    // each record removed in front of it: with target 3 and stale records 1 and 2, it becomes 2
    // and then 1.
    for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(*it));
        if (*it < target)
            target--;
    }
    if (target < list.size()) {
        *changed = *changed || !same_student(list[target], info);
        // The peer that first reported the record is kept; only when the tie was lifted does the
        // new connection's address take its place. It is saved first because the assignment
        // overwrites the whole record.
        std::string peer = list[target].peer.empty() ? info.peer : list[target].peer;
        list[target] = info;
        list[target].peer = std::move(peer);
        return ReportOutcome::Kept;
    }
    // Reached only for a student without a record, so known students can go on reporting when the
    // list is full. No record was erased up to here in this case, and a Full result leaves the
    // list unchanged.
    if (list.size() >= BC_STUDENT_LIMIT) {
        size_t gone = list.size();
        // New records go in at the head, so the search from the back finds the oldest one whose
        // connection has ended. With 256 live students there is none, and the report is refused.
        for (size_t i = list.size(); i-- > 0;) {
            if (list[i].conn_id == 0) {
                gone = i;
                break;
            }
        }
        if (gone == list.size())
            return ReportOutcome::Full;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(gone));
    }
    g_info("[broadcast] add student info to list, vm_ip_zozi %s, vm_ip_eclassroom %s", info.zozi_ip.c_str(),
           info.eclass_ip.c_str());
    list.insert(list.begin(), info);
    *changed = true;
    return ReportOutcome::Kept;
}

/* The MAC report of the list, head first (student_infos_lock held). */
std::string mac_report_text(const std::vector<StudentInfo> &list)
{
    // Joins address and MAC with a colon and the students with commas: "A:M1,B:M2". Students
    // without a ZOZI address are left out, so the text can be empty although the list is not.
    std::string report;
    for (const StudentInfo &s : list) {
        if (s.zozi_ip.empty())
            continue;
        if (!report.empty())
            report += ",";
        report += s.zozi_ip + ":" + s.mac;
    }
    return report;
}

/* Marks the connection's report taken; true the first time. */
bool accept_connection(BroadcastPriv *p, guint32 conn_id)
{
    // Returns true at most once per connection, so the replay that depends on it is not repeated.
    // A connection that ended in the meantime gives false, and nothing is replayed to it.
    std::lock_guard<std::mutex> guard(p->student_ids_lock);
    auto it = p->student_peers.find(conn_id);
    if (it == p->student_peers.end() || it->second.accepted)
        return false;
    it->second.accepted = true;
    return true;
}

// An unknown connection counts as not accepted.
bool is_accepted(BroadcastPriv *p, guint32 conn_id)
{
    std::lock_guard<std::mutex> guard(p->student_ids_lock);
    auto it = p->student_peers.find(conn_id);
    return it != p->student_peers.end() && it->second.accepted;
}

void refuse_report(BroadcastPriv *p, guint32 conn_id, ReportOutcome outcome, const StudentInfo &info, guint32 other,
                   const std::string &bound_to)
{
    // The log names the ZOZI address when the report has one, else the eclassroom address.
    const std::string &named = !info.zozi_ip.empty() ? info.zozi_ip : info.eclass_ip;
    switch (outcome) {
    case ReportOutcome::Bound:
        // Bound and Taken share one cause bit, so a connection that runs into both gets one log
        // line.
        if (first_cause(p, conn_id, kCauseTaken))
            g_warning("[broadcast] access report from connect id %u refused: %s belongs to the student at %s "
                      "until the broadcast starts or stops",
                      conn_id, named.c_str(), bound_to.c_str());
        break;
    case ReportOutcome::Taken:
        if (first_cause(p, conn_id, kCauseTaken))
            g_warning("[broadcast] access report from connect id %u refused: %s belongs to connect id %u", conn_id,
                      named.c_str(), other);
        break;
    case ReportOutcome::Changed:
        if (first_cause(p, conn_id, kCauseChanged))
            g_warning("[broadcast] access report from connect id %u refused: it names %s, not the student it "
                      "reported before",
                      conn_id, named.c_str());
        break;
    case ReportOutcome::Full:
        if (first_cause(p, conn_id, kCauseFull))
            g_warning("[broadcast] access report from connect id %u refused: the list holds %u connected students",
                      conn_id, BC_STUDENT_LIMIT);
        break;
    case ReportOutcome::Kept:
        break;
    }
}

/* A report of the new desktop marks the connection's own student done in
 * a running reinstall. */
void mark_reinstalled(BroadcastPriv *p, const StudentInfo &info, const std::string &msg_id, guint32 desktop_type)
{
    // The message id ties a report to the running reinstall; a report with another id does not
    // count.
    std::lock_guard<std::mutex> guard(p->reinstall_lock);
    if (p->reinstall_state != 1 || msg_id != p->reinstall_msg_id || p->reinstall_list.empty())
        return;
    // The last arm makes the whole expression a temporary string, which the const reference keeps
    // alive. It is empty for scenes other than 1 and 2, and an empty address marks no entry.
    const std::string &addr = p->reinstall_scene == 1   ? info.zozi_ip
                              : p->reinstall_scene == 2 ? info.eclass_ip
                                                        : std::string();
    for (ReinstallEntry &e : p->reinstall_list) {
        if (!addr.empty() && e.vm_ip == addr) {
            // Only desktop type 1 counts as done. The search ends either way, as the student's
            // entry has been found.
            if (desktop_type == 1)
                e.done = 1;
            break;
        }
    }
    // The reinstall succeeds only when all entries are done: with 2 of 3 done it goes on. The
    // finish call clears the list, so it has to come after both loops.
    bool all = true;
    for (const ReinstallEntry &e : p->reinstall_list)
        all = all && e.done != 0;
    if (all)
        bc_finish_reinstall_locked(p, 0, "[broadcast] image reinstall success");
}

void handle_access_report(BroadcastPriv *p, const ClassroomMsgView &m, guint32 conn_id)
{
    // The way of an access report: compare it with the connection's peer address, put it into the
    // list, mark the connection accepted, count it for a running reinstall, notify the MAC list if
    // it changed, then replay the running state. Acceptance must come before the replay, because
    // bc_send_to_students leaves out connections that are not accepted.
    StudentInfo info;
    info.zozi_ip = m.text(bf::kZoziIp, bf::kIpLen);
    info.zozi_name = m.text(bf::kZoziName, bf::kNameLen);
    info.eclass_ip = m.text(bf::kEclassIp, bf::kIpLen);
    info.eclass_name = m.text(bf::kEclassName, bf::kNameLen);
    info.mac = m.text(bf::kMac, bf::kMacLen);
    info.conn_id = conn_id;
    std::string local_ip = m.text(bf::kLocalIp, bf::kIpLen);
    info.peer = local_ip; /* checked against the connection's peer below */
    std::string msg_id = m.text(bf::kDesktopMsgId, bf::kIpLen);
    guint32 desktop_type = m.u32(bf::kDesktopType);
    if (!report_from_its_peer(p, conn_id, local_ip))
        return;
    ReportOutcome outcome;
    guint32 other = 0;
    std::string bound_to;
    bool changed = false;
    std::string report;
    {
        std::lock_guard<std::mutex> guard(p->student_infos_lock);
        outcome = put_report(p, info, &other, &bound_to, &changed);
        // The text is built under the lock that guards the list, but notified only after the lock
        // is released.
        if (outcome == ReportOutcome::Kept && changed)
            report = mac_report_text(p->student_infos);
    }
    if (outcome != ReportOutcome::Kept) {
        refuse_report(p, conn_id, outcome, info, other, bound_to);
        return;
    }
    const bool first_report = accept_connection(p, conn_id);
    if (changed || first_report)
        g_info("[broadcast] recv student access info msg, local_ip %s, vm_ip_zozi %s, vm_ip_eclassroom %s, msgId %s",
               local_ip.c_str(), info.zozi_ip.c_str(), info.eclass_ip.c_str(), msg_id.c_str());
    mark_reinstalled(p, info, msg_id, desktop_type);
    if (changed) {
        if (info.zozi_ip.empty())
            g_info("[broadcast] report mac address but vm ip zozi is empty");
        tavro_notify_mac_report(p->context, report.c_str());
    }
    /* A connection hears the running broadcast and reinstall once its
     * report was taken. */
    if (first_report) {
        // Later reports on the same connection do not repeat this replay; they have to ask for one
        // through the resend field.
        teacher_resend_state(p, conn_id);
        resend_reinstall(p, conn_id);
    }
    // A resend of 1 asks for a replay to the connection that student_ids names for this address.
    // That may be another one than the report came on: one machine can hold two connections, and
    // the newest is the one listed.
    if (m.u32(bf::kResend) != 1)
        return;
    guint32 id = 0;
    {
        std::lock_guard<std::mutex> guard(p->student_ids_lock);
        for (const auto &entry : p->student_ids) {
            if (entry.first == local_ip)
                id = entry.second;
        }
    }
    // Nothing is left to do when the address has no connection, when that connection just got its
    // replay above, or when its own report has not been taken yet.
    if (id == 0 || (first_report && id == conn_id) || !is_accepted(p, id))
        return;
    int scene = static_cast<int>(m.u32(bf::kReportScene));
    // Broadcast and reinstall each have their own scene, and each is replayed only when the report
    // names that scene.
    if (scene == p->broadcast_scene.load()) {
        g_info("[broadcast] resend start to %s, cause of second role connect up", local_ip.c_str());
        teacher_resend_state(p, id);
    }
    bool reinstall_scene;
    {
        std::lock_guard<std::mutex> guard(p->reinstall_lock);
        // The result is kept and tested after the lock is released, because resend_reinstall takes
        // reinstall_lock itself and a second lock by the same thread would block.
        reinstall_scene = scene == p->reinstall_scene;
    }
    if (reinstall_scene) {
        g_info("[broadcast] resend reinstall to %s, cause of second role connect up", local_ip.c_str());
        resend_reinstall(p, id);
    }
}

/* Input from a student goes into the teacher's own session only when that
 * connection reported a student of the running broadcast's list. */
bool input_allowed(BroadcastPriv *p, guint32 conn_id)
{
    // Two conditions: the connection has a record in the student list, and one of its two
    // addresses is an item of the running broadcast's list. An address left empty does not match,
    // as list_has_item refuses an empty item. The student is found by connection id, not by
    // anything in the input message.
    StudentInfo s;
    if (!reported_student(p, conn_id, &s)) {
        if (first_cause(p, conn_id, kCauseNoReport))
            g_warning("[broadcast] input from connect id %u dropped: it sent no access report", conn_id);
        return false;
    }
    std::string list = bc_text(p, &BroadcastPriv::active_student_list);
    bool listed = list_has_item(list, s.zozi_ip) || list_has_item(list, s.eclass_ip);
    // first_cause is asked only when the input is refused, because asking already marks the cause
    // as logged.
    if (!listed && first_cause(p, conn_id, kCauseNotListed))
        g_warning("[broadcast] input from connect id %u dropped: student %s is not in the broadcast's list", conn_id,
                  !s.zozi_ip.empty() ? s.zozi_ip.c_str() : s.eclass_ip.c_str());
    return listed;
}

/* Whether the connection sent an access report (its student in *out). */
bool from_reported(BroadcastPriv *p, guint32 conn_id, guint32 type, StudentInfo *out)
{
    // A weaker test than input_allowed: a record is enough, whatever the broadcast's list holds.
    // Both use kCauseNoReport, so a connection gets one log line for the two together.
    if (reported_student(p, conn_id, out))
        return true;
    if (first_cause(p, conn_id, kCauseNoReport))
        g_warning("[broadcast] msg %u from connect id %u dropped: it sent no access report", type, conn_id);
    return false;
}

} // namespace

void bc_new_lesson(BroadcastPriv *p)
{
    // Empties the peer of records whose connection has ended, so that put_report lets a connection
    // from another address take them over. Students that are still connected keep their tie.
    std::lock_guard<std::mutex> guard(p->student_infos_lock);
    for (StudentInfo &s : p->student_infos) {
        if (s.conn_id == 0)
            s.peer.clear();
    }
}

void bc_close_silent_connections(BroadcastPriv *p)
{
    // Converts milliseconds to the microseconds of the monotonic clock: 20000 ms at a time scale
    // of 1 gives 20000000.
    const gint64 limit = static_cast<gint64>(BC_REPORT_TIMEOUT_MS * tavro_classroom_time_scale() * 1000);
    const gint64 now = g_get_monotonic_time();
    // The connections are collected first and closed after the lock is released, because
    // forget_connection_of takes student_ids_lock itself and erases from the map that is walked
    // here.
    std::vector<std::pair<guint32, std::string>> silent;
    {
        std::lock_guard<std::mutex> guard(p->student_ids_lock);
        for (const auto &[id, peer] : p->student_peers) {
            if (!peer.accepted && now - peer.since > limit)
                silent.emplace_back(id, peer.address);
        }
    }
    if (silent.empty())
        return;
    TavroSession *s = p->context != nullptr ? tavro_context_ref_session(p->context) : nullptr;
    for (const auto &[id, address] : silent) {
        g_warning("[broadcast] connect id %u from %s sent no access report that was taken in %d ms: closed", id,
                  address.c_str(), BC_REPORT_TIMEOUT_MS);
        // Without a session there is no client to drop, but the records are removed all the same.
        if (s != nullptr)
            tavro_session_eclassrooms_drop_client(s, BC_INDEX_TO_STUDENTS, id);
        // If dropping the client already led to teacher_closed, this second call finds nothing
        // more to remove.
        forget_connection_of(p, id);
    }
    // g_clear_object accepts the null pointer of a missing session, which g_object_unref does not.
    g_clear_object(&s);
}


/* ---- entry points ---- */

void bc_open_teacher_channels(TavroBroadcast *self, BroadcastPriv *p)
{
    // Opens what the teacher listens and sends on. The listener is given its routing index in
    // bc_add_box, the send boxes get theirs through register_index. The send boxes have no handler
    // because nothing is received on them.
    std::string local_ip = bc_text(p, &BroadcastPriv::local_ip);
    const TavroToolBoxCallbacks from_students = {teacher_handle_new_student, nullptr, nullptr,
                                                 write_done_nothing, teacher_student_error, teacher_closed};
    int listen = bc_add_box(p, self, tavro_broadcast_recv_student_msg, local_ip, BC_CONTROL_PORT,
                            NETWORK_TYPE_TCP_LISTEN, &from_students, BC_INDEX_TO_STUDENTS);
    p->teacher_listen_box = listen;
    int announce = bc_add_box(p, self, nullptr, BC_ANNOUNCE_GROUP, BC_ANNOUNCE_PORT, NETWORK_TYPE_MULTICAST_SEND);
    register_index(p, BC_INDEX_ANNOUNCE, announce);
    // The student's receiver sets the same flag to 0 (bc_open_student_receiver); keep the two ends
    // in step.
    set_split(p, announce, 0);
    std::string tail;
    // The groups are formed from the teacher's own address, so that a student can work them out
    // from the announced one. Without a dotted IPv4 address only the media channels are missing;
    // control and announcements are opened all the same.
    if (group_octets(local_ip, &tail)) {
        register_index(p, BC_INDEX_VIDEO,
                       bc_add_box(p, self, nullptr, "225." + tail, BC_VIDEO_PORT, NETWORK_TYPE_MULTICAST_SEND));
        register_index(p, BC_INDEX_RECORD_AUDIO,
                       bc_add_box(p, self, nullptr, "226." + tail, BC_RECORD_PORT, NETWORK_TYPE_MULTICAST_SEND));
        register_index(p, BC_INDEX_PLAYBACK_AUDIO,
                       bc_add_box(p, self, nullptr, "227." + tail, BC_PLAYBACK_PORT, NETWORK_TYPE_MULTICAST_SEND));
    } else {
        g_warning("[broadcast] local_ip %s is not a dotted IPv4 address, no media channels", local_ip.c_str());
    }
    // Does not depend on the local address and is therefore opened in both cases above.
    register_index(p, BC_INDEX_WOL, bc_add_box(p, self, nullptr, BC_WOL_HOST, BC_WOL_PORT, NETWORK_TYPE_BROADCAST_SEND));
}

void bc_open_student_receiver(TavroBroadcast *self, BroadcastPriv *p)
{
    // The one channel opened here needs no teacher address; the others follow from a matching
    // announcement (handle_announcement).
    int box = bc_add_box(p, self, student_recv_announcement, BC_ANNOUNCE_GROUP, BC_ANNOUNCE_PORT,
                         NETWORK_TYPE_MULTICAST_RECV);
    set_split(p, box, 0);
}

void bc_send_teacher_ip(BroadcastPriv *p)
{
    // Uses the first network adapter when no local address is set. Its address is copied into the
    // string before the adapter list is freed.
    std::string address = bc_text(p, &BroadcastPriv::local_ip);
    if (address.empty()) {
        GList *adapters = nullptr;
        tavro_platform_get_adapters(&adapters);
        if (adapters != nullptr)
            address = static_cast<TavroAdapterInfo *>(adapters->data)->ip;
        g_list_free_full(adapters, reinterpret_cast<GDestroyNotify>(tavro_adapter_info_free));
    }
    std::string classroom = bc_text(p, &BroadcastPriv::classroom_id);
    ClassroomMsgWriter w(MsgFamily::Broadcast, BROADCAST_MSG_TEACHER_IP);
    // The ready flag is sent inverted: role_ready set gives 0, otherwise 1. The address field
    // holds 31 characters and a NUL.
    w.text(bf::kTeacherIp, bf::kTeacherIpLen, address.c_str())
        .u32(bf::kChannelId, static_cast<uint32_t>(p->channel_id.load()))
        .u32(bf::kNotReady, p->role_ready.load() ? 0 : 1);
    // Without a classroom id no extension is added, and students can match the announcement only
    // by channel.
    if (!classroom.empty())
        w.ext_text(BROADCAST_EXT_CLASSROOM_ID, classroom.c_str());
    bc_send_datagram(p, BC_INDEX_ANNOUNCE, w.bytes().data(), w.bytes().size());
}

void bc_send_access_report(BroadcastPriv *p, int resend, int scene)
{
    // Tells the teacher who this student is. Until the teacher takes the report, the connection
    // gets no broadcast messages, and it is taken only if local_ip equals the address the teacher
    // sees for the connection.
    gint64 desktop_id = 0;
    if (p->context != nullptr)
        desktop_id = p->context->desktop_id;
    std::vector<uint8_t> msg;
    {
        // One hold of role_lock covers all the texts, so they come from the same moment. The
        // fields are read directly because bc_text would take role_lock again and block. The lock
        // ends before the message is sent.
        std::lock_guard<std::mutex> guard(p->role_lock);
        // Longer texts are cut to their fields: the 18-byte MAC field holds 17 characters, just
        // the length of six hex pairs with separators. The desktop id goes out as its low 32 bits.
        msg = ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_ACCESS_REPORT)
                  .text(bf::kZoziIp, bf::kIpLen, p->zozi_vm_ip.c_str())
                  .text(bf::kZoziName, bf::kNameLen, p->zozi_vm_name.c_str())
                  .text(bf::kEclassIp, bf::kIpLen, p->eclassroom_vm_ip.c_str())
                  .text(bf::kEclassName, bf::kNameLen, p->eclassroom_vm_name.c_str())
                  .u32(bf::kDesktopId, static_cast<uint32_t>(desktop_id))
                  .text(bf::kMac, bf::kMacLen, p->mac.c_str())
                  .u32(bf::kDesktopType, static_cast<uint32_t>(p->desktop_type.load()))
                  .text(bf::kDesktopMsgId, bf::kIpLen, p->desktop_msg_id.c_str())
                  .u32(bf::kResend, static_cast<uint32_t>(resend))
                  .u32(bf::kReportScene, static_cast<uint32_t>(scene))
                  .text(bf::kLocalIp, bf::kIpLen, p->local_ip.c_str())
                  .bytes();
    }
    g_info("[broadcast] report access to teacher, desktop id %d", static_cast<int>(desktop_id));
    bc_send_to_teacher(p, msg);
}

/* reinstall_lock held. */
std::vector<uint8_t> bc_reinstall_msg(BroadcastPriv *p)
{
    // Reads the image id, message id, scene and list that one reinstall was started with, hence
    // the lock. An empty list is passed as a null text, which gives list length 0; a student that
    // gets it does not reinstall.
    g_info("[broadcast] send image id %d to %s", p->reinstall_image_id,
           p->reinstall_student_list.empty() ? "NULL" : p->reinstall_student_list.c_str());
    return ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_REINSTALL)
        .u32(bf::kImageId, static_cast<uint32_t>(p->reinstall_image_id))
        .text(bf::kMsgId, bf::kMsgIdLen, p->reinstall_msg_id.c_str())
        .u32(bf::kReinstallScene, static_cast<uint32_t>(p->reinstall_scene))
        .ext_list(p->reinstall_student_list.empty() ? nullptr : p->reinstall_student_list.c_str())
        .bytes();
}

/* reinstall_lock held. */
void bc_finish_reinstall_locked(BroadcastPriv *p, int result, const char *text)
{
    // Ends a reinstall before its timer does: result 0 when all students are done, 4 when a
    // student has no image available. With the state back at 0, later reports find no running
    // reinstall.
    g_info("%s", text);
    if (p->reinstall_timer != 0) {
        g_info("[broadcast] remove switch image timeout timer %u", p->reinstall_timer);
        // The id is set to 0 together with the removal, so that a later finish does not remove a
        // source that is gone.
        g_source_remove(p->reinstall_timer);
        p->reinstall_timer = 0;
    }
    p->reinstall_state = 0;
    p->reinstall_list.clear();
    // Runs with reinstall_lock held, so nothing called from here on this thread may take that
    // lock.
    tavro_notify_switch_image_finish(p->context, result);
}

static gboolean reinstall_timeout(gpointer object)
{
    // Resets the same fields as bc_finish_reinstall_locked, with result 3, but without
    // g_source_remove: the source is the one now running, and it ends by returning
    // G_SOURCE_REMOVE.
    BroadcastPriv *p = tavro_broadcast_priv(TAVRO_BROADCAST(object));
    std::lock_guard<std::mutex> guard(p->reinstall_lock);
    p->reinstall_state = 0;
    p->reinstall_list.clear();
    p->reinstall_timer = 0;
    tavro_notify_switch_image_finish(p->context, 3);
    g_info("[broadcast] image reinstall time out");
    return G_SOURCE_REMOVE;
}

/* reinstall_lock held. */
void bc_reinstall_timer_start(TavroBroadcast *self, BroadcastPriv *p, int seconds)
{
    // A negative number would turn into a huge one in the cast to guint; as 0 it makes the timer
    // due at once.
    if (seconds < 0)
        seconds = 0;
    // The new id overwrites the field, so an earlier timer must be gone before this is called. 30
    // seconds become 30000 ms.
    p->reinstall_timer = tavro_classroom_timeout_add(self, static_cast<guint>(seconds) * 1000u, reinstall_timeout);
    g_info("[broadcast] create switch image timeout timer %u", p->reinstall_timer);
}

void bc_student_stop(BroadcastPriv *p)
{
    {
        // Takes the student out of a broadcast: video, then both audio players, then the
        // presentation. The three locks are taken one after another, not nested. The players are
        // stopped but kept for the next start, and telling the front end is left to the callers.
        std::lock_guard<std::mutex> guard(p->media_lock);
        p->started = 0;
        if (p->player != nullptr)
            tavro_video_player_stop(p->player);
    }
    {
        std::lock_guard<std::mutex> guard(p->audio_lock);
        p->audio_active = 0;
        if (p->record_data_player != nullptr)
            tavro_audio_playback_stop(p->record_data_player);
    }
    {
        std::lock_guard<std::mutex> guard(p->playback_data_lock);
        p->playback_data_active = 0;
        if (p->playback_data_player != nullptr)
            tavro_audio_playback_stop(p->playback_data_player);
    }
    // Cleared so that handle_presentation does not take the next presentation start for a repeat.
    p->presenting.store(0);
}

void tavro_broadcast_recv_ctrl_msg(gpointer object, const guint8 *data, gsize size)
{
    // Receives what comes over the connection to the teacher. Pointers and object are checked
    // before anything is read, and a message that fails to parse is dropped whole. The view m
    // points into data and is used only during this call.
    if (object == nullptr || data == nullptr) {
        g_warning("[broadcast] recv_ctrl_msg context or data pointer is NULL");
        return;
    }
    BroadcastPriv *p = tavro_broadcast_checked_priv(object);
    if (p == nullptr) {
        g_warning("[broadcast] recv_ctrl_msg obj check failed or priv is NULL");
        return;
    }
    ClassroomMsgView m;
    if (parse(data, size, &m, "recv_ctrl_msg"))
        student_ctrl(TAVRO_BROADCAST(object), p, m);
}

void tavro_broadcast_recv_student_msg(gpointer object, const guint8 *data, gsize size)
{
    // Counterpart of tavro_broadcast_recv_ctrl_msg on the teacher's side, for what connected
    // students send.
    if (object == nullptr || data == nullptr) {
        g_warning("[broadcast] recv_student_msg context or data pointer is NULL");
        return;
    }
    BroadcastPriv *p = tavro_broadcast_checked_priv(object);
    if (p == nullptr) {
        g_warning("[broadcast] recv_student_msg obj check failed or priv is NULL");
        return;
    }
    ClassroomMsgView m;
    if (!parse(data, size, &m, "recv_student_msg"))
        return;
    // The sender is identified by the connection the tool box is handling now, not by a field of
    // the message. The cases below use this id to find the student's record.
    guint32 conn_id = tavro_tunnel_tool_box_current_conn_id();
    switch (m.type) {
    case BROADCAST_MSG_MOUSE: {
        if (!input_allowed(p, conn_id))
            break;
        // The fields travel as unsigned numbers and are turned into signed ones here, so the value
        // 0xFFFFFFFF arrives as -1.
        int x = static_cast<int>(m.u32(bf::kX)), y = static_cast<int>(m.u32(bf::kY));
        tavro_system_input(p->context, static_cast<int>(m.u32(bf::kMouseType)), x, y,
                           static_cast<int>(m.u32(bf::kButton)), static_cast<int>(m.u32(bf::kDisplayId)));
        tavro_notify_student_mouse_info(p->context, x, y);
        break;
    }
    case BROADCAST_MSG_KEY: {
        int type = static_cast<int>(m.u32(bf::kKeyType)), key = static_cast<int>(m.u32(bf::kKeyCode));
        if (input_allowed(p, conn_id)) {
            g_info("[broadcast] recv student key info %d type %d", key, type);
            tavro_system_key_input(p->context, type, key);
        }
        break;
    }
    case BROADCAST_MSG_IMAGE_NOT_AVAILABLE: {
        StudentInfo s;
        if (!from_reported(p, conn_id, m.type, &s))
            break;
        // Held from the state test to the finish call, which expects the lock. first_cause takes
        // student_ids_lock inside it, so reinstall_lock must not be taken while student_ids_lock
        // is held.
        std::lock_guard<std::mutex> guard(p->reinstall_lock);
        if (p->reinstall_state != 1)
            break;
        /* Only a student of the running reinstall can end it. */
        bool listed = false;
        // An entry is compared with both addresses of the student, whichever scene the list was
        // made for. Empty entries are skipped, so that they do not match a student with an empty
        // address.
        for (const ReinstallEntry &e : p->reinstall_list)
            listed = listed || (!e.vm_ip.empty() && (e.vm_ip == s.zozi_ip || e.vm_ip == s.eclass_ip));
        if (listed)
            bc_finish_reinstall_locked(p, 4, "[broadcast] image reinstall not available");
        else
            if (first_cause(p, conn_id, kCauseNotReinstalled))
                g_warning("[broadcast] image not available from connect id %u ignored: not a student of the reinstall",
                          conn_id);
        break;
    }
    case BROADCAST_MSG_ACCESS_REPORT:
        handle_access_report(p, m, conn_id);
        break;
    case BROADCAST_MSG_PING: {
        guint32 id = m.u32(bf::kConnId);
        if (id == 0)
            break; /* 0 would answer every connection */
        std::vector<uint8_t> pong = pong_msg(id);
        bc_send_to_connection(p, pong, id);
        g_debug("[broadcast] send broadcast pong %zu, bytes", pong.size());
        break;
    }
    case BROADCAST_MSG_STUDENT_CUSTOM: {
        StudentInfo s;
        // A custom message needs a taken access report but, unlike mouse and key input, no place
        // in the broadcast's list.
        if (!from_reported(p, conn_id, m.type, &s))
            break;
        if (custom_ext_ok(m, "[broadcast] ext data type not student custom msg",
                          "[broadcast] check student custom msg string length failed")) {
            std::string text = m.ext_text();
            g_info("[broadcast] notify student custom msg %s", log_excerpt(text).c_str());
            tavro_notify_student_custom_msg(p->context, text.c_str());
        }
        break;
    }
    default:
        g_warning("[broadcast] unknown msg form student: %u", m.type);
    }
}
