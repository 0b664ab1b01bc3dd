/* The broadcast object, its role set-up and the "broadcast_ctrl_msg"
 * commands of the front end. */
#include "tavro-broadcast-priv.h"

#include <atomic>
#include <cstring>

#include "tavro-context.h"
#include "tavro-display-channel.h"
#include "tavro-display.h"
#include "tavro-events.h"
#include "tavro-guest.h"
#include "tavro-handoff.h"
#include "tavro-main-channel.h"
#include "tavro-media-channel-params.h"
#include "tavro-session-classrooms.h"
#include "tavro-tcp-framing.h"

using namespace tavro::classroom;

// GObject allocates this instance as zero-filled raw memory and runs no C++ constructors on it.
// State with strings, mutexes and atomics therefore lives in a separate BroadcastPriv, made with
// new in the init function and destroyed with delete in finalize.
struct _TavroBroadcast {
    GObject parent_instance;
    BroadcastPriv *priv;
};

// Besides the type function, the macro defines tavro_broadcast_parent_class, which dispose and
// finalize need for chaining up, and it expects the static init and class_init functions under
// exactly these names.
G_DEFINE_TYPE(TavroBroadcast, tavro_broadcast, G_TYPE_OBJECT)

namespace {

// GObject reserves property id 0, so PROP_0 only takes up that number and the first usable id is
// 1.
enum { PROP_0, PROP_CONTEXT };

/* ---- JSON parameters ---- */

int json_int(cJSON *params, const char *key, int fallback)
{
    // cJSON returns NULL when the object or the key is missing, and cJSON_IsNumber rejects NULL. A
    // null params pointer therefore yields the fallback, which lets handlers run for a message
    // that carries no "params" object.
    cJSON *v = cJSON_GetObjectItemCaseSensitive(params, key);
    return cJSON_IsNumber(v) ? v->valueint : fallback;
}

// The returned pointer points into the cJSON tree, so it lives no longer than the message;
// handlers that keep the text copy it into a std::string. A missing key and a value of another
// JSON type both give nullptr.
const char *json_text(cJSON *params, const char *key)
{
    cJSON *v = cJSON_GetObjectItemCaseSensitive(params, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

/* 0 or absent -> 1 (ZOZI), 1 -> 2 (EClassroom), other -> 0. */
int map_scene(cJSON *params)
{
    // The results 1 and 2 also serve as bits: handle_role ors them into handled_scenes, where both
    // scenes together make 3. A result of 0 matches no bit and adds none.
    int raw = json_int(params, "scene", 0);
    return raw == 0 ? 1 : raw == 1 ? 2 : 0;
}

/* The scene for commands that leave the current one on other values. */
int map_scene_or(cJSON *params, int current)
{
    // A missing or non-numeric "scene" is read as 0 and so selects 1; it does not keep the current
    // scene. With current at 2, an absent key gives 1, while the value 5 gives 2.
    int raw = json_int(params, "scene", 0);
    return raw == 0 ? 1 : raw == 1 ? 2 : current;
}

// Shared layout for commands aimed at a list of students: the scene as a number field and the
// comma-separated list as extension text. The shutdown commands and the audio start build their
// messages with it.
std::vector<uint8_t> list_msg(uint32_t type, int scene, const char *list)
{
    return ClassroomMsgWriter(MsgFamily::Broadcast, type)
        .u32(bf::kScene, static_cast<uint32_t>(scene))
        .ext_text(BROADCAST_EXT_STUDENT_LIST, list)
        .bytes();
}

std::vector<uint8_t> plain_msg(uint32_t type)
{
    return ClassroomMsgWriter(MsgFamily::Broadcast, type).bytes();
}

// The whole params object travels as JSON text, so its content is not interpreted here. An empty
// vector means that nothing could be serialised, and both callers test for it before they send.
std::vector<uint8_t> custom_msg(uint32_t type, cJSON *params, const char *op)
{
    char *text = params != nullptr ? cJSON_PrintUnformatted(params) : nullptr;
    if (text == nullptr) {
        g_warning("[broadcast] teacher custom msg change to string failed");
        return {};
    }
    g_info("[broadcast] recv custom msg %s", log_excerpt(text).c_str());
    (void)op;
    std::vector<uint8_t> msg =
        ClassroomMsgWriter(MsgFamily::Broadcast, type).ext_text(BROADCAST_EXT_CUSTOM_JSON, text).bytes();
    // The printed text comes from cJSON's allocator, so it must go back through cJSON_free, and
    // not before the writer has read it into the message.
    cJSON_free(text);
    return msg;
}

// The caller owns the returned reference and must unref it. A null result means there is no
// context or no session, which the helpers below treat as nowhere to send.
TavroSession *ref_session(BroadcastPriv *p)
{
    return p->context != nullptr ? tavro_context_ref_session(p->context) : nullptr;
}

TavroChannel *ref_display0(BroadcastPriv *p)
{
    TavroSession *s = ref_session(p);
    if (s == nullptr)
        return nullptr;
    // The lookup result is handled as borrowed from the session. It gets a reference of its own
    // before the session is released, so that the channel stays valid for the caller, who then has
    // to unref it.
    TavroChannel *c = tavro_session_find_display_channel(s, 0);
    if (c != nullptr)
        g_object_ref(c);
    g_object_unref(s);
    return c;
}

} // namespace

/* ---- shared helpers ---- */

BroadcastPriv *tavro_broadcast_priv(TavroBroadcast *broadcast)
{
    return broadcast->priv;
}

// Meant for entry points that receive an untyped pointer, such as the user_data of signal
// handlers. Null and objects of another type give nullptr, so the callers need a single test.
BroadcastPriv *tavro_broadcast_checked_priv(gpointer object)
{
    if (object == nullptr || !TAVRO_IS_BROADCAST(object))
        return nullptr;
    return TAVRO_BROADCAST(object)->priv;
}

// The pointer to member lets one accessor serve the text fields guarded by role_lock. It returns a
// copy made under the lock, so the caller can go on using the text while another thread replaces
// the field.
std::string bc_text(BroadcastPriv *p, const std::string BroadcastPriv::*field)
{
    std::lock_guard<std::mutex> guard(p->role_lock);
    return p->*field;
}

// A null value empties the field, and cmd_desktop_type clears the stored message id that way. The
// text is copied, so a pointer into the JSON message may be passed.
void bc_set_text(BroadcastPriv *p, std::string BroadcastPriv::*field, const char *value)
{
    std::lock_guard<std::mutex> guard(p->role_lock);
    p->*field = value != nullptr ? value : "";
}

// Tells the front end that a command was not delivered. For "teacher_custom_msg" the event carries
// msg_name "teacher_custom_msg_failed" and params with reason, size and the frame limit. Result
// codes other than the two named ones are reported as "not connected", and without a context the
// refusal is just logged.
void tavro_classroom_notify_send_refused(TavroContext *context, const char *event, const char *command, int result,
                                         size_t size)
{
    const char *reason = result == TOOL_BOX_SEND_TOO_LONG       ? "too long"
                         : result == TOOL_BOX_SEND_BACKLOG_FULL ? "backlog full"
                                                                : "not connected";
    g_warning("[broadcast] %s of %zu bytes not sent: %s", command, size, reason);
    if (context == nullptr)
        return;
    cJSON *params = cJSON_CreateObject();
    cJSON_AddStringToObject(params, "reason", reason);
    cJSON_AddNumberToObject(params, "size", static_cast<double>(size));
    cJSON_AddNumberToObject(params, "limit", static_cast<double>(tavro::classroom::kTcpFrameMaxBody));
    cJSON *arg = cJSON_CreateObject();
    cJSON_AddStringToObject(arg, "msg_name", (std::string(command) + "_failed").c_str());
    cJSON_AddItemToObject(arg, "params", params);
    tavro_notify_event(context, NULL, event, arg);
}

// Sends to the accepted students, or to the one with conn_id when that is not 0. One successful
// send is enough for the result 0; when they all fail, the last refusal is returned. With no
// matching student the loop does not run and the result is 0 as well.
int bc_send_to_students(BroadcastPriv *p, const std::vector<uint8_t> &msg, guint32 conn_id)
{
    // The ids are copied under the lock and the sending happens after it is released, so
    // student_ids_lock is not held across calls into the session.
    std::vector<guint32> targets;
    {
        std::lock_guard<std::mutex> guard(p->student_ids_lock);
        for (const auto &[id, peer] : p->student_peers) {
            if (peer.accepted && (conn_id == 0 || id == conn_id))
                targets.push_back(id);
        }
    }
    int refused = 0;
    bool sent = false;
    for (guint32 id : targets) {
        const int r = bc_send_to_connection(p, msg, id);
        sent = sent || r == 0;
        if (r != 0)
            refused = r;
    }
    return sent ? 0 : refused;
}

// An empty message is refused with the same code as a missing session, so a builder that failed
// needs no check of its own to keep an empty frame off the wire.
int bc_send_to_connection(BroadcastPriv *p, const std::vector<uint8_t> &msg, guint32 conn_id)
{
    TavroSession *s = ref_session(p);
    if (s == nullptr || msg.empty()) {
        // Reached with or without a session. g_clear_object accepts a null pointer, so it drops
        // the reference in the one case and does nothing in the other.
        g_clear_object(&s);
        return TOOL_BOX_SEND_NOT_CONNECTED;
    }
    int r = tavro_session_eclassrooms_send_to_tool_box(s, msg.data(), msg.size(), BC_INDEX_TO_STUDENTS, conn_id);
    g_object_unref(s);
    return r;
}

int bc_send_to_teacher(BroadcastPriv *p, const std::vector<uint8_t> &msg)
{
    TavroSession *s = ref_session(p);
    if (s == nullptr || msg.empty()) {
        g_clear_object(&s);
        return TOOL_BOX_SEND_NOT_CONNECTED;
    }
    /* No connection to the teacher (none yet, or it ended): nothing to
     * send on, which the sender is told. */
    int r = tavro_session_eclassrooms_has_route(s, BC_INDEX_TO_TEACHER)
                ? tavro_session_eclassrooms_send_to_tool_box(s, msg.data(), msg.size(), BC_INDEX_TO_TEACHER, 0)
                : TOOL_BOX_SEND_NOT_CONNECTED;
    g_object_unref(s);
    return r;
}

// Fire and forget: without a session the data is dropped, and the caller gets no result in either
// case.
void bc_send_datagram(BroadcastPriv *p, int index, const void *data, gsize size)
{
    TavroSession *s = ref_session(p);
    if (s == nullptr)
        return;
    tavro_session_eclassrooms_send_data(s, data, size, index, 0);
    g_object_unref(s);
}

// Returns the new box id, or -1 without a session, a value that bc_destroy_box ignores. The
// broadcast object is passed as the handler's user data and no reference is taken here, so a box
// has to be destroyed before the object goes away.
int bc_add_box(BroadcastPriv *p, TavroBroadcast *self, void (*handler)(gpointer, const guint8 *, gsize),
               const std::string &host, int port, int network_type, const TavroToolBoxCallbacks *callbacks,
               int msg_index)
{
    TavroSession *s = ref_session(p);
    if (s == nullptr)
        return -1;
    int id = tavro_session_eclassrooms_add_tool_box_with_callbacks(s, handler, self, g_strdup(host.c_str()), port,
                                                                   network_type, callbacks, msg_index);
    g_object_unref(s);
    return id;
}

void bc_destroy_box(BroadcastPriv *p, int box_id)
{
    // A negative id stands for a box that was not created, so clean-up code can pass its stored id
    // without testing it first.
    if (box_id < 0)
        return;
    TavroSession *s = ref_session(p);
    if (s == nullptr)
        return;
    tavro_session_eclassrooms_destroy_tool_box(s, box_id);
    g_object_unref(s);
}

namespace {

/* 0: none set, the session's scale applies. */
std::atomic<double> g_classroom_time_scale{0.0};

/* Timers on the GLib main context hold a weak reference: a tick after the
 * object went does nothing. */
struct TimerData {
    // A weak reference registers its own address with the object. It has to be initialised in
    // place and must not be copied or moved, which is why TimerData lives on the heap for as long
    // as the timer does.
    GWeakRef ref;
    GSourceFunc func;
};

gboolean timer_tick(gpointer data)
{
    // g_weak_ref_get returns a strong reference, or null once the object is gone. The strong
    // reference keeps the object alive while func runs, even if the last other owner lets go in
    // the meantime.
    auto *t = static_cast<TimerData *>(data);
    GObject *object = static_cast<GObject *>(g_weak_ref_get(&t->ref));
    if (object == nullptr)
        return G_SOURCE_REMOVE;
    gboolean again = t->func(object);
    // The answer of func is saved before this unref, which may drop the last reference and run the
    // finalizer.
    g_object_unref(object);
    return again;
}

// Handed over together with the timer data to release it. The weak reference must be cleared
// before the memory is freed; otherwise the object would later write to the freed location.
void timer_data_free(gpointer data)
{
    auto *t = static_cast<TimerData *>(data);
    g_weak_ref_clear(&t->ref);
    delete t;
}

} // namespace

#if TAVRO_TEST_HOOKS
// A scale of zero or below removes the override, so the session's scale applies again.
void tavro_classroom_set_time_scale_for_testing(double scale)
{
    g_classroom_time_scale.store(scale > 0 ? scale : 0.0);
}
#endif

double tavro_classroom_time_scale(void)
{
    const double own = g_classroom_time_scale.load();
    return own > 0 ? own : tavro_session_time_scale();
}

// Starts a timer whose func receives the object itself, not the TimerData, and returns the source
// id. The object is not kept alive by its timers, so a pending one does not delay its release.
guint tavro_classroom_timeout_add(gpointer object, guint interval_ms, GSourceFunc func)
{
    auto *t = new TimerData;
    g_weak_ref_init(&t->ref, object);
    t->func = func;
    // The product is cut to whole milliseconds: 5000 ms at scale 0.01 gives 50, and 50 ms at the
    // same scale gives 0.5, cut to 0. The lower bound of 1 turns that into a real interval, since
    // a timeout of 0 would be ready on every loop pass.
    guint scaled = static_cast<guint>(interval_ms * tavro_classroom_time_scale());
    return tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, scaled > 0 ? scaled : 1, timer_tick, t, timer_data_free);
}

/* ---- object ---- */

static void tavro_broadcast_init(TavroBroadcast *self)
{
    self->priv = new BroadcastPriv();
    // The back pointer is stored without taking a reference; a counted one would keep the object
    // alive for ever.
    self->priv->self = self;
    g_info("[broadcast] %s", "tavro_broadcast_init");
}

// The context is kept as a bare pointer with no reference, so it must outlive the broadcast.
// GObject sets this property after the init function has run: priv exists by then, but code in
// init still sees a null context.
static void tavro_broadcast_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    auto *self = TAVRO_BROADCAST(object);
    if (id == PROP_CONTEXT)
        self->priv->context = static_cast<TavroContext *>(g_value_get_pointer(value));
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void tavro_broadcast_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    auto *self = TAVRO_BROADCAST(object);
    if (id == PROP_CONTEXT)
        g_value_set_pointer(value, self->priv->context);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

// Exchanging the id for 0 claims it, so of two callers just one removes the source and a second
// call does nothing. The text is used as a printf format and must contain exactly one %u.
static void remove_timer(std::atomic<guint> &timer, const char *text)
{
    guint id = timer.exchange(0);
    if (id != 0) {
        g_info(text, id);
        g_source_remove(id);
    }
}

static void start_new_teardown_locked(BroadcastPriv *p);

// Undoes what the role set-up and a running broadcast left behind. Bit 1 of role_flags is the
// teacher and bit 2 the student, and the teacher branch wins when both are set. Media is stopped
// first, then the timers go, and the media resources are freed last, when nothing started here
// uses them any longer.
static void resource_free(TavroBroadcast *self)
{
    BroadcastPriv *p = self->priv;
    g_info("[broadcast] tavro_broadcast_resource_free begin");
    if (p->role_flags.load() & 1) {
        // The two ways of broadcasting leave different things to undo: the relay holds signal
        // handlers and a locked display mode, the plain start may have an active demuxer.
        if (p->start_new_mode.load()) {
            std::lock_guard<std::mutex> guard(p->media_lock);
            start_new_teardown_locked(p);
        } else {
            if (p->demuxer_active.exchange(0)) {
                std::lock_guard<std::mutex> guard(p->media_lock);
                if (p->demuxer != nullptr)
                    tavro_video_decoder_mark(p->demuxer, 0);
            }
            bc_record_stop(p);
            bc_set_transfer_handler(self, p, FALSE);
        }
    } else if (p->role_flags.load() & 2) {
        bc_student_stop(p);
        tavro_notify_broadcast_stop(p->context);
    }
    remove_timer(p->send_ip_timer, "[broadcast] stop send ip timer %u");
    remove_timer(p->ping_timer, "[broadcast] stop send ping timer %u");
    {
        // Unlike the two timers above, this id is a plain field shared with the reinstall
        // commands, so testing, removing and zeroing it must happen under reinstall_lock as one
        // step.
        std::lock_guard<std::mutex> guard(p->reinstall_lock);
        if (p->reinstall_timer != 0) {
            g_info("[broadcast] stop switch image timeout timer %u", p->reinstall_timer);
            g_source_remove(p->reinstall_timer);
            p->reinstall_timer = 0;
        }
    }
    bc_media_free(p);
    g_info("[broadcast] tavro_broadcast_resource_free end");
}

static void tavro_broadcast_dispose(GObject *object)
{
    g_info("[broadcast] %s", "tavro_broadcast_dispose");
    G_OBJECT_CLASS(tavro_broadcast_parent_class)->dispose(object);
}

static void tavro_broadcast_finalize(GObject *object)
{
    auto *self = TAVRO_BROADCAST(object);
    g_info("[broadcast] %s", "tavro_broadcast_finalize");
    // role_ready is set by handle_role, even when that call stopped early for want of a local
    // address. An object that never got a role message has no channels, handlers or timers from
    // the role set-up to undo.
    if (!self->priv->role_ready.load())
        g_info("[broadcast] no need free broadcast resource");
    else
        resource_free(self);
    // After resource_free this is the second call, so bc_media_free has to cope with an object
    // whose media is already freed.
    bc_media_free(self->priv); /* the pre-queue and dump file, when no role ran */
    delete self->priv;
    G_OBJECT_CLASS(tavro_broadcast_parent_class)->finalize(object);
}

static void tavro_broadcast_class_init(TavroBroadcastClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = tavro_broadcast_dispose;
    object_class->finalize = tavro_broadcast_finalize;
    object_class->set_property = tavro_broadcast_set_property;
    object_class->get_property = tavro_broadcast_get_property;
    g_object_class_install_property(
        object_class, PROP_CONTEXT,
        g_param_spec_pointer("tavro-context", "Tavro Context", "Tavro Context",
                             static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

TavroBroadcast *tavro_broadcast_new(TavroContext *context)
{
    // The property is an untyped pointer and carries no type information, so the type is checked
    // here, before it is lost.
    if (context == nullptr || !TAVRO_IS_CONTEXT(context)) {
        g_warning("[broadcast] %s failed", "tavro_broadcast_new");
        return nullptr;
    }
    return TAVRO_BROADCAST(g_object_new(TAVRO_TYPE_BROADCAST, "tavro-context", context, NULL));
}

void tavro_broadcast_clear(TavroBroadcast **field)
{
    // Drops the reference and sets the owner's field to null in one go, so a repeated clear does
    // nothing.
    if (field != nullptr)
        g_clear_object(field);
}

/* ---- role set-up ---- */

static gboolean send_ip_tick(gpointer object)
{
    BroadcastPriv *p = TAVRO_BROADCAST(object)->priv;
    // The heartbeat does two jobs: it repeats the teacher's address and it closes connections that
    // have gone silent. It continues until resource_free removes the timer or the weak reference
    // finds the object gone.
    bc_send_teacher_ip(p);
    bc_close_silent_connections(p);
    return G_SOURCE_CONTINUE;
}

// Handles "broadcast_role": stores the addresses and names for the scene, then opens the teacher
// or student side once. It may come once per scene; the second scene adds its own texts but reuses
// the open channels. The fields come first because the opening and reporting calls further down
// take nothing but the priv and a few numbers.
static void handle_role(TavroBroadcast *self, BroadcastPriv *p, cJSON *params)
{
    int scene = map_scene(params);
    g_info("[broadcast] scene %d", scene);
    // After scene 1 handled_scenes is 1, so another scene 1 message is skipped, while scene 2
    // passes because 1 & 2 is 0. Afterwards the mask is 3 and both are skipped. Scene 0 has no bit
    // and is never skipped here.
    if ((scene == 1 || scene == 2) && (p->handled_scenes.load() & scene)) {
        g_info("[broadcast] role is already handled, scene %d", scene);
        return;
    }
    // The pre-queue doubles as the mark that the media resources exist, so a second scene does not
    // set them up again.
    if (p->pre_queue == nullptr) {
        g_info("[broadcast] init broadcast resource");
        bc_media_init(p);
    }
    const char *role_text = json_text(params, "role");
    int role = 0;
    if (role_text != nullptr) {
        g_info("[broadcast] role %s", role_text);
        role = strcmp(role_text, "teacher") == 0 ? 1 : strcmp(role_text, "student") == 0 ? 2 : 0;
    }
    if (scene == 1) {
        p->channel_id.store(json_int(params, "channel_id", 10));
        g_info("[broadcast] channel_id %d", p->channel_id.load());
    } else if (scene == 2) {
        const char *id = json_text(params, "classroom_id");
        if (id != nullptr)
            bc_set_text(p, &BroadcastPriv::classroom_id, id);
        g_info("[broadcast] classroom_id %s", id != nullptr ? id : "NULL");
    }
    const char *vm_ip = json_text(params, "vm_ip");
    const char *vm_name = json_text(params, "vm_computer_name");
    if (vm_ip != nullptr) {
        g_info("[broadcast] vm_ip %s", vm_ip);
        if (scene == 1)
            bc_set_text(p, &BroadcastPriv::zozi_vm_ip, vm_ip);
        else if (scene == 2)
            bc_set_text(p, &BroadcastPriv::eclassroom_vm_ip, vm_ip);
    }
    if (vm_name != nullptr) {
        g_info("[broadcast] vm_name %s", vm_name);
        if (scene == 1)
            bc_set_text(p, &BroadcastPriv::zozi_vm_name, vm_name);
        else if (scene == 2)
            bc_set_text(p, &BroadcastPriv::eclassroom_vm_name, vm_name);
    }
    if (const char *mac = json_text(params, "mac")) {
        g_info("[broadcast] mac %s", mac);
        bc_set_text(p, &BroadcastPriv::mac, mac);
    }
    if (const char *local_ip = json_text(params, "local_ip")) {
        g_info("[broadcast] local_ip %s", local_ip);
        bc_set_text(p, &BroadcastPriv::local_ip, local_ip);
    }
    // Without a local address no channel is opened. The scene is deliberately not marked in
    // handled_scenes, so a later message for the same scene that brings the address is handled in
    // full. An address stored by an earlier message counts too.
    if (bc_text(p, &BroadcastPriv::local_ip).empty()) {
        g_info("[broadcast] local_ip is empty, this role not handle");
        p->role_ready.store(1);
        return;
    }
    if (role == 1 && !(p->role_flags.load() & 1)) {
        g_info("[broadcast] create tool box for teacher");
        bc_open_teacher_channels(self, p);
        bc_send_teacher_ip(p);
        // An id of 0 means that no timer runs. The test keeps a second heartbeat from starting,
        // whose id would overwrite the first and leave that one impossible to remove.
        if (p->send_ip_timer.load() == 0) {
            p->send_ip_timer.store(tavro_classroom_timeout_add(self, BC_HEARTBEAT_MS, send_ip_tick));
            g_info("[broadcast] create send ip timer %u", p->send_ip_timer.load());
        }
    }
    // The first student message opens the receiver. A later one, for the other scene, finds the
    // receiver open and just sends the new details again if the teacher is connected.
    if (role == 2 && !(p->role_flags.load() & 2)) {
        g_info("[broadcast] create tool box for student");
        bc_open_student_receiver(self, p);
    } else if (role == 2) {
        bool resend = false;
        {
            // The flag is read under connect_lock and the report is sent after the lock is
            // released, so the send does not run with the lock held.
            std::lock_guard<std::mutex> guard(p->connect_lock);
            resend = p->teacher_connected != 0;
        }
        if (resend) {
            g_info("[broadcast] resend student info");
            bc_send_access_report(p, 1, scene);
        }
    }
    // Or-ing keeps the bits of earlier messages, and a value of 0 for an unknown scene or role
    // leaves the mask as it was.
    p->handled_scenes.fetch_or(scene);
    p->role_ready.store(1);
    p->role_flags.fetch_or(role);
}

/* ---- start-new mode: the teacher relays its own display stream ---- */

static void stream_data_transfer(TavroChannel *, gpointer data, gint size, gpointer user_data)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(user_data);
    // The size is signed, so it must be tested before the cast: a negative value would become a
    // huge gsize. Empty and null buffers are dropped by the same test.
    if (p != nullptr && data != nullptr && size > 0)
        bc_send_frame(p, static_cast<const guint8 *>(data), static_cast<gsize>(size));
}

/* media_lock held; returns the start message to send (empty: none) and
 * whether the relay handlers are to be connected. */
static std::vector<uint8_t> start_new_locked(TavroBroadcast *self, BroadcastPriv *p, guint32 width,
                                             guint32 height)
{
    (void)self;
    std::string list = bc_text(p, &BroadcastPriv::start_student_list);
    // An empty result tells start_new that there is nothing to send, and it then connects no relay
    // handlers either.
    if (list.empty()) {
        g_info("[broadcast] %s, student list is empty", "teacher_send_msg_and_media_player_start_new_nolock");
        return {};
    }
    // The display may recreate its stream during a broadcast. With the size unchanged, say
    // 1280x720 again, the students need no new message; a change to 1920x1080 falls through and
    // builds a fresh start message with the new size.
    if (p->started) {
        g_info("[broadcast] stream may recreate");
        if (width == p->stream_width && height == p->stream_height) {
            g_info("[broadcast] stream width height not changed, no need to send start new msg");
            return {};
        }
        g_info("[broadcast] stream width %u -> %u, height %u -> %u", p->stream_width, width, p->stream_height,
               height);
    }
    p->start_msg = ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_START)
                       .u32(bf::kWidth, width)
                       .u32(bf::kHeight, height)
                       .u32(bf::kStreamType, 0)
                       .u32(bf::kRenderType, 2)
                       .u32(bf::kStartScene, static_cast<uint32_t>(p->broadcast_scene.load()))
                       .ext_text(BROADCAST_EXT_STUDENT_LIST, list.c_str())
                       .bytes();
    // Kept for the comparison above when the stream is next recreated. Size and start_msg change
    // together under media_lock, so a reader holding it sees a matching pair.
    p->stream_width = width;
    p->stream_height = height;
    return p->start_msg;
}

/* Sends the start-new message and, the first time, connects the relay. */
static void start_new(TavroBroadcast *self, BroadcastPriv *p, guint32 width, guint32 height)
{
    // The decision is taken under media_lock and the network send comes after it. Setting started
    // inside the same locked section makes a second stream-create take the already-started path,
    // so the relay is not connected twice.
    std::vector<uint8_t> msg;
    bool was_started;
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        was_started = p->started != 0;
        msg = start_new_locked(self, p, width, height);
        if (!msg.empty() && !was_started)
            p->started = 1;
    }
    if (msg.empty())
        return;
    bc_send_to_students(p, msg, 0);
    g_info("[broadcast] send broadcast start new msg %zu bytes, width %u, height %u", msg.size(), width, height);
    if (was_started) {
        g_info("[broadcast] media callback func is set, no need to reset them");
        return;
    }
    // The relay is connected after the start message has been handed over for sending, so that
    // frames do not go ahead of the size and stream type they belong to. A handler id of 0 means
    // not connected.
    if (p->stream_channel != nullptr && p->stream_data_handler == 0) {
        p->stream_data_handler =
            g_signal_connect(p->stream_channel, "stream-data-transfer", G_CALLBACK(stream_data_transfer), self);
        g_info("[broadcast] connect stream data transfer id %lu", p->stream_data_handler);
    }
    bc_set_transfer_handler(self, p, TRUE);
}

// Display signal handler that supplies the stream size which handle_start_new did not know yet.
// The broadcast arrives as untyped user data and is checked before use.
static void stream_create(TavroChannel *, gpointer info, gpointer user_data)
{
    auto *stream = static_cast<TavroDisplayStreamInfo *>(info);
    if (stream != nullptr && tavro_broadcast_checked_priv(user_data) != nullptr)
        start_new(TAVRO_BROADCAST(user_data), TAVRO_BROADCAST(user_data)->priv, stream->width, stream->height);
}

// Forces a display mode and passes it on to the display channel and the guest agent. When locking,
// the mode is written before the lock is set; when unlocking, the lock is lifted before the mode
// is written. The write thus does not run into the lock that this same call changes.
static void set_display_mode(BroadcastPriv *p, TavroChannel *display, guint mode, gboolean lock)
{
    TavroSession *s = ref_session(p);
    if (s == nullptr)
        return;
    TavroMediaChannelParams *params = tavro_session_get_media_channel_params(s);
    if (params != nullptr) {
        if (!lock)
            tavro_media_channel_params_set_display_mode_locked(params, FALSE);
        g_object_set(params, "display-mode", mode, NULL);
        if (lock)
            tavro_media_channel_params_set_display_mode_locked(params, TRUE);
    }
    tavro_display_channel_preferred_display_setting(display);
    g_object_unref(s);
    /* The guest agent switches with the display. */
    TavroDisplay *d = p->context != nullptr ? tavro_context_get_display(p->context) : nullptr;
    if (d != nullptr) {
        // The main channel is received as an owned reference, which g_autoptr releases at the end
        // of the if statement.
        if (g_autoptr(TavroChannel) main = tavro_display_get_main_channel(d))
            tavro_main_send_display_setting_to_agent(
                main, static_cast<guint32>(tavro_guest_get_agent_version(p->context)));
    }
}

// Prepares the relay without sending the start message itself, because the stream size is usually
// not known yet. It connects to "stream-create" and then forces display mode 1; the signal leads
// to start_new with the real size. When mode 1 was already active, it calls start_new directly.
static void handle_start_new(TavroBroadcast *self, BroadcastPriv *p, cJSON *params)
{
    if (!p->role_ready.load()) {
        g_info("[broadcast] role is not ready, not send broadcast start new msg");
        return;
    }
    // resource_free reads this flag to choose the teardown that disconnects the handlers and
    // restores the display mode.
    p->start_new_mode.store(1);
    const char *list = json_text(params, "student_list");
    if (list == nullptr || *list == 0) {
        g_info("[broadcast] Student list is empty");
        return;
    }
    p->broadcast_scene.store(map_scene_or(params, p->broadcast_scene.load()));
    // The list is stored twice: start_new_locked reads start_student_list when it builds the
    // message, possibly much later, while active_student_list is shared with the plain start
    // command.
    bc_set_text(p, &BroadcastPriv::start_student_list, list);
    bc_set_text(p, &BroadcastPriv::active_student_list, list);
    bc_new_lesson(p);
    g_info("[broadcast] recv broadcast start new msg, student list %s, scene %d", list, p->broadcast_scene.load());
    TavroSession *s = ref_session(p);
    if (s != nullptr) {
        guint mode = 0;
        // The mode must be read before it is forced below, because start_new_teardown_locked puts
        // this value back.
        g_object_get(tavro_session_get_media_channel_params(s), "display-mode", &mode, NULL);
        p->saved_display_mode = static_cast<int>(mode);
        g_object_unref(s);
    }
    g_info("[broadcast] current display mode %d", p->saved_display_mode);
    TavroChannel *display = ref_display0(p);
    if (display == nullptr)
        return;
    // On the first start the field takes over the reference, and nulling the local variable keeps
    // the clear below from dropping it. On a later start the field is already set, and the extra
    // reference is released.
    if (p->stream_channel == nullptr) {
        p->stream_channel = display;
        display = nullptr;
    }
    g_clear_object(&display);
    // Connected before the mode is forced, so that a stream created by the switch is not missed.
    // The id test prevents a second connection on a repeated start.
    if (p->stream_create_handler == 0) {
        p->stream_create_handler = g_signal_connect(p->stream_channel, "stream-create", G_CALLBACK(stream_create), self);
        g_info("[broadcast] connect stream create id %lu", p->stream_create_handler);
    }
    g_info("[broadcast] lock display mode and force stream mode");
    set_display_mode(p, p->stream_channel, 1, TRUE);
    // The display was already in the wanted mode, so no new stream may come to trigger
    // stream_create. The size of the running stream is used instead.
    if (p->saved_display_mode == 1) {
        gint width = 0, height = 0;
        tavro_display_channel_get_stream_size(p->stream_channel, &width, &height);
        g_info("[broadcast] now is stream mode, start msg can be send directly");
        start_new(self, p, static_cast<guint32>(width), static_cast<guint32>(height));
    }
}

/* media_lock held. */
static void start_new_teardown_locked(BroadcastPriv *p)
{
    bc_record_stop(p);
    if (p->stream_channel != nullptr) {
        // The handlers are disconnected before the display mode is restored. A "stream-create"
        // raised during the switch would otherwise enter start_new, which locks media_lock, and
        // the caller already holds that non-recursive mutex.
        if (p->stream_create_handler != 0) {
            g_info("[broadcast] disconnect stream create id %lu", p->stream_create_handler);
            g_signal_handler_disconnect(p->stream_channel, p->stream_create_handler);
            p->stream_create_handler = 0;
        }
        if (p->stream_data_handler != 0) {
            g_info("[broadcast] disconnect stream data transfer id %lu", p->stream_data_handler);
            g_signal_handler_disconnect(p->stream_channel, p->stream_data_handler);
            p->stream_data_handler = 0;
        }
        g_info("[broadcast] unlock display mode and set to %d", p->saved_display_mode);
        set_display_mode(p, p->stream_channel, static_cast<guint>(p->saved_display_mode), FALSE);
        // Gives back the reference taken over in handle_start_new. The null field lets the next
        // start pick up a new channel.
        g_clear_object(&p->stream_channel);
    }
    g_info("[broadcast] stop transfer playback data before broadcast stop new");
    bc_set_transfer_handler(nullptr, p, FALSE);
}

/* ---- commands ---- */

namespace {

using Handler = void (*)(TavroBroadcast *self, BroadcastPriv *p, cJSON *params);

// Starts a broadcast whose size, stream type and render type come from the front end, unlike the
// relay, which learns the size from the display. The message is built and stored first, a demuxer
// is connected if needed, then the students are told, and started is set last.
void cmd_start(TavroBroadcast *self, BroadcastPriv *p, cJSON *params)
{
    if (!p->role_ready.load()) {
        g_info("[broadcast] role is not ready, not send broadcast start msg");
        return;
    }
    const char *list = json_text(params, "student_list");
    if (list == nullptr || *list == 0) {
        g_info("[broadcast] Student list is empty");
        return;
    }
    int scene = map_scene(params);
    int width = json_int(params, "width", 0), height = json_int(params, "height", 0);
    int stream_type = json_int(params, "stream_type", 0);
    std::vector<uint8_t> msg = ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_START)
                                   .u32(bf::kWidth, static_cast<uint32_t>(width))
                                   .u32(bf::kHeight, static_cast<uint32_t>(height))
                                   .u32(bf::kStreamType, static_cast<uint32_t>(stream_type))
                                   .u32(bf::kRenderType, static_cast<uint32_t>(json_int(params, "render_type", 0)))
                                   .u32(bf::kStartScene, static_cast<uint32_t>(scene))
                                   .ext_text(BROADCAST_EXT_STUDENT_LIST, list)
                                   .bytes();
    p->broadcast_scene.store(scene);
    bc_set_text(p, &BroadcastPriv::active_student_list, list);
    bc_new_lesson(p);
    {
        // The message is kept along with its size under media_lock, as start_new_locked also does,
        // so both ways of starting leave the same state behind.
        std::lock_guard<std::mutex> guard(p->media_lock);
        p->start_msg = msg;
        p->stream_width = static_cast<guint32>(width);
        p->stream_height = static_cast<guint32>(height);
    }
    g_info("[broadcast] send broadcast start msg, student list %s, scene %d", list, scene);
    // This stream type depends on a demuxer. If none exists after the connect call, the command
    // ends before any student is told and started stays as it was. The guard belongs to this block
    // and is released at its end, which the later lock of the same mutex relies on.
    if (stream_type == 2) {
        g_info("[broadcast] start with stream type webm");
        p->demuxer_active.store(1);
        bc_connect_demuxer(self, p);
        std::lock_guard<std::mutex> guard(p->media_lock);
        if (p->demuxer == nullptr)
            return;
    }
    bc_send_to_students(p, msg, 0);
    g_info("[broadcast] send broadcast start msg %zu bytes", msg.size());
    g_info("[broadcast] set playback transfer handler");
    bc_set_transfer_handler(self, p, TRUE);
    std::lock_guard<std::mutex> guard(p->media_lock);
    p->started = 1;
}

void clear_presentation(BroadcastPriv *p)
{
    std::lock_guard<std::mutex> guard(p->presentation_lock);
    p->presentation_vm_ip.clear();
}

// Winds down the local side first and tells the students last. The local part runs even without a
// role; role_ready merely decides whether the stop message is sent.
void cmd_stop(TavroBroadcast *self, BroadcastPriv *p, cJSON *)
{
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        p->started = 0;
        // The exchange makes sure that the decoder is marked once per active period. It happens
        // under media_lock because the demuxer pointer is guarded by it.
        if (p->demuxer_active.exchange(0)) {
            g_info("[broadcast] stop demuxer before broadcast stop");
            if (p->demuxer != nullptr)
                tavro_video_decoder_mark(p->demuxer, 0);
        }
    }
    g_info("[broadcast] stop record pipeline before broadcast stop");
    bc_record_stop(p);
    g_info("[broadcast] stop transfer playback data before broadcast stop");
    bc_set_transfer_handler(self, p, FALSE);
    clear_presentation(p);
    bc_new_lesson(p);
    if (p->role_ready.load()) {
        g_info("[broadcast] send broadcast stop msg");
        bc_send_to_students(p, plain_msg(BROADCAST_MSG_STOP), 0);
    } else {
        g_info("[broadcast] role is not ready, not send broadcast stop msg");
    }
}

