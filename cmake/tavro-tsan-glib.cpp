/* ThreadSanitizer builds only: makes GLib's synchronisation visible to TSan.
 *
 * The GLib of the distribution is not instrumented and its mutexes,
 * conditions, queues and once-initialisation use futexes and atomics inside
 * the library, which TSan cannot see: every hand-over through them would be
 * reported as a race. This library is linked ahead of GLib into every
 * executable and module of a TSan tree; it interposes the entry points that
 * our code (and GLib's sister libraries) call, runs the real function and
 * tells TSan what it synchronised: unlock/push release the object, lock/pop
 * acquire it. g_object_unref orders every earlier holder's writes before
 * the finalisation (see there). Calls inside libglib itself are not
 * affected.
 *
 * GSlice hands freed blocks to other threads through its own locks, inside
 * libglib: run TSan processes with G_SLICE=always-malloc (scripts/test does)
 * so that every block comes from the intercepted malloc.
 *
 * libuv (not instrumented either) closes its descriptors with a raw close
 * system call, which TSan does not see: the next descriptor of the same
 * number, made on another thread, would be reported as racing the closed
 * one's creation. uv_close and uv_loop_close tell TSan first which
 * descriptors they are about to close. Inside node they are reached under
 * other names: node exports libuv's functions itself, and the executable
 * comes first in the lookup order, so a node module's calls would bind to
 * node's copies past these wrappers; a module of a TSan tree is linked with
 * --wrap for them (tavro_add_node_module) and calls them by their __wrap_
 * names, and they reach the libuv the module's other calls reach (node's).
 * A loop's wake-up descriptor is
 * written by uv_async_send on any thread; libuv's close of an async handle
 * waits for a send in progress on atomics TSan cannot see, and the wrappers
 * show that order with a lock of ours. */
#include <dlfcn.h>

#include <mutex>
#include <unordered_map>
#include <glib-object.h>
#include <sanitizer/tsan_interface.h>
#include <uv.h>

/* The runtime's system-call hook for close (no header of the compiler
 * declares it). */
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);

namespace {

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#define REAL(fn) static const auto real_fn = real<decltype(&fn)>(#fn)

void acquire(const volatile void *p)
{
    __tsan_acquire(const_cast<void *>(p));
}

void release(const volatile void *p)
{
    __tsan_release(const_cast<void *>(p));
}


} // namespace

