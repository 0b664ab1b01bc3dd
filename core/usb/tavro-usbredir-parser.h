/* usbredirparser: frames, checks, queues and dispatches usbredir messages,
 * for either role (USB host side or guest side).
 *
 * Threads: sends (usbredirparser_send_*) may come from several threads; the
 * output queue is guarded by the lock made with the owner's alloc_lock
 * callback, which queueing takes around the append and do_write holds for
 * its whole run, write callbacks included. do_read runs on one thread at a
 * time and takes no lock of its own. Without lock callbacks the parser must
 * be used from one thread only. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "tavro-usbredir-filter.h"
#include "tavro-usbredir-proto.h"

/* Drives a usbredir connection through a callback table, with no transport code of its own.
   Incoming bytes enter through the read callback during usbredirparser_do_read, which hands each
   decoded message to its callback on the calling thread. Outgoing messages take the other path: a
   send function queues them, and usbredirparser_do_write later passes the queued bytes to the
   write callback. The order of calls is create, then init, then reads, writes and sends, and
   destroy last. Capabilities exchanged in the hello messages decide which optional messages and
   which header layout may be used. */
struct usbredirparser;
struct uvc_filter;
struct usbredirscsifilter;

/* Values rise with verbosity, so a log callback can filter with one comparison: with a threshold
   of usbredirparser_warning (2), it keeps levels 1 and 2 and drops 3 to 5. */
enum {
    usbredirparser_none = 0,
    usbredirparser_error = 1,
    usbredirparser_warning = 2,
    usbredirparser_info = 3,
    usbredirparser_debug = 4,
    usbredirparser_debug_data = 5,
};

/* Each flag is its own bit, so they combine with OR: usb_host with no_hello gives 0x05. A new flag
   needs the next free bit, 0x08, not the next integer. */
enum {
    usbredirparser_fl_usb_host = 0x01,
    /* The write callback becomes the owner of the buffer it is given and must release it with
       usbredirparser_free_write_buffer, possibly after the call has returned. Without this flag
       the buffer stays with the parser, so the callback must not keep the pointer. */
    usbredirparser_fl_write_cb_owns_buffer = 0x02,
    /* Meant for a parser whose state is restored with usbredirparser_unserialize: the peer already
       had a hello on this connection, and a second one would be out of place. */
    usbredirparser_fl_no_hello = 0x04,
};

/* Distinct from -1, so a caller can tell malformed input from a failed read callback. The first
   calls for ending the session, since the position in the byte stream can no longer be relied on. */
enum { USBREDIR_READ_PROTOCOL_ERROR = -2 };

/* Callback table, in the order of the protocol's messages. Data buffers of
 * data packets pass to the callback, which releases them with
 * usbredirparser_free_packet_data. log, read and write are required; a
 * message whose callback is empty is dropped after its checks. */
