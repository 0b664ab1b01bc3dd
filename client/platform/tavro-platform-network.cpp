/* Local IPv4 adapters with their default gateways. */
#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "tavro-platform-internal.h"

// Lists the local IPv4 adapters that have both an address and a gateway.
// tavro_platform_get_adapters takes the interface names from the kernel, asks for address and
// netmask through interface_address, and looks up the gateway in one snapshot of /proc/net/route.
// An adapter that lacks one of the three is left out. The strings of a record are its own copies,
// released together with it here; null is accepted.
void tavro_adapter_info_free(TavroAdapterInfo *adapter)
{
    if (adapter == nullptr)
        return;
    g_free(adapter->ip);
    g_free(adapter->mask);
    g_free(adapter->gateway);
    g_free(adapter);
}

// Returns the gateway of the first matching route of the interface in dotted form, or an empty
// string.
std::string tavro_platform_route_gateway(const std::string &route_text, const std::string &iface)
{
    /* Flags that route -n prints after "UG": H R D M ! A C. */
    const unsigned long shown_other = 0x4 | 0x8 | 0x10 | 0x20 | 0x200 | 0x40000 | 0x1000000;
    std::istringstream lines(route_text);
    std::string line;
    std::getline(lines, line); /* column titles */
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags_text;
        if (!(fields >> name >> destination >> gateway >> flags_text) || name != iface)
            continue;
        unsigned long flags = strtoul(flags_text.c_str(), nullptr, 16);
        // Both up (1) and gateway (2) must be set and none of the other listed flags: 0003 passes,
        // 0001 has no gateway, and 0007 is a host route.
        if ((flags & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY) || (flags & shown_other))
            continue;
        struct in_addr address;
        // The kernel prints the address as a native integer whose bytes in memory are already in
        // network order, so no htonl belongs here. On a little-endian machine 0101A8C0 becomes
        // 192.168.1.1.
        address.s_addr = (in_addr_t)strtoul(gateway.c_str(), nullptr, 16);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address, text, sizeof text);
        return text;
    }
    return "";
}

// Serves address and netmask alike, because both replies land in the same union of ifreq. The text
// buffer needs INET_ADDRSTRLEN bytes and stays untouched on failure.
static bool interface_address(int fd, unsigned long request, const char *name, char *text)
{
    struct ifreq query = {};
    g_strlcpy(query.ifr_name, name, sizeof query.ifr_name);
    if (ioctl(fd, request, &query) < 0)
        return false;
    const struct sockaddr_in *address = (const struct sockaddr_in *)&query.ifr_addr;
    inet_ntop(AF_INET, &address->sin_addr, text, INET_ADDRSTRLEN);
    return true;
}

void tavro_platform_get_adapters(GList **list)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        g_warning("Create socket failed");
        return;
    }
    char buffer[1024];
    struct ifconf config = {};
    config.ifc_len = sizeof buffer;
    config.ifc_buf = buffer;
    if (ioctl(fd, SIOCGIFCONF, &config) < 0) {
        close(fd);
        g_warning("SIOCGIFCONF ioctl error");
        return;
    }
    // The ioctl has replaced ifc_len with the bytes it filled: 80 bytes at 40 per entry make 2
    // adapters.
    int count = config.ifc_len / (int)sizeof(struct ifreq);
    if (count <= 0)
        g_warning("No adapter info found");

    char *routes = nullptr;
    g_file_get_contents("/proc/net/route", &routes, nullptr, nullptr);
    for (int i = 0; i < count; i++) {
        // The extra zero byte ends the name even if it fills all IFNAMSIZ bytes.
        char name[IFNAMSIZ + 1] = "";
        memcpy(name, config.ifc_req[i].ifr_name, IFNAMSIZ);
        g_debug("AdapterName: %s", name);
        char ip[INET_ADDRSTRLEN] = "", mask[INET_ADDRSTRLEN] = "";
        if (!interface_address(fd, SIOCGIFADDR, name, ip))
            continue;
        g_debug("Ip: %s", ip);
        if (strcmp(ip, "0.0.0.0") == 0 || strcmp(ip, "127.0.0.1") == 0)
            continue;
        if (!interface_address(fd, SIOCGIFNETMASK, name, mask))
            continue;
        g_debug("Mask: %s", mask);
        if (routes == nullptr) {
            printf("Execuate cmd failed\n");
            continue;
        }
        std::string gateway = tavro_platform_route_gateway(routes, name);
        if (gateway.empty() || gateway == "0.0.0.0")
            continue;
        g_debug("Gateway: %s", gateway.c_str());
        TavroAdapterInfo *adapter = g_new0(TavroAdapterInfo, 1);
        adapter->ip = g_strdup(ip);
        adapter->mask = g_strdup(mask);
        adapter->gateway = g_strdup(gateway.c_str());
        g_debug("add hostList %s", adapter->ip);
        *list = g_list_append(*list, adapter);
    }
    g_free(routes);
    close(fd);
}
