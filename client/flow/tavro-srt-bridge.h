/* What the client hands the SRT loop binding: the log callback through
 * which the binding's texts reach the client's log, the directory of its
 * connection-state store, and the weak-network transport's set-up, start,
 * link-detection stop and shut-down around a session. Lower layers stay
 * unaware of the binding. All calls are made on the front end's thread
 * (start-up, the connect flow, teardown); the switch callback that link
 * detection calls on its own thread only posts to the session's loop. */
#pragma once

#include "tavro-session.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs tavro_log_uv_hook as the binding's log callback. */
void tavro_log_install_uv_hook(void);
/* Hands the connection-state directory to the binding. */
void tavro_srt_set_state_dir(const char *directory);
/* Sets the transport up for the target, with the session as the object
 * whose "heartbeat-timeout" link detection raises when it decides to switch
 * the connection. */
void tavro_srt_setup(TavroSession *session, const char *host, int port);
/* Stored connection type of the target: 1 UDP, 0 TCP or nothing stored. */
int tavro_srt_get_conn_type(const char *host, int port);
int tavro_srt_startup(const char *host, int port);
void tavro_srt_detect_cleanup(void);
/* Link detection forgets the session: called while the session is still
 * alive, before its last reference goes; no switch callback with it runs
 * after this returns. Harmless for a session that never set up. */
void tavro_srt_detect_release(TavroSession *session);
void tavro_srt_cleanup(void);

#ifdef __cplusplus
}
#endif
