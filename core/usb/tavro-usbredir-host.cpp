/* usbredir host: the host object, binding and releasing devices,
 * configurations, alternate settings, resets and disconnects. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavro-usbredir-host-priv.h"
#include "tavro-usbredir-quirks.h"
#include "tavro-usbredir-scsi.h"
#include "tavro-uvc-filter.h"

/* ---- small helpers ---------------------------------------------------- */

void usbredirhost_log(struct usbredirhost *host, int level, const char *fmt, ...)
{
    // A message is dropped when its level is above the host's verbosity or when no log callback is
    // set, so the formatting below costs nothing for suppressed levels.
    if (level > host->verbose || !host->log_func) {
        return;
    }
    char buf[512];
    static const char prefix[] = "usbredirhost: ";
    memcpy(buf, prefix, sizeof prefix);
    va_list ap;
    va_start(ap, fmt);
    // Formatting starts on the terminating zero that memcpy copied with the prefix, so the two
    // join into one string. The prefix has 14 characters, which leaves 498 of the 512 bytes; a
    // longer message is cut at 497 characters plus its terminator.
    vsnprintf(buf + sizeof prefix - 1, sizeof buf - (sizeof prefix - 1), fmt, ap);
    va_end(ap);
    host->log_func(host->func_priv, level, buf);
}

// Does nothing when no lock was allocated, which is the case when the caller did not supply all
// four lock callbacks. Callers can therefore bracket their work without checking the threading
// mode.
void host_lock(struct usbredirhost *host)
{
    if (host->lock) {
        host->lock_func(host->lock);
    }
}

void host_unlock(struct usbredirhost *host)
{
    if (host->lock) {
        host->unlock_func(host->lock);
    }
}

// Guards the disconnected and wait_disconnect flags with a lock of its own. host_map_status() can
// reach host_handle_disconnect(), which takes this lock, so a path that already holds it must not
// call either of them.
static void disconnect_lock(usbredirhost *host)
{
    if (host->disconnect_lock) {
        host->lock_func(host->disconnect_lock);
    }
}

static void disconnect_unlock(usbredirhost *host)
{
    if (host->disconnect_lock) {
        host->unlock_func(host->disconnect_lock);
    }
}

void host_flush(struct usbredirhost *host)
{
    if (host->flush_writes_func) {
        host->flush_writes_func(host->func_priv);
    }
}

const char *host_error_name(int rc)
{
    return libusb_error_name(rc);
}

// Accepts both transfer statuses and libusb return codes in one switch. That works because
// transfer statuses are zero or positive while libusb errors are negative, so the two sets cannot
// collide. It is not a pure conversion: a code saying the device is gone also runs the disconnect
// handling.
int host_map_status(struct usbredirhost *host, int status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return usb_redir_success;
    case LIBUSB_TRANSFER_ERROR:
        return usb_redir_ioerror;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_ERROR_TIMEOUT:
        return usb_redir_timeout;
    case LIBUSB_TRANSFER_CANCELLED:
        return usb_redir_cancelled;
    case LIBUSB_TRANSFER_STALL:
    case LIBUSB_ERROR_PIPE:
        return usb_redir_stall;
    case LIBUSB_TRANSFER_NO_DEVICE:
    case LIBUSB_ERROR_NO_DEVICE:
        // The peer learns of the loss here, whichever request noticed it first. Repeated reports
        // are harmless because host_handle_disconnect() acts only while the host still counts as
        // connected.
        host_handle_disconnect(host);
        return usb_redir_ioerror;
    case LIBUSB_TRANSFER_OVERFLOW:
        return usb_redir_babble;
    case LIBUSB_ERROR_INVALID_PARAM:
        return usb_redir_inval;
    default:
        return usb_redir_ioerror;
    }
}

// Sends at most one device_disconnect per connection. The test, the message and the flag change
// all happen under the disconnect lock, so two threads that notice the loss together cannot both
// announce it.
void host_handle_disconnect(struct usbredirhost *host)
{
    disconnect_lock(host);
    if (!host->disconnected) {
        usbredir_stack_log(3, "[DEVICE] [USB] device disconnected");
        usbredirparser_send_device_disconnect(host->parser);
        if (usbredirparser_peer_has_cap(host->parser, usb_redir_cap_device_disconnect_ack)) {
            // A peer that can acknowledge disconnects must do so before the next device_connect is
            // sent. connect_or_wait() honours this flag and cb_device_disconnect_ack() clears it.
            host->wait_disconnect = true;
        }
        host->disconnected = true;
    }
    disconnect_unlock(host);
}

// An unconfigured device has no config descriptor and counts as having zero interfaces. Loops
// bounded by this count may therefore use host->config without a null check of their own.
static int interface_count(usbredirhost *host)
{
    return host->config ? host->config->bNumInterfaces : 0;
}

// Takes a position in the configuration, not an interface number, and needs host->config to be
// set. Returns null for an interface without alternate settings, so callers have to check the
// result.
static const libusb_interface_descriptor *current_alt(usbredirhost *host, int i)
{
    const libusb_interface &intf = host->config->interface[i];
    int alt = host->alt_setting[i];
    if (intf.num_altsetting < 1) {
        return nullptr;
    }
    // The stored alternate setting serves as an array index. If it lies beyond the descriptor's
    // list, the first entry is used instead of reading past the array.
    return &intf.altsetting[alt < intf.num_altsetting ? alt : 0];
}

// Translates a position into the device's own bInterfaceNumber, which need not be the same: with
// interfaces numbered 0 and 2, position 1 gives 2. The position itself is the fallback when there
// is no descriptor to read.
static int interface_number(usbredirhost *host, int i)
{
    const libusb_interface &intf = host->config->interface[i];
    return intf.num_altsetting > 0 ? intf.altsetting[0].bInterfaceNumber : i;
}

/* ---- endpoint records ------------------------------------------------ */

static void reset_ep(usbredirhost_ep &ep, int index)
{
    // Clears the whole record, including its transfer state, so streams on the endpoint must have
    // been cancelled beforehand. Indexes 0 and 16 are the two directions of the control endpoint
    // and keep the control type, as no interface descriptor lists them.
    ep = usbredirhost_ep{};
    ep.type = (index == 0 || index == 16) ? usb_redir_type_control : usb_redir_type_invalid;
}

