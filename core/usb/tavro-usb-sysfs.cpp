/*
 * Answers questions about local USB hardware by reading sysfs, udev and Video4Linux2. Sysfs
 * lookups go through tavro_usb_sysfs_path and udev lookups through enumerate, so a root or
 * enumerator set beforehand redirects them. The camera calls form a chain: vendor and product ids
 * lead to a device node, open_camera opens it, ioctls read or write its controls, and the
 * descriptor is closed before returning. Input classification reads the capability bitmaps of
 * matching event devices and merges the results into one process-wide flag word, which a separate
 * getter hands out.
 */
#include "tavro-usb-sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/input.h>
#include <linux/videodev2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex root_lock;
std::string root_dir = "/";
std::mutex enumerator_lock;
TavroUdevEnumerator enumerator;
std::mutex classify_lock;
// Guarded by classify_lock; the union of the TAVRO_INPUT_ bits of every event node that matched in
// the last scan.
unsigned class_flags = 0;

// Fails only when no udev context can be made; a subsystem without devices succeeds and adds
// nothing to out.
bool libudev_enumerate(const char *subsystem, std::vector<TavroUdevDevice> *out)
{
    udev *u = udev_new();
    if (!u) {
        return false;
    }
    udev_enumerate *e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, subsystem);
    udev_enumerate_scan_devices(e);
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        udev_device *d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        // A device can vanish between the scan and this lookup; it is skipped rather than failing
        // the whole enumeration.
        if (!d) {
            continue;
        }
        TavroUdevDevice dev;
        const char *node = udev_device_get_devnode(d);
        // The node text belongs to d, so it is copied before the unref below. Devices without a
        // node get an empty string, which callers must test for.
        dev.node = node ? node : "";
        udev_list_entry *p;
        udev_list_entry_foreach(p, udev_device_get_properties_list_entry(d))
        {
            const char *value = udev_list_entry_get_value(p);
            dev.properties[udev_list_entry_get_name(p)] = value ? value : "";
        }
        out->push_back(std::move(dev));
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return true;
}

// The function is copied under the lock and called outside it, so a slow or re-entrant enumerator
// cannot block tavro_udev_set_enumerator.
bool enumerate(const char *subsystem, std::vector<TavroUdevDevice> *out)
{
    TavroUdevEnumerator fn;
    {
        std::lock_guard<std::mutex> g(enumerator_lock);
        fn = enumerator;
    }
    return fn ? fn(subsystem, out) : libudev_enumerate(subsystem, out);
}

std::string prop(const TavroUdevDevice &d, const char *key)
{
    auto it = d.properties.find(key);
    return it == d.properties.end() ? std::string() : it->second;
}

// Parsing stops at the first character that is not a hex digit, so "046d" followed by a line end
// gives 0x046d. Empty text, as prop returns for a missing property, gives 0.
unsigned hex_of(const std::string &text)
{
    return static_cast<unsigned>(strtoul(text.c_str(), nullptr, 16));
}

bool read_file(const std::string &path, std::string *out)
{
    gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        return false;
    }
    out->assign(text, len);
    g_free(text);
    return true;
}

/* A kernel bitmap file: hexadecimal words, most significant first. */
struct Bitmap {
    std::vector<unsigned long> words; /* least significant first */

    // An unreadable file leaves words empty, so every later test() is false and a missing
    // capability simply counts as absent.
    void load(const std::string &path, size_t max_words)
    {
        words.clear();
        std::string text;
        if (!read_file(path, &text)) {
            return;
        }
        gchar **parts = g_strsplit_set(g_strstrip(&text[0]), " \n", -1);
        std::vector<unsigned long> msb_first;
        for (gchar **p = parts; *p; p++) {
            if (**p) {
                msb_first.push_back(strtoul(*p, nullptr, 16));
            }
        }
        g_strfreev(parts);
        // The file lists the highest word first, so the order is reversed to let a bit number
        // index words directly. With 64-bit words "10000 0 0 0 0" puts 0x10000 in words[4], which
        // is bit 4 * 64 + 16 = 272, or BTN_LEFT.
        for (auto it = msb_first.rbegin(); it != msb_first.rend() && words.size() < max_words; ++it) {
            words.push_back(*it);
        }
    }

