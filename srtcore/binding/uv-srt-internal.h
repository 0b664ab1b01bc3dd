/* Between the SRT stream handle and its UDP side channel. */
#pragma once

#include "uv-srt.h"

/* uv_udp_init_srt under the name the stream handle's connect uses. */
int uv_srt_udp_attach(uv_loop_t *loop, uv_udp_t *udp, uv_srt_t *srt);
/* Takes the SRT socket's UDP port over and connects the handle to the
 * peer. 0 or a negative error. */
int uv_srt_udp_connect(uv_udp_t *udp, const struct sockaddr *addr);
