/* The usbredir wire protocol: message types, capabilities, status codes and
 * the decoded form of every type header. On the wire every value is
 * little-endian and packed; the structures here are the decoded values, the
 * parser converts between both forms field by field. */
#pragma once

#include <stdint.h>

/* The array is a fixed 64 bytes, so a text that fills all of it leaves no room for a terminating
   null. */
#define USBREDIR_VERSION_LEN 64
/* Equal to USBREDIR_SCSI_MAX_PACKAGE, whose read package travels as one bulk message, so the two
   limits have to move together. */
#define USBREDIR_MAX_BULK_LENGTH 134217728u /* 128 MiB */
/* Sized by the endpoint info, the largest type header: three byte arrays of 32 (96), 32 two-byte
   sizes (64) and 32 four-byte stream counts (128) make 288. */
#define USBREDIR_MAX_TYPE_HEADER 288

/* The numbers go over the wire and follow from position, from 0 for hello to 27 for
   usb_redir_bulk_receiving_status. An entry put in between would renumber those after it and break
   the peer. */
enum {
    usb_redir_hello = 0,
    usb_redir_device_connect,
    usb_redir_device_disconnect,
    usb_redir_reset,
    usb_redir_interface_info,
    usb_redir_ep_info,
    usb_redir_set_configuration,
    usb_redir_get_configuration,
    usb_redir_configuration_status,
    usb_redir_set_alt_setting,
    usb_redir_get_alt_setting,
    usb_redir_alt_setting_status,
    usb_redir_start_iso_stream,
    usb_redir_stop_iso_stream,
    usb_redir_iso_stream_status,
    usb_redir_start_interrupt_receiving,
    usb_redir_stop_interrupt_receiving,
    usb_redir_interrupt_receiving_status,
    usb_redir_alloc_bulk_streams,
    usb_redir_free_bulk_streams,
    usb_redir_bulk_streams_status,
    usb_redir_cancel_data_packet,
    usb_redir_filter_reject,
    usb_redir_filter_filter,
    usb_redir_device_disconnect_ack,
    usb_redir_start_bulk_receiving,
    usb_redir_stop_bulk_receiving,
    usb_redir_bulk_receiving_status,

    /* Data packets restart at 100 and run to 104, clear of the control messages that end at 27. */
    usb_redir_control_packet = 100,
    usb_redir_bulk_packet,
    usb_redir_iso_packet,
    usb_redir_interrupt_packet,
    usb_redir_buffered_bulk_packet,
};

/* Bit positions in the capability words, not masks: usb_redir_cap_64bits_ids is tested as 1 << 5.
   The values are written out because 8 and 9 are skipped. */
enum {
    usb_redir_cap_bulk_streams = 0,
    usb_redir_cap_connect_device_version = 1,
    usb_redir_cap_filter = 2,
    usb_redir_cap_device_disconnect_ack = 3,
    usb_redir_cap_ep_info_max_packet_size = 4,
    usb_redir_cap_64bits_ids = 5,
    usb_redir_cap_32bits_bulk_length = 6,
    usb_redir_cap_bulk_receiving = 7,
    usb_redir_cap_camera_encode = 10,
    usb_redir_cap_camera_encode_yuv = 11,
    usb_redir_cap_camera_encode_mjpeg = 12,
    usb_redir_cap_iso_compress_ignore_pts = 13,
    usb_redir_cap_debug_log = 14,
    usb_redir_cap_scsi = 15,
};

enum {
    usb_redir_success = 0,
    usb_redir_cancelled,
    usb_redir_inval,
    usb_redir_ioerror,
    usb_redir_stall,
    usb_redir_timeout,
    usb_redir_babble,
};

/* The first four equal the transfer type bits in the attributes of a USB endpoint descriptor; 255
   cannot come from those two bits. */
enum {
    usb_redir_type_control = 0,
    usb_redir_type_iso = 1,
    usb_redir_type_bulk = 2,
    usb_redir_type_interrupt = 3,
    usb_redir_type_invalid = 255,
};

/* Not the libusb speed codes, where low is 1 and 0 means unknown, so a value has to be translated
   between the two. */
enum {
    usb_redir_speed_low = 0,
    usb_redir_speed_full,
    usb_redir_speed_high,
    usb_redir_speed_super,
    usb_redir_speed_unknown = 255,
};

/* The id is held at 64 bits here, though it takes only 32 on the wire unless both sides have
   usb_redir_cap_64bits_ids. */
struct usb_redir_header {
    uint32_t type;
    uint32_t length;
    uint64_t id;
};

struct usb_redir_hello_header {
    char version[USBREDIR_VERSION_LEN];
};

struct usb_redir_device_connect_header {
    uint8_t speed;
    uint8_t device_class;
    uint8_t device_subclass;
    uint8_t device_protocol;
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t device_version_bcd;
};

struct usb_redir_interface_info_header {
    uint32_t interface_count;
    uint8_t interface[32];
    uint8_t interface_class[32];
    uint8_t interface_subclass[32];
    uint8_t interface_protocol[32];
};