/* SuperSpeed companion of an endpoint: the stream exponent, or 0. */
static int ss_companion_streams(const libusb_endpoint_descriptor &ep)
{
    // Walks the extra descriptors that follow an endpoint, each starting with its length and type.
    // A length under 2 would stall the walk or misread the header, and one that runs past the
    // buffer would read outside it, so both end the search with 0.
    int pos = 0;
    while (ep.extra && pos + 2 <= ep.extra_length) {
        int len = ep.extra[pos];
        if (len < 2 || pos + len > ep.extra_length) {
            break;
        }
        if (ep.extra[pos + 1] == LIBUSB_DT_SS_ENDPOINT_COMPANION && len >= 4) {
            // The low five bits of the attributes byte hold the exponent for a bulk endpoint. The
            // same bits mean something else for other transfer types, which is why
            // parse_interface() asks only for bulk.
            return ep.extra[pos + 3] & 0x1f;
        }
        pos += len;
    }
    return 0;
}

// Fills endpoint records from the interface's current alternate setting. It writes only the
// endpoints listed there, so records left from an earlier setting have to be reset by the caller
// first, as parse_config() and cb_set_alt_setting() do.
static void parse_interface(usbredirhost *host, int i)
{
    const libusb_interface_descriptor *alt = current_alt(host, i);
    if (!alt) {
        return;
    }
    const int speed = host->handle->get_speed();
    for (int j = 0; j < alt->bNumEndpoints; j++) {
        const libusb_endpoint_descriptor &e = alt->endpoint[j];
        const int idx = usbredir_ep2index(e.bEndpointAddress);
        usbredirhost_ep &ep = host->endpoint[idx];
        ep.type = e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        ep.interval = e.bInterval;
        ep.interface = alt->bInterfaceNumber;
        // Bits 0 to 10 are the packet size; the bits above them carry the count of extra
        // transactions and must not leak into the size.
        uint32_t size = e.wMaxPacketSize & 0x7ff;
        uint32_t bigger = usbredir_quirk_max_packet_override(host->desc.idVendor, host->desc.idProduct, size);
        if (bigger) {
            HOST_WARNING("[USB] device(%04x:%04x) max packet size(%d) changed to %d\n", host->desc.idVendor,
                         host->desc.idProduct, static_cast<int>(size), static_cast<int>(bigger));
            size = bigger;
        }
        int mult = 1;
        if (ep.type == usb_redir_type_iso && speed == LIBUSB_SPEED_HIGH) {
            // A high-speed isochronous endpoint can move up to three packets per microframe, and
            // bits 11 and 12 give the number beyond the first. For 0x1400 the size is 1024 and the
            // extra count is 2, so the stored maximum is 3072. The value 3 is reserved and leaves
            // the multiplier at 1.
            const int extra = (e.wMaxPacketSize >> 11) & 3;
            if (extra == 1 || extra == 2) {
                mult = extra + 1;
            }
        }
        ep.max_packetsize = static_cast<uint16_t>(size * mult);
        ep.max_streams = 0;
        if (ep.type == usb_redir_type_bulk) {
            const int exp = ss_companion_streams(e);
            // Turns the exponent into a count, so 4 becomes 16 streams. Zero means the endpoint
            // has no streams, rather than the single stream that 1 << 0 would give.
            ep.max_streams = exp ? (1u << exp) : 0;
        }
        ep.warn_on_drop = 1;
    }
}

// Rebuilds the whole endpoint table. The reset comes first so that endpoints missing from the new
// configuration end up invalid instead of keeping old data.
static void parse_config(usbredirhost *host)
{
    for (int i = 0; i < USBREDIRHOST_MAX_ENDPOINTS; i++) {
        reset_ep(host->endpoint[i], i);
    }
    for (int i = 0; i < interface_count(host); i++) {
        parse_interface(host, i);
    }
}

/* ---- camera descriptors --------------------------------------------- */

static void camera_scan(usbredirhost *host)
{
    // Camera data is collected only when the parser has a filter and camera encoding is supported;
    // otherwise the descriptors are left alone.
    uvc_filter *filter = usbredirparser_get_camera_filter(host->parser);
    if (!filter || !usbredirparser_camera_encode_supported(host->parser)) {
        return;
    }
    for (int i = 0; i < interface_count(host); i++) {
        const libusb_interface_descriptor *alt = current_alt(host, i);
        // Class 0x0e with subclass 0x02 is the USB video streaming interface, whose class-specific
        // descriptors list the picture formats and sizes.
        if (!alt || alt->bInterfaceClass != 0x0e || alt->bInterfaceSubClass != 0x02) {
            continue;
        }
        uint8_t format = 0, format_index = 0;
        int pos = 0;
        // At least three bytes must remain because the subtype is read from d[2]. A zero length
        // would loop forever, and a length beyond the remaining bytes would overrun the buffer, so
        // the check below stops at either.
        while (alt->extra && alt->extra_length - pos >= 3) {
            const uint8_t *d = alt->extra + pos;
            const int len = d[0];
            if (len == 0 || len > alt->extra_length - pos) {
                break;
            }
            if ((d[2] == UVC_FORMAT_UNCOMPRESSED || d[2] == UVC_FORMAT_MJPEG) && len >= 4) {
                // Frame descriptors follow the format they belong to and do not name it, so the
                // latest format is remembered here and attached to each frame after it. A frame
                // seen before any format is ignored.
                format = d[2];
                format_index = d[3];
            } else if ((d[2] == 5 || d[2] == 7) && format && len >= 9) {
                // Width and height are little-endian 16-bit values: bytes 0x80 and 0x07 give
                // 0x0780, which is 1920. The length test of 9 covers d[8], the last byte read.
                uvc_filter_add_format(filter, format, format_index, d[3], d[5] | (d[6] << 8), d[7] | (d[8] << 8));
            }
            pos += len;
        }
        const libusb_interface &intf = host->config->interface[i];
        // Starts at 1 because alternate setting 0 of a video streaming interface is the idle one
        // with no isochronous bandwidth.
        for (int a = 1; a < intf.num_altsetting; a++) {
            const libusb_interface_descriptor &s = intf.altsetting[a];
            if (s.bInterfaceClass == 0x0e && s.bInterfaceSubClass == 0x02 && s.bNumEndpoints > 0) {
                const uint16_t w = s.endpoint[0].wMaxPacketSize;
                // Bytes per microframe: packet size times one plus the extra transactions. A
                // wMaxPacketSize of 0x1400 gives 3 * 1024 = 3072.
                uvc_filter_add_vs_interface(filter, s.bInterfaceNumber, s.bAlternateSetting,
                                            (1 + ((w >> 11) & 3)) * (w & 0x7ff));
            }
        }
    }
}

/* ---- connect sequence ------------------------------------------------ */

