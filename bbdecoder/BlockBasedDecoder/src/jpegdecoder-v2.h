/* JPEG decoder of the version-2 block decoder: scan data of one block
 * combined with a stored header whose frame size is patched, and complete
 * images for fuzzy blocks.
 *
 * The stored header's tables are the same for every block of a picture:
 * they are read once into the library whenever the header changes, and each
 * block reads only the rest (markers, frame and scan headers), which gives
 * the same decoding. A header that does not split that way (an unexpected
 * segment, the patched size outside the frame header) is read whole for
 * every block. */
#pragma once

#include <vector>

#include "jpegdecoder.h"

namespace bbdec {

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
    /* complete image of a fuzzy block's residual */
    bool begin_decode_fuzzy_res(const uint8_t *data, size_t size, int *width, int *height);

    /* true when blocks read the stored header without its tables (after the
     * first block decoded since the header last changed) */
    bool reads_tables_once() const { return tables_loaded_; }

private:
    /* header_.size() bytes at header equal header_ outside the frame size */
    bool same_but_size(const uint8_t *header) const;
    /* the header changed: split it again before the next block */
    void header_changed();
    /* splits header_ into tables_ and frame_ (empty when it does not split) */
    void split_header();
    /* header_ patched, then read: once its tables, and its frame for this
     * block, or all of it when it does not split */
    bool read_block_header(int width, int height);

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
};

} // namespace bbdec
