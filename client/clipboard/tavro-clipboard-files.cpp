/* Clipboard file transfer on the data channel (types 31 to 37): files
 * dragged onto the remote desktop go out in pieces of 1,924 bytes from the
 * thread "tavro_clipboard_file_transf"; files copied out of the guest are
 * written below the desktop directory. Also the state that the guest file
 * out shares: drag state, desktop directory, timer scale, the report. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "tavro-clipboard-priv.h"
#include "tavro-context.h"
#include "tavro-channel.h"
#include "tavro-display.h"
#include "tavro-events.h"
#include "tavro-file-room.h"
#include "tavro-guest.h"
#include "tavro-i18n.h"
#include "tavro-input-glue.h"
#include "tavro-platform-linux.h"
#include "tavro-platform.h"
#include "tavro-transfer-wire.h"

using namespace tavro::transfer;

namespace {

// The texts are kept untranslated and pass through i18n_tr only where they are reported, so a
// changed wording changes what is looked up. kTooLarge also answers a transfer or session that has
// reached its number of files.
const char kTooLarge[] = "文件超出200MB，请使用键盘快捷键Ctrl+C、Ctrl+V复制粘贴";
const char kNoSpace[] = "存储空间已满，请及时清理不必要的文件";
const char kCopyFailed[] = "文件复制异常";
const char kCancelled[] = "文件复制已取消";
const char kNoChannel[] = "文件传输异常";
const char kReceived[] = "文件传输成功";

/* The transfer progress record (at most one in the process). */
struct Progress {
    guint32 file_count = 0;
    guint32 file_index = 0;
    guint32 task_id = 0;
    std::string base_name;
    guint64 file_size = 0;
    int state = 0; /* 0 running, 2 cancelled, 3 refused */
    // These count the pieces of the current file and start again for each one, while bytes_done
    // below runs on over the whole drag.
    guint64 piece_total = 0, piece_index = 0, last_piece = 0;
    gint64 last_time = 0; /* monotonic µs */
    guint64 last_rate = 0;
    int is_directory = 0;
    int transferring = 0;
    guint64 bytes_done = 0, bytes_at_last = 0;
    // Goes out with the last piece of a file only, and keeps its previous value when the file's
    // time cannot be read.
    guint32 modification_time = 0;
};

/* Process-wide transfer state; every field guarded by mu. */
struct Transfers {
    // Not recursive: helpers marked as under t.mu expect it held, while record_state,
    // sender_stopping_now and sender_wait take it themselves and would hang if called with it
    // held.
    std::mutex mu;
    std::condition_variable wake; /* retries of the sender wait here */
    /* The sender keeps its own reference: the guest may end or replace the
     * record while a drag is being sent. */
    std::shared_ptr<Progress> record;
    guint64 send_total = 0;
    /* Guest to local (the rest is each session's, in its parameter
     * block): the sessions receiving a file now, and the bytes their open
     * files may still take that no filesystem set aside for them. */
    int receiving = 0;
    // The sum over the open files of all sessions; received_refusal takes it off the free space.
    guint64 unreserved = 0;
    /* The sender thread and the context it serves (a reference). */
    GThread *sender = nullptr;
    TavroContext *sender_context = nullptr;
    bool stop_sender = false;
    /* Directory of received files set by tests (empty: the desktop). */
    std::string desktop_override;
};

Transfers &transfers()
{
    // Allocated once and never freed, so no destructor runs at process exit while a sender may
    // still be using the mutex.
    static Transfers *t = new Transfers();
    return *t;
}

// Set by connect state 1 and cleared by state 2; it stops the sender whichever session that
// serves.
std::atomic<int> g_abort{0};
std::atomic<guint32> g_task_counter{10000};
std::atomic<int> g_drag_state{TAVRO_DRAG_IDLE};
#ifdef TAVRO_TEST_HOOKS
std::atomic<double> g_time_scale{1.0};
#endif

TavroContext *context_of(TavroDisplay *display)
{
    return display ? tavro_display_get_context(display) : NULL;
}

/* The 5.106 report: nothing without an error text or above 100 %. */
void tavro_clipboard_notify_state(TavroContext *context, const char *name, guint64 percent, const char *error,
                                  int error_flag, guint32 task_id, guint64 file_size, guint64 rate, int is_directory,
                                  guint64 total, guint64 done)
{
    if (error == NULL || percent > 100)
        return;
    TavroTransferReport r;
    r.file_name = name;
    r.task_id = task_id;
    r.percent = static_cast<gint64>(percent);
    r.rate = static_cast<gint64>(rate);
    r.file_size = static_cast<gint64>(file_size);
    r.error_flag = error_flag;
    r.error_text = error;
    // Empty text stands for plain progress and gives state 2; any other text gives 0, the success
    // text kReceived included.
    r.state = *error == '\0' ? 2 : 0;
    r.is_directory = is_directory;
    r.total_count = static_cast<gint64>(total);
    r.finish_count = static_cast<gint64>(done);
    tavro_transfer_report(context, r);
}

void notify_error(TavroContext *context, const char *text)
{
    // Callers release t.mu before they report: a listener that asked
    // is_clipboard_transfer_file_ing in return would otherwise wait for ever.
    tavro_clipboard_notify_state(context, NULL, 0, i18n_tr(text), 1, 0, 0, 0, 0, 0, 0);
}

