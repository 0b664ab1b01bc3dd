/*
 * Turns a stream of usbredir messages into callbacks, and send calls into queued bytes, for either
 * end of the channel. usbredirparser_do_read gathers a message piece by piece, decodes and checks
 * it, then hands it to the step its type has in one table; the send calls go through send_message,
 * which applies the same checks and queues one buffer for usbredirparser_do_write. The
 * capabilities swapped in the hello decide the id width, the optional fields and which messages
 * are allowed. The optional lock covers just the output queue. usbredirparser_init comes before
 * any reading or sending, and serialize and unserialize carry a half-done conversation to another
 * parser.
 */
#include "tavro-usbredir-parser.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <deque>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>

#include "tavro-usbredir-scsi.h"
#include "tavro-uvc-filter.h"
#include "tavro-wire.h"

namespace {

/* Largest data part a message may announce: data packets up to the bulk
 * limit, every other message far less. Bigger announcements are refused
 * before anything is allocated. */
constexpr uint32_t kMaxPacketData = USBREDIR_MAX_BULK_LENGTH + 65536;
// Applies to the control types that may carry a payload at all: hello, filter_filter and, with
// camera encoding agreed, iso_stream_status.
constexpr uint32_t kMaxOtherData = 1024 * 1024;

/* Every field of every type header, in wire order, type by type: each as
 * wide as its member and little-endian, an array's elements one after
 * another; a field with a cap travels only when both sides have the cap. */
struct Field {
    uint32_t type;
    // Place of the member in the C struct, not on the wire. The wire position is not stored,
    // because it shifts when an earlier field with a cap is left out.
    uint16_t offset;
    // Bytes per element. The encoder and decoder handle 1 and 2 and treat anything else as 4, so a
    // wider member would need a new branch in both.
    uint8_t width;
    // Elements of an array member, 1 for a plain one. It is a byte, so an array may have at most
    // 255 elements.
    uint8_t count;
    int8_t cap; /* -1: always present */
};

// Derives width and count from the member's own type, so the table cannot drift from the struct: a
// uint8_t[32] member gives width 1 and count 32, a uint16_t gives width 2 and count 1.
template <typename Member> constexpr Field field(uint32_t type, size_t offset, int cap)
{
    using Element = std::remove_all_extents_t<Member>;
    return {type, static_cast<uint16_t>(offset), static_cast<uint8_t>(sizeof(Element)),
            static_cast<uint8_t>(sizeof(Member) / sizeof(Element)), static_cast<int8_t>(cap)};
}

// Struct name and type number both come from t, so a row cannot pair one type's number with
// another type's member.
#define F_CAP(t, m, cap) \
    field<decltype(usb_redir_##t##_header::m)>(usb_redir_##t, offsetof(usb_redir_##t##_header, m), cap)
#define F(t, m) F_CAP(t, m, -1)

// Row order within a type is the wire format, so swapping two rows breaks the exchange with the
// peer even though everything still compiles. Types without rows, such as reset, have an empty
// type header.
constexpr Field kFields[] = {
    F(hello, version),
    F(device_connect, speed),
    F(device_connect, device_class),
    F(device_connect, device_subclass),
    F(device_connect, device_protocol),
    F(device_connect, vendor_id),
    F(device_connect, product_id),
    F_CAP(device_connect, device_version_bcd, usb_redir_cap_connect_device_version),
    F(interface_info, interface_count),
    F(interface_info, interface),
    F(interface_info, interface_class),
    F(interface_info, interface_subclass),
    F(interface_info, interface_protocol),
    F(ep_info, type),
    F(ep_info, interval),
    F(ep_info, interface),
    F_CAP(ep_info, max_packet_size, usb_redir_cap_ep_info_max_packet_size),
    F_CAP(ep_info, max_streams, usb_redir_cap_bulk_streams),
    F(set_configuration, configuration),
    F(configuration_status, status),
    F(configuration_status, configuration),
    F(set_alt_setting, interface),
    F(set_alt_setting, alt),
    F(get_alt_setting, interface),
    F(alt_setting_status, status),
    F(alt_setting_status, interface),
    F(alt_setting_status, alt),
    F(start_iso_stream, endpoint),
    F(start_iso_stream, pkts_per_urb),
    F(start_iso_stream, no_urbs),
    F(stop_iso_stream, endpoint),
    F(iso_stream_status, status),
    F(iso_stream_status, endpoint),
    F(start_interrupt_receiving, endpoint),
    F(stop_interrupt_receiving, endpoint),
    F(interrupt_receiving_status, status),
    F(interrupt_receiving_status, endpoint),
    F(alloc_bulk_streams, endpoints),
    F(alloc_bulk_streams, no_streams),
    F(free_bulk_streams, endpoints),
    F(bulk_streams_status, endpoints),
    F(bulk_streams_status, no_streams),
    F(bulk_streams_status, status),
    F(start_bulk_receiving, stream_id),
    F(start_bulk_receiving, bytes_per_transfer),
    F(start_bulk_receiving, endpoint),
    F(start_bulk_receiving, no_transfers),
    F(stop_bulk_receiving, stream_id),
    F(stop_bulk_receiving, endpoint),
    F(bulk_receiving_status, stream_id),
    F(bulk_receiving_status, endpoint),
    F(bulk_receiving_status, status),
    F(control_packet, endpoint),
    F(control_packet, request),
    F(control_packet, requesttype),
    F(control_packet, status),
    F(control_packet, value),
    F(control_packet, index),
    F(control_packet, length),
    F(bulk_packet, endpoint),
    F(bulk_packet, status),
    F(bulk_packet, length),
    F(bulk_packet, stream_id),
    F_CAP(bulk_packet, length_high, usb_redir_cap_32bits_bulk_length),
    F(iso_packet, endpoint),
    F(iso_packet, status),
    F(iso_packet, length),
    F(interrupt_packet, endpoint),
    F(interrupt_packet, status),
    F(interrupt_packet, length),
    F(buffered_bulk_packet, stream_id),
    F(buffered_bulk_packet, length),
    F(buffered_bulk_packet, endpoint),
    F(buffered_bulk_packet, status),
};

#undef F
#undef F_CAP

/* Control types are 0 to 27, data packets 100 to 104: their slots in the
 * type tables, -1 for any other number. */
constexpr int kTypeSlots = usb_redir_bulk_receiving_status + 1 + 5;

// Closes the gap between the two number ranges so that tables can be plain arrays: 27 stays 27,
// 100 becomes 28 and 104 becomes 32. Numbers from 28 to 99 and above 104 give -1, which callers
// must test before indexing.
constexpr int type_slot(uint32_t type)
{
    if (type <= usb_redir_bulk_receiving_status) {
        return static_cast<int>(type);
    }
    if (type >= usb_redir_control_packet && type <= usb_redir_buffered_bulk_packet) {
        return static_cast<int>(type - usb_redir_control_packet) + usb_redir_bulk_receiving_status + 1;
    }
    return -1;
}

/* Each type's fields in kFields: where they start and how many. */
struct FieldRun {
    uint16_t first;
    uint8_t count;
};

// Builds the index in one pass at compile time. A count of zero marks a type not met yet, so its
// first row sets the start. Types without rows keep {0, 0}, an empty run. A row whose type has no
// slot would index outside the array, which a constant expression does not allow, so it fails to
// compile.
constexpr std::array<FieldRun, kTypeSlots> field_runs()
{
    std::array<FieldRun, kTypeSlots> runs{};
    for (size_t i = 0; i < std::size(kFields); i++) {
        FieldRun &run = runs[static_cast<size_t>(type_slot(kFields[i].type))];
        if (run.count == 0) {
            run.first = static_cast<uint16_t>(i);
        }
        run.count++;
    }
    return runs;
}

constexpr std::array<FieldRun, kTypeSlots> kFieldRuns = field_runs();

/* A type's fields stand together in kFields. */
constexpr bool fields_grouped()
{
    for (size_t i = 0; i < std::size(kFields); i++) {
        const FieldRun &run = kFieldRuns[static_cast<size_t>(type_slot(kFields[i].type))];
        // If a type had rows at 3, 4 and 9, its run would be first 3 and count 3, covering 3 to 5,
        // and row 9 would fall outside. Without this check fields_of would return another type's
        // fields.
        if (i < run.first || i >= static_cast<size_t>(run.first + run.count)) {
            return false;
        }
    }
    return true;
}
static_assert(fields_grouped(), "the fields of a type header stand together");

// Bit flags: BOTH is the two directions combined, so a single AND tells whether a type may travel
// a given way.
enum Direction : uint8_t { TO_HOST = 1, TO_GUEST = 2, BOTH = 3 };

// Room for the decoded header of whichever type is being received. decode_fields clears
// sizeof(AnyHeader) bytes, so it must be given a whole union and not one of the member structs.
union AnyHeader {
    usb_redir_hello_header hello;
    usb_redir_device_connect_header device_connect;
    usb_redir_interface_info_header interface_info;
    usb_redir_ep_info_header ep_info;
    usb_redir_set_configuration_header set_configuration;
    usb_redir_configuration_status_header configuration_status;
    usb_redir_set_alt_setting_header set_alt_setting;
    usb_redir_get_alt_setting_header get_alt_setting;
    usb_redir_alt_setting_status_header alt_setting_status;
    usb_redir_start_iso_stream_header start_iso_stream;
    usb_redir_stop_iso_stream_header stop_iso_stream;
    usb_redir_iso_stream_status_header iso_stream_status;
    usb_redir_start_interrupt_receiving_header start_interrupt_receiving;
    usb_redir_stop_interrupt_receiving_header stop_interrupt_receiving;
    usb_redir_interrupt_receiving_status_header interrupt_receiving_status;
    usb_redir_alloc_bulk_streams_header alloc_bulk_streams;
    usb_redir_free_bulk_streams_header free_bulk_streams;
    usb_redir_bulk_streams_status_header bulk_streams_status;
    usb_redir_start_bulk_receiving_header start_bulk_receiving;
    usb_redir_stop_bulk_receiving_header stop_bulk_receiving;
    usb_redir_bulk_receiving_status_header bulk_receiving_status;
    usb_redir_control_packet_header control_packet;
    usb_redir_bulk_packet_header bulk_packet;
    usb_redir_iso_packet_header iso_packet;
    usb_redir_interrupt_packet_header interrupt_packet;
    usb_redir_buffered_bulk_packet_header buffered_bulk_packet;
};

// One message ready for the wire, main header included. Bytes before pos have been accepted by the
// write callback; len counts the whole buffer.
struct OutBuf {
    // From malloc and owned by the queue, until do_write frees it, destroy does, or the write
    // callback takes it over under the owns-buffer flag.
    uint8_t *buf;
    int len;
    int pos;
};

} // namespace

// All state of one end of a channel. The receive fields describe a single message in progress; how
// far each counter has come tells do_read which part it is filling, so there is no separate state
// variable.
struct usbredirparser {
    usbredirparser_callbacks cb{};
    void *priv = nullptr;
    int flags = 0;
    uint32_t our_caps = 0;
    // Zero until the peer's hello has been handled. That keeps the optional fields off the wire
    // and ids at 32 bits for whatever is exchanged before then.
    uint32_t peer_caps = 0;
    bool have_peer_caps = false;
    // Null when there is no alloc_lock callback; locking then does nothing and the parser belongs
    // to one thread.
    void *lock = nullptr;
    char peer_version[USBREDIR_VERSION_LEN] = {};