extern "C" {

/* lock acquires, trylock acquires when it took the lock, unlock releases. */
#define LOCK_WRAPPERS(Type, lock, trylock, unlock)                                                       \
    void lock(Type *m)                                                                                   \
    {                                                                                                    \
        REAL(lock);                                                                                      \
        real_fn(m);                                                                                      \
        acquire(m);                                                                                      \
    }                                                                                                    \
    gboolean trylock(Type *m)                                                                            \
    {                                                                                                    \
        REAL(trylock);                                                                                   \
        gboolean ok = real_fn(m);                                                                        \
        if (ok)                                                                                          \
            acquire(m);                                                                                  \
        return ok;                                                                                       \
    }                                                                                                    \
    void unlock(Type *m)                                                                                 \
    {                                                                                                    \
        REAL(unlock);                                                                                    \
        release(m);                                                                                      \
        real_fn(m);                                                                                      \
    }

LOCK_WRAPPERS(GMutex, g_mutex_lock, g_mutex_trylock, g_mutex_unlock)
LOCK_WRAPPERS(GRecMutex, g_rec_mutex_lock, g_rec_mutex_trylock, g_rec_mutex_unlock)
LOCK_WRAPPERS(GRWLock, g_rw_lock_writer_lock, g_rw_lock_writer_trylock, g_rw_lock_writer_unlock)
LOCK_WRAPPERS(GRWLock, g_rw_lock_reader_lock, g_rw_lock_reader_trylock, g_rw_lock_reader_unlock)

void g_cond_wait(GCond *c, GMutex *m)
{
    REAL(g_cond_wait);
    release(m);
    real_fn(c, m);
    acquire(m);
}

gboolean g_cond_wait_until(GCond *c, GMutex *m, gint64 end_time)
{
    REAL(g_cond_wait_until);
    release(m);
    gboolean ok = real_fn(c, m, end_time);
    acquire(m);
    return ok;
}

void g_async_queue_push(GAsyncQueue *q, gpointer data)
{
    REAL(g_async_queue_push);
    release(q);
    real_fn(q, data);
}

void g_async_queue_push_front(GAsyncQueue *q, gpointer data)
{
    REAL(g_async_queue_push_front);
    release(q);
    real_fn(q, data);
}

void g_async_queue_push_unlocked(GAsyncQueue *q, gpointer data)
{
    REAL(g_async_queue_push_unlocked);
    release(q);
    real_fn(q, data);
}

gpointer g_async_queue_pop(GAsyncQueue *q)
{
    REAL(g_async_queue_pop);
    gpointer data = real_fn(q);
    acquire(q);
    return data;
}

gpointer g_async_queue_pop_unlocked(GAsyncQueue *q)
{
    REAL(g_async_queue_pop_unlocked);
    gpointer data = real_fn(q);
    acquire(q);
    return data;
}

gpointer g_async_queue_try_pop(GAsyncQueue *q)
{
    REAL(g_async_queue_try_pop);
    gpointer data = real_fn(q);
    if (data)
        acquire(q);
    return data;
}

gpointer g_async_queue_timeout_pop(GAsyncQueue *q, guint64 timeout)
{
    REAL(g_async_queue_timeout_pop);
    gpointer data = real_fn(q, timeout);
    if (data)
        acquire(q);
    return data;
}

void g_async_queue_unref(GAsyncQueue *q)
{
    REAL(g_async_queue_unref);
    release(q);
    acquire(q);
    real_fn(q);
}

#undef g_once_init_enter
#undef g_once_init_leave

gboolean g_once_init_enter(volatile void *location)
{
    REAL(g_once_init_enter);
    gboolean first = real_fn(location);
    if (!first)
        acquire(location);
    return first;
}

void g_once_init_leave(volatile void *location, gsize result)
{
    REAL(g_once_init_leave);
    release(location);
    real_fn(location, result);
}

/* GThreadPool hands each pushed item to a worker through a queue inside
 * libglib, which the entry points above cannot see from there. A pool made
 * through these calls runs its function behind a trampoline: a push
 * releases the trampoline's record and the worker acquires it before the
 * pool's function runs. GStreamer's task pools and GIO's task threads make
 * their pools through these entry points. The record lives as long as the
 * process (a worker may still run after g_thread_pool_free returns). */
struct PoolFunc {
    GFunc func;
    gpointer user_data;
};

/* The records by pool, found without reading the pool (which a worker of
 * the pool may free, ordered by GLib's own locks). */
static std::mutex pool_records_lock;
static std::unordered_map<const void *, PoolFunc *> *pool_records;

static void pool_remember(GThreadPool *pool, PoolFunc *p)
{
    if (pool == NULL)
        return;
    std::lock_guard<std::mutex> hold(pool_records_lock);
    if (pool_records == NULL)
        pool_records = new std::unordered_map<const void *, PoolFunc *>;
    (*pool_records)[pool] = p;
}

static PoolFunc *pool_record(GThreadPool *pool)
{
    std::lock_guard<std::mutex> hold(pool_records_lock);
    if (pool_records == NULL)
        return NULL;
    auto it = pool_records->find(pool);
    return it == pool_records->end() ? NULL : it->second;
}

static void pool_trampoline(gpointer data, gpointer user_data)
{
    auto *p = static_cast<PoolFunc *>(user_data);
    acquire(p);
    p->func(data, p->user_data);
}

GThreadPool *g_thread_pool_new(GFunc func, gpointer user_data, gint max_threads, gboolean exclusive,
                               GError **error)
{
    REAL(g_thread_pool_new);
    if (func == NULL)
        return real_fn(func, user_data, max_threads, exclusive, error);
    auto *p = new PoolFunc{func, user_data};
    GThreadPool *pool = real_fn(pool_trampoline, p, max_threads, exclusive, error);
    pool_remember(pool, p);
    return pool;
}

GThreadPool *g_thread_pool_new_full(GFunc func, gpointer user_data, GDestroyNotify item_free_func,
                                    gint max_threads, gboolean exclusive, GError **error)
{
    REAL(g_thread_pool_new_full);
    if (func == NULL)
        return real_fn(func, user_data, item_free_func, max_threads, exclusive, error);
    auto *p = new PoolFunc{func, user_data};
    GThreadPool *pool = real_fn(pool_trampoline, p, item_free_func, max_threads, exclusive, error);
    pool_remember(pool, p);
    return pool;
}

gboolean g_thread_pool_push(GThreadPool *pool, gpointer data, GError **error)
{
    REAL(g_thread_pool_push);
    if (PoolFunc *p = pool_record(pool))
        release(p);
    return real_fn(pool, data, error);
}

/* The reference count as GLib reads and swaps it, in instructions TSan
 * does not see: the count's order is told to TSan by the annotations around
 * it, and the object's memory carries no access of ours that a thread
 * freeing it inside GLib (where our annotations do not run) could be
 * reported against. */
#if defined(__x86_64__)
static guint count_load(const volatile guint *p)
{
    guint v;
    __asm__ __volatile__("movl %1, %0" : "=r"(v) : "m"(*p) : "memory");
    return v;
}

static bool count_swap(volatile guint *p, guint *expected, guint desired)
{
    guint prev = *expected;
    bool swapped;
    __asm__ __volatile__("lock cmpxchgl %3, %1" : "+a"(prev), "+m"(*p), "=@ccz"(swapped) : "r"(desired) : "memory");
    *expected = prev;
    return swapped;
}
#define TAVRO_TSAN_COUNT 1
#endif

/* A reference that is not the last is dropped here, after a release of the
 * object, exactly as GLib drops it (a compare-and-swap of ref_count; GLib
 * notifies toggle references only when the count goes from 2 to 1, and
 * that case is left to GLib). A thread that then finds the count at 1, its
 * own reference the last, acquires the object before GLib disposes and
 * finalises it: every earlier holder released before its swap, and the swap
 * came before this thread read 1, so every holder's writes are ordered
 * before the finalisation. Annotating only around GLib's own decrement
 * leaves a window: another holder could drop its reference between this
 * thread's acquire and GLib's decrement to zero. */
void g_object_unref(gpointer object)
{
    REAL(g_object_unref);
#ifdef TAVRO_TSAN_COUNT
    if (object != NULL) {
        GObject *o = G_OBJECT(object);
        guint old = count_load(&o->ref_count);
        while (old > 2 || (old == 2 && g_datalist_get_flags(&o->qdata) == 0)) {
            release(object);
            if (count_swap(&o->ref_count, &old, old - 1))
                return;
        }
    }
#endif
    release(object);
    acquire(object);
    real_fn(object);
}

/* GLib's quark table (the interned strings) grows under a lock inside
 * libglib, which TSan cannot see: two threads interning new strings write
 * next to each other in one string block and are reported as racing. The
 * calls made from outside libglib run under a lock of ours as well. */
static std::mutex quark_lock;

#define QUARK_WRAPPER(Result, fn)                                                                        \
    Result fn(const gchar *string)                                                                       \
    {                                                                                                    \
        REAL(fn);                                                                                        \
        std::lock_guard<std::mutex> hold(quark_lock);                                                    \
        return real_fn(string);                                                                          \
    }

QUARK_WRAPPER(GQuark, g_quark_from_string)
QUARK_WRAPPER(GQuark, g_quark_from_static_string)
QUARK_WRAPPER(GQuark, g_quark_try_string)
QUARK_WRAPPER(const gchar *, g_intern_string)
QUARK_WRAPPER(const gchar *, g_intern_static_string)

const gchar *g_quark_to_string(GQuark quark)
{
    REAL(g_quark_to_string);
    std::lock_guard<std::mutex> hold(quark_lock);
    return real_fn(quark);
}

/* GObject data (g_object_set_data and friends) lives in a list per object
 * that GLib guards with a bit lock inside libglib, which TSan cannot see:
 * two threads adding keys to one object are reported as racing reallocs of
 * the list. Every call here runs GLib's own under a lock of ours (one of a
 * few, chosen by the object's address); a set runs as GLib's replace, so
 * that the old value's destroy notify still runs after the lock is let go,
 * as GLib runs it. No code but GLib's runs under these locks. */
static std::mutex data_locks[64];

static std::mutex &data_lock(const void *object)
{
    return data_locks[(reinterpret_cast<uintptr_t>(object) >> 4) % 64];
}

static gpointer real_get_qdata(GObject *object, GQuark quark)
{
    static const auto fn = real<decltype(&g_object_get_qdata)>("g_object_get_qdata");
    return fn(object, quark);
}

static gboolean real_replace_qdata(GObject *object, GQuark quark, gpointer oldval, gpointer newval,
                                   GDestroyNotify destroy, GDestroyNotify *old_destroy)
{
    static const auto fn = real<decltype(&g_object_replace_qdata)>("g_object_replace_qdata");
    return fn(object, quark, oldval, newval, destroy, old_destroy);
}

gpointer g_object_get_qdata(GObject *object, GQuark quark)
{
    std::lock_guard<std::mutex> hold(data_lock(object));
    return real_get_qdata(object, quark);
}

/* GLib's own call, under the object's data lock. */
#define LOCKED_DATA_CALL(Ret, fn, params, args)                                                          \
    Ret fn params                                                                                        \
    {                                                                                                    \
        REAL(fn);                                                                                        \
        std::lock_guard<std::mutex> hold(data_lock(object));                                             \
        return real_fn args;                                                                             \
    }

LOCKED_DATA_CALL(gpointer, g_object_get_data, (GObject *object, const gchar *key), (object, key))
LOCKED_DATA_CALL(gpointer, g_object_steal_data, (GObject *object, const gchar *key), (object, key))
LOCKED_DATA_CALL(gpointer, g_object_steal_qdata, (GObject *object, GQuark quark), (object, quark))
LOCKED_DATA_CALL(gboolean, g_object_replace_data,
                 (GObject *object, const gchar *key, gpointer oldval, gpointer newval, GDestroyNotify destroy,
                  GDestroyNotify *old_destroy),
                 (object, key, oldval, newval, destroy, old_destroy))

gboolean g_object_replace_qdata(GObject *object, GQuark quark, gpointer oldval, gpointer newval,
                                GDestroyNotify destroy, GDestroyNotify *old_destroy)
{
    std::lock_guard<std::mutex> hold(data_lock(object));
    return real_replace_qdata(object, quark, oldval, newval, destroy, old_destroy);
}

void g_object_set_qdata_full(GObject *object, GQuark quark, gpointer data, GDestroyNotify destroy)
{
    if (object == NULL || quark == 0) {
        REAL(g_object_set_qdata_full);
        real_fn(object, quark, data, destroy); /* GLib's own complaint */
        return;
    }
    gpointer old;
    GDestroyNotify old_destroy = NULL;
    {
        std::lock_guard<std::mutex> hold(data_lock(object));
        do {
            old = real_get_qdata(object, quark);
        } while (!real_replace_qdata(object, quark, old, data, data != NULL ? destroy : NULL, &old_destroy));
    }
    if (old != NULL && old_destroy != NULL)
        old_destroy(old);
}

void g_object_set_qdata(GObject *object, GQuark quark, gpointer data)
{
    g_object_set_qdata_full(object, quark, data, NULL);
}

void g_object_set_data_full(GObject *object, const gchar *key, gpointer data, GDestroyNotify destroy)
{
    g_object_set_qdata_full(object, key != NULL ? g_quark_from_string(key) : 0, data, destroy);
}

void g_object_set_data(GObject *object, const gchar *key, gpointer data)
{
    g_object_set_data_full(object, key, data, NULL);
}

/* libuv's closes (see the top). Descriptors 0-2 are never closed by
 * libuv. */
static void fd_closing(int fd)
{
    if (fd > 2)
        __sanitizer_syscall_pre_impl_close(fd);
}

/* Held across a send, taken once the handle's close has returned: the
 * close (and the loop's, after it) comes after every write of a send. */
static std::mutex async_locks[16];

static std::mutex &async_lock(const void *handle)
{
    return async_locks[(reinterpret_cast<uintptr_t>(handle) >> 4) % 16];
}

/* True when fn is defined in this layer. */
static bool in_layer(void *fn)
{
    Dl_info of_fn, of_layer;
    return dladdr(fn, &of_fn) != 0 && dladdr(reinterpret_cast<void *>(&in_layer), &of_layer) != 0 &&
           of_fn.dli_fbase == of_layer.dli_fbase;
}

/* The libuv function of that name that the module calling a wrapper
 * reaches with its other calls: node's inside node (the executable comes
 * first), the shared libuv elsewhere (past this layer, which comes first
 * there). RTLD_NEXT alone would find the shared libuv inside node too, whose
 * code must not run on node's loops. */
static void *uv_real(const char *name)
{
    void *fn = dlsym(RTLD_DEFAULT, name);
    return fn == nullptr || in_layer(fn) ? dlsym(RTLD_NEXT, name) : fn;
}

#define UV_REAL(fn) static const auto real_fn = reinterpret_cast<decltype(&fn)>(uv_real(#fn))

int uv_async_send(uv_async_t *async)
{
    UV_REAL(uv_async_send);
    std::lock_guard<std::mutex> hold(async_lock(async));
    return real_fn(async);
}

void uv_close(uv_handle_t *handle, uv_close_cb close_cb)
{
    UV_REAL(uv_close);
    switch (handle->type) {
    case UV_ASYNC:
        real_fn(handle, close_cb);
        { std::lock_guard<std::mutex> hold(async_lock(handle)); }
        return;
    case UV_TCP:
    case UV_NAMED_PIPE:
    case UV_TTY: {
        auto *stream = reinterpret_cast<uv_stream_t *>(handle);
        fd_closing(stream->io_watcher.fd);
        fd_closing(stream->accepted_fd);
        break;
    }
    case UV_UDP:
        fd_closing(reinterpret_cast<uv_udp_t *>(handle)->io_watcher.fd);
        break;
    default:
        break;
    }
    real_fn(handle, close_cb);
}

/* A loop with handles left (closing ones too) is not closed: UV_EBUSY. */
int uv_loop_close(uv_loop_t *loop)
{
    UV_REAL(uv_loop_close);
    /* looked up like the real functions: the layer does not link libuv */
    static const auto walk = reinterpret_cast<decltype(&uv_walk)>(uv_real("uv_walk"));
    int handles = 0;
    walk(loop, [](uv_handle_t *, void *n) { ++*static_cast<int *>(n); }, &handles);
    if (handles == 0) {
        fd_closing(loop->backend_fd);
        fd_closing(loop->async_io_watcher.fd);
        fd_closing(loop->async_wfd);
        fd_closing(loop->signal_pipefd[0]);
        fd_closing(loop->signal_pipefd[1]);
        fd_closing(loop->inotify_fd);
    }
    return real_fn(loop);
}

/* The names a node module's calls reach (see the top). */
int __wrap_uv_async_send(uv_async_t *async) __attribute__((alias("uv_async_send")));
void __wrap_uv_close(uv_handle_t *handle, uv_close_cb close_cb) __attribute__((alias("uv_close")));
int __wrap_uv_loop_close(uv_loop_t *loop) __attribute__((alias("uv_loop_close")));

} // extern "C"