    bool test(unsigned bit) const
    {
        const unsigned bits = sizeof(unsigned long) * 8;
        return bit / bits < words.size() && (words[bit / bits] >> (bit % bits)) & 1;
    }

    // The upper end is excluded, so callers that want the last code included pass it plus one.
    bool any(unsigned from, unsigned to_excl) const
    {
        for (unsigned b = from; b < to_excl; b++) {
            if (test(b)) {
                return true;
            }
        }
        return false;
    }
};

// dir must end in a slash, because the file names are appended directly. The result can hold
// several bits, for example keyboard and mouse for a node that offers both.
unsigned classify(const std::string &dir)
{
    Bitmap ev, rel, abs, key, props;
    ev.load(dir + "capabilities/ev", 12);
    rel.load(dir + "capabilities/rel", 12);
    abs.load(dir + "capabilities/abs", 12);
    key.load(dir + "capabilities/key", 12);
    props.load(dir + "properties", 12);

    const bool has_abs = abs.test(ABS_X) && abs.test(ABS_Y);
    // A node that sets both the slot axis and the code just below it is taken to have filled a
    // whole run of axis codes, so its multitouch bits are not believed.
    const bool has_mt = abs.test(ABS_MT_POSITION_X) && abs.test(ABS_MT_POSITION_Y) &&
                        !(abs.test(ABS_MT_SLOT) && abs.test(ABS_MT_SLOT - 1));
    const bool has_rel = ev.test(EV_REL) && rel.test(REL_X) && rel.test(REL_Y);
    const bool stylus = key.test(BTN_STYLUS) || key.test(BTN_TOOL_PEN);
    const bool finger_no_pen = key.test(BTN_TOOL_FINGER) && !key.test(BTN_TOOL_PEN);
    const bool mouse_button = key.any(BTN_MOUSE, BTN_JOYSTICK);
    const bool touch = key.test(BTN_TOUCH);
    const bool direct = props.test(INPUT_PROP_DIRECT);
    bool joystick_buttons = false;
    // If the last code before the joystick range is set as well, the buttons probably run through
    // from the mouse range, so that range says nothing about a joystick. The trigger-happy and
    // direction-pad ranges still count.
    if (!key.test(BTN_JOYSTICK - 1)) {
        joystick_buttons = key.any(BTN_JOYSTICK, BTN_DIGI);
    }
    joystick_buttons = joystick_buttons || key.any(BTN_TRIGGER_HAPPY1, BTN_TRIGGER_HAPPY40 + 1) ||
                       key.any(BTN_DPAD_UP, BTN_DPAD_RIGHT + 1);
    const bool joystick = joystick_buttons || abs.any(ABS_RX, ABS_PRESSURE);

    unsigned f = 0;
    // The order decides: a pen outranks a finger, and a finger without direct input (a touchpad)
    // outranks mouse buttons. A touchpad with a left button therefore becomes a touchpad and not a
    // mouse.
    if (has_abs) {
        if (stylus) {
            f |= TAVRO_INPUT_TABLET;
        } else if (finger_no_pen && !direct) {
            f |= TAVRO_INPUT_TOUCHPAD;
        } else if (mouse_button) {
            f |= TAVRO_INPUT_MOUSE;
        } else if (touch || direct) {
            f |= TAVRO_INPUT_TOUCHSCREEN;
        } else if (joystick) {
            f |= TAVRO_INPUT_JOYSTICK;
        }
    } else if (joystick) {
        f |= TAVRO_INPUT_JOYSTICK;
    }
    if (has_mt) {
        if (stylus) {
            f |= TAVRO_INPUT_TABLET;
        } else if (finger_no_pen && !direct) {
            f |= TAVRO_INPUT_TOUCHPAD;
        } else if (touch || direct) {
            f |= TAVRO_INPUT_TOUCHSCREEN;
        }
    }
    // Catches ordinary relative mice, and button-only devices without absolute axes. Tablets,
    // touchpads and joysticks are left out since their buttons would otherwise make them mice too.
    if (!(f & (TAVRO_INPUT_TABLET | TAVRO_INPUT_TOUCHPAD | TAVRO_INPUT_JOYSTICK)) && mouse_button &&
        (has_rel || !has_abs)) {
        f |= TAVRO_INPUT_MOUSE;
    }
    if (props.test(INPUT_PROP_POINTING_STICK)) {
        f |= TAVRO_INPUT_POINTING_STICK;
    }
    // A keyboard must have all of key codes 1 to 31 (escape, the digits and the first letters) and
    // not the reserved code 0. Devices with a few media or power keys fail this test.
    bool keyboard = !key.test(0);
    for (unsigned k = 1; k <= 31 && keyboard; k++) {
        keyboard = key.test(k);
    }
    if (keyboard) {
        f |= TAVRO_INPUT_KEYBOARD;
    }
    // Tests codes 0x130 to 0x13E. They also lie in the joystick button range above, so a gamepad
    // usually carries both bits.
    if (key.any(0x130, 0x13F)) {
        f |= TAVRO_INPUT_GAMEPAD;
    }
    return f;
}

