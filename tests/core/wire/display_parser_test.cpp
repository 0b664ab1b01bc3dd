/* Display channel parsers: drawing base, clip lists, images, brushes, masks,
 * glyph strings, paths and the fixed sizes of the drawing commands. */
#include <gtest/gtest.h>

#include "wire_body.h"

namespace {

// Builds display message bodies field by field, parses them and checks the resulting structs or
// the refusal. The helpers stack: a base, then the command's own fields, then images, palettes,
// strings or paths behind them. Pointers on the wire are offsets from the start of the body, so
// the tests work with fixed sizes, and a changed helper size shifts the offsets written in them.
// Many tests drop the last byte of a good body to show that the exact size is enforced.
constexpr uint32_t kDisplay = TAVRO_CHANNEL_DISPLAY;

/* surface 0, box (top 1, left 2, bottom 3, right 4), clip list of n rectangles */
Body base(int clip_rects = 0)
{
    // Four bytes of surface and 16 of box; the clip type that follows makes 21, the offset at
    // which a command's own fields begin when there is no clip list.
    Body b = Body().u32(0).rect(1, 2, 3, 4);
    if (clip_rects == 0) {
        return b.u8(0);
    }
    // A list adds a 4-byte count and 16 bytes per rectangle, so two rectangles add 36.
    b.u8(1).u32(clip_rects);
    for (int i = 0; i < clip_rects; i++) {
        b.rect(10 * i, 10 * i + 1, 10 * i + 2, 10 * i + 3);
    }
    return b;
}

// 13 bytes: flags, a position of two words and the image pointer, where 0 means no image.
Body mask(uint32_t image = 0)
{
    return Body().u8(0).u32(0).u32(0).u32(image);
}

// Takes the first body by value, so the caller's copy stays as it was. Offsets are not adjusted: a
// pointer in either part must already count from the start of the joined body.
Body append(Body a, const Body &b)
{
    a.b.insert(a.b.end(), b.b.begin(), b.b.end());
    return a;
}

/* 304: base, source image pointer, source area, ROP, scale mode, mask */
Body copy(uint32_t src, uint32_t mask_image = 0, int clip_rects = 0)
{
    // 21 + 4 + 16 + 2 + 1 + 13 = 57 bytes without clip rectangles. The source pointer is at offset
    // 21, and an image appended behind it starts at 57.
    return append(append(base(clip_rects), Body().u32(src).rect(0, 0, 8, 8).u16(8).u8(0)),
                  mask(mask_image));
}

// The 18-byte descriptor: id, type, flags, width and height. Whatever a type adds starts at offset
// 18 of the image.
Body image(uint8_t type, uint32_t width = 64, uint32_t height = 48)
{
    return Body().u64(0x1122334455667788ull).u8(type).u8(0).u32(width).u32(height);
}

TEST(DisplayParser, DrawCopyFixedSizes)
{
    struct Row {
        const char *what;
        Body body;
        bool ok;
    };
    Body short_copy = copy(0);
    short_copy.b.pop_back();
    Body clipped = copy(0, 0, 2);
    Body clipped_short = clipped;
    clipped_short.b.pop_back();
    Row rows[] = {
        {"56 bytes", short_copy, false},
        {"57 bytes", copy(0), true},
        {"two clip rectangles in 93 bytes", clipped, true},
        {"two clip rectangles in 92 bytes", clipped_short, false},
    };
    EXPECT_EQ(clipped.size(), 93u);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The three commands must accept and refuse the same sizes.
        for (uint16_t type : {TAVRO_MSG_DISPLAY_DRAW_COPY, TAVRO_MSG_DISPLAY_DRAW_BLEND,
                              TAVRO_MSG_DISPLAY_DRAW_COPY_EXTENDED}) {
            EXPECT_EQ(Parsed(kDisplay, type, row.body.b).ok(), row.ok) << type;
        }
    }

    Body huge_clip = base(0);
    // Turns the clip type at the end of the base from none into a rectangle list.
    huge_clip.b.back() = 1;
    // 0x10000000 rectangles of 16 bytes are 2^32 bytes, which is 0 in 32-bit arithmetic. The 36
    // bytes behind the count are just what the rest of a copy needs, so a size sum that wraps
    // would accept this body.
    huge_clip.u32(0x10000000).fill(36);
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COPY, huge_clip.b).ok());
}

