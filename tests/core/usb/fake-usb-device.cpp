/*
 * Simulates USB devices in memory, from descriptors down to single transfers. Submitting a
 * transfer either answers it at once or parks it in pending_ until data, a cancel or a camera's
 * clock takes it out. Finished transfers go to the context's queue, and their callbacks run when a
 * thread handles events, not inside the submit. The disk overrides the bulk and control hooks,
 * while the camera fills parked isochronous transfers from a packet queue. The hooks are called
 * with the device's lock held and must not take it again.
 */
#include "fake-usb-device.h"

#include <string.h>

#include <algorithm>
#include <chrono>

#include "tavro-wire.h"

/* ---- context ------------------------------------------------------------ */

void FakeUsbContext::complete(UsbTransfer *t)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // Only queued here. Devices call this with their own lock held, and a callback run at this
        // point could submit again and deadlock on that lock.
        done_.push_back(t);
    }
    cond_.notify_all();
}

// Runs queued callbacks one by one until the queue is found empty, and returns how many ran.
// Transfers that a callback completes in turn are handled in the same call.
int FakeUsbContext::run_pending()
{
    int n = 0;
    for (;;) {
        UsbTransfer *t;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (done_.empty()) {
                return n;
            }
            t = done_.front();
            done_.pop_front();
        }
        // The lock is released by now, so the callback may submit, cancel or complete transfers.
        t->callback(t);
        n++;
    }
}

void FakeUsbContext::wake()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // The flag stays set until a wait consumes it, so a wake that comes before the wait is not
        // lost.
        woken_ = true;
    }
    cond_.notify_all();
}

int FakeUsbContext::handle_events_timeout(int timeout_us)
{
    {
        std::unique_lock<std::mutex> g(lock_);
        // The condition is checked before sleeping, so work queued earlier is picked up without
        // delay. A timeout is no error: the queue is then simply empty.
        cond_.wait_for(g, std::chrono::microseconds(timeout_us), [this] { return !done_.empty() || woken_; });
        woken_ = false;
    }
    // Called outside the block above because run_pending takes the same lock.
    run_pending();
    return 0;
}

/* ---- descriptors ------------------------------------------------------- */

namespace {

// Owns the arrays behind one configuration descriptor. The libusb structures are linked by raw
// pointers, so these vectors must stay alive, and must not grow after an address has been taken.
struct ConfigStorage {
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> alts;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> eps;
};

} // namespace

FakeUsbDevice::FakeUsbDevice(FakeUsbContext *ctx, uint16_t vid, uint16_t pid, std::vector<FakeConfig> configs)
    : ctx_(ctx), configs_(std::move(configs))
{
    desc.bLength = LIBUSB_DT_DEVICE_SIZE;
    desc.bDescriptorType = LIBUSB_DT_DEVICE;
    desc.bcdUSB = 0x0200;
    desc.idVendor = vid;
    desc.idProduct = pid;
    desc.bcdDevice = 0x0100;
    desc.bMaxPacketSize0 = 64;
    desc.bNumConfigurations = static_cast<uint8_t>(configs_.size());
    // Position in configs_ plus one, with 0 for unconfigured. It is not the descriptor's
    // configuration value.
    active_config = configs_.empty() ? 0 : 1;
}

FakeUsbDevice::~FakeUsbDevice()
{
    // The flag lives outside the device, so a test can learn of the destruction after the object
    // is gone.
    if (closed_flag) {
        *closed_flag = true;
    }
}

// Builds a new descriptor tree on each call. The caller holds the lock and has checked the index.
// The class-specific bytes are not copied: they point into configs_, so the result must not be
// used after the device is destroyed.
UsbConfigPtr FakeUsbDevice::build(int index)
{
    const FakeConfig &fc = configs_[index];
    auto s = std::make_shared<ConfigStorage>();
    s->alts.resize(fc.interfaces.size());
    // The outer arrays get their final size before any pointer is taken, so later settings cannot
    // move the endpoint lists of earlier ones.
    s->eps.resize(fc.interfaces.size());
    for (size_t i = 0; i < fc.interfaces.size(); i++) {
        s->eps[i].resize(fc.interfaces[i].size());
        for (size_t a = 0; a < fc.interfaces[i].size(); a++) {
            const FakeAltSetting &fa = fc.interfaces[i][a];
            for (const FakeEndpoint &fe : fa.endpoints) {
                libusb_endpoint_descriptor e{};
                e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                e.bDescriptorType = LIBUSB_DT_ENDPOINT;
                e.bEndpointAddress = fe.address;
                e.bmAttributes = fe.attributes;
                e.wMaxPacketSize = fe.max_packet;
                e.bInterval = fe.interval;
                e.extra = reinterpret_cast<const unsigned char *>(fe.extra.data());
                e.extra_length = static_cast<int>(fe.extra.size());
                s->eps[i][a].push_back(e);
            }
            libusb_interface_descriptor d{};
            d.bLength = LIBUSB_DT_INTERFACE_SIZE;
            d.bDescriptorType = LIBUSB_DT_INTERFACE;
            d.bInterfaceNumber = fa.number;
            d.bAlternateSetting = fa.alt;
            d.bNumEndpoints = static_cast<uint8_t>(fa.endpoints.size());
            d.bInterfaceClass = fa.cls;
            d.bInterfaceSubClass = fa.subclass;
            d.bInterfaceProtocol = fa.protocol;
            // Taken after this setting's last endpoint was added, since adding one may move the
            // array.
            d.endpoint = s->eps[i][a].empty() ? nullptr : s->eps[i][a].data();
            d.extra = reinterpret_cast<const unsigned char *>(fa.extra.data());
            d.extra_length = static_cast<int>(fa.extra.size());
            s->alts[i].push_back(d);
        }
    }
    // A second pass, because an interface may point to its settings only when all of them have
    // been added.
    for (size_t i = 0; i < fc.interfaces.size(); i++) {
        libusb_interface intf{};
        intf.altsetting = s->alts[i].data();
        intf.num_altsetting = static_cast<int>(s->alts[i].size());
        s->interfaces.push_back(intf);
    }
    s->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    s->config.bDescriptorType = LIBUSB_DT_CONFIG;
    s->config.bNumInterfaces = static_cast<uint8_t>(fc.interfaces.size());
    s->config.bConfigurationValue = fc.value;
    s->config.interface = s->interfaces.data();
    // The returned pointer shows the descriptor but shares ownership of the whole storage, which
    // keeps the linked arrays alive until the last copy is dropped.
    return UsbConfigPtr(s, &s->config);
}

