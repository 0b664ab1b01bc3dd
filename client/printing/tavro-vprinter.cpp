/* The virtual printer: printer list, print jobs and their statuses. */
#include "tavro-vprinter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "tavro-confined-open.h"
#include "tavro-config.h"
#include "tavro-cp-strategy.h"
#include "tavro-device-rule-service.h"
#include "tavro-guest.h"
#include "tavro-i18n.h"
#include "tavro-platform-linux.h"
#include "tavro-platform.h"
#include "tavro-session.h"
#include "tavro-settings.h"
#include "tavro-usb-controller-reports.h"
#include "tavro-usb-device-controller.h"
#include "tavro-usb-manager.h"

namespace {

/* A job file in its folder through the confined opener: a regular file
 * only, never waited on. The folder is the client's own, so a leftover file
 * of an earlier job is emptied when written. */
tavro::UniqueFd open_job_file(const std::string &path, bool write, mode_t mode)
{
    // The path is split so that the folder is opened first and the file is then looked up in it by
    // its bare name.
    g_autofree char *dir = g_path_get_dirname(path.c_str());
    g_autofree char *name = g_path_get_basename(path.c_str());
    tavro::UniqueFd root = tavro::confined_open_root(dir);
    if (!root)
        return tavro::UniqueFd();
    // A read leaves the request at its defaults, so mode matters for writing only; file_md5 passes
    // 0 for it.
    tavro::ConfinedRequest request;
    if (write) {
        request.access = tavro::ConfinedAccess::read_write;
        request.create = tavro::ConfinedCreate::if_missing;
        request.truncate = true;
        request.truncate_confirmed = true;
        request.mode = mode;
    }
    tavro::ConfinedResult r = tavro::confined_open(root.get(), name, request);
    return std::move(r.fd);
}


// tavro_vprinter_init attaches the State to the context under this key and state_of looks it up
// with the same one.
constexpr const char kStateKey[] = "tavro-vprinter-state";
constexpr const char kDriverDir[] = "/usr/local/kavet/tavro-virtual-printer/driver-data/xps";

// Length of one wait_ticks tick: at 1000 ms, wait_ticks(10) lasts ten seconds.
std::atomic<int> tick_ms{1000};
// Longest sleep of the write and read threads before they look at their queue again; a notify on
// State::cv ends it sooner.
std::atomic<int> pop_ms{30000};

std::mutex platform_lock;
std::unique_ptr<TavroVprinterPlatform> test_platform; /* platform_lock */

// Hands out a copy made under the lock, so a job that has taken its set of functions keeps it to
// the end even when a test swaps the platform meanwhile.
TavroVprinterPlatform platform()
{
    std::lock_guard<std::mutex> lock(platform_lock);
    if (test_platform)
        return *test_platform;
    return {tavro_platform_local_vprinter_list, tavro_platform_decompress_job_file, tavro_platform_print_file};
}

/* Free space a print job must leave on its folder's filesystem, counted at
 * its declared size when it starts; a start that would leave less is
 * refused before a byte is written (status 10 and the open-failure popup),
 * as the clipboard's files from the guest are. */
constexpr guint64 kMinFreeBytesAfterJob = 256ull << 20;
/* Write-queue records (print-job starts, data, finishes from the guest)
 * waiting for the write thread: past either bound a record is dropped; a
 * job that loses data ends in status 12. */
constexpr size_t kMaxWriteQueueRecords = 4096;
// 64u << 20 is 67,108,864 bytes; the count covers the data of the records, not their strings or
// the records themselves.
constexpr size_t kMaxWriteQueueBytes = 64u << 20;

/* The redirect type of the virtual printer's records in the controller. */
constexpr int kVprinterRedirType = 3;

// One row of State::table. The time is wall-clock seconds, and an empty detail is not passed on to
// the device controller.
struct Status {
    std::string name;
    int status = 0;
    gint64 time = 0;
    std::string detail;
};

// A print job on its way from the guest to the printer. The Writer owns it while data arrives,
// then it moves through read_queue to the read thread; as one thread has it at a time, its fields
// need no lock.
struct Job {
    std::string printer, data_id, md5, path;
    guint32 id = 0;
    int copies = 1;
    // received counts what the guest sent, including bytes past size that were not written, so the
    // later comparison of the two also catches a job that sent too much.
    guint64 size = 0, received = 0;
    bool compressed = false, done = false;
    bool failed = false;  /* a write failed: nothing more is written */
    bool past_logged = false;
    // -1 when no file is open. Whoever closes it earlier must set it back to -1, or the destructor
    // closes that number a second time.
    int fd = -1;
    ~Job()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Lets a unique_ptr own the C record, so each early return in the Writer frees the record it was
// given.
struct JobFree {
    void operator()(TavroVprinterJob *job) const { tavro_vprinter_job_free(job); }
};
using Record = std::unique_ptr<TavroVprinterJob, JobFree>;

// Everything the virtual printer keeps for one context: two queues under mu, the last list sent
// and the status table under list_mu, and the thread handles under threads_mu. The worker threads
// hold a bare pointer to it, so it must outlive them; the destructor joins them for that reason.
struct State {
    TavroContext *context = nullptr; /* borrowed: the state lives on the context */
    std::atomic<int> state{1};       /* 1 running, 2 finalizing */
    // For the write and read threads 0 is not started, 1 running and 3 ended. The listener uses 1
    // running, 2 asked to stop and 3 not running; it begins at 3 because start_listening claims
    // the slot by changing 3 to 1.
    std::atomic<int> write_state{0}, read_state{0}, listen_state{3};
    std::mutex mu; /* the queues */
    // Shared by the write thread, the read thread and wait_ticks, each with its own condition. It
    // is therefore notified with notify_all: notify_one could wake a thread whose condition is
    // still false and leave the right one asleep.
    std::condition_variable cv;
    std::deque<Record> write_queue;             /* mu */
    size_t write_queue_bytes = 0;               /* mu: data bytes of write_queue */
    guint64 write_queue_dropped = 0;            /* mu */
    /* Files of printed jobs still kept, oldest first (read thread). */
    std::deque<std::pair<std::vector<std::string>, guint64>> kept;
    // Sum of the sizes stored in kept. Both belong to the read thread alone and need no lock.
    guint64 kept_bytes = 0;
    std::deque<std::unique_ptr<Job>> read_queue; /* mu */
    std::mutex list_mu;                         /* the list, the table */
    std::string last_list;                      /* list_mu; "" none */
    // Keyed by printer name. Rows are made by list_round only; set_status changes a row that is
    // there but makes none.
    std::map<std::string, Status> table;        /* list_mu; printerListHashTable */
    std::mutex threads_mu;
    std::thread write_thread, read_thread, list_thread, listen_thread; /* threads_mu */
    // Set by tavro_send_local_vprinter_list before it starts the list thread and cleared by that
    // thread on its way out, so two list threads do not overlap.
    std::atomic<bool> list_busy{false};

