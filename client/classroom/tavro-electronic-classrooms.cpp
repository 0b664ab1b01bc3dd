/*
 * Keeps a container's tunnel tool boxes in a list, with a table from message type index to box id,
 * and sends data by resolving an index to its box. Adding a box creates it with its forwarding,
 * lists it, optionally routes an index to it and only then starts its network. A send goes from
 * index to id to box, takes a reference and uses the box after the lock is released. Destroying a
 * box marks it closing, takes it off the list and out of the table under the lock, and closes its
 * network afterwards.
 */
#include "tavro-electronic-classrooms.h"

#include <mutex>

struct _TavroElectronicClassrooms {
    GObject parent_instance;
    // An own reference, taken by g_value_dup_object and released in finalize.
    TavroSession *session;
    // Held by pointer because GObject hands out zeroed memory and runs no C++ constructors: init
    // creates the mutex and finalize deletes it.
    std::mutex *lock; /* guards the three fields below */
    // Box id for each message type index, -1 for no route. Several indexes may hold the same id.
    int msg_type_use_box[TAVRO_ECLASSROOMS_MSG_TYPES];
    GList *tool_boxes; /* newest first; one reference each */
    // Borrowed shortcut to the box last looked up or registered, without a reference. It has to be
    // cleared when its box leaves the list, or route_box would read a freed object.
    TavroTunnelToolBox *last_box;
};

G_DEFINE_TYPE(TavroElectronicClassrooms, tavro_electronic_classrooms, G_TYPE_OBJECT)

