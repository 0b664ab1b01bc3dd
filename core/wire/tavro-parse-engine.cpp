/*
 * Turns a message body into one block of memory by interpreting a list of steps twice over the
 * same bytes. The first pass has no block: writes are skipped while bounds, counts and offsets are
 * checked and `cursor` finds the size needed. The second pass repeats the steps into a zeroed
 * block, so both have to move `cursor` alike. Steps share values through `v`, where a count read
 * by one step sizes a later one, so their order matters. Some steps store pointers into the body,
 * which then has to outlive the parsed block.
 */
#include "tavro-parse-engine.h"

#include <stdlib.h>
#include <string.h>

namespace tavro::proto {

namespace {

constexpr uint64_t kMaxParsedSize = 0xFFFFFFFFu;

struct Run {
    bool fill = false;
    uint8_t *block = nullptr; /* null while measuring */
    size_t cursor = 0;        /* end of the parts placed so far */
    const char *reason = nullptr;
    uint64_t v[VCount] = {};

    bool fail(const char *why)
    {
        // The first reason is kept, as it is the one closest to the cause.
        if (reason == nullptr) {
            reason = why;
        }
        return false;
    }

    // Reserves `size` bytes behind everything placed so far and returns their offset from the
    // block start. `align` has to be a power of two for the mask to work: cursor 13 with align 8
    // gives 16. Values below 4 count as 4, even 0.
    size_t place(uint64_t size, uint32_t align)
    {
        if (align < 4) {
            align = 4;
        }
        cursor = (cursor + align - 1) & ~static_cast<size_t>(align - 1);
        size_t at = cursor;
        cursor += size;
        return at;
    }

    // Keeps the low `width` bytes of the value; a width other than 1, 2 or 4 writes 8. memcpy lets
    // `at` be unaligned.
    void store(size_t at, uint64_t value, unsigned width)
    {
        if (!fill) {
            return;
        }
        uint8_t *p = block + at;
        switch (width) {
        case 1: { uint8_t x = static_cast<uint8_t>(value); memcpy(p, &x, 1); break; }
        case 2: { uint16_t x = static_cast<uint16_t>(value); memcpy(p, &x, 2); break; }
        case 4: { uint32_t x = static_cast<uint32_t>(value); memcpy(p, &x, 4); break; }
        default: memcpy(p, &value, 8); break;
        }
    }

    void store_ptr(size_t at, const void *value)
    {
        if (fill) {
            memcpy(block + at, &value, sizeof(value));
        }
    }

    void copy(size_t at, const uint8_t *src, size_t n)
    {
        if (fill && n > 0) {
            memcpy(block + at, src, n);
        }
    }