    bool finalizing() const { return state.load() == 2; }
    /* Waits n ticks; true when finalizing. */
    bool wait_ticks(int n)
    {
        // Queue pushes notify the same cv, but the condition tests finalizing only, so such a
        // wake-up does not cut the wait short.
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(static_cast<int64_t>(tick_ms.load()) * n),
                           [this] { return finalizing(); });
    }
    void stop_and_join();
    ~State() { stop_and_join(); }
};

std::mutex state_lock; /* guards the state's attachment to its context */

State *state_of(TavroContext *context)
{
    if (!context)
        return NULL;
    // The lock covers the lookup, not the use of the result. The pointer is borrowed from the
    // context, so a caller must keep the context alive while using it.
    std::lock_guard<std::mutex> lock(state_lock);
    return static_cast<State *>(g_object_get_data(G_OBJECT(context), kStateKey));
}

bool app_mode(TavroContext *context)
{
    return tavro_guest_appmode_vprinter(context);
}

/* ---- statuses ---------------------------------------------------------------- */

void set_status(State *s, const std::string &printer, int status, const char *detail = NULL)
{
    // A printer that was never listed gets no row, and its status is only logged. Without a detail
    // argument the row keeps the detail it had; list_round is what resets it to empty.
    std::lock_guard<std::mutex> lock(s->list_mu);
    auto it = s->table.find(printer);
    if (printer.empty() || it == s->table.end()) {
        g_info("set printerRedir status [%d] failed, for printerDetectstaus or device_name is NULL", status);
        return;
    }
    it->second.status = status;
    it->second.time = g_get_real_time() / G_USEC_PER_SEC;
    g_info("set printerRedir [%s] for status [%d] success", printer.c_str(), status);
    if (detail) {
        it->second.detail = detail;
        g_info("set printerRedir [%s] for detailedInfo [%s] success", printer.c_str(), detail);
    }
}

// The message is built in two steps: the code goes into the first text, and that text into the
// second. A translation must therefore keep %d in the first and %s in the second.
void popup(TavroContext *context, int code)
{
    g_autofree char *what = g_strdup_printf(i18n_tr("错误码:%d"), code);
    g_autofree char *text = g_strdup_printf(i18n_tr("打印遇到问题(%s)，请联系管理员。"), what);
    tavro_send_popup_notice(context, code, 1, i18n_tr("打印不成功"), text, 5000);
}

/* ---- job files --------------------------------------------------------------- */

/* A data id names a file only as a plain name. */
bool plain_name(const char *id)
{
    // Any slash is refused, so "../x" and "a/b" fail, as do an empty id, "." and ".."; "a..b"
    // passes, since it is an ordinary file name.
    return id && *id && !strchr(id, '/') && strcmp(id, ".") != 0 && strcmp(id, "..") != 0;
}

std::string cache_dir()
{
    const char *dir = tavro_setting_get("vprinter-cache-dir");
    if (dir && *dir)
        return dir;
    // The returned std::string copies the path before g_autofree releases it. A non-empty setting
    // wins over this default folder.
    g_autofree char *path = g_build_filename(tavro_platform_get_user_config_dir(), tavro_platform_product_name(NULL),
                                             tavro_vprinter_cache_dir_name(), NULL);
    return path;
}

std::string driver_dir()
{
    const char *dir = tavro_setting_get("vprinter-driver-dir");
    return dir && *dir ? dir : kDriverDir;
}

/* A failed or refused job's file (and its decompressed copy) goes. */
void remove_job_files(const std::string &path, bool decompressed)
{
    if (path.empty())
        return;
    // The .xps copy is unlinked without looking at the result, because a failed decompression may
    // not have left one.
    if (unlink(path.c_str()) == 0)
        g_info("[tavro] job file %s removed: the job did not print", path.c_str());
    if (decompressed)
        unlink((path + ".xps").c_str());
}

/* Whether a job of size bytes leaves the free-space floor on path's
 * filesystem (logged when not). A folder that cannot be looked at cannot
 * be written either: the open fails then. */
bool room_for_job(const std::string &path, guint64 size)
{
    g_autofree char *dir = g_path_get_dirname(path.c_str());
    struct statvfs fs;
    if (statvfs(dir, &fs) != 0)
        return true;
    // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize.
    const guint64 free_bytes = static_cast<guint64>(fs.f_bavail) * fs.f_frsize;
    // The first test keeps the unsigned subtraction from wrapping when less than the floor is
    // free. With 300 MiB free, 44 MiB remain above the 256 MiB floor: a 40 MiB job is accepted, a
    // 50 MiB one refused.
    if (free_bytes >= kMinFreeBytesAfterJob && free_bytes - kMinFreeBytesAfterJob >= size)
        return true;
    g_warning("[tavro] print job of %" G_GUINT64_FORMAT " bytes refused: %" G_GUINT64_FORMAT
              " bytes free in %s, %" G_GUINT64_FORMAT " must stay free",
              size, free_bytes, dir, kMinFreeBytesAfterJob);
    return false;
}

/* ---- write thread ------------------------------------------------------------- */

struct Writer {
    // The Writer lives on the write thread's stack and puts together one job at a time; job is
    // null between jobs.
    State *s;
    std::unique_ptr<Job> job;

    void requeue(Record r)
    {
        // A record that begins at retry 0 is tried twice: it comes back with 1, is put back once
        // more with 2, and is then dropped by write_thread.
        r->retry++;
        std::lock_guard<std::mutex> lock(s->mu);
        // write_thread took these bytes off when it popped the record, so they are added again. No
        // notify is needed: the write thread is the caller and tests the queue before it next
        // sleeps.
        s->write_queue_bytes += r->length;
        s->write_queue.push_back(std::move(r));
    }