int FakeUsbDevice::get_device_descriptor(libusb_device_descriptor *d)
{
    std::lock_guard<std::mutex> g(lock);
    *d = desc;
    return 0;
}

int FakeUsbDevice::get_active_config_descriptor(UsbConfigPtr *config)
{
    std::lock_guard<std::mutex> g(lock);
    // An unconfigured device has no active descriptor; libusb reports that with the same code.
    if (active_config == 0) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    *config = build(active_config - 1);
    return 0;
}

int FakeUsbDevice::get_config_descriptor(uint8_t index, UsbConfigPtr *config)
{
    std::lock_guard<std::mutex> g(lock);
    if (index >= configs_.size()) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    *config = build(index);
    return 0;
}

int FakeUsbDevice::claim_interface(int)
{
    std::lock_guard<std::mutex> g(lock);
    // Counted before the scripted result is returned, so refused claims are included.
    claims++;
    return claim_result;
}

int FakeUsbDevice::release_interface(int)
{
    std::lock_guard<std::mutex> g(lock);
    releases++;
    return 0;
}

int FakeUsbDevice::attach_kernel_driver(int)
{
    std::lock_guard<std::mutex> g(lock);
    attaches++;
    return 0;
}

int FakeUsbDevice::reset_device()
{
    std::lock_guard<std::mutex> g(lock);
    resets++;
    return reset_result;
}

