/* USB printers turned network printers (tavro-usb-printer.h). */
#include "tavro-usb-printer.h"

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <glib.h>

#include "tavro-settings.h"
#include "tavro-usb-controller-priv.h"
#include "tavro-usb-kinds-priv.h"
#include "tavro-usb-sysfs.h"

namespace {

// Turns a USB printer into a network printer, or switches that off, by running an external script
// on worker threads that report through a signal. A start request marks the device's redirect
// type, fixes the record directory and starts start_thread, which finds the marked device,
// compares its recorded port with the current one and runs the script when the printer is new or
// has moved. A stop request starts cancel_thread, which runs the same script with other arguments.
// The threads hold the controller as a plain pointer, so they must be joined before it goes away.
constexpr char kStartThread[] = "tavro_usb_controller_start_printer_usb2net_thread";
constexpr char kCancelThread[] = "usb_to_net_printer_cancel_thread";
constexpr char kNoRootText[] = "配置失败，终端权限不足，请联系管理员解决。";

std::mutex g_dir_lock;
std::string g_dir; /* g_dir_lock; empty until set */
#ifdef TAVRO_TEST_HOOKS
std::atomic<int> g_root_override{-1};
#endif

std::string usb2net_dir()
{
    std::lock_guard<std::mutex> hold(g_dir_lock);
    return g_dir;
}

bool is_root()
{
#ifdef TAVRO_TEST_HOOKS
    if (const int forced = g_root_override.load(); forced >= 0)
        return forced != 0;
#endif
    return geteuid() == 0;
}

const char *setting_or(const char *name, const char *fallback)
{
    const char *value = tavro_setting_get(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

/* Runs argv (no shell, no PATH); stdout into *out when given. The exit
 * status, or -1 when the program did not run or ended by a signal. */
int run_program(const std::vector<std::string> &args, std::string *out, const char *what)
{
    // args must hold at least the program. A bare name such as "udevadm" is refused here, since
    // nothing would look it up in PATH.
    if (!g_path_is_absolute(args[0].c_str())) {
        g_warning("[%s] %s is not an absolute path, not run", what, args[0].c_str());
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    gchar *stdout_text = nullptr;
    gint status = 0;
    GError *error = nullptr;
    const GSpawnFlags flags = static_cast<GSpawnFlags>(
        G_SPAWN_STDERR_TO_DEV_NULL | (out == nullptr ? G_SPAWN_STDOUT_TO_DEV_NULL : 0));
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, out != nullptr ? &stdout_text : nullptr,
                      nullptr, &status, &error)) {
        g_warning("[%s] cannot run %s: %s", what, args[0].c_str(), error->message);
        g_error_free(error);
        return -1;
    }
    if (out != nullptr && stdout_text != nullptr) {
        out->assign(stdout_text);
    }
    g_free(stdout_text);
    // An exit status of 4 returns 4, while death by a signal returns -1, so callers can tell a
    // script's own error from a run that gave none.
    if (WIFSIGNALED(status)) {
        g_warning("[%s] Failed", what);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The script as "printer_usb2net_run_cmd" runs it. */
gboolean run_script(const std::vector<std::string> &args, int *error_code)
{
    *error_code = -1;
    const int rc = run_program(args, nullptr, "printer_usb2net_run_cmd");
    gboolean ok = FALSE;
    // Three outcomes: 0 gives TRUE with code 0, a positive status such as 3 gives FALSE with code
    // 3, and -1 gives FALSE with the -1 set at the top.
    if (rc > 0) {
        *error_code = rc;
        g_warning("[%s] Error: %d", "printer_usb2net_run_cmd", rc);
    } else if (rc == 0) {
        *error_code = 0;
        g_info("[%s] Success", "printer_usb2net_run_cmd");
        ok = TRUE;
    }
    g_info("[%s] END", "printer_usb2net_run_cmd");
    return ok;
}

// Searches the command lines under /proc, which also finds a script started by another process. If
// /proc cannot be opened, the answer is false.
bool script_running()
{
    GDir *proc = g_dir_open("/proc", 0, nullptr);
    if (proc == nullptr) {
        return false;
    }
    gchar *base = g_path_get_basename(setting_or("printerusb2net-script", kTavroUsb2netScript));
    const std::string script_name(base);
    g_free(base);
    bool found = false;
    const std::string self = std::to_string(getpid());
    while (const char *name = g_dir_read_name(proc)) {
        // The client's own entry does not count, even if its command line contains the script
        // name. After a hit the loop just reads the directory to its end.
        if (found || !g_ascii_isdigit(name[0]) || self == name) {
            continue;
        }
        gchar *path = g_build_filename("/proc", name, "cmdline", nullptr);
        gchar *text = nullptr;
        gsize length = 0;
        // A process may end between the listing and this read; the failed read then counts as no
        // match.
        if (g_file_get_contents(path, &text, &length, nullptr)) {
            found = printer_usb2net_cmdline_is_script(std::string(text, length), script_name);
        }
        g_free(text);
        g_free(path);
    }
    g_dir_close(proc);
    return found;
}

/* The printer's IEEE 1284 device ID (empty when it cannot be had). */
std::string read_device_id(TavroUsbDeviceController *self, TavroUsbDevice *device, const char *what)
{
    ControllerPriv *p = controller_priv(self);
    int error = 0;
    std::unique_ptr<UsbDeviceHandle> handle = p->backend ? p->backend->open(device, &error) : nullptr;
    if (!handle) {
        g_warning("[%s] Could not open printer %04x:%04x: %s [%i]", what, device->vid, device->pid,
                  usb_util_error_text(error), error);
        return std::string();
    }
    std::vector<char> buffer(2050, '\0');
    std::string id;
    if (usb_util_printer_device_id_length(*device->info, *handle, buffer.data()) > 0) {
        id = buffer.data();
        g_info("[%s] Get DeviceID: %s", what, id.c_str());
    } else {
        g_warning("[%s] DeviceID is not available", what);
    }
    return id;
}

// The reference is taken while devices_lock is held, so the record stays valid even if the device
// then leaves the list. The caller has to unref it.
TavroUsbDevice *first_net_printer(TavroUsbDeviceController *self)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->devices_lock);
    for (TavroUsbDevice *d : p->devices) {
        if (d->redir_type == TAVRO_USB_REDIR_USB_TO_NET_PRINTER) {
            return tavro_usb_device_ref(d);
        }
    }
    return nullptr;
}

gpointer start_thread(gpointer data)
{
    auto *self = static_cast<TavroUsbDeviceController *>(data);
    const char *what = kStartThread;
    g_info("[%s] %p Start", what, static_cast<void *>(g_thread_self()));
    UsbKindsState &k = usb_kinds(self);
    // Held until the thread ends, so conversions run one after another. A second request waits
    // here and then checks script, device and port afresh.
    std::lock_guard<std::mutex> serial(k.usb2net_lock);
    TavroUsbDevice *target = nullptr;
    if (script_running()) {
        g_warning("[%s] Script still running", what);
    } else if ((target = first_net_printer(self)) == nullptr) {
        g_warning("[%s] Target printer not found", what);
    } else {
        const int status = printer_usb2net_check_config_status(target->vid, target->pid);
        // Status 2 needs no work. 1 and 3 send a notice and run the script; 0, where a port is
        // unknown, reaches the root check but not the script.
        if (status != 2) {
            const std::string id = read_device_id(self, target, what);
            if (status == 1) {
                notify_printer_usb2net_status(self, "正在将USB打印机配置为网络打印机，请等待配置完成后再进行打印。");
            } else if (status == 3) {
                notify_printer_usb2net_status(self, "检测到打印端口变化，正在重新配置，请等待配置完成后再进行打印。");
            }
            if (!is_root()) {
                notify_printer_usb2net_status(self, kNoRootText);
                g_warning("[%s] Client has no root privileges", what);
            } else if (status == 1 || status == 3) {
                int code = -1;
                if (printer_usb2net_start(target->vid, target->pid, id.c_str(), &code)) {
                    notify_printer_usb2net_status(self, "配置完成。");
                } else {
                    notify_printer_usb2net_status(self, printer_usb2net_error_text(code).c_str());
                }
            }
        }
        tavro_usb_device_unref(target);
    }
    g_info("[%s] %p End", what, static_cast<void *>(g_thread_self()));
    return nullptr;
}

gpointer cancel_thread(gpointer data)
{
    auto *self = static_cast<TavroUsbDeviceController *>(data);
    const std::string dir = usb2net_dir();
    // printer_usb2net_init builds the path without creating the directory. If that does not exist,
    // the stop ends here without a notice.
    if (dir.empty() || !g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) {
        return nullptr;
    }
    notify_printer_usb2net_status(self, "功能停用中，请稍候。");
    if (!is_root()) {
        g_warning("[%s] Client has no root privileges", kCancelThread);
        notify_printer_usb2net_status(self, kNoRootText);
        return nullptr;
    }
    int code = -1;
    if (printer_usb2net_stop(&code)) {
        notify_printer_usb2net_status(self, "功能已停用。");
    } else {
        gchar *text = g_strdup_printf("功能停用失败，错误代码：%d，请联系管理员解决。", code);
        notify_printer_usb2net_status(self, text);
        g_free(text);
    }
    return nullptr;
}

void start_job(TavroUsbDeviceController *self, const char *name, GThreadFunc fn)
{
    UsbKindsState &k = usb_kinds(self);
    // The lock spans both creation and push, so a join cannot miss a thread that has started but
    // is not yet listed. The controller is passed without a reference; the join at dispose keeps
    // the pointer valid.
    std::lock_guard<std::mutex> hold(k.jobs_lock);
    k.jobs.push_back(g_thread_new(name, fn, self));
}

std::string product_name_of(TavroUsbDeviceController *self)
{
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->filter_lock);
    return p->product_name;
}

} // namespace