TEST(DisplayParser, DrawCopyFieldsAndRectOrder)
{
    Parsed p(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COPY, copy(0, 0, 2).b);
    ASSERT_TRUE(p.ok());
    auto *m = p.as<TavroMsgDisplayDrawCopy>();
    // The wire order is top, left, bottom, right, so the bytes 1, 2, 3, 4 give left 2 and top 1.
    EXPECT_EQ(m->base.box.left, 2);
    EXPECT_EQ(m->base.box.top, 1);
    EXPECT_EQ(m->base.box.right, 4);
    EXPECT_EQ(m->base.box.bottom, 3);
    EXPECT_EQ(m->base.clip.type, TAVRO_CLIP_TYPE_RECTS);
    ASSERT_NE(m->base.clip.rects, nullptr);
    ASSERT_EQ(m->base.clip.rects->num_rects, 2u);
    // The second rectangle was written as 10, 11, 12, 13.
    EXPECT_EQ(m->base.clip.rects->rects[1].left, 11);
    EXPECT_EQ(m->base.clip.rects->rects[1].top, 10);
    EXPECT_EQ(m->base.clip.rects->rects[1].right, 13);
    EXPECT_EQ(m->base.clip.rects->rects[1].bottom, 12);
    // A source pointer of 0 is allowed here and gives a null image.
    EXPECT_EQ(m->data.src_bitmap, nullptr);
    EXPECT_EQ(m->data.src_area.right, 8);
    EXPECT_EQ(m->data.rop_descriptor, 8);
    EXPECT_EQ(m->data.mask.bitmap, nullptr);
}

TEST(DisplayParser, BlockCodedImageIsOneChunkIntoTheBody)
{
    Body frame = append(copy(57), image(TAVRO_IMAGE_TYPE_BBENC, 640, 480).u32(5).str("FRAME"));
    Parsed p(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COPY, frame.b);
    ASSERT_TRUE(p.ok());
    const TavroImage *img = p.as<TavroMsgDisplayDrawCopy>()->data.src_bitmap;
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->descriptor.id, 0x1122334455667788ull);
    EXPECT_EQ(img->descriptor.type, TAVRO_IMAGE_TYPE_BBENC);
    EXPECT_EQ(img->descriptor.width, 640u);
    EXPECT_EQ(img->descriptor.height, 480u);
    EXPECT_EQ(img->u.bbenc_data.data_size, 5u);
    TavroChunks *chunks = img->u.bbenc_data.data;
    ASSERT_NE(chunks, nullptr);
    EXPECT_EQ(chunks->num_chunks, 1u);
    EXPECT_EQ(chunks->flags, 0u);
    EXPECT_EQ(chunks->data_size, 5u);
    EXPECT_EQ(chunks->chunk[0].len, 5u);
    // Descriptor 18 plus data size 4 puts the data at 22 inside the image. The chunk points into
    // the body without a copy, so it is valid only as long as the body is.
    EXPECT_EQ(chunks->chunk[0].data, p.body.get() + 57 + 22);

    // Offset 57 + 18 holds the data size; it now says 6 with 5 bytes present.
    frame.put32(57 + 18, 6);
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COPY, frame.b).ok());
    // Offset 21 holds the source pointer; it now points just past the last byte.
    frame.put32(21, static_cast<uint32_t>(frame.size()));
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COPY, frame.b).ok());
}

