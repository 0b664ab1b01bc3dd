/*
 * Keeps up to two classroom containers on a session as GObject data, one under each family's key,
 * and passes calls on to them. A public function picks its family and leaves the work to a shared
 * helper in the unnamed namespace. Setup calls go through obtain, which creates a missing
 * container; removal, sending and queries use what is there and create nothing. Both lookups take
 * a reference under g_containers_lock, then the helper works on the container with the lock
 * released and drops the reference at the end. That way a container detached meanwhile by another
 * thread is not finalised under a running call.
 */
#include "tavro-session-classrooms.h"

#include <mutex>

namespace {

/* One family of pass-through operations: where the container is kept on
 * the session and the texts it logs. */
struct Family {
    // Must differ between families: the key alone keeps their containers apart on the same
    // session.
    const char *key;
    const char *not_found;
    const char *nothing_to_destroy;
};

const Family kElectronic = {"tavro-electronic-classrooms", "[eclassrooms] can't found eclassrooms!",
                            "No eclassroom need destroy, return."};
const Family kPrebuilt = {"tavro-prebuilt-eclassroom",
                          "[prebuilt_eclassroom] can't found prebuilt_eclassroom!",
                          "No prebuilt_eclassroom need destroy, return."};

// One lock for both families and all sessions. It covers the lookup, the store and the taking of a
// reference, not the work done on the container afterwards. It is not recursive, so nothing run
// under it may call back into a function here that takes it.
std::mutex g_containers_lock; /* find-or-create and forget */

// Call with g_containers_lock held. The pointer is borrowed, and null when nothing is stored under
// the key; the cast checks no type, so only containers may be stored there.
TavroElectronicClassrooms *get(TavroSession *session, const Family &f)
{
    return static_cast<TavroElectronicClassrooms *>(g_object_get_data(G_OBJECT(session), f.key));
}

void set(TavroSession *session, const Family &f, TavroElectronicClassrooms *classrooms)
{
    // No destroy function is registered: storing takes no reference, and replacing or clearing the
    // entry does not release the container that was there. Null removes the entry.
    g_object_set_data(G_OBJECT(session), f.key, classrooms);
}

/* The container, created when missing; referenced for the caller. */
TavroElectronicClassrooms *obtain(TavroSession *session, const Family &f)
{
    // Held from the lookup to the store. If it were released in between, two threads could both
    // find nothing and each create a container, and the second store would hide the first along
    // with its tool boxes.
    std::lock_guard<std::mutex> guard(g_containers_lock);
    TavroElectronicClassrooms *c = get(session, f);
    if (c == nullptr) {
        // Runs with the lock held, so the constructor must not reach back into this session's
        // container functions.
        c = tavro_electronic_classrooms_new(session);
        set(session, f, c);
    }
    // The reference is taken before the guard unlocks, so the container cannot be detached and
    // finalised between the lookup and the caller's use. The caller drops just this extra
    // reference.
    return TAVRO_ELECTRONIC_CLASSROOMS(g_object_ref(c));
}

/* The container if there is one, referenced for the caller. */
TavroElectronicClassrooms *peek(TavroSession *session, const Family &f)
{
    // Lookup and reference form one step against destroy_container, which clears the entry under
    // the same lock.
    std::lock_guard<std::mutex> guard(g_containers_lock);
    TavroElectronicClassrooms *c = get(session, f);
    return c != nullptr ? TAVRO_ELECTRONIC_CLASSROOMS(g_object_ref(c)) : nullptr;
}

// The first box added brings the container into being. Callers without callbacks or a message
// index get the defaults, null and -1, which are handed to the container unchanged. The id
// returned is the container's own answer.
int add_tool_box(TavroSession *session, const Family &f, TavroToolBoxDataFunc data_cb, gpointer user_data,
                 gchar *host, int port, int network_type, const TavroToolBoxCallbacks *callbacks = nullptr,
                 int msg_index = -1)
{
    TavroElectronicClassrooms *c = obtain(session, f);
    int id = tavro_electronic_classrooms_add_tool_box_with_callbacks(c, data_cb, user_data, host, port, network_type,
                                                                     callbacks, msg_index);
    g_object_unref(c);
    return id;
}

// The 0 returned is fixed: it carries no outcome from the container.
int register_msg_type(TavroSession *session, const Family &f, int index, int box_id)
{
    TavroElectronicClassrooms *c = obtain(session, f);
    tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(c, index, box_id);
    g_object_unref(c);
    return 0;
}

// Uses obtain, so a call made before any box was added still creates a container.
void set_callbacks(TavroSession *session, const Family &f, int box_id, TavroToolBoxPeerFunc new_client,
                   TavroToolBoxPeerFunc connected, TavroToolBoxConnFunc connect_failed,
                   TavroToolBoxWriteDoneFunc write_done, TavroToolBoxConnFunc error,
                   TavroToolBoxConnFunc closed)
{
    TavroElectronicClassrooms *c = obtain(session, f);
    tavro_electronic_classrooms_set_tool_box_callbacks(c, box_id, new_client, connected,
                                                       connect_failed, write_done, error, closed);
    g_object_unref(c);
}

void set_split_flag(TavroSession *session, const Family &f, int box_id, int flag)
{
    TavroElectronicClassrooms *c = obtain(session, f);
    tavro_electronic_classrooms_set_split_udp_data_flag(c, box_id, flag);
    g_object_unref(c);
}

// Looks without creating, since a new container would have no box to remove. A missing container
// gives a warning and 0. Only the box is taken out here; the container stays on the session until
// destroy_container.
int destroy_tool_box(TavroSession *session, const Family &f, int box_id)
{
    TavroElectronicClassrooms *c = peek(session, f);
    if (c == nullptr) {
        g_warning("%s", f.not_found);
        return 0;
    }
    int r = tavro_electronic_classrooms_destroy_tunnel_tool_box(c, box_id);
    g_object_unref(c);
    return r;
}

// Detaches first, destroys second. Of two threads calling at once, one gets the pointer and the
// other finds null and just logs. A later setup call creates a new container, which knows nothing
// of the old one's boxes.
void destroy_container(TavroSession *session, const Family &f)
{
    TavroElectronicClassrooms *c;
    {
        std::lock_guard<std::mutex> guard(g_containers_lock);
        c = get(session, f);
        set(session, f, nullptr);
    }
    if (c == nullptr) {
        g_info("%s", f.nothing_to_destroy);
        return;
    }
    // Outside the lock, so the teardown may take its time or call functions here without deadlock.
    // Calls already under way hold their own references.
    tavro_electronic_classrooms_destroy(c);
}

int send_data(TavroSession *session, const Family &f, const void *data, gsize size, int index)
{
    TavroElectronicClassrooms *c = peek(session, f);
    int r = tavro_electronic_classrooms_send_data(c, index, data, size);
    // Without a container c is null and the result above is the callee's answer to that. The check
    // is needed because g_object_unref accepts only a real object.
    if (c != nullptr)
        g_object_unref(c);
    return r;
}

// Like send_data, with a target connection passed along. Note that the container takes the index
// before the data, while the functions here take it after the size.
int send_to_tool_box(TavroSession *session, const Family &f, const void *data, gsize size,
                     int index, guint32 target)
{
    TavroElectronicClassrooms *c = peek(session, f);
    int r = tavro_electronic_classrooms_send_tcp_data(c, index, data, size, target);
    if (c != nullptr)
        g_object_unref(c);
    return r;
}

} // namespace