// Positive codes are exit statuses of the script; -1 means that it did not run or was ended by a
// signal. A status without a text of its own, such as 7, is shown as a number.
std::string printer_usb2net_error_text(int code)
{
    switch (code) {
    case 1:
        return "参数错误，请联系管理员解决。";
    case 2:
        return "未检测到打印端口，请拔插打印机后退出重连云桌面重试。";
    case 3:
        return "终端读写权限开启失败，请重启终端后重试。";
    case 4:
        return "功能包安装失败，请检查联网后退出重连云桌面重试。";
    case -1:
        return "配置失败，请联系管理员解决。";
    default: {
        gchar *text = g_strdup_printf("配置失败，错误代码：%d，请联系管理员解决。", code);
        std::string s(text);
        g_free(text);
        return s;
    }
    }
}

// Takes the first word of the record as the port number: a space, a 3 and a newline give start 1
// and end 2, hence "lp3". Blank text gives an empty string, which the caller treats as an unknown
// port.
std::string printer_usb2net_port_of_record(const std::string &text)
{
    const char *spaces = " \t\r\n\v\f";
    const size_t start = text.find_first_not_of(spaces);
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = text.find_first_of(spaces, start);
    return "lp" + text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Both ids must occur as four lower-case hex digits, but may be on different lines: for 0a1b:0002,
// one line with 0a1b and a later one with 0002 match. This is a plain substring test, which stops
// once both are seen.
bool printer_usb2net_output_matches(const std::string &output, uint16_t vid, uint16_t pid)
{
    char vid_text[8], pid_text[8];
    g_snprintf(vid_text, sizeof vid_text, "%04x", vid);
    g_snprintf(pid_text, sizeof pid_text, "%04x", pid);
    bool vid_seen = false, pid_seen = false;
    size_t at = 0;
    while (at < output.size() && !(vid_seen && pid_seen)) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(at, end - at);
        if (!vid_seen && line.find(vid_text) != std::string::npos) {
            vid_seen = true;
            g_info("[%s] vid matching info: %s", "printer_usb2net_check_config_status", line.c_str());
        }
        if (!pid_seen && line.find(pid_text) != std::string::npos) {
            pid_seen = true;
            g_info("[%s] pid matching info: %s", "printer_usb2net_check_config_status", line.c_str());
        }
        at = end + 1;
    }
    return vid_seen && pid_seen;
}

