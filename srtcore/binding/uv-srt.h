/* SRT additions to the libuv event loop.
 *
 * libuv itself stays unchanged, so an SRT stream handle cannot be driven by
 * libuv's own stream calls. The binding is a stream facade instead: the
 * uv_srt_* calls below do for an SRT stream handle what uv_read_start,
 * uv_read_stop, uv_write, uv_close and uv_is_closing do for a TCP handle,
 * with the same callback types, and a channel transport calls the facade
 * for SRT and libuv for TCP. The SRT sockets of a loop are polled from
 * libuv check and timer handles of the binding's own (every loop iteration,
 * and at least every 10 ms while an SRT handle waits for something) when the
 * loop's type is 1 or 2.
 *
 * Threads: every call on a handle or a loop is made on that loop's thread,
 * and every callback (read, write, connect, close) runs there. The SRT
 * library's connect-completion callback arrives on an SRT worker thread; the
 * binding hands it to the loop thread through a libuv async handle and never
 * touches a handle from there. The log hook is process-wide and may be
 * called from any thread, also SRT worker threads. uv_loop_set_type may be
 * called from any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handle kind of an SRT stream handle (kept in stream.type). libuv's own
 * numbering is left alone, so the value lies above libuv's kinds. */
#define UV_SRT ((uv_handle_type)(UV_HANDLE_TYPE_MAX + 1))

/* An SRT stream handle. The stream part holds data, loop and type as libuv
 * handles do, so that callbacks can take it as a uv_handle_t or uv_stream_t
 * and read its data pointer; libuv itself never sees the handle. */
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
/* The stored type, 0 when none was set. */
int uv_loop_get_type(uv_loop_t *loop);
/* Releases what the binding keeps for the loop: SRT sockets of handles still
 * open are closed (their close callbacks run), the loop's SRT epoll id is
 * released. Call on the loop thread after the loop's last run, before
 * uv_loop_close; a loop that never had an SRT handle has nothing to free. */
void uv_srt_loop_release(uv_loop_t *loop);
/* The loop's SRT epoll id, -1 when it has none. */
int uv_srt_loop_epoll_id(uv_loop_t *loop);

int uv_srt_init(uv_loop_t *loop, uv_srt_t *handle);
int uv_srt_init_ex(uv_loop_t *loop, uv_srt_t *handle, unsigned int flags);
/* "tcp://" connect: the callback runs on the loop thread with 0 or -1.
 * Returns 0, -22 (wrong handle kind or address family), -114 (a connect is
 * pending) or a positive SRT error code (no callback then). */
int uv_srt_connect(uv_connect_t *req, uv_srt_t *handle, const struct sockaddr *addr,
                   uv_connect_cb cb, const char *server_name);
/* "udp://" connect: blocks until the SRT handshake ends, then makes the UDP
 * handle the side channel of the connection. The callback runs in the next
 * loop iteration with 0 or -1, also after a failure reported here. */
int uv_srt_connect_udp(uv_loop_t *loop, uv_connect_t *req, uv_srt_t *handle, uv_udp_t *udp,
                       const struct sockaddr *addr, uv_connect_cb cb, const char *server_name);
int uv_srt_getsockname(const uv_srt_t *handle, struct sockaddr *name, int *namelen);
int uv_srt_getpeername(const uv_srt_t *handle, struct sockaddr *name, int *namelen);

/* The stream facade. */
int uv_srt_read_start(uv_srt_t *handle, uv_alloc_cb alloc_cb, uv_read_cb read_cb);
int uv_srt_read_stop(uv_srt_t *handle);
int uv_srt_write(uv_write_t *req, uv_srt_t *handle, const uv_buf_t bufs[], unsigned int nbufs, uv_write_cb cb);
void uv_srt_close(uv_srt_t *handle, uv_close_cb close_cb);
int uv_srt_is_closing(const uv_srt_t *handle);
size_t uv_srt_get_write_queue_size(const uv_srt_t *handle);

/* Transport figures of the handle's connection; -1 without a connection. */
typedef struct {
    int64_t pkt_sent;
    int64_t pkt_recv;
    int64_t pkt_retrans;
    int64_t pkt_rcv_loss;
    double rtt_ms;
} uv_srt_stats_t;
int uv_srt_get_stats(const uv_srt_t *handle, uv_srt_stats_t *stats);

/* The UDP side channel. uv_udp_init_srt makes a UDP handle the side channel
 * of an SRT handle (the "udp://" connect does this itself); sends on such a
 * handle go through uv_udp_srt_send, which puts the 16-byte header in front
 * and behaves as uv_udp_send for a plain handle. uv_udp_srt_forget drops the
 * link when the handle is closed. The handle owns a duplicate of the SRT
 * multiplexer's descriptor. Loop thread only. */
int uv_udp_init_srt(uv_loop_t *loop, uv_udp_t *udp, uv_srt_t *srt);
int uv_udp_srt_take_over(uv_udp_t *udp);
int uv_udp_srt_send(uv_udp_send_t *req, uv_udp_t *udp, const uv_buf_t bufs[], unsigned int nbufs,
                    const struct sockaddr *addr, uv_udp_send_cb cb);
void uv_udp_srt_forget(uv_udp_t *udp);
void uv_udp_srt_fill_header(uint8_t header[16], int32_t peer_id);

void uv_srt_setup(void *user, const char *target, int port, uv_srt_switch_cb callback);
#ifdef TAVRO_TEST_HOOKS
/* Test seam, only in trees that build the tests: scales link detection's
 * waits and periods (connect retry and pause, probe periods, epoll wait)
 * for the detection started next; 1 gives the production values back. Call
 * before uv_srt_setup. */
void uv_srt_scale_detect_timing_for_tests(double scale);
#endif
int uv_srt_startup(void);
/* Returns without waiting for lingering closes: the SRT collector ends
 * them (within its exit limit) on its own; the next uv_srt_startup waits
 * for that. */
int uv_srt_cleanup(void);
void uv_srt_detect_cleanup(void);
/* Forgets the user object given to uv_srt_setup: link detection never calls
 * the switch callback with it once this returns. */
void uv_srt_detect_release(void *user);
void uv_srt_set_state_dir(const char *directory);
/* 1 UDP, 0 TCP or nothing stored. */
int uv_srt_get_conn_type(const char *target, int port);

#ifdef __cplusplus
}
#endif
