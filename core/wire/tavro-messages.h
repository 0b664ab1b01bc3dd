/* Parsed forms of the server messages.
 *
 * A parser turns one message body into one heap block that starts with the
 * structure below; arrays and pointed-to structures follow inside the same
 * block. Pixel data, audio data, cursor shapes and compressed virtual-channel
 * data point into the received body, which must outlive the parsed form.
 * Texts copied out of fixed-size wire fields carry one extra byte that is
 * always zero; data copied through a wire pointer is followed by a zero byte
 * that its size does not count. */
#pragma once

#include <stdint.h>

#include "tavro-mem.h"
#include "tavro-protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Base messages */

typedef struct TavroMsgMigrate {
    uint32_t flags;
} TavroMsgMigrate;

typedef struct TavroMsgSetAck {
    uint32_t generation;
    uint32_t window;
} TavroMsgSetAck;

/* The 8-byte timestamp is aligned in memory, so on common 64-bit ABIs it sits at offset 8 and not
   right behind the 4-byte id. Fill the structure member by member; data_len is the size of data. */
typedef struct TavroMsgPing {
    uint32_t id;
    uint64_t timestamp;
    uint8_t *data;
    uint32_t data_len;
} TavroMsgPing;

/* The members hold 1 + 1 + 8 = 10 bytes, but alignment makes an element 16 bytes on common 64-bit
   ABIs. Index wait_list by element and do not step through it by 10. */
typedef struct TavroWaitForChannel {
    uint8_t channel_type;
    uint8_t channel_id;
    uint64_t message_serial;
} TavroWaitForChannel;

/* wait_list has wait_count elements, at most 255 because the count is one byte. sizeof leaves the
   flexible array out, so a copy needs sizeof plus the size of the elements. */
typedef struct TavroMsgWaitForChannels {
    uint8_t wait_count;
    TavroWaitForChannel wait_list[];
} TavroMsgWaitForChannels;

typedef struct TavroMsgDisconnect {
    uint64_t time_stamp;
    uint32_t reason;
} TavroMsgDisconnect;

typedef struct TavroMsgNotify {
    uint64_t time_stamp;
    uint32_t severity;
    uint32_t visibility;
    uint32_t what;
    /* Size of message in bytes. Bound reads by this value instead of looking for a zero byte. */
    uint32_t message_len;
    uint8_t message[];
} TavroMsgNotify;

/* Main channel */

typedef struct TavroMigrationDstInfo {
    /* Both migration-begin messages embed this record and message 111 is an alias of it, so a
       member added here reaches all three. Code shared between them has to test host_data before
       use. */
    uint16_t port;
    uint16_t sport;
    uint32_t host_size;
    uint8_t *host_data;
    uint32_t cert_subject_size;
    uint8_t *cert_subject_data;
} TavroMigrationDstInfo;

typedef struct TavroMsgMainMigrationBegin {
    TavroMigrationDstInfo dst_info;
} TavroMsgMainMigrationBegin;

/* dst_info comes first, as in TavroMsgMainMigrationBegin, so one routine can take a pointer to it
   from either message. */
typedef struct TavroMsgMainMigrateBeginSeamless {
    TavroMigrationDstInfo dst_info;
    uint32_t src_mig_version;
} TavroMsgMainMigrateBeginSeamless;

/* 111: the same record, whose host may be absent */
typedef TavroMigrationDstInfo TavroMsgMainMigrationSwitchHost;

typedef struct TavroMsgMainInit {
    uint32_t session_id;
    uint32_t display_channels_hint;
    uint32_t supported_mouse_modes;
    uint32_t current_mouse_mode;
    uint32_t agent_connected;
    uint32_t agent_tokens;
    uint32_t multi_media_time;
    uint32_t ram_hint;
} TavroMsgMainInit;

typedef struct TavroChannelId {
    uint8_t type;
    uint8_t id;
} TavroChannelId;

typedef struct TavroMsgChannels {
    /* Number of 2-byte elements in channels: 5 channels take 10 bytes after this count. */
    uint32_t num_of_channels;
    TavroChannelId channels[];
} TavroMsgChannels;