bool printer_usb2net_cmdline_is_script(const std::string &cmdline, const std::string &script_name)
{
    std::string line(cmdline);
    for (char &c : line) {
        c = c == '\0' ? ' ' : c;
    }
    // The empty name is ruled out first, because find succeeds on an empty text and every process
    // would then match.
    return !script_name.empty() && line.find(script_name) != std::string::npos;
}

// Emits on the calling thread, so handlers run on the printer thread during a conversion or stop.
// They must not join the printer jobs from there, as the thread would wait for itself.
void notify_printer_usb2net_status(TavroUsbDeviceController *self, const char *text)
{
    CONTROLLER_CHECK(self, );
    g_info("[usb-redir][%s] msg: %s", "notify_printer_usb2net_status", text);
    gchar *copy = g_strdup(text);
    g_signal_emit(self, controller_signals[SIG_PRINTER_USB_TO_NET], 0, copy);
    g_free(copy);
}

// The first successful call fixes the path for the process; later calls return TRUE without
// looking at product_name, even a null one.
gboolean printer_usb2net_init(const char *product_name)
{
    std::lock_guard<std::mutex> hold(g_dir_lock);
    if (!g_dir.empty()) {
        return TRUE;
    }
    if (product_name == nullptr || *product_name == '\0') {
        g_info("[%s] Failed", "printer_usb2net_init");
        return FALSE;
    }
    gchar *dir = g_build_filename(g_get_user_config_dir(), product_name, "cloud_printer", "usb2net", nullptr);
    g_dir = dir;
    g_free(dir);
    g_warning("[%s] Success", "printer_usb2net_init");
    return TRUE;
}