    void start(Record r)
    {
        // While a job is open, the start of another one goes to the back of the queue to wait for
        // its finish. A second start with the same id is ignored.
        if (job) {
            if (job->id != r->job_id)
                requeue(std::move(r));
            return;
        }
        TavroContext *context = s->context;
        bool app = app_mode(context);
        // The job is built aside and becomes the current one only once its file is open. After a
        // refused start there is no current job, so current() drops the data and finish records
        // that follow.
        auto j = std::make_unique<Job>();
        j->printer = r->printer_name ? r->printer_name : "";
        j->id = r->job_id;
        j->copies = r->copies;
        j->size = r->file_size;
        j->compressed = r->compressed != 0;
        j->data_id = r->data_id ? r->data_id : "";
        j->md5 = r->md5 ? r->md5 : "";
        g_info("[tavro] tavro_vprinter_job_start req md5 %s - id %u - printername %s dataId %s", j->md5.c_str(), j->id,
               j->printer.c_str(), j->data_id.c_str());
        // The raw data id is passed, not the copy in j: a NULL one must reach plain_name, which
        // refuses it in app mode. An empty path means refused.
        j->path = tavro_vprinter_job_path(app, r->ini_file != 0, j->compressed, j->id, r->data_id);
        if (!j->path.empty() && !room_for_job(j->path, j->size)) {
            j->path.clear(); /* refused: no file is made */
        } else if (!j->path.empty()) {
            g_info("[tavro] tavro_vprinter_job_start filePath %s", j->path.c_str());
            // release() hands the descriptor to the Job, whose destructor closes it. In app mode
            // the file lies in the driver folder and is asked for as readable by other users;
            // otherwise only the owner may read it.
            j->fd = open_job_file(j->path, true, app ? 0644 : 0600).release();
        } else {
            g_warning("[tavro] tavro_vprinter_job_start data id refused");
        }
        // A refused id, too little space and a failed open all end here. The status is set before
        // the copy, since the copy sends what the table holds at that moment.
        if (j->fd < 0) {
            set_status(s, j->printer, VPRINTER_WRITE_ERROR);
            g_warning("[tavro] tavro_vprinter_job_start file is NULL");
            popup(context, 1010002);
            copy_printer_redir_detect_status_to_device_controller(context);
            return;
        }
        job = std::move(j);
    }

    /* True when r belongs to the current job; otherwise it is dropped (no
     * job) or requeued (another job). what: "data" or "finish". */
    bool current(Record &r, const char *what)
    {
        if (!job) {
            g_warning("[tavro] tavro_vprinter_job_%s error tavro_vprinter_job is NULL", what);
            return false;
        }
        // A false result may mean that r has been moved back into the queue, so the caller must
        // return without touching it.
        if (job->id != r->job_id) {
            g_warning("[tavro] tavro_vprinter_job_%s error jobid %u", what, r->job_id);
            requeue(std::move(r));
            return false;
        }
        return true;
    }

