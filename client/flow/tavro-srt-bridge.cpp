#include "tavro-srt-bridge.h"

#include "tavro-log.h"
#include "tavro-mainloop.h"
#include "uv-srt.h"

namespace {

void emit_heartbeat_timeout(gpointer data)
{
    g_signal_emit_by_name(data, "heartbeat-timeout");
}

/* Link detection's switch callback, on its own thread: the session's loop
 * raises the signal. Teardown stops detection (and so this thread) before it
 * lets the session go. */
void tavro_heartbeat_srt_triger(void *user)
{
    TavroSession *session = static_cast<TavroSession *>(user);
    g_info("srt link detection asks to switch the connection");
    TavroMainloop *loop = tavro_session_get_mainloop(session);
    if (loop == NULL)
        return;
    tavro_mainloop_post_job(loop, emit_heartbeat_timeout, g_object_ref(session), g_object_unref);
}

} // namespace

void tavro_log_install_uv_hook(void)
{
    uv_log_set_callback(tavro_log_uv_hook);
}

void tavro_srt_set_state_dir(const char *directory)
{
    uv_srt_set_state_dir(directory);
}

void tavro_srt_setup(TavroSession *session, const char *host, int port)
{
    uv_srt_setup(session, host ? host : "", port, tavro_heartbeat_srt_triger);
}

void tavro_srt_detect_release(TavroSession *session)
{
    uv_srt_detect_release(session);
}

int tavro_srt_get_conn_type(const char *host, int port)
{
    return uv_srt_get_conn_type(host, port);
}

int tavro_srt_startup(const char *, int)
{
    return uv_srt_startup();
}

void tavro_srt_detect_cleanup(void)
{
    uv_srt_detect_cleanup();
}

void tavro_srt_cleanup(void)
{
    uv_srt_cleanup();
}
