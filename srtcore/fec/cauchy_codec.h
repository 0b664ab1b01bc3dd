// Systematic Cauchy erasure code over GF(2^8) in bit-sliced form: k data
// blocks give m recovery blocks, and any k of the k + m blocks give back the
// data. Both ends of a connection must use this exact code.
//
// Blocks of one call all have the same size (a multiple of 8 whenever a
// second recovery block is involved). Rows number the blocks of a group:
// 0..k-1 are the data blocks, k + j is recovery block j.
#pragma once

#include <cstdint>

struct CauchyBlock {
    uint8_t *data;  // the block's bytes; decode overwrites recovery blocks
    uint8_t row;    // row of the block; decode sets it for every rebuilt block
};

// Builds the process-wide tables (version must be 2). Returns 0, or -1 for
// another version. Call it at start-up, before encoding or decoding.
int cauchy_codec_init(int version);

// Computes the m recovery blocks, laid out one after another in recovery,
// from the k data blocks. Returns 0, or -1 on bad arguments.
int cauchy_codec_encode(int k, int m, const uint8_t *const *data, uint8_t *recovery, int size);

// Rebuilds the missing data blocks from exactly k records with distinct rows
// below k + m: each recovery record used is overwritten with a missing data
// block and its row updated. Returns 0, or -1 on bad arguments (then nothing
// is changed).
int cauchy_codec_decode(int k, int m, CauchyBlock *blocks, int size);