    void data(Record r)
    {
        if (!current(r, "data"))
            return;
        /* A job writes at most the size it declared: the rest is dropped,
         * and the size check ends it (status 12). */
        const guint64 before = job->received;
        // Example with a declared size of 100 and 90 received: a record of 30 makes received 120
        // and writes 10 bytes. The next record finds before at 120 and writes nothing, and
        // check_and_print later sees 120 against 100.
        job->received += r->length;
        size_t length = r->length;
        if (job->received > job->size) {
            length = before < job->size ? static_cast<size_t>(job->size - before) : 0;
            if (!job->past_logged)
                g_warning("[tavro] print job %u sends more than its %" G_GUINT64_FORMAT " bytes: the rest is dropped",
                          job->id, job->size);
            job->past_logged = true;
        }
        // The test avoids a division by zero for a job that declares no size. The percentage
        // passes 100 when the guest sends too much, 120 in the example above.
        if (job->size)
            g_info("[tavro] tavro_vprinter_job_data rev file size %llu, total size %llu ,progress %.2f%%",
                   static_cast<unsigned long long>(job->received), static_cast<unsigned long long>(job->size),
                   static_cast<double>(job->received * 100 / job->size));
        else
            g_info("[tavro] tavro_vprinter_job_data rev file size %llu of a job without size",
                   static_cast<unsigned long long>(job->received));
        // The test comes after the counting, so a job that failed still logs its progress but
        // touches no file.
        if (job->failed)
            return;
        size_t off = 0;
        // write may take less than it is offered, so the loop goes on from off. A length of 0
        // skips it and is not an error.
        while (job->fd >= 0 && off < length) {
            ssize_t n = write(job->fd, r->data + off, length - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        if (off < length) {
            set_status(s, job->printer, VPRINTER_WRITE_ERROR);
            g_warning("[tavro] tavro_vprinter_job_data write error %d", errno);
            /* The job cannot print: its file goes now, later data is dropped. */
            job->failed = true;
            // Closed and marked here, so that neither finish nor the destructor closes the
            // descriptor again.
            if (job->fd >= 0) {
                close(job->fd);
                job->fd = -1;
            }
            // No decompressed copy can exist yet: it is made in check_and_print, after the job has
            // finished.
            remove_job_files(job->path, false);
            copy_printer_redir_detect_status_to_device_controller(s->context);
            return;
        }
        g_info("[tavro] tavro_vprinter_job_data fwrite %zu", length);
    }

    void finish(Record r)
    {
        if (!current(r, "finish"))
            return;
        // The read thread works only on jobs with this flag set.
        job->done = true;
        // Closed before the job is queued, because the read thread opens the file again by its
        // path.
        if (job->fd >= 0) {
            close(job->fd);
            job->fd = -1;
        }
        if (job->failed) {
            job.reset(); /* its write error was reported */
            return;
        }
        // No read thread runs in app mode, so the job ends here. reset() closes and frees but does
        // not unlink: the file stays in the driver folder.
        if (app_mode(s->context)) {
            g_info("[tavro] appMode tavro_vprinter_job_finish id %u ", job->id);
            job.reset();
            return;
        }
        // The queued status is set before the read thread can see the job. Set after the push, it
        // could overwrite the result that check_and_print had already stored.
        set_status(s, job->printer, VPRINTER_QUEUED);
        copy_printer_redir_detect_status_to_device_controller(s->context);
        std::lock_guard<std::mutex> lock(s->mu);
        // The move leaves job null, which makes the Writer ready for the next start record.
        s->read_queue.push_back(std::move(job));
        s->cv.notify_all();
    }
};

void write_thread(State *s)
{
    Writer w{s, nullptr};
    std::unique_lock<std::mutex> lock(s->mu);
    // mu is held at the top of each round and released while a record is handled: requeue and
    // finish lock it themselves, and a std::mutex cannot be locked twice by one thread.
    for (;;) {
        s->cv.wait_for(lock, std::chrono::milliseconds(pop_ms.load()),
                       [s] { return s->finalizing() || !s->write_queue.empty(); });
        // Stopping discards the waiting records, and below the loop the half-received job too;
        // none of them reaches the read queue.
        if (s->finalizing()) {
            s->write_queue.clear();
            break;
        }
        if (s->write_queue.empty())
            continue;
        Record r = std::move(s->write_queue.front());
        // The record leaves the count together with its bytes, and MIN keeps the unsigned total
        // from wrapping below zero.
        s->write_queue.pop_front();
        if (r)
            s->write_queue_bytes -= MIN(s->write_queue_bytes, static_cast<size_t>(r->length));
        lock.unlock();
        if (!r) {
            /* an empty wake-up record */
        } else if (r->retry >= 2) {
            g_warning("[tavro] vprinter record of job %u dropped after %d retries", r->job_id, r->retry);
        } else if (r->operation == 1) {
            w.start(std::move(r));
        } else if (r->operation == 2) {
            w.data(std::move(r));
        } else if (r->operation == 3) {
            w.finish(std::move(r));
        }
        lock.lock();
    }
    lock.unlock();
    // Destroying the job closes its file before write_state reports the thread as ended.
    w.job.reset();
    s->write_state.store(3);
}

/* ---- read thread --------------------------------------------------------------- */

/* The MD5 of a file as lower-case hex; "" when it cannot be read. */
std::string file_md5(const std::string &path)
{
    // Reads in pieces of 64 KiB, so the size of the file does not matter for memory. An error
    // part-way discards the sum instead of returning the digest of a part.
    int fd = open_job_file(path, false, 0).release();
    if (fd < 0)
        return {};
    GChecksum *sum = g_checksum_new(G_CHECKSUM_MD5);
    guint8 buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        g_checksum_update(sum, buffer, n);
    close(fd);
    // The hex string belongs to the checksum object and must be copied before that is freed.
    std::string out = n < 0 ? std::string() : g_checksum_get_string(sum);
    g_checksum_free(sum);
    return out;
}

/* Keeps the files of a printed job, then removes the oldest kept ones past
 * the bounds; never the newest, which the print hook may still read. */
void keep_printed(State *s, const std::vector<std::string> &paths)
{
    // A compressed job has two files here, which are counted and later removed as one entry. The
    // size noted now is also what is subtracted then, so kept_bytes stays balanced even if a file
    // changes in between.
    guint64 bytes = 0;
    for (const std::string &p : paths) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0)
            bytes += static_cast<guint64>(st.st_size);
    }
    s->kept.emplace_back(paths, bytes);
    s->kept_bytes += bytes;
    // The first condition spares the newest entry: a single job larger than the byte bound stays
    // until the next one arrives, and is then the oldest and goes.
    while (s->kept.size() > 1 &&
           (s->kept.size() > TAVRO_VPRINTER_KEPT_JOBS || s->kept_bytes > TAVRO_VPRINTER_KEPT_BYTES)) {
        for (const std::string &p : s->kept.front().first) {
            if (unlink(p.c_str()) == 0)
                g_info("[tavro] printed job file %s removed: older than the %d kept", p.c_str(),
                       TAVRO_VPRINTER_KEPT_JOBS);
        }
        s->kept_bytes -= s->kept.front().second;
        s->kept.pop_front();
    }
}

// The checks run in the order size, decompression, MD5, printing. A failed check removes the job's
// files and returns before anything is printed. Only the table is updated here; read_thread passes
// it on afterwards, whatever the outcome.
void check_and_print(State *s, Job &job)
{
    TavroContext *context = s->context;
    // Both numbers are of the data as sent, so for a compressed job they are compressed sizes.
    if (job.received != job.size) {
        set_status(s, job.printer, VPRINTER_SIZE_MISMATCH);
        g_warning("[tavro] tavro_vprinter_job rec_file_size %llu != file_size %llu",
                  static_cast<unsigned long long>(job.received), static_cast<unsigned long long>(job.size));
        remove_job_files(job.path, false);
        return;
    }
    TavroVprinterPlatform p = platform();
    std::string path = job.path;
    if (job.compressed) {
        // The decompressor is given the input path only, and its result is expected beside it with
        // .xps added: vprinter_job_7 becomes vprinter_job_7.xps.
        path = job.path + ".xps";
        if (p.decompress(job.path.c_str()) != 0) {
            remove_job_files(job.path, true);
            set_status(s, job.printer, VPRINTER_DECOMPRESS_FAILED);
            popup(context, 1010003);
            g_warning("[tavro] tavro_vprinter_job decompress file failed");
            return;
        }
    }
    // For a compressed job the sum is taken over the decompressed file. This is a plain string
    // comparison, so the guest's MD5 has to be in lower-case hex.
    if (file_md5(path) != job.md5) {
        remove_job_files(job.path, job.compressed);
        set_status(s, job.printer, VPRINTER_MD5_MISMATCH);
        popup(context, 1010004);
        g_warning("[tavro] tavro_vprinter_job md5 check failed");
        return;
    }
    g_info("[tavro] tavro_vprinter_job do print. copies:%d", job.copies);
    g_autofree char *title = g_strdup_printf("job_%u", job.id);
    int result = 0;
    // A count of 0 or below prints one copy, and one above the maximum is cut to it. The loop
    // hands the file over once per copy and stops at the first failure or when the client is
    // finalizing.
    const int copies = CLAMP(job.copies, 1, TAVRO_VPRINTER_MAX_COPIES);
    for (int i = 0; i < copies && result == 0 && !s->finalizing(); i++)
        result = p.print(job.printer.c_str(), title, path.c_str());
    if (result != 0) {
        set_status(s, job.printer, VPRINTER_PRINT_FAILED);
        g_warning("[tavro] tavro_vprinter_job do print failed");
        g_warning("handle_vprinter_error unknow %d", result);
    } else {
        set_status(s, job.printer, VPRINTER_PRINTED);
        g_info("[tavro] tavro_vprinter_job do print success");
    }
    // Reached after a failed print as well as a good one; in both cases the files go under the
    // bounds of keep_printed instead of being removed at once.
    std::vector<std::string> paths = {job.path};
    if (job.compressed)
        paths.push_back(path);
    keep_printed(s, paths);
}

void read_thread(State *s)
{
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
        s->cv.wait_for(lock, std::chrono::milliseconds(pop_ms.load()),
                       [s] { return s->finalizing() || !s->read_queue.empty(); });
        // Jobs still queued are dropped without being printed, and their files stay in the folder.
        if (s->finalizing()) {
            s->read_queue.clear();
            break;
        }
        if (s->read_queue.empty())
            continue;
        std::unique_ptr<Job> job = std::move(s->read_queue.front());
        s->read_queue.pop_front();
        // Checking and printing can take long. With mu released, the write thread can go on
        // receiving the next job and queue it behind this one.
        lock.unlock();
        if (job && job->done) {
            g_info("======= vPrinter_job_read_thread thread %p  =======", static_cast<void *>(s));
            check_and_print(s, *job);
            job.reset();
            // One copy covers all outcomes of check_and_print, and it runs with mu released.
            copy_printer_redir_detect_status_to_device_controller(s->context);
        }
        lock.lock();
    }
    s->read_state.store(3);
}

