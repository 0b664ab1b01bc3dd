/* The virtual printer: the client's local printers offered to the guest
 * (printer redirection), the print jobs the guest sends over the data
 * channel (types 20 start, 21 data, 22 finish) written to files, checked
 * (size, decompression, MD5) and handed to the platform's print hook, and
 * a status record per printer. In app mode the job files go to the
 * printer driver's directory and are not printed here.
 *
 * Paths are settings so that tests run in a temporary directory:
 * "vprinter-cache-dir" (default: the product's virtual-printer cache
 * directory) and "vprinter-driver-dir" (default
 * "/usr/local/kavet/tavro-virtual-printer/driver-data/xps"). A guest's data
 * id names an app-mode file only when it is a plain name.
 *
 * Threads: a context's state has the write thread
 * "vPrinter_job_write_thread", the read thread "vPrinter_job_read_thread",
 * the list-sending thread "tavro_send_local_vprinter_thread" (one at a
 * time) and, in app mode, "printer_list_listening"; all are joined by
 * tavro_vprinter_finalize (or the context's finaliser). The queues, the
 * status table and the last list are guarded by the state's locks;
 * tavro_vprinter_queue_push and the list requests may come from any
 * thread. */
#pragma once

#include <glib.h>

#include <functional>
#include <string>

#include "tavro-context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies of one print job the guest may ask for: a larger count is taken
 * as this many (the print hook runs once per copy, and the session's end
 * waits for the last one). */
#define TAVRO_VPRINTER_MAX_COPIES 999
/* Files of printed jobs kept in the cache folder, at most this many and
 * this many bytes in all; the oldest go first (never the newest, which the
 * print hook may still be reading). A job that fails leaves no file; app
 * mode's files in the driver folder are the driver's and stay. */
#define TAVRO_VPRINTER_KEPT_JOBS 16
#define TAVRO_VPRINTER_KEPT_BYTES (512ull << 20)

/* One write-queue record (the queue owns it). */
typedef struct TavroVprinterJob {
    int operation; /* 1 start, 2 data, 3 finish */
    int retry;
    char *printer_name;
    int copies;
    guint32 job_id;
    guint64 file_size;
    int compressed;
    char *data_id;
    char *md5;
    guint8 *data;
    guint32 length;
    int ini_file;
} TavroVprinterJob;
void tavro_vprinter_job_free(TavroVprinterJob *job);
/* Pushes onto the context's write queue when the virtual printer exists;
 * otherwise frees the record. */
void tavro_vprinter_queue_push(TavroContext *context, TavroVprinterJob *job);
/* The agent's printer-list request (custom type 53). */
void tavro_vprinter_send_local_list(TavroContext *context);
/* Adds the printing rows (virtual and cloud printer, connectivity) to the
 * guest router of a new context. */
void tavro_printing_routes_register(TavroContext *context);

#ifdef __cplusplus
}
#endif

enum TavroVprinterStatus {
    VPRINTER_LISTED = 0,
    VPRINTER_WRITE_ERROR = 10,
    VPRINTER_QUEUED = 11,
    VPRINTER_SIZE_MISMATCH = 12,
    VPRINTER_DECOMPRESS_FAILED = 13,
    VPRINTER_MD5_MISMATCH = 14,
    VPRINTER_PRINT_FAILED = 15,
    VPRINTER_PRINTED = 16,
};

void tavro_vprinter_init(TavroContext *context);
void tavro_vprinter_finalize(TavroContext *context);
void tavro_send_local_vprinter_list(TavroContext *context);
void tavro_enable_printer_redir_by_dev_rule(TavroContext *context, const char *rule_config);
void copy_printer_redir_detect_status_to_device_controller(TavroContext *context);
/* A printer's status (-1 when it has no record). */
int tavro_vprinter_printer_status(TavroContext *context, const char *printer);

/* The platform side: printer list, decompression and print hooks (the
 * Linux platform layer's by default). Tests replace them. */
struct TavroVprinterPlatform {
    std::function<GList *()> list;                               /* TavroPrinterInfo records */
    std::function<int(const char *path)> decompress;             /* 0 success */
    std::function<int(const char *printer, const char *title, const char *path)> print; /* 0 success */
};
#if TAVRO_TEST_HOOKS
void tavro_vprinter_set_platform_for_testing(const TavroVprinterPlatform *platform);
/* Tests: the length of the list thread's and listening thread's "second"
 * (1000 ms) and of the job queues' pop time-out (30 s). */
void tavro_vprinter_set_tick_for_testing(int ms);
#endif
/* The file name a job start would use, or "" when it is refused. */
std::string tavro_vprinter_job_path(bool app_mode, bool ini_file, bool compressed, guint32 job_id,
                                    const char *data_id);
