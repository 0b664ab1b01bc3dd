/* The choice of the local address the classroom UDP senders bind to. */
#include <gtest/gtest.h>

#include "tavro-base-network-forwarding.h"

using tavro::classroom::choose_interface_address;
using tavro::classroom::InterfaceEntry;

namespace {

// The braces zero the address bytes before the copy, so a list shorter than the array leaves zeros
// at its end; a list longer than the array must not be passed.
InterfaceEntry entry(const char *name, std::initializer_list<unsigned char> mac, bool ipv4,
                     const char *address)
{
    InterfaceEntry e{name, {}, ipv4, address};
    std::copy(mac.begin(), mac.end(), e.mac);
    return e;
}

} // namespace

TEST(InterfaceChoice, Table)
{
    // count is the expected return value and chosen the expected output, and they are independent:
    // with two usable entries count is 2 while chosen holds the first listed. The rows that skip
    // by name use addresses starting with 2, which other rows accept, so the name alone decides
    // there. The IPv6 row repeats one name and address, leaving the ipv4 flag as the deciding
    // difference.
    struct Case {
        const char *name;
        std::vector<InterfaceEntry> list;
        int count;
        const char *chosen;
    } cases[] = {
        {"loopback skipped by its zero address", {entry("lo", {0, 0, 0, 0, 0, 0}, true, "127.0.0.1"),
                                                  entry("veth0", {0x6a, 1, 2, 3, 4, 5}, true, "10.9.0.1")},
         1, "10.9.0.1"},
        {"00:0b:00 is kept", {entry("eth0", {0x00, 0x0b, 0x00, 1, 2, 3}, true, "10.0.0.5")}, 1, "10.0.0.5"},
        {"00:1a is skipped", {entry("eth0", {0x00, 0x1a, 0x00, 1, 2, 3}, true, "10.0.0.5")}, 0, ""},
        {"two qualify: the first listed", {entry("eth0", {2, 1, 1, 1, 1, 1}, true, "10.0.0.1"),
                                           entry("eth1", {2, 1, 1, 1, 1, 2}, true, "10.0.0.2")},
         2, "10.0.0.1"},
        {"names skipped", {entry("ware-1", {2, 1, 1, 1, 1, 1}, true, "1.1.1.1"),
                           entry("tun0", {2, 1, 1, 1, 1, 2}, true, "1.1.1.2"),
                           entry("my-vpn", {2, 1, 1, 1, 1, 3}, true, "1.1.1.3"),
                           entry("Host Box", {2, 1, 1, 1, 1, 4}, true, "1.1.1.4"),
                           entry("lan2", {2, 1, 1, 1, 1, 5}, true, "1.1.1.5"),
                           entry("Loopback", {2, 1, 1, 1, 1, 6}, true, "1.1.1.6")},
         0, ""},
        {"a word inside a token is no match", {entry("vmware1", {2, 1, 1, 1, 1, 1}, true, "1.1.1.1"),
                                                entry("VirtualBox", {2, 1, 1, 1, 1, 2}, true, "1.1.1.2")},
         2, "1.1.1.1"},
        {"IPv6 is not counted", {entry("eth0", {2, 1, 1, 1, 1, 1}, false, "fe80::1"),
                                 entry("eth0", {2, 1, 1, 1, 1, 1}, true, "10.1.1.1")},
         1, "10.1.1.1"},
    };
    for (const Case &c : cases) {
        // A new string for each row, so a row expecting no choice sees an empty string and not the
        // answer of the row before.
        std::string chosen;
        EXPECT_EQ(choose_interface_address(c.list, &chosen), c.count) << c.name;
        EXPECT_EQ(chosen, c.chosen) << c.name;
    }
}
