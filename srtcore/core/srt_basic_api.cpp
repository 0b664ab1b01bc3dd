/*
 * Serves the plain calls for errors, version and logging. The error getters and the clearing call
 * work on the record that getThreadError() returns, while each logging setter holds the mutex of
 * the shared logConfig() as it writes, so settings made by several threads go in one after
 * another.
 */
#include "srt_basic_api.h"

#include <fstream>

#include "udt_error.h"

using srt::sync::ScopedLock;
using srt_logging::logConfig;

int srt_getlasterror(int* errno_loc)
{
    CUDTException& e = getThreadError();
    if (errno_loc)
        *errno_loc = e.sysErrorCode();
    return e.errorCode();
}

const char* srt_getlasterror_str()
{
    return getThreadError().what();
}

const char* srt_strerror(int code, int errnoval)
{
    // One record per thread: concurrent callers never overwrite each other.
    thread_local CUDTException record(0, 0, 0);
    // Splits the combined code into major and minor parts, so 5004 becomes 5 and 4. Use the
    // returned text before the same thread calls again, because that call replaces the record.
    record = CUDTException(code / 1000, code % 1000, errnoval);
    return record.what();
}

void srt_clearlasterror()
{
    getThreadError().clear();
}

int srt_getversion()
{
    return 0x010404;
}

void srt_setloglevel(int level)
{
    ScopedLock lock(logConfig().mutex);
    logConfig().max_level = level;
}

void srt_setlogarealevel(int area, int level)
{
    // The bounds protect the index into area_levels; any other area is ignored without an error.
    if (area < 0 || area > 63)
        return;
    ScopedLock lock(logConfig().mutex);
    logConfig().area_levels[area] = level;
}

void srt_addlogfa(int area)
{
    ScopedLock lock(logConfig().mutex);
    logConfig().enabled_fa.set(size_t(area), true);
}

void srt_dellogfa(int area)
{
    ScopedLock lock(logConfig().mutex);
    logConfig().enabled_fa.set(size_t(area), false);
}

void srt_resetlogfa(const int* areas, size_t count)
{
    ScopedLock lock(logConfig().mutex);
    // Clearing and setting share one lock. A count of 0 leaves every area disabled and never reads
    // areas.
    logConfig().enabled_fa.reset();
    for (size_t i = 0; i < count; ++i)
        logConfig().enabled_fa.set(size_t(areas[i]), true);
}

void srt_setloghandler(void* opaque, SRT_LOG_HANDLER_FN* handler)
{
    ScopedLock lock(logConfig().mutex);
    logConfig().loghandler_opaque = opaque;
    logConfig().loghandler_fn = handler;
}

void srt_setlogflags(int flags)
{
    ScopedLock lock(logConfig().mutex);
    logConfig().flags = flags;
}

void srt_setlogfile(const char* path)
{
    // Static, because log_stream keeps pointing at it after the return.
    static std::fstream file;
    ScopedLock lock(logConfig().mutex);
    // Once a file is open, later calls change nothing, even with another path. After a failed
    // open, a new call can try again.
    if (!path || file.is_open())
        return;
    file.open(path, std::ios::in | std::ios::out | std::ios::app);
    if (!file.is_open())
        return;
    logConfig().log_stream = &file;
    logConfig().max_level = srt_logging::LOG_ERR;
    logConfig().area_levels[1] = srt_logging::LOG_DEBUG;
    logConfig().area_levels[2] = srt_logging::LOG_DEBUG;
}