struct usbredirparser_callbacks {
    /* priv is the pointer given to usbredirparser_create, passed back unchanged so that one set of
       functions can serve several parsers. */
    void (*log)(void *priv, int level, const char *msg);
    /* Returns the number of bytes stored, which may be less than count. 0 means nothing is
       available now, and a negative value reports an error. A message may therefore arrive over
       several calls. */
    int (*read)(void *priv, uint8_t *data, int count);
    /* Returns the number of bytes accepted; fewer than count leaves the rest for a later
       usbredirparser_do_write. It runs with the output lock held, so calling a send function from
       here would deadlock on a lock that is not recursive. */
    int (*write)(void *priv, uint8_t *data, int count);
    void (*device_connect)(void *priv, struct usb_redir_device_connect_header *h);
    void (*device_disconnect)(void *priv);
    void (*reset)(void *priv);
    void (*interface_info)(void *priv, struct usb_redir_interface_info_header *h);
    void (*ep_info)(void *priv, struct usb_redir_ep_info_header *h);
    void (*set_configuration)(void *priv, uint64_t id, struct usb_redir_set_configuration_header *h);
    void (*get_configuration)(void *priv, uint64_t id);
    /* Answers both set_configuration and get_configuration. The id repeats that of the request,
       which is how the requester pairs the two. */
    void (*configuration_status)(void *priv, uint64_t id, struct usb_redir_configuration_status_header *h);
    void (*set_alt_setting)(void *priv, uint64_t id, struct usb_redir_set_alt_setting_header *h);
    void (*get_alt_setting)(void *priv, uint64_t id, struct usb_redir_get_alt_setting_header *h);
    void (*alt_setting_status)(void *priv, uint64_t id, struct usb_redir_alt_setting_status_header *h);
    void (*start_iso_stream)(void *priv, uint64_t id, struct usb_redir_start_iso_stream_header *h);
    void (*stop_iso_stream)(void *priv, uint64_t id, struct usb_redir_stop_iso_stream_header *h);
    /* Besides answering start and stop requests, this can arrive unasked when a running stream
       fails, so a receiver must not assume that a request is pending. */
    void (*iso_stream_status)(void *priv, uint64_t id, struct usb_redir_iso_stream_status_header *h);
    void (*start_interrupt_receiving)(void *priv, uint64_t id, struct usb_redir_start_interrupt_receiving_header *h);
    void (*stop_interrupt_receiving)(void *priv, uint64_t id, struct usb_redir_stop_interrupt_receiving_header *h);
    void (*interrupt_receiving_status)(void *priv, uint64_t id,
                                       struct usb_redir_interrupt_receiving_status_header *h);
    void (*alloc_bulk_streams)(void *priv, uint64_t id, struct usb_redir_alloc_bulk_streams_header *h);
    void (*free_bulk_streams)(void *priv, uint64_t id, struct usb_redir_free_bulk_streams_header *h);
    void (*bulk_streams_status)(void *priv, uint64_t id, struct usb_redir_bulk_streams_status_header *h);
    /* The id is that of the data packet to be cancelled, not a fresh one. The packet may already
       have completed, so an unknown id has to be tolerated. */
    void (*cancel_data_packet)(void *priv, uint64_t id);
    void (*control_packet)(void *priv, uint64_t id, struct usb_redir_control_packet_header *h, uint8_t *data,
                           int data_len);
    void (*bulk_packet)(void *priv, uint64_t id, struct usb_redir_bulk_packet_header *h, uint8_t *data,
                        int data_len);
    void (*iso_packet)(void *priv, uint64_t id, struct usb_redir_iso_packet_header *h, uint8_t *data,
                       int data_len);
    void (*interrupt_packet)(void *priv, uint64_t id, struct usb_redir_interrupt_packet_header *h, uint8_t *data,
                             int data_len);
    /* The lock callbacks get no priv, unlike the rest of the table. Whatever lock, unlock and
       free_lock need must be reachable from the pointer returned here. */
    void *(*alloc_lock)(void);
    void (*lock)(void *lock);
    void (*unlock)(void *lock);
    void (*free_lock)(void *lock);
    void (*hello)(void *priv, struct usb_redir_hello_header *h);
    void (*filter_reject)(void *priv);
    /* Takes ownership of rules (free()). */
    void (*filter_filter)(void *priv, struct usbredirfilter_rule *rules, int rules_count);
    /* Has no matching send function in this header, so an owner cannot queue the acknowledgement
       itself; the same holds for hello. */
    void (*device_disconnect_ack)(void *priv);
    void (*start_bulk_receiving)(void *priv, uint64_t id, struct usb_redir_start_bulk_receiving_header *h);
    void (*stop_bulk_receiving)(void *priv, uint64_t id, struct usb_redir_stop_bulk_receiving_header *h);
    void (*bulk_receiving_status)(void *priv, uint64_t id, struct usb_redir_bulk_receiving_status_header *h);
    void (*buffered_bulk_packet)(void *priv, uint64_t id, struct usb_redir_buffered_bulk_packet_header *h,
                                 uint8_t *data, int data_len);
    /* A local notification rather than a usbredir message. usbredirparser_camera_frame_sent takes
       only the byte size, so count is not supplied by its caller. */
    void (*camera_frame_sent_func)(void *priv, uint32_t frame_bytes, int count);
};

/* Only the first of two steps: version, capabilities and flags are supplied by
   usbredirparser_init, which must run before the parser is used for traffic. */
struct usbredirparser *usbredirparser_create(const struct usbredirparser_callbacks *callbacks, void *priv);
/* caps_len counts 32-bit words, not bytes or capabilities: an array of two words is passed as 2
   and has room for capabilities 0 to 63. */
