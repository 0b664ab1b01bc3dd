/*
 * Keeps one heap entry per pid in a GLib hash table whose value destructor closes the pidfd, so
 * replacing, sweeping and destroying release the descriptor the same way. A registration gets its
 * handle from the guard, heartbeats renew the last-seen time, and the sweep kills and removes what
 * fell behind. Nothing here locks or starts a timer: the caller runs the sweep and keeps calls
 * from overlapping.
 */
#include "watch-table.h"

#include <libwebsockets.h>
#include <unistd.h>

gint64 kestrad_now_ms()
{
    return g_get_real_time() / 1000;
}

static void watch_entry_free(gpointer data)
{
    auto *entry = static_cast<watch_entry *>(data);
    if (entry->pidfd >= 0)
        close(entry->pidfd);
    g_free(entry);
}

WatchTable::WatchTable(ProcessGuard &guard, Clock clock)
    : guard_(guard), clock_(std::move(clock)),
      table_(g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, watch_entry_free))
{
}

WatchTable::~WatchTable()
{
    g_hash_table_destroy(table_);
}

bool WatchTable::insert(gint32 pid, gint32 timeout)
{
    // With 4096 entries a pid already present still passes, since replacing it does not grow the
    // table.
    if (g_hash_table_size(table_) >= max_entries && !g_hash_table_contains(table_, GINT_TO_POINTER(pid))) {
        lwsl_warn("kestrad table holds %u processes, pid=%d not registered\n", max_entries, pid);
        return false;
    }
    int handle = -1;
    // A refusal returns before the table is touched, so an earlier entry of this pid stays.
    if (!guard_.open(pid, &handle))
        return false;
    auto *entry = g_new0(watch_entry, 1);
    entry->pid = pid;
    entry->timeout = timeout;
    entry->tv_mil = clock_();
    entry->pidfd = handle;
    // For a known pid this frees the old entry and closes its pidfd.
    g_hash_table_insert(table_, GINT_TO_POINTER(pid), entry);
    lwsl_notice("kestrad insert data to table: pid=%d, timeout=%d, tv_mil=%ld\n", pid, timeout,
                (long)entry->tv_mil);
    return true;
}

bool WatchTable::heartbeat(gint32 pid)
{
    auto *entry = static_cast<watch_entry *>(g_hash_table_lookup(table_, GINT_TO_POINTER(pid)));
    if (!entry)
        return false;
    entry->tv_mil = clock_();
    return true;
}

void WatchTable::sweep()
{
    if (g_hash_table_size(table_) == 0)
        return;
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, table_);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        auto *entry = static_cast<watch_entry *>(value);
        gint64 now = clock_();
        // The limit itself still counts as alive: last seen 1000 with time-out 500 survives at
        // 1500 and is killed at 1501.
        if (entry->tv_mil + entry->timeout < now) {
            lwsl_notice("kestrad kill process (pid=%d, timeout=%d) due to timeout (now=%ld, tv_mil=%ld)\n",
                        entry->pid, entry->timeout, (long)now, (long)entry->tv_mil);
            if (entry->pid > 0)
                guard_.kill(*entry);
            // Removing through the iterator keeps the walk valid. It also frees the entry and
            // closes its pidfd, so the kill must come first.
            g_hash_table_iter_remove(&iter);
        }
    }
}

guint WatchTable::size() const
{
    return g_hash_table_size(table_);
}

const watch_entry *WatchTable::lookup(gint32 pid) const
{
    return static_cast<const watch_entry *>(g_hash_table_lookup(table_, GINT_TO_POINTER(pid)));
}