bool send_byte(TavroContext *context, guint32 type, guint8 value)
{
    return safe_send_data_to_vm_wrap(context, &value, 1, static_cast<int>(type)) != 0;
}

/* Rate in bytes a second since the last report; the previous one when no
 * time passed or the value is implausible. */
template <typename Record> guint64 next_rate(Record &p, gint64 now)
{
    // 500000 new bytes over 2000000 µs give a rate of 250000. Results of 10000000 or more are
    // thrown away and the earlier rate stands. The caller moves last_time and bytes_at_last on
    // afterwards; doing so before the call would make the difference 0.
    gint64 elapsed = now - p.last_time;
    if (elapsed > 0) {
        guint64 rate = (p.bytes_done - p.bytes_at_last) * 1000000 / static_cast<guint64>(elapsed);
        if (rate < 10000000)
            p.last_rate = rate;
    }
    return p.last_rate;
}

/* A transfer from the guest to local or one to the guest is running.
 * Under t.mu. */
bool transfer_running(const Transfers &t)
{
    return (t.record && t.record->transferring) || t.receiving > 0;
}

/* ---- sender -------------------------------------------------------------- */

struct Entry {
    std::string name;
    GFile *file;
};

bool sender_stopping(Transfers &t)
{
    return g_abort.load() || t.stop_sender;
}

bool sender_stopping_now()
{
    Transfers &t = transfers();
    std::lock_guard<std::mutex> guard(t.mu);
    return sender_stopping(t);
}

/* Waits up to ms unless the sender is told to stop; true when stopping. */
bool sender_wait(int ms)
{
    Transfers &t = transfers();
    std::unique_lock<std::mutex> lock(t.mu);
    // At scale 1, 1000 ms become 1000000 µs; at 0.01 they become 10000. The floor of 1 µs below
    // keeps a tiny scale from giving no wait at all.
    gint64 scaled = static_cast<gint64>(ms * 1000 * tavro_file_transfer_time_scale());
    // The predicate is tested before sleeping and after each wake-up, so a stop that came earlier
    // is not missed and a stray wake-up does not end the wait.
    t.wake.wait_for(lock, std::chrono::microseconds(MAX(scaled, 1)), [&t] { return sender_stopping(t); });
    return sender_stopping(t);
}

int record_state(const Progress &rec)
{
    std::lock_guard<std::mutex> guard(transfers().mu);
    return rec.state;
}

bool send_piece(TavroContext *context, Progress &p, const guint8 *data, guint32 length)
{
    Transfers &t = transfers();
    if (!tavro_context_valid(context) || g_abort.load()) {
        g_info("tavro clip piece not sent: %s", g_abort.load() ? "aborted" : "context gone");
        return false;
    }
    std::string payload;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        guint32 count = static_cast<guint32>(p.piece_total);
        guint32 index = static_cast<guint32>(p.piece_index);
        // index + 1 == count marks the last piece, such as index 2 of 3, and only that one carries
        // the modification time. The payload is built once, so a retry repeats the same bytes and
        // bytes_done grows once a piece.
        payload = build_file_piece(count, index, index + 1 == count ? p.modification_time : 0, data, length);
        p.bytes_done += length;
    }
    // A piece that is not taken is offered again after a second, without limit, until it goes out
    // or the sender is told to stop. Skipping it would leave the guest's file short.
    while (!safe_send_data_to_vm_with_type_wrap(context, payload.data(), static_cast<int>(payload.size()),
                                                kTypeFilePiece, 4)) {
        if (sender_wait(1000)) {
            g_info("tavro clip piece send aborted");
            return false;
        }
    }
    std::string name;
    guint64 percent = 0, rate = 0, total = 0;
    guint32 task = 0;
    bool report = false;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        gint64 now = g_get_monotonic_time();
        bool last = p.piece_index + 1 == p.piece_total;
        // Reports come for the first and the last piece, and in between for every thousandth
        // (1,924,000 bytes) once about a second has passed, so the front end is not flooded.
        if (p.piece_index == 0 || last || (p.piece_index % 1000 == 0 && now - p.last_time > 999999)) {
            rate = next_rate(p, now);
            total = t.send_total;
            report = total > 0;
            percent = total ? p.bytes_done * 100 / total : 0;
            name = p.base_name;
            task = p.task_id;
            p.last_time = now;
            p.bytes_at_last = p.bytes_done;
            p.last_piece = p.piece_index;
        }
    }
    if (report)
        tavro_clipboard_notify_state(context, name.c_str(), percent, "", 0, task, total, rate, 0, 0, 0);
    // The pause sets a ceiling of about 2,600 pieces a second, near 5 MB/s.
    g_usleep(380);
    return true;
}

