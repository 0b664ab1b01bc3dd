/* Guest file out (data-channel types 7 to 10): the guest asks to send a
 * file, the front end is asked ("vm-drag-state") and answers
 * ("vm-drag-end"), the pieces are written below the desktop directory,
 * and a cancel removes the partial file. */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-clipboard-priv.h"
#include "tavro-context.h"
#include "tavro-channel.h"
#include "tavro-display.h"
#include "tavro-events.h"
#include "tavro-guest.h"
#include "tavro-handoff.h"
#include "tavro-transfer-wire.h"

using namespace tavro::transfer;

namespace {

// A guest request stores a file name without consent and enters the asked state, and timers then
// notify the front end and limit the wait. An accepting answer sets the consent, after which the
// pieces create the file, fill it and close it at the last one; the finish message resets the
// state. Refusal, time-out and cancel send the guest code 2 and clear the name. The name and
// consent are process-wide under the file-out lock, while the open file lives in the context's
// parameter block under that block's lock.
const char kCancelled[] = "文件传输已取消";

/* Process-wide file-out state; guarded by mu. */
struct FileOut {
    std::mutex mu;
    std::string name; /* current name, empty for none */
    // Kept between reports, so that several within one second can repeat the same rate.
    guint64 last_rate = 0;
    /* The user accepted the current name; pieces are written only then,
     * and only until its file is complete. */
    bool accepted = false;
    bool refusal_logged = false; /* pieces without consent came (logged once) */
};

FileOut &file_out()
{
    // Allocated once and never deleted, so a thread or timer still running at process exit finds a
    // live mutex.
    static FileOut *f = new FileOut();
    return *f;
}

// Returns a copy that stays valid after the lock is released. The lock is not recursive, so this
// must not be called with it held.
std::string current_name()
{
    std::lock_guard<std::mutex> guard(file_out().mu);
    return file_out().name;
}

/* A new current name (empty: none) starts without consent. */
void set_current_name(const std::string &name)
{
    // Name and consent change under one lock, so a piece cannot pair the new name with the consent
    // given to the old one.
    std::lock_guard<std::mutex> guard(file_out().mu);
    file_out().name = name;
    file_out().accepted = false;
    file_out().refusal_logged = false;
}

/* The current name when the user accepted it; empty otherwise, with the
 * refusal logged once per file. */
std::string accepted_name()
{
    std::lock_guard<std::mutex> guard(file_out().mu);
    FileOut &f = file_out();
    if (f.accepted)
        return f.name;
    if (!f.refusal_logged)
        g_warning("vm_file_out piece for a file the user did not accept, dropped");
    f.refusal_logged = true;
    return std::string();
}

TavroContext *context_of(TavroDisplay *display)
{
    return display ? tavro_display_get_context(display) : NULL;
}

/* One-shot timer on the default context holding the context; the
 * teardown removes the ones still pending (tavro_file_out_stop_timers). */
struct Timer {
    // A reference taken in after() and dropped in free_timer.
    TavroContext *context;
    void (*step)(TavroContext *context);
    // Not a reference of its own: it is valid while the timer is in the pending list, which the
    // timer leaves before its source goes away.
    GSource *source;
};

/* Pending timers; guarded by the file-out lock. */
std::vector<Timer *> &pending_timers()
{
    static auto *timers = new std::vector<Timer *>();
    return *timers;
}

void forget_timer(Timer *timer)
{
    std::lock_guard<std::mutex> guard(file_out().mu);
    auto &timers = pending_timers();
    timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end());
}

gboolean run_timer(gpointer data)
{
    auto *timer = static_cast<Timer *>(data);
    // Leaves the list first, since the source is finished once this returns and
    // tavro_file_out_stop_timers must not find it there. The reference keeps the context's memory
    // alive, but the context may have been torn down meanwhile, hence the validity check.
    forget_timer(timer);
    if (tavro_context_valid(timer->context))
        timer->step(timer->context);
    return G_SOURCE_REMOVE;
}

// Destroy notify of the source, so it serves both a timer that has fired and one removed early.
void free_timer(gpointer data)
{
    auto *timer = static_cast<Timer *>(data);
    g_object_unref(timer->context);
    g_free(timer);
}

