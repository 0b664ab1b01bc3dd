/*
 * Loads the zstd dictionary from disk once per process and shares it with every caller. The path
 * comes from the environment or else from the build's default. A file that cannot be read gives an
 * empty vector, which callers have to check for.
 */
#include "zstd-dictionary.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zdict.h>

#include <mutex>

#include "bbdec-log.h"

#ifndef BBDEC_ZSTD_DICT_PATH
// A build can define its own path; this one applies otherwise.
#define BBDEC_ZSTD_DICT_PATH "/usr/local/share/tavro/bbdec-zstd.dict"
#endif

namespace bbdec {

namespace {

/* A dictionary of a few MiB at most; anything larger is not ours. */
constexpr off_t kMaxDictFile = 16 * 1024 * 1024;

std::vector<uint8_t> read_dictionary(const std::string &path)
{
    std::vector<uint8_t> dict;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        BBDEC_LOG_ERROR("zstd dictionary[%s] cannot be opened", path.c_str());
        return dict;
    }
    struct stat st;
    // Testing the type and size before the resize bounds the allocation to 16 MiB and keeps out
    // directories, devices and empty files.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxDictFile) {
        BBDEC_LOG_ERROR("zstd dictionary[%s] is not a usable file", path.c_str());
        close(fd);
        return dict;
    }
    dict.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // read() may return less than asked. An error or an early end of file leaves done short, and
    // the partial content is discarded below.
    while (done < dict.size()) {
        ssize_t n = read(fd, dict.data() + done, dict.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != dict.size()) {
        BBDEC_LOG_ERROR("zstd dictionary[%s] could not be read", path.c_str());
        dict.clear();
        return dict;
    }
    unsigned id = ZDICT_getDictID(dict.data(), dict.size());
    // A different id or size is only logged; the dictionary is still returned and used.
    if (id != kZstdDictId || dict.size() != kZstdDictSize) {
        BBDEC_LOG_WARNING("zstd dictionary[%s] id[%u] size[%u] differs from id[%u] size[%u]", path.c_str(), id,
                          static_cast<unsigned>(dict.size()), kZstdDictId, static_cast<unsigned>(kZstdDictSize));
    }
    return dict;
}

} // namespace

std::string zstd_dictionary_path()
{
    const char *env = getenv(kZstdDictEnv);
    // An empty variable counts as unset.
    return (env != nullptr && *env != '\0') ? env : BBDEC_ZSTD_DICT_PATH;
}

const std::vector<uint8_t> &zstd_dictionary()
{
    static std::once_flag once;
    static std::vector<uint8_t> dict;
    // Concurrent first callers wait for the one load. Its result is final, a failed load included,
    // so later changes to the variable or the file have no effect.
    std::call_once(once, [] { dict = read_dictionary(zstd_dictionary_path()); });
    return dict;
}

} // namespace bbdec