/* Sends the content of one entry; false on failure or cancel. */
bool send_content(TavroContext *context, Progress &p, GFile *file, guint64 size)
{
    Transfers &t = transfers();
    g_autoptr(GFileInfo) info = g_file_query_info(file, G_FILE_ATTRIBUTE_TIME_MODIFIED, G_FILE_QUERY_INFO_NONE,
                                                  NULL, NULL);
    {
        std::lock_guard<std::mutex> guard(t.mu);
        // Rounds up: 5000 bytes make (5000 + 1923) / 1924 = 3 pieces, of 1924, 1924 and 1152
        // bytes. An empty file makes none, and only its start message is sent for it.
        p.piece_total = (size + kPieceSize - 1) / kPieceSize;
        p.piece_index = 0;
        if (info)
            p.modification_time = static_cast<guint32>(
                g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_TIME_MODIFIED));
    }
    g_autoptr(GFileInputStream) stream = g_file_read(file, NULL, NULL);
    if (stream == NULL)
        return false;
    guint8 buffer[kPieceSize];
    gsize got = 0;
    g_autoptr(GError) error = NULL;
    // g_input_stream_read_all fills the buffer unless the file ends, so only the last piece is
    // short; a count of 0 means the end and stops the loop.
    if (!g_input_stream_read_all(G_INPUT_STREAM(stream), buffer, sizeof buffer, &got, NULL, &error)) {
        g_warning("tavro clip read failed: %s", error->message);
        notify_error(context, kCopyFailed);
        return false;
    }
    bool ok = true;
    while (got > 0) {
        // Looked at before each piece, so a cancel from another thread takes effect at the next
        // one.
        if (record_state(p) != 0 || sender_stopping_now()) {
            ok = false;
            break;
        }
        if (!send_piece(context, p, buffer, static_cast<guint32>(got))) {
            notify_error(context, kCopyFailed);
            ok = false;
            break;
        }
        {
            std::lock_guard<std::mutex> guard(t.mu);
            p.piece_index++;
        }
        if (!g_input_stream_read_all(G_INPUT_STREAM(stream), buffer, sizeof buffer, &got, NULL, &error)) {
            g_warning("tavro clip read failed: %s", error->message);
            notify_error(context, kCopyFailed);
            ok = false;
            break;
        }
    }
    g_input_stream_close(G_INPUT_STREAM(stream), NULL, NULL);
    return ok;
}

// Copies the names and takes references of its own, so the thread does not depend on the
// platform's list while it sends. A missing name becomes empty, and the sender passes over such
// entries.
std::vector<Entry> take_entries(TavroContext *context)
{
    std::vector<Entry> entries;
    TavroDragFiles *files = tavro_platform_drag_files(context);
    for (int i = 0; i < files->count; i++)
        entries.push_back({files->names[i] ? files->names[i] : "",
                           files->files[i] ? G_FILE(g_object_ref(files->files[i])) : NULL});
    return entries;
}

// Body of the sender thread: for each entry it sends a start message and, for a file, its pieces;
// then come the closing reports and the end message. Other threads read and cancel through the
// same record, so its fields are used under t.mu.
gpointer clipborad_local_2vm_files(gpointer data)
{
    TavroContext *context = TAVRO_CONTEXT(data);
    Transfers &t = transfers();
    std::vector<Entry> entries;
    if (tavro_context_get_display(context))
        entries = take_entries(context);
    std::shared_ptr<Progress> rec;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        if (!t.record)
            t.record = std::make_shared<Progress>();
        rec = t.record;
        Progress &p = *rec;
        // With nothing to send, the flag set by tavro_new_drag_file_to_vm is taken back; left up,
        // it would have every later drag refused as still running.
        p.transferring = entries.empty() ? 0 : 1;
        p.bytes_done = 0;
        if (entries.empty())
            return NULL;
        p.last_time = g_get_monotonic_time();
        p.last_piece = 0;
        p.task_id = ++g_task_counter;
        p.file_count = static_cast<guint32>(entries.size());
        p.file_index = 0;
        p.state = 0;
    }
    for (size_t i = 0; i < entries.size(); i++) {
        const Entry &e = entries[i];
        guint64 size = 0;
        // A name that ends in a backslash is a folder: it goes out as a start message with size 0
        // and no pieces.
        bool directory = !e.name.empty() && e.name.back() == '\\';
        {
            std::lock_guard<std::mutex> guard(t.mu);
            rec->is_directory = 0;
            rec->file_index = static_cast<guint32>(i + 1);
        }
        if (e.name.empty())
            continue;
        std::string base;
        if (!directory) {
            g_autoptr(GFileInfo) info = e.file ? g_file_query_info(e.file,
                                                                   G_FILE_ATTRIBUTE_STANDARD_NAME ","
                                                                   G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                                   G_FILE_QUERY_INFO_NONE, NULL, NULL)
                                               : NULL;
            if (info == NULL || g_file_info_get_name(info) == NULL)
                continue;
            base = g_file_info_get_name(info);
            // The start message and the piece count both use this one reading, so they agree even
            // if the file changed after the drag was summed up.
            size = static_cast<guint64>(g_file_info_get_size(info));
        }
        {
            std::lock_guard<std::mutex> guard(t.mu);
            rec->is_directory = directory ? 1 : 0;
            rec->base_name = base;
            rec->file_size = size;
        }
        std::string start = build_file_start(size, e.name);
        // A start that fails twice skips the entry, so no pieces go out without a start before
        // them.
        if (!safe_send_data_to_vm_wrap(context, start.data(), static_cast<int>(start.size()), kTypeFileStart) &&
            !safe_send_data_to_vm_wrap(context, start.data(), static_cast<int>(start.size()), kTypeFileStart))
            continue;
        if (directory)
            continue;
        // A file that fails does not end the drag; only a cancel or a stop breaks off the
        // remaining entries.
        if (!send_content(context, *rec, e.file, size)) {
            if (record_state(*rec) != 0 || sender_stopping_now())
                break;
            g_info("tavro clipbroad vm transf fail");
        }
    }
    guint64 count = entries.size();
    // A single file ends with the report of its last piece. Several entries get a closing report
    // with their number as both total and finished count, after an error report if the record's
    // state is no longer 0.
    if (count > 1) {
        if (record_state(*rec) != 0)
            tavro_clipboard_notify_state(context, NULL, 0, i18n_tr(kCopyFailed), 1, 0, count, 0, 1, count, count);
        tavro_clipboard_notify_state(context, NULL, 100, "", 0, 0, count, 0, 1, count, count);
    }
    // The end message follows a cancel or a failed file too, as long as the context is still
    // valid.
    if (tavro_context_valid(context))
        send_byte(context, kTypeEnd, 0);
    for (Entry &e : entries)
        g_clear_object(&e.file);
    tavro_drag_files_clear(tavro_platform_drag_files(context));
    std::lock_guard<std::mutex> guard(t.mu);
    rec->transferring = 0;
    return NULL;
}

