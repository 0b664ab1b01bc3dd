/* Start of the platform layer with the first connection, the stored
 * platform context and the small services other code calls. */
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "tavro-platform-internal.h"

static GRecMutex context_lock;
static TavroContext *platform_context;
/* The context that last switched the key hook on: its keys go there, not
 * to whichever context connected last. Once it is released keys go to the
 * platform context again. */
static TavroContext *key_hook_context;
static thread_local int context_depth;

static bool init_done;

TavroContext *tavro_platform_context_acquire(void)
{
    g_rec_mutex_lock(&context_lock);
    context_depth++;
    return platform_context;
}

TavroContext *tavro_platform_key_context_acquire(void)
{
    TavroContext *context = tavro_platform_context_acquire();
    return key_hook_context != nullptr ? key_hook_context : context;
}

void tavro_platform_set_key_context(TavroContext *context)
{
    tavro_platform_context_acquire();
    key_hook_context = context;
    tavro_platform_context_release();
}

void tavro_platform_context_release(void)
{
    context_depth--;
    g_rec_mutex_unlock(&context_lock);
}

void tavro_platform_context_release_all(void)
{
    while (context_depth > 0)
        tavro_platform_context_release();
}

static void set_platform_context(TavroContext *context)
{
    tavro_platform_context_acquire();
    platform_context = context;
    tavro_platform_context_release();
}

static const char *or_null(const char *text)
{
    return text != nullptr ? text : "(null)";
}

static void log_system_summary(void)
{
    const TavroDeviceInfo &device_info = *tavro_platform_device_info();
    struct utsname names = {};
    uname(&names);
    struct sysinfo memory = {};
    sysinfo(&memory);
    g_info("\nsystem Info: sysname(%s), nodename(%s), release(%s), version(%s), machine(%s)\n"
           "Memory: total %luMB / free %luMB / shared %luMB / buffer %luMB\nUptime: %ld\n"
           "cpu info : %s x %d\nos info: %s, %s\ndevice info: %s, %s, %s, %s",
           names.sysname, names.nodename, names.release, names.version, names.machine,
           memory.totalram / 1000000, memory.freeram / 1000000, memory.sharedram / 1000000,
           memory.bufferram / 1000000, memory.uptime, or_null(device_info.cpu_model),
           device_info.cpu_count, or_null(device_info.os_name), or_null(device_info.os_version),
           or_null(device_info.device_brand), or_null(device_info.device_model),
           or_null(device_info.device_sn), or_null(device_info.device_uuid));
}

void tavro_platform_init(TavroContext *context)
{
    g_info("[tavro] tavro_platform_init Linux");
    set_platform_context(context);
    if (init_done)
        return;
    init_done = true;

    tavro_platform_load_device_info();
    log_system_summary();
    umask(002);

    g_thread_unref(g_thread_new("grab-keyboard", tavro_linux_keyboard_message_thread, nullptr));
    g_thread_unref(g_thread_new("mouse-raw-input", tavro_linux_mouse_message_thread, nullptr));
    g_thread_unref(g_thread_new("clipboard-monitor", tavro_linux_clipboard_monitor, nullptr));
}

void tavro_platform_uninit(void)
{
    tavro_platform_context_acquire();
    platform_context = nullptr;
    key_hook_context = nullptr;
    tavro_platform_context_release();
}

void tavro_platform_uninit_context(TavroContext *context)
{
    tavro_platform_context_acquire();
    if (platform_context == context)
        platform_context = nullptr;
    if (key_hook_context == context)
        key_hook_context = nullptr;
    bool orphaned = platform_context == nullptr && key_hook_context == nullptr;
    tavro_platform_context_release();
    /* With no remote desktop left to type into, a grabbed keyboard would
     * swallow every local key until the front end remembers the hook. */
    if (orphaned && tavro_linux_key_hook_enabled()) {
        g_info("[tavro] no connected desktop left, key hook off");
        tavro_platform_key_hook(nullptr, 0);
    }
}

gint64 tavro_platform_get_time_us(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (gint64)now.tv_sec * 1000000 + now.tv_usec;
}

void tavro_platform_sleep_ms(int milliseconds)
{
    if (milliseconds > 0)
        g_usleep((gulong)milliseconds * 1000);
}

int tavro_platform_getpid(void)
{
    return (int)getpid();
}

const char *tavro_platform_get_desktop_dir(void)
{
    return g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
}

const char *tavro_platform_get_usb_local_filter(void)
{
    return nullptr;
}

void tavro_platform_init_crash_dump(const char *)
{
}

void tavro_platform_set_app_status(int)
{
}

int tavro_platform_print_file(const char *, const char *, const char *)
{
    return 0;
}

int tavro_platform_decompress_job_file(const char *)
{
    return 0;
}

void tavro_platform_vprinter_init(void)
{
}
