/* State shared by the clipboard glue, the clipboard file transfer and the
 * guest file out (see tavro-clipboard.h for the threads). */
#pragma once

#include <glib.h>

#include <atomic>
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
    /* Bytes of clipboard files the guest was let make this session (their
     * announced sizes): added to under the process-wide transfer lock of
     * tavro-clipboard-files.cpp, not under lock; atomic for that. */
    std::atomic<guint64> received_bytes{0};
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