gboolean tavro_session_eclassrooms_has_route(TavroSession *session, int index)
{
    TavroElectronicClassrooms *c = peek(session, kElectronic);
    if (c == nullptr)
        return FALSE;
    // Zero counts as a route: a result of 0 gives TRUE, -1 gives FALSE.
    gboolean routed = tavro_electronic_classrooms_get_route(c, index) >= 0;
    g_object_unref(c);
    return routed;
}

gboolean tavro_session_eclassrooms_drop_client(TavroSession *session, int index, guint32 conn_id)
{
    TavroElectronicClassrooms *c = peek(session, kElectronic);
    if (c == nullptr)
        return FALSE;
    gboolean dropped = tavro_electronic_classrooms_drop_client(c, index, conn_id);
    g_object_unref(c);
    return dropped;
}

// Stores the pointer without taking a reference and without releasing a container already there;
// null detaches it.
void tavro_session_set_electronic_classrooms(TavroSession *session, TavroElectronicClassrooms *c)
{
    std::lock_guard<std::mutex> guard(g_containers_lock);
    set(session, kElectronic, c);
}

TavroElectronicClassrooms *tavro_session_get_electronic_classrooms(TavroSession *session)
{
    std::lock_guard<std::mutex> guard(g_containers_lock);
    // Borrowed, unlike the result of obtain or peek: the caller must not unref it. The lock covers
    // the lookup alone, so the caller has to make sure the container is not destroyed while the
    // pointer is in use.
    return get(session, kElectronic);
}

void tavro_session_set_prebuilt_eclassroom(TavroSession *session, TavroElectronicClassrooms *c)
{
    std::lock_guard<std::mutex> guard(g_containers_lock);
    set(session, kPrebuilt, c);
}

TavroElectronicClassrooms *tavro_session_get_prebuilt_eclassroom(TavroSession *session)
{
    std::lock_guard<std::mutex> guard(g_containers_lock);
    return get(session, kPrebuilt);
}

// The reserved argument is ignored; the box starts with null callbacks and message index -1.
int tavro_session_eclassrooms_add_tool_box(TavroSession *session, TavroToolBoxDataFunc data_cb,
                                           gpointer reserved, gpointer user_data, gchar *host,
                                           int port, int network_type)
{
    (void)reserved;
    return add_tool_box(session, kElectronic, data_cb, user_data, host, port, network_type);
}