namespace {

// GObject reserves property id 0, so the real ids start at 1.
enum { PROP_0, PROP_SESSION };

struct NetworkRoute {
    int network_type;
    int forward_type;
    int sub_type;
};

// Splits a public network type into a forwarding kind and a role within that kind:
// NETWORK_TYPE_UDP_SEND, for instance, becomes FORWARD_TYPE_UDP with FORWARD_UDP_SEND. A new
// network type needs a row here, or adding a box of that type is refused.
const NetworkRoute kNetworkRoutes[] = {
    {NETWORK_TYPE_TCP_LISTEN, FORWARD_TYPE_TCP, FORWARD_TCP_LISTEN},
    {NETWORK_TYPE_TCP_CONNECT, FORWARD_TYPE_TCP, FORWARD_TCP_CONNECT},
    {NETWORK_TYPE_UDP_RECV, FORWARD_TYPE_UDP, FORWARD_UDP_RECV},
    {NETWORK_TYPE_UDP_SEND, FORWARD_TYPE_UDP, FORWARD_UDP_SEND},
    {NETWORK_TYPE_MULTICAST_RECV, FORWARD_TYPE_MULTICAST, FORWARD_MULTICAST_RECV},
    {NETWORK_TYPE_MULTICAST_SEND, FORWARD_TYPE_MULTICAST, FORWARD_MULTICAST_SEND},
    {NETWORK_TYPE_BROADCAST_RECV, FORWARD_TYPE_BROADCAST, FORWARD_BROADCAST_RECV},
    {NETWORK_TYPE_BROADCAST_SEND, FORWARD_TYPE_BROADCAST, FORWARD_BROADCAST_SEND},
};

// The result points into the static table and is not to be freed. nullptr means an unknown type,
// which the add turns into -1 before it creates a box.
const NetworkRoute *route_of(int network_type)
{
    for (const NetworkRoute &r : kNetworkRoutes) {
        if (r.network_type == network_type)
            return &r;
    }
    return nullptr;
}

/* Lock held. */
TavroTunnelToolBox *find_by_box_id(TavroElectronicClassrooms *c, gint64 box_id)
{
    // -1 is the table's value for no route, so a negative id ends the search before the list is
    // walked.
    if (box_id < 0)
        return nullptr;
    for (GList *l = c->tool_boxes; l != nullptr; l = l->next) {
        auto *box = TAVRO_TUNNEL_TOOL_BOX(l->data);
        if (tavro_tunnel_tool_box_get_box_id(box) == box_id) {
            g_debug("[eclassrooms] %s %d tool_box_id toolbox:%d conn:%d", __func__, __LINE__,
                    (int)tavro_tunnel_tool_box_get_box_id(box),
                    (int)tavro_tunnel_tool_box_get_conn_id(box));
            return box;
        }
    }
    return nullptr;
}

/* Lock held: every route to box_id back to -1; the count removed. */
int reset_routes(TavroElectronicClassrooms *c, int box_id)
{
    int removed = 0;
    // One box can serve several indexes, so the scan does not stop at the first hit: with entries
    // 13 and 14 both holding id 7 it clears both and returns 2.
    for (int i = 0; i < TAVRO_ECLASSROOMS_MSG_TYPES; i++) {
        if (c->msg_type_use_box[i] == box_id) {
            c->msg_type_use_box[i] = -1;
            g_info("[eclassrooms] %s %d msg_type_use_box[%d]= %d",
                   "tavro_electronic_classrooms_reset_array_2_tunnel_tool_box", __LINE__, i, -1);
            removed++;
        }
    }
    // The cached box may be the one just unrouted. Dropping the cache costs the next send no more
    // than a walk through the list.
    if (removed > 0)
        c->last_box = nullptr;
    return removed;
}

/* The box routed for a send, with a reference for the caller; nullptr
 * when there is none (logged). */
TavroTunnelToolBox *route_box(TavroElectronicClassrooms *c, int index)
{
    // Lookup and g_object_ref happen under one hold of the lock. Between them a destroy on another
    // thread could otherwise release the list's reference and free the box.
    std::lock_guard<std::mutex> guard(*c->lock);
    int id = c->msg_type_use_box[index];
    TavroTunnelToolBox *box = nullptr;
    // The cached box counts only when its id equals the routed one: with box 3 cached and a route
    // to box 5, the list is searched and box 5 becomes the cached one.
    if (id >= 0 && c->last_box != nullptr && (int)tavro_tunnel_tool_box_get_box_id(c->last_box) == id)
        box = c->last_box;
    else
        box = find_by_box_id(c, id);
    if (box == nullptr) {
        g_info("classrooms find id:%d tool_box NULL", id);
        return nullptr;
    }
    c->last_box = box;
    return TAVRO_TUNNEL_TOOL_BOX(g_object_ref(box));
}

/* The start of both sends: -1 for a missing container or data; otherwise
 * 0, with the routed box (referenced) in *box, or nullptr when nothing is
 * to be sent (no route, an index outside the table, a closing box). */
int send_lookup(TavroElectronicClassrooms *c, int index, const void *data, TavroTunnelToolBox **box)
{
    *box = nullptr;
    if (c == nullptr || data == nullptr) {
        g_warning("classrooms: %p, data: %p, NULL return!!!", (void *)c, data);
        return -1;
    }
    // The range check has to come before route_box, which uses the index on the table unchecked.
    if (index < 0 || index >= TAVRO_ECLASSROOMS_MSG_TYPES)
        return 0;
    TavroTunnelToolBox *found = route_box(c, index);
    if (found != nullptr && tavro_tunnel_tool_box_is_closing(found)) {
        // route_box added a reference. The caller is given nullptr and will not release it, so it
        // must be dropped here.
        g_object_unref(found);
        found = nullptr;
    }
    *box = found;
    return 0;
}

/* The box with that id, referenced for the caller, or nullptr. */
TavroTunnelToolBox *ref_box(TavroElectronicClassrooms *c, int box_id)
{
    // The reference is taken before the lock goes, so the box outlives a concurrent destroy while
    // the caller works on it.
    std::lock_guard<std::mutex> guard(*c->lock);
    TavroTunnelToolBox *box = find_by_box_id(c, box_id);
    return box != nullptr ? TAVRO_TUNNEL_TOOL_BOX(g_object_ref(box)) : nullptr;
}

} // namespace

static void tavro_electronic_classrooms_init(TavroElectronicClassrooms *c)
{
    c->lock = new std::mutex();
    // GObject zeroes the instance, and the lookups accept 0 as a box id, so the entries must
    // become -1 before the first lookup.
    for (int &entry : c->msg_type_use_box)
        entry = -1;
}