// Indexed by the control number callers use: 0 to 3 and 20 to 30 have names, and 4 to 19 are gaps.
// It must stay aligned with control_ids, since the same index is used in both.
const char *const control_names[] = {
    "exposure_time", "exposure_time_auto", "iris", "zoom", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "brightness",
    "contrast", "hue", "saturation", "sharpness", "gamma", "whiteBalance", "backLight", "gain", "powerLineFreq",
    "autoWhiteBalance",
};

// A 0 marks a gap. tavro_v4l2_set_camera_control rejects gaps through the name table before it
// reads an id here.
const uint32_t control_ids[] = {
    V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO, V4L2_CID_IRIS_ABSOLUTE, V4L2_CID_ZOOM_ABSOLUTE, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, V4L2_CID_BRIGHTNESS, V4L2_CID_CONTRAST, V4L2_CID_HUE, V4L2_CID_SATURATION,
    V4L2_CID_SHARPNESS, V4L2_CID_GAMMA, V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_BACKLIGHT_COMPENSATION,
    V4L2_CID_GAIN, V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CID_AUTO_WHITE_BALANCE,
};

// Returns a descriptor the caller must close, or -1 when no camera matches or the open fails. The
// path string is freed here in either case.
int open_camera(uint16_t vid, uint16_t pid)
{
    char *path = tavro_camera_get_device_path(vid, pid);
    if (!path) {
        g_info("[camera] failed to enum video device %04x:%04x", vid, pid);
        return -1;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        g_warning("[camera] Failed to open device");
    } else {
        g_info("opend dev_path %s on fd %d", path, fd);
    }
    g_free(path);
    return fd;
}

// Auto exposure belongs to the camera control class, so it is written through the extended control
// call with a single entry.
bool set_ext_exposure_auto(int fd, int mode)
{
    v4l2_ext_control c{};
    c.id = V4L2_CID_EXPOSURE_AUTO;
    c.value = mode;
    v4l2_ext_controls cs{};
    cs.ctrl_class = V4L2_CTRL_CLASS_CAMERA;
    cs.count = 1;
    cs.controls = &c;
    return ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs) == 0;
}

} // namespace

// Null or empty text restores "/". Other roots should have no trailing slash, since absolute paths
// are appended as they are: "/fix" and "/sys/x" give "/fix/sys/x".
void tavro_usb_sysfs_set_root(const char *root)
{
    std::lock_guard<std::mutex> g(root_lock);
    root_dir = root && *root ? root : "/";
}

std::string tavro_usb_sysfs_path(const std::string &absolute)
{
    std::lock_guard<std::mutex> g(root_lock);
    if (root_dir == "/") {
        return absolute;
    }
    return root_dir + absolute;
}

void tavro_udev_set_enumerator(TavroUdevEnumerator fn)
{
    std::lock_guard<std::mutex> g(enumerator_lock);
    enumerator = std::move(fn);
}

