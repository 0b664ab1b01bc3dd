/* Mass-storage read acceleration: a READ(10) command block from the guest is
 * run locally with synchronous bulk transfers and answered with one read
 * package (data and status together). Also the log function of the USB
 * stack ("[DEVICE] [USB]" messages).
 *
 * Threads: the rule list is written while channels set up their hosts and
 * read when a device connects (internally locked). A filter belongs to one
 * parser; its handler runs on the channel's thread. */
#pragma once

#include <stdint.h>

class UsbDeviceHandle;
struct usbredirparser;

struct usbredirscsi_rule {
    uint32_t type;             /* 1 enables the READ(10) path */
    uint16_t vid;
    uint16_t pid;
    uint16_t bulkin_endpoint;  /* where command blocks arrive (device's bulk OUT) */
    uint16_t bulkout_endpoint; /* where data and status are read (device's bulk IN) */
    int64_t package_bulk_size; /* block size; 0 means 512 */
    int64_t package_bulk_number; /* 0 means 10240 */
};

struct usbredirscsifilter {
    struct usbredirparser *parser;
    struct usbredirscsi_rule rule;
};

enum { USBREDIR_SCSI_PACKAGE_MARKER = 0xAA55 };
/* Largest read package the path builds (it travels as one bulk message). */
#define USBREDIR_SCSI_MAX_PACKAGE (128u * 1024 * 1024)

void usbredirscsi_set_rules(const struct usbredirscsi_rule *rules, int count);
/* The rule of a device, copied into *out; false when there is none. */
bool usbredirscsi_find_rule(uint16_t vid, uint16_t pid, struct usbredirscsi_rule *out);

void usbredirscsifilter_init(struct usbredirscsifilter *filter, struct usbredirparser *parser,
                             const struct usbredirscsi_rule *rule);
void usbredirscsifilter_destroy(struct usbredirscsifilter *filter);

/* 0 when the command was handled: *data (malloc'ed, the guest's buffer is
 * freed) and *data_len now describe the read package. -1 declines: the
 * packet takes the ordinary path and *data is untouched. A command block
 * the device has taken is never declined (the device would see it twice):
 * a read that fails after it is answered with the data read and a status,
 * the device's own or, where the transport went out of step, a phase error
 * with the residue, which the guest's stack meets with a reset recovery. */
int usbredirscsifilter_handle_bulk_packet(struct usbredirscsifilter *filter, UsbDeviceHandle *handle,
                                          uint8_t endpoint, uint64_t id, uint8_t **data, int *data_len);

/* Time limit of each synchronous transfer of the read path (ms). */
unsigned usbredirscsi_transfer_timeout_ms(void);
void usbredirscsi_set_transfer_timeout_ms(unsigned ms);

void usbredir_stack_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void usbredir_stack_log_set_debug(bool on);