// Looks for the configuration's value and stores its position. With values 5 and 7, a request for
// 7 sets active_config to 2. An unknown value fails and leaves the active configuration alone.
int FakeUsbDevice::set_configuration(int configuration)
{
    std::lock_guard<std::mutex> g(lock);
    set_configs++;
    for (size_t i = 0; i < configs_.size(); i++) {
        if (configs_[i].value == configuration) {
            active_config = static_cast<int>(i) + 1;
            return 0;
        }
    }
    // In libusb -1 asks for the unconfigured state. This comes after the search, so a scripted
    // configuration with the value 0 is selected like another.
    if (configuration == -1 || configuration == 0) {
        active_config = 0;
        return 0;
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

int FakeUsbDevice::set_interface_alt_setting(int interface, int alt)
{
    std::lock_guard<std::mutex> g(lock);
    alt_of[interface] = alt;
    return 0;
}

int FakeUsbDevice::clear_halt(uint8_t)
{
    std::lock_guard<std::mutex> g(lock);
    clear_halts++;
    return 0;
}

int FakeUsbDevice::control_out(const uint8_t *, const uint8_t *, int length)
{
    // Accepts any request; like libusb, a control transfer returns the number of data bytes.
    return length;
}

int FakeUsbDevice::bulk_out(uint8_t, const uint8_t *data, int length)
{
    out_data.emplace_back(reinterpret_cast<const char *>(data), length);
    return 0;
}

// The default device has data at any time and fills the whole request with 0xb0. An override that
// has nothing to send returns LIBUSB_ERROR_IO, which makes submit_transfer park the read.
int FakeUsbDevice::bulk_in(uint8_t, uint8_t *data, int length, int *transferred)
{
    memset(data, 0xb0, length);
    *transferred = length;
    return 0;
}

/* The configuration descriptor of a scripted configuration as a device
 * sends it: its header, then each interface's settings with their class
 * descriptors and endpoints. */
static std::string config_descriptor_bytes(const FakeConfig &c)
{
    // Room for the header, which is filled in last because it holds the total length.
    std::string out(9, '\0');
    for (const std::vector<FakeAltSetting> &settings : c.interfaces) {
        for (const FakeAltSetting &a : settings) {
            const uint8_t itf[9] = {9, LIBUSB_DT_INTERFACE, a.number, a.alt, static_cast<uint8_t>(a.endpoints.size()),
                                    a.cls, a.subclass, a.protocol, 0};
            out.append(reinterpret_cast<const char *>(itf), sizeof itf);
            out += a.extra;
            for (const FakeEndpoint &e : a.endpoints) {
                const uint8_t ep[7] = {7, LIBUSB_DT_ENDPOINT, e.address, e.attributes,
                                       static_cast<uint8_t>(e.max_packet), static_cast<uint8_t>(e.max_packet >> 8),
                                       e.interval};
                out.append(reinterpret_cast<const char *>(ep), sizeof ep);
                out += e.extra;
            }
        }
    }
    // Lengths go out low byte first. One interface with two endpoints and no extra bytes makes 9 +
    // 9 + 7 + 7 = 32, sent as 32, 0.
    const uint8_t head[9] = {9, LIBUSB_DT_CONFIG, static_cast<uint8_t>(out.size()), static_cast<uint8_t>(out.size() >> 8),
                             static_cast<uint8_t>(c.interfaces.size()), c.value, 0, 0x80, 50};
    out.replace(0, 9, reinterpret_cast<const char *>(head), 9);
    return out;
}

int FakeUsbDevice::control_in(const uint8_t *setup, uint8_t *data, int length)
{
    // Byte 1 of the setup packet is the request; the value's high byte, in byte 3, is the
    // descriptor type and its low byte, in byte 2, the index.
    if (setup[1] == LIBUSB_REQUEST_GET_DESCRIPTOR && setup[3] == LIBUSB_DT_CONFIG) {
        if (setup[2] >= configs_.size()) {
            // Stands for a stall, as a device answers an index it does not have; a submitted
            // transfer gets the stall status from it.
            return LIBUSB_ERROR_PIPE;
        }
        const std::string bytes = config_descriptor_bytes(configs_[setup[2]]);
        // A short request gets the beginning only. Hosts use this to read the nine header bytes
        // first, learn the total length and then ask for all of it.
        const int n = std::min<int>(length, static_cast<int>(bytes.size()));
        memcpy(data, bytes.data(), n);
        return n;
    }
    if (setup[1] == LIBUSB_REQUEST_GET_DESCRIPTOR && setup[3] == LIBUSB_DT_DEVICE) {
        const int n = length < LIBUSB_DT_DEVICE_SIZE ? length : LIBUSB_DT_DEVICE_SIZE;
        // Starts with length, type, USB version 2.00 with its low byte first, three zero class
        // bytes and a packet size of 64. The vendor and product ids follow at offsets 8 and 10.
        uint8_t d[LIBUSB_DT_DEVICE_SIZE] = {LIBUSB_DT_DEVICE_SIZE, LIBUSB_DT_DEVICE, 0, 2, 0, 0, 0, 64};
        tavro_wire_put_le(d + 8, desc.idVendor, 2);
        tavro_wire_put_le(d + 10, desc.idProduct, 2);
        memcpy(data, d, n);
        return n;
    }
    memset(data, 0xc0, length);
    return length;
}

int FakeUsbDevice::bulk_transfer(uint8_t endpoint, uint8_t *data, int length, int *transferred, unsigned)
{
    std::lock_guard<std::mutex> g(lock);
    // Bit 7 of an endpoint address is the direction; set means towards the host.
    if (endpoint & 0x80) {
        return bulk_in(endpoint, data, length, transferred);
    }
    const int rc = bulk_out(endpoint, data, length);
    *transferred = rc == 0 ? length : 0;
    return rc;
}

int FakeUsbDevice::control_transfer(uint8_t requesttype, uint8_t request, uint16_t value, uint16_t index,
                                    uint8_t *data, uint16_t length, unsigned)
{
    // The eight setup bytes are rebuilt in wire order so that the same hooks serve synchronous and
    // submitted transfers. A value of 0x0200 becomes 0x00, 0x02: configuration descriptor, index
    // 0.
    uint8_t setup[8] = {requesttype, request, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8),
                        static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    std::lock_guard<std::mutex> g(lock);
    control_setups.emplace_back(reinterpret_cast<char *>(setup), 8);
    return (requesttype & 0x80) ? control_in(setup, data, length) : control_out(setup, data, length);
}

namespace {

/* The transfer status of a synchronous transfer's result. */
int transfer_status(int rc)
{
    switch (rc) {
    case LIBUSB_ERROR_PIPE:
        return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_TIMEOUT:
        return LIBUSB_TRANSFER_TIMED_OUT;
    default:
        // Byte counts from control transfers are positive and count as completed, like zero.
        return rc < 0 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED;
    }
}

} // namespace

// Answers or parks a transfer under the lock. On success the callback comes later through the
// context; on an error return the transfer was not taken and no callback follows.
int FakeUsbDevice::submit_transfer(UsbTransfer *t)
{
    std::lock_guard<std::mutex> g(lock);
    if (closed) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    t->status = LIBUSB_TRANSFER_COMPLETED;
    t->actual_length = 0;
    switch (t->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: {
        // The buffer of a control transfer starts with the eight setup bytes. The data comes after
        // them, so the length passed to the hooks is eight less.
        control_setups.emplace_back(reinterpret_cast<char *>(t->buffer), 8);
        const int length = t->length - 8;
        t->actual_length = (t->buffer[0] & 0x80) ? control_in(t->buffer, t->buffer + 8, length)
                                                 : control_out(t->buffer, t->buffer + 8, length);
        if (t->actual_length < 0) { /* a request the device refuses */
            t->actual_length = 0;
            t->status = LIBUSB_TRANSFER_STALL;
        }
        ctx_->complete(t);
        return 0;
    }
    case LIBUSB_TRANSFER_TYPE_BULK:
    case LIBUSB_TRANSFER_TYPE_BULK_STREAM:
        if (t->endpoint & 0x80) {
            int got = 0;
            int rc = bulk_in(t->endpoint, t->buffer, t->length, &got);
            // This code is reserved for "no data yet" and keeps the transfer waiting; other errors
            // end it with a matching status.
            if (rc == LIBUSB_ERROR_IO) {
                pending_.push_back(t); /* nothing to read yet */
                return 0;
            }
            t->actual_length = got;
            t->status = transfer_status(rc);
        } else {
            bulk_out(t->endpoint, t->buffer, t->length);
            t->actual_length = t->length;
            ctx_->complete(t);
            // What was just written may be a command that produced replies, so reads parked
            // earlier get another try. The write was queued first, so its callback also runs
            // before theirs.
            serve_pending_bulk();
            return 0;
        }
        ctx_->complete(t);
        return 0;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT:
        if (t->endpoint & 0x80) {
            // Interrupt reads are not answered at once: they wait for feed_in or a cancel.
            pending_.push_back(t);
            return 0;
        }
        out_data.emplace_back(reinterpret_cast<char *>(t->buffer), t->length);
        t->actual_length = t->length;
        ctx_->complete(t);
        return 0;
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS:
        if (t->endpoint & 0x80) {
            pending_.push_back(t);
            return 0;
        }
        submitted_out_iso++;
        // Isochronous results are kept per packet, so each one is marked as sent in full.
        for (UsbIsoPacket &p : t->iso) {
            p.actual_length = p.length;
            p.status = LIBUSB_TRANSFER_COMPLETED;
        }
        ctx_->complete(t);
        return 0;
    default:
        return LIBUSB_ERROR_INVALID_PARAM;
    }
}

// Only a parked transfer can be cancelled. One already in the context's queue gives
// LIBUSB_ERROR_NOT_FOUND and its callback still comes with the original status. The cancelled
// callback also goes through the queue and does not run in here.
int FakeUsbDevice::cancel_transfer(UsbTransfer *t)
{
    std::lock_guard<std::mutex> g(lock);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (*it == t) {
            pending_.erase(it);
            t->status = LIBUSB_TRANSFER_CANCELLED;
            t->actual_length = 0;
            ctx_->complete(t);
            return 0;
        }
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

// Offers new data to the parked bulk reads, oldest first, and completes those that get an answer.
// The caller holds the lock.
void FakeUsbDevice::serve_pending_bulk()
{
    for (auto it = pending_.begin(); it != pending_.end();) {
        UsbTransfer *t = *it;
        int got = 0;
        int rc = LIBUSB_ERROR_IO;
        // The type test comes first, so bulk_in is not called for interrupt or isochronous
        // transfers and cannot use up a reply on them. Such transfers and reads still without data
        // stay parked.
        if ((t->type != LIBUSB_TRANSFER_TYPE_BULK && t->type != LIBUSB_TRANSFER_TYPE_BULK_STREAM) ||
            (rc = bulk_in(t->endpoint, t->buffer, t->length, &got)) == LIBUSB_ERROR_IO) {
            ++it;
            continue;
        }
        t->actual_length = got;
        t->status = transfer_status(rc);
        it = pending_.erase(it);
        ctx_->complete(t);
    }
}

// Gives data to the oldest transfer waiting on the endpoint. With none waiting it returns false
// and the data is not kept, so a test has to wait until a read is pending, which pending_on shows.
bool FakeUsbDevice::feed_in(uint8_t endpoint, const std::string &data)
{
    std::lock_guard<std::mutex> g(lock);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        UsbTransfer *t = *it;
        if (t->endpoint != endpoint) {
            continue;
        }
        pending_.erase(it);
        t->status = LIBUSB_TRANSFER_COMPLETED;
        if (t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
            // The buffer is divided evenly among the packets, and each packet receives its own
            // copy of the data, cut to the slot: 800 bytes for 4 packets make slots of 200.
            const int slot = t->length / static_cast<int>(t->iso.size());
            for (size_t i = 0; i < t->iso.size(); i++) {
                const int n = std::min<int>(static_cast<int>(data.size()), slot);
                memcpy(t->buffer + i * slot, data.data(), n);
                t->iso[i].actual_length = n;
                t->iso[i].status = LIBUSB_TRANSFER_COMPLETED;
            }
        } else {
            // Data beyond the transfer's buffer is dropped, not saved for the next read.
            const int n = std::min<int>(static_cast<int>(data.size()), t->length);
            memcpy(t->buffer, data.data(), n);
            t->actual_length = n;
        }
        ctx_->complete(t);
        return true;
    }
    return false;
}

int FakeUsbDevice::pending_on(uint8_t endpoint)
{
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (UsbTransfer *t : pending_) {
        n += t->endpoint == endpoint;
    }
    return n;
}

/* ---- mass storage ------------------------------------------------------ */

namespace {

FakeConfig storage_config()
{
    // Mass storage class 0x08 with SCSI commands (0x06) over the bulk-only transport (0x50).
    FakeAltSetting alt{0, 0, 0x08, 0x06, 0x50,
                       {{0x02, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, ""}, {0x81, LIBUSB_TRANSFER_TYPE_BULK, 512, 0, ""}},
                       ""};
    return FakeConfig{1, {{alt}}};
}

// Builds the 13-byte status of the bulk-only transport: signature, tag, residue and one status
// byte, where 0 is passed and 1 failed. The tag is copied from bytes 4 to 7 of the command,
// because the host uses it to match the two.
std::string csw(const uint8_t *cbw, uint32_t residue, uint8_t status)
{
    std::string s("USBS", 4);
    s.append(reinterpret_cast<const char *>(cbw + 4), 4);
    std::string r(4, '\0');
    tavro_wire_put_le(reinterpret_cast<uint8_t *>(&r[0]), residue, 4);
    s += r;
    s.push_back(static_cast<char>(status));
    return s;
}

} // namespace

FakeMassStorage::FakeMassStorage(FakeUsbContext *ctx, uint16_t vid, uint16_t pid, std::vector<uint8_t> img)
    : FakeUsbDevice(ctx, vid, pid, {storage_config()}), image(std::move(img))
{
}

// Takes a command and queues its replies: the data, if there is any, as one entry and the status
// as the next. bulk_in depends on that order and on the separate entries.
int FakeMassStorage::bulk_out(uint8_t, const uint8_t *cbw, int length)
{
    if (hang) {
        return LIBUSB_ERROR_TIMEOUT;
    }
    // A command wrapper has exactly 31 bytes and its own signature. Other writes are kept as plain
    // data and cause no reply.
    if (length != 31 || memcmp(cbw, "USBC", 4) != 0) {
        out_data.emplace_back(reinterpret_cast<const char *>(cbw), length);
        return 0;
    }
    commands++;
    cbws.emplace_back(reinterpret_cast<const char *>(cbw), length);
    // The SCSI command block starts at byte 15 of the wrapper.
    const uint8_t *cb = cbw + 15;
    switch (cb[0]) {
    case 0x12: { /* INQUIRY */
        std::string inq(36, '\0');
        inq[0] = 0x00;
        inq[1] = static_cast<char>(0x80);
        // Bytes that follow the first five: 36 - 5 = 31. The 0x80 above marks the medium as
        // removable.
        inq[4] = 31;
        // Eight characters of vendor, sixteen of product and four of revision fill bytes 8 to 35,
        // so the spaces are needed.
        memcpy(&inq[8], "TAVRO   FAKE DISK       1.00", 28);
        replies_.push_back(inq);
        // With inquiry_fails set, the data is still sent and only the status reports the failure.
        replies_.push_back(csw(cbw, 0, inquiry_fails ? 1 : 0));
        break;
    }
    case 0x03: { /* REQUEST SENSE: not ready, medium not present */
        std::string sense(18, '\0');
        // Fixed format, with the sense key in byte 2, the count of further bytes (18 - 8 = 10) in
        // byte 7 and the additional code in byte 12.
        sense[0] = 0x70;
        sense[2] = 0x02;
        sense[7] = 10;
        sense[12] = 0x3A;
        replies_.push_back(sense);
        replies_.push_back(csw(cbw, 0, 0));
        break;
    }
    case 0x25: { /* READ CAPACITY(10) */
        std::string cap(8, '\0');
        // The command reports the last block's address, not the number of blocks: an image of 2048
        // blocks gives 2047. A last_lba of zero or more replaces the image's size, and block_size
        // is used only then.
        const uint64_t last = last_lba >= 0 ? static_cast<uint64_t>(last_lba) : image.size() / 512 - 1;
        tavro_wire_put_be(reinterpret_cast<uint8_t *>(&cap[0]), last, 4);
        tavro_wire_put_be(reinterpret_cast<uint8_t *>(&cap[4]), last_lba >= 0 ? block_size : 512, 4);
        replies_.push_back(cap);
        replies_.push_back(csw(cbw, 0, 0));
        break;
    }
    case 0x9E: { /* READ CAPACITY(16) */
        // Opcode 0x9E is shared by several commands; 0x10 in the next byte selects this one. A
        // refusal still sends 32 zero bytes, but its status says failed with all 32 as residue.
        if (!capacity16 || cb[1] != 0x10) {
            replies_.push_back(std::string(32, '\0'));
            replies_.push_back(csw(cbw, 32, 1));
            break;
        }
        std::string cap(32, '\0');
        tavro_wire_put_be(reinterpret_cast<uint8_t *>(&cap[0]), last_lba16, 8);
        tavro_wire_put_be(reinterpret_cast<uint8_t *>(&cap[8]), block_size, 4);
        replies_.push_back(cap);
        replies_.push_back(csw(cbw, 0, 0));
        break;
    }
    case 0x28: { /* READ(10) */
        const uint64_t lba = tavro_wire_get_be(cb + 2, 4);
        const uint64_t blocks = tavro_wire_get_be(cb + 7, 2);
        // A read past the end queues a status with no data before it. With an image of 8 blocks,
        // two blocks from address 7 need 9 * 512 = 4608 of 4096 bytes, so the residue is 1024 and
        // the status 1.
        if ((lba + blocks) * 512 > image.size()) {
            replies_.push_back(csw(cbw, static_cast<uint32_t>(blocks * 512), 1));
            break;
        }
        replies_.emplace_back(reinterpret_cast<const char *>(image.data() + lba * 512), blocks * 512);
        replies_.push_back(csw(cbw, 0, 0));
        break;
    }
    default:
        // Commands not handled above fail without data.
        replies_.push_back(csw(cbw, 0, 1));
        break;
    }
    return 0;
}

// Hands out the queued replies in order, across several reads if needed, and plays the scripted
// faults. A hang is tested first, then a halted endpoint, then an empty queue, and only after that
// the faults tied to the front reply.
int FakeMassStorage::bulk_in(uint8_t, uint8_t *data, int length, int *transferred)
{
    *transferred = 0;
    if (hang) {
        return LIBUSB_ERROR_TIMEOUT;
    }
    // Once stalled, the endpoint refuses all reads until clear_halt is called for the IN
    // direction.
    if (in_halted) {
        return LIBUSB_ERROR_PIPE;
    }
    if (replies_.empty()) {
        return LIBUSB_ERROR_IO;
    }
    const bool status = replies_.front().compare(0, 4, "USBS") == 0;
    if (status && status_stalls > 0) {
        // The status stays in the queue, so a host that clears the halt and reads again receives
        // it.
        status_stalls--;
        in_halted = true;
        return LIBUSB_ERROR_PIPE;
    }
    if (status && status_timeouts > 0) {
        // Here too the status is kept for the next read, but the endpoint is not halted.
        status_timeouts--;
        return LIBUSB_ERROR_TIMEOUT;
    }
    // More than one entry must be queued, because the status behind the dropped data is changed
    // below.
    if (!status && data_stalls > 0 && replies_.size() > 1) {
        /* The data is dropped; the status says failed, nothing moved. */
        data_stalls--;
        const uint32_t residue = static_cast<uint32_t>(replies_.front().size());
        replies_.pop_front();
        std::string &csw = replies_.front();
        // The residue is at bytes 8 to 11 of the status and the result at byte 12. For a dropped
        // block of 512 bytes the status then says 512 not moved, failed.
        tavro_wire_put_le(reinterpret_cast<uint8_t *>(&csw[8]), residue, 4);
        csw[12] = 1;
        in_halted = true;
        return LIBUSB_ERROR_PIPE;
    }
    std::string &r = replies_.front();
    // Applies to data only, and only if the read asks for more than the cut. With a cut at 100, a
    // 512-byte read of a 512-byte reply gets 100 bytes and a timeout; the other 412 stay for the
    // next read.
    const bool cut = !status && cut_data_after >= 0 && cut_data_after < length;
    const int n = std::min<int>(cut ? cut_data_after : length, static_cast<int>(r.size()));
    memcpy(data, r.data(), n);
    *transferred = n;
    if (n == static_cast<int>(r.size())) {
        replies_.pop_front();
    } else {
        r.erase(0, n);
    }
    if (cut) {
        // Disarmed after one use, so the host's retry goes through.
        cut_data_after = -1;
        return LIBUSB_ERROR_TIMEOUT;
    }
    return 0;
}

int FakeMassStorage::bulk_transfer(uint8_t endpoint, uint8_t *data, int length, int *transferred,
                                   unsigned timeout_ms)
{
    {
        std::lock_guard<std::mutex> g(lock);
        // The command is carried out and its replies are queued, yet the host is told of a timeout
        // with all bytes sent. This tests a host that must not assume that a timed-out command was
        // not run.
        if (!(endpoint & 0x80) && command_timeouts > 0 && bulk_out(endpoint, data, length) == 0) {
            command_timeouts--;
            *transferred = length;
            return LIBUSB_ERROR_TIMEOUT;
        }
    }
    // Called after the block has released the lock, which the base method takes itself.
    return FakeUsbDevice::bulk_transfer(endpoint, data, length, transferred, timeout_ms);
}

int FakeMassStorage::clear_halt(uint8_t endpoint)
{
    {
        std::lock_guard<std::mutex> g(lock);
        if (endpoint & 0x80) {
            // Only the IN side has a halt to lift; clearing the OUT endpoint is just counted by
            // the base class.
            in_halted = false;
        }
    }
    return FakeUsbDevice::clear_halt(endpoint);
}

int FakeMassStorage::control_out(const uint8_t *setup, const uint8_t *data, int length)
{
    if (setup[0] == 0x21 && setup[1] == 0xFF) { /* Bulk-Only Mass Storage Reset */
        bot_resets++;
        // The reset drops replies not yet read, but a halt stays until clear_halt, as the
        // transport's recovery clears the endpoints in separate steps.
        replies_.clear();
        return 0;
    }
    return FakeUsbDevice::control_out(setup, data, length);
}

int FakeMassStorage::control_in(const uint8_t *setup, uint8_t *data, int length)
{
    if (setup[0] == 0xA1 && setup[1] == 0xFE && length >= 1) { /* GET MAX LUN */
        // The answer is the highest unit number, so 0 means a single unit.
        data[0] = max_lun;
        return 1;
    }
    return FakeUsbDevice::control_in(setup, data, length);
}

/* ---- mouse and camera --------------------------------------------------- */

std::unique_ptr<FakeUsbDevice> fake_mouse(FakeUsbContext *ctx, uint16_t vid, uint16_t pid)
{
    // A boot-protocol mouse: class 0x03, subclass 0x01, protocol 0x02, with one interrupt endpoint
    // in each direction.
    FakeAltSetting alt{0, 0, 0x03, 0x01, 0x02,
                       {{0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT, 4, 0, ""},
                        {0x01, LIBUSB_TRANSFER_TYPE_INTERRUPT, 8, 10, ""}},
                       ""};
    auto dev = std::make_unique<FakeUsbDevice>(ctx, vid, pid, std::vector<FakeConfig>{FakeConfig{1, {{alt}}}});
    dev->speed = LIBUSB_SPEED_LOW;
    return dev;
}

std::unique_ptr<FakeUsbDevice> fake_camera(FakeUsbContext *ctx, uint16_t vid, uint16_t pid)
{
    /* Class-specific streaming descriptors: an uncompressed format (index 1)
     * with one 640x480 frame (index 1). */
    const uint8_t vs[] = {
        27, 0x24, 0x04, 1, 1, 'Y', 'U', 'Y', '2', 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71, 16, 1, 0, 0, 0, 0,
        30, 0x24, 0x05, 1, 0, 0x80, 0x02, 0xe0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x60, 0x09, 0, 0x15, 0x16, 0x05, 0, 1,
        0x15, 0x16, 0x05, 0,
    };
    FakeAltSetting control{0, 0, 0x0e, 0x01, 0x00, {}, ""};
    // Setting 0 of the streaming interface has the format descriptors but no endpoints. A host
    // must select setting 1 to get the isochronous ones.
    FakeAltSetting idle{1, 0, 0x0e, 0x02, 0x00, {}, std::string(reinterpret_cast<const char *>(vs), sizeof vs)};
    FakeAltSetting active{1, 1, 0x0e, 0x02, 0x00,
                          {{0x81, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS | 0x04, 512, 1, ""},
                           {0x02, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS, 192, 1, ""}},
                          ""};
    auto dev = std::make_unique<FakeUsbDevice>(
        ctx, vid, pid, std::vector<FakeConfig>{FakeConfig{1, {{control}, {idle, active}}}});
    dev->desc.bDeviceClass = 0xef;
    return dev;
}

namespace {

// Builds a camera with one format and one frame size. Format 4 is uncompressed YUY2; other values
// give Motion-JPEG.
FakeConfig uvc_config(uint8_t format, uint16_t width, uint16_t height, uint16_t packet)
{
    std::string vs;
    if (format == 4) {
        const uint8_t f[] = {27, 0x24, 0x04, 1, 1, 'Y', 'U', 'Y', '2', 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b,
                             0x71, 16, 1, 0, 0, 0, 0};
        vs.assign(reinterpret_cast<const char *>(f), sizeof f);
    } else {
        const uint8_t f[] = {11, 0x24, 0x06, 1, 1, 0, 1, 0, 0, 0, 0};
        vs.assign(reinterpret_cast<const char *>(f), sizeof f);
    }
    // The frame descriptor's subtype is the format's plus one: 4 goes with 5 and 6 with 7.
    uint8_t frame[30] = {30, 0x24, static_cast<uint8_t>(format == 4 ? 0x05 : 0x07), 1, 0};
    tavro_wire_put_le(frame + 5, width, 2);
    tavro_wire_put_le(frame + 7, height, 2);
    // Two bytes per pixel, 614400 for 640x480. The width is widened first so that large sizes are
    // multiplied in 32 bits.
    tavro_wire_put_le(frame + 17, static_cast<uint32_t>(width) * height * 2, 4); /* largest frame */
    tavro_wire_put_le(frame + 21, 333333, 4);                                   /* 30 frames a second */
    // One discrete frame interval follows, equal to the default given just before it.
    frame[25] = 1;
    tavro_wire_put_le(frame + 26, 333333, 4);
    vs.append(reinterpret_cast<const char *>(frame), sizeof frame);
    FakeAltSetting control{0, 0, 0x0e, 0x01, 0x00, {}, ""};
    FakeAltSetting idle{1, 0, 0x0e, 0x02, 0x00, {}, vs};
    FakeAltSetting active{1, 1, 0x0e, 0x02, 0x00, {{0x81, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS | 0x04, packet, 1, ""}}, ""};
    return FakeConfig{1, {{control}, {idle, active}}};
}

} // namespace

FakeUvcCamera::FakeUvcCamera(FakeUsbContext *ctx, uint16_t vid, uint16_t pid, uint8_t format, uint16_t width,
                             uint16_t height, uint16_t packet)
    : FakeUsbDevice(ctx, vid, pid, {uvc_config(format, width, height, packet)}), packet_(packet)
{
    desc.bDeviceClass = 0xef;
}

// Splits a frame into packets with a 12-byte header each and queues them together. At a packet
// size of 512 there is room for 500 bytes, so a frame of 1200 makes packets of 500, 500 and 200.
// fid_ and pts_ are changed without the lock, so frames must come from one thread at a time.
void FakeUvcCamera::send_frame(const std::string &frame)
{
    constexpr size_t kHeader = 12;
    const size_t room = packet_ - kHeader;
    std::vector<std::string> packets;
    for (size_t offset = 0; offset < frame.size(); offset += room) {
        const size_t n = std::min(room, frame.size() - offset);
        std::string p(kHeader, '\0');
        p[0] = static_cast<char>(kHeader);
        // Bit 7 ends the header, bit 2 says that a time follows, bit 0 is the frame's toggle, and
        // bit 1 is set on the last packet only.
        p[1] = static_cast<char>(0x80 | 0x04 | fid_ | (offset + n == frame.size() ? 0x02 : 0));
        tavro_wire_put_le(reinterpret_cast<uint8_t *>(&p[2]), pts_, 4);
        p.append(frame, offset, n);
        packets.push_back(std::move(p));
    }
    {
        std::lock_guard<std::mutex> g(lock);
        // Kept for the header-only packets that the clock sends between frames; they must carry
        // the values of the frame just sent.
        last_fid_ = fid_;
        last_pts_ = pts_;
    }
    // A receiver sees a new frame by the changed toggle, even if it missed the packet that ended
    // the last one.
    fid_ ^= 1;
    pts_ += 3000;
    send_packets(packets);
}

void FakeUvcCamera::film(const std::string &frame, std::chrono::milliseconds period)
{
    film(std::vector<std::string>{frame}, period);
}

void FakeUvcCamera::film(const std::vector<std::string> &frames, std::chrono::milliseconds period)
{
    // Two frames' worth of packets. For 614400 bytes in packets of 512 that is 2 * (1228 + 1) =
    // 2458. At least one frame is required: at() throws on an empty list.
    const size_t backlog = 2 * (frames.at(0).size() / (packet_ - 12) + 1);
    {
        std::lock_guard<std::mutex> hold(film_lock_);
        film_frames_ = frames;
    }
    // May be started once per camera, since assigning to a thread that is still joinable ends the
    // program. The destructor stops and joins it.
    filming_ = std::thread([this, period, backlog] {
        size_t next = 0;
        std::unique_lock<std::mutex> hold(film_lock_);
        // The wait both sets the pace and releases film_lock_, which lets film_next and the
        // destructor in. It returns true when the camera is to stop.
        while (!film_cond_.wait_for(hold, period, [this] { return film_stop_; })) {
            bool room;
            {
                std::lock_guard<std::mutex> g(lock);
                // A frame is skipped when the host does not read fast enough, so the queue cannot
                // grow without end. The lock is released before send_frame, which takes it again.
                room = packets_.size() < backlog;
            }
            if (room) {
                // Reduced right before use because film_next may have put in a shorter list since
                // the last round.
                next %= film_frames_.size();
                send_frame(film_frames_[next]);
                next++;
            }
        }
    });
}

void FakeUvcCamera::film_next(const std::vector<std::string> &frames)
{
    // An empty list is ignored; the filming thread would otherwise divide by zero when it wraps
    // its position.
    if (frames.empty()) {
        return;
    }
    std::lock_guard<std::mutex> hold(film_lock_);
    film_frames_ = frames;
}

void FakeUvcCamera::run_on_schedule(std::chrono::microseconds period)
{
    {
        std::lock_guard<std::mutex> g(lock);
        // Set before the clock starts: from here on serve() leaves the transfers to the clock,
        // even when enough packets are queued.
        scheduled_ = true;
    }
    clock_ = std::thread([this, period] {
        std::unique_lock<std::mutex> hold(film_lock_);
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            // Deadlines are added up from the start time, so a late round does not delay the ones
            // after it.
            next += period;
            if (film_cond_.wait_until(hold, next, [this] { return film_stop_; })) {
                return;
            }
            // film_lock_ is already held here. Both threads take the two locks in this order,
            // which other code must keep to avoid a deadlock.
            std::lock_guard<std::mutex> g(lock);
            complete_on_schedule();
        }
    });
}

int FakeUvcCamera::idle_packets_sent()
{
    std::lock_guard<std::mutex> g(lock);
    return idle_sent_;
}

int FakeUvcCamera::packets_sent()
{
    std::lock_guard<std::mutex> g(lock);
    return packets_sent_;
}

// Completes the oldest isochronous transfer, one per tick, whether or not there is picture data to
// fill it. The caller holds the lock.
void FakeUvcCamera::complete_on_schedule()
{
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [](UsbTransfer *t) { return t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS; });
    if (closed || it == pending_.end()) {
        return;
    }
    UsbTransfer *t = *it;
    const int slot = t->length / static_cast<int>(t->iso.size());
    for (size_t i = 0; i < t->iso.size(); i++) {
        int n = 0;
        if (!packets_.empty()) {
            const std::string &p = packets_.front();
            n = std::min<int>(static_cast<int>(p.size()), slot);
            memcpy(t->buffer + i * slot, p.data(), n);
            packets_.pop_front();
        } else if (idle_sent_++ % 2 != 0) {
            uint8_t *h = t->buffer + i * slot;
            n = 12;
            memset(h, 0, 12);
            h[0] = 12;
            // The last frame's toggle without the end bit, so the packet neither starts a new
            // frame nor ends one.
            h[1] = static_cast<uint8_t>(0x80 | 0x04 | last_fid_);
            tavro_wire_put_le(h + 2, last_pts_, 4);
        }
        // Counts packets long enough for a whole header, which leaves out the empty ones.
        packets_sent_ += n >= 12;
        t->iso[i].actual_length = n;
        t->iso[i].status = LIBUSB_TRANSFER_COMPLETED;
    }
    t->status = LIBUSB_TRANSFER_COMPLETED;
    pending_.erase(it);
    ctx_->complete(t);
}