/* The modes are widened to 32 bits in memory, but their values stay within 0 to 65535. */
typedef struct TavroMsgMainMouseMode {
    uint32_t supported_modes; /* uint16 on the wire */
    uint32_t current_mode;    /* uint16 on the wire */
} TavroMsgMainMouseMode;

typedef struct TavroMsgMainMultiMediaTime {
    uint32_t time;
} TavroMsgMainMultiMediaTime;

typedef struct TavroMsgMainAgentDisconnect {
    uint32_t error_code;
} TavroMsgMainAgentDisconnect;

/* 110 TAVRO_MSG_MAIN_AGENT_TOKEN and 115 TAVRO_MSG_MAIN_AGENT_CONNECTED_TOKENS */
typedef struct TavroMsgMainAgentTokens {
    uint32_t num_tokens;
} TavroMsgMainAgentTokens;

/* 113 name; 121, 128 to 131 and 138 texts: length, then the bytes (no terminator) */
typedef struct TavroMsgMainName {
    /* Pass this length along with name; string functions that search for a zero byte would run
       past the text. */
    uint32_t name_len;
    uint8_t name[];
} TavroMsgMainName;

typedef struct TavroMsgMainText {
    /* The structure does not record which of the messages sharing it was received, so the message
       number has to be kept beside it. */
    uint32_t len;
    uint8_t data[];
} TavroMsgMainText;

typedef struct TavroMsgMainUuid {
    uint8_t uuid[16];
} TavroMsgMainUuid;

typedef struct TavroMsgMainClientOffline {
    /* 17 bytes: a text that fills all 16 wire bytes still ends with the zero at index 16. */
    char address[16 + 1];
} TavroMsgMainClientOffline;

typedef struct TavroMsgMainServerVersion {
    /* 33 bytes by the same rule: 32 from the wire, then the zero at index 32. */
    char version[32 + 1];
} TavroMsgMainServerVersion;

typedef struct TavroMsgMainReserved125 {
    uint32_t value1;
    uint32_t value2;
} TavroMsgMainReserved125;

typedef struct TavroMsgMainServer2ClientCustom {
    uint32_t size;
    uint8_t *data;
} TavroMsgMainServer2ClientCustom;

typedef struct TavroMsgMainChannelRedirInfo {
    uint8_t channel_type;
    uint8_t channel_id;
    uint32_t virtual_bus;
    uint32_t virtual_port;
} TavroMsgMainChannelRedirInfo;

typedef struct TavroMsgMainVersionNegotiate {
    uint32_t major;
    uint32_t minor;
    uint32_t micro;
    uint32_t reserved;
    uint32_t codec;
} TavroMsgMainVersionNegotiate;

typedef struct TavroMsgMainReasonNotice {
    uint8_t reason;
} TavroMsgMainReasonNotice;

typedef struct TavroMsgMainBbencInitParam {
    uint32_t init_param;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
} TavroMsgMainBbencInitParam;

typedef struct TavroMsgMainClientLoginInfoRes {
    uint32_t result;
} TavroMsgMainClientLoginInfoRes;

typedef struct TavroMsgMainClientDebugOpts {
    uint32_t option1;
    uint32_t option2;
    uint32_t option3;
    uint32_t option4;
    uint32_t size;
    uint8_t *data; /* always zero-terminated after size bytes */
} TavroMsgMainClientDebugOpts;

/* Display wire structures */

typedef struct TavroPoint {
    int32_t x;
    int32_t y;
} TavroPoint;

/* Signed 16-bit form, used for the origins of TavroComposite and for cursor positions. It is half
   the size of TavroPoint, so the two need separate parse steps. */
typedef struct TavroPoint16 {
    int16_t x;
    int16_t y;
} TavroPoint16;

/* Must keep the same members, widths and order as TavroPoint: the display parser fills path points
   with the steps written for TavroPoint. */
typedef struct TavroPointFix {
    int32_t x;
    int32_t y;
} TavroPointFix;

/* top, left, bottom, right on the wire */
typedef struct TavroRect {
    /* Memory order differs from wire order, so the 16 bytes cannot be copied as one piece. Wire
       values 1, 2, 3, 4 mean top 1, left 2, bottom 3, right 4 and are stored here as 2, 1, 4, 3. */
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} TavroRect;

