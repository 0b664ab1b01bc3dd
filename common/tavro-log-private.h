/* Shared state of the logging files (not part of the public interface). */
#pragma once

#include <glib.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>

#include "tavro-work-queue.h"

/* A line, a flush barrier, or (neither) the stop request. */
struct TavroLogItem;

struct TavroLogContext {
    int day_of_year;   /* of the open file, local time */
    FILE *fp;          /* append mode; null when opening failed */
    char *dir;
    char *filepath;
    GTimeZone *tz;
    tavro::WorkQueue<TavroLogItem *> *queue;
    /* The writer thread "log-print": started by tavro_log_context_new,
     * joined by tavro_log_context_stop. day_of_year, fp and filepath belong
     * to the writer once it runs; dir, tz and queue are read-only then. */
    GThread *writer;  /* guarded by control_lock; null once stopping */
    pid_t writer_pid; /* written before the writer starts */
    GMutex control_lock; /* orders flush barriers against the stop request */
    /* Lines and bytes waiting in the queue, and lines dropped because it
     * was full since the writer last said so (all atomic). */
    std::atomic<size_t> queued_lines;
    std::atomic<size_t> queued_bytes;
    std::atomic<guint64> dropped_lines;
};

/* What the queue holds at most: a line past either is dropped, and the
 * writer puts the count of dropped lines in the file after the next line it
 * writes. */
#define TAVRO_LOG_QUEUE_MAX_LINES 65536u
#define TAVRO_LOG_QUEUE_MAX_BYTES (16u * 1024 * 1024)

/* The file-name pattern (g_date_time_format) of new log files. */
extern char *tavro_log_file_pattern;
/* The VM identifier of the location prefixes; nothing sets it. */
extern const char *tavro_log_vm_id;
extern std::atomic<int> tavro_log_location_threshold;

/* Wall clock of the logging code (replaceable by tests). */
gint64 tavro_log_now_usec(void);
GDateTime *tavro_log_now(GTimeZone *tz);

TavroLogContext *tavro_log_context_new(const char *directory);
/* Queues one line (takes ownership of a g_malloc'ed text); a line that
 * does not fit the queue's bounds is freed and counted. */
void tavro_log_context_push(TavroLogContext *ctx, char *line);
/* Lets the writer handle everything queued so far, then ends and joins it;
 * later pushes stay queued. Not from the writer itself. */
void tavro_log_context_stop(TavroLogContext *ctx);
/* Waits at most timeout_us for the writer to handle what is queued. */
void tavro_log_context_flush(TavroLogContext *ctx, gint64 timeout_us);
gboolean tavro_log_is_writer_thread(void);

void tavro_log_default_handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                               gpointer ctx);
/* The context that tavro_log_flush() waits on. */
extern std::atomic<TavroLogContext *> tavro_log_current_context;