/* ---- device rules of USB printers ------------------------------------------------ */

struct RuleAnswer {
    // answered tells a reply from a time-out, and has_config tells a missing rule from an empty
    // one; check_device_rules treats these cases differently.
    bool answered = false;
    std::string key;
    bool has_config = false;
    std::string config;
};

std::mutex rule_mu;
std::condition_variable rule_cv;
std::map<guintptr, RuleAnswer> rule_answers; /* rule_mu: pending asks by serial */
// Raised before use, so the first request has serial 1. The service gets this number as its
// callback data and not a pointer, so a late answer cannot reach a stack frame that is gone.
guintptr rule_serial = 0;                    /* rule_mu */

void rule_callback(const char *key, char *config, void *data)
{
    std::lock_guard<std::mutex> lock(rule_mu);
    // An answer that comes after the time-out finds no entry and is ignored.
    auto it = rule_answers.find(reinterpret_cast<guintptr>(data));
    if (it != rule_answers.end()) {
        it->second.answered = true;
        it->second.key = key ? key : "";
        it->second.has_config = config != NULL;
        it->second.config = config ? config : "";
        rule_cv.notify_all();
    }
    // The callback owns config and frees it whether or not anyone still waits; the key is only
    // copied.
    g_free(config);
}

/* Asks the device-rule service for the rule of vid:pid; false on time-out. */
bool ask_rule(TavroContext *context, int vid, int pid, RuleAnswer *out)
{
    guintptr serial;
    {
        // The entry must exist before the request goes out, or a quick answer would find nothing
        // to fill. rule_mu is released again before the request because rule_callback takes it.
        std::lock_guard<std::mutex> lock(rule_mu);
        serial = ++rule_serial;
        rule_answers[serial] = {};
    }
    auto *request = g_new0(TavroSqliteRequest, 1);
    request->type = TAVRO_SQLITE_RULE_CONFIG;
    request->json = cJSON_CreateObject();
    cJSON *data = cJSON_AddObjectToObject(request->json, "data");
    // Four hex digits at least, with leading zeros: 1208 becomes "0x04b8".
    g_autofree char *v = g_strdup_printf("0x%04x", vid);
    g_autofree char *p = g_strdup_printf("0x%04x", pid);
    cJSON_AddStringToObject(data, "vid", v);
    cJSON_AddStringToObject(data, "pid", p);
    request->callback = rule_callback;
    request->callback_data = reinterpret_cast<void *>(serial);
    tavro_sqlite_request(context, request);
    std::unique_lock<std::mutex> lock(rule_mu);
    /* 30 polls of 100 ms */
    bool got = rule_cv.wait_for(lock, std::chrono::milliseconds(3000), [serial] { return rule_answers[serial].answered; });
    *out = rule_answers[serial];
    // Erased under the same lock that read the answer, after a time-out too, so unanswered
    // requests do not pile up in the map.
    rule_answers.erase(serial);
    return got;
}

std::string redir_type_of(const std::string &config, bool *has)
{
    // Text that does not parse gives NULL, which the cJSON calls accept; *has is then false. The
    // type string is copied before the tree that holds it is deleted.
    cJSON *json = cJSON_Parse(config.c_str());
    const cJSON *type = cJSON_GetObjectItem(json, "redir_type");
    *has = cJSON_IsString(type);
    std::string out = *has ? type->valuestring : "";
    cJSON_Delete(json);
    return out;
}

/* Names of the printers to leave out. */
std::set<std::string> check_device_rules(TavroContext *context, GList *list)
{
    const char *name = "local_vprinter_check_device_rules";
    std::set<std::string> ignored;
    // In app mode no rule is asked for and no printer is left out.
    if (app_mode(context)) {
        g_info("appMode & isInDesktop local_vprinter_check_device_rules skip.");
        return ignored;
    }
    // Decides which way a printer without a rule goes: in mode 3 it stays in the list, otherwise
    // it is left out.
    bool other_rule = cp_printer_strategy(context).printer_mode == 3;
    for (GList *l = list; l; l = l->next) {
        auto *p = static_cast<TavroPrinterInfo *>(l->data);
        const char *pname = p->printer_name ? p->printer_name : "";
        // A printer that is not on USB has no vid:pid to ask about, so the mode alone decides.
        if (!p->is_usb) {
            if (!other_rule) {
                g_info("[%s] Ignore %s, non-usb printer", name, pname);
                ignored.insert(pname);
            }
            continue;
        }
        g_info("[%s] Checking rule for %s %04x:%04x ", name, pname, p->vid, p->pid);
        RuleAnswer a;
        // A rule that does not arrive leaves the printer in the list. Each silent request takes
        // the full 3 seconds and they run one after another, so four of them hold the caller for
        // 12.
        if (!ask_rule(context, p->vid, p->pid, &a)) {
            g_warning("[%s] Check rule timeout: %s %04x:%04x", name, pname, p->vid, p->pid);
            continue;
        }
        g_info("[%s] key %s config %s", name, a.key.c_str(), a.has_config ? a.config.c_str() : "(null)");
        bool has_type = false;
        std::string type = a.has_config ? redir_type_of(a.config, &has_type) : "";
        // In mode 3 only a rule that names another redirect type leaves the printer out. A missing
        // rule, or one without redir_type, keeps it.
        if (other_rule) {
            if (has_type && type != "printer_redir") {
                g_info("[%s] Ignore %s, redir type: %s", name, pname, type.c_str());
                ignored.insert(pname);
            }
        } else if (!a.has_config) {
            g_info("[%s] Ignore %s, %s", name, pname, "no device rule");
            ignored.insert(pname);
        } else if (has_type && type != "printer_redir") {
            g_info("[%s] Ignore %s, %s", name, pname, "other device rule");
            ignored.insert(pname);
        }
    }
    return ignored;
}

/* ---- printer list ---------------------------------------------------------------- */

/* Whether the context prints the copies of a PDF job itself: outside app
 * mode every job is printed here, once per copy it asks for; in app mode
 * the jobs go to the remote application's printer driver instead. */
bool pdf_copies_supported(TavroContext *context)
{
    return !app_mode(context);
}

