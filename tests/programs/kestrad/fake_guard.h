/* A process guard that records kills instead of sending signals. */
#pragma once

#include "watch-table.h"

#include <set>
#include <vector>

/* open() stores -1 even when it accepts, so no real descriptor needs closing. Pids put into
   refused are turned away. */
struct FakeGuard : ProcessGuard {
    std::set<gint32> refused;
    std::vector<gint32> killed;

    bool open(gint32 pid, int *handle) override
    {
        *handle = -1;
        return !refused.count(pid);
    }
    void kill(const watch_entry &entry) override { killed.push_back(entry.pid); }
};

struct FakeClock {
    gint64 now = 1'000'000;
    /* The function holds this object's address, so the clock must outlive its users. */
    WatchTable::Clock fn()
    {
        return [this] { return now; };
    }
};