/* Six raw 32-bit words, 24 bytes on the wire, kept as unsigned values without any conversion. */
typedef struct TavroTransform {
    uint32_t t00;
    uint32_t t01;
    uint32_t t02;
    uint32_t t10;
    uint32_t t11;
    uint32_t t12;
} TavroTransform;

typedef struct TavroClipRects {
    uint32_t num_rects;
    TavroRect rects[];
} TavroClipRects;

/* The display parser fills rects only when type is TAVRO_CLIP_TYPE_RECTS, so test type before
   following the pointer. */
typedef struct TavroClip {
    uint8_t type;
    TavroClipRects *rects;
} TavroClip;

/* First member of every drawing message and of TavroMsgDisplayCopyBits. A pointer to one of those
   can therefore be read as a pointer to this structure, which holds as long as base stays first. */
typedef struct TavroDisplayBase {
    uint32_t surface_id;
    TavroRect box;
    TavroClip clip;
} TavroDisplayBase;

/* ents has num_ents elements, up to 65535. On the wire they start after 8 + 2 = 10 bytes; in
   memory two bytes of padding move them to offset 12. */
typedef struct TavroPalette {
    uint64_t unique;
    uint16_t num_ents;
    uint32_t ents[];
} TavroPalette;

/* Takes 8 + 1 + 1 + 4 + 4 = 18 bytes on the wire, but 24 in memory where 64-bit integers are
   aligned to 8. */
typedef struct TavroImageDescriptor {
    uint64_t id;
    uint8_t type;
    uint8_t flags;
    uint32_t width;
    uint32_t height;
} TavroImageDescriptor;

/* There is no data size member: the parser takes stride times y as the number of data bytes. Bit
   TAVRO_BITMAP_FLAGS_PAL_FROM_CACHE in flags tells which of palette and palette_id was filled. */
typedef struct TavroBitmap {
    uint8_t format;
    uint8_t flags;
    uint32_t x;
    uint32_t y;
    uint32_t stride;
    TavroPalette *palette; /* set when the palette is not taken from the cache */
    uint64_t palette_id;   /* set when it is */
    TavroChunks *data;
} TavroBitmap;

/* Images whose body is a data size and the data. */
typedef struct TavroQUICData {
    /* Byte count of data. The aliases below and ext110 are filled by the same parse steps, so a
       change to this structure changes all of those image types. */
    uint32_t data_size;
    TavroChunks *data;
} TavroQUICData;
typedef TavroQUICData TavroLZRGBData;
typedef TavroQUICData TavroJPEGData;
typedef TavroQUICData TavroLZ4Data;
typedef TavroQUICData TavroBBEncData;

/* flags chooses between palette and palette_id as in TavroBitmap. Here the size of data comes from
   data_size and is not computed from the image dimensions. */
typedef struct TavroLZPLTData {
    uint8_t flags;
    uint32_t data_size;
    TavroPalette *palette;
    uint64_t palette_id;
    TavroChunks *data;
} TavroLZPLTData;

/* data_size gives the size of data. glz_data_size is a separate value that the parser only stores. */
typedef struct TavroZlibGlzRGBData {
    uint32_t glz_data_size;
    uint32_t data_size;
    TavroChunks *data;
} TavroZlibGlzRGBData;

/* data covers data_size bytes. jpeg_size is stored beside it and plays no part in sizing the
   chunk. */
typedef struct TavroJPEGAlphaData {
    uint8_t flags;
    uint32_t jpeg_size;
    uint32_t data_size;
    TavroChunks *data;
} TavroJPEGAlphaData;

typedef struct TavroSurfaceId {
    uint32_t surface_id;
} TavroSurfaceId;

/* descriptor.type tells which member of u is valid; reading another one would reinterpret its
   bytes. Several types share a structure, for example quic and ext110, or zlib_glz and ext111. A
   type without a body in the parser's table leaves u unfilled. */