static void send_interface_and_ep_info(usbredirhost *host)
{
    // Gives the camera filter its formats and alternate settings before the peer is told about the
    // interfaces they belong to.
    camera_scan(host);
    usb_redir_interface_info_header ii{};
    ii.interface_count = static_cast<uint32_t>(interface_count(host));
    for (int i = 0; i < interface_count(host); i++) {
        const libusb_interface_descriptor *alt = current_alt(host, i);
        // The slot stays zero but is still counted, so positions in the message match positions in
        // the configuration. claim() has already refused configurations with more interfaces than
        // these arrays are meant to hold.
        if (!alt) {
            continue;
        }
        ii.interface[i] = alt->bInterfaceNumber;
        ii.interface_class[i] = alt->bInterfaceClass;
        ii.interface_subclass[i] = alt->bInterfaceSubClass;
        ii.interface_protocol[i] = alt->bInterfaceProtocol;
    }
    usbredirparser_send_interface_info(host->parser, &ii);

    usb_redir_ep_info_header ep{};
    for (int i = 0; i < USBREDIRHOST_MAX_ENDPOINTS; i++) {
        const usbredirhost_ep &e = host->endpoint[i];
        ep.type[i] = e.type;
        ep.interval[i] = e.interval;
        if (e.type == usb_redir_type_interrupt && e.interval == 0) {
            HOST_WARNING("usb_redir_type_interrupt interval == 0\n");
            // Periodic endpoints need a non-zero interval, so the peer is told 2 in place of 0.
            // Only the outgoing message is changed; the endpoint record keeps the value from the
            // descriptor.
            ep.interval[i] = 2;
        } else if (e.type == usb_redir_type_iso && e.interval == 0) {
            HOST_WARNING("usb_redir_type_iso interval == 0\n");
            ep.interval[i] = 2;
        }
        ep.interface[i] = e.interface;
        ep.max_packet_size[i] = e.max_packetsize;
        ep.max_streams[i] = e.max_streams;
    }
    usbredirparser_send_ep_info(host->parser, &ep);
}

static uint8_t map_speed(int speed)
{
    switch (speed) {
    case LIBUSB_SPEED_LOW:
        return usb_redir_speed_low;
    case LIBUSB_SPEED_FULL:
        return usb_redir_speed_full;
    case LIBUSB_SPEED_HIGH:
        return usb_redir_speed_high;
    case LIBUSB_SPEED_SUPER:
        return usb_redir_speed_super;
    default:
        return usb_redir_speed_unknown;
    }
}

static void send_device_connect(usbredirhost *host)
{
    // Interface and endpoint information has to precede device_connect, because the peer needs
    // both to set up the device when the connect message arrives.
    send_interface_and_ep_info(host);
    usb_redir_device_connect_header dc{};
    dc.speed = map_speed(host->handle->get_speed());
    dc.device_class = host->desc.bDeviceClass;
    dc.device_subclass = host->desc.bDeviceSubClass;
    dc.device_protocol = host->desc.bDeviceProtocol;
    dc.vendor_id = host->desc.idVendor;
    dc.product_id = host->desc.idProduct;
    dc.device_version_bcd = host->desc.bcdDevice;
    usbredir_stack_log(3,
                       "[DEVICE] [USB] usbredirhost_send_device_connect vid:pid-%04x:%04x class-0x%x subclass-0x%x "
                       "speed-0x%x",
                       dc.vendor_id, dc.product_id, dc.device_class, dc.device_subclass, dc.speed);
    usbredirparser_send_device_connect(host->parser, &dc);
    // Cleared so that a later hello or disconnect acknowledgement does not announce the same
    // device twice.
    host->connect_pending = false;
    disconnect_lock(host);
    host->disconnected = false;
    disconnect_unlock(host);
    host_flush(host);
}

/* Step 5 of binding: connect now or once the guest is ready. */
static void connect_or_wait(usbredirhost *host)
{
    // Both flags are copied under the lock, which is then released, because send_device_connect()
    // takes the same lock again to mark the host connected.
    disconnect_lock(host);
    const bool disconnected = host->disconnected;
    const bool waiting = host->wait_disconnect;
    disconnect_unlock(host);
    if (!disconnected) {
        HOST_ERROR("internal error sending device_connect but already connected");
        return;
    }
    // Two conditions must hold: the peer's capabilities are known and no disconnect
    // acknowledgement is outstanding. If either is missing, the connect is only marked pending,
    // and cb_hello() or cb_device_disconnect_ack() tries again. When both are missing, the first
    // event merely leaves it pending and the second one sends it.
    if (usbredirparser_have_peer_caps(host->parser) && !waiting) {
        send_device_connect(host);
    } else {
        host->connect_pending = true;
    }
}

/* ---- claiming and releasing ----------------------------------------- */

static int claim(usbredirhost *host, bool initial)
{
    host->config.reset();
    int rc = host->handle->get_device_descriptor(&host->desc);
    if (rc != 0) {
        HOST_ERROR("could not get device descriptor: %s", host_error_name(rc));
        return host_map_status(host, rc);
    }
    rc = host->handle->get_active_config_descriptor(&host->config);
    // Not found means the device is unconfigured, which is valid. The configuration stays null and
    // the claim loop below has nothing to do.
    if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND) {
        HOST_ERROR("could not get descriptors for active configuration: %s", host_error_name(rc));
        return host_map_status(host, rc);
    }
    if (interface_count(host) > USBREDIRHOST_MAX_INTERFACES) {
        HOST_ERROR("usb decriptor has too much intefaces (%d > %d)", interface_count(host),
                   USBREDIRHOST_MAX_INTERFACES);
        return usb_redir_ioerror;
    }
    if (initial) {
        // -1 records that the device arrived unconfigured. If it offers just one configuration,
        // that one is recorded instead, so release() has a real configuration to return to.
        host->orig_config = host->config ? host->config->bConfigurationValue : -1;
        if (!host->config && host->desc.bNumConfigurations == 1) {
            UsbConfigPtr only;
            if (host->handle->get_config_descriptor(0, &only) == 0) {
                host->orig_config = only->bConfigurationValue;
            }
        }
    }
    // All interfaces are taken to be in alternate setting 0 at this point, since the stored values
    // belong to the previous configuration or device.
    for (int &alt : host->alt_setting) {
        alt = 0;
    }
    // Set before the first claim so that release() still does its work when the loop fails
    // halfway. Releasing an interface that was not claimed returns not found, which
    // release_interfaces() accepts.
    host->claimed = true;
    // With automatic detaching on, libusb removes a kernel driver from an interface as that
    // interface is claimed, on platforms that support this.
    host->handle->set_auto_detach_kernel_driver(true);
    for (int i = 0; i < interface_count(host); i++) {
        const int n = interface_number(host, i);
        rc = host->handle->claim_interface(n);
        if (rc != 0) {
            if (rc == LIBUSB_ERROR_BUSY) {
                HOST_ERROR("Device is in use by another application");
            } else {
                HOST_ERROR("could not claim interface %d (configuration %d): %s", n,
                           host->config->bConfigurationValue, host_error_name(rc));
            }
            return host_map_status(host, rc);
        }
    }
    parse_config(host);
    return usb_redir_success;
}