static void tavro_electronic_classrooms_finalize(GObject *object)
{
    auto *c = TAVRO_ELECTRONIC_CLASSROOMS(object);
    // After tavro_electronic_classrooms_destroy the list is empty and this does nothing. A
    // container dropped by a plain unref releases its boxes here.
    g_list_free_full(c->tool_boxes, g_object_unref);
    g_clear_object(&c->session);
    delete c->lock;
    // The parent's finalize has to be called, and last, once this class has let go of its own
    // fields.
    G_OBJECT_CLASS(tavro_electronic_classrooms_parent_class)->finalize(object);
}

static void tavro_electronic_classrooms_set_property(GObject *object, guint id, const GValue *value,
                                                     GParamSpec *pspec)
{
    // The property is construct-only, so this runs once per object and there is no earlier session
    // to release.
    if (id == PROP_SESSION)
        TAVRO_ELECTRONIC_CLASSROOMS(object)->session = TAVRO_SESSION(g_value_dup_object(value));
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void tavro_electronic_classrooms_get_property(GObject *object, guint id, GValue *value,
                                                     GParamSpec *pspec)
{
    if (id == PROP_SESSION)
        g_value_set_object(value, TAVRO_ELECTRONIC_CLASSROOMS(object)->session);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

static void tavro_electronic_classrooms_class_init(TavroElectronicClassroomsClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->finalize = tavro_electronic_classrooms_finalize;
    object_class->set_property = tavro_electronic_classrooms_set_property;
    object_class->get_property = tavro_electronic_classrooms_get_property;
    // G_PARAM_CONSTRUCT_ONLY fixes the session for the container's lifetime, which is why the add
    // can read it without the lock.
    g_object_class_install_property(
        object_class, PROP_SESSION,
        g_param_spec_object("tavro-session", "Tavro session", "Tavro session", TAVRO_TYPE_SESSION,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                                     G_PARAM_STATIC_STRINGS)));
}

TavroElectronicClassrooms *tavro_electronic_classrooms_new(TavroSession *session)
{
    auto *c = TAVRO_ELECTRONIC_CLASSROOMS(
        g_object_new(TAVRO_TYPE_ELECTRONIC_CLASSROOMS, "tavro-session", session, NULL));
    g_info("[eclassrooms] %s %d", __func__, __LINE__);
    return c;
}

int tavro_electronic_classrooms_add_new_tunnel_tool_box(TavroElectronicClassrooms *classrooms,
                                                        TavroToolBoxDataFunc data_cb, gpointer,
                                                        gpointer user_data, gchar *host, int port,
                                                        int, int network_type)
{
    // The unnamed parameters are ignored. The network starts with no event callbacks and no route,
    // so the caller has to register an index with the returned id before a send by index can reach
    // the box.
    return tavro_electronic_classrooms_add_tool_box_with_callbacks(classrooms, data_cb, user_data, host, port,
                                                                   network_type, nullptr, -1);
}

int tavro_electronic_classrooms_add_tool_box_with_callbacks(TavroElectronicClassrooms *classrooms,
                                                            TavroToolBoxDataFunc data_cb, gpointer user_data,
                                                            gchar *host, int port, int network_type,
                                                            const TavroToolBoxCallbacks *callbacks, int msg_index)
{
    const NetworkRoute *route = route_of(network_type);
    if (classrooms == nullptr || route == nullptr) {
        g_warning("[eclassrooms] %s %d base_network NULL", __func__, __LINE__);
        // host belongs to this function from the call on, so the refusal has to free it as well.
        // On the other path it goes to the box in the attach call.
        g_free(host);
        return -1;
    }
    TavroTunnelToolBox *box = tavro_tunnel_tool_box_new(classrooms->session, network_type);
    TavroBaseNetworkForwarding *forwarding =
        tavro_network_forwarding_new(route->forward_type, route->sub_type);
    tavro_tunnel_tool_box_attach(box, data_cb, user_data, host, port, classrooms, forwarding);
    if (callbacks != nullptr)
        tavro_tunnel_tool_box_set_callbacks(box, callbacks->new_client, callbacks->connected,
                                            callbacks->connect_failed, callbacks->write_done, callbacks->error,
                                            callbacks->closed);
    int id = static_cast<int>(tavro_tunnel_tool_box_get_box_id(box));
    /* The box is listed before its network starts: a connect that fails at
     * once destroys the box through the container, which must find it. */
    {
        // The braces end the lock before the registration below, which locks the same
        // non-recursive mutex, and before the network start, whose callbacks may come back into
        // the container. g_list_prepend adds no reference: the one from tavro_tunnel_tool_box_new
        // becomes the list's.
        std::lock_guard<std::mutex> guard(*classrooms->lock);
        classrooms->tool_boxes = g_list_prepend(classrooms->tool_boxes, box);
    }
    if (msg_index >= 0)
        tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(classrooms, msg_index, id);
    g_object_ref(box); /* a failed connect may take the list's one meanwhile */
    tavro_tunnel_tool_box_setup_network(box, forwarding, route->sub_type);
    g_object_unref(box);
    // The id is returned even when the connect failed at once and the box is already gone; later
    // calls with that id simply find no box.
    return id;
}

int tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(
    TavroElectronicClassrooms *classrooms, int index, int box_id)
{
    if (classrooms == nullptr || index < 0 || index >= TAVRO_ECLASSROOMS_MSG_TYPES || box_id < 0)
        return -1;
    std::lock_guard<std::mutex> guard(*classrooms->lock);
    g_info("[eclassrooms] %s %d msg_type_use_box[%d]= %d", __func__, __LINE__, index, box_id);
    // Registering an index again replaces its route. The box it pointed to before stays in the
    // list, and its other routes stay as they are.
    classrooms->msg_type_use_box[index] = box_id;
    TavroTunnelToolBox *box = find_by_box_id(classrooms, box_id);
    if (box == nullptr) {
        g_warning("[eclassrooms] %s %d msg_type_use_box[%d]= error!!! not found %d ", __func__,
                  __LINE__, index, box_id);
        return -1;
    }
    // Caching the box here saves the first send on this index the walk through the list.
    classrooms->last_box = box;
    return 0;
}

int tavro_electronic_classrooms_reset_array_2_tunnel_tool_box(TavroElectronicClassrooms *classrooms,
                                                              int box_id)
{
    if (classrooms == nullptr || box_id < 0)
        return -1;
    std::lock_guard<std::mutex> guard(*classrooms->lock);
    // Only the routes go: the box stays listed and its network open. The result is the number of
    // entries cleared, so 0 means that the box had no route.
    return reset_routes(classrooms, box_id);
}

TavroTunnelToolBox *electronic_classrooms_from_box_id_get_tool_box(TavroElectronicClassrooms *classrooms,
                                                                   gint64 box_id)
{
    if (classrooms == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(*classrooms->lock);
    return find_by_box_id(classrooms, box_id);
}

TavroTunnelToolBox *electronic_classrooms_from_conn_id_get_tool_box(TavroElectronicClassrooms *classrooms,
                                                                    gint64 conn_id)
{
    // Refused up front, so that a negative argument cannot match a box that itself reports a
    // negative connection id.
    if (classrooms == nullptr || conn_id < 0)
        return nullptr;
    std::lock_guard<std::mutex> guard(*classrooms->lock);
    for (GList *l = classrooms->tool_boxes; l != nullptr; l = l->next) {
        auto *box = TAVRO_TUNNEL_TOOL_BOX(l->data);
        // The list runs from newest to oldest, so the newest box with this connection id wins.
        if (tavro_tunnel_tool_box_get_conn_id(box) == conn_id)
            return box;
    }
    return nullptr;
}

void tavro_electronic_classrooms_set_tool_box_callbacks(
    TavroElectronicClassrooms *classrooms, int box_id, TavroToolBoxPeerFunc new_client,
    TavroToolBoxPeerFunc connected, TavroToolBoxConnFunc connect_failed,
    TavroToolBoxWriteDoneFunc write_done, TavroToolBoxConnFunc error, TavroToolBoxConnFunc closed)
{
    if (classrooms == nullptr) {
        g_warning("classrooms: %p, NULL return!!!", (void *)classrooms);
        return;
    }
    // An unknown or already destroyed id is ignored. Callbacks set here arrive after the network
    // start, so events of a connection that completes at once can be missed; the add variant that
    // takes callbacks avoids this.
    TavroTunnelToolBox *box = ref_box(classrooms, box_id);
    if (box == nullptr)
        return;
    tavro_tunnel_tool_box_set_callbacks(box, new_client, connected, connect_failed, write_done,
                                        error, closed);
    g_object_unref(box);
}

void tavro_electronic_classrooms_set_split_udp_data_flag(TavroElectronicClassrooms *classrooms,
                                                         int box_id, int flag)
{
    if (classrooms == nullptr) {
        g_warning("classrooms: %p, NULL return!!!", (void *)classrooms);
        return;
    }
    TavroTunnelToolBox *box = ref_box(classrooms, box_id);
    if (box == nullptr)
        return;
    // Nonzero makes tavro_electronic_classrooms_send_data pass the buffer to
    // tavro_tunnel_tool_box_send_pieces; with 0 it goes out in one
    // tavro_tunnel_tool_box_send_udp_data call.
    tavro_tunnel_tool_box_set_split_udp_data_flag(box, flag);
    g_object_unref(box);
}

int tavro_electronic_classrooms_send_data(TavroElectronicClassrooms *classrooms, int index,
                                          const void *data, gsize size)
{
    TavroTunnelToolBox *box;
    int r = send_lookup(classrooms, index, data, &box);
    // A null box covers both outcomes of the lookup without a send: r is -1 for a missing argument
    // and 0 when there is nothing to send to.
    if (box == nullptr)
        return r;
    {
        auto *bytes = static_cast<const guint8 *>(data);
        // Tested before the split flag, so data on this index goes out in one call even when its
        // box has the flag set.
        if (index == TAVRO_ECLASSROOMS_WOL_INDEX) {
            g_info("eclassroom   tavro_electronic_classrooms_send_data wol type: %d, size: %zu", index,
                   (size_t)size);
            // The box is handed a heap copy that this function does not free, so the caller may
            // reuse its buffer as soon as the call returns.
            tavro_tunnel_tool_box_send_udp_data(box, static_cast<guint8 *>(g_memdup2(bytes, size)), size);
        } else if (tavro_tunnel_tool_box_get_split_udp_data_flag(box) != 0) {
            tavro_tunnel_tool_box_send_pieces(box, bytes, size);
        } else {
            g_debug("eclassroom  tavro_electronic_classrooms_send_data split_udp_data flag: %d, type: "
                    "%d, size: %zu",
                    0, index, (size_t)size);
            tavro_tunnel_tool_box_send_udp_data(box, static_cast<guint8 *>(g_memdup2(bytes, size)), size);
        }
    }
    g_object_unref(box);
    // 0 regardless of what the box did with the data; the TCP send is the one that hands the box's
    // result back.
    return 0;
}

int tavro_electronic_classrooms_send_tcp_data(TavroElectronicClassrooms *classrooms, int index,
                                              const void *data, gsize size, guint32 target_conn_id)
{
    TavroTunnelToolBox *box;
    int r = send_lookup(classrooms, index, data, &box);
    if (box == nullptr)
        return r;
    r = tavro_tunnel_tool_box_send_tcp_data(box, static_cast<const guint8 *>(data), size, target_conn_id);
    g_object_unref(box);
    return r;
}

gboolean tavro_electronic_classrooms_drop_client(TavroElectronicClassrooms *classrooms, int index, guint32 conn_id)
{
    TavroTunnelToolBox *box;
    // send_lookup refuses null data, so it is given the address of a dummy byte, which is not
    // sent. Its return value can be ignored because box is nullptr in each case without a usable
    // box.
    static const guint8 nothing = 0;
    send_lookup(classrooms, index, &nothing, &box);
    if (box == nullptr)
        return FALSE;
    gboolean dropped = tavro_tunnel_tool_box_drop_client(box, conn_id);
    g_object_unref(box);
    return dropped;
}

void tavro_electronic_classrooms_reset_network_dstaddr(TavroElectronicClassrooms *classrooms,
                                                       int box_id, const char *host, int port)
{
    if (classrooms == nullptr)
        return;
    TavroTunnelToolBox *box = ref_box(classrooms, box_id);
    if (box == nullptr)
        return;
    // Called on the box's own reference with the lock released, so the box may do socket work here
    // without blocking other users of the container.
    tunnel_tool_box_reset_network_dstaddr(box, host, port);
    g_object_unref(box);
}

int tavro_electronic_classrooms_destroy_tunnel_tool_box(TavroElectronicClassrooms *classrooms,
                                                        int box_id)
{
    if (classrooms == nullptr) {
        g_critical("%s: assertion 'eclassroom_pointer != NULL' failed", __func__);
        return -1;
    }
    TavroTunnelToolBox *box;
    {
        std::lock_guard<std::mutex> guard(*classrooms->lock);
        box = find_by_box_id(classrooms, box_id);
        // An unknown id counts as done. Of two callers destroying the same box, the second finds
        // it off the list and returns here, so the network is closed once and the list's reference
        // is released once.
        if (box == nullptr)
            return 0;
        // A sender that picked up the box just before it left the list sees this mark in
        // send_lookup and sends nothing.
        tavro_tunnel_tool_box_set_closing(box);
        tavro_base_network_forwarding_set_state(tavro_tunnel_tool_box_get_forwarding(box),
                                                FORWARD_SOCKET_STATE_DEAD);
        g_info("[eclassrooms]a %s %d g_list_remove %d tool_box ", __func__, __LINE__,
               g_list_length(classrooms->tool_boxes));
        // g_list_remove drops the link but not the reference, so box stays valid for the close
        // below.
        classrooms->tool_boxes = g_list_remove(classrooms->tool_boxes, box);
        g_info("[eclassrooms]b %s %d g_list_remove %d tool_box ", __func__, __LINE__,
               g_list_length(classrooms->tool_boxes));
        reset_routes(classrooms, box_id);
        // reset_routes clears the cache only if it found a route. Clearing it here as well keeps
        // last_box from pointing at a box that is no longer listed.
        classrooms->last_box = nullptr;
    }
    /* The list's reference goes with the close, outside the lock. */
    tunnel_tool_box_close_network(box);
    return 0;
}

void tavro_electronic_classrooms_destroy(TavroElectronicClassrooms *classrooms)
{
    if (classrooms == nullptr) {
        g_warning("[eclassrooms] tavro_electronic_classrooms_destroy classrooms NULL, return");
        return;
    }
    GList *boxes;
    {
        std::lock_guard<std::mutex> guard(*classrooms->lock);
        // Moving the whole list out in one step leaves the container empty for other threads. The
        // boxes can then be closed without the lock, and a callback that re-enters the container
        // finds no box instead of a deadlock.
        boxes = classrooms->tool_boxes;
        classrooms->tool_boxes = nullptr;
        if (boxes != nullptr) {
            g_info("[eclassrooms] tunnel_tool_boxes length %d", g_list_length(boxes));
            for (int &entry : classrooms->msg_type_use_box)
                entry = -1;
        } else {
            g_info("[eclassrooms] tavro_electronic_classrooms_destroy tunnel_tool_boxes length 0, "
                   "return");
        }
        classrooms->last_box = nullptr;
    }
    /* The oldest box first. */
    for (GList *l = g_list_last(boxes); l != nullptr; l = l->prev) {
        auto *box = TAVRO_TUNNEL_TOOL_BOX(l->data);
        tavro_tunnel_tool_box_set_closing(box);
        tunnel_tool_box_close_network(box);
    }
    // Frees just the list cells: each box's reference went with its tunnel_tool_box_close_network
    // call.
    g_list_free(boxes);
    // Gives up the caller's reference, so the caller must not use the pointer afterwards. The
    // object itself lives on while someone else holds a reference.
    g_object_unref(classrooms);
}

int tavro_electronic_classrooms_get_route(TavroElectronicClassrooms *classrooms, int index)
{
    if (classrooms == nullptr || index < 0 || index >= TAVRO_ECLASSROOMS_MSG_TYPES)
        return -1;
    std::lock_guard<std::mutex> guard(*classrooms->lock);
    return classrooms->msg_type_use_box[index];
}

guint tavro_electronic_classrooms_box_count(TavroElectronicClassrooms *classrooms)
{
    if (classrooms == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(*classrooms->lock);
    // g_list_length follows the links one by one, so it needs the lock against a concurrent add or
    // destroy.
    return g_list_length(classrooms->tool_boxes);
}