typedef struct TavroImage {
    TavroImageDescriptor descriptor;
    union {
        TavroBitmap bitmap;
        TavroQUICData quic;
        TavroLZPLTData lz_plt;
        TavroLZRGBData lz_rgb;
        TavroLZRGBData glz_rgb;
        TavroSurfaceId surface;
        TavroJPEGData jpeg;
        TavroZlibGlzRGBData zlib_glz;
        TavroJPEGAlphaData jpeg_alpha;
        TavroLZ4Data lz4;
        TavroQUICData ext110;
        TavroZlibGlzRGBData ext111;
        TavroBBEncData bbenc_data;
    } u;
} TavroImage;

typedef struct TavroPattern {
    TavroImage *pat;
    TavroPoint pos;
} TavroPattern;

/* type selects the union member: color for TAVRO_BRUSH_TYPE_SOLID, pattern for
   TAVRO_BRUSH_TYPE_PATTERN. For other types the parser reads nothing into u. */
typedef struct TavroBrush {
    uint8_t type;
    union {
        uint32_t color;
        TavroPattern pattern;
    } u;
} TavroBrush;

/* The parser does not mark the image pointer as required, so test bitmap before use. flags and pos
   are read in either case. */
typedef struct TavroQMask {
    uint8_t flags;
    TavroPoint pos;
    TavroImage *bitmap;
} TavroQMask;

/* style_nseg and style are filled only when flags has TAVRO_LINE_FLAGS_STYLED set. */
typedef struct TavroLineAttr {
    uint8_t flags;
    uint8_t style_nseg;
    /* Has style_nseg elements. With 4 fraction bits a stored 24 means 24 / 16 = 1.5. */
    uint32_t *style; /* fixed point, 4 fraction bits */
} TavroLineAttr;

/* The size depends on count, so segments cannot form a plain array; TavroPath holds pointers to
   them instead. */
typedef struct TavroPathSeg {
    uint8_t flags;
    uint32_t count;
    TavroPointFix points[];
} TavroPathSeg;

/* segments has num_segments pointers, each leading to a separate TavroPathSeg in the same block.
   Freeing a segment on its own would be wrong. */
typedef struct TavroPath {
    uint32_t num_segments;
    TavroPathSeg *segments[];
} TavroPath;

/* The size of data is not stored. It follows from width, height and the glyph depth, and the depth
   is known only from the flags of the TavroString that holds the glyph. */
typedef struct TavroRasterGlyph {
    TavroPoint render_pos;
    TavroPoint glyph_origin;
    uint16_t width;
    uint16_t height;
    uint8_t data[];
} TavroRasterGlyph;

/* A string whose flags name no glyph depth keeps its length with every glyph
 * pointer null. */
typedef struct TavroString {
    /* Number of entries in glyphs. Test an entry for null before following it. */
    uint16_t length;
    uint8_t flags;
    TavroRasterGlyph *glyphs[];
} TavroString;

/* Display channel messages */

typedef struct TavroMsgDisplayMode {
    uint32_t x_res;
    uint32_t y_res;
    uint32_t bits;
} TavroMsgDisplayMode;

typedef struct TavroMsgDisplayCopyBits {
    TavroDisplayBase base;
    TavroPoint src_pos;
} TavroMsgDisplayCopyBits;

/* 9 bytes on the wire, 16 in memory on common 64-bit ABIs because id is aligned to 8. */
typedef struct TavroResourceID {
    uint8_t type;
    uint64_t id;
} TavroResourceID;

typedef struct TavroMsgDisplayInvalList {
    uint16_t count;
    TavroResourceID resources[];
} TavroMsgDisplayInvalList;

/* 107 TAVRO_MSG_DISPLAY_INVAL_PALETTE and 107 TAVRO_MSG_CURSOR_INVAL_ONE */
typedef struct TavroMsgDisplayInvalOne {
    uint64_t id;
} TavroMsgDisplayInvalOne;

typedef struct TavroMsgDisplayStreamCreate {
    uint32_t surface_id;
    uint32_t id;
    uint32_t flags;      /* uint8 on the wire */
    uint32_t codec_type; /* uint8 on the wire */
    uint64_t stamp;
    uint32_t stream_width;
    uint32_t stream_height;
    uint32_t src_width;
    uint32_t src_height;
    TavroRect dest;
    TavroClip clip;
} TavroMsgDisplayStreamCreate;