static void release_interfaces(usbredirhost *host)
{
    // Turned off first because libusb would otherwise re-attach the kernel driver on every
    // release. The driver would then hold the interface during the reset or configuration change
    // that follows.
    host->handle->set_auto_detach_kernel_driver(false);
    for (int i = 0; i < interface_count(host); i++) {
        const int n = interface_number(host, i);
        int rc = host->handle->release_interface(n);
        // Neither an interface that was not claimed nor a device that is already unplugged is
        // worth an error. Other failures are logged, and the loop goes on to release the rest.
        if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND && rc != LIBUSB_ERROR_NO_DEVICE) {
            HOST_ERROR("could not release interface %d (configuration %d): %s", n, host->config->bConfigurationValue,
                       host_error_name(rc));
        }
    }
    host->claimed = false;
}

// Hands the device back to the system: releases the interfaces, resets the device unless the quirk
// forbids it, then re-attaches drivers or restores the original configuration. It needs both the
// handle and host->config, so clear_device() drops them only afterwards.
static void release(usbredirhost *host)
{
    if (!host->claimed) {
        return;
    }
    release_interfaces(host);
    if (!(host->quirks & QUIRK_DO_NOT_RESET)) {
        int rc = host->handle->reset_device();
        if (rc != 0) {
            if (rc != LIBUSB_ERROR_NO_DEVICE) {
                HOST_ERROR("error resetting device: %s", host_error_name(rc));
            }
            // After a failed reset the handle may no longer match a usable device, so neither
            // drivers nor configuration are touched.
            return;
        }
    }
    UsbConfigPtr active;
    // Reads the configuration from the device instead of relying on host->config, which may be out
    // of date by now. A failed read counts as -1, the same value that stands for unconfigured.
    const int current = host->handle->get_active_config_descriptor(&active) == 0 ? active->bConfigurationValue : -1;
    if (current == host->orig_config) {
        for (int i = 0; i < interface_count(host); i++) {
            const int n = interface_number(host, i);
            int rc = host->handle->attach_kernel_driver(n);
            // Several results are normal here: no driver exists for the interface, the device is
            // gone, a driver is already bound, or the platform cannot attach drivers.
            if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND && rc != LIBUSB_ERROR_NO_DEVICE && rc != LIBUSB_ERROR_BUSY &&
                rc != LIBUSB_ERROR_NOT_SUPPORTED) {
                HOST_ERROR("could not re-attach driver to interface %d (configuration %d): %s", n,
                           host->config ? host->config->bConfigurationValue : 0, host_error_name(rc));
            }
        }
    } else if (!(current == -1 && host->orig_config == -1)) {
        // Used when the guest switched the configuration. If the device came with configuration 1
        // and is now in 2, it is set back to 1; an original value of -1 asks libusb to return it
        // to the unconfigured state.
        int rc = host->handle->set_configuration(host->orig_config);
        if (rc != 0) {
            HOST_ERROR("could not restore configuration to %d: %s", host->orig_config, host_error_name(rc));
        }
    }
}

// Cancels the streams and the pending requests under the host lock, then waits with the lock
// released. Interfaces may be released only after this returns, because transfers still in flight
// would be using them.
static void cancel_everything(usbredirhost *host)
{
    host_lock(host);
    for (int i = 0; i < USBREDIRHOST_MAX_ENDPOINTS; i++) {
        host_cancel_stream(host, usbredir_index2ep(i));
    }
    host_cancel_pending_urbs(host, false);
    host_unlock(host);
    host_wait_for_cancel_completion(host);
}

// Unbinds the current device; without one it does nothing. The order matters: transfers end first,
// the interfaces are released next while handle and configuration still exist, and then both are
// dropped.
static void clear_device(usbredirhost *host)
{
    if (!host->handle) {
        return;
    }
    cancel_everything(host);
    release(host);
    host->config.reset();
    host->handle.reset();
    host->connect_pending = false;
    host->quirks = 0;
    host->control_packet_filter_type = 0;
    // Tells the peer only if a device_connect had been sent. A device that fails during binding
    // goes away silently, since the host is still marked disconnected at that stage.
    host_handle_disconnect(host);
    host_flush(host);
}

/* ---- binding ---------------------------------------------------------- */

int usbredirhost_set_device(struct usbredirhost *host, std::unique_ptr<UsbDeviceHandle> handle)
{
    clear_device(host);
    if (!handle) {
        return usb_redir_success;
    }
    host->handle = std::move(handle);
    libusb_device_descriptor desc{};
    // A failed descriptor read falls back to type 0 without an error here, because claim() reads
    // the descriptor again and reports the failure.
    host->control_packet_filter_type = host->handle->get_device_descriptor(&desc) == 0
                                           ? usbredir_quirk_control_filter_type(desc.idVendor, desc.idProduct)
                                           : 0;
    HOST_DEBUG("control_packet_filter_type %d", host->control_packet_filter_type);

    // The status is returned unchanged after clear_device() has undone any partial claim.
    int status = claim(host, true);
    if (status != usb_redir_success) {
        clear_device(host);
        return status;
    }

    int entries[USBREDIR_QUIRK_TABLE_SIZE][2];
    const int n = usbredir_quirk_reset_blacklist_dump_once(entries, USBREDIR_QUIRK_TABLE_SIZE);
    for (int i = 0; i < n; i++) {
        HOST_WARNING("debug reset blacklist index-%d %04x:%04x", i, entries[i][0], entries[i][1]);
    }
    const uint16_t vid = host->desc.idVendor, pid = host->desc.idProduct;
    if (usbredir_quirk_reset_blacklisted(vid, pid)) {
        // The quirk holds for as long as the device is bound: release() and cb_reset() skip their
        // resets as well.
        host->quirks |= QUIRK_DO_NOT_RESET;
        HOST_WARNING("Device %04x:%04x don't need to reset", vid, pid);
    } else {
        int rc = host->handle->reset_device();
        if (rc != 0) {
            HOST_WARNING("error resetting device: %s", host_error_name(rc));
            clear_device(host);
            // The pair is recorded as one that should not be reset, although this attempt still
            // fails. A negative index means the list had no room.
            const int idx = usbredir_quirk_learn_no_reset(vid, pid);
            if (idx >= 0) {
                HOST_WARNING("add reset blacklist index-%d %04x:%04x", idx, vid, pid);
            } else {
                HOST_WARNING("add reset blacklist failed, list is full");
            }
            return host_map_status(host, rc);
        }
        // Remembers that the device is freshly reset, so a reset request from the guest can be
        // answered without doing it again. A change of configuration or alternate setting clears
        // the flag.
        host->reset = true;
    }
    connect_or_wait(host);
    return usb_redir_success;
}