/* Starts the sender for the context's collected files; joins a finished
 * one first. */
void start_sender(TavroContext *context)
{
    Transfers &t = transfers();
    GThread *old = NULL;
    TavroContext *old_context = NULL;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        // The handle is moved out under the lock and joined outside it: the old thread takes t.mu
        // itself, so a join with the lock held could hang.
        old = t.sender;
        old_context = t.sender_context;
        t.sender = NULL;
        t.sender_context = NULL;
    }
    if (old)
        g_thread_join(old);
    g_clear_object(&old_context);
    std::lock_guard<std::mutex> guard(t.mu);
    // Cleared only now that the old thread is gone, so a stop meant for that one is not lost.
    t.stop_sender = false;
    // This reference keeps the context alive for the thread and is dropped after the join, by the
    // next start or by tavro_clipboard_files_stop.
    t.sender_context = TAVRO_CONTEXT(g_object_ref(context));
    t.sender = g_thread_new("tavro_clipboard_file_transf", clipborad_local_2vm_files, context);
}

} // namespace

/* ---- shared with the file out ------------------------------------------ */

int tavro_drag_state_get(void)
{
    return g_drag_state.load();
}

void tavro_drag_state_set(int state)
{
    g_drag_state.store(state);
}

#ifdef TAVRO_TEST_HOOKS
double tavro_file_transfer_time_scale(void)
{
    return g_time_scale.load();
}

void tavro_file_transfer_set_time_scale(double scale)
{
    g_time_scale.store(scale > 0 ? scale : 1.0);
}
#else
double tavro_file_transfer_time_scale(void)
{
    return 1.0;
}
#endif

void tavro_file_transfer_set_desktop_dir(const char *dir)
{
    Transfers &t = transfers();
    std::lock_guard<std::mutex> guard(t.mu);
    t.desktop_override = dir ? dir : "";
}

char *tavro_file_transfer_dup_desktop_dir(void)
{
    Transfers &t = transfers();
    {
        std::lock_guard<std::mutex> guard(t.mu);
        if (!t.desktop_override.empty())
            return g_strdup(t.desktop_override.c_str());
    }
    // The caller frees the result. g_strdup passes NULL on, so without a desktop directory this
    // gives NULL, and a file start from the guest is then refused.
    return g_strdup(tavro_platform_get_desktop_dir());
}

void tavro_transfer_report(TavroContext *context, const TavroTransferReport &report)
{
    TavroCopyFileState record = {};
    // The strings are borrowed, not copied, so the record is good for the length of this call
    // only.
    record.fileName = report.file_name;
    record.taskID = report.task_id;
    record.percent = report.percent;
    record.rate = report.rate;
    record.startTime = 0;
    record.fileSize = report.file_size;
    record.errorFlag = report.error_flag;
    record.errorMsg = report.error_text;
    record.type = 1;
    record.state = report.state;
    record.isDirectory = report.is_directory;
    record.totalCount = report.total_count;
    record.finishCount = report.finish_count;
    tavro_notify_copy_file_state(context, &record);
}

/* ---- local to guest ------------------------------------------------------ */

void tavro_clipboard_set_connect_state(int state)
{
    if (state != 1 && state != 2)
        return;
    g_abort.store(state == 1 ? 1 : 0);
    if (state == 1) {
        Transfers &t = transfers();
        // Taking the lock between setting the flag and waking closes the gap in which the sender
        // has tested the flag but is not asleep yet. Without it the wake-up could be missed and a
        // retry would sit out its full second.
        std::lock_guard<std::mutex> guard(t.mu);
        t.wake.notify_all();
    }
}

gboolean is_clipboard_transfer_file_ing(void)
{
    Transfers &t = transfers();
    std::lock_guard<std::mutex> guard(t.mu);
    if (transfer_running(t)) {
        g_info("tavro clip is_clipboard_transfer_file_ing");
        return TRUE;
    }
    return FALSE;
}

