/* The log context: line queue, writer thread "log-print", daily and size
 * rotation of the log file, and pruning of the log directory. */
#include <errno.h>
#include <glib/gstdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "tavro-log-private.h"
#include "tavro-log.h"

namespace tavro_log_writer_items {

// Moves log lines from the threads that produce them to a file owned by one writer thread.
// Producers queue lines within fixed bounds; the writer takes items in order, writes them, and
// after a batch of lines checks whether to change files and thin out the directory. Flush and stop
// requests travel through the same queue, so they take effect after the lines queued ahead of
// them. The control lock keeps a flush request from landing behind a stop, where no writer would
// answer it. Stopping ends the thread but leaves the context allocated.
constexpr int kLinesPerCheck = 500;
// Tested between batches of lines, so a file can grow past this size before it is moved aside.
constexpr gint64 kMaxFileSize = 5 * 1024 * 1024;
constexpr gint64 kMaxDirSize = 100 * 1024 * 1024;
constexpr gint64 kMaxAgeSeconds = 7 * 24 * 3600;

/* A flush request travelling through the queue behind the lines it waits for.
 * Shared by the waiter and the writer; whoever lets go last frees it. */
struct Barrier {
    GMutex lock;
    GCond cond;
    // Guarded by lock. The waiter tests it in a loop because a condition variable may wake without
    // a signal.
    bool done = false;
    // Starts at two, one share for the waiter and one for the writer, so a waiter that times out
    // can leave while the writer still holds the barrier.
    std::atomic<int> refs{2};
};


#ifdef TAVRO_TEST_HOOKS
std::atomic<gint64> g_fake_now{0};
#endif
// Lets stop and flush return at once on the writer thread, which would otherwise wait for itself.
thread_local bool t_is_writer = false;

} // namespace tavro_log_writer_items
using namespace tavro_log_writer_items;

struct TavroLogItem {
    char *line;
    Barrier *barrier;
    // Kept with the item so that the writer subtracts exactly what the push added to queued_bytes.
    size_t size = 0; /* of line */
};

