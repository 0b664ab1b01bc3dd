/*
 * Runs a guest's READ(10) command on the device with blocking transfers and packs data and status
 * into a single reply; it also holds the log function of the stack. Rules go into a process-wide
 * locked list, usbredirscsi_find_rule copies one out, and usbredirscsifilter_init stores it with
 * defaults filled in, so the handler works on its own copy without the lock. The handler sends the
 * command, reads the data, then the status, and tracks whether the device is still in step. Once
 * the device has accepted any byte of the command, the handler must answer it itself.
 */
#include "tavro-usbredir-scsi.h"

#include <glib.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>

#include "tavro-usb-device-layer.h"
#include "tavro-wire.h"

namespace {

// Atomic because the setters and the readers take no lock.
std::atomic<bool> stack_debug{false};
std::atomic<unsigned> transfer_timeout_ms{5000};

struct RuleList {
    std::mutex lock;
    std::list<usbredirscsi_rule> rules;
};

RuleList &rule_list()
{
    static RuleList list;
    return list;
}

} // namespace

void usbredir_stack_log_set_debug(bool on)
{
    stack_debug = on;
}

void usbredir_stack_log(int level, const char *fmt, ...)
{
    // Messages with a level outside 1..4 are dropped, and text beyond 4095 characters is cut.
    if (level < 1 || level > 4) {
        return;
    }
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    switch (level) {
    case 1:
        // Logged as a warning with an [ERROR] mark because GLib treats G_LOG_LEVEL_ERROR as fatal
        // and would abort the process.
        g_log(nullptr, G_LOG_LEVEL_WARNING, "[ERROR] %s", buf);
        break;
    case 2:
        g_log(nullptr, G_LOG_LEVEL_WARNING, "[WARNING] %s", buf);
        break;
    case 3:
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s", buf);
        break;
    default:
        // The switch changes only the level and the mark; with it off the message still reaches
        // GLib, at debug level.
        if (stack_debug) {
            g_log(nullptr, G_LOG_LEVEL_INFO, "[debug] %s", buf);
        } else {
            g_log(nullptr, G_LOG_LEVEL_DEBUG, "%s", buf);
        }
        break;
    }
}

unsigned usbredirscsi_transfer_timeout_ms(void)
{
    return transfer_timeout_ms;
}

// A read in progress keeps its old limit, since the handler fetches the value once per command.
void usbredirscsi_set_transfer_timeout_ms(unsigned ms)
{
    transfer_timeout_ms = ms;
}

// The first rule for a vid and pid stays in force: later ones for the same pair are skipped, even
// within one array, as each rule is checked against the list including those just added. To change
// a rule it is not enough to set it again.
void usbredirscsi_set_rules(const struct usbredirscsi_rule *rules, int count)
{
    if (!rules || count < 1) {
        return;
    }
    RuleList &l = rule_list();
    std::lock_guard<std::mutex> g(l.lock);
    for (int i = 0; i < count; i++) {
        const usbredirscsi_rule &r = rules[i];
        bool known = false;
        for (const usbredirscsi_rule &e : l.rules) {
            known = known || (e.vid == r.vid && e.pid == r.pid);
        }
        if (known) {
            continue;
        }
        l.rules.push_front(r);
        usbredir_stack_log(3,
                           "[DEVICE] [USB] scsi rule: vid:0x%04X pid:0x%04X type:%d bulkin_endpoint:%02X "
                           "bulkout_endpoint:%02X package_bulk_number:%lld package_bulk_size:%lld",
                           r.vid, r.pid, static_cast<int>(r.type), r.bulkin_endpoint, r.bulkout_endpoint,
                           static_cast<long long>(r.package_bulk_number),
                           static_cast<long long>(r.package_bulk_size));
    }
}

// Copies under the lock, so the caller keeps no reference into the list. On false *out is not
// written.
bool usbredirscsi_find_rule(uint16_t vid, uint16_t pid, struct usbredirscsi_rule *out)
{
    RuleList &l = rule_list();
    std::lock_guard<std::mutex> g(l.lock);
    for (const usbredirscsi_rule &e : l.rules) {
        if (e.vid == vid && e.pid == pid) {
            *out = e;
            return true;
        }
    }
    return false;
}

void usbredirscsifilter_init(struct usbredirscsifilter *filter, struct usbredirparser *parser,
                             const struct usbredirscsi_rule *rule)
{
    if (!filter || !rule) {
        usbredir_stack_log(3, "[DEVICE] [USB] usbredirscsifilter_init NULL == filter");
        return;
    }
    // The defaults go into this copy only; the caller's rule keeps its zeros.
    filter->rule = *rule;
    if (filter->rule.package_bulk_size == 0) {
        filter->rule.package_bulk_size = 512;
    }
    if (filter->rule.package_bulk_number == 0) {
        filter->rule.package_bulk_number = 10240;
    }
    filter->parser = parser;
    usbredir_stack_log(3, "[DEVICE] [USB] usbredirscsifilter_init filter:%p vid:%04X pid:%04X",
                       static_cast<void *>(filter), rule->vid, rule->pid);
}