// The channel, the paths and a running transfer are checked first, and the platform's list is
// filled only after that. The sizes are then judged as a whole, so a drag over the limit sends
// nothing, not even its smaller files.
void tavro_new_drag_file_to_vm(TavroContext *context, const char **paths, int count)
{
    if (context == NULL) {
        g_warning("tavro new drag file: context is NULL");
        return;
    }
    TavroDisplay *display = tavro_context_get_display(context);
    g_autoptr(TavroChannel) channel = display ? tavro_display_get_data_channel(display) : NULL;
    if (channel == NULL) {
        notify_error(context, kNoChannel);
        return;
    }
    if (count < 1 || paths == NULL) {
        g_info("tavro new drag file count is 0");
        return;
    }
    Transfers &t = transfers();
    {
        std::lock_guard<std::mutex> guard(t.mu);
        if (transfer_running(t)) {
            g_info("tavro clip new drag  transfering!");
            return;
        }
    }
    tavro_platform_collect_drag_files(context, paths, count);
    TavroDragFiles *files = tavro_platform_drag_files(context);
    guint64 total = 0;
    for (int i = 0; i < files->count; i++) {
        if (files->files[i] == NULL)
            continue;
        g_autoptr(GFileInfo) info = g_file_query_info(files->files[i], G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                      G_FILE_QUERY_INFO_NONE, NULL, NULL);
        if (info)
            total += static_cast<guint64>(g_file_info_get_size(info));
    }
    {
        std::lock_guard<std::mutex> guard(t.mu);
        t.send_total = total;
        if (total <= kMaxTransferBytes) {
            /* Taken here, not on the thread, so that a second drag right
             * after this one is refused. */
            if (!t.record)
                t.record = std::make_shared<Progress>();
            t.record->transferring = 1;
        }
    }
    if (total > kMaxTransferBytes) {
        g_info("tavro clip drag of %" G_GUINT64_FORMAT " bytes refused", total);
        tavro_drag_files_clear(files);
        notify_error(context, kTooLarge);
        return;
    }
    start_sender(context);
}

static void end_receive(Transfers &t, TavroContext *context);

// With a NULL context no receive is ended, but the sender is stopped whichever session it serves;
// otherwise another session's sender is left running. The call blocks until the thread is gone, so
// it must not come from the sender thread or with t.mu held.
void tavro_clipboard_files_stop(TavroContext *context)
{
    tavro_file_out_stop_timers(context);
    Transfers &t = transfers();
    if (context != NULL)
        end_receive(t, context);
    GThread *thread = NULL;
    TavroContext *owner = NULL;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        if (t.sender == NULL || (context != NULL && t.sender_context != context))
            return;
        t.stop_sender = true;
        t.wake.notify_all();
        thread = t.sender;
        owner = t.sender_context;
        // Cleared before the lock is released, so that a start_sender on another thread cannot
        // join the same handle a second time.
        t.sender = NULL;
        t.sender_context = NULL;
    }
    g_thread_join(thread);
    g_object_unref(owner);
}

/* ---- guest to local ------------------------------------------------------ */

using Receive = TavroClipboardParams::Receive;

/* What the session of the context is receiving. */
static Receive &receive_of(TavroContext *context)
{
    return clipboard_parameter_get(context)->receive;
}

/* The totals of a transfer start again. Under t.mu. */
static void begin_received_transfer(Receive &r)
{
    // The session's own totals are left alone, so a guest that begins many transfers still reaches
    // the session caps.
    r.transfer_bytes = 0;
    r.transfer_files = 0;
    r.refusal_told = false;
}

/* The session's transferring flag, counted process-wide for
 * is_clipboard_transfer_file_ing. Under t.mu. */
static void set_receiving(Transfers &t, Receive &r, int on)
{
    // Only a change counts, so two calls with 0 take one off t.receiving, not two. The comparison
    // needs on to be 0 or 1.
    if (r.transferring == on)
        return;
    r.transferring = on;
    t.receiving += on ? 1 : -1;
}

/* Closes the session's open file; what it may still take stops counting
 * against the floor. Under t.mu. */
static void close_received(Transfers &t, Receive &r)
{
    // MIN keeps the unsigned sum from wrapping below 0. With the session's share set to 0, a
    // second call takes nothing more off.
    t.unreserved -= MIN(t.unreserved, r.unreserved);
    r.unreserved = 0;
    r.file.close();
}

/* Removes the file being received when a transfer ends unfinished. Under
 * t.mu. */
static void drop_partial_file(Transfers &t, Receive &r)
{
    // A finished file was closed with its last piece, so it does not get past this test and stays
    // on disk.
    if (!r.file)
        return;
    close_received(t, r);
    if (!r.name.empty() && remove_received(r.dir.c_str(), r.name))
        g_info("tavro clip partial file removed");
}

/* Why a file of `bytes` named `name` may not be made in dir (logged), or
 * nullptr: it must fit in the transfer's and the session's totals of bytes
 * and files, and leave the floors of free space and free inodes with what
 * the files being received may still take. Under t.mu, which every adder
 * to the totals holds. */