namespace {

void barrier_unref(Barrier *barrier)
{
    // fetch_sub returns the value before the subtraction, so 1 means this was the last share.
    if (barrier->refs.fetch_sub(1) == 1) {
        g_mutex_clear(&barrier->lock);
        g_cond_clear(&barrier->cond);
        delete barrier;
    }
}

/* Lets the waiter go and drops the writer's share of the barrier. */
void barrier_open(Barrier *barrier)
{
    g_mutex_lock(&barrier->lock);
    barrier->done = true;
    g_cond_broadcast(&barrier->cond);
    g_mutex_unlock(&barrier->lock);
    // Must follow the unlock: dropping the last share destroys the mutex.
    barrier_unref(barrier);
}

FILE *open_append(const char *path)
{
    // The "e" makes the descriptor close on exec, so programs started later do not inherit the log
    // file.
    return fopen(path, "ae");
}

char *file_path_for(TavroLogContext *ctx, GDateTime *now)
{
    g_autofree char *name = g_date_time_format(now, tavro_log_file_pattern);
    return g_build_filename(ctx->dir, name != nullptr ? name : "tavro.log", nullptr);
}

struct FileInfo {
    std::string path;
    gint64 size;
    gint64 mtime;
};

/* Every non-directory entry below dir (symbolic links to directories are
 * not entered). */
void file_infos_get(const char *dir, std::vector<FileInfo> &out)
{
    GDir *gDir = g_dir_open(dir, 0, nullptr);
    if (gDir == nullptr) {
        g_return_if_fail_warning(nullptr, "file_infos_get", "gDir != NULL");
        return;
    }
    const char *name;
    while ((name = g_dir_read_name(gDir)) != nullptr) {
        g_autofree char *path = g_build_filename(dir, name, nullptr);
        GStatBuf st;
        // An entry can vanish between listing and lstat; it is then left out of the list.
        if (g_lstat(path, &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            file_infos_get(path, out);
        } else {
            out.push_back({path, (gint64)st.st_size, (gint64)st.st_mtime});
        }
    }
    g_dir_close(gDir);
}

// Picks one of three cases: a new day opens a new file, a missing file is opened again, and a file
// that is too large is renamed and started afresh. Runs on the writer thread, which owns fp,
// filepath and day_of_year. When the current file is still good, or the retry fails, it returns
// without pruning.
void rotate(TavroLogContext *ctx)
{
    g_autoptr(GDateTime) now = tavro_log_now(ctx->tz);
    int day = g_date_time_get_day_of_year(now);
    if (day != ctx->day_of_year) {
        if (ctx->fp != nullptr) {
            fclose(ctx->fp);
        }
        g_free(ctx->filepath);
        ctx->filepath = file_path_for(ctx, now);
        ctx->fp = open_append(ctx->filepath);
    } else if (ctx->fp == nullptr) {
        /* The file could not be opened earlier: try again rather than
         * dropping lines for the rest of the day. */
        ctx->fp = open_append(ctx->filepath);
        if (ctx->fp == nullptr) {
            return;
        }
    } else {
        GStatBuf st;
        if (g_stat(ctx->filepath, &st) != 0 || (gint64)st.st_size <= kMaxFileSize) {
            return;
        }
        fclose(ctx->fp);
        g_autofree char *stamp = g_date_time_format(now, "%H%M%S");
        // The local time is appended to the full name: "tavro.log" moved at 14:05:09 becomes
        // "tavro.log-140509".
        g_autofree char *moved = g_strdup_printf("%s-%s", ctx->filepath, stamp);
        g_rename(ctx->filepath, moved);
        ctx->fp = open_append(ctx->filepath);
    }
    // Stored even if the open failed; the next check then finds the same day with a null fp and
    // tries again.
    ctx->day_of_year = day;
    tavro_log_dir_prune(ctx->dir);
}

gpointer log_print_thread(gpointer data)
{
    auto *ctx = static_cast<TavroLogContext *>(data);
    t_is_writer = true;
    int count = 0;
    for (;;) {
        TavroLogItem *item = ctx->queue->pop();
        if (item->line == nullptr && item->barrier == nullptr) {
            delete item;
            break;
        }
        // Reaching the barrier means the lines queued ahead of it have been handled, so its waiter
        // can go. Barriers are not part of the line and byte counts.
        if (item->barrier != nullptr) {
            barrier_open(item->barrier);
            delete item;
            continue;
        }
        ctx->queued_lines.fetch_sub(1);
        ctx->queued_bytes.fetch_sub(item->size);
        if (ctx->fp != nullptr) {
            fputs(item->line, ctx->fp);
            // The exchange reads and clears the count in one step, so drops that happen meanwhile
            // are kept for the next report.
            if (guint64 dropped = ctx->dropped_lines.exchange(0)) {
                g_autoptr(GDateTime) now = tavro_log_now(ctx->tz);
                g_autofree char *date = g_date_time_format(now, "%Y-%m-%d %T");
                fprintf(ctx->fp, "%s [tavro] %" G_GUINT64_FORMAT " log lines dropped: the log queue was full\n", date,
                        dropped);
            }
            // Flushing after each line empties the stdio buffer, so an opened barrier means the
            // earlier lines have been handed to the system, and rotate sees the real file size.
            fflush(ctx->fp);
        }
        /* Dropped lines count as well, so that a failed open is retried. */
        if (++count > kLinesPerCheck) {
            rotate(ctx);
            count = 0;
        }
        g_free(item->line);
        delete item;
    }
    if (ctx->fp != nullptr) {
        fclose(ctx->fp);
        ctx->fp = nullptr;
    }
    return nullptr;
}

/* Frees what is still queued (the writer has ended). */
void drop_queued(TavroLogContext *ctx)
{
    while (std::optional<TavroLogItem *> entry = ctx->queue->try_pop()) {
        TavroLogItem *item = *entry;
        if (item->barrier != nullptr) {
            // Opening the barrier rather than deleting it wakes a waiter and keeps the share count
            // right.
            barrier_open(item->barrier);
        }
        if (item->line != nullptr) {
            ctx->queued_lines.fetch_sub(1);
            ctx->queued_bytes.fetch_sub(item->size);
        }
        g_free(item->line);
        delete item;
    }
}

} // namespace

gint64 tavro_log_now_usec(void)
{
#ifdef TAVRO_TEST_HOOKS
    if (gint64 fake = g_fake_now.load(std::memory_order_relaxed); fake != 0)
        return fake;
#endif
    return g_get_real_time();
}

GDateTime *tavro_log_now(GTimeZone *tz)
{
    gint64 usec = tavro_log_now_usec();
    g_autoptr(GDateTime) utc = g_date_time_new_from_unix_utc(usec / G_USEC_PER_SEC);
    // The first step takes whole seconds only; the remaining microseconds are added here. For
    // 5250000 that is 5 seconds plus 250000 microseconds.
    g_autoptr(GDateTime) exact = g_date_time_add(utc, usec % G_USEC_PER_SEC);
    return tz != nullptr ? g_date_time_to_timezone(exact, tz) : g_date_time_to_local(exact);
}

#ifdef TAVRO_TEST_HOOKS
void tavro_log_set_now_for_testing(gint64 unix_usec)
{
    g_fake_now.store(unix_usec);
}
#endif

gboolean tavro_log_is_writer_thread(void)
{
    return t_is_writer;
}

// Everything the writer uses is set up before the thread starts, because afterwards the file
// fields belong to it. A failed open is not fatal: lines are discarded until a later check manages
// to open the file.
TavroLogContext *tavro_log_context_new(const char *directory)
{
    auto *ctx = g_new0(TavroLogContext, 1);
    ctx->tz = g_time_zone_new_local();
    ctx->dir = g_strdup(directory);
    g_autoptr(GDateTime) now = tavro_log_now(ctx->tz);
    ctx->filepath = file_path_for(ctx, now);
    ctx->fp = open_append(ctx->filepath);
    if (ctx->fp == nullptr) {
        g_log(nullptr, G_LOG_LEVEL_INFO, "[tavro] ctx->fp = file_open(ctx->filepath) failed, path = %s",
              ctx->filepath);
    }
    ctx->day_of_year = g_date_time_get_day_of_year(now);
    ctx->queue = new tavro::WorkQueue<TavroLogItem *>();
    // Queued before the writer exists, so the blank lines come first and separate this run from
    // earlier ones in the same file.
    tavro_log_context_push(ctx, g_strdup("\n\n"));
    tavro_log_dir_prune(ctx->dir);
    g_mutex_init(&ctx->control_lock);
    ctx->writer_pid = getpid();
    ctx->writer = g_thread_new("log-print", log_print_thread, ctx);
    return ctx;
}

void tavro_log_context_stop(TavroLogContext *ctx)
{
    if (ctx == nullptr || tavro_log_is_writer_thread()) {
        return;
    }
    g_mutex_lock(&ctx->control_lock);
    GThread *writer = ctx->writer;
    /* A forked child has the record but not the thread. */
    if (writer == nullptr || ctx->writer_pid != getpid()) {
        g_mutex_unlock(&ctx->control_lock);
        return;
    }
    // Cleared under the lock together with queuing the stop request, so a later flush sees null
    // and does not queue a barrier.
    ctx->writer = nullptr;
    ctx->queue->push_back(new TavroLogItem{nullptr, nullptr});
    g_mutex_unlock(&ctx->control_lock);
    // Joined after the unlock, so threads calling flush meanwhile return instead of waiting for
    // the writer to finish.
    g_thread_join(writer);
    // Lines pushed behind the stop request were not written; they are freed here.
    drop_queued(ctx);
}

void tavro_log_context_push(TavroLogContext *ctx, char *line)
{
    const size_t size = line != nullptr ? strlen(line) : 0;
    /* Threads that push at once may pass the bounds by a line each. */
    if (ctx->queued_lines.load() >= TAVRO_LOG_QUEUE_MAX_LINES ||
        ctx->queued_bytes.load() + size > TAVRO_LOG_QUEUE_MAX_BYTES) {
        ctx->dropped_lines.fetch_add(1);
        g_free(line);
        return;
    }
    // Counted before the item is queued. In the other order the writer could subtract first and
    // wrap the unsigned counters around zero.
    ctx->queued_lines.fetch_add(1);
    ctx->queued_bytes.fetch_add(size);
    ctx->queue->push_back(new TavroLogItem{line, nullptr, size});
}

void tavro_log_context_flush(TavroLogContext *ctx, gint64 timeout_us)
{
    if (ctx == nullptr || tavro_log_is_writer_thread()) {
        return;
    }
    auto *barrier = new Barrier();
    g_mutex_init(&barrier->lock);
    g_cond_init(&barrier->cond);
    /* Under the control lock a barrier is either ahead of the stop request
     * (the writer releases it) or not queued at all. */
    g_mutex_lock(&ctx->control_lock);
    bool running = ctx->writer != nullptr && ctx->writer_pid == getpid();
    if (running) {
        ctx->queue->push_back(new TavroLogItem{nullptr, barrier});
    }
    g_mutex_unlock(&ctx->control_lock);
    if (!running) {
        // The barrier was not queued, so both shares are dropped here, the writer's included.
        barrier_unref(barrier);
        barrier_unref(barrier);
        return;
    }
    gint64 deadline = g_get_monotonic_time() + timeout_us;
    g_mutex_lock(&barrier->lock);
    while (!barrier->done) {
        // False means the deadline has passed. The writer may still hold its share and frees the
        // barrier when it gets to it.
        if (!g_cond_wait_until(&barrier->cond, &barrier->lock, deadline)) {
            break;
        }
    }
    g_mutex_unlock(&barrier->lock);
    barrier_unref(barrier);
}

void tavro_log_flush(void)
{
    // Half the maximum means practically no time limit, yet adding the current monotonic time to
    // it does not overflow.
    tavro_log_context_flush(tavro_log_current_context.load(), G_MAXINT64 / 2);
}

void tavro_log_dir_prune(const char *directory)
{
    std::vector<FileInfo> files;
    file_infos_get(directory, files);
    // Oldest first, so the loop below removes the oldest files and can stop at the first one that
    // may stay.
    std::stable_sort(files.begin(), files.end(),
                     [](const FileInfo &a, const FileInfo &b) { return a.mtime < b.mtime; });
    gint64 total = 0;
    for (const auto &f : files) {
        total += f.size;
    }
    gint64 now = tavro_log_now_usec() / G_USEC_PER_SEC;
    for (const auto &f : files) {
        // Both limits must hold to stop. With recent files of 60, 30 and 20 MB, oldest first, the
        // total of 110 MB is over 100, so the first is removed; at 50 MB the loop ends. A file
        // older than seven days goes even when the total is small.
        if (total <= kMaxDirSize && now - f.mtime <= kMaxAgeSeconds) {
            break;
        }
        g_remove(f.path.c_str());
        total -= f.size;
    }
}

int tavro_crash_dump_clean(const char *directory)
{
    tavro_log_dir_prune(directory);
    return 0;
}
