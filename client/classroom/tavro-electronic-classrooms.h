/* A classroom container: the tunnel tool boxes of one classroom and the
 * table that routes 25 message type indexes (0 to 24) to them.
 *
 * Threads: every operation may be called from any thread (the JS thread,
 * the library's GLib main thread and the session loop thread all do). One
 * mutex per container guards the box list, the routing table and the last
 * box; it is never held while a box does its socket work (the synchronous
 * loop call), so a box's own event handler on the loop thread may call back
 * into the container. A box found under the lock is used through a
 * reference of its own. */
#pragma once

#include <glib-object.h>

#include "tavro-session.h"
#include "tavro-tunnel-tool-box.h"

G_BEGIN_DECLS

#define TAVRO_ECLASSROOMS_MSG_TYPES 25
#define TAVRO_ECLASSROOMS_WOL_INDEX 12

#define TAVRO_TYPE_ELECTRONIC_CLASSROOMS (tavro_electronic_classrooms_get_type())
G_DECLARE_FINAL_TYPE(TavroElectronicClassrooms, tavro_electronic_classrooms, TAVRO,
                     ELECTRONIC_CLASSROOMS, GObject)

TavroElectronicClassrooms *tavro_electronic_classrooms_new(TavroSession *session);
/* host is taken (g_free'd by the container). */
int tavro_electronic_classrooms_add_new_tunnel_tool_box(TavroElectronicClassrooms *classrooms,
                                                        TavroToolBoxDataFunc data_cb,
                                                        gpointer reserved, gpointer user_data,
                                                        gchar *host, int port, int reserved2,
                                                        int network_type);
/* The same with the box's callbacks set (NULL: none yet) and the message
 * type index msg_index routed to it (-1: none) before its network starts:
 * a connection that completes or fails at once is reported, and what its
 * callbacks send by that index reaches the box. */
int tavro_electronic_classrooms_add_tool_box_with_callbacks(TavroElectronicClassrooms *classrooms,
                                                            TavroToolBoxDataFunc data_cb, gpointer user_data,
                                                            gchar *host, int port, int network_type,
                                                            const TavroToolBoxCallbacks *callbacks, int msg_index);
int tavro_electronic_classrooms_register_msg_type_2_tunnel_tool_box(
    TavroElectronicClassrooms *classrooms, int index, int box_id);
int tavro_electronic_classrooms_reset_array_2_tunnel_tool_box(TavroElectronicClassrooms *classrooms,
                                                              int box_id);
/* The box, not referenced: valid while it is in the container. */
TavroTunnelToolBox *electronic_classrooms_from_box_id_get_tool_box(TavroElectronicClassrooms *classrooms,
                                                                   gint64 box_id);
TavroTunnelToolBox *electronic_classrooms_from_conn_id_get_tool_box(TavroElectronicClassrooms *classrooms,
                                                                    gint64 conn_id);
void tavro_electronic_classrooms_set_tool_box_callbacks(
    TavroElectronicClassrooms *classrooms, int box_id, TavroToolBoxPeerFunc new_client,
    TavroToolBoxPeerFunc connected, TavroToolBoxConnFunc connect_failed,
    TavroToolBoxWriteDoneFunc write_done, TavroToolBoxConnFunc error, TavroToolBoxConnFunc closed);
void tavro_electronic_classrooms_set_split_udp_data_flag(TavroElectronicClassrooms *classrooms,
                                                         int box_id, int flag);
int tavro_electronic_classrooms_send_data(TavroElectronicClassrooms *classrooms, int index,
                                          const void *data, gsize size);
/* 0 when sent or when nothing is routed there (no route, a closing box),
 * -1 for a missing container or data, else the box's refusal
 * (TavroToolBoxSendResult). */
int tavro_electronic_classrooms_send_tcp_data(TavroElectronicClassrooms *classrooms, int index,
                                              const void *data, gsize size, guint32 target_conn_id);
/* Closes one client of the listener routed at index (see
 * tavro_tunnel_tool_box_drop_client). */
gboolean tavro_electronic_classrooms_drop_client(TavroElectronicClassrooms *classrooms, int index, guint32 conn_id);
void tavro_electronic_classrooms_reset_network_dstaddr(TavroElectronicClassrooms *classrooms,
                                                       int box_id, const char *host, int port);
int tavro_electronic_classrooms_destroy_tunnel_tool_box(TavroElectronicClassrooms *classrooms,
                                                        int box_id);
void tavro_electronic_classrooms_destroy(TavroElectronicClassrooms *classrooms);

/* The route of an index (-1 for none or an index outside 0 to 24) and the
 * number of boxes, for callers that inspect the table. */
int tavro_electronic_classrooms_get_route(TavroElectronicClassrooms *classrooms, int index);
guint tavro_electronic_classrooms_box_count(TavroElectronicClassrooms *classrooms);

G_END_DECLS
