/* Socket address helpers: numeric text of an address, host name
 * resolution and the local address that routes to the internet. */
#pragma once

#include <glib.h>
#include <stddef.h>
#include <sys/socket.h>

G_BEGIN_DECLS

#define TAVRO_ADDRESS_TEXT_SIZE 46

typedef void *(*TavroAllocFunc)(size_t size);

/* The numeric text of an IPv4 or IPv6 address in a TAVRO_ADDRESS_TEXT_SIZE
 * block from alloc; "" for other families; NULL for a null address or
 * allocator. */
char *tavro_sockaddr_to_string(const struct sockaddr *addr, TavroAllocFunc alloc);

/* Resolves host (any family) for a stream (TCP) or datagram (UDP) socket and
 * stores the first IPv4 or IPv6 result with the port. 0 or -1. */
int tavro_resolve_address(const char *host, int port, int stream, struct sockaddr_storage *out);

/* The local address of family (AF_INET or AF_INET6) that routes to the route
 * probe address (settings TAVRO_ROUTE_PROBE_IPV4 / "route-probe-ipv4" and
 * TAVRO_ROUTE_PROBE_IPV6 / "route-probe-ipv6"; a public DNS resolver by
 * default). No packet is sent. */
gboolean tavro_get_local_address(int family, struct sockaddr_storage *out);

G_END_DECLS