void usbredirparser_init(struct usbredirparser *parser, const char *version, const uint32_t *caps, int caps_len,
                         int flags);
/* No other thread may still be reading, writing or sending, because the lock goes away together
   with the parser. */
void usbredirparser_destroy(struct usbredirparser *parser);

int usbredirparser_do_read(struct usbredirparser *parser);
int usbredirparser_do_write(struct usbredirparser *parser);
/* Nonzero means usbredirparser_do_write has work. An owner with an event loop can use it to decide
   whether to wait for the transport to become writable. */
int usbredirparser_has_data_to_write(struct usbredirparser *parser);
void usbredirparser_free_write_buffer(struct usbredirparser *parser, uint8_t *data);
void usbredirparser_free_packet_data(struct usbredirparser *parser, uint8_t *data);

/* Capability words: helpers for building our own. */
void usbredirparser_caps_set_cap(uint32_t *caps, int cap);
/* The array comes without a length, so the caller must make sure it covers cap. Capability 35, for
   instance, is bit 3 of word 1 (35 / 32 = 1, 35 % 32 = 3) and needs at least two words. */
int usbredirparser_have_cap(const uint32_t *caps, int cap);
int usbredirparser_our_cap(struct usbredirparser *parser, int cap);
int usbredirparser_peer_has_cap(struct usbredirparser *parser, int cap);
/* Separates "no hello received yet" from "the peer lacks it"; usbredirparser_peer_has_cap alone
   cannot give a reliable answer before the hello has arrived. */
int usbredirparser_have_peer_caps(struct usbredirparser *parser);
int usbredirparser_camera_encode_supported(struct usbredirparser *parser);
int usbredirparser_scsi_supported(struct usbredirparser *parser);
/* The peer's version text (empty before its hello). */
const char *usbredirparser_peer_version(struct usbredirparser *parser);
/* Size of the header of the next message: 12 or 16 bytes. */
int usbredirparser_header_size(struct usbredirparser *parser);

/* The filter types are only forward-declared here, so callers can pass the pointer on but cannot
   look inside it. */
struct uvc_filter *usbredirparser_get_camera_filter(struct usbredirparser *parser);
struct usbredirscsifilter *usbredirparser_get_scsi_filter(struct usbredirparser *parser);
/* uvc_filter_step_encoder_bitrate of the camera filter; false without one. */
bool usbredirparser_step_camera_bitrate(struct usbredirparser *parser, const std::function<int(int)> &step);
/* The camera filter reports a whole encoded frame sent. */
void usbredirparser_camera_frame_sent(struct usbredirparser *parser, uint32_t frame_bytes);

