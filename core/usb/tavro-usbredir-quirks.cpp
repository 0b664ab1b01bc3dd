/*
 * Keeps two fixed-size tables of USB ids, one for devices that must not be reset and one for
 * packet-size overrides, and answers one control request from constant data. Both tables fill from
 * the front and lose entries only when usbredirhost_init_quirks rewrites them, so the first empty
 * slot ends a search. Appends, lookups and snapshots take the same mutex, while the canned replies
 * use constants and need no lock. The tables start out empty; the built-in entries appear only
 * after usbredirhost_init_quirks, which also discards what was added before it.
 */
#include "tavro-usbredir-quirks.h"

#include <string.h>

#include <iterator>
#include <mutex>

namespace {

// The ids are int, wider than the 16-bit ids they are compared with, so that -1 can mark an empty
// slot without matching a device.
struct ResetEntry {
    int vendor_id;
    int product_id;
};

// Here vendor 0 marks the empty slot, which is why value initialisation is enough to clear an
// entry.
struct PacketEntry {
    uint16_t vendor_id;
    uint16_t product_id;
    uint32_t size;
};

struct QuirkTables {
    std::mutex lock;
    ResetEntry reset[USBREDIR_QUIRK_TABLE_SIZE];
    PacketEntry packet[USBREDIR_QUIRK_TABLE_SIZE] = {};
    // Stays set when usbredirhost_init_quirks rewrites the tables, so the dump happens once per
    // process and not once per initialisation.
    bool reset_dumped = false;

    // Zeroed entries would count as occupied by device 0:0, so the reset table needs -1 written
    // into every slot.
    QuirkTables()
    {
        for (ResetEntry &e : reset) {
            e = {-1, -1};
        }
    }
};

QuirkTables &tables()
{
    // Built on first use, which C++ makes thread-safe, so callers need no set-up order.
    static QuirkTables t;
    return t;
}

// Ten entries, which leaves 22 of the 32 slots for learned devices.
const ResetEntry builtin_reset[] = {
    {0x1210, 0x001C}, {0x2798, 0x0001}, {0x1A86, 0x7584}, {0x03F0, 0x042A}, {0x1EAB, 0x9310},
    {0x287F, 0x0084}, {0x1D99, 0x0001}, {0x03F0, 0x092A}, {0x0A5F, 0x015C}, {0x0A5F, 0x0168},
};

const PacketEntry builtin_packet[] = {
    {0x0471, 0x0119, 64},
    {0x055C, 0xB3AB, 576},
    {0x163C, 0x070B, 32},
    {0x1677, 0x0029, 256},
};

const ResetEntry canned_devices[] = {
    {0x04F9, 0x0367},
    {0x04F9, 0x0369},
    {0x17EF, 0x561C},
    {0x17EF, 0x561B},
};

/* Microsoft OS extended compat ID descriptor behind the setup bytes. */
constexpr uint8_t canned_short[8 + 16] = {
    0xC0, 0xAA, 0x00, 0x00, 0x04, 0x00, 16, 0,
    64, 0, 0, 0, 0x00, 0x01, 0x04, 0x00, 2, 0, 0, 0, 0, 0, 0, 0,
};

// The setup bytes (8), a 16-byte header and two 24-byte sections fill the 72 bytes exactly, which
// puts the sections at offsets 24 and 48.
struct CannedLong {
    uint8_t bytes[8 + 64];
    CannedLong()
    {
        // The text copied below is shorter than its fields and carries no terminator, so the rest
        // has to be zero beforehand.
        memset(bytes, 0, sizeof bytes);
        const uint8_t head[8 + 16] = {
            0xC0, 0xAA, 0x00, 0x00, 0x04, 0x00, 64, 0,
            64, 0, 0, 0, 0x00, 0x01, 0x04, 0x00, 2, 0, 0, 0, 0, 0, 0, 0,
        };
        memcpy(bytes, head, sizeof head);
        uint8_t *f1 = bytes + 24;
        f1[0] = 0;
        f1[1] = 1;
        uint8_t *f2 = bytes + 48;
        f2[0] = 1;
        f2[1] = 1;
        memcpy(f2 + 2, "SCAN", 4);
        memcpy(f2 + 10, "BR0001", 6);
    }
};

} // namespace

void usbredirhost_init_quirks(void)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    // Runs over all 32 slots, not just the built-in ones: reset slots 10 to 31 and packet slots 4
    // to 31 become empty again.
    for (int i = 0; i < USBREDIR_QUIRK_TABLE_SIZE; i++) {
        t.reset[i] = i < static_cast<int>(std::size(builtin_reset)) ? builtin_reset[i] : ResetEntry{-1, -1};
        t.packet[i] = i < static_cast<int>(std::size(builtin_packet)) ? builtin_packet[i] : PacketEntry{};
    }
}

