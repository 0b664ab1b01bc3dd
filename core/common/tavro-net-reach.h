/* Where a remote peer may be taken: the one rule every road uses that
 * connects or sends on a peer's behalf to a destination the peer names
 * (the SOCKS5 proxy's CONNECT and each UDP datagram, ...).
 *
 * A remote peer reaches nothing on the user's own machine through our
 * proxies: a destination on the loopback is refused, unless the road
 * itself names that local destination (the ADB proxy's local server, the
 * net-proxy daemon's socket), which does not come from the peer. The check
 * is made on the address actually connected or sent to, after any name
 * was resolved, never on the text the peer sent.
 *
 * Threads: a pure function of its argument; any thread. */
#pragma once

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when connecting or sending to address would reach this machine
 * through its loopback: 127.0.0.0/8, ::1, the IPv4-mapped ::ffff:127.0.0.0/104,
 * and the unspecified addresses 0.0.0.0/8, :: and ::ffff:0.0.0.0/104, which
 * the kernel connects to the loopback. False for other addresses and for
 * families other than IPv4 and IPv6. */
int tavro_destination_is_loopback(const struct sockaddr *address);

#ifdef __cplusplus
}
#endif
