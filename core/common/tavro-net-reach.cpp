/* The loopback rule of the proxies (see tavro-net-reach.h). */
#include "tavro-net-reach.h"

#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

namespace {

/* 127.0.0.0/8 and 0.0.0.0/8, the first byte in network order. */
bool ipv4_reaches_loopback(const uint8_t *bytes)
{
    return bytes[0] == 127 || bytes[0] == 0;
}

} // namespace

int tavro_destination_is_loopback(const struct sockaddr *address)
{
    if (address == nullptr)
        return 0;
    if (address->sa_family == AF_INET) {
        const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(address);
        return ipv4_reaches_loopback(reinterpret_cast<const uint8_t *>(&in4->sin_addr));
    }
    if (address->sa_family != AF_INET6)
        return 0;
    const uint8_t *b = reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_addr.s6_addr;
    static const uint8_t zeros[16] = {0};
    if (memcmp(b, zeros, 15) == 0)
        return b[15] <= 1; /* :: and ::1 */
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, mapped, sizeof(mapped)) == 0)
        return ipv4_reaches_loopback(b + 12);
    return 0;
}
