/* usbredirhost: the USB-host end of the usbredir protocol. One host serves
 * one USB redirection channel: it owns a host-role parser, binds at most one
 * local device at a time and turns the guest's requests into device-layer
 * calls and transfers.
 *
 * Threads: two threads enter a host. The channel's thread calls
 * read_guest_data (request handlers), write_guest_data, set_device and
 * close. The USB event thread runs UsbContext::handle_events_timeout, which
 * runs every transfer completion. The host lock (made with alloc_lock)
 * guards the endpoint records, the pending list and cancels_pending:
 * completions hold it for their whole run, request handlers take it around
 * list and stream changes and release it before flushing. The disconnect
 * lock guards the disconnected / wait_disconnect pair. Clearing a device
 * and resetting poll the context from the channel's thread while the event
 * thread may also be handling events. step_camera_bitrate may come from a
 * third thread (the session loop) while the host lives: it reads the
 * camera transcoder only under the camera filter's lock, which the event
 * thread's camera packets and the channel thread's stop also take. Without
 * lock callbacks the host must be used from one thread (events included). */
#pragma once

#include <stdint.h>

#include <memory>

#include "tavro-usb-device-layer.h"
#include "tavro-usbredir-filter.h"
#include "tavro-usbredir-parser.h"

struct usbredirhost;

typedef void (*usbredirhost_log_cb)(void *priv, int level, const char *msg);
typedef int (*usbredirhost_read_cb)(void *priv, uint8_t *data, int count);
typedef int (*usbredirhost_write_cb)(void *priv, uint8_t *data, int count);
typedef void (*usbredirhost_flush_writes_cb)(void *priv);
typedef void *(*usbredirhost_alloc_lock_cb)(void);
typedef void (*usbredirhost_lock_cb)(void *lock);
typedef void (*usbredirhost_camera_frame_sent_cb)(void *priv, uint32_t frame_bytes, int count);
typedef uint64_t (*usbredirhost_buffered_output_size_cb)(void *priv);

enum {
    usbredirhost_fl_write_cb_owns_buffer = 0x01,
    usbredirhost_fl_camera_encode = 0x02,
    usbredirhost_fl_enable_camera_encode_mjpeg = 0x04,
    usbredirhost_fl_disable_camera_encode_yuv = 0x08,
    usbredirhost_fl_ignore_pts = 0x10,
    usbredirhost_fl_debug_log = 0x20,
    usbredirhost_fl_scsi = 0x40,
};

/* read_guest_data results besides the parser's. */
enum {
    usbredirhost_read_device_rejected = -3,
    usbredirhost_read_device_lost = -4,
};

/* The capability word a host with these flags announces. */
uint32_t usbredirhost_caps_for_flags(int flags);

/* ctx stays owned by the caller and must outlive the host; handle may be
 * null. Returns null on failure (the handle is closed). */
struct usbredirhost *usbredirhost_open_full(UsbContext *ctx, std::unique_ptr<UsbDeviceHandle> handle,
                                            usbredirhost_log_cb log, usbredirhost_read_cb read_guest_data,
                                            usbredirhost_write_cb write_guest_data,
                                            usbredirhost_flush_writes_cb flush_writes,
                                            usbredirhost_alloc_lock_cb alloc_lock, usbredirhost_lock_cb lock,
                                            usbredirhost_lock_cb unlock, usbredirhost_lock_cb free_lock,
                                            usbredirhost_camera_frame_sent_cb camera_frame_sent, void *func_priv,
                                            const char *version, int verbose, int flags);
void usbredirhost_close(struct usbredirhost *host);

/* Releases any bound device, then binds handle (null only releases).
 * Returns a usbredir status. */
int usbredirhost_set_device(struct usbredirhost *host, std::unique_ptr<UsbDeviceHandle> handle);

int usbredirhost_read_guest_data(struct usbredirhost *host);
int usbredirhost_has_data_to_write(struct usbredirhost *host);
int usbredirhost_write_guest_data(struct usbredirhost *host);
void usbredirhost_free_write_buffer(struct usbredirhost *host, uint8_t *data);
void usbredirhost_set_buffered_output_size_cb(struct usbredirhost *host, usbredirhost_buffered_output_size_cb cb);
void usbredirhost_get_guest_filter(struct usbredirhost *host, const struct usbredirfilter_rule **rules,
                                   int *rules_count);

/* Filter check of a device from its descriptors (config may be null). */
int usbredirhost_check_device_filter_desc(const struct usbredirfilter_rule *rules, int rules_count,
                                          const libusb_device_descriptor *desc,
                                          const libusb_config_descriptor *config, int flags);
int usbredirhost_check_device_filter(const struct usbredirfilter_rule *rules, int rules_count,
                                     libusb_device *dev, int flags);

/* One step of the camera transcoder's bitrate strategy under the camera
 * filter's lock (uvc_filter_step_encoder_bitrate); false when no
 * transcoder runs. The caller keeps the host alive meanwhile. */
bool usbredirhost_step_camera_bitrate(struct usbredirhost *host, const std::function<int(int)> &step);

/* For tests and diagnostics. */
struct usbredirparser *usbredirhost_get_parser(struct usbredirhost *host);

/* As usbredirhost_open_full without flush and lock callbacks (one thread). */
struct usbredirhost *usbredirhost_open(UsbContext *ctx, std::unique_ptr<UsbDeviceHandle> handle,
                                       usbredirhost_log_cb log, usbredirhost_read_cb read_guest_data,
                                       usbredirhost_write_cb write_guest_data, void *func_priv, const char *version,
                                       int verbose, int flags);