/* Log through the owner's log callback with the parser prefix. */
void usbredirparser_log(struct usbredirparser *parser, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

void usbredirparser_send_device_connect(struct usbredirparser *parser, struct usb_redir_device_connect_header *h);
void usbredirparser_send_device_disconnect(struct usbredirparser *parser);
void usbredirparser_send_reset(struct usbredirparser *parser);
void usbredirparser_send_interface_info(struct usbredirparser *parser, struct usb_redir_interface_info_header *h);
void usbredirparser_send_ep_info(struct usbredirparser *parser, struct usb_redir_ep_info_header *h);
void usbredirparser_send_set_configuration(struct usbredirparser *parser, uint64_t id,
                                           struct usb_redir_set_configuration_header *h);
void usbredirparser_send_get_configuration(struct usbredirparser *parser, uint64_t id);
void usbredirparser_send_configuration_status(struct usbredirparser *parser, uint64_t id,
                                              struct usb_redir_configuration_status_header *h);
void usbredirparser_send_set_alt_setting(struct usbredirparser *parser, uint64_t id,
                                         struct usb_redir_set_alt_setting_header *h);
void usbredirparser_send_get_alt_setting(struct usbredirparser *parser, uint64_t id,
                                         struct usb_redir_get_alt_setting_header *h);
void usbredirparser_send_alt_setting_status(struct usbredirparser *parser, uint64_t id,
                                            struct usb_redir_alt_setting_status_header *h);
void usbredirparser_send_start_iso_stream(struct usbredirparser *parser, uint64_t id,
                                          struct usb_redir_start_iso_stream_header *h);
void usbredirparser_send_stop_iso_stream(struct usbredirparser *parser, uint64_t id,
                                         struct usb_redir_stop_iso_stream_header *h);
void usbredirparser_send_iso_stream_status(struct usbredirparser *parser, uint64_t id,
                                           struct usb_redir_iso_stream_status_header *h);
void usbredirparser_send_start_interrupt_receiving(struct usbredirparser *parser, uint64_t id,
                                                   struct usb_redir_start_interrupt_receiving_header *h);
void usbredirparser_send_stop_interrupt_receiving(struct usbredirparser *parser, uint64_t id,
                                                  struct usb_redir_stop_interrupt_receiving_header *h);
void usbredirparser_send_interrupt_receiving_status(struct usbredirparser *parser, uint64_t id,
                                                    struct usb_redir_interrupt_receiving_status_header *h);
void usbredirparser_send_alloc_bulk_streams(struct usbredirparser *parser, uint64_t id,
                                            struct usb_redir_alloc_bulk_streams_header *h);
void usbredirparser_send_free_bulk_streams(struct usbredirparser *parser, uint64_t id,
                                           struct usb_redir_free_bulk_streams_header *h);
void usbredirparser_send_bulk_streams_status(struct usbredirparser *parser, uint64_t id,
                                             struct usb_redir_bulk_streams_status_header *h);
/* Takes the id of the packet that is still pending, the same value that was used when sending it. */
void usbredirparser_send_cancel_data_packet(struct usbredirparser *parser, uint64_t id);
void usbredirparser_send_filter_reject(struct usbredirparser *parser);
/* rules is const and remains the caller's, the reverse of the filter_filter callback, where the
   receiver must free the array. */
void usbredirparser_send_filter_filter(struct usbredirparser *parser, const struct usbredirfilter_rule *rules,
                                       int rules_count);
void usbredirparser_send_start_bulk_receiving(struct usbredirparser *parser, uint64_t id,
                                              struct usb_redir_start_bulk_receiving_header *h);
void usbredirparser_send_stop_bulk_receiving(struct usbredirparser *parser, uint64_t id,
                                             struct usb_redir_stop_bulk_receiving_header *h);
void usbredirparser_send_bulk_receiving_status(struct usbredirparser *parser, uint64_t id,
                                               struct usb_redir_bulk_receiving_status_header *h);
/* Data packets: data is copied. */
void usbredirparser_send_control_packet(struct usbredirparser *parser, uint64_t id,
                                        struct usb_redir_control_packet_header *h, const uint8_t *data,
                                        int data_len);
/* The length in the header and data_len differ by direction. To request 512 bytes from an IN
   endpoint such as 0x81, the header says 512 while data_len is 0; the reply then carries the
   bytes. For an OUT endpoint the request carries the data and the reply does not. */
void usbredirparser_send_bulk_packet(struct usbredirparser *parser, uint64_t id,
                                     struct usb_redir_bulk_packet_header *h, const uint8_t *data, int data_len);
void usbredirparser_send_iso_packet(struct usbredirparser *parser, uint64_t id,
                                    struct usb_redir_iso_packet_header *h, const uint8_t *data, int data_len);
void usbredirparser_send_interrupt_packet(struct usbredirparser *parser, uint64_t id,
                                          struct usb_redir_interrupt_packet_header *h, const uint8_t *data,
                                          int data_len);
void usbredirparser_send_buffered_bulk_packet(struct usbredirparser *parser, uint64_t id,
                                              struct usb_redir_buffered_bulk_packet_header *h,
                                              const uint8_t *data, int data_len);

/* State transfer: *state is a new malloc'ed blob. 0 on success, -1 on error. */
int usbredirparser_serialize(struct usbredirparser *parser, uint8_t **state, int *state_len);
/* Needs a parser that has been created and initialised but has not yet handled traffic, since the
   blob supplies state such as partly read input and queued output. state is const and stays with
   the caller, who releases a blob from usbredirparser_serialize with free(). */
int usbredirparser_unserialize(struct usbredirparser *parser, const uint8_t *state, int len);