cJSON *list_json(TavroContext *context, GList *list, const std::set<std::string> &ignored, bool with_default)
{
    // Builds {"type":47,"data":{"vprinters":[...]}}, which the caller must delete. The variant
    // without isDefault lets listening_thread tell a change of the default printer from a change
    // of the printers themselves.
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "type", 47);
    cJSON *data = cJSON_AddObjectToObject(json, "data");
    cJSON *array = cJSON_AddArrayToObject(data, "vprinters");
    for (GList *l = list; l; l = l->next) {
        auto *p = static_cast<TavroPrinterInfo *>(l->data);
        const char *pname = p->printer_name ? p->printer_name : "";
        if (ignored.count(pname))
            continue;
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "printerName", pname);
        cJSON_AddStringToObject(item, "comment", p->comment ? p->comment : "");
        cJSON_AddStringToObject(item, "location", p->location ? p->location : "");
        if (with_default)
            cJSON_AddBoolToObject(item, "isDefault", p->is_default != 0);
        cJSON_AddNumberToObject(item, "dmPaperSize", p->paper_size);
        cJSON_AddNumberToObject(item, "dmOrientation", p->orientation);
        cJSON_AddNumberToObject(item, "dmCopies", p->copies);
        cJSON_AddNumberToObject(item, "dmPrintQuality", p->print_quality);
        cJSON_AddNumberToObject(item, "dmColor", p->color);
        cJSON_AddNumberToObject(item, "dmDuplex", p->duplex);
        cJSON_AddItemToArray(array, item);
    }
    if (pdf_copies_supported(context))
        cJSON_AddNumberToObject(data, "tavroSupPdfCopiesPrint", 1);
    return json;
}

std::string print_json(cJSON *json)
{
    // cJSON allocates the text, so it is copied and then released with free. The tree itself stays
    // with the caller.
    char *text = cJSON_PrintUnformatted(json);
    std::string out = text ? text : "";
    free(text);
    return out;
}

void free_list(GList *list)
{
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(tavro_printer_info_free));
}

int listen_interval(TavroContext *context)
{
    const char *polling = tavro_config_table_get(context, "win-printer-redir-polling");
    // An unset, non-numeric, zero or negative setting gives 10. The result is used as a number of
    // ticks, which are seconds unless a test changes the tick.
    int seconds = polling ? atoi(polling) : 0;
    return seconds > 0 ? seconds : 10;
}

void listening_thread(State *s, std::string previous)
{
    TavroContext *context = s->context;
    int interval = listen_interval(context);
    std::string previous_no_default;
    // The text passed in serves only to know whether printers were announced before; changes are
    // judged against last_list, which list_round also updates.
    bool was_empty = previous.empty();
    while (tavro_context_valid(context) && s->listen_state.load() == 1) {
        g_info("=== vprinter_list_listening thread %p ===", static_cast<void *>(s));
        GList *list = platform().list();
        if (!list) {
            // An empty list is announced once, on the change from some printers to none. If none
            // had been announced, nothing is sent.
            if (!was_empty) {
                const char empty[] = "{\"type\":47,\"data\":{\"vprinters\":[]}}";
                tavro_send_agent_msg_filter(context, empty);
                std::lock_guard<std::mutex> lock(s->list_mu);
                s->last_list = empty;
            }
            was_empty = true;
        } else {
            was_empty = false;
            std::set<std::string> ignored = check_device_rules(context, list);
            cJSON *json = list_json(context, list, ignored, true);
            cJSON *plain = list_json(context, list, ignored, false);
            std::string text = print_json(json), text_plain = print_json(plain);
            bool changed;
            {
                std::lock_guard<std::mutex> lock(s->list_mu);
                changed = text != s->last_list;
            }
            if (changed) {
                // The full text differs while the text without defaults is the same as last round,
                // so only the default moved. With printers A and B and the default going from A to
                // B, changeDefault is "B". In the first round previous_no_default is empty and the
                // field is left out.
                if (!previous_no_default.empty() && text_plain == previous_no_default) {
                    for (GList *l = list; l; l = l->next) {
                        auto *p = static_cast<TavroPrinterInfo *>(l->data);
                        if (p->is_default && p->printer_name && !ignored.count(p->printer_name)) {
                            cJSON_AddStringToObject(json, "changeDefault", p->printer_name);
                            break;
                        }
                    }
                }
                std::string sent = print_json(json);
                tavro_send_agent_msg_filter(context, sent.c_str());
                g_info("tavro_send_local_vprinter_list update %s thread %p ===", sent.c_str(), static_cast<void *>(s));
                std::lock_guard<std::mutex> lock(s->list_mu);
                // The text without changeDefault is stored, because the next round builds its list
                // without that field; storing what was sent would make an unchanged list look new.
                s->last_list = text;
            }
            previous_no_default = text_plain;
            cJSON_Delete(json);
            cJSON_Delete(plain);
            free_list(list);
        }
        // Returns true as soon as the client is finalizing, so a long polling interval does not
        // delay the end of the thread.
        if (s->wait_ticks(interval > 0 ? interval : 60))
            break;
    }
    s->listen_state.store(3);
    g_info("=== printer_list_listening thread %p END===", static_cast<void *>(s));
}

void start_listening(State *s, const std::string &previous)
{
    int stopped = 3;
    // Only the caller that changes 3 to 1 goes on, so there is one listener at a time and further
    // calls do nothing.
    if (!s->listen_state.compare_exchange_strong(stopped, 1))
        return;
    std::lock_guard<std::mutex> lock(s->threads_mu);
    // A listener that ended by itself still has to be joined: assigning to a std::thread that is
    // joinable terminates the program.
    if (s->listen_thread.joinable())
        s->listen_thread.join();
    s->listen_thread = std::thread([s, previous] {
        pthread_setname_np(pthread_self(), "printer_list_li");
        listening_thread(s, previous);
    });
}

void list_round(State *s, const char *name)
{
    TavroContext *context = s->context;
    bool app = app_mode(context);
    GList *list = platform().list();
    if (!list) {
        g_warning("[%s] Get empty list", name);
        // The listener starts although there is no printer yet; given an empty previous list, it
        // stays silent until one appears.
        if (app)
            start_listening(s, "");
        return;
    }
    // Asking for the rules may take seconds, so it happens before list_mu is taken; status changes
    // from the job threads are not held up.
    std::set<std::string> ignored = check_device_rules(context, list);
    cJSON *json = list_json(context, list, ignored, true);
    std::string text = print_json(json);
    cJSON_Delete(json);
    bool send;
    {
        std::lock_guard<std::mutex> lock(s->list_mu);
        gint64 now = g_get_real_time() / G_USEC_PER_SEC;
        // Each printer that is offered gets a fresh row, which replaces the status and detail of
        // its earlier jobs. Rows of printers no longer listed stay.
        for (GList *l = list; l; l = l->next) {
            auto *p = static_cast<TavroPrinterInfo *>(l->data);
            const char *pname = p->printer_name ? p->printer_name : "";
            if (!ignored.count(pname))
                s->table[pname] = Status{pname, VPRINTER_LISTED, now, ""};
        }
        // Comparing and storing under one lock keeps the listener from changing last_list in
        // between.
        send = text != s->last_list;
        if (send)
            s->last_list = text;
    }
    if (send) {
        g_info("[%s] Update: %s", name, text.c_str());
        tavro_send_agent_msg_filter(context, text.c_str());
    } else {
        g_info("[%s] Printer list not change", name);
    }
    // Started after last_list holds this round's text, so the listener's first look does not send
    // the same list again.
    if (app)
        start_listening(s, text);
    free_list(list);
    copy_printer_redir_detect_status_to_device_controller(context);
}

