/* Layouts of the display channel: wire structures, images and messages. */
#include "tavro-parse-tables.h"

namespace tavro::proto {
namespace {

// F describes one scalar member and the number of bytes it has on the wire. That width may be
// smaller than the member, as with the one-byte flags read into a 32-bit member in kStreamCreate.
#define F TAVRO_F
// Like F, but also keeps the value in a variable (V0 to V5) for later counts, sizes and
// conditions. A later step that names the same variable sees the new value, so check its uses
// before choosing one.
#define FV TAVRO_FV

/* Basic structures */

constexpr Step kPoint[] = {F(TavroPoint, x, 4), F(TavroPoint, y, 4)};
// Offset 0 because this describes one array element. The rect helper stands for the whole
// rectangle, whose wire order differs from its memory order.
constexpr Step kRect[] = {rect(0)};
// One 32-bit array element at offset 0, used for palette entries and line styles.
constexpr Step kU32[] = {num(0, 4, 4)};
constexpr Step kTransform[] = {
    F(TavroTransform, t00, 4), F(TavroTransform, t01, 4), F(TavroTransform, t02, 4),
    F(TavroTransform, t10, 4), F(TavroTransform, t11, 4), F(TavroTransform, t12, 4)};

// The count goes to V0 and drives the array. An element has 16 bytes on the wire, so 3 rectangles
// take 4 + 48 bytes.
constexpr Step kClipRects[] = {
    FV(TavroClipRects, num_rects, 4, V0),
    flex(offsetof(TavroClipRects, rects), V0, 16, sizeof(TavroRect), steps(kRect))};
// The rectangles follow the clip type directly on the wire, but in memory they get a structure of
// their own, and the pointer to it is stored in rects.
constexpr Step kClipList[] = {out(offsetof(TavroClip, rects), sizeof(TavroClipRects),
                                 alignof(TavroClipRects), steps(kClipRects))};
// Any type other than TAVRO_CLIP_TYPE_RECTS ends after its one byte. The size of a clip therefore
// varies, and whatever follows it has no fixed wire position.
constexpr Step kClip[] = {FV(TavroClip, type, 1, V1),
                          when(V1, Equal, TAVRO_CLIP_TYPE_RECTS, steps(kClipList))};

// Takes 4 + 16 + 1 = 21 bytes without clip rectangles. Steps placed after the base must run in
// order, since rectangles move everything behind them.
constexpr Step kBase[] = {
    F(TavroDisplayBase, surface_id, 4),
    rect(offsetof(TavroDisplayBase, box)),
    embed(offsetof(TavroDisplayBase, clip), steps(kClip))};

/* Palettes and images */

constexpr Step kPalette[] = {
    F(TavroPalette, unique, 8),
    FV(TavroPalette, num_ents, 2, V0),
    flex(offsetof(TavroPalette, ents), V0, 4, 4, steps(kU32))};

// Builds the step for a palette reached through a wire pointer. The caller passes the flags
// because bitmaps and LZ_PLT images differ in whether the palette is required.
constexpr Step palette_ptr(uint32_t off, uint8_t flags)
{
    return ptr(off, flags, sizeof(TavroPalette), alignof(TavroPalette), steps(kPalette));
}

/* Data that follows its size field (V2) as one chunk. */
constexpr Step kPlainData[] = {FV(TavroQUICData, data_size, 4, V2),
                               chunk(offsetof(TavroQUICData, data), V2)};

// Exactly one of the two palette forms is read, chosen by one flag bit: an 8-byte id here, or a
// pointer in the list below.
constexpr Step kBitmapCachedPalette[] = {F(TavroBitmap, palette_id, 8)};
constexpr Step kBitmapPalette[] = {palette_ptr(offsetof(TavroBitmap, palette), 0)};
// The data size is not on the wire and is computed as y times stride: 100 rows of 256 bytes give
// 25600. V3 and V4 must still hold those values after the palette steps; kPalette writes only V0.
// The palette or its id lies between stride and the data, so the order of the steps is the wire
// order.
constexpr Step kBitmap[] = {
    F(TavroBitmap, format, 1),
    FV(TavroBitmap, flags, 1, V1),
    F(TavroBitmap, x, 4),
    FV(TavroBitmap, y, 4, V3),
    FV(TavroBitmap, stride, 4, V4),
    when(V1, BitSet, TAVRO_BITMAP_FLAGS_PAL_FROM_CACHE, steps(kBitmapCachedPalette)),
    when(V1, BitClear, TAVRO_BITMAP_FLAGS_PAL_FROM_CACHE, steps(kBitmapPalette)),
    calc(V2, Product, V3, V4),
    chunk(offsetof(TavroBitmap, data), V2)};

constexpr Step kLzPltCachedPalette[] = {F(TavroLZPLTData, palette_id, 8)};
// Required here, unlike the bitmap's palette.
constexpr Step kLzPltPalette[] = {palette_ptr(offsetof(TavroLZPLTData, palette), Required)};
// data_size comes before the palette on the wire, so V2 has to survive the palette steps until the
// chunk is taken. V1 holds the flags for both conditions, one of which is true.
constexpr Step kLzPlt[] = {
    FV(TavroLZPLTData, flags, 1, V1),
    FV(TavroLZPLTData, data_size, 4, V2),
    when(V1, BitSet, TAVRO_BITMAP_FLAGS_PAL_FROM_CACHE, steps(kLzPltCachedPalette)),
    when(V1, BitClear, TAVRO_BITMAP_FLAGS_PAL_FROM_CACHE, steps(kLzPltPalette)),
    chunk(offsetof(TavroLZPLTData, data), V2)};

constexpr Step kSurfaceImage[] = {F(TavroSurfaceId, surface_id, 4)};

// V2 is loaded from data_size, the second of the two sizes. Taking it from glz_data_size would
// give the chunk the wrong length.
constexpr Step kZlibGlz[] = {
    F(TavroZlibGlzRGBData, glz_data_size, 4),
    FV(TavroZlibGlzRGBData, data_size, 4, V2),
    chunk(offsetof(TavroZlibGlzRGBData, data), V2)};

// As above, the last size read is the one that bounds the chunk; jpeg_size is only stored.
constexpr Step kJpegAlpha[] = {
    F(TavroJPEGAlphaData, flags, 1),
    F(TavroJPEGAlphaData, jpeg_size, 4),
    FV(TavroJPEGAlphaData, data_size, 4, V2),
    chunk(offsetof(TavroJPEGAlphaData, data), V2)};

/* Image bodies by type; any other type has no body. */
constexpr Case kImageBodies[] = {
    {TAVRO_IMAGE_TYPE_BITMAP, steps(kBitmap)},
    {TAVRO_IMAGE_TYPE_QUIC, steps(kPlainData)},
    {TAVRO_IMAGE_TYPE_LZ_PLT, steps(kLzPlt)},
    {TAVRO_IMAGE_TYPE_LZ_RGB, steps(kPlainData)},
    {TAVRO_IMAGE_TYPE_GLZ_RGB, steps(kPlainData)},
    {TAVRO_IMAGE_TYPE_SURFACE, steps(kSurfaceImage)},
    {TAVRO_IMAGE_TYPE_JPEG, steps(kPlainData)},
    {TAVRO_IMAGE_TYPE_ZLIB_GLZ_RGB, steps(kZlibGlz)},
    {TAVRO_IMAGE_TYPE_JPEG_ALPHA, steps(kJpegAlpha)},
    {TAVRO_IMAGE_TYPE_LZ4, steps(kPlainData)},
    {TAVRO_IMAGE_TYPE_EXT110, steps(kPlainData)},
    {TAVRO_IMAGE_TYPE_EXT111, steps(kZlibGlz)},
    {TAVRO_IMAGE_TYPE_BBENC, steps(kPlainData)},
};

// Relies on V0 holding the image type, which kImage sets. The choice is made before a palette
// reuses V0 for its entry count.
constexpr Step kImageBody[] = {on(V0, cases(kImageBodies))};
// The descriptor takes 18 wire bytes and is followed by the body. The bodies use offsets from the
// start of their own structure, which is correct because all members of the union begin where u
// begins.
constexpr Step kImage[] = {
    num(offsetof(TavroImage, descriptor.id), 8, 8),
    num(offsetof(TavroImage, descriptor.type), 1, 1, V0),
    num(offsetof(TavroImage, descriptor.flags), 1, 1),
    num(offsetof(TavroImage, descriptor.width), 4, 4),
    num(offsetof(TavroImage, descriptor.height), 4, 4),
    embed(offsetof(TavroImage, u), steps(kImageBody))};

// The pointer is optional unless the caller passes Required. A source or mask image read with the
// default flags can be null in the parsed form.
constexpr Step image_ptr(uint32_t off, uint8_t flags = 0)
{
    return ptr(off, flags, sizeof(TavroImage), alignof(TavroImage), steps(kImage));
}

/* Brushes and masks */

constexpr Step kSolid[] = {F(TavroBrush, u.color, 4)};
// A pattern brush makes no sense without its image, so the pointer is Required. The position
// follows the pointer on the wire.
constexpr Step kPattern[] = {image_ptr(offsetof(TavroBrush, u.pattern.pat), Required),
                             embed(offsetof(TavroBrush, u.pattern.pos), steps(kPoint))};
constexpr Case kBrushKinds[] = {{TAVRO_BRUSH_TYPE_SOLID, steps(kSolid)},
                                {TAVRO_BRUSH_TYPE_PATTERN, steps(kPattern)}};
// A type missing from kBrushKinds adds no bytes after the type itself. V1 is set anew for each
// brush, so a text command can read two in a row.
constexpr Step kBrush[] = {FV(TavroBrush, type, 1, V1), on(V1, cases(kBrushKinds))};

// Shared by the fill, opaque, copy, blackness and rop3 parts, where it comes last.
constexpr Step kQMask[] = {F(TavroQMask, flags, 1),
                           embed(offsetof(TavroQMask, pos), steps(kPoint)),
                           image_ptr(offsetof(TavroQMask, bitmap))};

/* Line attributes and paths */

constexpr Step kStyle[] = {flex(0, V0, 4, 4, steps(kU32))};
// The pointed-to data is a bare array, hence a fixed size of 0 and the alignment of a 32-bit
// value. Its count comes from style_nseg, outside the pointed-to data, so V0 must still hold it
// when kStyle runs: 4 segments mean 16 bytes.
constexpr Step kStyled[] = {FV(TavroLineAttr, style_nseg, 1, V0),
                            ptr(offsetof(TavroLineAttr, style), 0, 0, 4, steps(kStyle))};
// An unstyled line has just the flags byte on the wire, with neither count nor pointer.
constexpr Step kLineAttr[] = {FV(TavroLineAttr, flags, 1, V1),
                              when(V1, BitSet, TAVRO_LINE_FLAGS_STYLED, steps(kStyled))};

// A point takes 8 bytes on the wire. kPoint serves for TavroPointFix because both types have two
// 32-bit members at the same offsets.
constexpr Step kPathSeg[] = {
    F(TavroPathSeg, flags, 1),
    FV(TavroPathSeg, count, 4, V0),
    flex(offsetof(TavroPathSeg, points), V0, 8, sizeof(TavroPointFix), steps(kPoint))};
// Describes one element of the pointer array: the segment is read in place from the wire and its
// address is stored at offset 0 of the element.
constexpr Step kPathSegPtr[] = {out(0, sizeof(TavroPathSeg), alignof(TavroPathSeg), steps(kPathSeg))};
// 5 is the smallest segment, one flags byte and a 4-byte count, so 3 segments need at least 15
// bytes. Segments put their own point count in V0 as well, and no step after the array needs the
// segment count.
constexpr Step kPath[] = {
    FV(TavroPath, num_segments, 4, V0),
    flex(offsetof(TavroPath, segments), V0, 5, sizeof(TavroPathSeg *), steps(kPathSegPtr))};

/* Glyph strings */

constexpr Step kGlyph[] = {
    embed(offsetof(TavroRasterGlyph, render_pos), steps(kPoint)),
    embed(offsetof(TavroRasterGlyph, glyph_origin), steps(kPoint)),
    FV(TavroRasterGlyph, width, 2, V2),
    FV(TavroRasterGlyph, height, 2, V3),
    calc(V4, GlyphBytes, V2, V3, V1),
    flex(offsetof(TavroRasterGlyph, data), V4, 1, 1)};
// One glyph, read in place like a path segment. Its data size uses the depth in V1, which kString
// sets before any glyph is read.
constexpr Step kGlyphPtr[] = {
    out(0, sizeof(TavroRasterGlyph), alignof(TavroRasterGlyph), steps(kGlyph))};
// 20 is the fixed part of a glyph: two points of 8 bytes and two 16-bit dimensions. The bitmap
// bytes come on top of it.
constexpr Step kGlyphs[] = {
    flex(offsetof(TavroString, glyphs), V0, 20, sizeof(TavroRasterGlyph *), steps(kGlyphPtr))};
// Reserves the pointer array without reading any glyph, hence the element wire size of 0. A length
// of 5 still gives five entries, so a loop over length stays inside the array.
constexpr Step kNoGlyphs[] = {
    flex(offsetof(TavroString, glyphs), V0, 0, sizeof(TavroRasterGlyph *), {}, ReserveOnly)};
constexpr Step kString[] = {
    FV(TavroString, length, 2, V0),
    FV(TavroString, flags, 1, V5),
    calc(V1, GlyphBits, V5),
    when(V1, NotEqual, 0, steps(kGlyphs)),
    when(V1, Equal, 0, steps(kNoGlyphs))};

/* Drawing commands: the base, then the command's own part. */

#define DRAW(Msg, Part)                                                                   \
    constexpr Step k##Msg[] = {embed(offsetof(Msg, base), steps(kBase)),                  \
                               embed(offsetof(Msg, data), steps(Part))}

// The brush has a variable size, so rop_descriptor is found only by reading the brush first.
constexpr Step kFill[] = {embed(offsetof(TavroFill, brush), steps(kBrush)),
                          F(TavroFill, rop_descriptor, 2),
                          embed(offsetof(TavroFill, mask), steps(kQMask))};
// Creates kTavroMsgDisplayDrawFill. The part's steps use offsets within TavroFill, and embedding
// them at data shifts those to the message.
DRAW(TavroMsgDisplayDrawFill, kFill);

constexpr Step kOpaque[] = {image_ptr(offsetof(TavroOpaque, src_bitmap)),
                            rect(offsetof(TavroOpaque, src_area)),
                            embed(offsetof(TavroOpaque, brush), steps(kBrush)),
                            F(TavroOpaque, rop_descriptor, 2),
                            F(TavroOpaque, scale_mode, 1),
                            embed(offsetof(TavroOpaque, mask), steps(kQMask))};
DRAW(TavroMsgDisplayDrawOpaque, kOpaque);

// Also serves blend and copy-extended, whose structures have the same members at the same offsets.
// A step added here changes all three commands.
constexpr Step kCopy[] = {image_ptr(offsetof(TavroCopy, src_bitmap)),
                          rect(offsetof(TavroCopy, src_area)),
                          F(TavroCopy, rop_descriptor, 2),
                          F(TavroCopy, scale_mode, 1),
                          embed(offsetof(TavroCopy, mask), steps(kQMask))};
DRAW(TavroMsgDisplayDrawCopy, kCopy);

// Also serves whiteness and invers; the three commands differ by message number alone.
constexpr Step kBlackness[] = {embed(offsetof(TavroBlackness, mask), steps(kQMask))};
DRAW(TavroMsgDisplayDrawBlackness, kBlackness);

// Like the opaque part, but with a one-byte rop3 in place of the 16-bit descriptor. Reading two
// bytes here would shift scale_mode and the mask.
constexpr Step kRop3[] = {image_ptr(offsetof(TavroRop3, src_bitmap)),
                          rect(offsetof(TavroRop3, src_area)),
                          embed(offsetof(TavroRop3, brush), steps(kBrush)),
                          F(TavroRop3, rop3, 1),
                          F(TavroRop3, scale_mode, 1),
                          embed(offsetof(TavroRop3, mask), steps(kQMask))};
DRAW(TavroMsgDisplayDrawRop3, kRop3);

// The path pointer is Required. attr and brush both use V1, which works because each sets it
// before testing it.
constexpr Step kStroke[] = {
    ptr(offsetof(TavroStroke, path), Required, sizeof(TavroPath), alignof(TavroPath), steps(kPath)),
    embed(offsetof(TavroStroke, attr), steps(kLineAttr)),
    embed(offsetof(TavroStroke, brush), steps(kBrush)),
    F(TavroStroke, fore_mode, 2),
    F(TavroStroke, back_mode, 2)};
DRAW(TavroMsgDisplayDrawStroke, kStroke);

// The string pointer is Required; the foreground brush comes before the background brush on the
// wire. Swapping the two would exchange their colours without changing the total size read.
constexpr Step kText[] = {
    ptr(offsetof(TavroText, str), Required, sizeof(TavroString), alignof(TavroString),
        steps(kString)),
    rect(offsetof(TavroText, back_area)),
    embed(offsetof(TavroText, fore_brush), steps(kBrush)),
    embed(offsetof(TavroText, back_brush), steps(kBrush)),
    F(TavroText, fore_mode, 2),
    F(TavroText, back_mode, 2)};
DRAW(TavroMsgDisplayDrawText, kText);

// This part ends with two colours and has neither a raster operation nor a mask.
constexpr Step kTransparent[] = {image_ptr(offsetof(TavroTransparent, src_bitmap)),
                                 rect(offsetof(TavroTransparent, src_area)),
                                 F(TavroTransparent, src_color, 4),
                                 F(TavroTransparent, true_color, 4)};
DRAW(TavroMsgDisplayDrawTransparent, kTransparent);

// The two single bytes come before the image pointer, unlike the other parts with a source image,
// which start with the pointer.
constexpr Step kAlphaBlend[] = {F(TavroAlphaBlend, alpha_flags, 1), F(TavroAlphaBlend, alpha, 1),
                                image_ptr(offsetof(TavroAlphaBlend, src_bitmap)),
                                rect(offsetof(TavroAlphaBlend, src_area))};
DRAW(TavroMsgDisplayDrawAlphaBlend, kAlphaBlend);

// Separate one-step lists, so that each optional part of a composite can hang on its own flag bit.
constexpr Step kCompositeMask[] = {image_ptr(offsetof(TavroComposite, mask_bitmap))};
constexpr Step kCompositeSrcTransform[] = {
    embed(offsetof(TavroComposite, src_transform), steps(kTransform))};
constexpr Step kCompositeMaskTransform[] = {
    embed(offsetof(TavroComposite, mask_transform), steps(kTransform))};
// The flags stay in V5, which no image or palette step writes, so the three tests after src_bitmap
// still see them. The optional parts come in this fixed order. With only TAVRO_COMPOSITE_HAS_MASK
// set, the mask pointer is read, both transforms are skipped and the origins follow at once.
constexpr Step kComposite[] = {
    FV(TavroComposite, flags, 4, V5),
    image_ptr(offsetof(TavroComposite, src_bitmap)),
    when(V5, BitSet, TAVRO_COMPOSITE_HAS_MASK, steps(kCompositeMask)),
    when(V5, BitSet, TAVRO_COMPOSITE_HAS_SRC_TRANSFORM, steps(kCompositeSrcTransform)),
    when(V5, BitSet, TAVRO_COMPOSITE_HAS_MASK_TRANSFORM, steps(kCompositeMaskTransform)),
    embed(offsetof(TavroComposite, src_origin), steps(kPoint16)),
    embed(offsetof(TavroComposite, mask_origin), steps(kPoint16))};
DRAW(TavroMsgDisplayDrawComposite, kComposite);

#undef DRAW

/* Control, surface and stream messages */

constexpr Step kMode[] = {F(TavroMsgDisplayMode, x_res, 4), F(TavroMsgDisplayMode, y_res, 4),
                          F(TavroMsgDisplayMode, bits, 4)};

// src_pos comes after the clip, so its wire position depends on the number of clip rectangles.
constexpr Step kCopyBits[] = {embed(offsetof(TavroMsgDisplayCopyBits, base), steps(kBase)),
                              embed(offsetof(TavroMsgDisplayCopyBits, src_pos), steps(kPoint))};

constexpr Step kResource[] = {F(TavroResourceID, type, 1), F(TavroResourceID, id, 8)};
// An entry takes 9 bytes on the wire but sizeof(TavroResourceID) in memory, usually 16. Four
// entries thus read 36 bytes and fill 64, which is why both sizes are given.
constexpr Step kInvalList[] = {
    FV(TavroMsgDisplayInvalList, count, 2, V0),
    flex(offsetof(TavroMsgDisplayInvalList, resources), V0, 9, sizeof(TavroResourceID),
         steps(kResource))};

// flags and codec_type are single wire bytes widened to 32 bits. Reading them as 4 bytes would
// misplace stamp and all that follows. The fixed part is 50 bytes long, then comes the clip.
constexpr Step kStreamCreate[] = {
    F(TavroMsgDisplayStreamCreate, surface_id, 4),
    F(TavroMsgDisplayStreamCreate, id, 4),
    F(TavroMsgDisplayStreamCreate, flags, 1),
    F(TavroMsgDisplayStreamCreate, codec_type, 1),
    F(TavroMsgDisplayStreamCreate, stamp, 8),
    F(TavroMsgDisplayStreamCreate, stream_width, 4),
    F(TavroMsgDisplayStreamCreate, stream_height, 4),
    F(TavroMsgDisplayStreamCreate, src_width, 4),
    F(TavroMsgDisplayStreamCreate, src_height, 4),
    rect(offsetof(TavroMsgDisplayStreamCreate, dest)),
    embed(offsetof(TavroMsgDisplayStreamCreate, clip), steps(kClip))};

// Shared by both stream data messages; 8 bytes on the wire.
constexpr Step kStreamHeader[] = {F(TavroStreamDataHeader, id, 4),
                                  F(TavroStreamDataHeader, multi_media_time, 4)};
// The array has no element steps: one wire byte becomes one byte in the block, and data_size
// counts both.
constexpr Step kStreamData[] = {
    embed(offsetof(TavroMsgDisplayStreamData, base), steps(kStreamHeader)),
    FV(TavroMsgDisplayStreamData, data_size, 4, V0),
    flex(offsetof(TavroMsgDisplayStreamData, data), V0, 1, 1)};

// Replaces nothing but the clip of a stream, so it needs the stream id and the same clip steps as
// the create message.
constexpr Step kStreamClip[] = {F(TavroMsgDisplayStreamClip, id, 4),
                                embed(offsetof(TavroMsgDisplayStreamClip, clip), steps(kClip))};

constexpr Step kStreamDestroy[] = {F(TavroMsgDisplayStreamDestroy, id, 4)};

constexpr Step kSurfaceCreate[] = {
    F(TavroMsgSurfaceCreate, surface_id, 4), F(TavroMsgSurfaceCreate, width, 4),
    F(TavroMsgSurfaceCreate, height, 4), F(TavroMsgSurfaceCreate, format, 4),
    F(TavroMsgSurfaceCreate, flags, 4)};

constexpr Step kSurfaceDestroy[] = {F(TavroMsgSurfaceDestroy, surface_id, 4)};

// The extra dimensions and rectangle lie between the header and the size, so the data starts 36
// bytes into the body instead of 12.
constexpr Step kStreamDataSized[] = {
    embed(offsetof(TavroMsgDisplayStreamDataSized, base), steps(kStreamHeader)),
    F(TavroMsgDisplayStreamDataSized, width, 4),
    F(TavroMsgDisplayStreamDataSized, height, 4),
    rect(offsetof(TavroMsgDisplayStreamDataSized, dest)),
    FV(TavroMsgDisplayStreamDataSized, data_size, 4, V0),
    flex(offsetof(TavroMsgDisplayStreamDataSized, data), V0, 1, 1)};

constexpr Step kHead[] = {F(TavroHead, monitor_id, 4), F(TavroHead, surface_id, 4),
                          F(TavroHead, width, 4),      F(TavroHead, height, 4),
                          F(TavroHead, x, 4),          F(TavroHead, y, 4),
                          F(TavroHead, flags, 4)};
// 28 is the wire size of kHead, seven values of 4 bytes, so two heads take 56 bytes. Keep the
// literal in step with kHead. The array length is count, while max_allowed is merely stored.
constexpr Step kMonitorsConfig[] = {
    FV(TavroMsgDisplayMonitorsConfig, count, 2, V0),
    F(TavroMsgDisplayMonitorsConfig, max_allowed, 2),
    flex(offsetof(TavroMsgDisplayMonitorsConfig, heads), V0, 28, sizeof(TavroHead),
         steps(kHead))};

constexpr Step kActivateReport[] = {
    F(TavroMsgDisplayStreamActivateReport, stream_id, 4),
    F(TavroMsgDisplayStreamActivateReport, unique_id, 4),
    F(TavroMsgDisplayStreamActivateReport, max_window_size, 4),
    F(TavroMsgDisplayStreamActivateReport, timeout_ms, 4)};

// The descriptor member is set to -1 without a wire field, so the body starts with width and has
// 20 bytes. A value of 0 would look like a real descriptor.
constexpr Step kGlScanout[] = {
    constant(offsetof(TavroMsgDisplayGlScanoutUnix, drm_dma_buf_fd), -1),
    F(TavroMsgDisplayGlScanoutUnix, width, 4),
    F(TavroMsgDisplayGlScanoutUnix, height, 4),
    F(TavroMsgDisplayGlScanoutUnix, stride, 4),
    F(TavroMsgDisplayGlScanoutUnix, drm_fourcc_format, 4),
    F(TavroMsgDisplayGlScanoutUnix, flags, 4)};

constexpr Step kGlDraw[] = {F(TavroMsgDisplayGlDraw, x, 4), F(TavroMsgDisplayGlDraw, y, 4),
                            F(TavroMsgDisplayGlDraw, w, 4), F(TavroMsgDisplayGlDraw, h, 4)};

// Joins a step list to the structure it fills. The name is built from the list's own name, so
// kMode gives kLkMode. T must be the structure that the offsets in the list were taken from.
#define L(T, s) constexpr MsgLayout kL##s = layout<T>(steps(s))
L(TavroMsgDisplayMode, kMode);
L(TavroMsgDisplayCopyBits, kCopyBits);
L(TavroMsgDisplayInvalList, kInvalList);
L(TavroMsgDisplayStreamCreate, kStreamCreate);
L(TavroMsgDisplayStreamData, kStreamData);
L(TavroMsgDisplayStreamClip, kStreamClip);
L(TavroMsgDisplayStreamDestroy, kStreamDestroy);
L(TavroMsgSurfaceCreate, kSurfaceCreate);
L(TavroMsgSurfaceDestroy, kSurfaceDestroy);
L(TavroMsgDisplayStreamDataSized, kStreamDataSized);
L(TavroMsgDisplayMonitorsConfig, kMonitorsConfig);
L(TavroMsgDisplayStreamActivateReport, kActivateReport);
L(TavroMsgDisplayGlScanoutUnix, kGlScanout);
L(TavroMsgDisplayGlDraw, kGlDraw);
// The drawing lists come from DRAW and already carry the message name, which gives long names such
// as kLkTavroMsgDisplayDrawFill.
L(TavroMsgDisplayDrawFill, kTavroMsgDisplayDrawFill);
L(TavroMsgDisplayDrawOpaque, kTavroMsgDisplayDrawOpaque);
L(TavroMsgDisplayDrawCopy, kTavroMsgDisplayDrawCopy);
L(TavroMsgDisplayDrawBlackness, kTavroMsgDisplayDrawBlackness);
L(TavroMsgDisplayDrawRop3, kTavroMsgDisplayDrawRop3);
L(TavroMsgDisplayDrawStroke, kTavroMsgDisplayDrawStroke);
L(TavroMsgDisplayDrawText, kTavroMsgDisplayDrawText);
L(TavroMsgDisplayDrawTransparent, kTavroMsgDisplayDrawTransparent);
L(TavroMsgDisplayDrawAlphaBlend, kTavroMsgDisplayDrawAlphaBlend);
L(TavroMsgDisplayDrawComposite, kTavroMsgDisplayDrawComposite);
#undef L

// Makes an entry from the message number, its spelling as text and the address of its layout. The
// # operator does not expand its argument, so the text is the constant's name and not its value.
#define M(name, layout) {name, #name, &layout}
// Messages without a body use kEmpty. Blend and copy-extended point to the copy layout, whiteness
// and invers to the blackness layout. To add a message, write its steps, wrap them with L and add
// an entry here.
constexpr MsgEntry kDisplay[] = {
    M(TAVRO_MSG_DISPLAY_MODE, kLkMode),
    M(TAVRO_MSG_DISPLAY_MARK, kEmpty),
    M(TAVRO_MSG_DISPLAY_RESET, kEmpty),
    M(TAVRO_MSG_DISPLAY_COPY_BITS, kLkCopyBits),
    M(TAVRO_MSG_DISPLAY_INVAL_LIST, kLkInvalList),
    M(TAVRO_MSG_DISPLAY_INVAL_ALL_PIXMAPS, kWaitForChannelsLayout),
    M(TAVRO_MSG_DISPLAY_INVAL_PALETTE, kInvalOneLayout),
    M(TAVRO_MSG_DISPLAY_INVAL_ALL_PALETTES, kEmpty),
    M(TAVRO_MSG_DISPLAY_STREAM_CREATE, kLkStreamCreate),
    M(TAVRO_MSG_DISPLAY_STREAM_DATA, kLkStreamData),
    M(TAVRO_MSG_DISPLAY_STREAM_CLIP, kLkStreamClip),
    M(TAVRO_MSG_DISPLAY_STREAM_DESTROY, kLkStreamDestroy),
    M(TAVRO_MSG_DISPLAY_STREAM_DESTROY_ALL, kEmpty),
    M(TAVRO_MSG_DISPLAY_DRAW_FILL, kLkTavroMsgDisplayDrawFill),
    M(TAVRO_MSG_DISPLAY_DRAW_OPAQUE, kLkTavroMsgDisplayDrawOpaque),
    M(TAVRO_MSG_DISPLAY_DRAW_COPY, kLkTavroMsgDisplayDrawCopy),
    M(TAVRO_MSG_DISPLAY_DRAW_BLEND, kLkTavroMsgDisplayDrawCopy),
    M(TAVRO_MSG_DISPLAY_DRAW_BLACKNESS, kLkTavroMsgDisplayDrawBlackness),
    M(TAVRO_MSG_DISPLAY_DRAW_WHITENESS, kLkTavroMsgDisplayDrawBlackness),
    M(TAVRO_MSG_DISPLAY_DRAW_INVERS, kLkTavroMsgDisplayDrawBlackness),
    M(TAVRO_MSG_DISPLAY_DRAW_ROP3, kLkTavroMsgDisplayDrawRop3),
    M(TAVRO_MSG_DISPLAY_DRAW_STROKE, kLkTavroMsgDisplayDrawStroke),
    M(TAVRO_MSG_DISPLAY_DRAW_TEXT, kLkTavroMsgDisplayDrawText),
    M(TAVRO_MSG_DISPLAY_DRAW_TRANSPARENT, kLkTavroMsgDisplayDrawTransparent),
    M(TAVRO_MSG_DISPLAY_DRAW_ALPHA_BLEND, kLkTavroMsgDisplayDrawAlphaBlend),
    M(TAVRO_MSG_DISPLAY_SURFACE_CREATE, kLkSurfaceCreate),
    M(TAVRO_MSG_DISPLAY_SURFACE_DESTROY, kLkSurfaceDestroy),
    M(TAVRO_MSG_DISPLAY_STREAM_DATA_SIZED, kLkStreamDataSized),
    M(TAVRO_MSG_DISPLAY_MONITORS_CONFIG, kLkMonitorsConfig),
    M(TAVRO_MSG_DISPLAY_DRAW_COMPOSITE, kLkTavroMsgDisplayDrawComposite),
    M(TAVRO_MSG_DISPLAY_STREAM_ACTIVATE_REPORT, kLkActivateReport),
    M(TAVRO_MSG_DISPLAY_GL_SCANOUT_UNIX, kLkGlScanout),
    M(TAVRO_MSG_DISPLAY_GL_DRAW, kLkGlDraw),
    M(TAVRO_MSG_DISPLAY_DRAW_COPY_EXTENDED, kLkTavroMsgDisplayDrawCopy),
};
#undef M

} // namespace

// The one function of this unit visible outside it. The entries and the layouts they point to have
// static storage, so they stay valid for the whole run of the program.
MsgTable display_messages()
{
    return table(kDisplay);
}

} // namespace tavro::proto