TEST(DisplayParser, ImageBodiesByType)
{
    struct Row {
        const char *what;
        Body img;
        bool ok;
    };
    auto bitmap = [](uint8_t flags, size_t pixels) {
        // Stride 16 times height 4 needs 64 pixel bytes. The bitmap's own height counts, not the
        // 48 in the descriptor.
        Body b = image(TAVRO_IMAGE_TYPE_BITMAP).u8(8).u8(flags).u32(4).u32(4).u32(16);
        (flags & 2) ? b.u64(9) : b.u32(0);
        return b.fill(pixels, 0xAB);
    };
    // Types with a data size need that many bytes behind it: quic announces 2 and has 2, jpeg
    // announces 3 and has 2. Types 2 and 200 are accepted with the descriptor alone. An lz plt
    // image needs a palette, so pointer 0 is refused unless flag 2 says that an 8-byte cache id
    // stands there instead.
    Row rows[] = {
        {"bitmap with 64 pixel bytes after 36", bitmap(0, 64), true},
        {"bitmap one pixel byte short", bitmap(0, 63), false},
        {"cached-palette bitmap with 64 bytes after 40", bitmap(2, 64), true},
        {"cached-palette bitmap one byte short", bitmap(2, 63), false},
        {"type 2 has only its descriptor", image(2), true},
        {"type 200 has only its descriptor", image(200), true},
        {"descriptor cut short", Body().fill(17), false},
        {"surface image", image(TAVRO_IMAGE_TYPE_SURFACE).u32(3), true},
        {"surface image short", image(TAVRO_IMAGE_TYPE_SURFACE).u16(3), false},
        {"quic", image(TAVRO_IMAGE_TYPE_QUIC).u32(2).u16(0), true},
        {"jpeg short", image(TAVRO_IMAGE_TYPE_JPEG).u32(3).u16(0), false},
        {"zlib glz", image(TAVRO_IMAGE_TYPE_ZLIB_GLZ_RGB).u32(1).u32(2).u16(0), true},
        {"ext111 short", image(TAVRO_IMAGE_TYPE_EXT111).u32(1).u32(3).u16(0), false},
        {"jpeg alpha", image(TAVRO_IMAGE_TYPE_JPEG_ALPHA).u8(0).u32(1).u32(2).u16(0), true},
        {"lz plt palette pointer 0", image(TAVRO_IMAGE_TYPE_LZ_PLT).u8(0).u32(0).u32(0), false},
        {"lz plt cached palette", image(TAVRO_IMAGE_TYPE_LZ_PLT).u8(2).u32(1).u64(5).u8(0), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COPY, append(copy(57), row.img).b).ok(),
                  row.ok);
    }

    Parsed bm(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COPY, append(copy(57), bitmap(0, 64)).b);
    ASSERT_TRUE(bm.ok());
    const TavroBitmap &b = bm.as<TavroMsgDisplayDrawCopy>()->data.src_bitmap->u.bitmap;
    EXPECT_EQ(b.stride, 16u);
    // Unlike lz plt, a bitmap may have palette pointer 0 and then gets no palette.
    EXPECT_EQ(b.palette, nullptr);
    EXPECT_EQ(b.data->chunk[0].len, 64u);
    // 18 for the descriptor, 14 for the bitmap fields and 4 for the palette pointer make 36.
    EXPECT_EQ(b.data->chunk[0].data, bm.body.get() + 57 + 36);
}

TEST(DisplayParser, PalettesAreCopied)
{
    /* lz plt at 57: flags 0, data size 1, palette pointer, data byte, palette */
    Body img = image(TAVRO_IMAGE_TYPE_LZ_PLT).u8(0).u32(1).u32(57 + 28).u8(0x5A);
    // An 8-byte id, a 2-byte count and two 4-byte colours. It starts at 57 + 28, as the image
    // before it takes 18 + 1 + 4 + 4 + 1 bytes.
    Body palette = Body().u64(77).u16(2).u32(0xFF0000).u32(0x00FF00);
    Body whole = append(append(copy(57), img), palette);
    Parsed p(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COPY, whole.b);
    ASSERT_TRUE(p.ok());
    const TavroLZPLTData &plt = p.as<TavroMsgDisplayDrawCopy>()->data.src_bitmap->u.lz_plt;
    ASSERT_NE(plt.palette, nullptr);
    EXPECT_EQ(plt.palette->unique, 77u);
    ASSERT_EQ(plt.palette->num_ents, 2);
    EXPECT_EQ(plt.palette->ents[1], 0x00FF00u);
    EXPECT_EQ(*plt.data->chunk[0].data, 0x5A);

    // Cuts into the second colour, which the count still announces.
    whole.b.pop_back();
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COPY, whole.b).ok());
}