void after(guint ms, TavroContext *context, void (*step)(TavroContext *))
{
    auto *timer = g_new0(Timer, 1);
    timer->context = TAVRO_CONTEXT(g_object_ref(context));
    timer->step = step;
    // The scaled delay is at least 1 ms: 100 ms at a scale of 0.001 gives 0.1 and becomes 1.
    guint scaled = static_cast<guint>(MAX(ms * tavro_file_transfer_time_scale(), 1.0));
    GSource *source = g_timeout_source_new(scaled);
    timer->source = source;
    {
        // Listing and attaching share one lock. A timer that fires at once waits in forget_timer
        // until it has been listed, so no freed timer can stay behind in the list.
        std::lock_guard<std::mutex> guard(file_out().mu);
        pending_timers().push_back(timer);
        tavro_handoff_attach(source, NULL, run_timer, timer, free_timer);
    }
    g_source_unref(source);
}

void notice_step(TavroContext *context)
{
    switch (tavro_drag_state_get()) {
    case TAVRO_DRAG_ASKED:
        /* The asked state lasts until the user answers or the time-out;
         * a second request meanwhile is refused. */
        tavro_notify_monitor_tranfer_file(context, 1);
        break;
    case TAVRO_DRAG_REFUSED:
        tavro_notify_monitor_tranfer_file(context, 2);
        tavro_send_drag_file_out_confirm_to_vm(context, 2);
        tavro_drag_state_set(TAVRO_DRAG_IDLE);
        set_current_name("");
        break;
    default:
        tavro_drag_state_set(TAVRO_DRAG_IDLE);
        break;
    }
}

void timeout_step(TavroContext *context)
{
    // The timer is not removed when the user answers. Instead tavro_file_transfer_confirm leaves
    // the asked state, and this step then finds nothing to refuse.
    if (tavro_context_get_display(context) == NULL || tavro_drag_state_get() != TAVRO_DRAG_ASKED)
        return;
    g_info("vm_file_out request timed out");
    tavro_notify_monitor_tranfer_file(context, 2);
    tavro_send_drag_file_out_confirm_to_vm(context, 2);
    tavro_drag_state_set(TAVRO_DRAG_IDLE);
    set_current_name("");
}

void cancel_report_step(TavroContext *context)
{
    std::string name = current_name();
    TavroTransferReport r;
    // Points into the local string, which outlives the report call.
    r.file_name = name.empty() ? NULL : name.c_str();
    r.error_flag = 1;
    r.error_text = kCancelled;
    r.state = 0;
    tavro_transfer_report(context, r);
}

void report_progress(TavroContext *context, TavroClipboardParams *p, const std::string &name, guint64 bytes,
                     guint64 file_size)
{
    // The percentage below divides by this size.
    if (file_size == 0)
        return;
    gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    guint64 rate = 0;
    {
        // Takes the file-out lock first and the block's lock second. Code holding the block's lock
        // must not take the file-out lock, or the two orders can deadlock.
        std::lock_guard<std::mutex> guard(file_out().mu);
        std::lock_guard<std::mutex> block(p->lock);
        if (now > p->file_out_last_time) {
            // The rate is renewed when the clock has moved on by at least a second: 1,000,000
            // bytes at second 100 and 3,000,000 at second 102 give 1,000,000 per second. MIN stops
            // the unsigned subtraction from wrapping when a new file starts below the old count;
            // the rate is then 0.
            file_out().last_rate = (bytes - MIN(bytes, p->file_out_last_bytes)) /
                                   static_cast<guint64>(now - p->file_out_last_time);
            p->file_out_last_bytes = bytes;
        }
        p->file_out_last_time = now;
        rate = file_out().last_rate;
    }
    TavroTransferReport r;
    r.file_name = name.c_str();
    r.percent = static_cast<gint64>(bytes * 100 / file_size);
    r.rate = static_cast<gint64>(rate);
    r.file_size = static_cast<gint64>(file_size);
    r.error_text = "";
    r.state = 2;
    tavro_transfer_report(context, r);
}

} // namespace