// Counterpart of handle_start_new. Clearing started and tearing down the relay share one locked
// section, so start_new on another thread cannot slip in between. The students get the same stop
// message as for a plain broadcast.
void cmd_stop_new(TavroBroadcast *, BroadcastPriv *p, cJSON *)
{
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        p->started = 0;
        start_new_teardown_locked(p);
    }
    clear_presentation(p);
    bc_new_lesson(p);
    if (p->role_ready.load()) {
        g_info("[broadcast] send broadcast stop new msg");
        bc_send_to_students(p, plain_msg(BROADCAST_MSG_STOP), 0);
    } else {
        g_info("[broadcast] role is not ready, not send broadcast stop new msg");
    }
}

void cmd_role(TavroBroadcast *self, BroadcastPriv *p, cJSON *params)
{
    handle_role(self, p, params);
}

void cmd_media_resend(TavroBroadcast *, BroadcastPriv *p, cJSON *)
{
    // The flag is copied out so that the notification runs without media_lock. Nothing is notified
    // when no broadcast has started.
    bool started;
    {
        std::lock_guard<std::mutex> guard(p->media_lock);
        started = p->started != 0;
    }
    if (started)
        tavro_notify_broadcast_start(p->context, 0, 0, 0, 0);
}

// Common body of the two shutdown commands, which differ in message type and log texts. The
// teacher bit is required, a missing list ends the command silently and an empty one is logged.
// The parameter sent is used as a format and must take a string and then an int, while the other
// two texts are printed as they are.
void shutdown_common(BroadcastPriv *p, cJSON *params, uint32_t type, const char *not_teacher,
                     const char *empty, const char *sent)
{
    if (!(p->role_flags.load() & 1)) {
        g_info("%s", not_teacher);
        return;
    }
    const char *list = json_text(params, "student_list");
    if (list == nullptr)
        return;
    if (*list == 0) {
        g_info("%s", empty);
        return;
    }
    int scene = map_scene(params);
    bc_send_to_students(p, list_msg(type, scene, list), 0);
    g_info(sent, list, scene);
}