// The filter must come from new, as it is deleted here; its parser is only pointed to and stays
// alive.
void usbredirscsifilter_destroy(struct usbredirscsifilter *filter)
{
    usbredir_stack_log(3, "[DEVICE] [USB] usbredirscsifilter_destroy filter:%p", static_cast<void *>(filter));
    delete filter;
}

namespace {

// Sizes fixed by the USB mass-storage bulk-only transport: a command block has 31 bytes, a status
// 13.
constexpr int kCbwSize = 31;
constexpr uint32_t kCswSize = 13;
constexpr uint8_t kCswPhaseError = 2; /* status of a command status wrapper */

/* A command status wrapper for a command whose transport went out of step:
 * a phase error, which the guest's stack answers with a reset recovery
 * (class reset and both halts cleared) before its next command. */
uint32_t put_phase_error(uint8_t *at, const uint8_t *cbw, uint32_t data_read)
{
    // Bytes 8 to 11 of the command block hold the length the guest expects. The residue is what is
    // missing: 4096 expected and 1024 read gives 3072. More data than expected gives 0, as the
    // unsigned difference would wrap.
    const uint32_t expected = static_cast<uint32_t>(tavro_wire_get_le(cbw + 8, 4));
    memcpy(at, "USBS", 4);
    memcpy(at + 4, cbw + 4, 4); /* the command's tag */
    tavro_wire_put_le(at + 8, expected > data_read ? expected - data_read : 0, 4);
    at[12] = kCswPhaseError;
    return kCswSize;
}

/* One synchronous bulk IN read; the bytes moved go to *got whatever the
 * result, never beyond length. */
int read_in(UsbDeviceHandle *handle, uint8_t ep, uint8_t *buf, int length, int *got, unsigned timeout)
{
    *got = 0;
    const int ret = handle->bulk_transfer(ep, buf, length, got, timeout);
    *got = *got < 0 ? 0 : (*got > length ? length : *got);
    return ret;
}

} // namespace

