/* Declarative message layouts and the one interpreter that parses them.
 *
 * A layout is a constexpr list of steps. Each step reads wire fields through
 * the bounds-checked reader and stores them at an offset of the parsed
 * structure (widening to the size of the destination field). Arrays and
 * pointed-to structures are placed behind the fixed part in the same block.
 * The interpreter runs a layout twice: once to check the body and measure
 * the parsed form, once to fill the block allocated at exactly that size. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tavro-parser.h"
#include "tavro-wire.h"

namespace tavro::proto {

enum class Op : uint8_t {
    Int,     /* unsigned/signed integer of `wire` bytes into `width` bytes; saves to var */
    Const,   /* stores the int32 `a` */
    Bytes,   /* copies `a` bytes */
    Text,    /* copies `a` bytes of a fixed-size text field and terminates it */
    Rect,    /* top, left, bottom, right on the wire → left, top, right, bottom */
    Struct,  /* runs `sub` on the embedded structure at `off` */
    Out,     /* places a structure of `a` bytes (alignment `b`) behind; pointer at `off` */
    Ptr,     /* a wire pointer to a structure placed like Out; `flags` Required */
    Flex,    /* var(`var`) elements of `wire` bytes into `a`-byte slots at `off` */
    RestRef, /* pointer at `off` into the body for the rest of it, its size (uint32) at `a` */
    Chunk,   /* var(`var`) bytes of image data as a one-chunk TavroChunks at `off` */
    Switch,  /* runs the case whose value equals var(`var`) */
    If,      /* runs `sub` when var(`var`) passes the test `wire` against `a` */
    Calc,    /* var(`var`) = a computation `wire` of other vars */
};

enum : uint8_t { Required = 1, Terminate = 2, ReserveOnly = 4 };
enum Test : uint8_t { BitSet, BitClear, Equal, NotEqual };
enum Calc : uint8_t { Remaining, Product, GlyphBits, GlyphBytes };
enum Var : int8_t { VNone = -1, V0, V1, V2, V3, V4, V5, VCount };

struct Step;
struct Case;

struct Steps {
    const Step *p = nullptr;
    uint16_t n = 0;
};

struct Cases {
    const Case *p = nullptr;
    uint16_t n = 0;
};

struct Step {
    Op op;
    uint8_t wire = 0;
    uint8_t width = 0;
    int8_t var = VNone;
    uint8_t flags = 0;
    uint32_t off = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    Steps sub{};
    Cases cases{};
};

struct Case {
    uint32_t value;
    Steps steps;
};

template <size_t N> constexpr Steps steps(const Step (&list)[N])
{
    return Steps{list, static_cast<uint16_t>(N)};
}

template <size_t N> constexpr Cases cases(const Case (&list)[N])
{
    return Cases{list, static_cast<uint16_t>(N)};
}

constexpr Step num(uint32_t off, uint8_t wire, uint8_t width, int8_t var = VNone)
{
    return Step{.op = Op::Int, .wire = wire, .width = width, .var = var, .off = off};
}

constexpr Step constant(uint32_t off, int32_t value)
{
    return Step{.op = Op::Const, .width = 4, .off = off, .a = static_cast<uint32_t>(value)};
}

constexpr Step bytes(uint32_t off, uint32_t n) { return Step{.op = Op::Bytes, .off = off, .a = n}; }
constexpr Step text(uint32_t off, uint32_t n) { return Step{.op = Op::Text, .off = off, .a = n}; }
constexpr Step rect(uint32_t off) { return Step{.op = Op::Rect, .off = off}; }

constexpr Step embed(uint32_t off, Steps sub) { return Step{.op = Op::Struct, .off = off, .sub = sub}; }

constexpr Step out(uint32_t off, uint32_t size, uint32_t align, Steps sub)
{
    return Step{.op = Op::Out, .off = off, .a = size, .b = align, .sub = sub};
}

constexpr Step ptr(uint32_t off, uint8_t flags, uint32_t size, uint32_t align, Steps sub)
{
    return Step{.op = Op::Ptr, .flags = flags, .off = off, .a = size, .b = align, .sub = sub};
}

/* count var, wire element size, slot size; max 0 = no limit beyond the body */
constexpr Step flex(uint32_t off, int8_t count, uint8_t wire, uint32_t slot, Steps sub = {},
                    uint8_t flags = 0, uint32_t max = 0)
{
    return Step{.op = Op::Flex, .wire = wire, .var = count, .flags = flags, .off = off,
                .a = slot, .b = max, .sub = sub};
}

constexpr Step rest_ref(uint32_t ptr_off, uint32_t size_off)
{
    return Step{.op = Op::RestRef, .off = ptr_off, .a = size_off};
}

constexpr Step chunk(uint32_t off, int8_t size) { return Step{.op = Op::Chunk, .var = size, .off = off}; }

constexpr Step on(int8_t var, Cases c) { return Step{.op = Op::Switch, .var = var, .cases = c}; }

constexpr Step when(int8_t var, Test test, uint32_t value, Steps sub)
{
    return Step{.op = Op::If, .wire = test, .var = var, .a = value, .sub = sub};
}

constexpr Step calc(int8_t dst, Calc what, int8_t x = VNone, int8_t y = VNone, int8_t z = VNone)
{
    return Step{.op = Op::Calc, .wire = what, .var = dst, .off = static_cast<uint32_t>(z),
                .a = static_cast<uint32_t>(x), .b = static_cast<uint32_t>(y)};
}

/* Field helpers: the destination width is the field's own size. */
#define TAVRO_F(T, f, wire) ::tavro::proto::num(offsetof(T, f), wire, sizeof(T::f))
#define TAVRO_FV(T, f, wire, var) ::tavro::proto::num(offsetof(T, f), wire, sizeof(T::f), var)

/* How a message body becomes its parsed form. */
struct MsgLayout {
    enum Kind : uint8_t { Empty, Raw, Layout } kind;
    uint32_t size = 0;  /* fixed part of the parsed structure */
    uint32_t align = 8; /* its alignment */
    Steps steps{};
};

struct MsgEntry {
    uint16_t type;
    const char *name;
    const MsgLayout *layout;
};

/* Runs a layout over [start, end). On success returns the parsed block
 * (malloc) and its size; on failure null with a short reason. */
uint8_t *parse_layout(const MsgLayout &layout, uint8_t *start, uint8_t *end, size_t *size_out,
                      const char **reason);

} // namespace tavro::proto
