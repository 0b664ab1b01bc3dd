/* State shared by the clipboard glue, the clipboard file transfer and the
 * guest file out (see tavro-clipboard.h for the threads). */
#pragma once

#include <glib.h>

#include <mutex>
#include <string>

#include "tavro-clipboard.h"
#include "tavro-transfer-wire.h"

/* Per-context parameter block; every field guarded by lock. */
struct TavroClipboardParams {
    std::mutex lock;
    char *text = nullptr; /* last "clipboard-change" data (text or base64 PNG) */
    int text_kind = 0;    /* 1 text, 2 picture */
    int picture_pending = 0;
    int clipboard_mode = 0; /* old-style switch */
    int drag_file_in = 0;
    int new_strategy = 0;
    int words_direction = 3;
    int picture_direction = 3;
    /* Guest file out. */
    gint64 file_out_last_time = 0; /* seconds */
    guint64 file_out_last_bytes = 0;
    tavro::transfer::ReceivedFile file_out; /* the file being written */
    /* Clipboard files the guest of this session sends: guarded by the
     * process-wide transfer lock of tavro-clipboard-files.cpp, not by
     * lock. */
    struct Receive {
        /* The session's progress record exists (a start made it; a
         * transfer end or a drag-out prepare frees it). */
        bool active = false;
        int state = 0; /* 0 running, 2 cancelled, 3 refused, 4 failed */
        int transferring = 0;
        guint64 total = 0; /* announced size of all files */
        guint64 expected_count = 0;
        guint64 started_count = 0;
        tavro::transfer::ReceivedFile file; /* the file being written */
        std::string name;                   /* relative to dir */
        std::string dir;
        /* Bytes (announced) and files accepted in this transfer, and
         * whether the front end heard of a refusal in it. */
        guint64 transfer_bytes = 0;
        guint64 transfer_files = 0;
        bool refusal_told = false;
        /* The same for the whole session. */
        guint64 session_bytes = 0;
        guint64 session_files = 0;
        /* Bytes the open file may still take that the filesystem did not
         * set aside for it (counted in the process-wide total). */
        guint64 unreserved = 0;
        guint64 bytes_done = 0, bytes_at_last = 0, last_rate = 0;
        gint64 last_time = 0; /* monotonic µs */
    } receive;
};

TavroClipboardParams *clipboard_parameter_get(TavroContext *context);

/* Drag state shared by the clipboard transfer and the file out. */
enum TavroDragState { TAVRO_DRAG_IDLE = 0, TAVRO_DRAG_ASKED = 1, TAVRO_DRAG_REFUSED = 2, TAVRO_DRAG_RECEIVING = 3 };
int tavro_drag_state_get(void);
void tavro_drag_state_set(int state);

/* Removes the file-out timers still pending for the context (all for
 * NULL); they hold the context. */
void tavro_file_out_stop_timers(TavroContext *context);

/* Time scale of the transfer timers (tests). */
double tavro_file_transfer_time_scale(void);

/* "copy-file-state" with the fields the transfers vary. */
struct TavroTransferReport {
    const char *file_name = nullptr;
    gint64 task_id = 0;
    gint64 percent = 0;
    gint64 rate = 0;
    gint64 file_size = 0;
    gint64 error_flag = 0;
    const char *error_text = nullptr;
    gint64 state = 2;
    gint64 is_directory = 0;
    gint64 total_count = 0;
    gint64 finish_count = 0;
};
void tavro_transfer_report(TavroContext *context, const TavroTransferReport &report);