// Returns 1 when no record exists for these ids, 2 when the printer is still on the recorded port,
// 3 when it has moved, and 0 when either port is unknown. Needs printer_usb2net_init first, since
// the record path starts with its directory.
int printer_usb2net_check_config_status(uint16_t vid, uint16_t pid)
{
    const char *what = "printer_usb2net_check_config_status";
    gchar *name = g_strdup_printf("lpinfo_%04x_%04x", vid, pid);
    gchar *record = g_build_filename(usb2net_dir().c_str(), name, nullptr);
    g_free(name);
    g_debug("[%s] lpinfoFile: %s", what, record);
    if (!g_file_test(record, G_FILE_TEST_EXISTS)) {
        g_info("[%s] Printer never configured", what);
        g_free(record);
        return 1;
    }
    // An unreadable record leaves last empty, which leads to 0 and not to 1: a record exists, but
    // its port is unknown.
    std::string last;
    gchar *text = nullptr;
    if (g_file_get_contents(record, &text, nullptr, nullptr)) {
        last = printer_usb2net_port_of_record(text);
        g_free(text);
    } else {
        g_warning("[%s] Failed to open %s", what, record);
    }
    g_free(record);

    std::string current;
    const std::string usb_dir = tavro_usb_sysfs_path("/dev/usb");
    GDir *dir = g_dir_open(usb_dir.c_str(), 0, nullptr);
    if (dir == nullptr) {
        g_warning("[%s] Failed to open /dev/usb", what);
    } else {
        const char *udevadm = setting_or("udevadm-program", "/usr/bin/udevadm");
        while (const char *entry = g_dir_read_name(dir)) {
            if (!g_str_has_prefix(entry, "lp")) {
                continue;
            }
            g_info("[%s] Find lp: %s", what, entry);
            const std::string node = usb_dir + "/" + entry;
            std::string output;
            // The return value is not needed: a program that cannot be started leaves output
            // empty, and empty output matches no printer.
            run_program({udevadm, "info", "--attribute-walk", "--name", node}, &output, what);
            if (printer_usb2net_output_matches(output, vid, pid)) {
                current = entry;
                break;
            }
        }
        g_dir_close(dir);
    }
    if (current.empty()) {
        g_warning("[%s] Failed to get current lp info", what);
        return 0;
    }
    if (last.empty()) {
        g_warning("[%s] Failed to get last lp info", what);
        return 0;
    }
    g_info("[%s] Printer configured, %s -> %s", what, last.c_str(), current.c_str());
    // A record of 3 reads as lp3: with the printer now at lp3 the result is 2, with the printer at
    // lp4 it is 3.
    if (last == current) {
        g_info("[%s] lp not change", what);
        return 2;
    }
    g_info("[%s] lp changed, need to reconfigure", what);
    return 3;
}

