#include "tavro-net-address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "tavro-net-settings.h"

namespace {

const char kProbeIpv4Default[] = "8.8.8.8";
const char kProbeIpv6Default[] = "2001:4860:4860::8888";
const int kProbePort = 53;

} // namespace

char *tavro_sockaddr_to_string(const struct sockaddr *addr, TavroAllocFunc alloc)
{
    if (!addr || !alloc)
        return NULL;
    char *text = static_cast<char *>(alloc(TAVRO_ADDRESS_TEXT_SIZE));
    if (!text)
        return NULL;
    text[0] = '\0';
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr, text,
                  TAVRO_ADDRESS_TEXT_SIZE);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr, text,
                  TAVRO_ADDRESS_TEXT_SIZE);
    return text;
}

int tavro_resolve_address(const char *host, int port, int stream, struct sockaddr_storage *out)
{
    if (port <= 0 || port > 65535 || !host || !out)
        return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = stream ? IPPROTO_TCP : IPPROTO_UDP;
    struct addrinfo *result = NULL;
    if (getaddrinfo(host, NULL, &hints, &result) != 0 || !result)
        return -1;
    int rc = -1;
    memset(out, 0, sizeof *out);
    if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(struct sockaddr_in)) {
        memcpy(out, result->ai_addr, sizeof(struct sockaddr_in));
        reinterpret_cast<struct sockaddr_in *>(out)->sin_port = htons(static_cast<uint16_t>(port));
        rc = 0;
    } else if (result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof(struct sockaddr_in6)) {
        memcpy(out, result->ai_addr, sizeof(struct sockaddr_in6));
        reinterpret_cast<struct sockaddr_in6 *>(out)->sin6_port = htons(static_cast<uint16_t>(port));
        rc = 0;
    }
    freeaddrinfo(result);
    return rc;
}

gboolean tavro_get_local_address(int family, struct sockaddr_storage *out)
{
    if (!out || (family != AF_INET && family != AF_INET6))
        return FALSE;
    g_autofree char *probe = family == AF_INET ? tavro_net_setting_get("TAVRO_ROUTE_PROBE_IPV4", "route-probe-ipv4")
                                               : tavro_net_setting_get("TAVRO_ROUTE_PROBE_IPV6", "route-probe-ipv6");
    const char *target = probe ? probe : (family == AF_INET ? kProbeIpv4Default : kProbeIpv6Default);

    struct sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    socklen_t peer_len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<struct sockaddr_in *>(&peer);
        a->sin_family = AF_INET;
        a->sin_port = htons(kProbePort);
        if (inet_pton(AF_INET, target, &a->sin_addr) != 1)
            return FALSE;
        peer_len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<struct sockaddr_in6 *>(&peer);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(kProbePort);
        if (inet_pton(AF_INET6, target, &a->sin6_addr) != 1)
            return FALSE;
        peer_len = sizeof *a;
    }
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return FALSE;
    gboolean ok = FALSE;
    socklen_t len = sizeof *out;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&peer), peer_len) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(out), &len) == 0)
        ok = TRUE;
    close(fd);
    return ok;
}