void cmd_shutdown(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    shutdown_common(p, params, BROADCAST_MSG_SHUTDOWN_STUDENTS,
                    "[broadcast] Not teacher but receive shutdown students msg", "[broadcast] Student list is empty",
                    "[broadcast] send broadcast shutdown students %s, scene %d");
}

void cmd_shutdown_velmora(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    shutdown_common(p, params, BROADCAST_MSG_SHUTDOWN_VELMORA, "[broadcast] Not teacher but receive shutdown velmora msg",
                    "[broadcast] Student list is empty while shutdown velmora",
                    "[broadcast] send broadcast shutdown velmora %s, scene %d");
}

// The list is stored before recording starts. A recorder that fails to start ends the command, so
// students are not told of audio that will not come. The scene is that of the current broadcast
// and is not read from the params.
void cmd_audio_start(TavroBroadcast *self, BroadcastPriv *p, cJSON *params)
{
    const char *list = json_text(params, "student_list");
    if (list == nullptr) {
        g_info("[broadcast] audio start failed, cause no student list");
        return;
    }
    if (*list == 0) {
        g_info("[broadcast] Student list is empty while audio start");
        return;
    }
    bc_set_text(p, &BroadcastPriv::audio_student_list, list);
    if (bc_record_start(self, p) != 0)
        return;
    int scene = p->broadcast_scene.load();
    g_info("[broadcast] send broadcast audio start msg, student list %s, scene %d", list, scene);
    bc_send_to_students(p, list_msg(BROADCAST_MSG_AUDIO_START, scene, list), 0);
    std::lock_guard<std::mutex> guard(p->audio_lock);
    p->audio_active = 1;
}

