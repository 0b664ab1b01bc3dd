/* JPEG decoder of the version-2 block decoder: scan data of one block
 * combined with a stored header whose frame size is patched, and complete
 * images for fuzzy blocks.
 *
 * The stored header's tables are the same for every block of a picture:
 * they are read once into the library whenever the header changes, and each
 * block reads only the rest (markers, frame and scan headers), which gives
 * the same decoding. A header that does not split that way (an unexpected
 * segment, the patched size outside the frame header) is read whole for
 * every block.
 *
 * A run of whole 32 x 32 blocks is decoded as one image: the blocks' scan
 * data one after the other with a restart marker between two blocks (which
 * starts each block's entropy coding afresh, as in a JPEG of its own), the
 * frame 32 pixels wide and 32 rows per block. The library then sets up once
 * per run, not once per block (its Huffman lookup tables, buffers and
 * modules), and hands out each block's decoded components; chroma
 * upsampling and colour conversion follow per block with the library's own
 * arithmetic (the fancy upsampling of a lone 32 x 32 image, edges repeated
 * at the block's borders), so every block gets the pixels that decoding it
 * alone gives. The single-block path takes a block whose data does not end
 * with the end-of-image marker, a block the library warns about in a run
 * (cut short, extra bytes, markers) or fails on, and every block when the
 * header or the output format is not one a run covers (a restart interval
 * of its own, another sampling, grey, RGB565, YCbCr). */
#pragma once

#include <vector>

#include "jpegdecoder.h"

namespace bbdec {

/* Jobs a decoding thread of the block decoder claims at once; whole blocks
 * among them make one run. */
constexpr size_t kJpegRunBlocks = 8;

/* Scan data of one whole 32 x 32 block and the slot its 32 packed rows go
 * to; optionally the place the block ends in (rows place_stride bytes
 * apart), which gets its pixels when it decodes (ok), its slot then
 * perhaps not. */
struct JpegBlockScan {
    const uint8_t *data;
    size_t size;
    uint8_t *dest;
    uint8_t *place = nullptr;
    size_t place_stride = 0;
};

/* Told, after each block of a run, the block's index and whether its rows
 * were written (as decode() answers). */
using JpegBlockDone = void (*)(void *user, size_t index, bool ok);

class JpegDecoder_v2 : public JpegDecoder {
public:
    JpegDecoder_v2(int d_format, int e_format, int number = -1);
    ~JpegDecoder_v2() override;

    int number() const { return number_; }
    size_t header_size() const { return header_.size(); }

    /* colour header of a chroma layout (RGB32 decoders only) */
    void get_jpeg_header(int layout);
    /* copies header_size() bytes of a stream's header record */
    void copy_header(const uint8_t *header);
    /* header patched to width x height, then the block's scan data */
    bool begin_decode_with_header(const uint8_t *data, size_t size, int width, int height);
    /* Decodes n whole 32 x 32 blocks in order, each into its slot, calling
     * done after each; the same pixels and answers as
     * begin_decode_with_header() and decode() block by block. */
    void decode_blocks(const JpegBlockScan *blocks, size_t n, JpegBlockDone done, void *user);
    /* complete image of a fuzzy block's residual */
    bool begin_decode_fuzzy_res(const uint8_t *data, size_t size, int *width, int *height);

    /* true when blocks read the stored header without its tables (after the
     * first block decoded since the header last changed) */
    bool reads_tables_once() const { return tables_loaded_; }
    /* blocks decoded so far as part of a run decoded as one image */
    size_t blocks_in_runs() const { return blocks_in_runs_; }

protected:
    /* Whole images of the colour layouts 1 x 1, 1 x 2, 2 x 1 and 2 x 2 into
     * 4-byte pixels go through their components: the library hands them
     * out, and the upsampling (the library's fancy upsamplers, the image's
     * first and last rows and columns repeated past its edges) and the
     * conversion follow here with the library's own arithmetic, so the
     * pixels are the ones its scanlines give. Only images whose data ends
     * with the end-of-image marker go this way: the library never runs out
     * of input in them, so no output row depends on how far it got. Such data
 * up to 64 KiB is decoded from a copy with zero bytes after it, which keep
 * the library on its quicker Huffman path to the end. */
    bool read_image(uint8_t *destination, size_t row_stride) override;

private:
    /* the image whose header was read goes through its components */
    bool components_fit() const;
    bool read_components(uint8_t *destination, size_t row_stride);
    /* header_.size() bytes at header equal header_ outside the frame size */
    bool same_but_size(const uint8_t *header) const;
    /* the header changed: split it again before the next block */
    void header_changed();
    /* splits header_ into tables_ and frame_ (empty when it does not split) */
    void split_header();
    /* header_ patched, then read: once its tables, and its frame for this
     * block, or all of it when it does not split */
    bool read_block_header(int width, int height);
    /* splits the header if needed and loads its tables once */
    void load_tables();
    /* true when a run can be decoded as one image: tables loaded, a colour
     * frame of a known layout without restart interval, an RGB output */
    bool runs_stack() const;
    /* decodes blocks first to end (each ending with the end-of-image
     * marker) as one image; the number of blocks handed to done from first
     * on (the next one goes on its own) */
    size_t decode_stacked(const JpegBlockScan *blocks, size_t first, size_t end, JpegBlockDone done, void *user);
    /* one block's components (stack_y_ etc.) to pixels at dest, rows
     * stride bytes apart */
    void convert_block(uint8_t *dest, size_t stride) const;

    int d_format_;
    int e_format_;
    int number_;
    std::vector<uint8_t> header_;
    size_t height_offset_;
    std::vector<uint8_t> tables_; /* start of image, the tables, end of image */
    std::vector<uint8_t> frame_;  /* start of image, the other segments through the scan header */
    size_t frame_height_offset_ = 0;
    bool split_ = false;          /* tables_ and frame_ are those of header_ */
    bool tables_loaded_ = false;  /* the library holds tables_ */
    size_t frame_sos_offset_ = 0; /* start of the scan header in frame_ */
    int stack_h_ = 0, stack_v_ = 0; /* component 1's sampling when frame_ can be stacked, else 0 */
    size_t blocks_in_runs_ = 0;
    std::vector<uint8_t> stack_;  /* a run's image: frame_, restart interval, the blocks' data */
    std::vector<uint8_t> tailed_;   /* a block's or image's data with zeros after it */
    bool ends_image_ = false;       /* the data read after the header ends with the end-of-image marker */
    std::vector<uint8_t> raw_;      /* three rows of iMCUs of a whole image's components */
    std::vector<int16_t> colsum_;   /* sums of a chroma row, or of both (Cb, Cr), ends repeated */
    std::vector<uint8_t> up_cb_, up_cr_; /* one output row of upsampled chroma */
    /* a block's decoded components, 32 samples a row */
    uint8_t stack_y_[32 * 32], stack_cb_[32 * 32], stack_cr_[32 * 32];
};

} // namespace bbdec