typedef struct TavroStreamDataHeader {
    uint32_t id;
    uint32_t multi_media_time;
} TavroStreamDataHeader;

/* The data bytes lie inside the block, unlike image chunks, so they do not depend on the received
   body. */
typedef struct TavroMsgDisplayStreamData {
    TavroStreamDataHeader base;
    uint32_t data_size;
    uint8_t data[];
} TavroMsgDisplayStreamData;

/* Starts with the same base as TavroMsgDisplayStreamData, but data begins at offset 36 instead of
   12. Code that handles both may share the header, not the position of the data. */
typedef struct TavroMsgDisplayStreamDataSized {
    TavroStreamDataHeader base;
    uint32_t width;
    uint32_t height;
    TavroRect dest;
    uint32_t data_size;
    uint8_t data[];
} TavroMsgDisplayStreamDataSized;

typedef struct TavroMsgDisplayStreamClip {
    uint32_t id;
    TavroClip clip;
} TavroMsgDisplayStreamClip;

typedef struct TavroMsgDisplayStreamDestroy {
    uint32_t id;
} TavroMsgDisplayStreamDestroy;

typedef struct TavroMsgSurfaceCreate {
    uint32_t surface_id;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t flags;
} TavroMsgSurfaceCreate;

typedef struct TavroMsgSurfaceDestroy {
    uint32_t surface_id;
} TavroMsgSurfaceDestroy;

/* Seven 32-bit members, 28 bytes. The display parser states that wire size as a literal, so a new
   member needs a change there too. */
typedef struct TavroHead {
    uint32_t monitor_id;
    uint32_t surface_id;
    uint32_t width;
    uint32_t height;
    uint32_t x;
    uint32_t y;
    uint32_t flags;
} TavroHead;

/* heads has count elements. max_allowed is a separate value from the server and must not be used
   as the loop bound. */
typedef struct TavroMsgDisplayMonitorsConfig {
    uint16_t count;
    uint16_t max_allowed;
    TavroHead heads[];
} TavroMsgDisplayMonitorsConfig;

typedef struct TavroMsgDisplayStreamActivateReport {
    uint32_t stream_id;
    uint32_t unique_id;
    uint32_t max_window_size;
    uint32_t timeout_ms;
} TavroMsgDisplayStreamActivateReport;

typedef struct TavroMsgDisplayGlScanoutUnix {
    int drm_dma_buf_fd; /* always -1: no descriptor travels with the message */
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t drm_fourcc_format;
    uint32_t flags;
} TavroMsgDisplayGlScanoutUnix;

typedef struct TavroMsgDisplayGlDraw {
    uint32_t x;
    uint32_t y;
    uint32_t w;
    uint32_t h;
} TavroMsgDisplayGlDraw;

typedef struct TavroFill {
    TavroBrush brush;
    uint16_t rop_descriptor;
    TavroQMask mask;
} TavroFill;

/* Both an image and a brush: src_bitmap is not marked as required by the parser and may be null,
   while brush is stored in place. */
typedef struct TavroOpaque {
    TavroImage *src_bitmap;
    TavroRect src_area;
    TavroBrush brush;
    uint16_t rop_descriptor;
    uint8_t scale_mode;
    TavroQMask mask;
} TavroOpaque;

/* 304 copy, 305 blend and 322 copy-extended */
typedef struct TavroCopy {
    TavroImage *src_bitmap;
    TavroRect src_area;
    uint16_t rop_descriptor;
    uint8_t scale_mode;
    TavroQMask mask;
} TavroCopy;
/* The alias lets the parser use the layout of the copy command for blend. If blend ever needs its
   own members, it also needs its own parse steps. */
typedef TavroCopy TavroBlend;

typedef struct TavroBlackness {
    TavroQMask mask;
} TavroBlackness;
typedef TavroBlackness TavroWhiteness;
typedef TavroBlackness TavroInvers;