static const char *received_refusal(const Transfers &t, const Receive &r, const char *dir, const std::string &name,
                                    guint64 bytes)
{
    // The caller has capped bytes at kMaxTransferBytes, so a huge announced size cannot overflow
    // these sums.
    if (r.transfer_bytes + bytes > kMaxReceivedTransferBytes || r.session_bytes + bytes > kMaxReceivedSessionBytes) {
        g_warning("tavro hdrop file of %" G_GUINT64_FORMAT " bytes refused: this transfer has made %" G_GUINT64_FORMAT
                  " bytes of at most %" G_GUINT64_FORMAT ", this session %" G_GUINT64_FORMAT " of at most %" G_GUINT64_FORMAT,
                  bytes, r.transfer_bytes, kMaxReceivedTransferBytes, r.session_bytes, kMaxReceivedSessionBytes);
        return kTooLarge;
    }
    if (r.transfer_files >= kMaxReceivedTransferFiles || r.session_files >= kMaxReceivedSessionFiles) {
        g_warning("tavro hdrop file refused: this transfer has made %" G_GUINT64_FORMAT " files of at most %" G_GUINT64_FORMAT
                  ", this session %" G_GUINT64_FORMAT " of at most %" G_GUINT64_FORMAT,
                  r.transfer_files, kMaxReceivedTransferFiles, r.session_files, kMaxReceivedSessionFiles);
        return kTooLarge;
    }
    /* A folder that cannot be looked at cannot be written either: making
     * the file fails then. */
    tavro::FreeRoom room;
    if (!tavro::free_room_of(dir, &room))
        return nullptr;
    const guint64 free_bytes = room.bytes;
    // Three claims are held against the free space: this file, what open files of all sessions may
    // still write without a reservation, and the floor that must remain. Reserved files are not in
    // the sum because the filesystem has already set their room aside.
    if (free_bytes < bytes + t.unreserved + kMinFreeBytesAfterReceive) {
        g_warning("tavro hdrop file of %" G_GUINT64_FORMAT " bytes refused: %" G_GUINT64_FORMAT
                  " bytes free in %s, %" G_GUINT64_FORMAT " promised to files being received, %" G_GUINT64_FORMAT
                  " must stay free",
                  bytes, free_bytes, dir, t.unreserved, kMinFreeBytesAfterReceive);
        return kNoSpace;
    }
    /* The file and each folder on its way may take an inode. */
    const guint64 inodes = 1 + static_cast<guint64>(std::count(name.begin(), name.end(), '/'));
    // A name such as a/b/c.txt has two slashes and so may need 3 inodes. Where the filesystem does
    // not count inodes the test is skipped.
    if (room.counts_inodes && room.inodes < inodes + kMinFreeInodesAfterReceive) {
        g_warning("tavro hdrop file refused: %" G_GUINT64_FORMAT " inodes free in %s, %" G_GUINT64_FORMAT
                  " must stay free",
                  room.inodes, dir, kMinFreeInodesAfterReceive);
        return kNoSpace;
    }
    return nullptr;
}

/* The file a start made becomes the one the pieces go to. Under t.mu. */
static void accept_received_file(Transfers &t, Receive &r, ReceivedFile file, const char *dir, guint64 announced)
{
    g_info("tavro hdrop file start %s, %" G_GUINT64_FORMAT " bytes%s", file.name.c_str(), announced,
           file.reserved || file.limit == 0 ? "" : " (not set aside on disk)");
    // The session's earlier file must be closed by now: this line overwrites its share, which
    // would otherwise stay in t.unreserved for good.
    r.unreserved = file.reserved ? 0 : file.limit;
    t.unreserved += r.unreserved;
    r.name = file.name;
    r.file = std::move(file);
    r.dir = dir;
    r.started_count++;
    // The limit is charged, not the bytes that arrive, and a cancelled or failed file is not
    // credited back.
    r.transfer_bytes += r.file.limit;
    r.session_bytes += r.file.limit;
    r.transfer_files++;
    r.session_files++;
    r.active = true;
    // A cancel (2) or a failed write (4) outlasts later starts of the same transfer, so the data
    // handler goes on dropping pieces; any other state, such as 3, becomes 0.
    if (r.state != 2 && r.state != 4) {
        r.state = 0;
        set_receiving(t, r, 1);
    }
}

/* The session ends: a file it was still receiving is cut, and goes; the
 * session no longer counts as receiving. */
static void end_receive(Transfers &t, TavroContext *context)
{
    std::lock_guard<std::mutex> guard(t.mu);
    Receive &r = receive_of(context);
    if (r.file)
        g_info("tavro clip session ends during a file from the guest");
    // Comes before the name is cleared, as the removal needs it.
    drop_partial_file(t, r);
    r.name.clear();
    set_receiving(t, r, 0);
    r.active = false;
}

void tavro_clipboard_cancel_transfer(TavroContext *context, int reason)
{
    g_info("tavro clip cancel transfer, reason %d", reason);
    if (context == NULL) {
        g_warning("tavro clip cancel: context is NULL");
        return;
    }
    Transfers &t = transfers();
    Receive &r = receive_of(context);
    std::string name;
    guint32 task = 0;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        /* The drag being sent, when it is this session's. */
        if (t.record && (t.sender_context == NULL || t.sender_context == context)) {
            // The sender thread finds the 2 through record_state before its next piece and stops
            // there. Name and id are copied out for the report, which is made after the lock is
            // released.
            t.record->state = 2;
            t.record->transferring = 0;
            name = t.record->base_name;
            task = t.record->task_id;
        }
        /* What this session receives, when it does. */
        if (r.active) {
            // Set whether or not a file is open, so pieces still on their way from the guest are
            // ignored.
            r.state = 2;
            set_receiving(t, r, 0);
            drop_partial_file(t, r);
        }
        t.wake.notify_all();
    }
    // Goes to the guest even when neither direction was running here; only the low 8 bits of
    // reason travel.
    send_byte(context, kTypeCancel, static_cast<guint8>(reason));
    tavro_clipboard_notify_state(context, name.empty() ? NULL : name.c_str(), 0, i18n_tr(kCancelled), 1, task, 0, 0, 0,
                                 0, 0);
    g_drag_state.store(TAVRO_DRAG_IDLE);
}