void cmd_audio_stop(TavroBroadcast *, BroadcastPriv *p, cJSON *)
{
    {
        // The flag is cleared before the recorder stops and the students are told last, the
        // reverse of the order in cmd_audio_start.
        std::lock_guard<std::mutex> guard(p->audio_lock);
        p->audio_active = 0;
    }
    bc_record_stop(p);
    g_info("[broadcast] send broadcast audio stop msg");
    bc_send_to_students(p, plain_msg(BROADCAST_MSG_AUDIO_STOP), 0);
}

void cmd_screen_size(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    // The full text is kept in screen_size, while the message carries it in a field whose length
    // is set by kWindowSizeLen.
    const char *size = json_text(params, "size");
    if (size == nullptr)
        return;
    bc_set_text(p, &BroadcastPriv::screen_size, size);
    bc_send_to_students(p,
                        ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_WINDOW_SIZE)
                            .text(bf::kWindowSize, bf::kWindowSizeLen, size)
                            .bytes(),
                        0);
    g_info("[broadcast] send broadcast window size to student, %s", size);
}

void cmd_query_student_infos(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    cJSON *raw = cJSON_GetObjectItemCaseSensitive(params, "scene");
    // The raw scene value is used here without map_scene: 0 or absent picks the zozi fields and 1
    // the eclass fields. A "scene" that is not a number becomes -1 and matches neither, which
    // leaves both arrays empty.
    int scene = raw == nullptr ? 0 : cJSON_IsNumber(raw) ? raw->valueint : -1;
    cJSON *ips = cJSON_CreateArray();
    cJSON *names = cJSON_CreateArray();
    std::string macs;
    {
        std::lock_guard<std::mutex> guard(p->student_infos_lock);
        for (const StudentInfo &s : p->student_infos) {
            // An address and its name are added together, so equal positions in the two arrays
            // belong to the same student. Students without an address for the asked scene are left
            // out of both.
            if (scene == 1 && !s.eclass_ip.empty()) {
                cJSON_AddItemToArray(ips, cJSON_CreateString(s.eclass_ip.c_str()));
                cJSON_AddItemToArray(names, cJSON_CreateString(s.eclass_name.c_str()));
            } else if (scene == 0 && !s.zozi_ip.empty()) {
                cJSON_AddItemToArray(ips, cJSON_CreateString(s.zozi_ip.c_str()));
                cJSON_AddItemToArray(names, cJSON_CreateString(s.zozi_name.c_str()));
            }
            // The MAC text covers every known student, whatever the scene. With two students of
            // whom one has an address for it, the arrays hold one entry each and this text holds
            // two, so positions must not be matched against the arrays.
            if (!macs.empty())
                macs += ",";
            macs += s.mac;
        }
    }
    tavro_notify_student_infos(p->context, ips, names, macs.c_str());
    g_info("[broadcast] send electron student infos");
}