TEST(DisplayParser, BrushesAndMasks)
{
    auto fill = [](Body brush, uint32_t mask_image) {
        return append(append(append(base(), brush), Body().u16(3)), mask(mask_image));
    };
    // 21 + 1 + 2 + 13 for a brush that is only its type byte. A solid brush adds 4 bytes of
    // colour, a pattern brush 12.
    EXPECT_EQ(fill(Body().u8(0), 0).size(), 37u);
    EXPECT_TRUE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_FILL, fill(Body().u8(0), 0).b).ok());
    EXPECT_TRUE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_FILL, fill(Body().u8(7), 0).b).ok())
        << "unknown brush types read like none";
    Body short_fill = fill(Body().u8(0), 0);
    short_fill.b.pop_back();
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_FILL, short_fill.b).ok());

    Parsed solid(kDisplay, TAVRO_MSG_DISPLAY_DRAW_FILL, fill(Body().u8(1).u32(0xABCDEF), 0).b);
    ASSERT_TRUE(solid.ok());
    EXPECT_EQ(solid.as<TavroMsgDisplayDrawFill>()->data.brush.u.color, 0xABCDEFu);
    EXPECT_EQ(solid.as<TavroMsgDisplayDrawFill>()->data.rop_descriptor, 3);

    // The pattern pointer is required, while a mask pointer of 0 is fine.
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_FILL,
                        fill(Body().u8(2).u32(0).u32(1).u32(2), 0).b).ok())
        << "pattern without image";

    /* pattern image and mask image behind a 49-byte fill */
    Body both = append(fill(Body().u8(2).u32(49).u32(5).u32(6), 49 + 18), image(103));
    // The pattern image is a bare 18-byte descriptor at 49, so the mask image lands at 67, the 49
    // + 18 written in the mask.
    both = append(both, image(106));
    Parsed p(kDisplay, TAVRO_MSG_DISPLAY_DRAW_FILL, both.b);
    ASSERT_TRUE(p.ok());
    auto *f = p.as<TavroMsgDisplayDrawFill>();
    ASSERT_NE(f->data.brush.u.pattern.pat, nullptr);
    EXPECT_EQ(f->data.brush.u.pattern.pat->descriptor.type, 103);
    // Points are x before y, so 5, 6 gives y 6; rectangles have the vertical value first.
    EXPECT_EQ(f->data.brush.u.pattern.pos.y, 6);
    ASSERT_NE(f->data.mask.bitmap, nullptr);
    EXPECT_EQ(f->data.mask.bitmap->descriptor.type, 106);
}

TEST(DisplayParser, GlyphStrings)
{
    /* 311: base, string pointer, background area, two brushes, two modes: 47 bytes */
    auto text = [](Body str) {
        // 21 + 4 + 16 + 1 + 1 + 2 + 2 = 47, so the string pointer names the first byte behind the
        // fixed part.
        Body b = append(base(), Body().u32(47).rect(0, 0, 1, 1).u8(0).u8(0).u16(1).u16(2));
        return append(b, str);
    };
    // Render position (1, 2), origin (3, 4), width 3 and height 2; the pixel rows follow the
    // record.
    Body glyph = Body().u32(1).u32(2).u32(3).u32(4).u16(3).u16(2);
    /* flags 6: bit 1 decides, 4-bit glyphs: ((3 * 4 + 7) / 8) * 2 = 4 bytes */
    Body str4 = append(Body().u16(1).u8(6), glyph).str("\x12\x34\x56\x78");
    Parsed p(kDisplay, TAVRO_MSG_DISPLAY_DRAW_TEXT, text(str4).b);
    ASSERT_TRUE(p.ok());
    const TavroString *s = p.as<TavroMsgDisplayDrawText>()->data.str;
    ASSERT_EQ(s->length, 1);
    const TavroRasterGlyph *g = s->glyphs[0];
    EXPECT_EQ(g->render_pos.x, 1);
    EXPECT_EQ(g->glyph_origin.y, 4);
    EXPECT_EQ(g->width, 3);
    EXPECT_EQ(g->data[3], 0x78);

    Body cut = text(str4);
    // Leaves 3 of the 4 pixel bytes that two rows of 4-bit glyphs need.
    cut.b.pop_back();
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_TEXT, cut.b).ok());
    /* flags 1: 1-bit glyphs need ((3 + 7) / 8) * 2 = 2 bytes */
    EXPECT_TRUE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_TEXT,
                       text(append(Body().u16(1).u8(1), glyph).u16(0)).b).ok());

    Parsed none(kDisplay, TAVRO_MSG_DISPLAY_DRAW_TEXT, text(Body().u16(3).u8(0)).b);
    ASSERT_TRUE(none.ok());
    // With flags 0 no glyph records follow, yet the length of 3 stays and its entries are null, so
    // a reader of the string must check them.
    EXPECT_EQ(none.as<TavroMsgDisplayDrawText>()->data.str->glyphs[2], nullptr);

    // Offset 21 holds the string pointer, which must not be 0.
    Body no_string = text(str4).put32(21, 0);
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_TEXT, no_string.b).ok());
}