/* ---- requests --------------------------------------------------------- */

static usbredirhost *H(void *priv)
{
    return static_cast<usbredirhost *>(priv);
}

// The peer's capabilities arrive with the hello, so a connect that was waiting for them can be
// tried now. It stays pending if a disconnect acknowledgement is still due.
static void cb_hello(void *priv, usb_redir_hello_header *)
{
    usbredirhost *host = H(priv);
    if (host->connect_pending) {
        connect_or_wait(host);
    }
}

static void cb_device_disconnect_ack(void *priv)
{
    usbredirhost *host = H(priv);
    disconnect_lock(host);
    // The flag is read and cleared in one locked step, so a second acknowledgement is recognised
    // as unexpected and cannot trigger a connect.
    const bool awaited = host->wait_disconnect;
    host->wait_disconnect = false;
    disconnect_unlock(host);
    if (!awaited) {
        HOST_ERROR("error received disconnect ack without sending a disconnect");
        return;
    }
    if (host->connect_pending) {
        connect_or_wait(host);
    }
}

static bool is_disconnected(usbredirhost *host)
{
    disconnect_lock(host);
    const bool d = host->disconnected;
    disconnect_unlock(host);
    return d;
}

static void cb_reset(void *priv)
{
    usbredirhost *host = H(priv);
    // Skips the work when there is no connected device or when nothing has cleared the flag since
    // the last reset.
    if (is_disconnected(host) || host->reset) {
        return;
    }
    host_lock(host);
    for (int i = 0; i < USBREDIRHOST_MAX_ENDPOINTS; i++) {
        // Endpoints with transfers allocated have a running stream. The peer is sent a stall
        // status for each of them, so it knows the stream has ended and must be started again.
        if (host->endpoint[i].transfer_count) {
            const uint8_t ep = usbredir_index2ep(i);
            host_send_stream_status(host, 0, ep, usb_redir_stall);
            host_cancel_stream(host, ep);
        }
    }
    host_cancel_pending_urbs(host, false);
    host_unlock(host);
    // Pushes the stall messages out before the wait, which may block for a while.
    host_flush(host);
    host_wait_for_cancel_completion(host);
    if (host->quirks & QUIRK_DO_NOT_RESET) {
        HOST_WARNING("Device %04x:%04x don't need to reset", host->desc.idVendor, host->desc.idProduct);
        return;
    }
    int rc = host->handle->reset_device();
    if (rc != 0) {
        HOST_ERROR("error resetting device: %s", host_error_name(rc));
        clear_device(host);
        // The handle is gone by now, so the loss is also reported to the program using the host:
        // the next cb_read() returns this code in place of data.
        host->read_status = usbredirhost_read_device_lost;
        return;
    }
    host->reset = true;
}

static void cb_set_configuration(void *priv, uint64_t id, usb_redir_set_configuration_header *h)
{
    usbredirhost *host = H(priv);
    usb_redir_configuration_status_header st{usb_redir_success, 0};
    // Asking for the configuration that is already active succeeds without touching the device, so
    // its streams keep running.
    if (is_disconnected(host)) {
        st.status = usb_redir_ioerror;
    } else if (!(host->config && host->config->bConfigurationValue == h->configuration)) {
        host->reset = false;
        cancel_everything(host);
        // libusb refuses to change the configuration while interfaces are claimed, so they are
        // released first and claimed again below.
        release_interfaces(host);
        int rc = host->handle->set_configuration(h->configuration);
        if (rc != 0) {
            HOST_ERROR("could not set active configuration to %d: %s", h->configuration, host_error_name(rc));
            st.status = usb_redir_ioerror;
        }
        // Runs even if the change was refused, because the interfaces were released and whatever
        // configuration is active must be claimed again. If the guest asks for 2 and the device
        // stays in 1, the reply carries an I/O error together with configuration 1.
        if (claim(host, false) != usb_redir_success) {
            clear_device(host);
            host->read_status = usbredirhost_read_device_lost;
            st.status = usb_redir_ioerror;
        } else {
            send_interface_and_ep_info(host);
        }
    }
    // Reports what is really active, not what was asked for. The value is 0 for an unconfigured
    // device and also after clear_device().
    st.configuration = host->config ? host->config->bConfigurationValue : 0;
    usbredirparser_send_configuration_status(host->parser, id, &st);
    host_flush(host);
}

static void cb_get_configuration(void *priv, uint64_t id)
{
    usbredirhost *host = H(priv);
    usb_redir_configuration_status_header st{};
    st.status = is_disconnected(host) ? usb_redir_ioerror : usb_redir_success;
    st.configuration = host->config ? host->config->bConfigurationValue : 0;
    usbredirparser_send_configuration_status(host->parser, id, &st);
    host_flush(host);
}

/* Index of an interface number in the configuration, or -1 (logged). */
static int find_interface(usbredirhost *host, int number)
{
    // Requests carry interface numbers while alt_setting and the descriptors are indexed by
    // position, so the number has to be searched for. With interfaces 0 and 2, number 2 gives
    // index 1 and number 1 is rejected.
    for (int i = 0; i < interface_count(host); i++) {
        if (interface_number(host, i) == number) {
            return i;
        }
    }
    HOST_ERROR("invalid bNumInterface: %d\n", number);
    return -1;
}