/* rop3 is a single byte, unlike the 16-bit rop_descriptor of the fill, opaque and copy parts. */
typedef struct TavroRop3 {
    TavroImage *src_bitmap;
    TavroRect src_area;
    TavroBrush brush;
    uint8_t rop3;
    uint8_t scale_mode;
    TavroQMask mask;
} TavroRop3;

/* The parser marks path as required, and the line style inside attr depends on attr.flags. */
typedef struct TavroStroke {
    TavroPath *path;
    TavroLineAttr attr;
    TavroBrush brush;
    uint16_t fore_mode;
    uint16_t back_mode;
} TavroStroke;

/* str is marked as required. The two brushes are independent, so each has its own type to check. */
typedef struct TavroText {
    TavroString *str;
    TavroRect back_area;
    TavroBrush fore_brush;
    TavroBrush back_brush;
    uint16_t fore_mode;
    uint16_t back_mode;
} TavroText;

typedef struct TavroTransparent {
    TavroImage *src_bitmap;
    TavroRect src_area;
    uint32_t src_color;
    uint32_t true_color;
} TavroTransparent;

typedef struct TavroAlphaBlend {
    uint8_t alpha_flags;
    uint8_t alpha;
    TavroImage *src_bitmap;
    TavroRect src_area;
} TavroAlphaBlend;

/* Absent parts (mask image, transforms) are null or zero. */
typedef struct TavroComposite {
    uint32_t flags;
    TavroImage *src_bitmap;
    TavroImage *mask_bitmap;
    TavroTransform src_transform;
    TavroTransform mask_transform;
    TavroPoint16 src_origin;
    TavroPoint16 mask_origin;
} TavroComposite;

/* Defines a message as the common base followed by the command's part. The parser takes offsets of
   members named base and data, so both names are part of the contract. */
#define TAVRO_DRAW_MSG(Name, Data)                                                        \
    typedef struct Name {                                                                 \
        TavroDisplayBase base;                                                            \
        Data data;                                                                        \
    } Name
TAVRO_DRAW_MSG(TavroMsgDisplayDrawFill, TavroFill);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawOpaque, TavroOpaque);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawCopy, TavroCopy);
/* A distinct type from TavroMsgDisplayDrawCopy, yet parsed with its layout. That works because
   TavroBlend is TavroCopy and so the offsets agree. */
TAVRO_DRAW_MSG(TavroMsgDisplayDrawBlend, TavroBlend);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawBlackness, TavroBlackness);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawWhiteness, TavroWhiteness);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawInvers, TavroInvers);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawRop3, TavroRop3);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawStroke, TavroStroke);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawText, TavroText);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawTransparent, TavroTransparent);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawAlphaBlend, TavroAlphaBlend);
TAVRO_DRAW_MSG(TavroMsgDisplayDrawComposite, TavroComposite);
#undef TAVRO_DRAW_MSG
typedef TavroMsgDisplayDrawCopy TavroMsgDisplayDrawCopyExtended;

/* Inputs channel: 101 and 102 */
typedef struct TavroMsgInputsInit {
    uint32_t keyboard_modifiers; /* uint16 on the wire */
} TavroMsgInputsInit;
typedef TavroMsgInputsInit TavroMsgInputsKeyModifiers;

/* Cursor channel */

typedef struct TavroCursorHeader {
    uint64_t unique;
    uint8_t type;
    uint16_t width;
    uint16_t height;
    uint16_t hot_spot_x;
    uint16_t hot_spot_y;
} TavroCursorHeader;

/* With flag bit 0 set there is no shape, so header says nothing about the cursor. data does not
   belong to the block and becomes invalid with the received body. */
typedef struct TavroCursor {
    uint16_t flags;
    TavroCursorHeader header; /* zero when flag bit 0 (no shape) is set */
    uint32_t data_size;
    uint8_t *data; /* points into the received body */
} TavroCursor;

typedef struct TavroMsgCursorInit {
    TavroPoint16 position;
    uint16_t trail_length;
    uint16_t trail_frequency;
    uint8_t visible;
    TavroCursor cursor;
} TavroMsgCursorInit;