/* Each array is indexed by usbredir_ep2index, so endpoint 0x81 is described by slot 17 of all
   five. */
struct usb_redir_ep_info_header {
    uint8_t type[32];
    uint8_t interval[32];
    uint8_t interface[32];
    uint16_t max_packet_size[32];
    uint32_t max_streams[32];
};

struct usb_redir_set_configuration_header {
    uint8_t configuration;
};

struct usb_redir_configuration_status_header {
    uint8_t status;
    uint8_t configuration;
};

struct usb_redir_set_alt_setting_header {
    uint8_t interface;
    uint8_t alt;
};

struct usb_redir_get_alt_setting_header {
    uint8_t interface;
};

struct usb_redir_alt_setting_status_header {
    uint8_t status;
    uint8_t interface;
    uint8_t alt;
};

struct usb_redir_start_iso_stream_header {
    uint8_t endpoint;
    uint8_t pkts_per_urb;
    uint8_t no_urbs;
};

struct usb_redir_stop_iso_stream_header {
    uint8_t endpoint;
};

struct usb_redir_iso_stream_status_header {
    uint8_t status;
    uint8_t endpoint;
};

struct usb_redir_start_interrupt_receiving_header {
    uint8_t endpoint;
};

struct usb_redir_stop_interrupt_receiving_header {
    uint8_t endpoint;
};

struct usb_redir_interrupt_receiving_status_header {
    uint8_t status;
    uint8_t endpoint;
};

/* endpoints is a bit mask over the same indexes: endpoint 0x81 has index 17 and so the bit
   0x20000. */
struct usb_redir_alloc_bulk_streams_header {
    uint32_t endpoints;
    uint32_t no_streams;
};

struct usb_redir_free_bulk_streams_header {
    uint32_t endpoints;
};

struct usb_redir_bulk_streams_status_header {
    uint32_t endpoints;
    uint32_t no_streams;
    uint8_t status;
};

struct usb_redir_start_bulk_receiving_header {
    uint32_t stream_id;
    uint32_t bytes_per_transfer;
    uint8_t endpoint;
    uint8_t no_transfers;
};

struct usb_redir_stop_bulk_receiving_header {
    uint32_t stream_id;
    uint8_t endpoint;
};

struct usb_redir_bulk_receiving_status_header {
    uint32_t stream_id;
    uint8_t endpoint;
    uint8_t status;
};

/* request stands before requesttype, the reverse of a USB setup packet, so these fields cannot be
   copied from setup bytes as a block. */
struct usb_redir_control_packet_header {
    uint8_t endpoint;
    uint8_t request;
    uint8_t requesttype;
    uint8_t status;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

/* The data length is split: length holds the low 16 bits and length_high the upper 16. The 128 MiB
   limit, 0x08000000, is length_high 0x0800 with length 0. */
struct usb_redir_bulk_packet_header {
    uint8_t endpoint;
    uint8_t status;
    uint16_t length;
    uint32_t stream_id;
    uint16_t length_high;
};

struct usb_redir_iso_packet_header {
    uint8_t endpoint;
    uint8_t status;
    uint16_t length;
};

struct usb_redir_interrupt_packet_header {
    uint8_t endpoint;
    uint8_t status;
    uint16_t length;
};

/* Unlike the plain bulk packet, the length is one 32-bit field and needs no joining. */
struct usb_redir_buffered_bulk_packet_header {
    uint32_t stream_id;
    uint32_t length;
    uint8_t endpoint;
    uint8_t status;
};

/* Camera extension carried as the data of usb_redir_iso_stream_status. */
#define USBREDIR_CAMERA_EXT_LEN 50
/* The fields add up to 18 bytes, fewer than the 50 of USBREDIR_CAMERA_EXT_LEN, so neither their
   sum nor sizeof gives the wire length. */
struct usb_redir_iso_stream_camera_ext {
    uint8_t start;
    uint8_t compress_format;
    uint8_t origin_format;
    uint32_t width;
    uint32_t height;
    uint32_t max_package_size;
    uint8_t ignore_pts;
    uint16_t vm_pkg_merge_size;
};

/* Endpoint address to index 0..31: OUT 0..15, IN 16..31. */
static inline int usbredir_ep2index(uint8_t ep)
{
    /* Moves the direction bit 0x80 down to 0x10: 0x81 gives 0x10 | 1 = 17. Bits 4 to 6 are masked
       off, so the result stays within a 32-entry array for whatever byte comes in. */
    return ((ep & 0x80) >> 3) | (ep & 0x0f);
}

static inline uint8_t usbredir_index2ep(int index)
{
    /* The inverse for 0..31: 17 gives 0x80 | 1 = 0x81. Higher bits are dropped, so 33 would fold
       onto endpoint 1. */
    return static_cast<uint8_t>(((index & 0x10) << 3) | (index & 0x0f));
}