void list_thread(State *s)
{
    const char *name = "tavro_send_local_vprinter_thread";
    g_info("[%s] Start", name);
    // Three rounds with ten ticks between them, so a printer that shows up a little late is still
    // found. A round whose list has not changed sends nothing.
    for (int round = 0; round < 3; round++) {
        if (round > 0 && s->wait_ticks(10))
            break;
        if (!tavro_context_valid(s->context) || s->finalizing()) {
            g_info("[%s] Exit: context invalid or function uninitialized", name);
            // Cleared on this exit as well as on the normal one; a flag left set would refuse
            // every later list request.
            s->list_busy.store(false);
            return;
        }
        list_round(s, name);
    }
    g_info("[%s] Exit: normal", name);
    s->list_busy.store(false);
}

void send_redirect_switch(TavroContext *context, int set_default)
{
    // In plain mode the message is {"type":50,"data":{"on":1,"compress":0,"set_default":0}};
    // appMode is added only when it applies.
    cJSON *json = cJSON_CreateObject();
    cJSON_AddNumberToObject(json, "type", 50);
    cJSON *data = cJSON_AddObjectToObject(json, "data");
    cJSON_AddNumberToObject(data, "on", 1);
    cJSON_AddNumberToObject(data, "compress", 0);
    cJSON_AddNumberToObject(data, "set_default", set_default);
    if (context->vapp_mode)
        cJSON_AddNumberToObject(data, "appMode", 1);
    std::string text = print_json(json);
    cJSON_Delete(json);
    g_info("printerRedirect %s", text.c_str());
    tavro_send_agent_msg_filter(context, text.c_str());
}

void State::stop_and_join()
{
    int listening = 1;
    // Only a running listener is asked to stop; 3 is left alone.
    listen_state.compare_exchange_strong(listening, 2);
    {
        // The state is changed under mu so that a thread which has just found its condition false
        // cannot fall asleep after the notify and miss it.
        std::lock_guard<std::mutex> lock(mu);
        state.store(2);
        cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(threads_mu);
    for (std::thread *t : {&write_thread, &read_thread, &list_thread, &listen_thread})
        if (t->joinable())
            t->join();
}

} // namespace

/* ---- public ------------------------------------------------------------------ */

void tavro_vprinter_job_free(TavroVprinterJob *job)
{
    if (!job)
        return;
    // The record owns its strings and its data, so whoever fills one must allocate them with
    // GLib's allocator.
    g_free(job->printer_name);
    g_free(job->data_id);
    g_free(job->md5);
    g_free(job->data);
    g_free(job);
}

std::string tavro_vprinter_job_path(bool app, bool ini_file, bool compressed, guint32 job_id, const char *data_id)
{
    // In app mode the name comes from the data id: "abc" gives abc.tempini or abc.data, and the
    // job id and compression play no part. Otherwise it comes from the id: job 7 gives
    // vprinter_job_7 when compressed and vprinter_job_7.xps when not.
    if (app) {
        if (!plain_name(data_id))
            return {};
        g_autofree char *file = g_strdup_printf(ini_file ? "%s.tempini" : "%s.data", data_id);
        g_autofree char *path = g_build_filename(driver_dir().c_str(), file, NULL);
        return path;
    }
    g_autofree char *file = g_strdup_printf(compressed ? "vprinter_job_%u" : "vprinter_job_%u.xps", job_id);
    g_autofree char *path = g_build_filename(cache_dir().c_str(), file, NULL);
    return path;
}

void tavro_vprinter_init(TavroContext *context)
{
    if (!context)
        return;
    static std::mutex init_lock;
    // Held over the whole set-up. state_lock is released between the lookup and the attachment, so
    // on its own it would let two callers each make a state.
    std::lock_guard<std::mutex> guard(init_lock);
    if (state_of(context))
        return;
    g_info("[tavro] tavro_vprinter_init");
    auto *s = new State();
    s->context = context;
    {
        std::lock_guard<std::mutex> lock(state_lock);
        // The context owns the state from here on: when the data goes, the callback deletes it and
        // the destructor joins its threads.
        g_object_set_data_full(G_OBJECT(context), kStateKey, s, [](gpointer p) { delete static_cast<State *>(p); });
    }
    std::lock_guard<std::mutex> lock(s->threads_mu);
    // Set before the thread starts; set afterwards, it could overwrite the 3 of a thread that had
    // already ended.
    s->write_state.store(1);
    s->write_thread = std::thread([s] {
        pthread_setname_np(pthread_self(), "vPrinter_job_wr");
        write_thread(s);
    });
    if (!app_mode(context)) {
        s->read_state.store(1);
        s->read_thread = std::thread([s] {
            pthread_setname_np(pthread_self(), "vPrinter_job_re");
            read_thread(s);
        });
    }
    tavro_platform_vprinter_init();
}

void tavro_vprinter_finalize(TavroContext *context)
{
    State *s = state_of(context);
    if (!s)
        return;
    if (s->state.load() == 1)
        g_info("[tavro] tavro_vprinter_finalize ... ");
    // The state stays attached, so a late tavro_vprinter_queue_push still finds it, sees that it
    // is finalizing and frees its record. A second call finds no thread left to join.
    s->stop_and_join(); /* the state itself goes with the context */
    g_info("[tavro] tavro_vprinter_finalize finish");
}

