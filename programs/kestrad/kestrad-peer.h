/* Who is on the other end of a loopback TCP connection: the kernel's
 * socket diagnostics name the owner of the peer's socket. */
#pragma once

#include <sys/types.h>

/* The uid that owns the socket at the other end of fd, an accepted IPv4 or
 * IPv6 TCP connection whose peer lives on this machine (in this network
 * namespace). False when the kernel knows no such socket or cannot be
 * asked; nothing is then known about the peer. */
bool kestrad_peer_uid(int fd, uid_t *uid);
