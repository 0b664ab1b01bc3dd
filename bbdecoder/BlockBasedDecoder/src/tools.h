/* Developer aids of the block decoder: marker files that switch debug dumps
 * on, the bitmap dump of decoded pictures and the dumps of picture payloads.
 *
 * Markers and dump directories live under /tmp. Only markers owned by the
 * running user count; dump directories are created 0700, must belong to the
 * user and be reachable without symlinks, and files in them are opened
 * without following symlinks. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace bbdec {

class Image;

/* Marker and dump locations are relative to this root ("/tmp"). Tests point
 * it elsewhere; not meant to change while decoders run. */
void debug_set_root(const char *root);
std::string debug_root();

/* A marker file ("dec_bmpflag", "dec_glzflag", "fre_flag") under the root. */
bool debug_marker_present(const char *name);

/* "/tmp/dec_bmp/[id][w][h]-pic.bmp" when "/tmp/dec_bmpflag" is present */
void dump_picture_bmp(int dc_id, const Image &img, uint32_t pic_id);

/* "/tmp/dec_outglz/[w][h]-pic.glz" and ".data" when "/tmp/dec_glzflag" is present */
void dump_picture_payload(uint32_t width, uint32_t height, uint32_t pic_id, const uint8_t *payload,
                          size_t payload_size, const uint8_t *data, size_t data_size);

/* The Windows bitmap the dump writes (exposed for tests). */
std::string make_bmp(const Image &img);

} // namespace bbdec
