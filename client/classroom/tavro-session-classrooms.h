/* The two classroom containers of a session (the electronic classrooms and
 * the prebuilt classroom) and the session's pass-through operations. Each
 * container is created by the first add, register, set-callbacks or
 * set-flag operation and forgotten when it is destroyed.
 *
 * Threads: any thread; finding or creating a container and forgetting it
 * are serialised by one process-wide lock, and the container operations
 * carry their own lock (tavro-electronic-classrooms.h). */
#pragma once

#include "tavro-electronic-classrooms.h"

G_BEGIN_DECLS

void tavro_session_set_electronic_classrooms(TavroSession *session,
                                             TavroElectronicClassrooms *classrooms);
TavroElectronicClassrooms *tavro_session_get_electronic_classrooms(TavroSession *session);
void tavro_session_set_prebuilt_eclassroom(TavroSession *session,
                                           TavroElectronicClassrooms *classrooms);
TavroElectronicClassrooms *tavro_session_get_prebuilt_eclassroom(TavroSession *session);

int tavro_session_eclassrooms_add_tool_box(TavroSession *session, TavroToolBoxDataFunc data_cb,
                                           gpointer reserved, gpointer user_data, gchar *host,
                                           int port, int network_type);
/* The same with the box's callbacks set and msg_index (-1: none) routed to
 * it before its network starts (tavro_electronic_classrooms_add_tool_box_with_callbacks). */
int tavro_session_eclassrooms_add_tool_box_with_callbacks(TavroSession *session, TavroToolBoxDataFunc data_cb,
                                                          gpointer user_data, gchar *host, int port,
                                                          int network_type, const TavroToolBoxCallbacks *callbacks,
                                                          int msg_index);
int tavro_session_eclassrooms_register_msg_type(TavroSession *session, int index, int box_id);
void tavro_session_eclassrooms_set_callbacks(TavroSession *session, int box_id,
                                             TavroToolBoxPeerFunc new_client,
                                             TavroToolBoxPeerFunc connected,
                                             TavroToolBoxConnFunc connect_failed,
                                             TavroToolBoxWriteDoneFunc write_done,
                                             TavroToolBoxConnFunc error, TavroToolBoxConnFunc closed);
void tavro_session_eclassrooms_set_split_udp_data_flag(TavroSession *session, int box_id, int flag);
int tavro_session_eclassrooms_destroy_tool_box(TavroSession *session, int box_id);
void tavro_session_destroy_eclassrooms(TavroSession *session);
int tavro_session_eclassrooms_send_data(TavroSession *session, const void *data, gsize size,
                                        int index, int unused);
/* The TCP sends return what tavro_electronic_classrooms_send_tcp_data
 * does: 0, or a refusal the caller may report. */
int tavro_session_eclassrooms_send_to_tool_box(TavroSession *session, const void *data, gsize size,
                                               int index, guint32 target_conn_id);
/* Whether a box is routed at index (a send there has somewhere to go). */
gboolean tavro_session_eclassrooms_has_route(TavroSession *session, int index);
/* Closes a client of the listener routed at index; false without one. */
gboolean tavro_session_eclassrooms_drop_client(TavroSession *session, int index, guint32 conn_id);

int tavro_session_prebuilt_eclassroom_add_tool_box(TavroSession *session,
                                                   TavroToolBoxDataFunc data_cb, gpointer reserved,
                                                   gpointer user_data, gchar *host, int port,
                                                   int network_type);
int tavro_session_prebuilt_eclassroom_add_tool_box_with_callbacks(TavroSession *session,
                                                                  TavroToolBoxDataFunc data_cb, gpointer user_data,
                                                                  gchar *host, int port, int network_type,
                                                                  const TavroToolBoxCallbacks *callbacks,
                                                                  int msg_index);
int tavro_session_prebuilt_eclassroom_register_msg_type(TavroSession *session, int index, int box_id);
void tavro_session_prebuilt_eclassroom_set_callbacks(
    TavroSession *session, int box_id, TavroToolBoxPeerFunc new_client,
    TavroToolBoxPeerFunc connected, TavroToolBoxConnFunc connect_failed,
    TavroToolBoxWriteDoneFunc write_done, TavroToolBoxConnFunc error, TavroToolBoxConnFunc closed);
void tavro_session_prebuilt_eclassroom_set_split_udp_data_flag(TavroSession *session, int box_id,
                                                               int flag);
int tavro_session_prebuilt_eclassroom_destroy_tool_box(TavroSession *session, int box_id);
void tavro_session_destroy_prebuilt_eclassroom(TavroSession *session);
int tavro_session_prebuilt_eclassroom_send_data(TavroSession *session, const void *data, gsize size,
                                                int index);
int tavro_session_prebuilt_eclassroom_send_to_tool_box(TavroSession *session, const void *data,
                                                       gsize size, int index,
                                                       guint32 target_conn_id);

G_END_DECLS