void tavro_vprinter_queue_push(TavroContext *context, TavroVprinterJob *job)
{
    // Takes ownership of the record in every case: it is queued or freed. Once the printer runs,
    // job must not be NULL, as its length is read.
    State *s = state_of(context);
    if (!s || s->finalizing()) {
        tavro_vprinter_job_free(job);
        return;
    }
    std::lock_guard<std::mutex> lock(s->mu);
    // With 63 MiB waiting, a record of 2 MiB is dropped and one of 1 MiB still fits.
    if (s->write_queue.size() >= kMaxWriteQueueRecords || s->write_queue_bytes + job->length > kMaxWriteQueueBytes) {
        const guint64 dropped = ++s->write_queue_dropped;
        // True when the count is a power of two, so drops 1, 2, 4, 8 and so on are logged and a
        // flood of them does not fill the log.
        if ((dropped & (dropped - 1)) == 0)
            g_warning("[tavro] print-job record of job %u dropped: %zu records, %zu bytes wait for the writer, the "
                      "most it holds (%" G_GUINT64_FORMAT " dropped)",
                      job->job_id, s->write_queue.size(), s->write_queue_bytes, dropped);
        tavro_vprinter_job_free(job);
        return;
    }
    s->write_queue_bytes += job->length;
    s->write_queue.emplace_back(job);
    s->cv.notify_all();
}

void tavro_send_local_vprinter_list(TavroContext *context)
{
    const char *name = "tavro_send_local_vprinter_list";
    if (!context)
        return;
    if (app_mode(context)) {
        g_info("appmodeVprinter tavro_send_local_vprinter_thread");
    } else {
        CpPrinterStrategy strategy = cp_printer_strategy(context);
        if (!strategy.present) {
            g_info("[%s] Device strategy is NULL", name);
            return;
        }
        // Either mode 3 or the by-rule switch is enough; the latter is what
        // tavro_enable_printer_redir_by_dev_rule sets.
        if (strategy.printer_mode != 3 && !strategy.printer_redir_by_rule) {
            g_info("[%s] Printer redir is not enabled", name);
            return;
        }
    }
    State *s = state_of(context);
    if (!s || s->finalizing()) {
        g_info("[%s] Exit: context invalid or function uninitialized", "tavro_send_local_vprinter_thread");
        return;
    }
    bool idle = false;
    // Claims the flag in one step, so of two simultaneous calls one starts the thread and the
    // other returns.
    if (!s->list_busy.compare_exchange_strong(idle, true)) {
        g_info("[%s] Exit: last thread still working", "tavro_send_local_vprinter_thread");
        return;
    }
    std::lock_guard<std::mutex> lock(s->threads_mu);
    if (s->list_thread.joinable())
        s->list_thread.join(); /* the last one has ended: list_busy was clear */
    s->list_thread = std::thread([s] {
        pthread_setname_np(pthread_self(), "tavro_send_loca");
        list_thread(s);
    });
}

void tavro_vprinter_send_local_list(TavroContext *context)
{
    if (!context)
        return;
    if (State *s = state_of(context)) {
        std::lock_guard<std::mutex> lock(s->list_mu);
        // Forgetting the last list makes the next round send again even if the printers are
        // unchanged.
        s->last_list.clear();
    }
    // Comes first because the list needs the state; if there is one already, this does nothing.
    tavro_vprinter_init(context);
    tavro_send_local_vprinter_list(context);
}

void tavro_enable_printer_redir_by_dev_rule(TavroContext *context, const char *rule_config)
{
    const char *name = "tavro_enable_printer_redir_by_dev_rule";
    cJSON *json = rule_config ? cJSON_Parse(rule_config) : NULL;
    const cJSON *type = cJSON_GetObjectItem(json, "redir_type");
    if (context && cJSON_IsString(type) && g_str_equal(type->valuestring, "printer_redir")) {
        // A state means that the virtual printer is already set up for this context, so the switch
        // is not sent again.
        if (state_of(context)) {
            g_warning("[%s] Printer redir has enabled", name);
        } else {
            g_info("[%s] Enable printer redir", name);
            cp_printer_strategy_set_redir_by_rule(context, true);
            g_info("[%s] Set bEnablePrinterRedirByRule=True", name);
            int set_default = 0;
            const cJSON *mode;
            // The loop does nothing when usb_printer_mode is missing, which leaves set_default at
            // 0; an entry "sync_default_printer" in the array makes it 1.
            cJSON_ArrayForEach(mode, cJSON_GetObjectItem(json, "usb_printer_mode"))
            {
                if (cJSON_IsString(mode) && g_str_equal(mode->valuestring, "sync_default_printer"))
                    set_default = 1;
            }
            send_redirect_switch(context, set_default);
        }
    }
    cJSON_Delete(json);
}

void copy_printer_redir_detect_status_to_device_controller(TavroContext *context)
{
    const char *name = "copy_printer_redir_detect_status_to_device_controller";
    State *s = state_of(context);
    g_autoptr(TavroUsbDeviceController) controller = context ? tavro_usb_context_controller(context) : NULL;
    if (!controller) {
        g_debug("in %s, TavroUsbDeviceController* usb_manager is NULL", name);
        return;
    }
    if (!s) {
        g_debug("in %s, context->vprinterState or printerState->printerListHashTable is NULL", name);
        return;
    }
    // The rows are copied under list_mu and handed over after it is released, so the controller is
    // not called with the lock held and set_status does not wait for it.
    std::vector<TavroUsbStatusItem> items;
    {
        std::lock_guard<std::mutex> lock(s->list_mu);
        for (const auto &entry : s->table) {
            const Status &st = entry.second;
            TavroUsbStatusItem item;
            item.name = st.name;
            item.info = st.name; /* the path: the name again */
            item.redir_type = kVprinterRedirType;
            item.error_status = st.status;
            item.timesec = static_cast<int>(st.time);
            if (!st.detail.empty())
                item.detail = st.detail;
            items.push_back(std::move(item));
        }
    }
    for (const TavroUsbStatusItem &item : items)
        tavro_usb_device_controller_set_printer_status(controller, item);
    g_info("finish in %s", name);
}

int tavro_vprinter_printer_status(TavroContext *context, const char *printer)
{
    // -1 stands for no state, no name or a printer without a row.
    State *s = state_of(context);
    if (!s || !printer)
        return -1;
    std::lock_guard<std::mutex> lock(s->list_mu);
    auto it = s->table.find(printer);
    return it == s->table.end() ? -1 : it->second.status;
}

#if TAVRO_TEST_HOOKS
void tavro_vprinter_set_platform_for_testing(const TavroVprinterPlatform *p)
{
    std::lock_guard<std::mutex> lock(platform_lock);
    // The functions are copied, so the caller's struct need not live on; NULL brings back the real
    // ones.
    test_platform = p ? std::make_unique<TavroVprinterPlatform>(*p) : nullptr;
}

void tavro_vprinter_set_tick_for_testing(int ms)
{
    tick_ms.store(ms);
    // A tick of 10 ms gives a sleep of 300 ms. Zero, a negative value, or 1000 and more give the
    // usual 30000.
    pop_ms.store(ms > 0 && ms < 1000 ? ms * 30 : 30000);
}
#endif
