/* The zstd dictionary of the tests. The real one belongs to the remote host;
 * tests make their own with the same identity and size. The build writes it
 * to a file (tavro_make_test_dict) that both the decoder, through
 * TAVRO_BBDEC_ZSTD_DICT, and the encoder read. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tavro::testenc {

constexpr uint32_t kDictId = 1013585308u;
constexpr size_t kDictSize = 112640;

/* A deterministic zstd dictionary of the given identity and size. */
std::vector<uint8_t> make_dictionary(uint32_t dict_id = kDictId, size_t size = kDictSize, uint32_t seed = 1);

/* The file written by the build, and its content. */
const std::string &test_dictionary_path();
const std::vector<uint8_t> &test_dictionary();

/* Points the decoder at the test dictionary; call before the first decoder
 * that uses zstd is created in the process. */
void use_test_dictionary();

} // namespace tavro::testenc
