/*
 * Gives tests the path and content of one dictionary file and points the decoder at that file
 * through the environment, so that both sides use the same bytes.
 */
#include "test-dictionary.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#ifndef TAVRO_TEST_ZSTD_DICT
#error "TAVRO_TEST_ZSTD_DICT must name the dictionary file written by the build"
#endif

namespace tavro::testenc {

const std::string &test_dictionary_path()
{
    static const std::string path = TAVRO_TEST_ZSTD_DICT;
    return path;
}

const std::vector<uint8_t> &test_dictionary()
{
    // Read once and then shared; if the open throws, the static stays unset and the next call
    // tries again.
    static const std::vector<uint8_t> dict = [] {
        std::ifstream in(test_dictionary_path(), std::ios::binary);
        if (!in) {
            throw std::runtime_error("test dictionary missing: " + test_dictionary_path());
        }
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return dict;
}

void use_test_dictionary()
{
    setenv("TAVRO_BBDEC_ZSTD_DICT", test_dictionary_path().c_str(), 1);
}

} // namespace tavro::testenc