static void cb_set_alt_setting(void *priv, uint64_t id, usb_redir_set_alt_setting_header *h)
{
    usbredirhost *host = H(priv);
    // An alternate setting of 255 in the reply means that none could be determined, as when the
    // device is gone or the interface is unknown.
    usb_redir_alt_setting_status_header st{usb_redir_success, h->interface, 255};
    int i = -1;
    if (is_disconnected(host)) {
        st.status = usb_redir_ioerror;
    } else if ((i = find_interface(host, h->interface)) < 0) {
        st.status = usb_redir_inval;
    } else if (h->alt >= host->config->interface[i].num_altsetting) {
        /* The alternate setting indexes our descriptor copy. */
        HOST_ERROR("could not set alt setting for interface %d to %d: %s", h->interface, h->alt,
                   host_error_name(LIBUSB_ERROR_NOT_FOUND));
        st.status = usb_redir_inval;
        st.alt = static_cast<uint8_t>(host->alt_setting[i]);
    } else {
        host->reset = false;
        // Transfers on this interface have to finish before the switch, since the change can
        // remove or resize the endpoints they use. Other interfaces are not asked to stop.
        host_cancel_interface(host, h->interface);
        host_wait_for_cancel_completion(host);
        if (uvc_filter *filter = usbredirparser_get_camera_filter(host->parser)) {
            usbredir_stack_log(3, "[DEVICE] [USB] set interface interface:%d alt:%d", h->interface, h->alt);
            uvc_filter_use_vs_interface(filter, h->interface, h->alt);
        }
        int rc = host->handle->set_interface_alt_setting(h->interface, h->alt);
        if (rc != 0) {
            HOST_ERROR("could not set alt setting for interface %d to %d: %s", h->interface, h->alt,
                       host_error_name(rc));
            st.status = static_cast<uint8_t>(host_map_status(host, rc));
        } else {
            host_lock(host);
            for (int e = 0; e < USBREDIRHOST_MAX_ENDPOINTS; e++) {
                // Every non-control endpoint of the interface is reset first because the new
                // setting may have fewer endpoints. Going from one with two endpoints to an idle
                // one with none must leave both records invalid.
                if (host->endpoint[e].interface == h->interface && host->endpoint[e].type != usb_redir_type_control) {
                    reset_ep(host->endpoint[e], e);
                }
            }
            // Stored before parsing, because parse_interface() looks up the descriptor through
            // this value. It changes only after the device accepted the switch.
            host->alt_setting[i] = h->alt;
            parse_interface(host, i);
            host_unlock(host);
            // The endpoints have changed, so the peer gets the new tables before the status that
            // completes its request.
            send_interface_and_ep_info(host);
        }
        // On success this is the new setting; on failure it is still the old one, so the peer
        // learns which setting remains in force.
        st.alt = static_cast<uint8_t>(host->alt_setting[i]);
    }
    usbredirparser_send_alt_setting_status(host->parser, id, &st);
    host_flush(host);
}

static void cb_get_alt_setting(void *priv, uint64_t id, usb_redir_get_alt_setting_header *h)
{
    usbredirhost *host = H(priv);
    usb_redir_alt_setting_status_header st{usb_redir_success, h->interface, 255};
    int i;
    if (is_disconnected(host)) {
        st.status = usb_redir_ioerror;
    } else if ((i = find_interface(host, h->interface)) < 0) {
        st.status = usb_redir_inval;
    } else {
        st.alt = static_cast<uint8_t>(host->alt_setting[i]);
    }
    usbredirparser_send_alt_setting_status(host->parser, id, &st);
    host_flush(host);
}

// Expands a bit mask, where each bit number is an endpoint index, into a list of addresses and
// returns its length. The array must have room for 32 entries. A mask of 0x00020002 yields the
// endpoints of indexes 1 and 17, and an empty mask yields 0.
static int endpoints_of_mask(uint32_t mask, uint8_t *eps)
{
    int n = 0;
    for (int i = 0; i < 32; i++) {
        if (mask & (1u << i)) {
            eps[n++] = usbredir_index2ep(i);
        }
    }
    return n;
}

static void cb_alloc_bulk_streams(void *priv, uint64_t id, usb_redir_alloc_bulk_streams_header *h)
{
    usbredirhost *host = H(priv);
    usb_redir_bulk_streams_status_header st{h->endpoints, h->no_streams, usb_redir_success};
    uint8_t eps[32];
    const int n = endpoints_of_mask(h->endpoints, eps);
    if (is_disconnected(host)) {
        st.status = usb_redir_ioerror;
    } else {
        int rc = host->handle->alloc_streams(h->no_streams, eps, n);
        if (rc < 0) {
            HOST_ERROR("could not alloc bulk streams: %s", host_error_name(rc));
            st.status = static_cast<uint8_t>(host_map_status(host, rc));
        } else if (static_cast<uint32_t>(rc) < h->no_streams) {
            HOST_ERROR("tried to alloc %u bulk streams but got only %d", h->no_streams, rc);
            st.status = usb_redir_ioerror;
        }
    }
    usbredirparser_send_bulk_streams_status(host->parser, id, &st);
    host_flush(host);
}

static void cb_free_bulk_streams(void *priv, uint64_t id, usb_redir_free_bulk_streams_header *h)
{
    usbredirhost *host = H(priv);
    usb_redir_bulk_streams_status_header st{h->endpoints, 0, usb_redir_success};
    uint8_t eps[32];
    const int n = endpoints_of_mask(h->endpoints, eps);
    if (is_disconnected(host)) {
        st.status = usb_redir_ioerror;
    } else {
        int rc = host->handle->free_streams(eps, n);
        if (rc < 0) {
            HOST_ERROR("could not free bulk streams: %s", host_error_name(rc));
            st.status = static_cast<uint8_t>(host_map_status(host, rc));
        }
    }
    usbredirparser_send_bulk_streams_status(host->parser, id, &st);
    host_flush(host);
}

// A rejection does not unbind the device here. It only leaves a code that the next cb_read()
// passes up, so the program using the host decides what to do.
static void cb_filter_reject(void *priv)
{
    usbredirhost *host = H(priv);
    if (is_disconnected(host)) {
        return;
    }
    HOST_INFO("device rejected");
    host->read_status = usbredirhost_read_device_rejected;
}

// Takes ownership of the rules: the previous set is freed here and the last one in
// usbredirhost_close(). They must therefore come from malloc.
static void cb_filter_filter(void *priv, usbredirfilter_rule *rules, int count)
{
    usbredirhost *host = H(priv);
    free(host->filter_rules);
    host->filter_rules = rules;
    host->filter_rules_count = count;
}

/* ---- parser plumbing ------------------------------------------------ */

static void cb_log(void *priv, int level, const char *msg)
{
    usbredirhost *host = H(priv);
    if (host->log_func) {
        host->log_func(host->func_priv, level, msg);
    }
}

static int cb_read(void *priv, uint8_t *data, int count)
{
    usbredirhost *host = H(priv);
    // A code left by a request handler takes precedence over incoming data and is delivered once.
    // It is cleared before returning, so the following read goes to the callback again.
    if (host->read_status) {
        int r = host->read_status;
        host->read_status = 0;
        return r;
    }
    return host->read_func(host->func_priv, data, count);
}