gboolean printer_usb2net_start(uint16_t vid, uint16_t pid, const char *device_id, int *error_code)
{
    g_info("[%s] Start", "printer_usb2net_start");
    char vid_text[8], pid_text[8];
    g_snprintf(vid_text, sizeof vid_text, "%04x", vid);
    g_snprintf(pid_text, sizeof pid_text, "%04x", pid);
    const char *script = setting_or("printerusb2net-script", kTavroUsb2netScript);
    // The device ID is a single argv entry and no shell is involved, so its spaces and semicolons
    // reach the script unchanged. A null ID becomes an empty argument, so -d still has a value.
    return run_script({script, "-v", vid_text, "-p", pid_text, "-d", device_id != nullptr ? device_id : ""},
                      error_code);
}

gboolean printer_usb2net_stop(int *error_code)
{
    g_info("[%s] Start", "printer_usb2net_stop");
    const char *script = setting_or("printerusb2net-script", kTavroUsb2netScript);
    return run_script({script, "-o", "0"}, error_code);
}

void tavro_usb_controller_start_printer_usb2net(TavroUsbDeviceController *self, int vid, int pid)
{
    CONTROLLER_CHECK(self, );
    const char *what = "tavro_usb_controller_start_printer_usb2net";
    g_info("[%s] Start", what);
    ControllerPriv *p = controller_priv(self);
    bool found = false;
    {
        std::lock_guard<std::mutex> hold(p->devices_lock);
        for (TavroUsbDevice *d : p->devices) {
            // An id outside 16 bits equals no device field and ends as not found. The type is set
            // before the thread starts, because first_net_printer finds its target by that type
            // alone.
            if (d->vid == vid && d->pid == pid) {
                found = true;
                if (d->redir_type != TAVRO_USB_REDIR_USB_TO_NET_PRINTER) {
                    g_info("[%s] %04x:%04x update redir type: %d -> %d", what, vid, pid, d->redir_type,
                           TAVRO_USB_REDIR_USB_TO_NET_PRINTER);
                    d->redir_type = TAVRO_USB_REDIR_USB_TO_NET_PRINTER;
                }
                break;
            }
        }
    }
    if (!found) {
        g_warning("[%s] Printer %04x:%04x not found", what, vid, pid);
    } else if (printer_usb2net_init(product_name_of(self).c_str())) {
        start_job(self, kStartThread, start_thread);
    }
    g_info("[%s] End", what);
}

void tavro_usb_controller_stop_printer_usb2net(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    // A stop can come without an earlier start, so the directory is set here as well;
    // cancel_thread gives up when it is empty.
    if (printer_usb2net_init(product_name_of(self).c_str())) {
        start_job(self, kCancelThread, cancel_thread);
    }
}

void tavro_usb_controller_join_printer_jobs(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    UsbKindsState &k = usb_kinds(self);
    // Each round takes the list under jobs_lock and joins outside it, so start_job is not blocked
    // for the length of a script run. The loop repeats until the list is empty, to catch jobs
    // added meanwhile.
    for (;;) {
        std::vector<GThread *> jobs;
        {
            std::lock_guard<std::mutex> hold(k.jobs_lock);
            jobs.swap(k.jobs);
        }
        if (jobs.empty()) {
            return;
        }
        for (GThread *t : jobs) {
            g_thread_join(t);
        }
    }
}

#ifdef TAVRO_TEST_HOOKS
void printer_usb2net_set_dir_for_testing(const char *dir)
{
    std::lock_guard<std::mutex> hold(g_dir_lock);
    // Null or an empty text makes the directory unset again, so the next printer_usb2net_init
    // builds it anew.
    g_dir = dir != nullptr ? dir : "";
}

void printer_usb2net_set_root_for_testing(int is_root)
{
    // A negative value lifts the override, and is_root asks the system again.
    g_root_override = is_root;
}
#endif