std::vector<uint8_t> presentation_msg(uint32_t type, const char *ip, int scene)
{
    return ClassroomMsgWriter(MsgFamily::Broadcast, type)
        .text(bf::kPresentIp, bf::kPresentIpLen, ip)
        .u32(bf::kPresentScene, static_cast<uint32_t>(scene))
        .bytes();
}

// The address is sent to the students and then copied into presentation_vm_ip under its lock. It
// stays there until a presentation stop or either broadcast stop clears it.
void cmd_presentation_start(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    const char *ip = json_text(params, "vm_ip");
    if (ip == nullptr)
        return;
    int scene = map_scene(params);
    bc_send_to_students(p, presentation_msg(BROADCAST_MSG_PRESENTATION_START, ip, scene), 0);
    {
        std::lock_guard<std::mutex> guard(p->presentation_lock);
        p->presentation_vm_ip = ip;
    }
    g_info("[broadcast] selecct a student presentation %s, scene %d", ip, scene);
}

void cmd_presentation_stop(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    const char *ip = json_text(params, "vm_ip");
    if (ip == nullptr)
        return;
    int scene = map_scene(params);
    clear_presentation(p);
    bc_send_to_students(p, presentation_msg(BROADCAST_MSG_PRESENTATION_STOP, ip, scene), 0);
    g_info("[broadcast] stop a student presentation %s, scene %d", ip, scene);
}

