/* Signals watched processes through pidfds, so that a process that exited
 * and whose pid was given to another process is never killed, and refuses
 * processes that belong to another user. */
#pragma once

#include "watch-table.h"

#include <sys/types.h>

class PidfdGuard : public ProcessGuard {
public:
    /* Processes must belong to owner (the daemon's own user by default). */
    explicit PidfdGuard(uid_t owner);
    PidfdGuard();

    bool open(gint32 pid, int *handle) override;
    void kill(const watch_entry &entry) override;

private:
    uid_t owner_;
};

/* Real and effective user of a running process from /proc; false when the
 * process is gone or its status cannot be read. */
bool kestrad_process_uids(gint32 pid, uid_t *real, uid_t *effective);