int usbredirscsifilter_handle_bulk_packet(struct usbredirscsifilter *filter, UsbDeviceHandle *handle,
                                          uint8_t endpoint, uint64_t id, uint8_t **data, int *data_len)
{
    (void)id;
    usbredir_stack_log(4, "[DEVICE] [USB] [test] handle scsi data pre ep:%02X data_len:%d", endpoint, *data_len);
    const usbredirscsi_rule &rule = filter->rule;
    uint8_t *cbw = *data;
    // The names follow the guest's view: commands come in on bulkin_endpoint. Byte 15 is the first
    // byte of the SCSI command inside the block, and 0x28 is READ(10); anything else is declined
    // before the device is touched.
    if (rule.type != 1 || endpoint != rule.bulkin_endpoint || *data_len != kCbwSize || !cbw ||
        memcmp(cbw, "USBC", 4) != 0 || cbw[15] != 0x28) {
        return -1;
    }
    // The SCSI command starts at byte 15, so its transfer length (bytes 7 and 8) is at 22 and its
    // block address (bytes 2 to 5) at 17. These are big-endian, unlike the fields of the wrapper
    // around them.
    const uint32_t blocks = static_cast<uint32_t>(tavro_wire_get_be(cbw + 22, 2));
    const uint32_t lba = static_cast<uint32_t>(tavro_wire_get_be(cbw + 17, 4));
    usbredir_stack_log(4, "[DEVICE] [USB] [0] handle read cmd - ep:%02X len:%d lbAddr:%d ttransfer_len:%d", endpoint,
                       *data_len, static_cast<int>(lba), static_cast<int>(blocks));
    const unsigned timeout = usbredirscsi_transfer_timeout_ms();
    const uint8_t in_ep = static_cast<uint8_t>(rule.bulkout_endpoint);

    /* Everything that can refuse the command is settled before it goes out:
     * once the device has it, the guest's command is answered from here. */
    const uint64_t block_size = static_cast<uint64_t>(rule.package_bulk_size);
    // With a huge or negative block size this product could wrap to a small number, which is why
    // block_size is also tested by itself below. Passing that test also keeps the later casts to
    // int in range.
    const uint64_t data_size = block_size * blocks;
    /* Room for a status made up here as well, whatever the block size. */
    const uint64_t size = std::max<uint64_t>(block_size * (blocks + 2) + 25, 21 + data_size + kCswSize);
    /* The package's length fields are 32 bits wide for the data and the
     * whole package must fit a bulk message. */
    if (block_size > USBREDIR_SCSI_MAX_PACKAGE || size > USBREDIR_SCSI_MAX_PACKAGE) {
        usbredir_stack_log(2, "[DEVICE] [USB] read package of %llu bytes over the limit of %u, read declined",
                           static_cast<unsigned long long>(size), USBREDIR_SCSI_MAX_PACKAGE);
        return -1;
    }
    // For 8 blocks of 512 this allocates 512 * 10 + 25 = 5145 bytes. The furthest write is a
    // status read of a full block behind all the data, ending at 21 + 4096 + 512 = 4629.
    uint8_t *pkg = static_cast<uint8_t *>(malloc(size));
    if (!pkg) {
        usbredir_stack_log(1, "[DEVICE] [USB] read_buffer malloc failed. packet_size:%d", static_cast<int>(size));
        return -1;
    }
    // Package layout: marker at 0, endpoint at 2, a constant at 3, total length at 5, data length
    // at 13, data from 17, then the status length (4 bytes) and the status. The lengths wait until
    // the transfers are done.
    tavro_wire_put_le(pkg, USBREDIR_SCSI_PACKAGE_MARKER, 2);
    pkg[2] = in_ep;
    tavro_wire_put_le(pkg + 3, 2, 2);

    int transferred = 0;
    int ret = handle->bulk_transfer(static_cast<uint8_t>(rule.bulkin_endpoint), cbw, kCbwSize, &transferred, timeout);
    usbredir_stack_log(4, "[DEVICE] [USB] [1] read cmd ret:%d ep:%02X len:%d transferred:%d", ret,
                       rule.bulkin_endpoint, kCbwSize, transferred);
    // A failed transfer that still moved some bytes does not return here; it goes on to the phase
    // error.
    if (ret != 0 && transferred <= 0) {
        /* The device took none of it: the ordinary path sends it once. */
        free(pkg);
        return -1;
    }

    uint32_t d = 0;
    uint32_t s = 0;
    bool in_step = ret == 0; /* a command block cut short leaves the device out of step */
    if (in_step) {
        int got = 0;
        // Reads straight into the final place in the package, so nothing has to be copied
        // afterwards. A short read without an error is accepted, and d then holds the smaller
        // count.
        ret = read_in(handle, in_ep, pkg + 17, static_cast<int>(data_size), &got, timeout);
        usbredir_stack_log(4, "[DEVICE] [USB] [2] read bulk ret:%d ep:%02X transferred:%d len:%d ", ret,
                           rule.bulkout_endpoint, got, static_cast<int>(data_size));
        d = static_cast<uint32_t>(got);
        if (ret == LIBUSB_ERROR_PIPE) {
            /* The device ended the data phase early, as a disk that fails a
             * read does: once the halt is cleared its status says how. */
            in_step = handle->clear_halt(in_ep) == 0;
        } else if (ret != 0) {
            usbredir_stack_log(1, "[DEVICE] [USB] libusb_bulk_transfer bulk transfer 1 failed.");
            in_step = false;
        }
    }
    // Placed behind the data that really came, not the data asked for; the four bytes skipped at
    // 17 + d take the status length later. With d = 1024 the status starts at 1045.
    uint8_t *status = pkg + 21 + d;
    if (in_step) {
        int got = 0;
        ret = read_in(handle, in_ep, status, static_cast<int>(block_size), &got, timeout);
        // A stall here is retried once after the halt is cleared. If clearing or the second read
        // fails, ret stays non-zero and the phase error follows.
        if (ret == LIBUSB_ERROR_PIPE && handle->clear_halt(in_ep) == 0) {
            ret = read_in(handle, in_ep, status, static_cast<int>(block_size), &got, timeout); /* once more */
        }
        usbredir_stack_log(4, "[DEVICE] [USB] [3] read bulk ret:%d ep:%02X transferred:%d len:%d", ret,
                           rule.bulkout_endpoint, got, static_cast<int>(block_size));
        s = static_cast<uint32_t>(got);
        in_step = ret == 0;
    }
    // Overwrites any part of a status that did arrive. The data already read is kept, and d tells
    // the guest how much of it counts.
    if (!in_step) {
        s = put_phase_error(status, cbw, d);
        usbredir_stack_log(2, "[DEVICE] [USB] read cmd lbAddr:%u answered with a phase error, data:%u of %llu", lba,
                           d, static_cast<unsigned long long>(data_size));
    }
    tavro_wire_put_le(pkg + 13, d, 4);
    tavro_wire_put_le(pkg + 17 + d, s, 4);
    // 21 is the 17 bytes before the data plus the 4 of the status length: 4096 bytes of data and a
    // 13-byte status give 4130.
    const uint64_t total = 21 + static_cast<uint64_t>(d) + s;
    tavro_wire_put_le(pkg + 5, total, 8);
    // Freed only now because cbw points into this buffer and the phase error still needs its tag
    // and length.
    free(*data);
    *data = pkg;
    *data_len = static_cast<int>(total);
    // Also returned for a read that failed, since the failure is reported inside the package.
    return 0;
}