void cmd_mouse_info(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    cJSON *ev = cJSON_GetObjectItemCaseSensitive(params, "mouse_event");
    if (!cJSON_IsObject(ev))
        return;
    // Missing numbers become 0, except the event type, which falls back to 2. Signed values are
    // cast to unsigned for the wire, so an x of -1 is written as 0xFFFFFFFF.
    bc_send_to_teacher(p, ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_MOUSE)
                              .u32(bf::kDisplayId, static_cast<uint32_t>(json_int(ev, "display_id", 0)))
                              .u32(bf::kMouseType, static_cast<uint32_t>(json_int(ev, "type", 2)))
                              .u32(bf::kButton, static_cast<uint32_t>(json_int(ev, "button", 0)))
                              .u32(bf::kX, static_cast<uint32_t>(json_int(ev, "x", 0)))
                              .u32(bf::kY, static_cast<uint32_t>(json_int(ev, "y", 0)))
                              .bytes());
}

void cmd_keyboard_info(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    cJSON *ev = cJSON_GetObjectItemCaseSensitive(params, "keyboard_event");
    if (!cJSON_IsObject(ev))
        return;
    int type = json_int(ev, "type", 0), key = json_int(ev, "key", 0);
    bc_send_to_teacher(p, ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_KEY)
                              .u32(bf::kKeyType, static_cast<uint32_t>(type))
                              .u32(bf::kKeyCode, static_cast<uint32_t>(key))
                              .bytes());
    g_info("[broadcast] send key info to teacher %d type %d", key, type);
}