void vdagent_clipboard_file_notice_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display)
{
    Notice notice;
    TavroContext *context = context_of(display);
    if (!context || !parse_notice(payload, size, &notice))
        return;
    Transfers &t = transfers();
    Receive &r = receive_of(context);
    {
        std::lock_guard<std::mutex> guard(t.mu);
        // The counters start again at once, while total is set only after the file below could be
        // made. The lock is released in between to keep the disk work out of it.
        r.expected_count = notice.count;
        r.started_count = 0;
        begin_received_transfer(r);
        /* A write that failed ended the transfer before, not this one. */
        if (r.state == 4)
            r.state = 0;
    }
    g_autofree char *dir = g_build_filename(tavro_platform_get_user_config_dir(), tavro_platform_product_name(NULL),
                                            tavro_misc_dir_name(), NULL);
    g_mkdir_with_parents(dir, 0755);
    g_autofree char *path = g_build_filename(dir, "clipboard_hdrop.txt", NULL);
    // O_TRUNC empties a file left from an earlier copy, and O_NOFOLLOW makes the open fail when
    // the last part of the path is a symbolic link, so no other file is emptied through it.
    // Nothing is written: the descriptor is closed at once.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        g_warning("vdagent_clipboard_file_notice_from_vm  file is NULL  path:%s", path);
        return;
    }
    close(fd);
    ++g_task_counter;
    std::lock_guard<std::mutex> guard(t.mu);
    r.total = notice.total;
}

void vdagent_clipboard_file_confirm_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display)
{
    guint8 code = 0;
    TavroContext *context = context_of(display);
    if (!context || !parse_byte(kTypeNoticeAnswer, payload, size, &code))
        return;
    if (code == 1) {
        notify_error(context, kNoSpace);
        return;
    }
    // Refused rather than queued: start_sender would otherwise block here until the running sender
    // had finished.
    if (is_clipboard_transfer_file_ing()) {
        g_info("tavro clip new drag  transfering!");
        return;
    }
    start_sender(context);
}

void tavro_new_drag_out_vm_prepare(guint32 size, const guint8 *payload, TavroDisplay *display)
{
    DragOutPrepare prepare;
    TavroContext *context = context_of(display);
    if (!context || !parse_drag_out_prepare(payload, size, &prepare))
        return;
    if (context->input) {
        std::lock_guard<std::mutex> guard(context->input->lock);
        // Clears bit 0 and keeps the rest, so 5 becomes 4. The input lock is let go before t.mu is
        // taken, so the two are not held together here.
        context->input->button_state &= static_cast<guint16>(~1u);
    }
    Transfers &t = transfers();
    Receive &r = receive_of(context);
    if (prepare.total > kMaxTransferBytes) {
        g_info("tavro clip drag out of %" G_GUINT64_FORMAT " bytes refused", prepare.total);
        send_byte(context, kTypeCancel, 2);
        notify_error(context, kTooLarge);
        {
            std::lock_guard<std::mutex> guard(t.mu);
            r.active = true;
            set_receiving(t, r, 0);
            r.total = 0;
            r.expected_count = 0;
            r.state = 3;
        }
        g_drag_state.store(TAVRO_DRAG_IDLE);
        send_byte(context, kTypeCancel, 1);
        return;
    }
    std::lock_guard<std::mutex> guard(t.mu);
    r.total = prepare.total;
    r.expected_count = prepare.count;
    r.started_count = 0;
    begin_received_transfer(r);
    // Between this message and the first accepted start only the drag state shows the drag: the
    // session does not count as receiving yet, and pieces are ignored while active is false.
    g_drag_state.store(TAVRO_DRAG_RECEIVING);
    /* The session's progress record is freed. */
    set_receiving(t, r, 0);
    r.active = false;
    r.state = 0;
    r.bytes_done = r.bytes_at_last = r.last_rate = 0;
    r.last_time = 0;
}

void vdagent_clipboard_file_start_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display)
{
    FileStart start;
    TavroContext *context = context_of(display);
    if (!context || !parse_file_start(payload, size, &start))
        return;
    g_autofree char *dir = tavro_file_transfer_dup_desktop_dir();
    Receive &r = receive_of(context);
    Transfers &t = transfers();
    const char *refusal = nullptr;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        // Checked before any disk work, as the name comes from the guest. The earlier file is
        // closed even so; left open, it would take the pieces meant for the refused one.
        if (!name_allowed(start.name) || dir == NULL) {
            g_warning("tavro hdrop file not created, its pieces are dropped");
            close_received(t, r);
            r.name.clear();
            return;
        }
        /* A new file (an existing one of that name keeps its bytes) that
         * takes no more than announced, and never more than the transfer
         * cap; the filesystem sets that aside where it can, else it counts
         * against the floor of later starts until the file is done. */
        const guint64 limit = MIN(start.size, kMaxTransferBytes);
        refusal = received_refusal(t, r, dir, start.name, limit);
        ReceivedFile file = refusal ? ReceivedFile{} : create_received(dir, start.name, limit, true);
        if (file) {
            // Asking for the room up front makes a full disk show here and not halfway through the
            // file. When the filesystem merely cannot reserve, the file is kept and its bytes
            // count in t.unreserved instead.
            const int reserved = file.reserve();
            if (tavro::room_ran_out(reserved)) {
                g_warning("tavro hdrop file of %" G_GUINT64_FORMAT " bytes refused: %s has not the room",
                          limit, dir);
                file.close();
                remove_received(dir, file.name);
                refusal = kNoSpace;
            } else if (reserved != 0 && reserved != EOPNOTSUPP && reserved != ENOSYS) {
                g_info("tavro hdrop file %s: no room set aside: %s", file.name.c_str(), g_strerror(reserved));
            }
        }
        // Reached on success and on refusal alike; accept_received_file counts on the old file's
        // share being gone.
        close_received(t, r);
        r.name.clear();
        if (file && !refusal) {
            accept_received_file(t, r, std::move(file), dir, start.size);
            return;
        }
        g_warning("tavro hdrop file not created, its pieces are dropped");
        // std::exchange gives back the old value and sets the flag, so the user hears of the first
        // refusal in a transfer and later ones are only logged. A file that could not be created
        // for another reason is only logged as well.
        if (!refusal || std::exchange(r.refusal_told, true))
            return;
    }
    notify_error(context, refusal);
}