void tavro_file_out_stop_timers(TavroContext *context)
{
    std::vector<GSource *> sources;
    {
        std::lock_guard<std::mutex> guard(file_out().mu);
        auto &timers = pending_timers();
        for (auto it = timers.begin(); it != timers.end();) {
            if (context == NULL || (*it)->context == context) {
                // The extra reference keeps the source valid once its timer has left the list, as
                // it may fire and be released before the loop below reaches it.
                sources.push_back(g_source_ref((*it)->source));
                it = timers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (GSource *source : sources) {
        // Destroying runs free_timer, which may drop the last reference to the context, so this
        // happens after the file-out lock is released.
        g_source_destroy(source);
        g_source_unref(source);
    }
}

void tavro_send_drag_file_out_confirm_to_vm(TavroContext *context, int code)
{
    TavroDisplay *display = tavro_context_get_display(context);
    g_autoptr(TavroChannel) channel = display ? tavro_display_get_data_channel(display) : NULL;
    if (channel == NULL)
        return;
    guint8 byte = static_cast<guint8>(code);
    // A failed send is tried once more, and the second result is not looked at.
    if (!safe_send_data_to_vm_wrap(context, &byte, 1, kTypeFileOutAnswer))
        safe_send_data_to_vm_wrap(context, &byte, 1, kTypeFileOutAnswer);
}

void tavro_vm_file_out_request(guint32 size, const guint8 *payload, TavroDisplay *display)
{
    FileOutRequest request;
    TavroContext *context = context_of(display);
    if (!context || !parse_file_out_request(payload, size, &request))
        return;
    // An asking request (code 1) needs the idle state, and a running clipboard transfer turns away
    // both kinds. The test comes before set_current_name, so an ignored request leaves the current
    // name and its consent untouched.
    if ((tavro_drag_state_get() != TAVRO_DRAG_IDLE && request.code == 1) || is_clipboard_transfer_file_ing()) {
        g_info("vm_file_out request ignored, drag state %d", tavro_drag_state_get());
        return;
    }
    set_current_name(request.name);
    g_info("vm_file_out request name:%s code:%u", request.name.c_str(), request.code);
    {
        /* A file the guest left unfinished takes none of the next one's
         * pieces. */
        TavroClipboardParams *p = clipboard_parameter_get(context);
        std::lock_guard<std::mutex> guard(p->lock);
        if (p->file_out) {
            g_warning("vm_file_out %s left unfinished", p->file_out.name.c_str());
            p->file_out.close();
        }
    }
    if (request.code == 1) {
        // The state is set before the timers start, because both steps act on what they find in
        // it. The front end hears of the request after 100 ms and has until 20 s to answer.
        tavro_drag_state_set(TAVRO_DRAG_ASKED);
        after(100, context, notice_step);
        after(20000, context, timeout_step);
    } else if (request.code == 2) {
        tavro_drag_state_set(TAVRO_DRAG_REFUSED);
        notice_step(context);
    }
}

void tavro_vm_file_out_data(guint32 size, const guint8 *payload, TavroDisplay *display)
{
    FileOutPiece piece;
    TavroContext *context = context_of(display);
    if (!context || !parse_file_out_piece(payload, size, &piece))
        return;
    std::string name = accepted_name();
    if (name.empty())
        return;
    // Leaving the idle state makes tavro_vm_file_out_request ignore new asks while pieces are
    // coming.
    tavro_drag_state_set(TAVRO_DRAG_RECEIVING);
    g_autofree char *dir = tavro_file_transfer_dup_desktop_dir();
    TavroClipboardParams *p = clipboard_parameter_get(context);
    std::string made;
    {
        /* The file is made at the first piece that comes, whatever its
         * index: new, or with the time prefix when the name is taken.
         * (The block's lock is never held with the file-out lock.) */
        std::lock_guard<std::mutex> guard(p->lock);
        if (!p->file_out) {
            g_autofree char *path = g_build_filename(dir ? dir : "", name.c_str(), NULL);
            /* As large as announced; without a size, the transfer cap. */
            guint64 limit = piece.file_size ? piece.file_size : kMaxTransferBytes;
            ReceivedFile file = dir && name_allowed(name) ? create_received(dir, name, limit, false) : ReceivedFile();
            if (!file) {
                g_warning("vm_file_out  file is NULL  path:%s", path);
                return;
            }
            made = file.name;
            g_autofree char *full = g_build_filename(dir, made.c_str(), NULL);
            g_info("vm_file_out open %s", full);
            p->file_out = std::move(file);
        }
    }
    // When the name was taken, the file got another one. The current name has to follow it, or
    // tavro_file_transfer_cancel would remove the older file instead of the partial one.
    if (!made.empty() && made != name) {
        std::lock_guard<std::mutex> names(file_out().mu);
        file_out().name = made;
        name = made;
    }
    guint64 file_size = piece.file_size;
    // Progress is derived from the zero-based index, so index 3 stands for four pieces. The sum is
    // done in 64 bits so that a large index does not wrap.
    guint64 bytes = (static_cast<guint64>(piece.index) + 1) * kPieceSize;
    if (piece.count == 0) {
        file_size = kPieceSize;
        report_progress(context, p, name, bytes, file_size);
    } else if ((static_cast<guint64>(piece.index) + 1) * 100 / piece.count != 0) {
        report_progress(context, p, name, bytes, file_size);
    }
    if (piece.index == 1)
        report_progress(context, p, name, 2 * kPieceSize, file_size);

    {
        std::lock_guard<std::mutex> guard(p->lock);
        // The lock was released for the reports, and a cancel may have closed the file in between.
        if (!p->file_out)
            return;
        if (!p->file_out.write(piece.data, piece.length))
            g_warning("vm_file_out write failed: %s", g_strerror(errno));
        // With a count of 10, index 9 is the last piece, since 10 < 10 is false and the file is
        // closed. A count of 0 closes it after a single piece.
        if (static_cast<guint64>(piece.index) + 1 < piece.count)
            return;
        p->file_out.close();
    }
    /* The consent was for this one file. */
    std::lock_guard<std::mutex> names(file_out().mu);
    // Later pieces are dropped by accepted_name until another request is accepted, and the first
    // of them is logged again.
    file_out().accepted = false;
    file_out().refusal_logged = false;
}

void tavro_vm_file_out_finish(guint32, const guint8 *, TavroDisplay *display)
{
    if (!context_of(display))
        return;
    g_info("vm_file_out  finish");
    tavro_drag_state_set(TAVRO_DRAG_IDLE);
    set_current_name("");
}

void tavro_file_transfer_confirm(TavroContext *context, int type)
{
    if (type != 1 && type != 2)
        return;
    if (type == 1)
        g_info("vm_file_out accepted");
    /* Only the answer to a pending request lets its file come; a refusal
     * withdraws whatever was accepted. */
    if (type == 2) {
        set_current_name("");
    } else if (tavro_drag_state_get() == TAVRO_DRAG_ASKED) {
        std::lock_guard<std::mutex> guard(file_out().mu);
        // The consent is recorded before the answer is sent below, so the first piece the guest
        // sends in reply already finds it. An empty name cannot be accepted.
        file_out().accepted = !file_out().name.empty();
    }
    if (tavro_drag_state_get() == TAVRO_DRAG_ASKED)
        tavro_drag_state_set(TAVRO_DRAG_IDLE);
    tavro_send_drag_file_out_confirm_to_vm(context, type);
}

// Acts when a file is open for this context and otherwise sends nothing; type and task_id are just
// logged. The lock is taken twice because the answer to the guest is sent between the check and
// the close, and no lock may be held while sending.
void tavro_file_transfer_cancel(TavroContext *context, int type, int task_id)
{
    g_info("vm_file_out cancel type %d task %d", type, task_id);
    if (context == NULL || tavro_context_get_display(context) == NULL)
        return;
    TavroClipboardParams *p = clipboard_parameter_get(context);
    {
        std::lock_guard<std::mutex> guard(p->lock);
        if (!p->file_out)
            return;
    }
    tavro_send_drag_file_out_confirm_to_vm(context, 2);
    after(1000, context, cancel_report_step);
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->file_out.close();
    }
    tavro_drag_state_set(TAVRO_DRAG_IDLE);
    std::string name = current_name();
    if (!name.empty()) {
        g_autofree char *dir = tavro_file_transfer_dup_desktop_dir();
        if (dir && name_allowed(name) && remove_received(dir, name))
            g_info("vm_file_out partial file %s removed", name.c_str());
    }
    // Also withdraws the consent, so pieces still on their way are dropped instead of making the
    // file anew.
    set_current_name("");
}