void cmd_teacher_screen_size(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    // A missing width or height counts as 0. The size is stored before it is sent, so it is up to
    // date in the priv even when no student is connected.
    guint32 width = static_cast<guint32>(json_int(params, "width", 0));
    guint32 height = static_cast<guint32>(json_int(params, "height", 0));
    p->teacher_window_width.store(width);
    p->teacher_window_height.store(height);
    bc_send_to_students(p,
                        ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_TEACHER_WINDOW)
                            .u32(bf::kWinWidth, width)
                            .u32(bf::kWinHeight, height)
                            .bytes(),
                        0);
    g_info("[broadcast] send teacher's window info width %u height %u", width, height);
}

void cmd_start_save(TavroBroadcast *, BroadcastPriv *p, cJSON *)
{
    bc_save_video(p, true);
}

void cmd_stop_save(TavroBroadcast *, BroadcastPriv *p, cJSON *)
{
    bc_save_video(p, false);
}

// Starts a reinstall for the listed students, for the teacher role alone. State and message are
// prepared under reinstall_lock and the message is sent after it is released. While
// reinstall_state is 1, a further request is turned away before it touches the list, the timer or
// the message id.
void cmd_select_image(TavroBroadcast *self, BroadcastPriv *p, cJSON *params)
{
    if (!(p->role_flags.load() & 1)) {
        g_info("[broadcast] Not teacher but receive image reinstall msg");
        return;
    }
    int seconds = json_int(params, "timeOut", 900);
    g_info("[broadcast] image reinstall time out interval %d", seconds);
    std::vector<uint8_t> msg;
    {
        std::lock_guard<std::mutex> guard(p->reinstall_lock);
        p->reinstall_scene = map_scene_or(params, p->reinstall_scene);
        if (p->reinstall_state == 1) {
            g_info("[broadcast] image is reinstalling, not handle this msg");
            return;
        }
        const char *list = json_text(params, "student_list");
        if (list == nullptr) {
            g_info("[broadcast] image reinstall student list is NULL");
            return;
        }
        p->reinstall_student_list = list;
        g_info("[broadcast] image reinstall student list %s", list);
        if (!p->reinstall_list.empty())
            g_info("[broadcast] switch image list is not empty");
        // An empty text splits into no items at all, so the loop adds nothing.
        gchar **items = g_strsplit(list, ",", -1);
        for (gchar **item = items; *item != nullptr; item++) {
            ReinstallEntry e;
            // The address is cut to kIpLen - 1 characters, which leaves room for a terminator in a
            // field of kIpLen bytes.
            e.vm_ip.assign(*item, strnlen(*item, bf::kIpLen - 1));
            // Inserting at the front reverses the order: from "a,b,c" the list begins with c, b,
            // a, followed by whatever it held before.
            p->reinstall_list.insert(p->reinstall_list.begin(), e);
        }
        g_strfreev(items);
        const char *msg_id = json_text(params, "msgId");
        if (msg_id == nullptr) {
            g_info("[broadcast] image reinstall msgId is NULL");
            return;
        }
        p->reinstall_image_id = json_int(params, "imageId", 0);
        p->reinstall_state = 1;
        g_info("[broadcast] image reinstall set to start, scene %d", p->reinstall_scene);
        // Called with reinstall_lock held, as is bc_reinstall_msg below. The mutex is not
        // recursive, so neither function may lock it itself.
        bc_reinstall_timer_start(self, p, seconds);
        p->reinstall_msg_id = msg_id;
        g_info("[broadcast] image reinstall msg id %s", msg_id);
        msg = bc_reinstall_msg(p);
    }
    bc_send_to_students(p, msg, 0);
}

void cmd_image_not_available(TavroBroadcast *, BroadcastPriv *p, cJSON *)
{
    bc_send_to_teacher(p, plain_msg(BROADCAST_MSG_IMAGE_NOT_AVAILABLE));
}