FakeUvcCamera::~FakeUvcCamera()
{
    {
        std::lock_guard<std::mutex> hold(film_lock_);
        // Set under the lock on which both threads wait, so neither can miss it between its check
        // and its sleep. They must be joined here, before the members they use are destroyed.
        film_stop_ = true;
    }
    film_cond_.notify_all();
    if (filming_.joinable()) {
        filming_.join();
    }
    if (clock_.joinable()) {
        clock_.join();
    }
}

void FakeUvcCamera::send_packets(const std::vector<std::string> &packets)
{
    std::lock_guard<std::mutex> g(lock);
    packets_.insert(packets_.end(), packets.begin(), packets.end());
    serve();
}

int FakeUvcCamera::submit_transfer(UsbTransfer *t)
{
    // The base class parks the read and releases the lock; serve then fills it if enough packets
    // are already waiting.
    const int rc = FakeUsbDevice::submit_transfer(t);
    std::lock_guard<std::mutex> g(lock);
    serve();
    return rc;
}

// Moves queued packets into parked transfers, oldest first. The caller holds the lock.
void FakeUvcCamera::serve()
{
    if (scheduled_) {
        return; /* the clock completes transfers */
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        UsbTransfer *t = *it;
        // A transfer is completed only when all its packets can be filled. With 8 packets to fill
        // and 3 queued it stays parked, and the 3 wait for those of the next frame.
        if (t->type != LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || packets_.size() < t->iso.size()) {
            ++it;
            continue;
        }
        const int slot = t->length / static_cast<int>(t->iso.size());
        for (size_t i = 0; i < t->iso.size(); i++) {
            const std::string &p = packets_.front();
            // A packet longer than its slot is cut, and the rest is lost because the packet is
            // removed below.
            const int n = std::min<int>(static_cast<int>(p.size()), slot);
            memcpy(t->buffer + i * slot, p.data(), n);
            packets_sent_ += n >= 12;
            t->iso[i].actual_length = n;
            t->iso[i].status = LIBUSB_TRANSFER_COMPLETED;
            packets_.pop_front();
        }
        t->status = LIBUSB_TRANSFER_COMPLETED;
        it = pending_.erase(it);
        ctx_->complete(t);
    }
}

// Makes a configuration with n interfaces of one class, numbered from 0, each with a single
// setting and no endpoints. Numbers have eight bits, so they would repeat beyond 256.
FakeConfig fake_config_with_interfaces(int n, uint8_t cls)
{
    FakeConfig c{1, {}};
    for (int i = 0; i < n; i++) {
        c.interfaces.push_back({FakeAltSetting{static_cast<uint8_t>(i), 0, cls, 0, 0, {}, ""}});
    }
    return c;
}
