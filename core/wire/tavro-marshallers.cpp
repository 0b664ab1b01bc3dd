/* Client message writers: each record layout is a constexpr list of steps
 * interpreted by one writer. */
#include "tavro-marshallers.h"

#include <stddef.h>
#include <string.h>

namespace {

// The op decides which WStep members are read: Int uses off and width, Pointer and Inline use off,
// size and size_width, IfNonZero uses size, width and sub. A new op also needs a case in
// write_steps, whose switch has no default and would write nothing for it.
enum class W : uint8_t {
    Int,     /* record field of `width` bytes, written little-endian */
    Pointer, /* 32-bit pointer slot; the bytes at the record's pointer `off`, sized by `size` */
    Inline,  /* the bytes of the record's inline array `off`, sized by `size` */
    IfNonZero, /* `sub` when the record field `size` (of `width` bytes) is not 0 */
};

struct WStep;
// Non-owning view of a step list. It holds only a pointer to the still incomplete WStep, which
// lets WStep in turn contain a WSteps by value. The default view has n = 0, so running it writes
// nothing.
struct WSteps {
    const WStep *p = nullptr;
    uint16_t n = 0;
};

// Both off and size are byte offsets from the start of the record; size locates the field that
// holds a length, it is not the length itself. The macros below fill the members by position, so
// their order here must not change.
struct WStep {
    W op;
    uint8_t width = 0;
    uint8_t size_width = 4;
    uint32_t off = 0;
    uint32_t size = 0;
    WSteps sub{};
};

// N is deduced from the array, so a list can grow without a count to maintain; the cast limits it
// to 65535 steps. The view points into the array, which therefore needs static storage.
template <size_t N> constexpr WSteps wsteps(const WStep (&list)[N])
{
    return WSteps{list, static_cast<uint16_t>(N)};
}

// Reads an unsigned value in host byte order. memcpy avoids alignment and aliasing trouble on the
// raw record bytes. Signed fields are zero-extended: an int32_t of -1 comes back as
// 0x00000000FFFFFFFF, and the later cast to 32 bits restores the same bit pattern. Any width other
// than 1, 2 or 4 reads eight bytes.
uint64_t field(const uint8_t *rec, uint32_t off, unsigned width)
{
    switch (width) {
    case 1: { uint8_t x; memcpy(&x, rec + off, 1); return x; }
    case 2: { uint16_t x; memcpy(&x, rec + off, 2); return x; }
    case 4: { uint32_t x; memcpy(&x, rec + off, 4); return x; }
    default: { uint64_t x; memcpy(&x, rec + off, 8); return x; }
    }
}

// Runs the steps in list order, so the list and not the struct decides the wire order. Fields are
// appended one by one, which leaves out the struct's padding: a TavroMsgcPong fills 16 bytes in
// memory with 8-byte alignment but 12 on the wire.
void write_steps(TavroMarshaller *m, const WSteps &list, const uint8_t *rec)
{
    for (uint16_t i = 0; i < list.n; i++) {
        const WStep &s = list.p[i];
        switch (s.op) {
        case W::Int: {
            uint64_t v = field(rec, s.off, s.width);
            switch (s.width) {
            case 1: tavro_marshaller_add_uint8(m, static_cast<uint8_t>(v)); break;
            case 2: tavro_marshaller_add_uint16(m, static_cast<uint16_t>(v)); break;
            case 4: tavro_marshaller_add_uint32(m, static_cast<uint32_t>(v)); break;
            default: tavro_marshaller_add_uint64(m, v); break;
            }
            break;
        }
        case W::Pointer: {
            // The slot is taken before the data is checked. Skipping it for a null pointer would
            // move every later field of the record four bytes forward.
            TavroMarshaller *sub = tavro_marshaller_get_ptr_submarshaller(m, 0);
            uint8_t *data;
            // The offset locates the pointer variable inside the record, so the pointer has to be
            // loaded first; W::Inline below uses the offset as the address of the bytes.
            memcpy(&data, rec + s.off, sizeof(data));
            size_t n = field(rec, s.size, s.size_width);
            // A null pointer and a length of 0 end the same way, with an empty sub-marshaller. The
            // length itself goes out through its own Int step, not here.
            if (data != nullptr && n > 0) {
                tavro_marshaller_add(sub, data, n);
            }
            break;
        }
        case W::Inline: {
            size_t n = field(rec, s.size, s.size_width);
            if (n > 0) {
                // The bytes lie in the record's own allocation, so the caller must have allocated
                // at least n bytes from this offset on.
                tavro_marshaller_add(m, rec + s.off, n);
            }
            break;
        }
        case W::IfNonZero:
            // Here width belongs to the tested field at size; size_width is not used.
            if (field(rec, s.size, s.width) != 0) {
                // The nested list gets the same record, so its offsets also count from the start
                // of the whole record.
                write_steps(m, s.sub, rec);
            }
            break;
        }
    }
}

// Width and offset come from the struct, so changing a field's type changes its wire width too.
// Use it only for scalars of 1, 2, 4 or 8 bytes, the widths write_steps can write.
#define I(T, f) WStep{W::Int, sizeof(T::f), 4, offsetof(T, f)}
#define P(T, f, size) WStep{W::Pointer, 0, sizeof(T::size), offsetof(T, f), offsetof(T, size)}
// For a flexible array, offsetof gives the place where its bytes start, for example 4 in
// TavroMsgcMainVappSessionUuid.
#define INLINE(T, f, size) WStep{W::Inline, 0, sizeof(T::size), offsetof(T, f), offsetof(T, size)}

constexpr WStep kAckSync[] = {I(TavroMsgcAckSync, generation)};
constexpr WStep kPong[] = {I(TavroMsgcPong, id), I(TavroMsgcPong, timestamp)};
constexpr WStep kDisconnecting[] = {I(TavroMsgcDisconnecting, time_stamp),
                                    I(TavroMsgcDisconnecting, reason)};
constexpr WStep kUint64[] = {I(TavroMsgcUint64, value)};
constexpr WStep kUint32[] = {I(TavroMsgcUint32, value)};
constexpr WStep kUint16[] = {I(TavroMsgcUint16, value)};
constexpr WStep kUint16Uint32[] = {I(TavroMsgcUint16Uint32, value1), I(TavroMsgcUint16Uint32, value2)};
constexpr WStep kUint32x2Uint16[] = {I(TavroMsgcUint32x2Uint16, value1),
                                     I(TavroMsgcUint32x2Uint16, value2),
                                     I(TavroMsgcUint32x2Uint16, value3)};
constexpr WStep kUint32x4[] = {I(TavroMsgcUint32x4, value1), I(TavroMsgcUint32x4, value2),
                               I(TavroMsgcUint32x4, value3), I(TavroMsgcUint32x4, value4)};

constexpr WStep kMouseModeRequest[] = {I(TavroMsgcMainMouseModeRequest, mode)};
constexpr WStep kAgentStart[] = {I(TavroMsgcMainAgentStart, num_tokens)};

using Login = TavroMsgcMainClientLoginInfo;
// Each length is followed directly by its slot, so the fixed part is 4 + 4 * (4 + 4) = 36 bytes.
// The four byte blocks go to four separate sub-marshallers.
constexpr WStep kLoginInfo[] = {
    I(Login, desktop_id),
    I(Login, session_id_size), P(Login, session_id, session_id_size),
    I(Login, device_type_size), P(Login, device_type, device_type_size),
    I(Login, device_code_size), P(Login, device_code, device_code_size),
    I(Login, user_account_size), P(Login, user_account, user_account_size)};

constexpr WStep kSizedData[] = {I(TavroMsgcMainSizedData, size),
                                P(TavroMsgcMainSizedData, data, size)};

using Sizes4 = TavroMsgcSizes4Pointers4;
// Unlike the login record, all lengths come first: they take bytes 0 to 15 and the slots bytes 16
// to 31. Interleaving them would change the layout.
constexpr WStep kSizes4Pointers4[] = {
    I(Sizes4, size1), I(Sizes4, size2), I(Sizes4, size3), I(Sizes4, size4),
    P(Sizes4, data1, size1), P(Sizes4, data2, size2), P(Sizes4, data3, size3),
    P(Sizes4, data4, size4)};

constexpr WStep kSpeedControl[] = {I(TavroMsgcMainSpeedControl, type),
                                   I(TavroMsgcMainSpeedControl, speed)};
// The bytes follow the length directly, without a slot: a size of 16 gives 4 + 16 = 20 bytes.
constexpr WStep kVappSessionUuid[] = {I(TavroMsgcMainVappSessionUuid, size),
                                      INLINE(TavroMsgcMainVappSessionUuid, data, size)};

using Version = TavroMsgcMainVersionNegotiate;
constexpr WStep kVersionNegotiate[] = {I(Version, major), I(Version, minor), I(Version, micro),
                                       I(Version, cache_length_mode), I(Version, codec)};
constexpr WStep kUdpControl[] = {I(TavroMsgcMainUdpControl, value1),
                                 I(TavroMsgcMainUdpControl, value2)};

using Debug = TavroMsgcMainDebugOptions;
// Five 4-byte fields and one slot make a fixed part of 24 bytes.
constexpr WStep kDebugOptions[] = {I(Debug, option1), I(Debug, option2), I(Debug, option3),
                                   I(Debug, option4), I(Debug, size), P(Debug, data, size)};

using DisplayInit = TavroMsgcDisplayInit;
// Writes 1 + 8 + 1 + 4 = 14 bytes, while the struct takes 24 with 8-byte alignment, so the record
// can't be copied to the wire as one block.
constexpr WStep kDisplayInit[] = {
    I(DisplayInit, pixmap_cache_id), I(DisplayInit, pixmap_cache_size),
    I(DisplayInit, glz_dictionary_id), I(DisplayInit, glz_dictionary_window_size)};

using Report = TavroMsgcDisplayStreamReport;
constexpr WStep kStreamReport[] = {
    I(Report, stream_id),  I(Report, unique_id), I(Report, start_frame_mm_time),
    I(Report, end_frame_mm_time), I(Report, num_frames), I(Report, num_drops),
    I(Report, last_frame_delay), I(Report, audio_delay)};

constexpr WStep kPreferredCompression[] = {
    I(TavroMsgcDisplayPreferredCompression, image_compression)};

using Codecs = TavroMsgcDisplayPreferredVideoCodecType;
// The one-byte count doubles as the byte length, as each codec is one byte: three codecs give 4
// bytes in all.
constexpr WStep kPreferredVideoCodecType[] = {I(Codecs, num_of_codecs),
                                              INLINE(Codecs, codecs, num_of_codecs)};

constexpr WStep kStreamFps[] = {I(TavroMsgcDisplayStreamFps, stream_fps)};
constexpr WStep kPreferredImageFps[] = {I(TavroMsgcDisplayPreferredImageFps, image_fps)};

using Setting = TavroMsgcDisplayDisplaySetting;
constexpr WStep kDisplaySetting[] = {I(Setting, display_mode), I(Setting, image_fps),
                                     I(Setting, image_type), I(Setting, video_fps),
                                     I(Setting, video_quality)};

constexpr WStep kQolzCacheInfo[] = {I(TavroMsgcDisplayQolzCacheInfo, cache_frames)};
constexpr WStep kQolzEncParams[] = {I(TavroMsgcDisplayQolzEncParams, sub_jpeg_quality),
                                    I(TavroMsgcDisplayQolzEncParams, reserved1),
                                    I(TavroMsgcDisplayQolzEncParams, reserved2)};

using Bbenc = TavroMsgcDisplayBbencParams;
constexpr WStep kBbencParams[] = {I(Bbenc, lossless), I(Bbenc, jpeg_quality),
                                  I(Bbenc, max_calc_num), I(Bbenc, packed),
                                  I(Bbenc, reserved1), I(Bbenc, reserved2)};

// Serves key down and key up, whose record types are aliases of one struct.
constexpr WStep kKey[] = {I(TavroMsgcKeyDown, code)};
constexpr WStep kKeyModifiers[] = {I(TavroMsgcKeyModifiers, modifiers)};
constexpr WStep kMouseMotion[] = {I(TavroMsgcMouseMotion, dx), I(TavroMsgcMouseMotion, dy),
                                  I(TavroMsgcMouseMotion, buttons_state)};
constexpr WStep kMousePosition[] = {I(TavroMsgcMousePosition, x), I(TavroMsgcMousePosition, y),
                                    I(TavroMsgcMousePosition, buttons_state),
                                    I(TavroMsgcMousePosition, display_id)};
// Shared by press and release, which are aliases as well.
constexpr WStep kMouseButton[] = {I(TavroMsgcMousePress, button),
                                  I(TavroMsgcMousePress, buttons_state)};

constexpr WStep kRecordPacket[] = {I(TavroMsgcRecordPacket, time)};
constexpr WStep kRecordMode[] = {I(TavroMsgcRecordMode, time), I(TavroMsgcRecordMode, mode)};
constexpr WStep kRecordStartMark[] = {I(TavroMsgcRecordStartMark, time)};
constexpr WStep kRecordAudioSetting[] = {I(TavroMsgcRecordAudioSetting, buffer_time_ms),
                                         I(TavroMsgcRecordAudioSetting, speed)};
constexpr WStep kRecordSetNs[] = {I(TavroMsgcRecordSetNs, enable)};

// Sub-list of kCompressedData, which needs it declared first.
constexpr WStep kUncompressedSize[] = {I(TavroMsgcCompressedData, uncompressed_size)};
// Type 0 produces a single byte, any other type 1 + 4 = 5 bytes. In the conditional step 1 is the
// width of type, while the 4 and the 0 only fill positions this op does not read.
constexpr WStep kCompressedData[] = {
    I(TavroMsgcCompressedData, type),
    WStep{W::IfNonZero, 1, 4, 0, offsetof(TavroMsgcCompressedData, type), wsteps(kUncompressedSize)}};

using WriteData = TavroMsgcDataWriteData;
// The fixed part is 16 bytes, so a size of 100 gives a body of 116 bytes.
constexpr WStep kDataWriteData[] = {I(WriteData, kind), I(WriteData, reserved1),
                                    I(WriteData, reserved2), I(WriteData, size),
                                    INLINE(WriteData, data, size)};

constexpr WStep kPortEvent[] = {I(TavroMsgcPortEvent, event)};

#undef I
#undef P
#undef INLINE

// Turns a step list into a plain function with the signature of a table slot. The list is a
// template argument, so no state has to be passed at run time. Nothing checks that the list was
// built for Record: pairing it with another struct compiles and reads wrong offsets.
template <const auto &List, typename Record> void writer(TavroMarshaller *m, Record *msg)
{
    write_steps(m, wsteps(List), reinterpret_cast<const uint8_t *>(msg));
}

#define WRITER(list, Record) writer<list, Record>

// Fills the slots of messages without a body, so callers can invoke them like the others. The
// record pointer is not read and may be null.
void write_nothing(TavroMarshaller *, const void *)
{
}

// Written by hand because the caller must get both sub-marshallers back to fill in the name and
// description, which a step list can't express. The common part is 2 + 3 * 4 + 2 * 4 = 22 bytes,
// and both out pointers are set for every type.
void write_tunnel_service_add(TavroMarshaller *m, TavroMsgcTunnelAddGenericService *msg,
                              TavroMarshaller **name_out, TavroMarshaller **description_out)
{
    tavro_marshaller_add_uint16(m, msg->type);
    tavro_marshaller_add_uint32(m, msg->id);
    tavro_marshaller_add_uint32(m, msg->group);
    tavro_marshaller_add_uint32(m, msg->port);
    *name_out = tavro_marshaller_get_ptr_submarshaller(m, 0);
    *description_out = tavro_marshaller_get_ptr_submarshaller(m, 0);
    // This part comes after the two slots. With type 2 it adds 2 bytes, and 4 more when ip.type is
    // 1, for 28 bytes in total.
    if (msg->type == 2) {
        tavro_marshaller_add_uint16(m, msg->ip.type);
        if (msg->ip.type == 1) {
            // The address goes out in array order, without the byte-order handling that integers
            // get.
            tavro_marshaller_add(m, msg->ip.ipv4, 4);
        }
    }
}

// Filled by position, so the entries must keep the order of TavroMessageMarshallers. The compiler
// rejects an entry whose record type differs from its slot's, but neighbours with the same type,
// such as the run of kUint16 writers, can be swapped unnoticed. An entry left off the end would
// become a null pointer.
TavroMessageMarshallers marshallers_table = {
    WRITER(kAckSync, TavroMsgcAckSync),
    write_nothing,
    WRITER(kPong, TavroMsgcPong),
    write_nothing,
    WRITER(kDisconnecting, TavroMsgcDisconnecting),
    WRITER(kUint64, TavroMsgcUint64),
    WRITER(kMouseModeRequest, TavroMsgcMainMouseModeRequest),
    WRITER(kAgentStart, TavroMsgcMainAgentStart),
    WRITER(kUint32, TavroMsgcUint32),
    WRITER(kUint32, TavroMsgcUint32),
    WRITER(kLoginInfo, TavroMsgcMainClientLoginInfo),
    WRITER(kSizedData, TavroMsgcMainAccessInfo),
    WRITER(kSizes4Pointers4, TavroMsgcSizes4Pointers4),
    WRITER(kSizedData, TavroMsgcMainClient2ServerCustom),
    WRITER(kSpeedControl, TavroMsgcMainSpeedControl),
    WRITER(kVappSessionUuid, TavroMsgcMainVappSessionUuid),
    WRITER(kVersionNegotiate, TavroMsgcMainVersionNegotiate),
    WRITER(kUdpControl, TavroMsgcMainUdpControl),
    WRITER(kUint32x4, TavroMsgcUint32x4),
    WRITER(kDebugOptions, TavroMsgcMainDebugOptions),
    WRITER(kVappSessionUuid, TavroMsgcMainVappSessionUuid),
    WRITER(kDisplayInit, TavroMsgcDisplayInit),
    WRITER(kStreamReport, TavroMsgcDisplayStreamReport),
    WRITER(kPreferredCompression, TavroMsgcDisplayPreferredCompression),
    write_nothing,
    WRITER(kPreferredVideoCodecType, TavroMsgcDisplayPreferredVideoCodecType),
    WRITER(kStreamFps, TavroMsgcDisplayStreamFps),
    WRITER(kPreferredImageFps, TavroMsgcDisplayPreferredImageFps),
    WRITER(kDisplaySetting, TavroMsgcDisplayDisplaySetting),
    WRITER(kQolzCacheInfo, TavroMsgcDisplayQolzCacheInfo),
    WRITER(kQolzEncParams, TavroMsgcDisplayQolzEncParams),
    WRITER(kBbencParams, TavroMsgcDisplayBbencParams),
    WRITER(kKey, TavroMsgcKeyDown),
    WRITER(kKey, TavroMsgcKeyUp),
    WRITER(kKeyModifiers, TavroMsgcKeyModifiers),
    WRITER(kMouseMotion, TavroMsgcMouseMotion),
    WRITER(kMousePosition, TavroMsgcMousePosition),
    WRITER(kMouseButton, TavroMsgcMousePress),
    WRITER(kMouseButton, TavroMsgcMouseRelease),
    write_nothing,
    WRITER(kRecordPacket, TavroMsgcRecordPacket),
    WRITER(kRecordMode, TavroMsgcRecordMode),
    WRITER(kRecordStartMark, TavroMsgcRecordStartMark),
    WRITER(kRecordAudioSetting, TavroMsgcRecordAudioSetting),
    WRITER(kRecordSetNs, TavroMsgcRecordSetNs),
    write_tunnel_service_add,
    WRITER(kUint32, TavroMsgcUint32),
    WRITER(kUint16Uint32, TavroMsgcUint16Uint32),
    WRITER(kUint16, TavroMsgcUint16),
    WRITER(kUint16, TavroMsgcUint16),
    WRITER(kUint16, TavroMsgcUint16),
    WRITER(kUint16, TavroMsgcUint16),
    WRITER(kUint16, TavroMsgcUint16),
    WRITER(kUint16Uint32, TavroMsgcUint16Uint32),
    WRITER(kCompressedData, TavroMsgcCompressedData),
    WRITER(kUint32x2Uint16, TavroMsgcUint32x2Uint16),
    WRITER(kDataWriteData, TavroMsgcDataWriteData),
    WRITER(kPortEvent, TavroMsgcPortEvent),
    WRITER(kUint16Uint32, TavroMsgcUint16Uint32),
};

#undef WRITER

} // namespace

// Every call returns the same static table, so there is nothing to free. It is not const: a slot
// changed through this pointer changes for all users.
TavroMessageMarshallers *tavro_marshaller_table_get(void)
{
    return &marshallers_table;
}