typedef struct TavroMsgCursorSet {
    TavroPoint16 position;
    uint8_t visible;
    TavroCursor cursor;
} TavroMsgCursorSet;

typedef struct TavroMsgCursorMove {
    TavroPoint16 position;
} TavroMsgCursorMove;

typedef struct TavroMsgCursorTrail {
    uint16_t length;
    uint16_t frequency;
} TavroMsgCursorTrail;

/* Playback and record channels */

typedef struct TavroMsgPlaybackPacket {
    /* time is stored ahead of the packet data, whose lifetime is that of the received body and not
       of this block. */
    uint32_t time;
    uint8_t *data; /* points into the received body */
    uint32_t data_size;
} TavroMsgPlaybackPacket;

typedef struct TavroMsgPlaybackMode {
    uint32_t time;
    uint16_t mode;
    uint8_t *data; /* points into the received body */
    uint32_t data_size;
} TavroMsgPlaybackMode;

typedef struct TavroMsgPlaybackStart {
    uint32_t channels;
    uint32_t format; /* uint16 on the wire */
    uint32_t frequency;
    uint32_t time;
} TavroMsgPlaybackStart;

/* volume has one 16-bit element per channel, at most 255, and starts at offset 2 because of its
   alignment. */
typedef struct TavroMsgAudioVolume {
    uint8_t nchannels;
    uint16_t volume[];
} TavroMsgAudioVolume;

typedef struct TavroMsgAudioMute {
    uint8_t mute;
} TavroMsgAudioMute;

typedef struct TavroMsgPlaybackLatency {
    uint32_t latency_ms;
} TavroMsgPlaybackLatency;

typedef struct TavroMsgRecordStart {
    uint32_t channels;
    uint32_t format; /* uint16 on the wire */
    uint32_t frequency;
} TavroMsgRecordStart;

/* Tunnel channel */

typedef struct TavroMsgTunnelInit {
    uint16_t max_num_of_sockets;
    uint32_t max_socket_data_size;
} TavroMsgTunnelInit;

/* Check virtual_ip_type before reading virtual_ip. */
typedef struct TavroMsgTunnelServiceIpMap {
    uint32_t service_id;
    uint16_t virtual_ip_type;
    uint8_t virtual_ip[4]; /* only for type 1 (IPv4) */
} TavroMsgTunnelServiceIpMap;

typedef struct TavroMsgTunnelSocketOpen {
    uint16_t connection_id;
    uint32_t service_id;
    uint32_t tokens;
} TavroMsgTunnelSocketOpen;

/* 104 fin, 105 close and 107 closed-ack */
typedef struct TavroMsgTunnelSocketClose {
    uint16_t connection_id;
} TavroMsgTunnelSocketClose;

/* No member gives the length of data, so code that passes this structure on has to carry the
   length separately. */
typedef struct TavroMsgTunnelSocketData {
    uint16_t connection_id;
    uint8_t data[];
} TavroMsgTunnelSocketData;

typedef struct TavroMsgTunnelSocketTokens {
    uint16_t connection_id;
    uint32_t num_tokens;
} TavroMsgTunnelSocketTokens;

/* Virtual channels */

typedef struct TavroMsgCompressedData {
    /* Type 0 leaves uncompressed_size at 0; do not take that as an empty message, since
       compressed_size still gives the number of bytes. */
    uint8_t type;
    uint32_t uncompressed_size; /* 0 for type 0 */
    uint32_t compressed_size;
    uint8_t *compressed_data; /* points into the received body */
} TavroMsgCompressedData;

typedef struct TavroMsgPortInit {
    uint32_t name_size;
    uint8_t *name; /* always zero-terminated after name_size bytes */
    uint8_t opened;
} TavroMsgPortInit;

typedef struct TavroMsgPortEvent {
    uint8_t event;
} TavroMsgPortEvent;

/* Parser entry 14 */
typedef struct TavroMsgChannel14Address {
    /* The array after address has no count in this structure. Alignment puts address at offset 4
       and data at offset 8. */
    uint16_t family;
    uint32_t address;
    uint8_t data[];
} TavroMsgChannel14Address;

#ifdef __cplusplus
}
#endif