TEST(DisplayParser, StrokePathsAndStyles)
{
    /* 310: base, path pointer, line flags (styled: count, pointer), brush, two modes */
    Body b = append(base(), Body().u32(44).u8(8).u8(2).u32(36).u8(0).u16(1).u16(2));
    // The fixed part is 21 + 4 + 1 + 1 + 4 + 1 + 2 + 2 = 36 bytes, and two 4-byte styles bring the
    // path to 44.
    b.u32(0x10).u32(0x20);                         /* styles at 36 */
    // One segment with flags 1 and two points, (1, 2) and (3, 4).
    b.u32(1).u8(1).u32(2).u32(1).u32(2).u32(3).u32(4); /* path at 44 */
    Parsed p(kDisplay, TAVRO_MSG_DISPLAY_DRAW_STROKE, b.b);
    ASSERT_TRUE(p.ok());
    auto *s = p.as<TavroMsgDisplayDrawStroke>();
    ASSERT_EQ(s->data.path->num_segments, 1u);
    EXPECT_EQ(s->data.path->segments[0]->count, 2u);
    EXPECT_EQ(s->data.path->segments[0]->points[1].y, 4);
    EXPECT_EQ(s->data.attr.style_nseg, 2);
    EXPECT_EQ(s->data.attr.style[1], 0x20u);
    EXPECT_EQ(s->data.back_mode, 2);

    Body unstyled = append(base(), Body().u32(31).u8(0).u8(0).u16(1).u16(2)).u32(0);
    // Without the styled flag the style count and pointer are absent: 31 bytes, then a path whose
    // segment count is 0. An empty path is valid.
    EXPECT_EQ(unstyled.size(), 35u);
    EXPECT_TRUE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_STROKE, unstyled.b).ok());
    // A path pointer of 0 is refused, unlike an empty path.
    unstyled.put32(21, 0);
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_STROKE, unstyled.b).ok());
    // 1000 segments cannot fit into the 10 bytes behind the count.
    Body many = append(base(), Body().u32(31).u8(0).u8(0).u16(1).u16(2)).u32(1000).fill(10);
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_STROKE, many.b).ok());
}

TEST(DisplayParser, OtherDrawingSizes)
{
    struct Row {
        uint16_t type;
        size_t size;
    };
    // Whole message sizes, including the 21-byte base that is subtracted when the body is filled.
    Row rows[] = {{TAVRO_MSG_DISPLAY_DRAW_OPAQUE, 58},      {TAVRO_MSG_DISPLAY_DRAW_BLACKNESS, 34},
                  {TAVRO_MSG_DISPLAY_DRAW_WHITENESS, 34},   {TAVRO_MSG_DISPLAY_DRAW_INVERS, 34},
                  {TAVRO_MSG_DISPLAY_DRAW_ROP3, 57},        {TAVRO_MSG_DISPLAY_DRAW_TRANSPARENT, 49},
                  {TAVRO_MSG_DISPLAY_DRAW_ALPHA_BLEND, 43}, {TAVRO_MSG_DISPLAY_DRAW_COMPOSITE, 37}};
    for (Row row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_TRUE(Parsed(kDisplay, row.type, append(base(), Body().fill(row.size - 21)).b).ok());
        EXPECT_FALSE(Parsed(kDisplay, row.type, append(base(), Body().fill(row.size - 22)).b).ok());
    }

    /* composite with mask pointer and both transforms */
    Body composite = append(base(), Body().u32(0x380000).fill(89 - 25));
    // The least composite is 37 bytes. The three flag bits add a 4-byte mask pointer and two
    // transforms of 24 bytes each: 37 + 4 + 24 + 24 = 89.
    EXPECT_EQ(composite.size(), 89u);
    Parsed c(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COMPOSITE, composite.b);
    EXPECT_TRUE(c.ok());
    composite.b.pop_back();
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COMPOSITE, composite.b).ok());

    // This single flag bit brings the source transform alone, so the two origins follow right
    // behind its six words.
    Body transform = append(base(), Body().u32(0x100000).u32(0).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u16(7).u16(8).u16(9).u16(10));
    Parsed t(kDisplay, TAVRO_MSG_DISPLAY_DRAW_COMPOSITE, transform.b);
    ASSERT_TRUE(t.ok());
    auto *tc = t.as<TavroMsgDisplayDrawComposite>();
    EXPECT_EQ(tc->data.src_transform.t12, 6u);
    // The absent mask transform is left at zero.
    EXPECT_EQ(tc->data.mask_transform.t00, 0u);
    EXPECT_EQ(tc->data.src_origin.x, 7);
    EXPECT_EQ(tc->data.mask_origin.y, 10);
}