void vdagent_clipboard_file_data_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display)
{
    FilePiece piece;
    TavroContext *context = context_of(display);
    if (!context || !parse_file_piece(payload, size, &piece))
        return;
    Transfers &t = transfers();
    Receive &r = receive_of(context);
    std::string name;
    guint64 percent = 0, rate = 0, total = 0;
    const char *text = "";
    const char *failure = nullptr;
    bool report = false;
    {
        std::lock_guard<std::mutex> guard(t.mu);
        // Pieces after a cancel (2), a refusal (3) or a failed write (4) end here without a log
        // line, since many may still be on their way.
        if (!r.active || r.state != 0)
            return;
        if (!r.file) {
            g_warning("hdrop_file_file is NULL");
            return;
        }
        r.bytes_done += piece.length;
        const guint64 before = r.file.written;
        if (!r.file.write(piece.data, piece.length)) {
            /* The transfer ends here: the cut file goes, the guest stops
             * sending and the front end hears why. */
            const int error = r.file.error;
            g_warning("tavro hdrop fwrite failed: %s", g_strerror(error));
            failure = tavro::room_ran_out(error) ? kNoSpace : kCopyFailed;
            name = r.name;
            total = r.total;
            drop_partial_file(t, r);
            r.name.clear();
            // 4 makes further pieces fall away until the guest's end message, a new notice or a
            // new drag out sets the state back to 0.
            r.state = 4;
            set_receiving(t, r, 0);
            g_drag_state.store(TAVRO_DRAG_IDLE);
        } else {
            const guint64 landed = r.file.written - before;
            // Bytes that have landed are no longer a promise. For a file of 3000 bytes without a
            // reservation, a piece of 1924 leaves 1076 counted. A reserved file has a share of 0,
            // so nothing changes.
            const guint64 counted = MIN(landed, r.unreserved);
            r.unreserved -= counted;
            t.unreserved -= MIN(t.unreserved, counted);
            // With 3 pieces, index 2 is the last. A count of 0 is taken as last too, so such a
            // file is closed instead of staying open.
            bool last = piece.count == 0 || piece.index + 1 >= piece.count;
            if (last)
                close_received(t, r);
            gint64 now = g_get_monotonic_time();
            if (last || now - r.last_time > 999999) {
                // Worked out before bytes_done may jump to the total below; after it, the jump
                // would show as a burst in the rate.
                rate = next_rate(r, now);
                if (last) {
                    text = kReceived;
                    g_drag_state.store(TAVRO_DRAG_IDLE);
                    set_receiving(t, r, 0);
                    // With the last announced file the count of bytes is set to the total, so the
                    // report reaches 100 % even when the sizes do not add up exactly.
                    if (r.started_count == r.expected_count) {
                        r.bytes_done = r.total;
                        r.expected_count = 0;
                    }
                }
                total = r.total;
                percent = total ? r.bytes_done * 100 / total : 0;
                report = total > 0;
                name = r.name;
                r.last_time = now;
                r.bytes_at_last = r.bytes_done;
            }
        }
    }
    if (failure) {
        send_byte(context, kTypeCancel, 2);
        tavro_clipboard_notify_state(context, name.c_str(), 0, i18n_tr(failure), 1, g_task_counter.load(), total, 0,
                                     0, 0, 0);
        return;
    }
    if (report)
        tavro_clipboard_notify_state(context, name.c_str(), percent, text, 0, g_task_counter.load(), total, rate, 0,
                                     0, 0);
}

void vdagent_clipboard_file_end_from_vm(guint32 size, const guint8 *payload, TavroDisplay *display)
{
    guint8 result = 0;
    TavroContext *context = context_of(display);
    if (!context || !parse_byte(kTypeEnd, payload, size, &result))
        return;
    g_info("tavro clip transfer end from vm, result %u", result);
    Transfers &t = transfers();
    Receive &r = receive_of(context);
    std::lock_guard<std::mutex> guard(t.mu);
    // A cancelled (2) or refused (3) state survives the end message; tavro_new_drag_out_vm_prepare
    // sets it back to 0.
    if (r.active && (r.state == 0 || r.state == 4)) {
        r.active = false;
        r.state = 0;
        r.bytes_done = r.bytes_at_last = r.last_rate = 0;
        r.last_time = 0;
        set_receiving(t, r, 0);
    }
    // An open file is only closed here and stays on disk, unlike after a cancel, a failed write or
    // the end of the session.
    close_received(t, r);
    r.name.clear();
    r.total = 0;
    r.expected_count = 0;
    // Lets a later file start be counted from 0 even if no notice or prepare comes before it.
    begin_received_transfer(r);
    g_drag_state.store(TAVRO_DRAG_IDLE);
}