static int cb_write(void *priv, uint8_t *data, int count)
{
    usbredirhost *host = H(priv);
    return host->write_func(host->func_priv, data, count);
}

static void cb_camera_frame_sent(void *priv, uint32_t bytes, int count)
{
    usbredirhost *host = H(priv);
    if (host->camera_frame_sent_func) {
        host->camera_frame_sent_func(host->func_priv, bytes, count);
    }
}

uint32_t usbredirhost_caps_for_flags(int flags)
{
    // The returned word has one bit per capability, and the low eight are offered in every mode.
    uint32_t caps = 0xff; /* capabilities 0 to 7 */
    // The options nested here matter only with camera encoding; without that flag they add
    // nothing. The camera flag alone yields two more capabilities, encoding and YUV, since YUV is
    // on unless disabled while MJPEG has to be enabled.
    if (flags & usbredirhost_fl_camera_encode) {
        usbredirparser_caps_set_cap(&caps, usb_redir_cap_camera_encode);
        if (!(flags & usbredirhost_fl_disable_camera_encode_yuv)) {
            usbredirparser_caps_set_cap(&caps, usb_redir_cap_camera_encode_yuv);
        } else {
            usbredir_stack_log(3, "[DEVICE] [USB] usbredirhost_fl_disable_camera_encode_yuv");
        }
        if (flags & usbredirhost_fl_enable_camera_encode_mjpeg) {
            usbredirparser_caps_set_cap(&caps, usb_redir_cap_camera_encode_mjpeg);
        }
        if (flags & usbredirhost_fl_ignore_pts) {
            usbredirparser_caps_set_cap(&caps, usb_redir_cap_iso_compress_ignore_pts);
        }
        if (flags & usbredirhost_fl_debug_log) {
            usbredirparser_caps_set_cap(&caps, usb_redir_cap_debug_log);
        }
    }
    if (flags & usbredirhost_fl_scsi) {
        usbredirparser_caps_set_cap(&caps, usb_redir_cap_scsi);
    }
    return caps;
}

// Creates the host and its parser and binds the first device. The handle is owned from the call
// on, so it is destroyed on every failure path, and a null result leaves the caller nothing to
// release.
struct usbredirhost *usbredirhost_open_full(UsbContext *ctx, std::unique_ptr<UsbDeviceHandle> handle,
                                            usbredirhost_log_cb log, usbredirhost_read_cb read_guest_data,
                                            usbredirhost_write_cb write_guest_data,
                                            usbredirhost_flush_writes_cb flush_writes,
                                            usbredirhost_alloc_lock_cb alloc_lock, usbredirhost_lock_cb lock,
                                            usbredirhost_lock_cb unlock, usbredirhost_lock_cb free_lock,
                                            usbredirhost_camera_frame_sent_cb camera_frame_sent, void *func_priv,
                                            const char *version, int verbose, int flags)
{
    auto *host = new (std::nothrow) usbredirhost;
    if (!host) {
        if (log) {
            log(func_priv, usbredirparser_error, "usbredirhost error: Out of memory allocating usbredirhost");
        }
        return nullptr;
    }
    host->ctx = ctx;
    host->log_func = log;
    host->read_func = read_guest_data;
    host->write_func = write_guest_data;
    host->flush_writes_func = flush_writes;
    host->alloc_lock_func = alloc_lock;
    host->lock_func = lock;
    host->unlock_func = unlock;
    host->free_lock_func = free_lock;
    host->camera_frame_sent_func = camera_frame_sent;
    host->func_priv = func_priv;
    host->verbose = verbose;
    host->flags = flags;
    // The parser can receive requests before any device is bound, so the endpoint table starts out
    // valid, with only the control entries usable.
    for (int i = 0; i < USBREDIRHOST_MAX_ENDPOINTS; i++) {
        reset_ep(host->endpoint[i], i);
    }

    usbredirparser_callbacks cb{};
    cb.log = cb_log;
    cb.read = cb_read;
    cb.write = cb_write;
    cb.reset = cb_reset;
    cb.set_configuration = cb_set_configuration;
    cb.get_configuration = cb_get_configuration;
    cb.set_alt_setting = cb_set_alt_setting;
    cb.get_alt_setting = cb_get_alt_setting;
    cb.start_iso_stream = usbredirhost_start_iso_stream;
    cb.stop_iso_stream = usbredirhost_stop_iso_stream;
    cb.start_interrupt_receiving = usbredirhost_start_interrupt_receiving;
    cb.stop_interrupt_receiving = usbredirhost_stop_interrupt_receiving;
    cb.alloc_bulk_streams = cb_alloc_bulk_streams;
    cb.free_bulk_streams = cb_free_bulk_streams;
    cb.cancel_data_packet = usbredirhost_cancel_data_packet;
    cb.control_packet = usbredirhost_control_packet;
    cb.bulk_packet = usbredirhost_bulk_packet;
    cb.iso_packet = usbredirhost_iso_packet;
    cb.interrupt_packet = usbredirhost_interrupt_packet;
    cb.hello = cb_hello;
    cb.filter_reject = cb_filter_reject;
    cb.filter_filter = cb_filter_filter;
    cb.device_disconnect_ack = cb_device_disconnect_ack;
    cb.start_bulk_receiving = usbredirhost_start_bulk_receiving;
    cb.stop_bulk_receiving = usbredirhost_stop_bulk_receiving;
    cb.camera_frame_sent_func = cb_camera_frame_sent;
    // Locking is all or nothing. With a partial set of callbacks both locks stay unset, and
    // neither the parser nor the host locks anything.
    if (alloc_lock && lock && unlock && free_lock) {
        cb.alloc_lock = alloc_lock;
        cb.lock = lock;
        cb.unlock = unlock;
        cb.free_lock = free_lock;
    }
    host->parser = usbredirparser_create(&cb, host);
    if (!host->parser) {
        if (log) {
            log(func_priv, usbredirparser_error, "usbredirhost error: Out of memory allocating usbredirparser");
        }
        usbredirhost_close(host);
        return nullptr;
    }
    // The locks must exist before usbredirhost_set_device() below, which can already start work
    // that relies on them.
    if (cb.alloc_lock) {
        host->lock = alloc_lock();
        host->disconnect_lock = alloc_lock();
    }
    const uint32_t caps = usbredirhost_caps_for_flags(flags);
    int parser_flags = usbredirparser_fl_usb_host;
    if (flags & usbredirhost_fl_write_cb_owns_buffer) {
        parser_flags |= usbredirparser_fl_write_cb_owns_buffer;
    }
    // The parser is initialised before a device is bound, because binding may queue messages. No
    // guest data has been read at this point, so the device's connect normally stays pending until
    // the peer's hello arrives.
    usbredirparser_init(host->parser, version, &caps, 1, parser_flags);
    if (ctx) {
        ctx->set_debug(verbose);
    }
    if (usbredirhost_set_device(host, std::move(handle)) != usb_redir_success) {
        usbredirhost_close(host);
        return nullptr;
    }
    host_flush(host);
    usbredir_stack_log(3, "[DEVICE] [USB] usbredirhost_open_full host:%p parser_flags:%d flags:%d",
                       static_cast<void *>(host), parser_flags, flags);
    return host;
}