    /* receive stage */
    uint8_t header[16] = {};
    // Bytes of the main header received so far. It is complete at usbredirparser_header_size, 12
    // or 16, not at the size of the array.
    int header_read = 0;
    usb_redir_header rx{};
    uint8_t type_header[USBREDIR_MAX_TYPE_HEADER] = {};
    int type_header_len = 0;
    int type_header_read = 0;
    // Payload buffer of data_len bytes, owned by the parser until a payload callback takes it.
    // That hand-over sets it to null so the later reset does not free it.
    uint8_t *data = nullptr;
    uint32_t data_len = 0;
    uint32_t data_read = 0;
    // Bytes of a refused message still to be thrown away at the start of the next do_read. It
    // stands apart from the receive stage, because reset_receive_stage runs right after it is set.
    uint64_t to_skip = 0;

    // Guarded by the lock. Only the front buffer can be partly written.
    std::deque<OutBuf> out;

    // Owned. Created when the hello shows that both sides encode camera data, otherwise null, so
    // users test it first.
    uvc_filter *camera = nullptr;
    // Owned. Present only while a connected device matches a SCSI rule; send_message creates and
    // drops it as device_connect and device_disconnect go out.
    usbredirscsifilter *scsi = nullptr;
};

/* ---- logging ---------------------------------------------------------- */

static void parser_vlog(usbredirparser *p, int level, const char *fmt, va_list ap)
{
    if (!p->cb.log) {
        return;
    }
    char buf[512];
    static const char prefix[] = "usbredirparser: ";
    memcpy(buf, prefix, sizeof prefix);
    // Writing starts on the prefix's terminating zero: the prefix has 16 characters, so the text
    // begins at index 16 with 496 bytes left. Longer messages are cut, never overrun.
    vsnprintf(buf + sizeof prefix - 1, sizeof buf - (sizeof prefix - 1), fmt, ap);
    p->cb.log(p->priv, level, buf);
}

void usbredirparser_log(struct usbredirparser *p, int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    parser_vlog(p, level, fmt, ap);
    va_end(ap);
}

// These macros use a variable named p from the surrounding scope, so a function that logs through
// them must have its parser under that name.
#define ERROR(...) usbredirparser_log(p, usbredirparser_error, __VA_ARGS__)
#define WARNING(...) usbredirparser_log(p, usbredirparser_warning, __VA_ARGS__)
#define INFO(...) usbredirparser_log(p, usbredirparser_info, __VA_ARGS__)
#define DEBUG(...) usbredirparser_log(p, usbredirparser_debug, __VA_ARGS__)

/* ---- packet types ----------------------------------------------------- */

/* What each packet type is given on receive, after its checks: the
 * callback of its name with what that callback takes (the header, the id,
 * the payload, whose ownership passes to it; without a callback the payload
 * is freed), or a step of its own that ends in that. */
using Deliver = void (*)(usbredirparser *p, AnyHeader &h);

// One row of the dispatch table. directions is enforced in type_header_len for both sending and
// receiving; deliver runs only after verify_type_header has passed the message.
struct PacketType {
    uint32_t type;
    uint8_t directions; /* which way it may travel */
    Deliver deliver;
};

// The notify overloads differ in the callback's signature, so the type of the callback member
// picks the right one at compile time. A null callback means the message is dropped without
// notice.
static void notify(usbredirparser *p, void (*fn)(void *), AnyHeader &)
{
    if (fn) {
        fn(p->priv);
    }
}

static void notify(usbredirparser *p, void (*fn)(void *, uint64_t), AnyHeader &)
{
    if (fn) {
        fn(p->priv, p->rx.id);
    }
}

/* (a union and its members share their address) */
template <typename Header> static void notify(usbredirparser *p, void (*fn)(void *, Header *), AnyHeader &h)
{
    if (fn) {
        fn(p->priv, reinterpret_cast<Header *>(&h));
    }
}

template <typename Header>
static void notify(usbredirparser *p, void (*fn)(void *, uint64_t, Header *), AnyHeader &h)
{
    if (fn) {
        fn(p->priv, p->rx.id, reinterpret_cast<Header *>(&h));
    }
}

template <typename Header>
static void notify(usbredirparser *p, void (*fn)(void *, uint64_t, Header *, uint8_t *, int), AnyHeader &h)
{
    // Ownership leaves the parser before the call. Otherwise reset_receive_stage, which runs after
    // delivery, would free a buffer the callback now owns. The pointer is null when the message
    // has no payload.
    uint8_t *data = p->data;
    p->data = nullptr;
    if (fn) {
        fn(p->priv, p->rx.id, reinterpret_cast<Header *>(&h), data, static_cast<int>(p->data_len));
    } else {
        free(data);
    }
}

// Takes the callback member as a template argument, which yields a plain function for each
// callback. That is what lets the table be a constant array of function pointers.
template <auto callback> static void deliver(usbredirparser *p, AnyHeader &h)
{
    notify(p, p->cb.*callback, h);
}

// Declared ahead because the table below names these steps, while their bodies need helpers that
// come later.
static void deliver_hello(usbredirparser *p, AnyHeader &h);
static void deliver_device_disconnect(usbredirparser *p, AnyHeader &h);
static void deliver_start_iso_stream(usbredirparser *p, AnyHeader &h);
static void deliver_stop_iso_stream(usbredirparser *p, AnyHeader &h);
static void deliver_iso_stream_status(usbredirparser *p, AnyHeader &h);
static void deliver_filter_filter(usbredirparser *p, AnyHeader &h);
static void deliver_control_packet(usbredirparser *p, AnyHeader &h);

using Cb = usbredirparser_callbacks;

/* In slot order (type_slot). TYPE: usb_redir_<name> travels dir, given
 * to the callback <name>; OWN: given to deliver_<name>. */
#define TYPE(name, dir) {usb_redir_##name, dir, deliver<&Cb::name>}
#define OWN(name, dir) {usb_redir_##name, dir, deliver_##name}
constexpr PacketType kPacketTypes[] = {
    OWN(hello, BOTH),
    TYPE(device_connect, TO_GUEST),
    OWN(device_disconnect, TO_GUEST),
    TYPE(reset, TO_HOST),
    TYPE(interface_info, TO_GUEST),
    TYPE(ep_info, TO_GUEST),
    TYPE(set_configuration, TO_HOST),
    TYPE(get_configuration, TO_HOST),
    TYPE(configuration_status, TO_GUEST),
    TYPE(set_alt_setting, TO_HOST),
    TYPE(get_alt_setting, TO_HOST),
    TYPE(alt_setting_status, TO_GUEST),
    OWN(start_iso_stream, TO_HOST),
    OWN(stop_iso_stream, TO_HOST),
    OWN(iso_stream_status, TO_GUEST),
    TYPE(start_interrupt_receiving, TO_HOST),
    TYPE(stop_interrupt_receiving, TO_HOST),
    TYPE(interrupt_receiving_status, TO_GUEST),
    TYPE(alloc_bulk_streams, TO_HOST),
    TYPE(free_bulk_streams, TO_HOST),
    TYPE(bulk_streams_status, TO_GUEST),
    TYPE(cancel_data_packet, TO_HOST),
    TYPE(filter_reject, TO_HOST),
    OWN(filter_filter, BOTH),
    TYPE(device_disconnect_ack, TO_HOST),
    TYPE(start_bulk_receiving, TO_HOST),
    TYPE(stop_bulk_receiving, TO_HOST),
    TYPE(bulk_receiving_status, TO_GUEST),
    OWN(control_packet, BOTH),
    TYPE(bulk_packet, BOTH),
    TYPE(iso_packet, BOTH),
    TYPE(interrupt_packet, BOTH),
    TYPE(buffered_bulk_packet, TO_GUEST),
};
#undef TYPE
#undef OWN

// packet_type indexes the table by slot without comparing the type number, so a swapped or missing
// row would send messages to the wrong callback. The final size test catches a row missing at the
// end, which the loop cannot see.
constexpr bool types_in_slot_order()
{
    for (size_t i = 0; i < std::size(kPacketTypes); i++) {
        if (type_slot(kPacketTypes[i].type) != static_cast<int>(i)) {
            return false;
        }
    }
    return std::size(kPacketTypes) == kTypeSlots;
}
static_assert(types_in_slot_order(), "one row per packet type, in slot order");

// Null for a number without a slot, which is how an unknown type from the peer is recognised.
static const PacketType *packet_type(uint32_t type)
{
    const int slot = type_slot(type);
    return slot < 0 ? nullptr : &kPacketTypes[slot];
}

/* ---- capabilities ----------------------------------------------------- */

static bool cap_in_range(usbredirparser *p, int cap)
{
    // Must come before any shift by cap: shifting a 32-bit value by a negative amount or by 32 and
    // more is undefined.
    if (cap < 0 || cap > 31) {
        if (p) {
            ERROR("error request for out of bounds cap: %d", cap);
        }
        return false;
    }
    return true;
}

// Works on the first capability word only. A number outside 0 to 31 is ignored without a log line,
// as there is no parser to log through.
void usbredirparser_caps_set_cap(uint32_t *caps, int cap)
{
    if (cap >= 0 && cap <= 31) {
        caps[0] |= 1u << cap;
    }
}

int usbredirparser_have_cap(const uint32_t *caps, int cap)
{
    return cap >= 0 && cap <= 31 && (caps[0] & (1u << cap)) != 0;
}

// The range check comes first in the condition, so an out-of-range cap is logged and answered with
// false before the shift is evaluated.
int usbredirparser_our_cap(struct usbredirparser *p, int cap)
{
    return cap_in_range(p, cap) && (p->our_caps & (1u << cap)) != 0;
}

int usbredirparser_peer_has_cap(struct usbredirparser *p, int cap)
{
    return cap_in_range(p, cap) && (p->peer_caps & (1u << cap)) != 0;
}

int usbredirparser_have_peer_caps(struct usbredirparser *p)
{
    return p->have_peer_caps;
}

// The test behind each optional part of the wire format. Both ends reach the same answer from the
// two hellos, which keeps their encoders and decoders in step.
static bool both_have(usbredirparser *p, int cap)
{
    return usbredirparser_our_cap(p, cap) && usbredirparser_peer_has_cap(p, cap);
}

int usbredirparser_camera_encode_supported(struct usbredirparser *p)
{
    return p->have_peer_caps && both_have(p, usb_redir_cap_camera_encode);
}

int usbredirparser_scsi_supported(struct usbredirparser *p)
{
    return p->have_peer_caps && both_have(p, usb_redir_cap_scsi);
}

const char *usbredirparser_peer_version(struct usbredirparser *p)
{
    return p->peer_version;
}

// Four bytes of type, four of length, then an id of eight or four bytes. The answer can change
// once, when the peer's hello is handled, so callers ask again for each message and don't keep it.
int usbredirparser_header_size(struct usbredirparser *p)
{
    return both_have(p, usb_redir_cap_64bits_ids) ? 16 : 12;
}

// Streams are kept only together with the max packet size cap. The bit is cleared in the caller's
// word, so it also switches off the max_streams field of ep_info, which travels under that cap.
static void drop_bulk_streams_without_max_packet(usbredirparser *p, uint32_t *caps, const char *whose)
{
    if ((*caps & (1u << usb_redir_cap_bulk_streams)) && !(*caps & (1u << usb_redir_cap_ep_info_max_packet_size))) {
        ERROR("error %s caps contains cap_bulk_streams withoutcap_ep_info_max_packet_size", whose);
        *caps &= ~(1u << usb_redir_cap_bulk_streams);
    }
}

/* ---- type headers ----------------------------------------------------- */

static bool is_host(usbredirparser *p)
{
    return (p->flags & usbredirparser_fl_usb_host) != 0;
}

/* Whether a message sent (send) or received travels from guest to host. */
static bool travels_to_host(usbredirparser *p, bool send)
{
    // A host that receives and a guest that sends both give true; the other two cases give false.
    return is_host(p) ? !send : send;
}

// Sizing, encoding and decoding all ask this same question. If one of them judged a field
// differently, the fields after it would be read from the wrong place.
static bool field_present(usbredirparser *p, const Field &f)
{
    return f.cap < 0 || both_have(p, f.cap);
}

/* The fields of a known type's header. */
static std::span<const Field> fields_of(uint32_t type)
{
    const FieldRun &run = kFieldRuns[static_cast<size_t>(type_slot(type))];
    return std::span<const Field>(kFields).subspan(run.first, run.count);
}

// Wire size of a type's header under the agreed caps, 0 for a type without fields and -1 for one
// that is unknown or may not travel this way. A bulk packet takes 1 + 1 + 2 + 4 = 8 bytes, or 10
// when the 32-bit length cap adds length_high.
static int type_header_len(usbredirparser *p, uint32_t type, bool send)
{
    const PacketType *t = packet_type(type);
    if (!t) {
        return -1;
    }
    uint8_t need = travels_to_host(p, send) ? TO_HOST : TO_GUEST;
    if (!(t->directions & need)) {
        return -1;
    }
    int len = 0;
    for (const Field &f : fields_of(type)) {
        if (field_present(p, f)) {
            len += f.width * f.count;
        }
    }
    return len;
}

// Writes exactly as many bytes as type_header_len reported for the same type and caps, so out must
// have that much room.
static void encode_fields(usbredirparser *p, uint32_t type, const void *header, uint8_t *out)
{
    const auto *base = static_cast<const uint8_t *>(header);
    for (const Field &f : fields_of(type)) {
        if (!field_present(p, f)) {
            continue;
        }
        for (int k = 0; k < f.count; k++) {
            uint64_t v = 0;
            // Steps through an array member element by element. The value is copied into a
            // variable of its own width, so it is read in native byte order and put on the wire as
            // little-endian.
            const uint8_t *src = base + f.offset + k * f.width;
            if (f.width == 1) {
                v = *src;
            } else if (f.width == 2) {
                uint16_t x;
                memcpy(&x, src, 2);
                v = x;
            } else {
                uint32_t x;
                memcpy(&x, src, 4);
                v = x;
            }
            tavro_wire_put_le(out, v, f.width);
            out += f.width;
        }
    }
}

static void decode_fields(usbredirparser *p, uint32_t type, const uint8_t *in, int in_len, void *header)
{
    auto *base = static_cast<uint8_t *>(header);
    // Clears the whole union first, so fields that did not travel reach the callback as zero
    // instead of leftovers.
    memset(header, 0, sizeof(AnyHeader));
    TavroWireReader r(in, in + in_len);
    for (const Field &f : fields_of(type)) {
        if (!field_present(p, f)) {
            continue;
        }
        for (int k = 0; k < f.count; k++) {
            uint64_t v = 0;
            // A header of the size type_header_len gave cannot run out here, as both walk the same
            // fields. With shorter input the rest of the header stays zero.
            if (!r.read(f.width, &v)) {
                return;
            }
            uint8_t *dst = base + f.offset + k * f.width;
            if (f.width == 1) {
                *dst = static_cast<uint8_t>(v);
            } else if (f.width == 2) {
                uint16_t x = static_cast<uint16_t>(v);
                memcpy(dst, &x, 2);
            } else {
                uint32_t x = static_cast<uint32_t>(v);
                memcpy(dst, &x, 4);
            }
        }
    }
}

// Joins the two halves when both sides have the cap: length_high 1 and length 0x0200 give 0x10200,
// or 66048 bytes. Without the cap the high half is disregarded, so a length stops at 65535.
static uint32_t bulk_length(usbredirparser *p, const usb_redir_bulk_packet_header *h)
{
    if (both_have(p, usb_redir_cap_32bits_bulk_length)) {
        return (static_cast<uint32_t>(h->length_high) << 16) | h->length;
    }
    return h->length;
}

/* The checks every message passes on receive and before every send. */
static bool verify_type_header(usbredirparser *p, uint32_t type, void *header, const uint8_t *data,
                               int data_len, bool send)
{
    const bool to_host = travels_to_host(p, send);
    /* A message only a side with cap handles: the peer when sending, we on receive. */
    auto needs = [&](int cap, const char *refusal) {
        if (send ? usbredirparser_peer_has_cap(p, cap) : usbredirparser_our_cap(p, cap)) {
            return true;
        }
        ERROR("%s", refusal);
        return false;
    };
    /* A message about an endpoint the device sends on. */
    auto input_endpoint = [&](uint8_t endpoint, const char *what) {
        // Bit 7 of a USB endpoint address is the direction: 0x81 sends from device to host, 0x01
        // the other way.
        if (endpoint & 0x80) {
            return true;
        }
        ERROR("%s non input ep %02x", what, endpoint);
        return false;
    };
    static const char kWithoutBulkReceiving[] = "error bulk_receiving without cap_bulk_receiving";
    // When sending, the pointer may refer to just the struct of this type and not to a full union,
    // so each case may touch only the member that belongs to its type.
    auto *h = static_cast<AnyHeader *>(header);
    // Stays -1 for types without an endpoint payload rule. The data packet cases set it, and with
    // it ask for the length checks at the end.
    int ep = -1;
    uint32_t length = 0;

    switch (type) {
    case usb_redir_interface_info:
        // The per-interface arrays of this message have 32 places, so a larger count would make a
        // reader of the header run past them.
        if (h->interface_info.interface_count > 32) {
            ERROR("error interface_count > 32");
            return false;
        }
        break;
    case usb_redir_start_interrupt_receiving:
        return input_endpoint(h->start_interrupt_receiving.endpoint, "start int receiving on");
    case usb_redir_stop_interrupt_receiving:
        return input_endpoint(h->stop_interrupt_receiving.endpoint, "stop int receiving on");
    case usb_redir_interrupt_receiving_status:
        return input_endpoint(h->interrupt_receiving_status.endpoint, "int receiving status for");
    case usb_redir_filter_reject:
        return needs(usb_redir_cap_filter, "error filter_reject without cap_filter");
    case usb_redir_filter_filter:
        if (!needs(usb_redir_cap_filter, "error filter_filter without cap_filter")) {
            return false;
        }
        // Has to precede the look at the last byte. The terminator itself is required because
        // deliver_filter_filter parses the payload as a C string.
        if (data_len < 1) {
            ERROR("error filter_filter without data");
            return false;
        }
        if (data[data_len - 1] != 0) {
            ERROR("error non 0 terminated filter_filter data");
            return false;
        }
        break;
    case usb_redir_device_disconnect_ack:
        return needs(usb_redir_cap_device_disconnect_ack,
                     "error device_disconnect_ack without cap_device_disconnect_ack");
    case usb_redir_start_bulk_receiving:
        if (!needs(usb_redir_cap_bulk_receiving, kWithoutBulkReceiving)) {
            return false;
        }
        if (h->start_bulk_receiving.bytes_per_transfer > USBREDIR_MAX_BULK_LENGTH) {
            ERROR("start bulk receiving length exceeds limits %u > %u", h->start_bulk_receiving.bytes_per_transfer,
                  USBREDIR_MAX_BULK_LENGTH);
            return false;
        }
        return input_endpoint(h->start_bulk_receiving.endpoint, "start bulk receiving on");
    case usb_redir_stop_bulk_receiving:
        return needs(usb_redir_cap_bulk_receiving, kWithoutBulkReceiving) &&
               input_endpoint(h->stop_bulk_receiving.endpoint, "stop bulk receiving on");
    case usb_redir_bulk_receiving_status:
        return needs(usb_redir_cap_bulk_receiving, kWithoutBulkReceiving) &&
               input_endpoint(h->bulk_receiving_status.endpoint, "bulk receiving status for");
    case usb_redir_control_packet:
        ep = h->control_packet.endpoint;
        length = h->control_packet.length;
        break;
    case usb_redir_bulk_packet:
        ep = h->bulk_packet.endpoint;
        // On receive the field did not travel without the cap, so the callback gets zero. When
        // sending, the caller's header is left as it is.
        if (!send && !both_have(p, usb_redir_cap_32bits_bulk_length)) {
            h->bulk_packet.length_high = 0;
        }
        length = bulk_length(p, &h->bulk_packet);
        // A request to read from an input endpoint carries no payload, so the limits in
        // accept_header say nothing about it. This check bounds the amount being asked for.
        if (length > USBREDIR_MAX_BULK_LENGTH) {
            ERROR("bulk transfer length exceeds limits %u > %u", length, USBREDIR_MAX_BULK_LENGTH);
            return false;
        }
        break;
    case usb_redir_iso_packet:
        ep = h->iso_packet.endpoint;
        length = h->iso_packet.length;
        break;
    case usb_redir_interrupt_packet:
        ep = h->interrupt_packet.endpoint;
        length = h->interrupt_packet.length;
        break;
    case usb_redir_buffered_bulk_packet:
        if (!needs(usb_redir_cap_bulk_receiving, kWithoutBulkReceiving)) {
            return false;
        }
        ep = h->buffered_bulk_packet.endpoint;
        length = h->buffered_bulk_packet.length;
        if (length > USBREDIR_MAX_BULK_LENGTH) {
            ERROR("buffered bulk transfer length exceeds limits %u > %u", length, USBREDIR_MAX_BULK_LENGTH);
            return false;
        }
        break;
    default:
        break;
    }

    if (ep < 0) {
        return true;
    }
    const bool in = (ep & 0x80) != 0;
    // Payload goes the way the endpoint does: input data towards the guest, output data towards
    // the host. The opposite way carries a request for input or the result of an output.
    const bool expect_data = (in && !to_host) || (!in && to_host);
    if (expect_data) {
        // A bulk packet for 0x81 with length 512 going to the guest must bring exactly 512 bytes.
        // Callbacks can therefore take the header's length and the payload length as equal. In the
        // opposite direction the header's length is not compared.
        if (static_cast<uint32_t>(data_len) != length) {
            ERROR("error data len %d != header len %d ep %02X", data_len, static_cast<int>(length), ep);
            return false;
        }
        return true;
    }
    if (data_len != 0) {
        if (ep != 0x02) {
            ERROR("error unexpected extra data ep %02X", ep);
            return false;
        }
        return true;
    }
    if (type == usb_redir_iso_packet) {
        ERROR("error iso packet send in wrong direction");
        return false;
    }
    if (type == usb_redir_buffered_bulk_packet) {
        ERROR("error buffered bulk packet send in wrong direction");
        return false;
    }
    // Without payload, an interrupt packet towards the guest reports on an output transfer and
    // passes. Towards the host it would be a request for input, which is asked for with
    // start_interrupt_receiving instead.
    if (type == usb_redir_interrupt_packet && to_host) {
        ERROR("error interrupt packet send in wrong direction");
        return false;
    }
    return true;
}

/* ---- creation --------------------------------------------------------- */

struct usbredirparser *usbredirparser_create(const struct usbredirparser_callbacks *callbacks, void *priv)
{
    auto *p = new (std::nothrow) usbredirparser;
    if (!p) {
        return nullptr;
    }
    // The callback table is copied, so the caller's struct need not outlive this call. priv is
    // kept as a bare pointer and goes back to each callback.
    p->cb = *callbacks;
    p->priv = priv;
    return p;
}

// Declared here because usbredirparser_init queues the hello itself.
static void queue_message(usbredirparser *p, uint32_t type, uint64_t id, const void *type_header,
                          const uint8_t *data, int data_len);

void usbredirparser_init(struct usbredirparser *p, const char *version, const uint32_t *caps, int caps_len,
                         int flags)
{
    // The no-hello flag concerns this call alone and is not kept. The flags must be stored before
    // is_host is asked below.
    p->flags = flags & ~usbredirparser_fl_no_hello;
    if (p->cb.alloc_lock) {
        p->lock = p->cb.alloc_lock();
    }
    // Only the first word is taken; a null pointer or an empty array means no capabilities.
    p->our_caps = caps_len > 0 && caps ? caps[0] : 0;
    // A guest acknowledges disconnects by itself in deliver_device_disconnect, so it announces
    // that cap whether or not the caller asked for it.
    if (!is_host(p)) {
        p->our_caps |= 1u << usb_redir_cap_device_disconnect_ack;
    }
    drop_bulk_streams_without_max_packet(p, &p->our_caps, "our");
    if (!(flags & usbredirparser_fl_no_hello)) {
        usb_redir_hello_header hello{};
        // Cuts a long version and terminates it. The struct was zeroed, so the rest of the
        // fixed-size field goes out as zeros.
        snprintf(hello.version, sizeof hello.version, "%s", version ? version : "");
        uint8_t word[4];
        tavro_wire_put_le(word, p->our_caps, 4);
        // The peer's caps are still unknown, so the hello goes out with the 12-byte header that
        // the peer, knowing nothing of us either, expects. Our caps follow as a four-byte payload.
        queue_message(p, usb_redir_hello, 0, &hello, word, 4);
    }
}

static void destroy_scsi_filter(usbredirparser *p)
{
    if (p->scsi) {
        usbredirscsifilter_destroy(p->scsi);
        p->scsi = nullptr;
    }
}

// Accepts null. Messages still queued are dropped unsent, and the lock goes last, so no other
// thread may still be using the parser.
void usbredirparser_destroy(struct usbredirparser *p)
{
    if (!p) {
        return;
    }
    if (p->camera) {
        uvc_filter_destroy(p->camera);
    }
    destroy_scsi_filter(p);
    for (OutBuf &b : p->out) {
        free(b.buf);
    }
    free(p->data);
    if (p->lock && p->cb.free_lock) {
        p->cb.free_lock(p->lock);
    }
    delete p;
}

/* ---- queueing and writing ------------------------------------------- */

static void lock(usbredirparser *p)
{
    // The handle alone decides, so a caller that gives alloc_lock must also give lock and unlock,
    // which are called without a further test.
    if (p->lock) {
        p->cb.lock(p->lock);
    }
}

static void unlock(usbredirparser *p)
{
    if (p->lock) {
        p->cb.unlock(p->lock);
    }
}

// Lays out main header, type header and payload in one buffer and appends it. The type must be one
// this side may send, as a length of -1 is not handled here: send_message checks that first, and
// the hello may travel both ways. The caller keeps header and payload, since both are copied.
static void queue_message(usbredirparser *p, uint32_t type, uint64_t id, const void *type_header,
                          const uint8_t *data, int data_len)
{
    const int hsize = usbredirparser_header_size(p);
    const int thl = type_header_len(p, type, true);
    const size_t total = static_cast<size_t>(hsize) + thl + data_len;
    auto *buf = static_cast<uint8_t *>(malloc(total));
    if (!buf) {
        ERROR("Out of memory allocating buffer to send packet, dropping!");
        return;
    }
    tavro_wire_put_le(buf, type, 4);
    // The length covers type header and payload but not the main header: a control packet with a
    // 10-byte type header and 8 bytes of data announces 18.
    tavro_wire_put_le(buf + 4, static_cast<uint32_t>(thl + data_len), 4);
    // Fills what is left of the main header, 8 or 4 bytes. With 32-bit ids the upper half of id is
    // not sent.
    tavro_wire_put_le(buf + 8, id, hsize - 8);
    if (thl > 0) {
        encode_fields(p, type, type_header, buf + hsize);
    }
    if (data_len > 0) {
        memcpy(buf + hsize + thl, data, data_len);
    }
    // The buffer is built outside the lock, so other threads wait just for the append.
    lock(p);
    p->out.push_back({buf, static_cast<int>(total), 0});
    unlock(p);
}

// Counts messages, not bytes; one that is partly written still counts as one.
int usbredirparser_has_data_to_write(struct usbredirparser *p)
{
    lock(p);
    int n = static_cast<int>(p->out.size());
    unlock(p);
    return n;
}

// Writes until the queue is empty, which returns 0, or until the callback gives zero or less,
// which is returned with the rest still queued. The lock is held during the callback, so the
// callback must not send on or query this parser's queue unless its lock is recursive.
int usbredirparser_do_write(struct usbredirparser *p)
{
    const bool owns = (p->flags & usbredirparser_fl_write_cb_owns_buffer) != 0;
    int rc = 0;
    lock(p);
    while (!p->out.empty()) {
        OutBuf &b = p->out.front();
        int r = p->cb.write(p->priv, b.buf + b.pos, b.len - b.pos);
        if (r <= 0) {
            rc = r;
            break;
        }
        if (owns) {
            /* The callback took the buffer whole. */
            p->out.pop_front();
            continue;
        }
        // Limits what the callback claims to what it was offered, so pos cannot pass len. With 40
        // of 100 bytes taken, the next call offers the remaining 60.
        b.pos += r > b.len - b.pos ? b.len - b.pos : r;
        if (b.pos == b.len) {
            free(b.buf);
            p->out.pop_front();
        }
    }
    unlock(p);
    return rc;
}

// The counterpart to the owns-buffer flag: queued buffers come from malloc, so a write callback
// that took one gives it back here.
void usbredirparser_free_write_buffer(struct usbredirparser *, uint8_t *data)
{
    free(data);
}

// For payloads that passed to a callback; do_read allocated them with malloc.
void usbredirparser_free_packet_data(struct usbredirparser *, uint8_t *data)
{
    free(data);
}

/* ---- sending ---------------------------------------------------------- */

static void camera_extension(usbredirparser *p, uint8_t *out)
{
    uvc_filter *f = p->camera;
    memset(out, 0, USBREDIR_CAMERA_EXT_LEN);
    const uint16_t merge =
        uvc_filter_merge_size(f->selected.format, f->selected.width, f->selected.height, f->package_size);
    // Kept on the filter as well as sent, so the local side and the peer work from the same
    // number.
    f->merge_size = merge;
    const uint8_t ignore_pts = (f->flags & uvc_filter_fl_iso_compress_ignore_pts) ? 1 : 0;
    // The byte layout that consume_camera_extension reads back: 0 is the start mark, 2 the format,
    // 3 to 6 the width, 7 to 10 the height, 11 to 14 the package size, 15 the pts flag, 16 and 17
    // the merge size. A width of 1280 is 0x500 and goes out as 00 05 00 00.
    out[0] = 1;
    out[1] = 0;
    out[2] = f->selected.format;
    tavro_wire_put_le(out + 3, f->selected.width, 4);
    tavro_wire_put_le(out + 7, f->selected.height, 4);
    tavro_wire_put_le(out + 11, f->package_size, 4);
    out[15] = ignore_pts;
    tavro_wire_put_le(out + 16, merge, 2);
    usbredir_stack_log(3,
                       "[DEVICE] [USB] send iso package, filter:%p start:%d origin_format:%d compress_format:%d "
                       "width:%d height:%d max_package_size:%d vm_pkg_merge_size:%d",
                       static_cast<void *>(f), 1, f->selected.format, 0, static_cast<int>(f->selected.width),
                       static_cast<int>(f->selected.height), static_cast<int>(f->package_size), merge);
}

// Common path of the send calls: check type and direction, check the header, keep the device
// filters up to date, then queue. A message that fails a check is logged and dropped, and the
// caller is not told.
static void send_message(usbredirparser *p, uint32_t type, uint64_t id, void *header, const uint8_t *data,
                         int data_len)
{
    if (type_header_len(p, type, true) < 0) {
        ERROR("error packet type unknown with internal call, please report!!");
        return;
    }
    // Messages without a type header get a zeroed one, so the checks never have to deal with null.
    AnyHeader none{};
    if (!header) {
        header = &none;
    }
    if (!verify_type_header(p, type, header, data, data_len, true)) {
        ERROR("error usbredirparser_send_* call invalid params, please report!!");
        return;
    }
    if (type == usb_redir_device_connect && usbredirparser_scsi_supported(p)) {
        // Dropped before the lookup, so a new device without a rule ends up with no filter and not
        // with the one of the device before it.
        destroy_scsi_filter(p);
        auto *h = static_cast<usb_redir_device_connect_header *>(header);
        usbredirscsi_rule rule;
        if (usbredirscsi_find_rule(h->vendor_id, h->product_id, &rule)) {
            p->scsi = new usbredirscsifilter{};
            usbredirscsifilter_init(p->scsi, p, &rule);
        }
    } else if (type == usb_redir_device_disconnect) {
        destroy_scsi_filter(p);
    }
    uint8_t ext[USBREDIR_CAMERA_EXT_LEN];
    // The extension describes the selected format, so it is added only while a filter runs and has
    // one. It takes the place of any payload. The array lives on the stack, which is enough
    // because queue_message copies it.
    if (type == usb_redir_iso_stream_status && usbredirparser_camera_encode_supported(p) && p->camera &&
        p->camera->running && p->camera->has_selected) {
        camera_extension(p, ext);
        data = ext;
        data_len = sizeof ext;
    }
    queue_message(p, type, id, header, data, data_len);
}

/* The send call of each type with a header: usbredirparser_send_<name>
 * sends usb_redir_<name> with its usb_redir_<name>_header (and an id, and a
 * payload for data packets). */
#define SEND_NOID(name)                                                                          \
    void usbredirparser_send_##name(struct usbredirparser *p, struct usb_redir_##name##_header *h) \
    {                                                                                            \
        send_message(p, usb_redir_##name, 0, h, nullptr, 0);                                     \
    }
#define SEND_ID(name)                                                                                         \
    void usbredirparser_send_##name(struct usbredirparser *p, uint64_t id, struct usb_redir_##name##_header *h) \
    {                                                                                                         \
        send_message(p, usb_redir_##name, id, h, nullptr, 0);                                                 \
    }
#define SEND_DATA(name)                                                                                       \
    void usbredirparser_send_##name(struct usbredirparser *p, uint64_t id, struct usb_redir_##name##_header *h, \
                                    const uint8_t *data, int data_len)                                        \
    {                                                                                                         \
        send_message(p, usb_redir_##name, id, h, data, data_len);                                             \
    }

// Both roles get all of these calls. One that does not fit the role, such as set_configuration on
// the host side, is refused in send_message with a log line.
SEND_NOID(device_connect)
SEND_NOID(interface_info)
SEND_NOID(ep_info)
SEND_ID(set_configuration)
SEND_ID(configuration_status)
SEND_ID(set_alt_setting)
SEND_ID(get_alt_setting)
SEND_ID(alt_setting_status)
SEND_ID(start_iso_stream)
SEND_ID(stop_iso_stream)
SEND_ID(iso_stream_status)
SEND_ID(start_interrupt_receiving)
SEND_ID(stop_interrupt_receiving)
SEND_ID(interrupt_receiving_status)
SEND_ID(alloc_bulk_streams)
SEND_ID(free_bulk_streams)
SEND_ID(bulk_streams_status)
SEND_ID(start_bulk_receiving)
SEND_ID(stop_bulk_receiving)
SEND_ID(bulk_receiving_status)
SEND_DATA(control_packet)
SEND_DATA(bulk_packet)
SEND_DATA(iso_packet)
SEND_DATA(interrupt_packet)
SEND_DATA(buffered_bulk_packet)

#undef SEND_NOID
#undef SEND_ID
#undef SEND_DATA

void usbredirparser_send_device_disconnect(struct usbredirparser *p)
{
    // Besides telling the peer, this drops the device's SCSI filter inside send_message.
    send_message(p, usb_redir_device_disconnect, 0, nullptr, nullptr, 0);
}

void usbredirparser_send_reset(struct usbredirparser *p)
{
    send_message(p, usb_redir_reset, 0, nullptr, nullptr, 0);
}

void usbredirparser_send_get_configuration(struct usbredirparser *p, uint64_t id)
{
    send_message(p, usb_redir_get_configuration, id, nullptr, nullptr, 0);
}

void usbredirparser_send_cancel_data_packet(struct usbredirparser *p, uint64_t id)
{
    send_message(p, usb_redir_cancel_data_packet, id, nullptr, nullptr, 0);
}

void usbredirparser_send_filter_reject(struct usbredirparser *p)
{
    // Tested here so that a peer without the cap is simply not told. Left to verify_type_header,
    // the same case would be logged as an error.
    if (!usbredirparser_peer_has_cap(p, usb_redir_cap_filter)) {
        return;
    }
    send_message(p, usb_redir_filter_reject, 0, nullptr, nullptr, 0);
}

void usbredirparser_send_filter_filter(struct usbredirparser *p, const struct usbredirfilter_rule *rules,
                                       int rules_count)
{
    if (!usbredirparser_peer_has_cap(p, usb_redir_cap_filter)) {
        return;
    }
    char *text = usbredirfilter_rules_to_string(rules, rules_count, ",", "|");
    if (!text) {
        ERROR("error creating filter string, not sending filter");
        return;
    }
    // The length includes the terminating zero, since the receiver refuses filter text without
    // one: ten characters travel as eleven bytes.
    send_message(p, usb_redir_filter_filter, 0, nullptr, reinterpret_cast<uint8_t *>(text),
                 static_cast<int>(strlen(text) + 1));
    free(text);
}

/* ---- camera filter accessors ---------------------------------------- */

struct uvc_filter *usbredirparser_get_camera_filter(struct usbredirparser *p)
{
    return p->camera;
}

// The pointer is valid until the next device_connect or device_disconnect is sent, as both destroy
// the filter.
struct usbredirscsifilter *usbredirparser_get_scsi_filter(struct usbredirparser *p)
{
    return p->scsi;
}

// Without a camera filter this returns false and step is not called.
bool usbredirparser_step_camera_bitrate(struct usbredirparser *p, const std::function<int(int)> &step)
{
    return p->camera != nullptr && uvc_filter_step_encoder_bitrate(p->camera, step);
}

void usbredirparser_camera_frame_sent(struct usbredirparser *p, uint32_t frame_bytes)
{
    if (p->cb.camera_frame_sent_func) {
        p->cb.camera_frame_sent_func(p->priv, frame_bytes, 1);
    }
}

/* Starts the camera filter when the selected format may be re-encoded. */
static void camera_start_if_allowed(usbredirparser *p)
{
    // The caller must have checked that the filter exists. Until a format has been selected there
    // is nothing to decide, so the filter is left as it is.
    uvc_filter *f = p->camera;
    if (!f->has_selected) {
        return;
    }
    // The general camera cap only brings the filter into being; each source format needs its own
    // cap on both sides as well. With MJPEG selected and just the YUV cap agreed, the filter is
    // not started.
    if ((f->selected.format == UVC_FORMAT_UNCOMPRESSED && both_have(p, usb_redir_cap_camera_encode_yuv)) ||
        (f->selected.format == UVC_FORMAT_MJPEG && both_have(p, usb_redir_cap_camera_encode_mjpeg))) {
        uvc_filter_start(f);
    }
}

/* ---- reading ---------------------------------------------------------- */

static void reset_receive_stage(usbredirparser *p)
{
    // Prepares for the next main header. It frees a payload nobody took, and leaves rx alone,
    // which do_read still uses for logging and skipping.
    p->header_read = 0;
    p->type_header_len = 0;
    p->type_header_read = 0;
    free(p->data);
    p->data = nullptr;
    p->data_len = 0;
    p->data_read = 0;
}

// Types whose length may exceed their type header. For the others the two must be equal, so stray
// bytes after, say, a reset are a protocol error. The stream status qualifies only when the camera
// extension has been agreed.
static bool extra_data_allowed(usbredirparser *p, uint32_t type)
{
    return type == usb_redir_hello || type == usb_redir_filter_filter ||
           (type >= usb_redir_control_packet && type <= usb_redir_buffered_bulk_packet) ||
           (type == usb_redir_iso_stream_status && usbredirparser_camera_encode_supported(p));
}

/* Decodes the complete header and checks its type and length; false on a
 * protocol error (logged). */
static bool accept_header(usbredirparser *p)
{
    // Fills rx even when it then refuses the message, since do_read needs rx.length to skip the
    // body.
    const int hsize = usbredirparser_header_size(p);
    p->rx.type = static_cast<uint32_t>(tavro_wire_get_le(p->header, 4));
    p->rx.length = static_cast<uint32_t>(tavro_wire_get_le(p->header + 4, 4));
    p->rx.id = tavro_wire_get_le(p->header + 8, hsize - 8);
    // Passing false for send makes a message that travels the wrong way for our role count as an
    // invalid type.
    const int thl = type_header_len(p, p->rx.type, false);
    if (thl < 0) {
        ERROR("error invalid usb-redir packet type: %u", p->rx.type);
        return false;
    }
    if (thl > USBREDIR_MAX_TYPE_HEADER) {
        ERROR("error type specific header buffer too small, please report!!");
        return false;
    }
    const uint32_t length = p->rx.length;
    // The lower bound must be tested before the subtraction below, which is unsigned and would
    // wrap. For a control packet with its 10-byte header, length 18 leaves 8 bytes of payload and
    // length 9 is refused.
    if (length < static_cast<uint32_t>(thl) || (length > static_cast<uint32_t>(thl) && !extra_data_allowed(p, p->rx.type))) {
        ERROR("error invalid packet type %u length: %u", p->rx.type, length);
        return false;
    }
    const bool data_packet = p->rx.type >= usb_redir_control_packet;
    if (length - thl > (data_packet ? kMaxPacketData : kMaxOtherData)) {
        ERROR("error invalid packet type %u length: %u", p->rx.type, length);
        return false;
    }
    p->type_header_len = thl;
    p->data_len = length - thl;
    return true;
}

static void deliver_hello(usbredirparser *p, AnyHeader &h)
{
    // Taking new caps in mid-stream could change the header size and the fields of messages
    // already under way, so only the first hello counts.
    if (p->have_peer_caps) {
        INFO("Received second hello message, ignoring");
        return;
    }
    // The version from the wire need not be terminated, so the last byte is left out of the copy
    // and set to zero.
    memcpy(p->peer_version, h.hello.version, USBREDIR_VERSION_LEN - 1);
    p->peer_version[USBREDIR_VERSION_LEN - 1] = 0;
    // A hello without a full capability word means a peer with no capabilities. Further words are
    // ignored.
    uint32_t caps = p->data_len >= 4 ? static_cast<uint32_t>(tavro_wire_get_le(p->data, 4)) : 0;
    drop_bulk_streams_without_max_packet(p, &caps, "peer");
    // From here on the caps shape both directions: the next message read and the next one queued
    // may use the 16-byte header.
    p->peer_caps = caps;
    p->have_peer_caps = true;

    if (p->camera) {
        uvc_filter_destroy(p->camera);
        p->camera = nullptr;
    }
    if (usbredirparser_camera_encode_supported(p)) {
        int flags = 0;
        // The same filter type serves both ends; this flag makes the host the encoding side.
        if (is_host(p)) {
            flags |= uvc_filter_fl_encode;
        }
        if (both_have(p, usb_redir_cap_iso_compress_ignore_pts)) {
            flags |= uvc_filter_fl_iso_compress_ignore_pts;
        }
        if (usbredirparser_our_cap(p, usb_redir_cap_debug_log)) {
            flags |= uvc_filter_fl_debug_log;
        }
        p->camera = uvc_filter_create(flags);
        if (p->camera) {
            p->camera->parser = p;
        }
    }
    INFO("Peer version: %s, using %d-bits ids", p->peer_version,
         both_have(p, usb_redir_cap_64bits_ids) ? 64 : 32);
    // Runs last, so the callback finds the caps and the camera filter settled and may start
    // sending.
    if (p->cb.hello) {
        p->cb.hello(p->priv, &h.hello);
    }
}

/* Guest role: the camera extension of a received iso stream status. */
static void consume_camera_extension(usbredirparser *p)
{
    uvc_filter *f = p->camera;
    // The sender adds the extension only while its filter runs, so a status without one means the
    // stream is not re-encoded and the local filter has to stop.
    if (p->data_len < USBREDIR_CAMERA_EXT_LEN) {
        if (f->running) {
            uvc_filter_stop(f);
        }
        return;
    }
    const uint8_t *d = p->data;
    if (d[0] == 0) {
        uvc_filter_stop(f);
        return;
    }
    uvc_filter_format sel;
    sel.width = static_cast<uint32_t>(tavro_wire_get_le(d + 3, 4));
    sel.height = static_cast<uint32_t>(tavro_wire_get_le(d + 7, 4));
    sel.format = d[2];
    f->selected = sel;
    f->has_selected = true;
    f->package_size = static_cast<uint32_t>(tavro_wire_get_le(d + 11, 4));
    if (d[15]) {
        f->flags |= uvc_filter_fl_iso_compress_ignore_pts;
    } else {
        f->flags &= ~uvc_filter_fl_iso_compress_ignore_pts;
    }
    // A running filter is not started again; it just has its format, package size and pts flag
    // updated above.
    if (!f->running) {
        camera_start_if_allowed(p);
    }
}

static void deliver_device_disconnect(usbredirparser *p, AnyHeader &h)
{
    deliver<&Cb::device_disconnect>(p, h);
    // The acknowledgement is queued after the callback has returned, so the host hears of it once
    // the guest side has dealt with the disconnect.
    if (usbredirparser_peer_has_cap(p, usb_redir_cap_device_disconnect_ack)) {
        send_message(p, usb_redir_device_disconnect_ack, 0, nullptr, nullptr, 0);
    }
}

static bool camera_encoding(usbredirparser *p)
{
    return usbredirparser_camera_encode_supported(p) && p->camera;
}

static void deliver_start_iso_stream(usbredirparser *p, AnyHeader &h)
{
    if (p->camera && is_host(p)) {
        {
            std::lock_guard<std::mutex> hold(p->camera->lock); /* the host's feed reads it */
            p->camera->stopped = false;
        }
        // Must come before the callback: a stream status sent from there carries the camera
        // extension only if the filter is already running.
        camera_start_if_allowed(p);
    }
    deliver<&Cb::start_iso_stream>(p, h);
}

static void deliver_stop_iso_stream(usbredirparser *p, AnyHeader &h)
{
    if (p->camera) {
        // Stopped ahead of the callback, so whatever the callback does about the stream comes
        // after the filter's stop.
        uvc_filter_stop(p->camera);
    }
    deliver<&Cb::stop_iso_stream>(p, h);
}

static void deliver_iso_stream_status(usbredirparser *p, AnyHeader &h)
{
    if (camera_encoding(p) && !is_host(p)) {
        // The filter is set up before the callback learns of the status. The payload is not passed
        // on; reset_receive_stage frees it.
        consume_camera_extension(p);
    }
    deliver<&Cb::iso_stream_status>(p, h);
}

static void deliver_filter_filter(usbredirparser *p, AnyHeader &)
{
    usbredirfilter_rule *rules = nullptr;
    int count = 0;
    // verify_type_header has made sure the text is terminated. Text that does not parse loses this
    // one message, and reading goes on.
    int rc = usbredirfilter_string_to_rules(reinterpret_cast<const char *>(p->data), ",", "|", &rules, &count);
    if (rc != 0) {
        ERROR("error parsing filter (%d), ignoring filter message", rc);
    } else if (p->cb.filter_filter) {
        // The callback becomes the owner of the rules, which the other branch frees.
        p->cb.filter_filter(p->priv, rules, count);
    } else {
        free(rules);
    }
}

static void deliver_control_packet(usbredirparser *p, AnyHeader &h)
{
    const uint8_t *data = p->data;
    // Catches the USB Video Class request that sets the probe control (0x21, SET_CUR, selector 1
    // in the high byte of value). Bytes 2 and 3 of its data are the format and frame index, so the
    // filter learns which format the guest wants. The length test comes before they are read.
    if (camera_encoding(p) && is_host(p) && p->data_len >= 8 && h.control_packet.requesttype == 0x21 &&
        h.control_packet.request == 0x01 && h.control_packet.value == 0x0100) {
        uvc_filter_select_camera_format(p->camera, data[2], data[3]);
    }
    // Has to follow the use of data, as the payload's ownership passes on here.
    deliver<&Cb::control_packet>(p, h);
}

// Reads and delivers messages until the read callback returns zero or less, and returns that
// value. It may stop after any byte; the counters let the next call go on from there.
// USBREDIR_READ_PROTOCOL_ERROR means one message was refused, and a further call continues with
// the one after it. Callbacks run inside this call and must not destroy the parser, which is used
// again once they return.
int usbredirparser_do_read(struct usbredirparser *p)
{
    uint8_t discard[65536];
    // Finishes off a refused message before looking for a header. With 70000 bytes to skip it asks
    // for 65536 and then 4464.
    while (p->to_skip > 0) {
        int n = p->to_skip > sizeof discard ? static_cast<int>(sizeof discard) : static_cast<int>(p->to_skip);
        int r = p->cb.read(p->priv, discard, n);
        if (r <= 0) {
            return r;
        }
        p->to_skip -= r > n ? n : r;
    }
    for (;;) {
        // Asked for on each pass, because a hello delivered in the last one may have changed the
        // header from 12 to 16 bytes.
        const int hsize = usbredirparser_header_size(p);
        uint8_t *dest;
        int want;
        if (p->header_read < hsize) {
            dest = p->header + p->header_read;
            want = hsize - p->header_read;
        } else if (p->type_header_read < p->type_header_len) {
            dest = p->type_header + p->type_header_read;
            want = p->type_header_len - p->type_header_read;
        } else if (p->data_read < p->data_len) {
            dest = p->data + p->data_read;
            want = static_cast<int>(p->data_len - p->data_read);
        } else {
            dest = nullptr;
            want = 0;
        }
        if (want > 0) {
            int r = p->cb.read(p->priv, dest, want);
            // Nothing is lost on this return: what has arrived so far stays counted in the receive
            // stage.
            if (r <= 0) {
                return r;
            }
            if (r > want) {
                r = want;
            }
            if (p->header_read < hsize) {
                p->header_read += r;
                if (p->header_read < hsize) {
                    continue;
                }
                if (!accept_header(p)) {
                    // No byte of the body has been read yet, so all of rx.length has to go.
                    // Without the skip, the body would be taken for the next main header.
                    p->to_skip = p->rx.length;
                    reset_receive_stage(p);
                    return USBREDIR_READ_PROTOCOL_ERROR;
                }
            } else if (p->type_header_read < p->type_header_len) {
                p->type_header_read += r;
                if (p->type_header_read < p->type_header_len) {
                    continue;
                }
            } else {
                p->data_read += r;
                if (p->data_read < p->data_len) {
                    continue;
                }
            }
        }
        // Reached with a fresh main header whose type header has yet to come; a type without one
        // goes straight on.
        if (p->type_header_read < p->type_header_len) {
            continue;
        }
        /* Allocate the data part once the type header is in. */
        if (p->data_len > 0 && !p->data) {
            p->data = static_cast<uint8_t *>(malloc(p->data_len));
            if (!p->data) {
                ERROR("Out of memory allocating data buffer");
                // The type header has already been read, so only the payload is left to discard.
                p->to_skip = p->data_len;
                reset_receive_stage(p);
                return USBREDIR_READ_PROTOCOL_ERROR;
            }
            // Back to the top, where the payload branch now has a buffer to fill.
            continue;
        }
        if (p->data_read < p->data_len) {
            continue;
        }
        AnyHeader h;
        decode_fields(p, p->rx.type, p->type_header, p->type_header_len, &h);
        // The message has been read to its end, so a refusal here needs no skipping and the stream
        // stays in step.
        if (!verify_type_header(p, p->rx.type, &h, p->data, static_cast<int>(p->data_len), false)) {
            reset_receive_stage(p);
            return USBREDIR_READ_PROTOCOL_ERROR;
        }
        if (const PacketType *t = packet_type(p->rx.type)) {
            t->deliver(p, h);
        }
        // Also frees the payload when the type's step did not pass it on, as with hello and
        // filter_filter.
        reset_receive_stage(p);
    }
}

/* ---- state transfer --------------------------------------------------- */

namespace {

// First word of a saved state. It stands for the layout written by serialize, so changing that
// layout while keeping this value would let unserialize misread an older state.
constexpr uint32_t kStateMagic = 0x55525031;

// Collects the saved state. Numbers are four bytes, little-endian, and byte runs are preceded by
// their length, so the reader can check each piece before using it.
struct StateWriter {
    usbredirparser *p;
    std::string blob;

    void put_int(uint32_t v, const char *desc)
    {
        uint8_t b[4];
        tavro_wire_put_le(b, v, 4);
        blob.append(reinterpret_cast<char *>(b), 4);
        usbredirparser_log(p, usbredirparser_debug_data, "serializing int %08x : %s", v, desc);
    }

    void put_run(const uint8_t *data, uint32_t len, const char *desc)
    {
        put_int(len, desc);
        if (len) {
            blob.append(reinterpret_cast<const char *>(data), len);
        }
        usbredirparser_log(p, usbredirparser_debug_data, "serializing %u bytes of %s data", len, desc);
    }
};

// Mirror of StateWriter; the calls must come in the same order as the writes, because the blob
// holds no tags. The desc texts appear in the log only.
struct StateReader {
    usbredirparser *p;
    TavroWireReader r;

    bool get_int(uint32_t *v, const char *desc)
    {
        uint64_t x;
        if (!r.read(4, &x)) {
            usbredirparser_log(p, usbredirparser_error, "error buffer underrun while unserializing state");
            return false;
        }
        *v = static_cast<uint32_t>(x);
        usbredirparser_log(p, usbredirparser_debug_data, "unserialized int %08x : %s", *v, desc);
        return true;
    }

    /* A run of at most max bytes; *out points into the blob. */
    bool get_run(const uint8_t **out, uint32_t *len, uint32_t max, const char *desc)
    {
        if (!get_int(len, desc)) {
            return false;
        }
        // Checked before the bytes are taken, so a caller that passes its buffer size as max can
        // copy the run without a test of its own.
        if (*len > max) {
            usbredirparser_log(p, usbredirparser_error, "error buffer overrun while unserializing state");
            return false;
        }
        *out = r.take(*len);
        if (!*out) {
            usbredirparser_log(p, usbredirparser_error, "error buffer underrun while unserializing state");
            return false;
        }
        usbredirparser_log(p, usbredirparser_debug_data, "unserialized %u bytes of %s data", *len, desc);
        return true;
    }
};

} // namespace

// Saves what another parser needs to go on in mid-stream: both sides' caps, the message being
// received and the output not yet written. On success the caller owns *state and releases it with
// free; on failure neither output is usable.
int usbredirparser_serialize(struct usbredirparser *p, uint8_t **state, int *state_len)
{
    StateWriter w{p, {}};
    w.blob.reserve(65536);
    w.put_int(kStateMagic, "magic");
    // Holds the place of the total length, which is filled in once the size is known.
    w.put_int(0, "length");
    uint8_t caps[4];
    tavro_wire_put_le(caps, p->our_caps, 4);
    w.put_run(caps, 4, "our_caps");
    if (p->have_peer_caps) {
        tavro_wire_put_le(caps, p->peer_caps, 4);
        w.put_run(caps, 4, "peer_caps");
    } else {
        // An empty run stands for a peer that has not said hello, which differs from a peer whose
        // caps are zero.
        w.put_int(0, "peer_caps_len");
    }
    // Fits in 32 bits, as it is set from 32-bit lengths and then only decreases.
    w.put_int(static_cast<uint32_t>(p->to_skip), "skip");
    w.put_run(p->header, p->header_read, "header");
    w.put_run(p->type_header, p->type_header_read, "type_header");
    w.put_run(p->data, p->data_read, "packet-data");
    // Held over the count and the loop, so that the number written matches the buffers that
    // follow.
    lock(p);
    w.put_int(static_cast<uint32_t>(p->out.size()), "write_buf_count");
    for (const OutBuf &b : p->out) {
        // Only the unsent rest is saved: of a 100-byte buffer with 40 bytes written, the last 60.
        w.put_run(b.buf + b.pos, b.len - b.pos, "write-buf");
    }
    unlock(p);
    // Offset 4 is right behind the magic. The length covers the whole blob, including these first
    // two words.
    tavro_wire_put_le(reinterpret_cast<uint8_t *>(&w.blob[4]), w.blob.size(), 4);
    *state = static_cast<uint8_t *>(malloc(w.blob.size()));
    if (!*state) {
        ERROR("Out of memory allocating serialize buffer");
        return -1;
    }
    memcpy(*state, w.blob.data(), w.blob.size());
    *state_len = static_cast<int>(w.blob.size());
    return 0;
}

// Rebuilds a saved state in a parser that has been through usbredirparser_init. Values are applied
// as they are read, so after -1 the parser may hold part of the state and should not be used for
// the stream.
int usbredirparser_unserialize(struct usbredirparser *p, const uint8_t *state, int len)
{
    if (len < 0) {
        return -1;
    }
    StateReader rd{p, TavroWireReader(state, state + len)};
    uint32_t v = 0, n = 0;
    const uint8_t *run = nullptr;
    if (!rd.get_int(&v, "magic")) {
        return -1;
    }
    if (v != kStateMagic) {
        ERROR("error unserialize magic mismatch");
        return -1;
    }
    if (!rd.get_int(&v, "length")) {
        return -1;
    }
    if (v != static_cast<uint32_t>(len)) {
        ERROR("error unserialize length mismatch");
        return -1;
    }
    if (!rd.get_run(&run, &n, 4, "our_caps")) {
        return -1;
    }
    uint32_t saved = n == 4 ? static_cast<uint32_t>(tavro_wire_get_le(run, 4)) : 0;
    // Refuses a state saved with a cap we lack, as the peer may be relying on it: with ours at
    // 0111, a saved 1001 fails, while 0011 passes with a warning. our_caps itself is not changed.
    if (saved & ~p->our_caps) {
        ERROR("error unserialize caps mismatch ours: %x recv: %x", p->our_caps, saved);
        return -1;
    }
    if (saved != p->our_caps) {
        WARNING("unserialize missing some caps; ours: %x recv: %x", p->our_caps, saved);
    }
    if (!rd.get_run(&run, &n, 4, "peer_caps")) {
        return -1;
    }
    if (n == 4) {
        p->peer_caps = static_cast<uint32_t>(tavro_wire_get_le(run, 4));
        p->have_peer_caps = true;
    } else {
        p->peer_caps = 0;
        p->have_peer_caps = false;
    }
    if (!rd.get_int(&v, "skip")) {
        return -1;
    }
    p->to_skip = v;

    // Comes before the saved pieces are put in, so that a message part left in this parser neither
    // leaks nor mixes with them.
    reset_receive_stage(p);
    // Depends on the peer caps restored above, so these must come first.
    const int hsize = usbredirparser_header_size(p);
    if (!rd.get_run(&run, &n, static_cast<uint32_t>(hsize), "header")) {
        return -1;
    }
    memcpy(p->header, run, n);
    p->header_read = static_cast<int>(n);
    // type_header_len and data_len are not in the blob; accept_header works them out again from a
    // complete header. With a partial header both stay 0, and the next two runs must then be
    // empty.
    if (p->header_read == hsize && !accept_header(p)) {
        ERROR("error unserialize packet header invalid");
        reset_receive_stage(p);
        return -1;
    }
    if (!rd.get_run(&run, &n, static_cast<uint32_t>(p->type_header_len), "type_header")) {
        reset_receive_stage(p);
        return -1;
    }
    memcpy(p->type_header, run, n);
    p->type_header_read = static_cast<int>(n);
    // Payload is allowed only behind a complete type header; in all other cases the limit is 0.
    if (!rd.get_run(&run, &n, p->type_header_read == p->type_header_len ? p->data_len : 0, "packet-data")) {
        reset_receive_stage(p);
        return -1;
    }
    // Needed even if no payload byte was saved: do_read allocates just after the type header
    // arrives, and when it resumes beyond that point it reads straight into this buffer.
    if (p->data_len > 0 && p->type_header_read == p->type_header_len) {
        p->data = static_cast<uint8_t *>(malloc(p->data_len));
        if (!p->data) {
            ERROR("Out of memory allocating data buffer");
            reset_receive_stage(p);
            return -1;
        }
        memcpy(p->data, run, n);
        p->data_read = n;
    }
    uint32_t count = 0;
    if (!rd.get_int(&count, "write_buf_count")) {
        return -1;
    }
    // The count reserves nothing in advance. If it is larger than the data behind it, the next
    // read fails with an underrun.
    for (uint32_t i = 0; i < count; i++) {
        if (!rd.get_run(&run, &n, static_cast<uint32_t>(rd.r.remaining()), "write-buf")) {
            return -1;
        }
        // An empty buffer would make do_write offer zero bytes, and a callback that answers 0
        // would hold up everything behind it.
        if (n == 0) {
            continue;
        }
        auto *buf = static_cast<uint8_t *>(malloc(n));
        if (!buf) {
            ERROR("Out of memory allocating unserialize buffer");
            return -1;
        }
        memcpy(buf, run, n);
        lock(p);
        // Goes behind whatever is already queued, including the hello that usbredirparser_init
        // queues unless told not to.
        p->out.push_back({buf, static_cast<int>(n), 0});
        unlock(p);
    }
    // Bytes left over mean that writer and reader disagree on the layout, so the state is refused
    // although every piece was read.
    if (rd.r.remaining() > 0) {
        ERROR("error unserialize %d bytes of extraneous state data", static_cast<int>(rd.r.remaining()));
        return -1;
    }
    return 0;
}
