/* Neutral SRT binding used until the SRT transport is part of the build.
 *
 * No SRT socket can be made: handle set-up and connects are refused with
 * UV_EINVAL (-22), link detection has nothing stored (TCP), start-up and
 * clean-up succeed without work. The loop type and the log hook behave as in
 * the real binding so that callers can rely on them already. */
#include "uv-srt.h"

#include <stdarg.h>
#include <stdio.h>

#include <map>
#include <mutex>

namespace {

std::mutex g_hook_lock;
uv_log_cb g_log_hook = nullptr;

std::mutex g_type_lock;
std::map<const uv_loop_t *, int> g_loop_types;

} // namespace

extern "C" {

void uv_log_set_callback(uv_log_cb callback)
{
    std::lock_guard<std::mutex> guard(g_hook_lock);
    g_log_hook = callback;
}

void uv_log_write(const char *text, int kind)
{
    uv_log_cb hook;
    {
        std::lock_guard<std::mutex> guard(g_hook_lock);
        hook = g_log_hook;
    }
    if (hook != nullptr) {
        hook(text, kind);
    }
}

void uv_log_printf(void *, const char *format, ...)
{
    char buffer[4012];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    uv_log_write(buffer, 0);
}

int uv_loop_set_type(uv_loop_t *loop, int type)
{
    if (loop == nullptr || type > 2) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(g_type_lock);
        g_loop_types[loop] = type;
    }
    uv_log_printf(nullptr, "set loop type %d", type);
    return 0;
}

int uv_srt_init(uv_loop_t *, uv_srt_t *)
{
    return UV_EINVAL;
}

int uv_srt_connect(uv_connect_t *, uv_srt_t *, const struct sockaddr *, uv_connect_cb, const char *)
{
    return UV_EINVAL;
}

int uv_srt_connect_udp(uv_loop_t *, uv_connect_t *, uv_srt_t *, uv_udp_t *,
                       const struct sockaddr *, uv_connect_cb, const char *)
{
    return UV_EINVAL;
}

int uv_srt_getsockname(const uv_srt_t *, struct sockaddr *, int *)
{
    return UV_EINVAL;
}

int uv_srt_getpeername(const uv_srt_t *, struct sockaddr *, int *)
{
    return UV_EINVAL;
}

void uv_srt_setup(void *, const char *, int, uv_srt_switch_cb) {}

int uv_srt_startup(void)
{
    return 0;
}

int uv_srt_cleanup(void)
{
    return 0;
}

void uv_srt_detect_cleanup(void) {}

void uv_srt_set_state_dir(const char *) {}

int uv_srt_get_conn_type(const char *, int)
{
    return 0;
}

} // extern "C"
