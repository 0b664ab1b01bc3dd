/* usbredir host: single transfers (control, bulk, interrupt OUT), streams
 * (isochronous, interrupt and bulk receiving), cancellation and the
 * mass-storage read path. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tavro-usbredir-host-priv.h"
#include "tavro-usbredir-quirks.h"
#include "tavro-usbredir-scsi.h"
#include "tavro-uvc-filter.h"

namespace {

// Used for control transfers alone. The bulk, interrupt OUT and receiving transfers below are
// given 0, which libusb takes as no timeout, so they may stay pending until data arrives or they
// are cancelled.
constexpr unsigned kControlTimeoutMs = 5000;
constexpr unsigned kIsoTimeoutMs = 1000;
// The interrupt start request brings no transfer count, unlike the isochronous and bulk ones, so
// it is fixed here. It has to stay within USBREDIRHOST_MAX_STREAM_TRANSFERS, or start_stream
// refuses the request.
constexpr int kInterruptTransfers = 5;
// Limit on what usbredirparser_has_data_to_write reports before stream input is dropped; exactly
// 800 still passes. Replies to single transfers are not held to it.
constexpr int kMaxQueuedMessages = 800;
constexpr int kPollStepUs = 2500;
/* usb_redir_iso_packet carries a 16-bit length. */
constexpr int kMaxIsoPacket = 0xffff;
/* Bits of a UVC payload header's second byte. */
constexpr uint8_t kUvcEndOfFrame = 0x02;

usbredirhost *H(void *priv)
{
    return static_cast<usbredirhost *>(priv);
}

// Returns a reference into the host's endpoint table, so changes made through it last.
// host_cancel_interface goes the opposite way, from index to address, with usbredir_index2ep.
usbredirhost_ep &ep_of(usbredirhost *host, uint8_t ep)
{
    return host->endpoint[usbredir_ep2index(ep)];
}

// Reads the flag under its own lock, not the host lock, so start_stream can ask while the host
// lock is held and the packet handlers can ask without it. The answer is a snapshot: the device
// may go away right after, which then shows up as a submission or completion error.
bool disconnected(usbredirhost *host)
{
    if (host->disconnect_lock) {
        host->lock_func(host->disconnect_lock);
    }
    bool d = host->disconnected;
    if (host->disconnect_lock) {
        host->unlock_func(host->disconnect_lock);
    }
    return d;
}

void single_complete(UsbTransfer *transfer);
// Declared ahead because start_stream installs this callback long before its definition.
void stream_complete(UsbTransfer *transfer);

// Makes a transfer that knows its host and id but has no buffer yet; size_buffer has to follow
// before it is submitted. Returns null when the object cannot be allocated. iso_packets is 0 for
// everything but isochronous streams.
usbredirtransfer *new_transfer(usbredirhost *host, uint64_t id, int iso_packets)
{
    auto *t = new (std::nothrow) usbredirtransfer;
    if (!t) {
        return nullptr;
    }
    t->host = host;
    t->id = id;
    // The completion callbacks receive just the UsbTransfer; this pointer leads them back to the
    // object that owns it.
    t->transfer.user_data = t;
    t->transfer.iso.resize(iso_packets);
    return t;
}

/* Gives the transfer a buffer of size bytes; false when memory runs out. */
bool size_buffer(usbredirtransfer *t, size_t size)
{
    try {
        t->buffer.resize(size);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Set after the resize, which can move the storage. The vector must not be resized again while
    // the transfer is in flight, since the USB side works through this raw pointer.
    t->transfer.buffer = t->buffer.data();
    t->transfer.length = static_cast<int>(size);
    return true;
}

// The upper 16 bits count only when both sides announced the 32-bit length capability. With
// length_high 1 and length 0 the result is 65536 with the capability and 0 without it, because a
// peer lacking it does not give length_high a meaning.
uint32_t bulk_length(usbredirhost *host, const usb_redir_bulk_packet_header *h)
{
    if (usbredirparser_peer_has_cap(host->parser, usb_redir_cap_32bits_bulk_length) &&
        usbredirparser_our_cap(host->parser, usb_redir_cap_32bits_bulk_length)) {
        return (static_cast<uint32_t>(h->length_high) << 16) | h->length;
    }
    return h->length;
}

} // namespace

void host_dump_data(struct usbredirhost *host, const char *desc, const uint8_t *data, int len)
{
    // Leaves before any formatting, so the calls in the data paths cost little at normal log
    // levels.
    if (host->verbose < usbredirparser_debug_data) {
        return;
    }
    // Eight bytes of three characters each (" FF") plus the terminating zero: 25 characters,
    // filled exactly by a full row.
    char line[8 * 3 + 1];
    for (int i = 0; i < len; i += 8) {
        int n = 0;
        for (int j = i; j < len && j < i + 8; j++) {
            n += snprintf(line + n, sizeof line - n, " %02X", data[j]);
        }
        // The description stands before the first row alone; with len 0 nothing is logged.
        usbredirhost_log(host, usbredirparser_debug_data, "%s%s", i == 0 ? desc : "", line);
    }
}

/* ---- replies ---------------------------------------------------------- */

static void reply_control(usbredirhost *host, uint64_t id, usb_redir_control_packet_header h, uint8_t status,
                          const uint8_t *data, int len)
{
    // h is a copy of the request's header, so the guest gets its own endpoint, request, value and
    // index back with just status and length replaced. For an OUT endpoint the length tells how
    // much was transferred, while no data is attached.
    h.status = status;
    h.length = static_cast<uint16_t>(len);
    usbredirparser_send_control_packet(host->parser, id, &h, (h.endpoint & 0x80) ? data : nullptr,
                                       (h.endpoint & 0x80) ? len : 0);
}

static void reply_bulk(usbredirhost *host, uint64_t id, usb_redir_bulk_packet_header h, uint8_t status,
                       const uint8_t *data, uint32_t len)
{
    h.status = status;
    // Splits the length over two fields: 0x12345 becomes length 0x2345 and length_high 0x0001.
    h.length = static_cast<uint16_t>(len & 0xffff);
    h.length_high = static_cast<uint16_t>(len >> 16);
    const bool in = (h.endpoint & 0x80) != 0;
    usbredirparser_send_bulk_packet(host->parser, id, &h, in ? data : nullptr, in ? static_cast<int>(len) : 0);
}

static void reply_interrupt(usbredirhost *host, uint64_t id, usb_redir_interrupt_packet_header h, uint8_t status,
                            uint16_t len)
{
    // Single interrupt transfers carry data to the device, so the reply holds a status and a
    // length but no payload. Interrupt input travels through send_stream_data instead.
    h.status = status;
    h.length = len;
    usbredirparser_send_interrupt_packet(host->parser, id, &h, nullptr, 0);
}

// The message kind follows the endpoint's recorded type, not the type the guest asked for: a
// refused isochronous start on a bulk endpoint is answered with a bulk receiving status. For an
// endpoint of another type, such as control, nothing is sent.
void host_send_stream_status(struct usbredirhost *host, uint64_t id, uint8_t ep, uint8_t status)
{
    switch (ep_of(host, ep).type) {
    case usb_redir_type_iso: {
        usb_redir_iso_stream_status_header h{status, ep};
        usbredirparser_send_iso_stream_status(host->parser, id, &h);
        break;
    }
    case usb_redir_type_bulk: {
        // These headers are filled by position, and the bulk one starts with a stream id and has
        // endpoint before status, the reverse of the isochronous and interrupt ones.
        usb_redir_bulk_receiving_status_header h{0, ep, status};
        usbredirparser_send_bulk_receiving_status(host->parser, id, &h);
        break;
    }
    case usb_redir_type_interrupt: {
        usb_redir_interrupt_receiving_status_header h{status, ep};
        usbredirparser_send_interrupt_receiving_status(host->parser, id, &h);
        break;
    }
    default:
        break;
    }
}