    bool steps(const Steps &list, TavroWireReader &r, size_t dst);
    bool step(const Step &s, TavroWireReader &r, size_t dst);
    bool nested(const Step &s, TavroWireReader &r, size_t ptr_slot);
};

/* A structure placed behind the fixed part: its own variables are scoped. */
bool Run::nested(const Step &s, TavroWireReader &r, size_t ptr_slot)
{
    size_t at = place(s.a, s.b);
    if (fill) {
        store_ptr(ptr_slot, block + at);
    }
    // The variables are saved but not cleared, so nested steps can still read outer values, such
    // as a length read just before the pointer, while their own writes don't leak back.
    uint64_t saved[VCount];
    memcpy(saved, v, sizeof(v));
    bool ok = steps(s.sub, r, at);
    memcpy(v, saved, sizeof(v));
    return ok;
}

bool Run::step(const Step &s, TavroWireReader &r, size_t dst)
{
    switch (s.op) {
    case Op::Int: {
        uint64_t value;
        if (!r.read(s.wire, &value)) {
            return fail("body too short");
        }
        store(dst + s.off, value, s.width);
        // The variable gets the full wire value, even when the destination field is narrower.
        if (s.var != VNone) {
            v[s.var] = value;
        }
        return true;
    }
    case Op::Const:
        store(dst + s.off, s.a, 4);
        return true;
    case Op::Bytes:
    case Op::Text: {
        const uint8_t *p = r.take(s.a);
        if (p == nullptr) {
            return fail("body too short");
        }
        copy(dst + s.off, p, s.a);
        if (s.op == Op::Text) {
            store(dst + s.off + s.a, 0, 1);
        }
        return true;
    }
    case Op::Rect: {
        uint64_t top, left, bottom, right;
        if (!r.read(4, &top) || !r.read(4, &left) || !r.read(4, &bottom) || !r.read(4, &right)) {
            return fail("body too short");
        }
        store(dst + s.off, left, 4);
        store(dst + s.off + 4, top, 4);
        store(dst + s.off + 8, right, 4);
        store(dst + s.off + 12, bottom, 4);
        return true;
    }
    case Op::Struct:
        return steps(s.sub, r, dst + s.off);
    case Op::Out:
        return nested(s, r, dst + s.off);
    case Op::Ptr: {
        uint64_t offset;
        if (!r.read(4, &offset)) {
            return fail("body too short");
        }
        // Offset 0 means no structure: the slot keeps the zero it got from calloc.
        if (offset == 0) {
            return (s.flags & Required) ? fail("required pointer is 0") : true;
        }
        // A separate reader follows the offset, so `r` stays just behind the 4-byte offset and the
        // next outer field is read from there.
        TavroWireReader at(r.start, r.end);
        if (!r.at(offset, &at)) {
            return fail("pointer past the end of the body");
        }
        return nested(s, at, dst + s.off);
    }
    case Op::Flex: {
        uint64_t count = v[s.var];
        if (s.b != 0 && count > s.b) {
            return fail("count above its limit");
        }
        if (!r.has(count * s.wire)) {
            return fail("array larger than the body");
        }
        size_t slots = dst + s.off;
        /* The array is the last part of its structure: it ends the block so far. */
        cursor = slots + count * s.a + ((s.flags & Terminate) ? 1 : 0);
        // Only the room is set aside: no element is read and `r` does not move, so the next step
        // starts at the array's first byte.
        if (s.flags & ReserveOnly) {
            return true;
        }
        if (s.sub.n == 0) {
            copy(slots, r.take(count * s.wire), count * s.wire);
            if (s.flags & Terminate) {
                store(slots + count * s.wire, 0, 1);
            }
            return true;
        }
        for (uint64_t i = 0; i < count; i++) {
            if (!steps(s.sub, r, slots + i * s.a)) {
                return false;
            }
        }
        return true;
    }
    case Op::RestRef: {
        size_t n = r.remaining();
        store_ptr(dst + s.off, r.pos);
        store(dst + s.a, n, 4);
        r.take(n);
        return true;
    }
    case Op::Chunk: {
        uint64_t n = v[s.var];
        const uint8_t *data = r.take(n);
        if (data == nullptr) {
            return fail("image data past the end of the body");
        }
        size_t at = place(sizeof(TavroChunks) + sizeof(TavroChunk), alignof(TavroChunks));
        if (fill) {
            auto *chunks = reinterpret_cast<TavroChunks *>(block + at);
            chunks->data_size = static_cast<uint32_t>(n);
            chunks->num_chunks = 1;
            chunks->flags = 0;
            chunks->chunk[0].data = const_cast<uint8_t *>(data);
            chunks->chunk[0].len = static_cast<uint32_t>(n);
            store_ptr(dst + s.off, chunks);
        }
        return true;
    }
    case Op::Switch:
        for (uint16_t i = 0; i < s.cases.n; i++) {
            if (s.cases.p[i].value == v[s.var]) {
                return steps(s.cases.p[i].steps, r, dst);
            }
        }
        // A value without a case is no error: nothing is read and the fields of the cases stay
        // zero.
        return true;
    case Op::If: {
        uint64_t x = v[s.var];
        bool pass = false;
        switch (s.wire) {
        case BitSet: pass = (x & s.a) != 0; break;
        case BitClear: pass = (x & s.a) == 0; break;
        case Equal: pass = x == s.a; break;
        default: pass = x != s.a; break;
        }
        return pass ? steps(s.sub, r, dst) : true;
    }
    case Op::Calc: {
        uint64_t &out = v[s.var];
        switch (s.wire) {
        case Remaining:
            out = r.remaining();
            break;
        case Product:
            out = v[s.a] * v[s.b];
            break;
        case GlyphBits: {
            uint64_t flags = v[s.a];
            // With several flags set the first one tested wins; with none the result is 0 bits.
            out = (flags & TAVRO_STRING_FLAGS_RASTER_A1)   ? 1
                  : (flags & TAVRO_STRING_FLAGS_RASTER_A4) ? 4
                  : (flags & TAVRO_STRING_FLAGS_RASTER_A8) ? 8
                                                           : 0;
            break;
        }
        default: /* GlyphBytes: ((width * bits + 7) / 8) * height */
            // `off` carries the third operand here. Rows round up to whole bytes: width 9 at 1 bit
            // gives (9 + 7) / 8 = 2 bytes, and 3 rows give 6.
            out = ((v[s.a] * v[s.off] + 7) / 8) * v[s.b];
            break;
        }
        return true;
    }
    }
    return fail("bad layout");
}

bool Run::steps(const Steps &list, TavroWireReader &r, size_t dst)
{
    for (uint16_t i = 0; i < list.n; i++) {
        if (!step(list.p[i], r, dst)) {
            return false;
        }
    }
    return true;
}

} // namespace

uint8_t *parse_layout(const MsgLayout &layout, uint8_t *start, uint8_t *end, size_t *size_out,
                      const char **reason)
{
    *reason = nullptr;
    // An empty body, with end equal to start, passes; the steps decide whether it is enough.
    if (start == nullptr || end < start) {
        *reason = "body end before its start";
        return nullptr;
    }
    switch (layout.kind) {
    case MsgLayout::Raw:
        *size_out = static_cast<size_t>(end - start);
        // The result is the body itself, not a copy, so it must not be freed as a parsed block.
        return start;
    case MsgLayout::Empty: {
        // One byte is allocated so that success has a non-null result that can be freed like the
        // others. The body is not looked at.
        auto *block = static_cast<uint8_t *>(malloc(1));
        if (block == nullptr) {
            *reason = "out of memory";
            return nullptr;
        }
        block[0] = 0;
        *size_out = 1;
        return block;
    }
    case MsgLayout::Layout:
        break;
    }

    Run measure;
    measure.cursor = layout.size;
    TavroWireReader r1(start, end);
    if (!measure.steps(layout.steps, r1, 0)) {
        *reason = measure.reason;
        return nullptr;
    }
    if (measure.cursor > kMaxParsedSize) {
        *reason = "parsed form too large";
        return nullptr;
    }

    // A trailing array can start in the padding of the fixed part and end before it does: with
    // size 8, one byte at offset 5 leaves the cursor at 6. The block still gets 8 bytes, while the
    // reported size is 6.
    size_t alloc = measure.cursor > layout.size ? measure.cursor : layout.size;
    auto *block = static_cast<uint8_t *>(calloc(1, alloc > 0 ? alloc : 1));
    if (block == nullptr) {
        *reason = "out of memory";
        return nullptr;
    }
    Run fill;
    fill.fill = true;
    fill.block = block;
    fill.cursor = layout.size;
    TavroWireReader r2(start, end);
    // The result is not checked, because the measuring pass has already accepted the same body
    // with the same layout.
    fill.steps(layout.steps, r2, 0);
    *size_out = measure.cursor;
    return block;
}

} // namespace tavro::proto