// Goes from bus and address to the device node, and from the node's device number to its sysfs
// directory. Bus 1, address 5 is /dev/bus/usb/001/005. NULL means that the node is missing, is not
// a character device, or has no such attribute.
char *usb_sysfs_read_attribute(int bus, int address, const char *attribute)
{
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    struct stat st;
    if (stat(tavro_usb_sysfs_path(node).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return nullptr;
    }
    char path[256];
    snprintf(path, sizeof path, "/sys/dev/char/%u:%u/%s", major(st.st_rdev), minor(st.st_rdev), attribute);
    std::string text;
    if (!read_file(tavro_usb_sysfs_path(path), &text)) {
        return nullptr;
    }
    // One line end is removed; an attribute that is empty comes back as "" and not as NULL.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return g_strdup(text.c_str());
}

// One USB device can own several event nodes, such as a receiver for keyboard and mouse, so the
// scan does not stop at the first match. The lock is held throughout, which makes
// tavro_usb_input_class_flags wait for a finished result.
gboolean tavro_usb_check_os_input_device(uint16_t vid, uint16_t pid)
{
    std::lock_guard<std::mutex> g(classify_lock);
    const std::string base = tavro_usb_sysfs_path("/sys/class/input/");
    DIR *dir = opendir(base.c_str());
    if (!dir) {
        g_warning("[USB][linux-usb-dev] Fail to open dir: %s", base.c_str());
        return FALSE;
    }
    class_flags = 0;
    while (dirent *e = readdir(dir)) {
        if (!strstr(e->d_name, "event")) {
            continue;
        }
        const std::string dev = base + e->d_name + "/device/";
        std::string v, p;
        // Nodes without readable ids, or which disappear during the scan, are passed over.
        if (!read_file(dev + "id/vendor", &v) || !read_file(dev + "id/product", &p)) {
            continue;
        }
        if (hex_of(v.substr(0, 4)) == vid && hex_of(p.substr(0, 4)) == pid) {
            class_flags |= classify(dev);
        }
    }
    closedir(dir);
    // The order must follow the bit order of the TAVRO_INPUT_ values, because entry i is printed
    // for bit 1 << i.
    static const char *const names[] = {"tablet",         "mouse",    "touchpad", "touchscreen", "joystick",
                                        "pointing stick", "keyboard", "gamepad"};
    std::string line = "[usb][type] ";
    for (int i = 0; i < 8; i++) {
        if (class_flags & (1u << i)) {
            line += names[i];
            line += ' ';
        }
    }
    if (!class_flags) {
        line += "non";
    }
    g_info("%s", line.c_str());
    // Only devices the local desktop is worked with count. A tablet, joystick, pointing stick or
    // gamepad bit alone yields FALSE, though it remains visible in the flags.
    return (class_flags & (TAVRO_INPUT_MOUSE | TAVRO_INPUT_KEYBOARD | TAVRO_INPUT_TOUCHPAD |
                           TAVRO_INPUT_TOUCHSCREEN)) != 0;
}

unsigned tavro_usb_input_class_flags(void)
{
    std::lock_guard<std::mutex> g(classify_lock);
    return class_flags;
}

// Relies on udev's own ID_INPUT_MOUSE mark instead of classify, and does not touch the shared
// class flags.
gboolean udev_is_mouse_device(uint16_t vid, uint16_t pid)
{
    std::vector<TavroUdevDevice> devices;
    if (!enumerate("input", &devices)) {
        g_warning("failed create udev context");
        return FALSE;
    }
    for (const TavroUdevDevice &d : devices) {
        if (hex_of(prop(d, "ID_VENDOR_ID")) == vid && hex_of(prop(d, "ID_MODEL_ID")) == pid &&
            prop(d, "ID_INPUT_MOUSE") == "1") {
            g_info("Found a mouse device, vid:pid = %04x:%04x", vid, pid);
            return TRUE;
        }
    }
    return FALSE;
}

// Returns a string for g_free, or NULL. The first matching entry with a node wins; the loop still
// runs on so that every video device reaches the log.
char *tavro_camera_get_device_path(uint16_t vid, uint16_t pid)
{
    std::vector<TavroUdevDevice> devices;
    if (!enumerate("video4linux", &devices)) {
        g_warning("[camera] failed to init udev");
        return nullptr;
    }
    char *found = nullptr;
    for (const TavroUdevDevice &d : devices) {
        g_info("[camera] get usb video device %s:%s path:%s", prop(d, "ID_VENDOR_ID").c_str(),
               prop(d, "ID_MODEL_ID").c_str(), d.node.c_str());
        if (!found && !d.node.empty() && hex_of(prop(d, "ID_VENDOR_ID")) == vid &&
            hex_of(prop(d, "ID_MODEL_ID")) == pid) {
            found = g_strdup(d.node.c_str());
        }
    }
    g_info("[camera] get device %04x:%04x path %s", vid, pid, found ? found : "(null)");
    return found;
}

const char *tavro_camera_control_name(int index)
{
    if (index < 0 || index >= static_cast<int>(G_N_ELEMENTS(control_names))) {
        return nullptr;
    }
    return control_names[index];
}

// Exponents are clamped to -13..0, which keeps the shift within int. 0 gives 10000 (one second),
// -5 gives (10000 << 8) >> 13 = 312 (about 1/32 s), and -13 gives 1 instead of 0.
int tavro_v4l2_exposure_value(int exponent)
{
    if (exponent < -13) {
        exponent = -13;
    }
    if (exponent > 0) {
        exponent = 0;
    }
    return (10000 << (exponent + 13)) >> 13;
}

// Appends to *list, which must be NULL or a valid list, and the caller frees the records. TRUE
// only says that the camera opened: controls it lacks are left out, so the list may be short.
gboolean tavro_v4l2_get_camera_controls(uint16_t vid, uint16_t pid, GList **list)
{
    int fd = open_camera(vid, pid);
    if (fd < 0) {
        return FALSE;
    }
    // Skips the gaps 4 to 19, so name is never null in this loop.
    const int order[] = {0, 1, 2, 3, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
    for (int index : order) {
        const char *name = control_names[index];
        if (index == 1) {
            v4l2_ext_control c{};
            c.id = V4L2_CID_EXPOSURE_AUTO;
            v4l2_ext_controls cs{};
            cs.ctrl_class = V4L2_CTRL_CLASS_CAMERA;
            cs.count = 1;
            cs.controls = &c;
            // Auto exposure is reported as two values: 8 for any automatic mode and 1 for manual.
            // A failed read also gives 1, and the same value fills both the default and the
            // current field.
            const int v = (ioctl(fd, VIDIOC_G_EXT_CTRLS, &cs) == 0 && c.value != V4L2_EXPOSURE_MANUAL) ? 8 : 1;
            auto *rec = g_new0(TavroCameraControl, 1);
            *rec = {1, 1, 8, 1, v, v, 0};
            *list = g_list_append(*list, rec);
            g_info("[camera]get camera atuo exposure Min:%d, Max:%d,Def:%d Step:%d, Cur:%d", 1, 8, v, 1, v);
            continue;
        }
        v4l2_queryctrl q{};
        q.id = control_ids[index];
        if (ioctl(fd, VIDIOC_QUERYCTRL, &q) != 0) {
            g_warning("Failed to query camera setting %s", name);
            continue;
        }
        if (q.flags & V4L2_CTRL_FLAG_DISABLED) {
            g_info("[camera] camera setting %s is disable", name);
            continue;
        }
        // Integer, boolean and menu controls (types 1 to 3) pass. A button is type 4, whose low
        // two bits are zero, and has no value to report.
        if (!(q.type & 3)) {
            g_info("[camera] setting %s get NULL", name);
            continue;
        }
        v4l2_control c{};
        c.id = q.id;
        // A control that can be described but not read is still listed, with a current value of 0.
        const int current = ioctl(fd, VIDIOC_G_CTRL, &c) == 0 ? c.value : 0;
        auto *rec = g_new0(TavroCameraControl, 1);
        *rec = {index, q.minimum, q.maximum, q.step, q.default_value, current, 0};
        *list = g_list_append(*list, rec);
        g_info("[camera]get camera setting %s Min:%d, Max:%d,Def:%d Step:%d, Cur:%d", name, q.minimum, q.maximum,
               q.default_value, q.step, current);
    }
    close(fd);
    return TRUE;
}

// index is a position in control_names, not a V4L2 id. TRUE means that the driver accepted the
// value.
gboolean tavro_v4l2_set_camera_control(uint16_t vid, uint16_t pid, int index, int value)
{
    int fd = open_camera(vid, pid);
    if (fd < 0) {
        return FALSE;
    }
    const char *name = tavro_camera_control_name(index);
    if (!name) {
        g_info("[camera] failed to convert type %d", index);
        close(fd);
        return FALSE;
    }
    g_info("[camera] convert type %d to string %s", index, name);
    bool ok;
    if (index == 1) {
        if (value == 8) {
            // Cameras differ in which automatic mode they offer, so aperture priority is tried
            // first and full auto only when that is refused. Values other than 8 select manual
            // mode.
            ok = set_ext_exposure_auto(fd, V4L2_EXPOSURE_APERTURE_PRIORITY) ||
                 set_ext_exposure_auto(fd, V4L2_EXPOSURE_AUTO);
            if (!ok) {
                g_info("[camera] Unable to set AUTO mode");
            }
        } else {
            ok = set_ext_exposure_auto(fd, V4L2_EXPOSURE_MANUAL);
            if (!ok) {
                g_info("[camera] Unable to set MANUAL mode");
            }
        }
        g_info(ok ? "[camera] set camera auto exposure mode %d success"
                  : "[camera] set camera auto exposure mode %d failed",
               value);
    } else {
        v4l2_control c{};
        c.id = control_ids[index];
        c.value = value;
        if (index == 0) {
            // Only index 0 converts its value, from an exponent to units of 100 us; the others are
            // passed to the driver unchanged.
            c.value = tavro_v4l2_exposure_value(value);
            g_info("[camera] win exposure time %d to %d", value, c.value);
        }
        ok = ioctl(fd, VIDIOC_S_CTRL, &c) == 0;
        g_warning(ok ? "[camera] set setting %s to value %d success" : "[camera] set setting %s to value %d failed",
                  name, value);
    }
    close(fd);
    return ok;
}

// Switches to manual mode first, because an absolute exposure time has effect only there. A failed
// mode switch does not stop the exposure from being written, but the result is then FALSE.
gboolean tavro_v4l2_set_exposure(uint16_t vid, uint16_t pid, int exponent)
{
    int fd = open_camera(vid, pid);
    if (fd < 0) {
        g_warning("[camera] set device %04x:%04x exposure failed!", vid, pid);
        return FALSE;
    }
    bool ok = true;
    // The mode is set twice, and either attempt failing makes the whole call report failure.
    for (int i = 0; i < 2; i++) {
        if (set_ext_exposure_auto(fd, V4L2_EXPOSURE_MANUAL)) {
            g_info("[camera] Set Exposure Mode Success :[%d]", i);
        } else {
            g_warning("[camera] Failed to set exposure mode");
            ok = false;
        }
    }
    v4l2_control c{};
    c.id = V4L2_CID_EXPOSURE_ABSOLUTE;
    c.value = tavro_v4l2_exposure_value(exponent);
    g_info("[camera] win exposure time %d to %d", exponent, c.value);
    if (ioctl(fd, VIDIOC_S_CTRL, &c) == 0) {
        g_info("[camera] set exposure time to %d", c.value);
    } else {
        g_warning("[camera] failed to set exposure %d", c.value);
        ok = false;
    }
    close(fd);
    if (ok) {
        g_info("[camera] set device %04x:%04x exposure to %d", vid, pid, exponent);
    } else {
        g_warning("[camera] set device %04x:%04x exposure failed!", vid, pid);
    }
    return ok;
}

// The message is formatted into a string first so that it can be framed with an indent and a line
// end.
void usb_util_perr(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gchar *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    fprintf(stderr, "   %s\n", text);
    g_free(text);
}