// Accepts null and also a host whose construction stopped early. The device is cleared first,
// which sends the disconnect while the parser still exists, and the memory goes last.
void usbredirhost_close(struct usbredirhost *host)
{
    if (!host) {
        return;
    }
    usbredir_stack_log(3, "[DEVICE] [USB] usbredirhost_close host:%p", static_cast<void *>(host));
    if (host->parser) {
        clear_device(host);
    }
    // Callbacks may still use the locks, the parser and the host itself, so all of these are freed
    // only after this wait.
    host_wait_for_callbacks(host);
    if (host->lock) {
        host->free_lock_func(host->lock);
    }
    if (host->disconnect_lock) {
        host->free_lock_func(host->disconnect_lock);
    }
    usbredirparser_destroy(host->parser);
    free(host->filter_rules);
    delete host;
}

// Parses incoming data and runs the request handlers above from within this call. The result can
// also be a code left in read_status, such as device lost or device rejected.
int usbredirhost_read_guest_data(struct usbredirhost *host)
{
    return usbredirparser_do_read(host->parser);
}

int usbredirhost_has_data_to_write(struct usbredirhost *host)
{
    return usbredirparser_has_data_to_write(host->parser);
}

int usbredirhost_write_guest_data(struct usbredirhost *host)
{
    return usbredirparser_do_write(host->parser);
}

// Counterpart to the flag that lets the write callback own its buffer: such a callback gives the
// buffer back here when it is done with it.
void usbredirhost_free_write_buffer(struct usbredirhost *host, uint8_t *data)
{
    usbredirparser_free_write_buffer(host->parser, data);
}

void usbredirhost_set_buffered_output_size_cb(struct usbredirhost *host, usbredirhost_buffered_output_size_cb cb)
{
    if (!host) {
        fprintf(stderr, "%s: invalid usbredirhost\n", "usbredirhost_set_buffered_output_size_cb");
        return;
    }
    host->buffered_output_size_func = cb;
}

// The rules remain the property of the host. The pointer becomes invalid when the guest sends a
// new filter or the host is closed, so a caller that needs them longer has to copy them.
void usbredirhost_get_guest_filter(struct usbredirhost *host, const struct usbredirfilter_rule **rules,
                                   int *rules_count)
{
    *rules = host->filter_rules;
    *rules_count = host->filter_rules_count;
}

struct usbredirparser *usbredirhost_get_parser(struct usbredirhost *host)
{
    return host->parser;
}

bool usbredirhost_step_camera_bitrate(struct usbredirhost *host, const std::function<int(int)> &step)
{
    return host != nullptr && usbredirparser_step_camera_bitrate(host->parser, step);
}

int usbredirhost_check_device_filter_desc(const struct usbredirfilter_rule *rules, int rules_count,
                                          const libusb_device_descriptor *desc,
                                          const libusb_config_descriptor *config, int flags)
{
    uint8_t cls[USBREDIRHOST_MAX_INTERFACES], sub[USBREDIRHOST_MAX_INTERFACES], proto[USBREDIRHOST_MAX_INTERFACES];
    int count = 0;
    // Only the first alternate setting of each interface is judged. Interfaces without one are
    // skipped and the arrays stay packed, which is why count is kept apart from i. A null
    // configuration leaves count at 0, so the check rests on the device descriptor alone.
    for (int i = 0; config && i < config->bNumInterfaces && count < USBREDIRHOST_MAX_INTERFACES; i++) {
        if (config->interface[i].num_altsetting < 1) {
            continue;
        }
        const libusb_interface_descriptor &a = config->interface[i].altsetting[0];
        cls[count] = a.bInterfaceClass;
        sub[count] = a.bInterfaceSubClass;
        proto[count] = a.bInterfaceProtocol;
        count++;
    }
    return usbredirfilter_check(rules, rules_count, desc->bDeviceClass, desc->bDeviceSubClass, desc->bDeviceProtocol,
                                cls, sub, proto, count, desc->idVendor, desc->idProduct, desc->bcdDevice, flags);
}

int usbredirhost_check_device_filter(const struct usbredirfilter_rule *rules, int rules_count, libusb_device *dev,
                                     int flags)
{
    libusb_device_descriptor desc;
    int rc = libusb_get_device_descriptor(dev, &desc);
    if (rc != 0) {
        // Errors come back as negative numbers, -12 for lack of memory and -5 for anything else,
        // in the same return value that carries the result of the filter check.
        return rc == LIBUSB_ERROR_NO_MEM ? -12 : -5;
    }
    libusb_config_descriptor *config = nullptr;
    rc = libusb_get_active_config_descriptor(dev, &config);
    // An unconfigured device is not an error: config stays null and the check runs without
    // interfaces.
    if (rc != 0 && rc != LIBUSB_ERROR_NOT_FOUND) {
        return rc == LIBUSB_ERROR_NO_MEM ? -12 : -5;
    }
    rc = usbredirhost_check_device_filter_desc(rules, rules_count, &desc, config, flags);
    if (config) {
        libusb_free_config_descriptor(config);
    }
    return rc;
}

// Variant for use from a single thread. Without lock callbacks the host takes no locks, and
// without a flush callback the caller has to write out queued data itself through
// usbredirhost_write_guest_data().
struct usbredirhost *usbredirhost_open(UsbContext *ctx, std::unique_ptr<UsbDeviceHandle> handle,
                                       usbredirhost_log_cb log, usbredirhost_read_cb read_guest_data,
                                       usbredirhost_write_cb write_guest_data, void *func_priv, const char *version,
                                       int verbose, int flags)
{
    return usbredirhost_open_full(ctx, std::move(handle), log, read_guest_data, write_guest_data, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, func_priv, version, verbose, flags);
}