int tavro_session_eclassrooms_add_tool_box_with_callbacks(TavroSession *session, TavroToolBoxDataFunc data_cb,
                                                          gpointer user_data, gchar *host, int port,
                                                          int network_type, const TavroToolBoxCallbacks *callbacks,
                                                          int msg_index)
{
    return add_tool_box(session, kElectronic, data_cb, user_data, host, port, network_type, callbacks, msg_index);
}

int tavro_session_eclassrooms_register_msg_type(TavroSession *session, int index, int box_id)
{
    return register_msg_type(session, kElectronic, index, box_id);
}

void tavro_session_eclassrooms_set_callbacks(TavroSession *session, int box_id,
                                             TavroToolBoxPeerFunc new_client,
                                             TavroToolBoxPeerFunc connected,
                                             TavroToolBoxConnFunc connect_failed,
                                             TavroToolBoxWriteDoneFunc write_done,
                                             TavroToolBoxConnFunc error, TavroToolBoxConnFunc closed)
{
    set_callbacks(session, kElectronic, box_id, new_client, connected, connect_failed, write_done,
                  error, closed);
}

void tavro_session_eclassrooms_set_split_udp_data_flag(TavroSession *session, int box_id, int flag)
{
    set_split_flag(session, kElectronic, box_id, flag);
}

int tavro_session_eclassrooms_destroy_tool_box(TavroSession *session, int box_id)
{
    return destroy_tool_box(session, kElectronic, box_id);
}

void tavro_session_destroy_eclassrooms(TavroSession *session)
{
    destroy_container(session, kElectronic);
}

// The last argument is unnamed and ignored; the prebuilt counterpart does not have it.
int tavro_session_eclassrooms_send_data(TavroSession *session, const void *data, gsize size,
                                        int index, int)
{
    return send_data(session, kElectronic, data, size, index);
}

int tavro_session_eclassrooms_send_to_tool_box(TavroSession *session, const void *data, gsize size,
                                               int index, guint32 target_conn_id)
{
    return send_to_tool_box(session, kElectronic, data, size, index, target_conn_id);
}

// The id belongs with the other prebuilt functions: the electronic ones look it up in the
// container under their own key.
int tavro_session_prebuilt_eclassroom_add_tool_box(TavroSession *session,
                                                   TavroToolBoxDataFunc data_cb, gpointer reserved,
                                                   gpointer user_data, gchar *host, int port,
                                                   int network_type)
{
    (void)reserved;
    return add_tool_box(session, kPrebuilt, data_cb, user_data, host, port, network_type);
}

int tavro_session_prebuilt_eclassroom_add_tool_box_with_callbacks(TavroSession *session,
                                                                  TavroToolBoxDataFunc data_cb, gpointer user_data,
                                                                  gchar *host, int port, int network_type,
                                                                  const TavroToolBoxCallbacks *callbacks,
                                                                  int msg_index)
{
    return add_tool_box(session, kPrebuilt, data_cb, user_data, host, port, network_type, callbacks, msg_index);
}

int tavro_session_prebuilt_eclassroom_register_msg_type(TavroSession *session, int index, int box_id)
{
    return register_msg_type(session, kPrebuilt, index, box_id);
}

void tavro_session_prebuilt_eclassroom_set_callbacks(
    TavroSession *session, int box_id, TavroToolBoxPeerFunc new_client,
    TavroToolBoxPeerFunc connected, TavroToolBoxConnFunc connect_failed,
    TavroToolBoxWriteDoneFunc write_done, TavroToolBoxConnFunc error, TavroToolBoxConnFunc closed)
{
    set_callbacks(session, kPrebuilt, box_id, new_client, connected, connect_failed, write_done,
                  error, closed);
}

void tavro_session_prebuilt_eclassroom_set_split_udp_data_flag(TavroSession *session, int box_id,
                                                               int flag)
{
    set_split_flag(session, kPrebuilt, box_id, flag);
}

int tavro_session_prebuilt_eclassroom_destroy_tool_box(TavroSession *session, int box_id)
{
    return destroy_tool_box(session, kPrebuilt, box_id);
}

// Clears only the prebuilt key; the electronic container on the same session stays.
void tavro_session_destroy_prebuilt_eclassroom(TavroSession *session)
{
    destroy_container(session, kPrebuilt);
}

int tavro_session_prebuilt_eclassroom_send_data(TavroSession *session, const void *data, gsize size,
                                                int index)
{
    return send_data(session, kPrebuilt, data, size, index);
}

int tavro_session_prebuilt_eclassroom_send_to_tool_box(TavroSession *session, const void *data,
                                                       gsize size, int index,
                                                       guint32 target_conn_id)
{
    return send_to_tool_box(session, kPrebuilt, data, size, index, target_conn_id);
}
