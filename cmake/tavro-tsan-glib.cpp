/* ThreadSanitizer builds only: makes GLib's synchronisation visible to TSan.
 *
 * The GLib of the distribution is not instrumented and its mutexes,
 * conditions, queues and once-initialisation use futexes and atomics inside
 * the library, which TSan cannot see: every hand-over through them would be
 * reported as a race. This library is linked ahead of GLib into every
 * executable and module of a TSan tree; it interposes the entry points that
 * our code (and GLib's sister libraries) call, runs the real function and
 * tells TSan what it synchronised: unlock/push release the object, lock/pop
 * acquire it. g_object_unref releases and acquires the object so that the
 * thread which drops the last reference sees every earlier holder's writes
 * before finalising. Calls inside libglib itself are not affected.
 *
 * GSlice hands freed blocks to other threads through its own locks, inside
 * libglib: run TSan processes with G_SLICE=always-malloc (scripts/test does)
 * so that every block comes from the intercepted malloc. */
#include <dlfcn.h>

#include <mutex>
#include <unordered_map>
#include <glib-object.h>
#include <sanitizer/tsan_interface.h>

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

void g_object_unref(gpointer object)
{
    REAL(g_object_unref);
    release(object);
    acquire(object);
    real_fn(object);
}

} // extern "C"