/* Parses 12 hexadecimal digits into a MAC; false for anything else. */
bool parse_mac(const char *item, guint8 mac[6])
{
    // The exact length keeps the indexes below, which reach 11, inside the text. It also rejects
    // addresses with separators: "00:11:22:33:44:55" has 17 characters.
    if (strlen(item) != 12)
        return false;
    for (int i = 0; i < 6; i++) {
        int hi = g_ascii_xdigit_value(item[2 * i]), lo = g_ascii_xdigit_value(item[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // Two digits make one byte: "1A" gives 1 * 16 + 10 = 26. On a bad digit the bytes before
        // it are already written, so the caller may use mac only after a true result.
        mac[i] = static_cast<guint8>(hi * 16 + lo);
    }
    return true;
}

// Sends a Wake-on-LAN packet for each valid address in the comma-separated list. A malformed item
// is logged and skipped, so it does not hold up the machines after it.
void cmd_turn_on(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    g_info("[broadcast] turn on student machine");
    const char *list = json_text(params, "mac");
    if (list == nullptr) {
        g_info("[broadcast] mac list is empty");
        return;
    }
    gchar **items = g_strsplit(list, ",", -1);
    for (gchar **item = items; *item != nullptr; item++) {
        guint8 mac[6];
        if (!parse_mac(*item, mac)) {
            g_warning("[broadcast] turn on student: \"%s\" is not 12 hexadecimal digits, skipped", *item);
            continue;
        }
        g_info("[broadcast] turn on student %x:%x:%x:%x:%x:%x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        // The magic packet is six 0xFF bytes followed by the MAC sixteen times: 6 + 16 * 6 = 102
        // bytes.
        guint8 packet[102];
        memset(packet, 0xFF, 6);
        for (int i = 0; i < 16; i++)
            memcpy(packet + 6 + 6 * i, mac, 6);
        // A datagram can get lost and nothing confirms its arrival, so the same packet goes out
        // three times.
        for (int i = 0; i < 3; i++) {
            g_info("[eclassroom] send WOL data");
            bc_send_datagram(p, BC_INDEX_WOL, packet, sizeof packet);
        }
    }
    g_strfreev(items);
}

void cmd_vm_ip_change(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    const char *ip = json_text(params, "vm_ip");
    if (ip == nullptr) {
        g_info("[broadcast] vm_ip change but json is null");
        return;
    }
    // The old value is fetched for the log alone. The new address is merely stored; this command
    // sends no message of its own.
    std::string old = bc_text(p, &BroadcastPriv::zozi_vm_ip);
    g_info("[broadcast] vm_ip_zozi %s change to %s", old.empty() ? "NULL" : old.c_str(), ip);
    bc_set_text(p, &BroadcastPriv::zozi_vm_ip, ip);
}

void cmd_desktop_type(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    cJSON *type = cJSON_GetObjectItemCaseSensitive(params, "type");
    int current = p->desktop_type.load();
    if (cJSON_IsNumber(type)) {
        int value = type->valueint;
        // A non-zero type sticks: with current at 1, a message with type 0 changes neither the
        // type nor the message id, whereas type 2 replaces the 1. From 0, any number is accepted.
        if (current != 0 && value == 0) {
            g_info("[broadcast] recv enter desktop type 0 but current is 1");
        } else {
            p->desktop_type.store(value);
            if (value == 0) {
                bc_set_text(p, &BroadcastPriv::desktop_msg_id, nullptr);
            } else if (const char *id = json_text(params, "msgId")) {
                bc_set_text(p, &BroadcastPriv::desktop_msg_id, id);
            }
        }
    } else if (current != 0) {
        g_info("[broadcast] recv enter desktop type 0 but current is 1");
    } else {
        bc_set_text(p, &BroadcastPriv::desktop_msg_id, nullptr);
    }
    std::string id = bc_text(p, &BroadcastPriv::desktop_msg_id);
    g_info("[broadcast] recv enter desktop type %d, msgId %s", p->desktop_type.load(),
           id.empty() ? "NULL" : id.c_str());
}

void cmd_teacher_custom(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    std::vector<uint8_t> msg = custom_msg(BROADCAST_MSG_TEACHER_CUSTOM, params, "teacher_handle_teacher_custom_msg");
    if (msg.empty())
        return;
    // The custom messages are the commands here that report a refused send to the front end. Since
    // bc_send_to_students returns 0 once one student was reached, the report comes when the send
    // failed for each of them.
    const int r = bc_send_to_students(p, msg, 0);
    if (r != 0)
        tavro_classroom_notify_send_refused(p->context, "broadcast_ctrl_msg", "teacher_custom_msg", r, msg.size());
}

void cmd_student_custom(TavroBroadcast *, BroadcastPriv *p, cJSON *params)
{
    std::vector<uint8_t> msg = custom_msg(BROADCAST_MSG_STUDENT_CUSTOM, params, "student_handle_student_custom_msg");
    if (msg.empty())
        return;
    // The student's counterpart goes to a single receiver, so a missing connection to the teacher
    // is reported back at once.
    const int r = bc_send_to_teacher(p, msg);
    if (r != 0)
        tavro_classroom_notify_send_refused(p->context, "broadcast_ctrl_msg", "student_custom_msg", r, msg.size());
}

void cmd_query_reinstall_state(TavroBroadcast *, BroadcastPriv *p, cJSON *)
{
    int state;
    {
        // The state is copied under the lock and the notification made after it, so the front end
        // call does not run with reinstall_lock held.
        std::lock_guard<std::mutex> guard(p->reinstall_lock);
        state = p->reinstall_state;
    }
    g_info("[broadcast] send electron reinstall state %d", state);
    tavro_notify_image_reinstall_state(p->context, state);
}

// Dispatch table searched from the top for an exact, case-sensitive name. A new command needs a
// row here, and its handler must cope with null params.
const struct {
    const char *name;
    Handler handler;
} kCommands[] = {
    {"broadcast_start", cmd_start},
    {"broadcast_start_new", handle_start_new},
    {"broadcast_stop", cmd_stop},
    {"broadcast_stop_new", cmd_stop_new},
    {"broadcast_role", cmd_role},
    {"media_data_resend", cmd_media_resend},
    {"broadcast_shutdown", cmd_shutdown},
    {"broadcast_shutdown_velmora", cmd_shutdown_velmora},
    {"broadcast_audio_start", cmd_audio_start},
    {"broadcast_audio_stop", cmd_audio_stop},
    {"broadcast_screen_size", cmd_screen_size},
    {"query_student_infos", cmd_query_student_infos},
    {"student_presentation_start", cmd_presentation_start},
    {"student_presentation_stop", cmd_presentation_stop},
    {"mouse_info", cmd_mouse_info},
    {"keyboard_info", cmd_keyboard_info},
    {"teacher_screen_size", cmd_teacher_screen_size},
    {"start_save_video", cmd_start_save},
    {"stop_save_video", cmd_stop_save},
    {"select_image", cmd_select_image},
    {"image_not_available", cmd_image_not_available},
    {"student_turn_on", cmd_turn_on},
    {"vm_ip_change", cmd_vm_ip_change},
    {"enter_desktop_type", cmd_desktop_type},
    {"teacher_custom_msg", cmd_teacher_custom},
    {"student_custom_msg", cmd_student_custom},
    {"query_reinstall_state", cmd_query_reinstall_state},
};

} // namespace

// Entry point for the front end's commands: it picks the handler by "msg_name" and runs it on the
// calling thread. The message is not freed here and stays the caller's, so the handlers copy
// whatever they keep.
void tavro_broadcast_send_ctrl_msg(TavroBroadcast *broadcast, cJSON *message)
{
    if (broadcast == nullptr || message == nullptr) {
        g_warning("[broadcast] send_ctrl_msg context or param pointer is NULL");
        return;
    }
    if (!TAVRO_IS_BROADCAST(broadcast) || broadcast->priv == nullptr) {
        g_warning("[broadcast] send_ctrl_msg obj check failed or priv is NULL");
        return;
    }
    const char *name = json_text(message, "msg_name");
    // An empty name matches no row, so a message without a name ends at the warning below and
    // strcmp never sees a null pointer.
    if (name == nullptr)
        name = "";
    cJSON *params = cJSON_GetObjectItemCaseSensitive(message, "params");
    // Anything other than an object is passed on as null, which the JSON helpers read as having no
    // keys.
    if (!cJSON_IsObject(params))
        params = nullptr;
    for (const auto &c : kCommands) {
        if (strcmp(c.name, name) == 0) {
            c.handler(broadcast, broadcast->priv, params);
            return;
        }
    }
    g_warning("[broadcast] unkonwn ctrl msg: %s", name);
}

void tavro_broadcast_playback_set_device_id_and_stream_type(TavroBroadcast *broadcast, int audio_id, int device_id,
                                                            int stream_type, int first_start)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(broadcast);
    if (p == nullptr) {
        g_warning("[broadcast] %s obj check failed", "tavro_broadcast_playback_set_device_id_and_stream_type");
        return;
    }
    g_info("[broadcast] set playback audio id %d, device id %d, stream type %d, first start %d", audio_id, device_id,
           stream_type, first_start);
    // Id 0 addresses the player for playback data and id 1 the one for recorded data; other ids do
    // nothing. Each player has its own lock, held during the call so that code taking the same
    // lock cannot release the player meanwhile. A player that does not exist yet is skipped.
    if (audio_id == 0) {
        std::lock_guard<std::mutex> guard(p->playback_data_lock);
        if (p->playback_data_player != nullptr)
            tavro_audio_playback_set_device_id_and_stream_type(p->playback_data_player, device_id, stream_type,
                                                               first_start);
    } else if (audio_id == 1) {
        std::lock_guard<std::mutex> guard(p->audio_lock);
        if (p->record_data_player != nullptr)
            tavro_audio_playback_set_device_id_and_stream_type(p->record_data_player, device_id, stream_type,
                                                               first_start);
    }
}

void tavro_broadcast_record_set_device_id(TavroBroadcast *broadcast, int audio_id, int device_id, int first_start)
{
    BroadcastPriv *p = tavro_broadcast_checked_priv(broadcast);
    // Recording knows just the id 0. The lock is held across the call so that the pipeline cannot
    // be torn down under it. A bad object, another id and a missing pipeline all end at the log
    // line below.
    if (p != nullptr && audio_id == 0) {
        std::lock_guard<std::mutex> guard(p->record_lock);
        if (p->record_pipeline != nullptr) {
            g_info("[broadcast] set record audio id %d, device id %d, first start %d", audio_id, device_id,
                   first_start);
            tavro_audio_record_set_device_id(p->record_pipeline, device_id, first_start);
            return;
        }
    }
    g_info("[broadcast] not set record device id because object is NULL");
}
