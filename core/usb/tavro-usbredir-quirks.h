/* Device quirks of the usbredir host: the reset blacklist, the packet-size
 * overrides (max_packet_list), the canned control replies and the interval
 * rule of the endpoint info.
 *
 * Threads: the tables are process-wide and guarded by one internal mutex;
 * every function may be called from any thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tavro-usbredir-proto.h"

enum { USBREDIR_QUIRK_TABLE_SIZE = 32 };

/* Writes both built-in tables (clears what was learned before). */
void usbredirhost_init_quirks(void);
/* Adds to the first empty entry; a full table adds nothing. */
void usbredirhost_add_no_reset_device(int vendor_id, int product_id);
void usbredirhost_add_max_packet_size(uint16_t vendor_id, uint16_t product_id, uint32_t size);

/* Host-side operations. */
bool usbredir_quirk_reset_blacklisted(uint16_t vendor_id, uint16_t product_id);
/* The first binding of the process returns the entries up to the first empty
 * one (to log them), later calls return 0. */
int usbredir_quirk_reset_blacklist_dump_once(int (*entries)[2], int max);
/* Appends an entry; returns its index or -1 when the list is full. */
int usbredir_quirk_learn_no_reset(uint16_t vendor_id, uint16_t product_id);
int usbredir_quirk_learn_max_packet(uint16_t vendor_id, uint16_t product_id, uint32_t size);
/* The overriding size for a device endpoint whose packet size is current,
 * or 0 when no entry is larger. */
uint32_t usbredir_quirk_max_packet_override(uint16_t vendor_id, uint16_t product_id, uint32_t current);
/* Snapshot of one entry for inspection (vendor 0 = empty). */
void usbredir_quirk_max_packet_entry(int index, uint16_t *vendor_id, uint16_t *product_id, uint32_t *size);
void usbredir_quirk_reset_entry(int index, int *vendor_id, int *product_id);

/* control_packet_filter_type of a device: 1 for the listed devices, else 0. */
int usbredir_quirk_control_filter_type(uint16_t vendor_id, uint16_t product_id);
/* The canned reply (8 setup bytes + data) for filter type and request, or
 * null; *size gets its whole size and *data_size the data part. */
const uint8_t *usbredir_quirk_canned_reply(int filter_type, const struct usb_redir_control_packet_header *req,
                                           size_t *size, size_t *data_size);
