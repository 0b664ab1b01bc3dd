/* The table of watched processes: registration, heartbeats and the sweep
 * that kills the processes whose heartbeats stopped. */
#pragma once

#include <glib.h>

#include <functional>

struct watch_entry {
    gint32 pid;
    gint32 timeout;  /* ms */
    gint64 tv_mil;   /* last seen, wall clock in ms */
    int pidfd;       /* handle for the kill; -1 when the process cannot be signalled */
};

/* How the table reaches processes. The daemon uses PidfdGuard
 * (process-guard.h); tests give a recording fake. */
class ProcessGuard {
public:
    virtual ~ProcessGuard() = default;
    /* Prepares a later kill of pid and stores its handle (-1 for none).
     * False refuses the registration. */
    virtual bool open(gint32 pid, int *handle) = 0;
    /* Sends SIGKILL to the process of a timed-out entry (pid > 0). */
    virtual void kill(const watch_entry &entry) = 0;
};

/* Wall clock in milliseconds: seconds * 1000 + microseconds / 1000. */
gint64 kestrad_now_ms();

class WatchTable {
public:
    using Clock = std::function<gint64()>;
    /* The most processes watched at once, each holding a descriptor (its
     * pidfd): a registration of a new pid beyond them is refused. */
    static constexpr guint max_entries = 4096;

    explicit WatchTable(ProcessGuard &guard, Clock clock = kestrad_now_ms);
    ~WatchTable();
    WatchTable(const WatchTable &) = delete;
    WatchTable &operator=(const WatchTable &) = delete;

    /* Registers pid with a time-out, replacing an earlier entry of the same
     * pid. False when the guard refuses the process or the table is full. */
    bool insert(gint32 pid, gint32 timeout);
    /* Marks pid as seen now; false when pid is not registered. */
    bool heartbeat(gint32 pid);
    /* Kills and removes every entry whose last-seen + time-out lies before now. */
    void sweep();

    guint size() const;
    const watch_entry *lookup(gint32 pid) const;

private:
    ProcessGuard &guard_;
    Clock clock_;
    GHashTable *table_;
};
