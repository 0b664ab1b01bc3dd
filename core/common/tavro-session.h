/* The object of one connection to a remote desktop host: its settings, its
 * channels and the event loop (thread "tavro-session") on which all network
 * I/O of those channels runs. */
#pragma once

#include <glib-object.h>

#include "tavro-mainloop.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_SESSION (tavro_session_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroSession, tavro_session, TAVRO, SESSION, GObject)

struct _TavroSessionClass {
    GObjectClass parent_class;

    void (*channel_new)(TavroSession *session, TavroChannel *channel);
    void (*channel_close)(TavroSession *session, TavroChannel *channel);
};

TavroSession *tavro_session_new(void);
TavroMainloop *tavro_session_get_mainloop(TavroSession *session);
TavroMainloop *tavro_session_mainloop(TavroSession *session);

void tavro_session_set_connection_id(TavroSession *session, int id);
int tavro_session_get_connection_id(TavroSession *session);
void tavro_session_set_net_protocol(TavroSession *session, int protocol);
int tavro_session_get_net_protocol(TavroSession *session);
void tavro_session_set_weak_network_port(TavroSession *session, int port);
int tavro_session_get_weak_network_port(TavroSession *session);
gboolean tavro_session_os_is_android(TavroSession *session);
/* True once tavro_session_close has been called. */
gboolean tavro_session_is_closing(TavroSession *session);

/* A new queue of the channels whose link is up; free the queue only. */
GQueue *tavro_session_get_ready_channels(TavroSession *session);
int tavro_session_get_channels_count(TavroSession *session);
/* The first playback channel of the session, or NULL (loop thread). */
TavroChannel *tavro_session_get_playback_channel(TavroSession *session);

/* Channel bookkeeping, called by the channels. */
void tavro_session_channel_new(TavroSession *session, TavroChannel *channel);
void tavro_session_on_channel_up(TavroSession *session, TavroChannel *channel);
void tavro_session_on_channel_close(TavroSession *session, TavroChannel *channel);
void tavro_session_remove_channel(TavroSession *session, TavroChannel *channel);

/* Loop thread and close. */
void tavro_session_thread_start(TavroSession *session);
void tavro_session_close(TavroSession *session);

G_END_DECLS
