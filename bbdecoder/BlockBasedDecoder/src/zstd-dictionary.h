/* The zstd dictionary shared with the block encoder.
 *
 * Its content belongs to the encoder's side, so it is not compiled in: it is
 * read once per process from a data file. The path is chosen at build time
 * (BBDEC_ZSTD_DICT_PATH) and can be overridden at run time with the
 * environment variable TAVRO_BBDEC_ZSTD_DICT. */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace bbdec {

constexpr uint32_t kZstdDictId = 1013585308u;
constexpr size_t kZstdDictSize = 112640;
constexpr const char *kZstdDictEnv = "TAVRO_BBDEC_ZSTD_DICT";

/* Path the dictionary is (or will be) loaded from. */
std::string zstd_dictionary_path();

/* The dictionary bytes; empty when the file is missing or unusable (each
 * failure is logged once). Loaded on first use, then kept for the process. */
const std::vector<uint8_t> &zstd_dictionary();

} // namespace bbdec
