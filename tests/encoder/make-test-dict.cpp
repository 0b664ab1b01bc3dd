/* Writes the tests' zstd dictionary: tavro_make_test_dict <file> */
#include <stdio.h>

#include <exception>
#include <fstream>

#include "test-dictionary.h"

// Exit status 2 means wrong usage and 1 a failure to make or write the dictionary, so a build step
// can stop on either.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <dictionary file>\n", argv[0]);
        return 2;
    }
    try {
        auto dict = tavro::testenc::make_dictionary();
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(dict.data()), static_cast<std::streamsize>(dict.size()));
        // A stream that failed to open stays failed, so this covers a bad path too.
        if (!out) {
            fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "dictionary: %s\n", e.what());
        return 1;
    }
    return 0;
}