/* ---- cancellation ----------------------------------------------------- */

void host_cancel_stream(struct usbredirhost *host, uint8_t ep)
{
    // Detaches every transfer from the endpoint at once, though those in flight finish later. With
    // transfer_count 0 the loop does nothing, so cancelling a stopped stream is harmless.
    usbredirhost_ep &e = ep_of(host, ep);
    for (int i = 0; i < e.transfer_count; i++) {
        usbredirtransfer *t = e.transfers[i];
        // Emptying the slot first lets a new stream use the endpoint while the old transfers are
        // still on their way back.
        e.transfers[i] = nullptr;
        if (!t) {
            continue;
        }
        // packet_idx -1 marks a transfer that was submitted and has not completed. The USB layer
        // still uses its buffer, so it is marked here and freed by stream_complete; an idle one
        // has no callback coming and is freed at once.
        if (t->packet_idx == -1) {
            t->cancelled = true;
            // The endpoint no longer points to this transfer, so the counter is what tells
            // host_wait_for_cancel_completion that it is still outstanding.
            host->cancels_pending++;
            host->handle->cancel_transfer(&t->transfer);
        } else {
            delete t;
        }
    }
    // transfer_count 0 is what allows start_stream to accept a new start. iso_in_next_id is left
    // alone, so that a restart after a stall goes on with the same sequence.
    e.stream_active = 0;
    e.pkts_per_transfer = 0;
    e.transfer_count = 0;
    e.out_idx = 0;
    e.drop_packets = 0;
}

void host_cancel_pending_urbs(struct usbredirhost *host, bool)
{
    // The transfers stay in the list until their callbacks run; single_complete_locked then
    // unlinks and frees them without a reply. Those already marked are skipped, so none is
    // cancelled twice.
    for (usbredirtransfer *t : host->transfers) {
        if (!t->cancelled) {
            t->cancelled = true;
            host->handle->cancel_transfer(&t->transfer);
        }
    }
}

// Takes the host lock itself, unlike the two cancelling functions above. It does not wait for the
// cancelled transfers to come back; host_wait_for_cancel_completion does that.
void host_cancel_interface(struct usbredirhost *host, int interface)
{
    host_lock(host);
    for (int i = 0; i < USBREDIRHOST_MAX_ENDPOINTS; i++) {
        const usbredirhost_ep &e = host->endpoint[i];
        // Control endpoints belong to the device rather than to one interface, so their transfers
        // survive; invalid marks an unused table entry.
        if (e.interface == interface && e.type != usb_redir_type_control && e.type != usb_redir_type_invalid) {
            host_cancel_stream(host, usbredir_index2ep(i));
        }
    }
    // Stream transfers live in the endpoint table and not in this list, so the single transfers
    // need their own pass.
    for (usbredirtransfer *t : host->transfers) {
        const usbredirhost_ep &e = ep_of(host, t->transfer.endpoint);
        if (!t->cancelled && e.interface == interface && e.type != usb_redir_type_control) {
            t->cancelled = true;
            host->handle->cancel_transfer(&t->transfer);
        }
    }
    host_unlock(host);
}

namespace {

/* Counts a completion callback from its start to its return: it still uses
 * the host after unlocking it (the flush), and the channel may close the
 * host from its own thread in that window. */
class CallbackScope {
public:
    explicit CallbackScope(usbredirhost *host) : host_(host)
    {
        // Relaxed is enough: the callback takes and releases the host lock afterwards, and that
        // release makes the count visible to a thread that then finds the transfer gone under the
        // same lock.
        host_->callbacks_running.fetch_add(1, std::memory_order_relaxed);
    }
    // The release pairs with the acquire load in host_wait_for_callbacks, so whatever the callback
    // did with the host is finished, as the waiter sees it, before the host is torn down.
    ~CallbackScope() { host_->callbacks_running.fetch_sub(1, std::memory_order_release); }
    // A copy would give the same count back twice.
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

private:
    usbredirhost *host_;
};

} // namespace

