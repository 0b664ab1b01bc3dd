/* Internal state of the usbredir host, shared by its device-access and
 * transfer halves. See tavro-usbredir-host.h for the threading rules. */
#pragma once

#include <atomic>
#include <list>
#include <vector>

#include "tavro-usbredir-host.h"

enum { USBREDIRHOST_MAX_INTERFACES = 32, USBREDIRHOST_MAX_ENDPOINTS = 32, USBREDIRHOST_MAX_STREAM_TRANSFERS = 16 };

struct usbredirtransfer {
    struct usbredirhost *host = nullptr;
    UsbTransfer transfer;
    std::vector<uint8_t> buffer;
    uint64_t id = 0;
    bool cancelled = false;
    int packet_idx = 0;
    union {
        usb_redir_control_packet_header control_packet;
        usb_redir_bulk_packet_header bulk_packet;
        usb_redir_interrupt_packet_header interrupt_packet;
    };
    usbredirtransfer() : control_packet{} {}
};

struct usbredirhost_ep {
    uint8_t type = usb_redir_type_invalid;
    uint8_t interval = 0;
    uint8_t interface = 0;
    uint8_t warn_on_drop = 0;
    uint8_t stream_active = 0;
    uint8_t pkts_per_transfer = 0;
    uint8_t transfer_count = 0;
    int out_idx = 0;
    int drop_packets = 0;
    /* Id of the next isochronous IN packet: every packet sent on the
     * endpoint takes it, whichever transfer carried it, so the guest sees
     * one rising sequence even when the camera filter withholds packets
     * or splits a chunk over several. */
    uint64_t iso_in_next_id = 0;
    uint16_t max_packetsize = 0;
    uint32_t max_streams = 0;
    usbredirtransfer *transfers[USBREDIRHOST_MAX_STREAM_TRANSFERS] = {};
};

struct usbredirhost {
    usbredirparser *parser = nullptr;
    void *lock = nullptr;
    void *disconnect_lock = nullptr;

    usbredirhost_log_cb log_func = nullptr;
    usbredirhost_read_cb read_func = nullptr;
    usbredirhost_write_cb write_func = nullptr;
    usbredirhost_flush_writes_cb flush_writes_func = nullptr;
    usbredirhost_alloc_lock_cb alloc_lock_func = nullptr;
    usbredirhost_lock_cb lock_func = nullptr;
    usbredirhost_lock_cb unlock_func = nullptr;
    usbredirhost_lock_cb free_lock_func = nullptr;
    usbredirhost_camera_frame_sent_cb camera_frame_sent_func = nullptr;
    usbredirhost_buffered_output_size_cb buffered_output_size_func = nullptr;
    void *func_priv = nullptr;
    int verbose = 0;
    int flags = 0;

    UsbContext *ctx = nullptr;
    std::unique_ptr<UsbDeviceHandle> handle;
    libusb_device_descriptor desc{};
    UsbConfigPtr config;
    int orig_config = -1;
    bool claimed = false;
    int alt_setting[USBREDIRHOST_MAX_INTERFACES] = {};
    bool disconnected = true;
    bool connect_pending = false;
    bool wait_disconnect = false;
    bool reset = false; /* channel thread only */
    int read_status = 0;
    int quirks = 0;
    int control_packet_filter_type = 0;
    usbredirhost_ep endpoint[USBREDIRHOST_MAX_ENDPOINTS];
    std::list<usbredirtransfer *> transfers;
    int cancels_pending = 0;
    /* Completion callbacks between their first step and their last use of
     * the host (the flush after unlocking): closing waits for none. */
    std::atomic<int> callbacks_running{0};
    uint64_t iso_threshold_higher = 0;
    uint64_t iso_threshold_lower = 0;
    bool iso_dropping = false;
    usbredirfilter_rule *filter_rules = nullptr;
    int filter_rules_count = 0;
};

enum { QUIRK_DO_NOT_RESET = 0x01 };

/* Logging with the host prefix, limited by verbose. */
void usbredirhost_log(struct usbredirhost *host, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define HOST_ERROR(...) usbredirhost_log(host, usbredirparser_error, __VA_ARGS__)
#define HOST_WARNING(...) usbredirhost_log(host, usbredirparser_warning, __VA_ARGS__)
#define HOST_INFO(...) usbredirhost_log(host, usbredirparser_info, __VA_ARGS__)
#define HOST_DEBUG(...) usbredirhost_log(host, usbredirparser_debug, __VA_ARGS__)

void host_lock(struct usbredirhost *host);
void host_unlock(struct usbredirhost *host);
void host_flush(struct usbredirhost *host);
/* Libusb result (transfer state or error code) to usbredir status; "no
 * device" runs the disconnect handling. */
int host_map_status(struct usbredirhost *host, int status);
void host_handle_disconnect(struct usbredirhost *host);
const char *host_error_name(int rc);

/* Transfers and streams (tavro-usbredir-host-transfers.cpp). */
void host_send_stream_status(struct usbredirhost *host, uint64_t id, uint8_t ep, uint8_t status);
/* Cancels an endpoint's stream; caller holds the host lock. */
void host_cancel_stream(struct usbredirhost *host, uint8_t ep);
/* Cancels every pending single transfer; caller holds the host lock. */
void host_cancel_pending_urbs(struct usbredirhost *host, bool notify_guest);
/* Waits until no completion callback still uses the host; call after
 * every transfer is gone, so that no new one can start. */
void host_wait_for_callbacks(struct usbredirhost *host);
/* Waits until no cancellation is in flight (polls the context). */
void host_wait_for_cancel_completion(struct usbredirhost *host);
/* Cancels the streams and transfers of one interface's endpoints. */
void host_cancel_interface(struct usbredirhost *host, int interface);
void host_dump_data(struct usbredirhost *host, const char *desc, const uint8_t *data, int len);

void usbredirhost_start_iso_stream(void *priv, uint64_t id, struct usb_redir_start_iso_stream_header *h);
void usbredirhost_stop_iso_stream(void *priv, uint64_t id, struct usb_redir_stop_iso_stream_header *h);
void usbredirhost_start_interrupt_receiving(void *priv, uint64_t id,
                                            struct usb_redir_start_interrupt_receiving_header *h);
void usbredirhost_stop_interrupt_receiving(void *priv, uint64_t id,
                                           struct usb_redir_stop_interrupt_receiving_header *h);
void usbredirhost_start_bulk_receiving(void *priv, uint64_t id, struct usb_redir_start_bulk_receiving_header *h);
void usbredirhost_stop_bulk_receiving(void *priv, uint64_t id, struct usb_redir_stop_bulk_receiving_header *h);
void usbredirhost_cancel_data_packet(void *priv, uint64_t id);
void usbredirhost_control_packet(void *priv, uint64_t id, struct usb_redir_control_packet_header *h,
                                 uint8_t *data, int data_len);
void usbredirhost_bulk_packet(void *priv, uint64_t id, struct usb_redir_bulk_packet_header *h, uint8_t *data,
                              int data_len);
void usbredirhost_iso_packet(void *priv, uint64_t id, struct usb_redir_iso_packet_header *h, uint8_t *data,
                             int data_len);
void usbredirhost_interrupt_packet(void *priv, uint64_t id, struct usb_redir_interrupt_packet_header *h,
                                   uint8_t *data, int data_len);