TEST(DisplayParser, ControlAndStreamMessages)
{
    // Two heads of 28 bytes behind the 4 bytes of count and maximum.
    Body heads = Body().u16(2).u16(4).fill(56);
    EXPECT_EQ(heads.size(), 60u);
    Parsed monitors(kDisplay, TAVRO_MSG_DISPLAY_MONITORS_CONFIG, heads.b);
    ASSERT_TRUE(monitors.ok());
    EXPECT_EQ(monitors.as<TavroMsgDisplayMonitorsConfig>()->max_allowed, 4);
    heads.b.pop_back();
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_MONITORS_CONFIG, heads.b).ok());

    Parsed scanout(kDisplay, TAVRO_MSG_DISPLAY_GL_SCANOUT_UNIX, Body().u32(1).u32(2).u32(3).u32(4).u32(5).b);
    ASSERT_TRUE(scanout.ok());
    // The body has no descriptor number in it, so the field is set to -1 and not left at 0, which
    // would be a valid descriptor.
    EXPECT_EQ(scanout.as<TavroMsgDisplayGlScanoutUnix>()->drm_dma_buf_fd, -1);
    EXPECT_EQ(scanout.as<TavroMsgDisplayGlScanoutUnix>()->flags, 5u);

    Body data = Body().u32(7).u32(1000).u32(4).str("h264");
    Parsed stream(kDisplay, TAVRO_MSG_DISPLAY_STREAM_DATA, data.b);
    ASSERT_TRUE(stream.ok());
    auto *sd = stream.as<TavroMsgDisplayStreamData>();
    EXPECT_EQ(sd->base.id, 7u);
    EXPECT_EQ(sd->base.multi_media_time, 1000u);
    EXPECT_EQ(memcmp(sd->data, "h264", 4), 0);
    // The data lies outside the body, unlike image chunks, which point into it.
    EXPECT_TRUE(sd->data < stream.body.get() || sd->data >= stream.end()) << "a copy";
    // Offset 8 holds the data size; it now claims one byte more than there is.
    data.put32(8, 5);
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_STREAM_DATA, data.b).ok());

    // The sized form puts width, height and a destination rectangle between the time and the data
    // size.
    Body sized = Body().u32(7).u32(1).u32(320).u32(240).rect(1, 2, 3, 4).u32(2).str("ab");
    Parsed ps(kDisplay, TAVRO_MSG_DISPLAY_STREAM_DATA_SIZED, sized.b);
    ASSERT_TRUE(ps.ok());
    EXPECT_EQ(ps.as<TavroMsgDisplayStreamDataSized>()->dest.left, 2);
    EXPECT_EQ(ps.as<TavroMsgDisplayStreamDataSized>()->data[1], 'b');

    // The two single bytes are flags and codec type, so 5 is the codec. The clip list at the end
    // is read like the one in a drawing base.
    Body create = Body().u32(0).u32(9).u8(1).u8(5).u64(3).u32(1).u32(2).u32(3).u32(4)
                      .rect(1, 2, 3, 4).u8(1).u32(1).rect(5, 6, 7, 8);
    Parsed pc(kDisplay, TAVRO_MSG_DISPLAY_STREAM_CREATE, create.b);
    ASSERT_TRUE(pc.ok());
    auto *sc = pc.as<TavroMsgDisplayStreamCreate>();
    EXPECT_EQ(sc->id, 9u);
    EXPECT_EQ(sc->codec_type, 5u);
    EXPECT_EQ(sc->src_height, 4u);
    EXPECT_EQ(sc->dest.right, 4);
    EXPECT_EQ(sc->clip.rects->rects[0].left, 6);

    // Entries are 9 bytes each, a type byte and an 8-byte id with no padding.
    Parsed inval(kDisplay, TAVRO_MSG_DISPLAY_INVAL_LIST, Body().u16(2).u8(1).u64(5).u8(2).u64(6).b);
    ASSERT_TRUE(inval.ok());
    EXPECT_EQ(inval.as<TavroMsgDisplayInvalList>()->resources[1].id, 6u);
    // Announces two entries and holds one.
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_INVAL_LIST, Body().u16(2).u8(1).u64(5).b).ok());

    Parsed surface(kDisplay, TAVRO_MSG_DISPLAY_SURFACE_CREATE, Body().u32(0).u32(1920).u32(1080).u32(32).u32(1).b);
    ASSERT_TRUE(surface.ok());
    EXPECT_EQ(surface.as<TavroMsgSurfaceCreate>()->height, 1080u);
    // Five 4-byte words make 20 bytes, so 19 is one short.
    EXPECT_FALSE(Parsed(kDisplay, TAVRO_MSG_DISPLAY_SURFACE_CREATE, Body().fill(19).b).ok());
}

} // namespace