void host_wait_for_callbacks(struct usbredirhost *host)
{
    /* A callback counts itself before it takes the host lock, so once its
     * transfer is gone from the host the count already shows it. Polled:
     * a callback must not touch the host (to wake a waiter) after giving
     * its count back. */
    while (host->callbacks_running.load(std::memory_order_acquire) > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void host_wait_for_cancel_completion(struct usbredirhost *host)
{
    // Completions are delivered by event handling, so this loop drives the context itself instead
    // of just sleeping until another thread does.
    for (;;) {
        host_lock(host);
        // Two places record outstanding cancellations: the counter covers stream transfers already
        // detached from their endpoints, and the list holds single transfers marked as cancelled.
        bool busy = host->cancels_pending > 0;
        for (const usbredirtransfer *t : host->transfers) {
            busy = busy || t->cancelled;
        }
        // Released before events are handled, because the callbacks that end the wait need this
        // lock.
        host_unlock(host);
        // Without a context no event could be handled here, so the wait ends even if something is
        // still marked.
        if (!busy || !host->ctx) {
            return;
        }
        // Blocks for at most 2.5 ms a round, so completions handled by another thread are noticed
        // soon too.
        host->ctx->handle_events_timeout(kPollStepUs);
    }
}

// Answers the guest at once with usb_redir_cancelled instead of waiting for the device. The later
// completion finds the cancelled mark and sends nothing, so the guest gets one reply per id.
void usbredirhost_cancel_data_packet(void *priv, uint64_t id)
{
    usbredirhost *host = H(priv);
    host_lock(host);
    usbredirtransfer *found = nullptr;
    for (usbredirtransfer *t : host->transfers) {
        if (t->id == id && !t->cancelled) {
            found = t;
            break;
        }
    }
    // This is an ordinary race: the transfer may have completed, and its reply may have been sent,
    // before the cancel request arrived.
    if (!found) {
        host_unlock(host);
        HOST_DEBUG("cancel packet id %lu not found", static_cast<unsigned long>(id));
        return;
    }
    // Marked before the cancel is issued, so the completion cannot send a second reply. The lock
    // is held until the reply is built, as single_complete needs it before it can free the
    // transfer.
    found->cancelled = true;
    host->handle->cancel_transfer(&found->transfer);
    const uint8_t ep = found->transfer.endpoint;
    // The transfer type also tells which member of the header union was filled in, so the matching
    // reply must be chosen by it.
    switch (found->transfer.type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL:
        HOST_DEBUG("cancelled control packet ep %02x id %lu", found->control_packet.endpoint,
                   static_cast<unsigned long>(id));
        reply_control(host, id, found->control_packet, usb_redir_cancelled, nullptr, 0);
        break;
    case LIBUSB_TRANSFER_TYPE_BULK:
    case LIBUSB_TRANSFER_TYPE_BULK_STREAM:
        HOST_DEBUG("cancelled bulk packet ep %02x id %lu", ep, static_cast<unsigned long>(id));
        reply_bulk(host, id, found->bulk_packet, usb_redir_cancelled, nullptr, 0);
        break;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
        HOST_DEBUG("cancelled interrupt packet ep %02x id %lu", ep, static_cast<unsigned long>(id));
        reply_interrupt(host, id, found->interrupt_packet, usb_redir_cancelled, 0);
        break;
    default:
        break;
    }
    host_unlock(host);
    host_flush(host);
}

/* ---- single transfers ------------------------------------------------- */

/* An output packet longer than its endpoint allows: remember its size for
 * this device (used when the interface is parsed again). */
static void learn_packet_size(usbredirhost *host, int data_len)
{
    // Both callers still refuse the present packet with usb_redir_inval. A negative index means
    // the size was not stored.
    const int idx = usbredir_quirk_learn_max_packet(host->desc.idVendor, host->desc.idProduct, data_len);
    if (idx >= 0) {
        HOST_WARNING("add max_packet_list index-%d %04x:%04x max_pkt %d", idx, host->desc.idVendor,
                     host->desc.idProduct, data_len);
    } else {
        HOST_WARNING("add max_packet_list failed, list is full");
    }
}

/* Completes a single transfer: reply (unless cancelled), unlink, free.
 * The caller holds the host lock. */
static void single_complete_locked(usbredirtransfer *t)
{
    // Reached from the callback, from a failed submission and from a canned control reply. After
    // it returns, t is gone.
    usbredirhost *host = t->host;
    // Mapped even for a cancelled transfer, because a "no device" result has to start the
    // disconnect handling either way. The status may be a transfer state or the negative error
    // code that submit_single put there.
    const int status = host_map_status(host, t->transfer.status);
    const int len = t->transfer.actual_length;
    switch (t->transfer.type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL:
        HOST_DEBUG("control complete ep %02X status %d len %d id %lu", t->control_packet.endpoint, status, len,
                   static_cast<unsigned long>(t->id));
        // A cancelled transfer was either answered by usbredirhost_cancel_data_packet already or
        // belongs to something being shut down, so it ends silently.
        if (!t->cancelled) {
            if (t->control_packet.endpoint & 0x80) {
                host_dump_data(host, "ctrl data in:", t->buffer.data() + 8, len);
            }
            // The buffer starts with the 8 setup bytes, and libusb does not count them in
            // actual_length, so the data starts 8 bytes in and is len bytes long.
            reply_control(host, t->id, t->control_packet, static_cast<uint8_t>(status),
                          t->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, len);
        }
        break;
    case LIBUSB_TRANSFER_TYPE_BULK:
    case LIBUSB_TRANSFER_TYPE_BULK_STREAM:
        HOST_DEBUG("bulk complete ep %02X status %d len %d id %lu", t->bulk_packet.endpoint, status, len,
                   static_cast<unsigned long>(t->id));
        if (!t->cancelled) {
            if (t->bulk_packet.endpoint & 0x80) {
                host_dump_data(host, "bulk data in:", t->buffer.data(), len);
            }
            reply_bulk(host, t->id, t->bulk_packet, static_cast<uint8_t>(status), t->buffer.data(),
                       static_cast<uint32_t>(len));
        }
        break;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
        HOST_DEBUG("interrupt out complete ep %02X status %d len %d id %lu", t->interrupt_packet.endpoint, status,
                   len, static_cast<unsigned long>(t->id));
        if (!t->cancelled) {
            reply_interrupt(host, t->id, t->interrupt_packet, static_cast<uint8_t>(status),
                            static_cast<uint16_t>(len));
        }
        break;
    default:
        break;
    }
    // Unlinked before the delete: the list holds plain pointers, and cancelling or waiting code
    // walks it and reads each entry.
    host->transfers.remove(t);
    delete t;
}

namespace {

void single_complete(UsbTransfer *transfer)
{
    auto *t = static_cast<usbredirtransfer *>(transfer->user_data);
    // Fetched up front, since t no longer exists once single_complete_locked returns but the host
    // is still needed to unlock and flush.
    usbredirhost *host = t->host;
    // Declared before the lock is taken, so it is destroyed last and covers the flush as well.
    CallbackScope running(host);
    host_lock(host);
    single_complete_locked(t);
    host_unlock(host);
    // Replies are merely queued in the parser while the lock is held; the flush that writes them
    // out comes after unlocking.
    host_flush(host);
}

/* Queues a single transfer and submits it; a failed submission completes it
 * at once with the error. Takes and releases the host lock. */
void submit_single(usbredirhost *host, usbredirtransfer *t, const char *what)
{
    host->reset = false; /* a transfer was submitted since the last reset */
    t->transfer.callback = single_complete;
    host_lock(host);
    // Listed before the submission and under the lock, so a completion on another thread waits
    // here and then finds its transfer in the list.
    host->transfers.push_back(t);
    int rc = host->handle->submit_transfer(&t->transfer);
    if (rc != 0) {
        HOST_ERROR("error submitting %s transfer on ep %02X: %s", what, t->transfer.endpoint, host_error_name(rc));
        // host_map_status accepts error codes as well as transfer states, so a failed submission
        // can take the normal completion path: the guest gets an error reply and t is freed. The
        // caller must not use t after this function.
        t->transfer.status = rc;
        t->transfer.actual_length = 0;
        single_complete_locked(t);
    }
    host_unlock(host);
}

} // namespace

// Takes ownership of data and frees it on every path. A request is refused, turned into a
// clear-halt call, answered from a canned reply, or sent to the device; in the last case the reply
// comes from single_complete.
void usbredirhost_control_packet(void *priv, uint64_t id, struct usb_redir_control_packet_header *h, uint8_t *data,
                                 int data_len)
{
    usbredirhost *host = H(priv);
    const uint8_t ep = h->endpoint;
    if (disconnected(host)) {
        reply_control(host, id, *h, usb_redir_ioerror, nullptr, 0);
    } else if (ep_of(host, ep).type != usb_redir_type_control) {
        HOST_ERROR("error control packet on non control ep %02X", ep);
        reply_control(host, id, *h, usb_redir_inval, nullptr, 0);
    } else if (h->requesttype == LIBUSB_RECIPIENT_ENDPOINT && h->request == LIBUSB_REQUEST_CLEAR_FEATURE &&
               h->value == 0 && data_len == 0) {
        // A request to clear the endpoint halt (feature 0) goes through clear_halt instead of a
        // plain control transfer, so that the local USB stack resets its data toggle along with
        // the device. The low byte of index is the endpoint address.
        int rc = host->handle->clear_halt(static_cast<uint8_t>(h->index & 0xff));
        const int status = host_map_status(host, rc);
        HOST_DEBUG("clear halt ep %02X status %d", h->index & 0xff, status);
        reply_control(host, id, *h, static_cast<uint8_t>(status), nullptr, 0);
    } else {
        usbredirtransfer *t = new_transfer(host, id, 0);
        // One buffer holds the 8 setup bytes and the data stage: outgoing data for OUT, room for
        // the answer for IN. A request for 18 bytes gets 26.
        if (!t || !size_buffer(t, LIBUSB_CONTROL_SETUP_SIZE + h->length)) {
            HOST_ERROR(t ? "out of memory allocating transfer buffer, dropping packet"
                         : "out of memory allocating usb transfer, dropping packet");
            delete t;
            free(data);
            return;
        }
        // Setup packets are little-endian on the wire whatever the machine's byte order, so 16-bit
        // values are split by hand: value 0x0100 gives 0x00 in setup[2] and 0x01 in setup[3].
        uint8_t *setup = t->buffer.data();
        setup[0] = h->requesttype;
        setup[1] = h->request;
        setup[2] = static_cast<uint8_t>(h->value);
        setup[3] = static_cast<uint8_t>(h->value >> 8);
        setup[4] = static_cast<uint8_t>(h->index);
        setup[5] = static_cast<uint8_t>(h->index >> 8);
        setup[6] = static_cast<uint8_t>(h->length);
        setup[7] = static_cast<uint8_t>(h->length >> 8);
        if (!(ep & 0x80) && data_len > 0) {
            // Copies the smaller of the two lengths, so neither data is read nor the buffer
            // written past its end. With 10 bytes and length 8, 8 are copied; with 4 bytes the
            // other 4 stay zero from the resize.
            memcpy(setup + LIBUSB_CONTROL_SETUP_SIZE, data, data_len < h->length ? data_len : h->length);
            host_dump_data(host, "ctrl data out:", data, data_len);
        }
        t->transfer.type = LIBUSB_TRANSFER_TYPE_CONTROL;
        t->transfer.endpoint = ep;
        t->transfer.timeout_ms = kControlTimeoutMs;
        // Copied, because the reply is built from it after this call has returned and h belongs to
        // the caller.
        t->control_packet = *h;
        if (host->control_packet_filter_type != 0) {
            HOST_DEBUG("usbredirhost_control_packet_custom_filter %d", host->control_packet_filter_type);
            usb_redir_control_packet_header req = *h;
            // Cleared in the copy, so whatever the guest left in this field cannot influence the
            // lookup.
            req.status = 0;
            size_t size = 0, reply_len = 0;
            const uint8_t *canned = usbredir_quirk_canned_reply(host->control_packet_filter_type, &req, &size,
                                                                 &reply_len);
            // A canned reply that does not fit the buffer is ignored, and the request goes to the
            // device like any other.
            if (canned && size <= t->buffer.size()) {
                // The canned bytes replace the buffer from its start, setup bytes included, since
                // the reply is read from 8 bytes in; reply_len is the length reported for the part
                // after them.
                memcpy(t->buffer.data(), canned, size);
                HOST_DEBUG("usbredirhost_control_packet_custom_filter complete replay_size %d, replay_actual_size %d",
                           static_cast<int>(size), static_cast<int>(reply_len));
                t->transfer.status = LIBUSB_TRANSFER_COMPLETED;
                t->transfer.actual_length = static_cast<int>(reply_len);
                t->transfer.callback = single_complete;
                host_lock(host);
                // Queued and completed under one hold of the lock, so the usual completion code
                // can send the reply without a submission, and a cancel request cannot find the
                // transfer in between.
                host->transfers.push_back(t);
                single_complete_locked(t);
                host_unlock(host);
                free(data);
                host_flush(host);
                return;
            }
        }
        submit_single(host, t, "control");
    }
    free(data);
    host_flush(host);
}

// Owns data and frees it on each path. The checks and the filter answer directly; otherwise
// single_complete sends the reply once the device is done.
void usbredirhost_bulk_packet(void *priv, uint64_t id, struct usb_redir_bulk_packet_header *h, uint8_t *data,
                              int data_len)
{
    usbredirhost *host = H(priv);
    const uint8_t ep = h->endpoint;
    if (disconnected(host)) {
        reply_bulk(host, id, *h, usb_redir_ioerror, nullptr, 0);
        free(data);
        host_flush(host);
        return;
    }
    if (ep_of(host, ep).type != usb_redir_type_bulk) {
        HOST_ERROR("error bulk packet on non bulk ep %02X", ep);
        reply_bulk(host, id, *h, usb_redir_inval, nullptr, 0);
        free(data);
        host_flush(host);
        return;
    }
    if (usbredirscsifilter *scsi = usbredirparser_get_scsi_filter(host->parser)) {
        // data and data_len go in by address, so the filter can replace them, and the code after
        // it uses what it left there. A result of 0 means the filter served the packet and it must
        // not reach the device; otherwise the packet continues as a normal transfer.
        if (usbredirscsifilter_handle_bulk_packet(scsi, host->handle.get(), ep, id, &data, &data_len) == 0) {
            usb_redir_bulk_packet_header reply = *h;
            reply.status = usb_redir_success;
            usbredir_stack_log(4, "[DEVICE] [USB] [4] send bulk ep:%02X id:%ld data_len:%d", ep,
                               static_cast<long>(id), data_len);
            usbredirparser_send_bulk_packet(host->parser, id, &reply, data, data_len);
            free(data);
            host_flush(host);
            return;
        }
    }
    const uint32_t len = bulk_length(host, h);
    usbredirtransfer *t = new_transfer(host, id, 0);
    if (!t) {
        HOST_ERROR("out of memory allocating usb transfer, dropping packet");
        free(data);
        return;
    }
    // For IN the header says how much to read; for OUT the size comes from the bytes that really
    // arrived, not from the length the header claims.
    if (!size_buffer(t, (ep & 0x80) ? len : static_cast<size_t>(data_len))) {
        HOST_ERROR("out of memory allocating bulk buffer, dropping packet");
        delete t;
        free(data);
        return;
    }
    if (!(ep & 0x80) && data_len > 0) {
        memcpy(t->buffer.data(), data, data_len);
        host_dump_data(host, "bulk data out:", data, data_len);
    }
    // The transfer has its own copy now, so data can go before the submission.
    free(data);
    // A nonzero stream id selects a USB 3 bulk stream; completion and cancellation treat both
    // types alike.
    t->transfer.type = h->stream_id ? LIBUSB_TRANSFER_TYPE_BULK_STREAM : LIBUSB_TRANSFER_TYPE_BULK;
    t->transfer.stream_id = h->stream_id;
    t->transfer.endpoint = ep;
    t->transfer.timeout_ms = 0;
    t->bulk_packet = *h;
    submit_single(host, t, "bulk");
    host_flush(host);
}

// Output direction: the packet is checked against the endpoint, copied into a transfer and
// submitted. Interrupt input is set up by usbredirhost_start_interrupt_receiving. data is freed on
// each path.
void usbredirhost_interrupt_packet(void *priv, uint64_t id, struct usb_redir_interrupt_packet_header *h,
                                   uint8_t *data, int data_len)
{
    usbredirhost *host = H(priv);
    const uint8_t ep = h->endpoint;
    const usbredirhost_ep &e = ep_of(host, ep);
    if (disconnected(host)) {
        reply_interrupt(host, id, *h, usb_redir_ioerror, 0);
    } else if (e.type != usb_redir_type_interrupt) {
        HOST_ERROR("error received interrupt packet for non interrupt ep %02X", ep);
        reply_interrupt(host, id, *h, usb_redir_inval, 0);
    } else if (data_len > e.max_packetsize) {
        HOST_ERROR("error received interrupt out packet is larger than wMaxPacketSize");
        HOST_ERROR("data_len=%d, max_packetsize=%d", data_len, e.max_packetsize);
        // This packet is refused, but its size is stored for the device, so a later parse of the
        // interface can allow it.
        learn_packet_size(host, data_len);
        reply_interrupt(host, id, *h, usb_redir_inval, 0);
    } else {
        usbredirtransfer *t = new_transfer(host, id, 0);
        if (!t || !size_buffer(t, data_len)) {
            HOST_ERROR("out of memory allocating usb transfer, dropping packet");
            delete t;
            free(data);
            return;
        }
        memcpy(t->buffer.data(), data, data_len);
        host_dump_data(host, "interrupt data out:", data, data_len);
        t->transfer.type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
        t->transfer.endpoint = ep;
        t->transfer.timeout_ms = 0;
        t->interrupt_packet = *h;
        submit_single(host, t, "interrupt");
    }
    free(data);
    host_flush(host);
}

/* ---- streams ---------------------------------------------------------- */

/* Whether the isochronous output to the guest is being thrown away because
 * the channel's buffered output is too large (with the hysteresis of the
 * stream's thresholds). */
static bool iso_dropping(usbredirhost *host)
{
    // Without a way to ask for the buffered size, no packet is dropped on this ground.
    if (!host->buffered_output_size_func) {
        return false;
    }
    const uint64_t size = host->buffered_output_size_func(host->func_priv);
    // Two thresholds keep the state from flipping with each packet. With 1024-byte packets, 8 per
    // transfer and 4 transfers, dropping starts at 98304 buffered bytes and ends below 16384;
    // between the two the previous state holds.
    if (size >= host->iso_threshold_higher && !host->iso_dropping) {
        HOST_DEBUG("START dropping isoc packets %lu buffer > %lu hi threshold", static_cast<unsigned long>(size),
                   static_cast<unsigned long>(host->iso_threshold_higher));
        host->iso_dropping = true;
    } else if (size < host->iso_threshold_lower && host->iso_dropping) {
        HOST_DEBUG("STOP dropping isoc packets %lu buffer < %lu low threshold", static_cast<unsigned long>(size),
                   static_cast<unsigned long>(host->iso_threshold_lower));
        host->iso_dropping = false;
    }
    return host->iso_dropping;
}

/* Whether stream input may be queued for the guest: not while the parser
 * holds too many messages. */
static bool stream_queue_has_room(usbredirhost *host, usbredirhost_ep &e, uint8_t ep, uint8_t status, int len)
{
    if (usbredirparser_has_data_to_write(host->parser) <= kMaxQueuedMessages) {
        return true;
    }
    // Cleared after the first warning, so a slow connection does not fill the log; further drops
    // show at debug level.
    if (e.warn_on_drop) {
        HOST_WARNING("buffered stream on endpoint %02X, connection too slow, dropping packets", ep);
        e.warn_on_drop = 0;
    }
    HOST_DEBUG("buffered complete ep %02X dropping packet status %d len %d", ep, status, len);
    return false;
}

/* Sends stream input to the guest unless the connection is too slow. */
static void send_stream_data(usbredirhost *host, uint64_t id, uint8_t ep, uint8_t status, const uint8_t *data,
                             int len)
{
    // Callers take the packet id before calling, so a packet dropped here leaves a gap in the ids,
    // by which the guest can tell that something is missing.
    usbredirhost_ep &e = ep_of(host, ep);
    if (!stream_queue_has_room(host, e, ep, status, len)) {
        return;
    }
    switch (e.type) {
    case usb_redir_type_bulk: {
        // The buffered bulk header has a 32-bit length, while the interrupt and isochronous
        // headers below carry 16 bits. That is why send_camera_chunk splits large chunks before
        // they get here.
        usb_redir_buffered_bulk_packet_header h{0, static_cast<uint32_t>(len), ep, status};
        host_dump_data(host, "buffered data in:", data, len);
        usbredirparser_send_buffered_bulk_packet(host->parser, id, &h, data, len);
        break;
    }
    case usb_redir_type_interrupt: {
        usb_redir_interrupt_packet_header h{ep, status, static_cast<uint16_t>(len)};
        host_dump_data(host, "buffered data in:", data, len);
        usbredirparser_send_interrupt_packet(host->parser, id, &h, data, len);
        break;
    }
    case usb_redir_type_iso: {
        // The output thresholds apply to isochronous input alone; bulk and interrupt input is
        // dropped just for the message limit above.
        if (iso_dropping(host)) {
            return;
        }
        usb_redir_iso_packet_header h{ep, status, static_cast<uint16_t>(len)};
        usbredirparser_send_iso_packet(host->parser, id, &h, data, len);
        break;
    }
    default:
        break;
    }
}

static int submit_stream_transfer(usbredirhost *host, usbredirtransfer *t)
{
    // Marks the transfer as in flight. On failure it goes back to 0, so host_cancel_stream frees
    // the transfer instead of waiting for a callback that will not come.
    t->packet_idx = -1;
    int rc = host->handle->submit_transfer(&t->transfer);
    if (rc != 0) {
        t->packet_idx = 0;
    }
    return rc;
}

/* Starts a stream; returns the stream status to reply (or -1 for none). */
static int start_stream(usbredirhost *host, uint8_t ep, uint8_t type, int pkts, int pkt_size, int count,
                        bool send_success)
{
    // Runs with the host lock held. Checks the request, allocates all transfers and, for an IN
    // endpoint, submits them. Failures after the checks undo everything through
    // host_cancel_stream.
    usbredirhost_ep &e = ep_of(host, ep);
    if (disconnected(host)) {
        return usb_redir_stall;
    }
    if (e.type != type) {
        HOST_ERROR("error start stream type %d on type %d endpoint", type, e.type);
        return usb_redir_stall;
    }
    // The zero check comes before the modulo and prevents a division by zero. The size has to be a
    // multiple of the endpoint's packet size: with 512-byte packets 16384 passes and 1000 is
    // refused, as a full packet would overrun the end of such a buffer.
    if (pkts < 1 || pkts > 32 || count < 1 || count > USBREDIRHOST_MAX_STREAM_TRANSFERS || e.max_packetsize == 0 ||
        pkt_size % e.max_packetsize != 0) {
        HOST_ERROR("error start stream type %d invalid parameters", type);
        return usb_redir_stall;
    }
    // The running stream is left untouched; the guest has to stop it before starting another.
    if (e.transfer_count) {
        HOST_ERROR("error received start type %d for already started stream", type);
        return usb_redir_inval;
    }
    HOST_DEBUG("allocating stream ep %02X type %d packet-size %d pkts %d urbs %d", ep, type, pkt_size, pkts, count);
    const bool iso = type == usb_redir_type_iso;
    for (int i = 0; i < count; i++) {
        // Transfer i starts with id i * pkts, so five interrupt transfers get 0 to 4 and
        // buffered_complete_locked steps on from there. Isochronous input takes its ids from
        // iso_in_next_id, and isochronous output overwrites this value with the guest's id.
        usbredirtransfer *t = new_transfer(host, static_cast<uint64_t>(i) * pkts, iso ? pkts : 0);
        if (!t || !size_buffer(t, static_cast<size_t>(pkt_size) * pkts)) {
            HOST_ERROR(t ? "out of memory allocating type %d stream buffers" : "out of memory allocating usb transfer, dropping packet", type);
            delete t;
            // Tells host_cancel_stream how many slots were filled. None has been submitted yet, so
            // it frees them all directly.
            e.transfer_count = static_cast<uint8_t>(i);
            host_cancel_stream(host, ep);
            return usb_redir_stall;
        }
        t->transfer.type = iso ? LIBUSB_TRANSFER_TYPE_ISOCHRONOUS
                               : (type == usb_redir_type_bulk ? LIBUSB_TRANSFER_TYPE_BULK : LIBUSB_TRANSFER_TYPE_INTERRUPT);
        t->transfer.endpoint = ep;
        t->transfer.timeout_ms = iso ? kIsoTimeoutMs : 0;
        t->transfer.callback = stream_complete;
        for (UsbIsoPacket &p : t->transfer.iso) {
            // The full size is what an IN packet may receive; for OUT usbredirhost_iso_packet
            // replaces it with the real length.
            p.length = pkt_size;
        }
        e.transfers[i] = t;
    }
    if (iso) {
        // The bytes one full round of transfers can hold. Packets of 1024 bytes, 8 per transfer
        // and 4 transfers give 32768, hence the thresholds 98304 and 16384.
        const uint64_t reference = static_cast<uint64_t>(e.max_packetsize) * pkts * count;
        host->iso_threshold_higher = reference * 3;
        host->iso_threshold_lower = reference / 2;
        HOST_DEBUG("higher threshold is %lu bytes | lower threshold is %lu bytes",
                   static_cast<unsigned long>(host->iso_threshold_higher),
                   static_cast<unsigned long>(host->iso_threshold_lower));
    }
    e.pkts_per_transfer = static_cast<uint8_t>(pkts);
    e.transfer_count = static_cast<uint8_t>(count);
    e.out_idx = 0;
    e.drop_packets = 0;
    if (send_success) {
        e.iso_in_next_id = 0; /* a stall restart goes on counting */
    }
    // An OUT stream has nothing to submit yet: stream_active stays 0 until usbredirhost_iso_packet
    // has collected enough packets.
    if (!(ep & 0x80)) {
        return usb_redir_success;
    }
    for (int i = 0; i < count; i++) {
        int rc = submit_stream_transfer(host, e.transfers[i]);
        if (rc != 0) {
            // The disconnect handling takes the place of a stream status here, hence -1. The
            // stream is cancelled first, so that it holds no transfers by then.
            if (rc == LIBUSB_ERROR_NO_DEVICE) {
                host_cancel_stream(host, ep);
                host_handle_disconnect(host);
                return -1;
            }
            HOST_ERROR("error submitting transfer on ep %02X: %s, stopping stream", ep, host_error_name(rc));
            // Transfers submitted earlier in this loop are cancelled and come back through
            // stream_complete; the others are freed at once.
            host_cancel_stream(host, ep);
            return usb_redir_stall;
        }
    }
    e.stream_active = 1;
    return send_success ? usb_redir_success : -1;
}

static void start_stream_request(usbredirhost *host, uint64_t id, uint8_t ep, uint8_t type, int pkts, int pkt_size,
                                 int count)
{
    host->reset = false;
    host_lock(host);
    // The lock covers both the start and the status message, so a completion cannot queue stream
    // data ahead of the reply.
    const int status = start_stream(host, ep, type, pkts, pkt_size, count, true);
    if (status >= 0) {
        host_send_stream_status(host, id, ep, static_cast<uint8_t>(status));
    }
    host_unlock(host);
    host_flush(host);
}

/* A stalled stream: cancel, clear the halt and start again silently. */
static void clear_stream_stall(usbredirhost *host, uint64_t id, uint8_t ep)
{
    usbredirhost_ep &e = ep_of(host, ep);
    // The stream's shape is read before host_cancel_stream resets it. The packet size is recovered
    // from the buffer: 8192 bytes with 8 packets give 1024.
    const int pkts = e.pkts_per_transfer, count = e.transfer_count;
    const int pkt_size = e.transfers[0] ? static_cast<int>(e.transfers[0]->buffer.size()) / pkts : e.max_packetsize;
    const uint8_t type = e.type;
    HOST_WARNING("buffered stream on endpoint %02X stalled, clearing stall", ep);
    // The transfer whose completion brought us here has packet_idx 0, so this call frees it. id
    // and ep were passed by value and stay usable.
    host_cancel_stream(host, ep);
    // The halt is cleared between cancelling and restarting, as new transfers on a halted endpoint
    // would stall again. If that fails, the stream stays stopped and the guest is told so.
    if (host->handle->clear_halt(ep) != 0) {
        host_send_stream_status(host, id, ep, usb_redir_stall);
        return;
    }
    start_stream(host, ep, type, pkts, pkt_size, count, false);
}

/* Sends one packet the camera filter wrote: a UVC payload header and up to
 * kUvcMaxChunk bytes of a converted frame. One usb_redir_iso_packet holds
 * at most 65535 bytes, so a larger chunk goes out as as many packets as it
 * needs, in order on its endpoint, each taking the next id and starting
 * with a copy of the chunk's header (frame id and time stamp), the
 * end-of-frame bit only on the chunk's last packet. The queue limit and
 * the output thresholds are looked at once per chunk: a chunk goes out
 * whole or not at all. A chunk dropped for a slow connection still takes
 * its ids, as a dropped plain packet does, so the guest sees the gap. */
static void send_camera_chunk(usbredirhost *host, uint64_t *id, uint8_t ep, const uint8_t *chunk, int len)
{
    if (len <= kMaxIsoPacket) {
        send_stream_data(host, (*id)++, ep, usb_redir_success, chunk, len);
        return;
    }
    // The first byte of a UVC payload header is the header's own length.
    const int header = chunk[0];
    // The second byte is rewritten for each piece below, so a header without one cannot be split.
    if (header < 2) {
        HOST_ERROR("camera chunk of %d bytes on ep %02X has no payload header, dropped", len, ep);
        return;
    }
    const int room = kMaxIsoPacket - header;
    usbredirhost_ep &e = ep_of(host, ep);
    // The id step rounds the number of pieces up, matching the loop below. A chunk of 150000 bytes
    // with a 12-byte header has 149988 bytes of payload and room for 65523 in a piece, so it takes
    // 3 ids.
    if (!stream_queue_has_room(host, e, ep, usb_redir_success, len) || iso_dropping(host)) {
        *id += static_cast<uint64_t>((len - header + room - 1) / room);
        return;
    }
    std::vector<uint8_t> piece(kMaxIsoPacket);
    // The header is copied once; the loop then changes just its second byte and the payload behind
    // it.
    memcpy(piece.data(), chunk, header);
    for (int offset = header; offset < len;) {
        const int n = std::min(room, len - offset);
        const bool last = offset + n == len;
        // The guest would take an end-of-frame bit on an early piece as the end of the picture, so
        // it is masked out until the last one.
        piece[1] = last ? chunk[1] : static_cast<uint8_t>(chunk[1] & ~kUvcEndOfFrame);
        memcpy(piece.data() + header, chunk + offset, n);
        usb_redir_iso_packet_header h{ep, usb_redir_success, static_cast<uint16_t>(header + n)};
        usbredirparser_send_iso_packet(host->parser, (*id)++, &h, piece.data(), header + n);
        offset += n;
    }
}

/* One good isochronous IN packet. With the camera filter's encoder running
 * the packet is rewritten in the filter's work buffer (under the filter's
 * lock, so that the channel thread cannot stop the filter meanwhile);
 * while the filter exists, does not run and was stopped the packet is
 * withheld. A withheld packet takes no id. */
static void deliver_iso_packet(usbredirhost *host, usbredirtransfer *t, int i, uint64_t *id)
{
    const int pkt_size = static_cast<int>(t->buffer.size()) / static_cast<int>(t->transfer.iso.size());
    // Packets sit at fixed distances in the buffer, however short the earlier ones were: with
    // 1024-byte slots packet 3 starts at 3072 even if packet 2 brought 12 bytes.
    const uint8_t *data = t->buffer.data() + i * pkt_size;
    int len = static_cast<int>(t->transfer.iso[i].actual_length);
    const uint8_t ep = t->transfer.endpoint;
    if (uvc_filter *filter = usbredirparser_get_camera_filter(host->parser)) {
        std::lock_guard<std::mutex> hold(filter->lock);
        if (uvc_filter_encoder_running(filter)) {
            uint8_t *work = uvc_filter_get_work_buffer(filter);
            // If there is no work buffer or the packet does not fit it, control falls through and
            // the packet goes out unchanged.
            if (work != nullptr && static_cast<size_t>(len) <= filter->work.size()) {
                // The filter rewrites the packet in place and may change its length, so it works
                // on a copy and not in the transfer's buffer, where the next packet follows.
                memcpy(work, data, len);
                int withhold = 0;
                uvc_filter_process_iso_packet(filter, work, &len, &withhold);
                if (!withhold) {
                    // Sent while the filter's lock is still held, because the chunk lies in the
                    // filter's own buffer.
                    send_camera_chunk(host, id, ep, work, len);
                }
                return;
            }
        } else if (filter->stopped) {
            return;
        }
    }
    send_stream_data(host, (*id)++, ep, usb_redir_success, data, len);
}

static void iso_out_done(usbredirhost *host, usbredirtransfer *t)
{
    usbredirhost_ep &e = ep_of(host, t->transfer.endpoint);
    // The transfer can be filled again. As long as another one is in flight the stream keeps
    // running; otherwise the device has run dry and the code below returns to collecting packets.
    t->packet_idx = 0;
    for (int i = 0; i < e.transfer_count; i++) {
        if (e.transfers[i] && e.transfers[i]->packet_idx == -1) {
            return;
        }
    }
    HOST_DEBUG("underflow of iso out queue on ep: %02X", t->transfer.endpoint);
    // Packets queued in partly filled transfers are discarded, so that filling starts again from
    // slot 0 of transfer 0. usbredirhost_iso_packet restarts the stream once half of the queue is
    // full.
    for (int i = 0; i < e.transfer_count; i++) {
        if (e.transfers[i]) {
            e.transfers[i]->packet_idx = 0;
        }
    }
    e.out_idx = 0;
    e.stream_active = 0;
    e.drop_packets = 0;
}

/* The states that end the handling of a stream completion: cancelled, a
 * stall (cleared and restarted) and a lost device. */
static bool stream_stops_on(usbredirhost *host, usbredirtransfer *t, int status)
{
    // When this returns true the caller must leave without touching t: the stall handling has
    // freed it, and the disconnect handling may have done so. A completed state returns false like
    // an ordinary error, so callers test for it themselves.
    switch (status) {
    case LIBUSB_TRANSFER_CANCELLED:
        return true;
    case LIBUSB_TRANSFER_STALL:
        clear_stream_stall(host, t->id, t->transfer.endpoint);
        return true;
    case LIBUSB_TRANSFER_NO_DEVICE:
        host_handle_disconnect(host);
        return true;
    default:
        return false;
    }
}

// Status comes at two levels: first the transfer as a whole, then each packet in it. The host lock
// is held throughout.
static void iso_complete_locked(usbredirhost *host, usbredirtransfer *t)
{
    const uint8_t ep = t->transfer.endpoint;
    usbredirhost_ep &e = ep_of(host, ep);
    const bool in = (ep & 0x80) != 0;
    const int pkts = static_cast<int>(t->transfer.iso.size());
    const int status = t->transfer.status;
    if (status != LIBUSB_TRANSFER_COMPLETED) {
        if (stream_stops_on(host, t, status)) {
            return;
        }
        HOST_ERROR("iso stream error on endpoint %02X: %d", ep, status);
        const uint8_t mapped = static_cast<uint8_t>(host_map_status(host, status));
        if (in) {
            // The guest gets one empty packet with the error in place of the lost transfer, and
            // the transfer is submitted again, so one error does not end the stream.
            send_stream_data(host, e.iso_in_next_id++, ep, mapped, nullptr, 0);
            submit_stream_transfer(host, t);
        } else {
            host_send_stream_status(host, t->id, ep, mapped);
            iso_out_done(host, t);
        }
        return;
    }
    // A reference, so the ids taken here and in deliver_iso_packet advance the endpoint's own
    // counter, which all its transfers share.
    uint64_t &id = e.iso_in_next_id;
    bool out_status_sent = false;
    for (int i = 0; i < pkts; i++) {
        const int ps = t->transfer.iso[i].status;
        // Packets before the failing one have been delivered already; the rest of the transfer is
        // given up.
        if (stream_stops_on(host, t, ps)) {
            return;
        }
        if (ps != LIBUSB_TRANSFER_COMPLETED) {
            const uint8_t mapped = static_cast<uint8_t>(host_map_status(host, ps));
            // For input each bad packet is reported in its place in the sequence. For output one
            // status per transfer is sent, however many of its packets failed.
            if (in) {
                send_stream_data(host, id++, ep, mapped, nullptr, 0);
            } else if (!out_status_sent) {
                host_send_stream_status(host, t->id, ep, mapped);
                out_status_sent = true;
            }
            continue;
        }
        if (in) {
            deliver_iso_packet(host, t, i, &id);
        }
    }
    if (in) {
        // Comes after the loop, because the device may overwrite the buffer as soon as the
        // transfer is submitted.
        submit_stream_transfer(host, t);
    } else {
        iso_out_done(host, t);
    }
}

static void buffered_complete_locked(usbredirhost *host, usbredirtransfer *t)
{
    const uint8_t ep = t->transfer.endpoint;
    usbredirhost_ep &e = ep_of(host, ep);
    const int status = t->transfer.status;
    // Transfers this host cancelled were filtered out in stream_complete, so a cancelled state
    // seen here came from elsewhere. It is reported as an error and the transfer is submitted
    // again, whereas the isochronous path stops at it.
    if (status != LIBUSB_TRANSFER_CANCELLED && stream_stops_on(host, t, status)) {
        return;
    }
    if (status != LIBUSB_TRANSFER_COMPLETED) {
        HOST_ERROR("buffered in error on endpoint %02X: %d", ep, status);
        send_stream_data(host, t->id, ep, static_cast<uint8_t>(host_map_status(host, status)), nullptr, 0);
    } else {
        send_stream_data(host, t->id, ep, usb_redir_success, t->buffer.data(), t->transfer.actual_length);
    }
    // The transfers take turns, so each one steps by their number: with five, the third carries
    // ids 2, 7 and 12.
    t->id += e.transfer_count;
    submit_stream_transfer(host, t);
}

namespace {

void stream_complete(UsbTransfer *transfer)
{
    auto *t = static_cast<usbredirtransfer *>(transfer->user_data);
    usbredirhost *host = t->host;
    CallbackScope running(host);
    host_lock(host);
    // host_cancel_stream has already removed this transfer from its endpoint, so the callback is
    // its last holder and frees it. The endpoint may be running a new stream by now and is not
    // touched.
    if (t->cancelled) {
        host->cancels_pending--;
        delete t;
        host_unlock(host);
        return;
    }
    // No longer in flight. This must precede the handlers: if they cancel the stream,
    // host_cancel_stream then frees this transfer instead of waiting for a completion that has
    // already happened.
    t->packet_idx = 0;
    if (t->transfer.type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
        iso_complete_locked(host, t);
    } else {
        buffered_complete_locked(host, t);
    }
    host_unlock(host);
    host_flush(host);
}

} // namespace

void usbredirhost_start_iso_stream(void *priv, uint64_t id, struct usb_redir_start_iso_stream_header *h)
{
    usbredirhost *host = H(priv);
    // Packet and transfer counts come straight from the guest; start_stream checks their ranges
    // before it allocates anything.
    start_stream_request(host, id, h->endpoint, usb_redir_type_iso, h->pkts_per_urb,
                         ep_of(host, h->endpoint).max_packetsize, h->no_urbs);
}

void usbredirhost_start_interrupt_receiving(void *priv, uint64_t id,
                                            struct usb_redir_start_interrupt_receiving_header *h)
{
    usbredirhost *host = H(priv);
    start_stream_request(host, id, h->endpoint, usb_redir_type_interrupt, 1, ep_of(host, h->endpoint).max_packetsize,
                         kInterruptTransfers);
}

void usbredirhost_start_bulk_receiving(void *priv, uint64_t id, struct usb_redir_start_bulk_receiving_header *h)
{
    usbredirhost *host = H(priv);
    // Here the guest picks the transfer size, and start_stream refuses one that is not a multiple
    // of the endpoint's packet size.
    start_stream_request(host, id, h->endpoint, usb_redir_type_bulk, 1, static_cast<int>(h->bytes_per_transfer),
                         h->no_transfers);
}

static void stop_stream(usbredirhost *host, uint64_t id, uint8_t ep)
{
    // With the device gone no status is sent. Stopping a stream that was not running is still
    // answered with success, since the cancellation then has nothing to do.
    if (disconnected(host)) {
        return;
    }
    host_lock(host);
    host_cancel_stream(host, ep);
    host_send_stream_status(host, id, ep, usb_redir_success);
    host_unlock(host);
    host_flush(host);
}

void usbredirhost_stop_iso_stream(void *priv, uint64_t id, struct usb_redir_stop_iso_stream_header *h)
{
    stop_stream(H(priv), id, h->endpoint);
}

void usbredirhost_stop_interrupt_receiving(void *priv, uint64_t id,
                                           struct usb_redir_stop_interrupt_receiving_header *h)
{
    stop_stream(H(priv), id, h->endpoint);
}

void usbredirhost_stop_bulk_receiving(void *priv, uint64_t id, struct usb_redir_stop_bulk_receiving_header *h)
{
    stop_stream(H(priv), id, h->endpoint);
}

void usbredirhost_iso_packet(void *priv, uint64_t id, struct usb_redir_iso_packet_header *h, uint8_t *data,
                             int data_len)
{
    usbredirhost *host = H(priv);
    const uint8_t ep = h->endpoint;
    host_lock(host);
    usbredirhost_ep &e = ep_of(host, ep);
    // -1 stands for "nothing to report": accepted and deliberately dropped packets get no reply,
    // and a status goes out just for the refusals.
    int status = -1;
    if (disconnected(host)) {
        status = usb_redir_ioerror;
    } else if (e.type != usb_redir_type_iso) {
        HOST_ERROR("error received iso packet for non iso ep %02X", ep);
        status = usb_redir_inval;
    } else if (e.transfer_count == 0) {
        HOST_ERROR("error received iso out packet for non started iso stream");
        status = usb_redir_inval;
    } else if (data_len > e.max_packetsize) {
        HOST_ERROR("error received iso out packet is larger than wMaxPacketSize");
        HOST_ERROR("detail:data_len=%d, max_packetsize=%d", data_len, e.max_packetsize);
        learn_packet_size(host, data_len);
        status = usb_redir_inval;
    } else if (e.drop_packets > 0) {
        // Counts down the gap that an earlier overflow opened.
        e.drop_packets--;
    } else {
        host->reset = false;
        usbredirtransfer *t = e.transfers[e.out_idx];
        const int pkts = e.pkts_per_transfer;
        // The next transfer to fill has not come back from the device, so the guest is ahead of
        // it. Besides this packet, half a queue is skipped to let the device catch up: 16 packets
        // with 8 per transfer and 4 transfers.
        if (t->packet_idx == -1) {
            HOST_WARNING("overflow of iso out queue on ep: %02X, dropping packet", ep);
            e.drop_packets = pkts * e.transfer_count / 2;
        } else {
            const int slot = t->packet_idx;
            const int pkt_size = static_cast<int>(t->buffer.size()) / pkts;
            memcpy(t->buffer.data() + slot * pkt_size, data, data_len);
            // Records the real length, as output packets may be shorter than their slot.
            t->transfer.iso[slot].length = static_cast<unsigned>(data_len);
            if (slot == 0) {
                // The id of the first packet names the whole transfer in later status messages.
                t->id = id;
            }
            HOST_DEBUG("iso-in queue ep %02X urb %d pkt %d len %d id %lu", ep, e.out_idx, slot, data_len,
                       static_cast<unsigned long>(id));
            t->packet_idx++;
            if (t->packet_idx == pkts) {
                e.out_idx = (e.out_idx + 1) % e.transfer_count;
                // A running stream sends a transfer as soon as it is full; before that, full ones
                // wait for the start below.
                if (e.stream_active) {
                    submit_stream_transfer(host, t);
                }
            }
            if (!e.stream_active) {
                int filled = 0;
                for (int i = 0; i < e.transfer_count; i++) {
                    // None of the transfers is in flight while the stream is inactive, so each
                    // packet_idx is a plain fill count and the sum is the number of queued
                    // packets.
                    filled += e.transfers[i]->packet_idx;
                }
                // Starts at half full, to leave a reserve against late packets. With 8 packets and
                // 4 transfers that is 16 packets, which means two full transfers.
                if (filled >= pkts * e.transfer_count / 2) {
                    HOST_DEBUG("iso-in starting stream on ep %02X", ep);
                    for (int i = 0; i < e.transfer_count; i++) {
                        // Begins at the transfer to be filled next and wraps around, so the full
                        // ones go out oldest first. If 0 and 1 are full, out_idx is 2 and the
                        // order is 2, 3, 0, 1, which submits 0 before 1.
                        usbredirtransfer *full = e.transfers[(e.out_idx + i) % e.transfer_count];
                        if (full->packet_idx == pkts) {
                            submit_stream_transfer(host, full);
                        }
                    }
                    e.stream_active = 1;
                }
            }
        }
    }
    if (status >= 0) {
        host_send_stream_status(host, id, ep, static_cast<uint8_t>(status));
    }
    host_unlock(host);
    // The packet was copied into its slot or refused, so data is freed on every path.
    free(data);
    host_flush(host);
}
