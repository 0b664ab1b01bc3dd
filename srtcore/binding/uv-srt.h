/* SRT additions to the libuv event loop.
 *
 * libuv itself stays unchanged; these calls add an SRT stream handle, the
 * per-loop SRT poll type, the SRT library's start-up and link detection, and
 * a process-wide log hook through which the binding's texts reach the
 * client's log. */
#pragma once

#include <stdint.h>
#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An SRT stream handle: a libuv stream handle whose socket is an SRT socket;
 * it starts with the stream so that it can be used as a uv_stream_t. */
typedef struct uv_srt_s uv_srt_t;
struct uv_srt_s {
    uv_stream_t stream;
    int32_t srt_fd;    /* SRT socket id, -1 without a socket */
    int32_t connected; /* 1 once the SRT connection is up */
    void *srt_reserved[8];
};

/* Log hook: (text, kind), kind 0 info, 1 debug, 2 warning. */
typedef void (*uv_log_cb)(const char *text, int kind);
/* Called by link detection, once, when it decides to switch to UDP. */
typedef void (*uv_srt_switch_cb)(void *user);

void uv_log_set_callback(uv_log_cb callback);
void uv_log_write(const char *text, int kind);
void uv_log_printf(void *unused, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Stores loop type 0, 1 or 2; -1 for a null loop or a type above 2. */
int uv_loop_set_type(uv_loop_t *loop, int type);

int uv_srt_init(uv_loop_t *loop, uv_srt_t *handle);
int uv_srt_connect(uv_connect_t *req, uv_srt_t *handle, const struct sockaddr *addr,
                   uv_connect_cb cb, const char *server_name);
int uv_srt_connect_udp(uv_loop_t *loop, uv_connect_t *req, uv_srt_t *handle, uv_udp_t *udp,
                       const struct sockaddr *addr, uv_connect_cb cb, const char *server_name);
int uv_srt_getsockname(const uv_srt_t *handle, struct sockaddr *name, int *namelen);
int uv_srt_getpeername(const uv_srt_t *handle, struct sockaddr *name, int *namelen);

void uv_srt_setup(void *user, const char *target, int port, uv_srt_switch_cb callback);
int uv_srt_startup(void);
int uv_srt_cleanup(void);
void uv_srt_detect_cleanup(void);
void uv_srt_set_state_dir(const char *directory);
/* 1 UDP, 0 TCP or nothing stored. */
int uv_srt_get_conn_type(const char *target, int port);

#ifdef __cplusplus
}
#endif
