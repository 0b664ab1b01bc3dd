/* The display channel's stream messages as the test host sends them. */
#include "tavro-test-host-video.h"

namespace tavro::testhost {

namespace {

// Negative coordinates keep their two's complement bit pattern through the casts.
BodyWriter &rect(BodyWriter &w, const Box &box)
{
    /* wire order of a rectangle: top, left, bottom, right */
    return w.u32(static_cast<uint32_t>(box.top)).u32(static_cast<uint32_t>(box.left))
        .u32(static_cast<uint32_t>(box.bottom)).u32(static_cast<uint32_t>(box.right));
}

// A null box takes one zero byte. Otherwise a 1, a count of one and the rectangle follow, 1 + 4 +
// 16 = 21 bytes, so the reader must look at the first byte to know the length.
void write_clip(BodyWriter &w, const Box *box)
{
    if (box == nullptr) {
        w.u8(0);
        return;
    }
    w.u8(1).u32(1);
    rect(w, *box);
}

} // namespace

Bytes stream_create_body(uint32_t id, uint8_t codec, uint32_t width, uint32_t height, uint8_t flags,
                         uint32_t surface_id)
{
    BodyWriter w;
    w.u32(surface_id).u32(id).u8(flags).u8(codec).u64(0);
    // The one size is written twice and also spans the destination rectangle, so the three agree
    // and nothing asks for scaling.
    w.u32(width).u32(height).u32(width).u32(height);
    Box dest{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    rect(w, dest);
    write_clip(w, nullptr);
    return w.take();
}

Bytes stream_data_body(uint32_t id, uint32_t mm_time, const Bytes &unit)
{
    // An empty unit is still a well-formed body: its length field is 0 and no bytes follow.
    return BodyWriter().u32(id).u32(mm_time).u32(static_cast<uint32_t>(unit.size())).bytes(unit).take();
}

Bytes stream_data_sized_body(uint32_t id, uint32_t mm_time, uint32_t width, uint32_t height, const Bytes &unit)
{
    // Size and rectangle come before the length, unlike in stream_data_body, so the message type
    // sent must match the body builder.
    BodyWriter w;
    w.u32(id).u32(mm_time).u32(width).u32(height);
    rect(w, Box{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)});
    w.u32(static_cast<uint32_t>(unit.size())).bytes(unit);
    return w.take();
}

Bytes stream_clip_body(uint32_t id, const Box *box)
{
    BodyWriter w;
    w.u32(id);
    write_clip(w, box);
    return w.take();
}

Bytes stream_destroy_body(uint32_t id)
{
    return BodyWriter().u32(id).take();
}

} // namespace tavro::testhost
