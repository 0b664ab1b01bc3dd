/* Operating-system helpers: processors, thread ids, guest detection, clocks
 * and plain file writing. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "tavro-platform.h"

int tavro_platform_get_cpu_info(TavroCpuInfo *record)
{
    if (record == nullptr) {
        return -1;
    }
    record->cpu_count = (int)sysconf(_SC_NPROCESSORS_ONLN);
    record->arch = 1;
    return 0;
}

int tavro_platform_gettid(void)
{
    // Zero marks a thread that has not asked yet; Linux thread ids are positive, so the system
    // call runs once per thread.
    static thread_local int tid = 0;
    if (tid == 0) {
        tid = (int)syscall(SYS_gettid);
    }
    return tid;
}

gboolean tavro_platform_detect_port_device(void)
{
    gboolean found = g_file_test("/dev/virtio-ports", G_FILE_TEST_EXISTS);
    g_log(nullptr, G_LOG_LEVEL_INFO,
          found ? "%s check /dev/virtio-ports exist" : "%s check /dev/virtio-ports no exist",
          "tavro_platform_detect_port_device");
    return found;
}

// Writes 6 bytes including the terminator; the caller's buffer must have room for them.
int tavro_platform_os_name(char *buffer)
{
    memcpy(buffer, "Linux", sizeof("Linux"));
    return 0;
}

void tavro_platform_trigger_crash(void)
{
    // _exit skips atexit handlers and stdio flushing, so log lines still queued are not drained
    // here.
    _exit(134);
}

void tavro_platform_detach_session(void)
{
    // Closing 0, 1 and 2 first lets open() return 0 and the two dup() calls fill 1 and 2.
    close(0);
    close(1);
    close(2);
    setsid();
    int fd = open("/dev/null", O_RDWR); /* the lowest free number: 0 */
    if (fd == 0) {
        (void)!dup(fd);
        (void)!dup(fd);
    }
}

size_t tavro_strnlen(const char *text, size_t n)
{
    return strnlen(text, n);
}

uint64_t tavro_platform_get_time_ms(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds are reduced modulo 1000000, so the value restarts about every 11.6 days and is no
    // full timestamp. 1700000123 s and 456789 us give 123456. It follows the wall clock and can
    // also step back.
    return (uint64_t)(tv.tv_sec % 1000000) * 1000 + (uint64_t)tv.tv_usec / 1000;
}

uint32_t tavro_platform_next_sequence(void)
{
    static std::atomic<uint32_t> sequence{0};
    // The first caller gets 0, and concurrent callers get distinct numbers until the counter wraps
    // after 2^32 calls.
    return sequence.fetch_add(1);
}

FILE *tavro_platform_file_open(const char *path)
{
    // An existing file is truncated. The result is null on failure, which the write and close
    // helpers accept.
    return fopen(path, "wb");
}

size_t tavro_platform_file_write(FILE *file, const void *data, size_t length)
{
    if (file == nullptr || data == nullptr) {
        return 0;
    }
    // With an element size of 1 the result counts bytes; less than length means a write error.
    return fwrite(data, 1, length, file);
}

void tavro_platform_file_close(FILE *file)
{
    if (file != nullptr) {
        fclose(file);
    }
}