// The caller holds the lock, which is not recursive. Duplicates are not looked for, so adding the
// same pair twice takes two slots.
static int reset_append_locked(QuirkTables &t, int vendor_id, int product_id)
{
    for (int i = 0; i < USBREDIR_QUIRK_TABLE_SIZE; i++) {
        if (t.reset[i].vendor_id == -1) {
            t.reset[i] = {vendor_id, product_id};
            return i;
        }
    }
    return -1;
}

// Same contract as reset_append_locked. The vendor id must not be 0, since such an entry still
// reads as empty and the next append overwrites it.
static int packet_append_locked(QuirkTables &t, uint16_t vendor_id, uint16_t product_id, uint32_t size)
{
    for (int i = 0; i < USBREDIR_QUIRK_TABLE_SIZE; i++) {
        if (t.packet[i].vendor_id == 0) {
            t.packet[i] = {vendor_id, product_id, size};
            return i;
        }
    }
    return -1;
}

void usbredirhost_add_no_reset_device(int vendor_id, int product_id)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    reset_append_locked(t, vendor_id, product_id);
}

void usbredirhost_add_max_packet_size(uint16_t vendor_id, uint16_t product_id, uint32_t size)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    packet_append_locked(t, vendor_id, product_id, size);
}

// The returned index can be handed to usbredir_quirk_reset_entry to read the entry back.
int usbredir_quirk_learn_no_reset(uint16_t vendor_id, uint16_t product_id)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    return reset_append_locked(t, vendor_id, product_id);
}

int usbredir_quirk_learn_max_packet(uint16_t vendor_id, uint16_t product_id, uint32_t size)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    return packet_append_locked(t, vendor_id, product_id, size);
}

bool usbredir_quirk_reset_blacklisted(uint16_t vendor_id, uint16_t product_id)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    for (const ResetEntry &e : t.reset) {
        if (e.vendor_id == -1) {
            break;
        }
        if (e.vendor_id == vendor_id && e.product_id == product_id) {
            return true;
        }
    }
    return false;
}

int usbredir_quirk_reset_blacklist_dump_once(int (*entries)[2], int max)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    if (t.reset_dumped) {
        return 0;
    }
    // Set before copying, so even a call with max 0 uses up the one dump.
    t.reset_dumped = true;
    int n = 0;
    while (n < USBREDIR_QUIRK_TABLE_SIZE && n < max && t.reset[n].vendor_id != -1) {
        entries[n][0] = t.reset[n].vendor_id;
        entries[n][1] = t.reset[n].product_id;
        n++;
    }
    return n;
}

uint32_t usbredir_quirk_max_packet_override(uint16_t vendor_id, uint16_t product_id, uint32_t current)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    for (const PacketEntry &e : t.packet) {
        if (e.vendor_id == 0) {
            break;
        }
        // Entries that are not larger are passed over and the search goes on; the first larger one
        // wins, not the largest. For 0x055C:0xB3AB a current size of 512 gives 576, and 576 gives
        // 0.
        if (e.vendor_id == vendor_id && e.product_id == product_id && e.size > current) {
            return e.size;
        }
    }
    return 0;
}

// index is used unchecked and must lie in 0..31.
void usbredir_quirk_max_packet_entry(int index, uint16_t *vendor_id, uint16_t *product_id, uint32_t *size)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    *vendor_id = t.packet[index].vendor_id;
    *product_id = t.packet[index].product_id;
    *size = t.packet[index].size;
}

void usbredir_quirk_reset_entry(int index, int *vendor_id, int *product_id)
{
    QuirkTables &t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    *vendor_id = t.reset[index].vendor_id;
    *product_id = t.reset[index].product_id;
}

int usbredir_quirk_control_filter_type(uint16_t vendor_id, uint16_t product_id)
{
    for (const ResetEntry &e : canned_devices) {
        if (e.vendor_id == vendor_id && e.product_id == product_id) {
            return 1;
        }
    }
    return 0;
}

// The result points to static storage: the caller must neither free nor write it. On null both
// sizes are left as they were.
const uint8_t *usbredir_quirk_canned_reply(int filter_type, const struct usb_redir_control_packet_header *req,
                                           size_t *size, size_t *data_size)
{
    static const CannedLong canned_long;
    if (filter_type != 1 || req->endpoint != 0x80 || req->request != 0xAA || req->requesttype != 0xC0 ||
        req->status != 0 || req->value != 0x0000 || req->index != 0x0004) {
        return nullptr;
    }
    // Only the exact lengths 16 and 64 are answered, with 24 and 72 bytes in all; a request for 40
    // gets null.
    if (req->length == 16) {
        *size = sizeof canned_short;
        *data_size = 16;
        return canned_short;
    }
    if (req->length == 64) {
        *size = sizeof canned_long.bytes;
        *data_size = 64;
        return canned_long.bytes;
    }
    return nullptr;
}
