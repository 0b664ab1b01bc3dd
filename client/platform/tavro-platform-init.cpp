/* Start of the platform layer with the first connection, the stored
 * platform context and the small services other code calls. */
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "tavro-platform-internal.h"
#include "tavro-platform-waker.h"

/* Guards platform_context, key_hook_context and users. */
static std::recursive_mutex context_lock;
static TavroContext *platform_context;
/* The context that last switched the key hook on: its keys go there, not
 * to whichever context connected last. Once it is released keys go to the
 * platform context again. */
static TavroContext *key_hook_context;
static thread_local int context_depth;
/* Contexts initialised and not yet released: the threads run while there
 * is one. Never destroyed: a session thread may still end its context while
 * the process exits. */
static std::set<TavroContext *> &users = *new std::set<TavroContext *>;

/* Guards the device-information start-up. */
static std::once_flag device_info_once;

/* ---- The platform threads ---- */

namespace {

struct PlatformThread {
    GThread *thread = nullptr;
    TavroPlatformWaker waker;
};

struct ThreadBody {
    const char *name;
    void (*run)(const char *display_name, TavroPlatformWaker &waker);
};

const ThreadBody thread_bodies[] = {
    {"grab-keyboard", tavro_linux_keyboard_hook_run},
    {"mouse-raw-input", tavro_linux_mouse_run},
    {"clipboard-monitor", tavro_linux_clipboard_run},
};

/* Guards running, and orders the starts and stops of the threads with the
 * changes of users that decide them. Taken by tavro_platform_init, the
 * releases and wake-ups, never by the platform threads, so a stop may
 * wait for them while holding it. */
std::mutex threads_lock;
/* Never destroyed: a process that exits with the threads still running
 * (the host calls exit()) must not free the wakers they wait on. */
std::vector<std::unique_ptr<PlatformThread>> &running = *new std::vector<std::unique_ptr<PlatformThread>>;

struct ThreadStart {
    const ThreadBody *body;
    PlatformThread *thread;
};

gpointer thread_main(gpointer data)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(data));
    start->body->run(nullptr, start->thread->waker);
    return nullptr;
}

void stop_threads_at_exit();
/* The process that started the threads: a forked child that exits has
 * copies of the records (and maybe of a held lock) but none of the
 * threads. */
std::atomic<pid_t> threads_pid{0};

/* With threads_lock held. */
void start_threads_locked()
{
    if (!running.empty())
        return;
    /* A host that exits with contexts still initialised (process.exit)
     * never unloads the module: the threads are joined at exit instead. */
    static std::once_flag at_exit_once;
    std::call_once(at_exit_once, [] { atexit(stop_threads_at_exit); });
    threads_pid.store(getpid());
    for (const ThreadBody &body : thread_bodies) {
        auto thread = std::make_unique<PlatformThread>();
        thread->thread = g_thread_new(body.name, thread_main, new ThreadStart{&body, thread.get()});
        running.push_back(std::move(thread));
    }
}

/* With threads_lock held: stop = wake every thread with its stop flag
 * raised, then join them. */
void stop_threads_locked()
{
    if (running.empty())
        return;
    for (auto &thread : running)
        thread->waker.stop();
    for (auto &thread : running)
        g_thread_join(thread->thread);
    running.clear();
    g_info("[tavro] platform threads stopped");
}

void stop_threads_at_exit()
{
    if (getpid() != threads_pid.load())
        return;
    std::lock_guard<std::mutex> guard(threads_lock);
    stop_threads_locked();
}

void wake_threads_locked()
{
    for (auto &thread : running)
        thread->waker.wake();
}

} // namespace

void tavro_platform_wake_threads(void)
{
    std::lock_guard<std::mutex> guard(threads_lock);
    wake_threads_locked();
}

int tavro_platform_thread_count(void)
{
    std::lock_guard<std::mutex> guard(threads_lock);
    return static_cast<int>(running.size());
}

TavroContext *tavro_platform_context_acquire(void)
{
    context_lock.lock();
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
    tavro_platform_wake_threads();
}

void tavro_platform_context_release(void)
{
    context_depth--;
    context_lock.unlock();
}

void tavro_platform_context_release_all(void)
{
    while (context_depth > 0)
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
    std::call_once(device_info_once, [] {
        tavro_platform_load_device_info();
        log_system_summary();
        umask(002);
    });

    std::lock_guard<std::mutex> guard(threads_lock);
    tavro_platform_context_acquire();
    platform_context = context;
    if (context != nullptr)
        users.insert(context);
    tavro_platform_context_release();
    start_threads_locked();
    wake_threads_locked();
}

void tavro_platform_uninit(void)
{
    std::lock_guard<std::mutex> guard(threads_lock);
    tavro_platform_context_acquire();
    platform_context = nullptr;
    key_hook_context = nullptr;
    users.clear();
    tavro_platform_context_release();
    stop_threads_locked();
}

void tavro_platform_shutdown(void)
{
    std::lock_guard<std::mutex> guard(threads_lock);
    stop_threads_locked();
}

void tavro_platform_uninit_context(TavroContext *context)
{
    bool orphaned;
    {
        std::lock_guard<std::mutex> guard(threads_lock);
        tavro_platform_context_acquire();
        if (platform_context == context)
            platform_context = nullptr;
        if (key_hook_context == context)
            key_hook_context = nullptr;
        orphaned = platform_context == nullptr && key_hook_context == nullptr;
        users.erase(context);
        bool unused = users.empty();
        tavro_platform_context_release();
        if (unused)
            stop_threads_locked();
        else
            wake_threads_locked();
    }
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
