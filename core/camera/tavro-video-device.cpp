/* Camera registry and device monitor. */
#include "tavro-video-device.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "tavro-usb-sysfs.h"

// Keeps a list of cameras with their capture formats and answers queries about it by vendor and
// product id. An update restarts the monitor, takes its devices (or those of an installed
// provider), turns their caps into new camera records outside the lock, then swaps the list in
// under the registry mutex. Cameras entered from JSON join the same list and survive the swap
// unless a device with the same ids turns up. Query functions return copies, so results stay valid
// after the next swap. Text builders near the end turn separator-delimited strings into JSON, and
// plain setters hold session switches.
struct TavroDeviceMonitor {
    GstDeviceMonitor *monitor;
};

namespace {

struct DisabledFormat {
    int vid, pid, non_raw;
};

// Guards the two provider variables as a pair, so a reader can't get a new function together with
// the old data pointer.
std::mutex provider_lock;
TavroDeviceProvider provider_func;
gpointer provider_data;

} // namespace

// Created with new and released with delete, because the vector member needs its constructor and
// destructor run; g_new0 and g_free would skip both. The monitor is borrowed: freeing the registry
// leaves it alone, so it has to outlive the last update.
struct TavroVideoDevice {
    TavroDeviceMonitor *monitor = nullptr;
    GMutex lock;
    GList *cameras = nullptr;
    int disable_mjpeg = 0;
    int h264_level = 2;
    // Consulted while formats are being built, so an entry affects later updates and leaves
    // formats already in the list as they are.
    std::vector<DisabledFormat> disabled;
    int agent_connected = 0; /* atomic */
    int open_close = 0;
    int switch_pending = 0;
    // Held in the order vid1, pid1, vid2, pid2; the setter and getter both rely on these
    // positions.
    int pair[4] = {0, 0, 0, 0};
    int mjpeg_to_h264 = 0;
};

/* ---- device monitor ----------------------------------------------------- */

void tavro_device_monitor_set_provider(TavroDeviceProvider provider, gpointer data)
{
    std::lock_guard<std::mutex> g(provider_lock);
    provider_func = provider;
    provider_data = data;
}

// Copies the provider out under the lock and lets the caller invoke it after the lock is released.
// A provider may therefore call back into tavro_device_monitor_set_provider without deadlock, but
// its data must stay valid for a call already under way when it is replaced.
static gboolean have_provider(TavroDeviceProvider *func, gpointer *data)
{
    std::lock_guard<std::mutex> g(provider_lock);
    *func = provider_func;
    *data = provider_data;
    return provider_func != nullptr;
}

/* GStreamer's monitor is made on first use: every update restarts it
 * anyway, and sessions that never look for cameras do not pay for it. */
TavroDeviceMonitor *tavro_device_monitor_new(void)
{
    g_info("[CAMERA][DeviceMonitor] %s", "tavro_device_monitor_new");
    return g_new0(TavroDeviceMonitor, 1);
}

// Makes the GStreamer monitor on the first call and stops the running one on later calls, so both
// paths end in a fresh start. The filter is added once, at creation, and stays in force across
// restarts.
static gboolean monitor_start(TavroDeviceMonitor *m)
{
    if (m->monitor == NULL) {
        // GStreamer must be initialised before a monitor can be created. gst_init_check reports
        // failure instead of ending the process, as gst_init would.
        if (!gst_is_initialized() && !gst_init_check(NULL, NULL, NULL))
            return FALSE;
        m->monitor = gst_device_monitor_new();
        /* Cameras only: the other providers (sound servers) are not asked. */
        gst_device_monitor_add_filter(m->monitor, "Video/Source", NULL);
    } else {
        gst_device_monitor_stop(m->monitor);
    }
    return gst_device_monitor_start(m->monitor);
}

void tavro_device_monitor_free(TavroDeviceMonitor *monitor)
{
    if (monitor == NULL) {
        g_warning("%s: assertion '%s' failed", "tavro_device_monitor_free", "monitor != NULL");
        return;
    }
    if (monitor->monitor) {
        gst_device_monitor_stop(monitor->monitor);
        gst_object_unref(monitor->monitor);
    }
    g_free(monitor);
}

// A provider takes precedence over GStreamer. Without one, the result is NULL until a restart has
// created the inner monitor, so restart comes first, as video_device_update_devices does.
GList *tavro_device_monitor_get_devices(TavroDeviceMonitor *monitor)
{
    if (monitor == NULL)
        return NULL;
    TavroDeviceProvider func;
    gpointer data;
    if (have_provider(&func, &data))
        return func(data);
    return monitor->monitor ? gst_device_monitor_get_devices(monitor->monitor) : NULL;
}

gboolean tavro_device_monitor_restart(TavroDeviceMonitor *monitor)
{
    if (monitor == NULL) {
        g_warning("[CAMERA][DeviceMonitor] Restart device moinitor error!");
        return FALSE;
    }
    TavroDeviceProvider func;
    gpointer data;
    // With a provider installed there is nothing to restart, and GStreamer is neither initialised
    // nor started.
    if (have_provider(&func, &data))
        return TRUE;
    if (!monitor_start(monitor)) {
        g_warning("[CAMERA][DeviceMonitor] Restart device moinitor error!");
        return FALSE;
    }
    return TRUE;
}

/* ---- records ------------------------------------------------------------ */

static void format_free(gpointer p)
{
    auto *f = static_cast<TavroCameraFormat *>(p);
    g_free(f->type);
    g_free(f);
}

// Frees a record with everything it owns. Settings are flat structs, so g_free is enough for them,
// while formats own their type string and need format_free. Fields still NULL are fine, since
// g_free and g_list_free_full accept NULL.
static void camera_free(gpointer p)
{
    auto *c = static_cast<TavroCamera *>(p);
    g_free(c->name);
    g_free(c->path);
    g_list_free_full(c->formats, format_free);
    g_list_free_full(c->settings, g_free);
    g_free(c->state_msg);
    g_free(c);
}

TavroVideoDevice *video_device_new(TavroDeviceMonitor *monitor)
{
    auto *vd = new TavroVideoDevice;
    vd->monitor = monitor;
    g_mutex_init(&vd->lock);
    g_info("[camera]create video device on %p", (void *)vd);
    return vd;
}

// Takes no lock, so no other thread may still be using the registry: clearing a mutex that is held
// is undefined.
void video_device_free(TavroVideoDevice *vd)
{
    if (vd == NULL)
        return;
    g_list_free_full(vd->cameras, camera_free);
    g_mutex_clear(&vd->lock);
    delete vd;
}

// The mutex is not recursive. While holding it, a caller may walk video_device_get_device_list but
// must not call the queries or setters here that lock for themselves, or the thread deadlocks.
void video_device_lock(TavroVideoDevice *vd)
{
    g_mutex_lock(&vd->lock);
}

void video_device_unlock(TavroVideoDevice *vd)
{
    g_mutex_unlock(&vd->lock);
}

// Returns the live list, not a copy. The next update frees replaced records, so pointers taken
// from it must not be kept past the unlock.
GList *video_device_get_device_list(TavroVideoDevice *vd)
{
    return vd ? vd->cameras : NULL;
}

/* ---- building the list from devices ------------------------------------- */

int video_device_fps_score(int n, int d)
{
    if (d == 0)
        return -1;
    // The score is a preference and not a speed: 30/1 ranks highest with 10, while 60/1 gets just
    // 1. These exact matches need a denominator of 1, so 50/2 misses the case for 25 and scores 6
    // below.
    if (d == 1) {
        switch (n) {
        case 30:
            return 10;
        case 25:
            return 9;
        case 20:
            return 8;
        case 15:
            return 7;
        default:
            break;
        }
    }
    // Integer division drops the fraction: 30000/1001 becomes 29 and scores 6, and 15/2 becomes 7
    // and scores 4. Rates under one frame per second come out as 0 and end at -1.
    int v = n / d;
    if (v > 60)
        return 0;
    if (v >= 30)
        return 1;
    if (v >= 20)
        return 6;
    if (v >= 10)
        return 5;
    if (v >= 5)
        return 4;
    if (v >= 1)
        return 3;
    return -1;
}

// Reduces the caps' framerate field, which may be a single fraction, a list or a range, to one
// rate and its score. The score is kept in the format so that add_structure can compare entries of
// the same size.
static void pick_framerate(const GstStructure *s, TavroCameraFormat *f)
{
    const GValue *v = gst_structure_get_value(s, "framerate");
    if (v != NULL && GST_VALUE_HOLDS_FRACTION(v)) {
        f->fps_n = gst_value_get_fraction_numerator(v);
        f->fps_d = gst_value_get_fraction_denominator(v);
        f->score = video_device_fps_score(f->fps_n, f->fps_d);
        return;
    }
    if (v != NULL && GST_VALUE_HOLDS_LIST(v)) {
        // Starting at 0 means an entry needs a positive score to be chosen, which rules out rates
        // above 60. For 60/1, 30/1, 15/1 the scores are 1, 10 and 7, so 30/1 wins; on a tie the
        // earlier entry stays.
        f->score = 0;
        for (guint i = 0; i < gst_value_list_get_size(v); i++) {
            const GValue *e = gst_value_list_get_value(v, i);
            if (!GST_VALUE_HOLDS_FRACTION(e))
                continue;
            int n = gst_value_get_fraction_numerator(e);
            int d = gst_value_get_fraction_denominator(e);
            int score = video_device_fps_score(n, d);
            g_info("[camera] get index %d fps %d/%d, score=%d", (int)i, n, d, score);
            if (score > f->score) {
                f->score = score;
                f->fps_n = n;
                f->fps_d = d;
            }
        }
        return;
    }
    if (v != NULL && GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
        const GValue *lo = gst_value_get_fraction_range_min(v);
        const GValue *hi = gst_value_get_fraction_range_max(v);
        // Rates to try inside a range, best first, with their scores at the same index in the
        // second array. The scores equal what video_device_fps_score gives for n/1, so change the
        // two together.
        static const int rungs[] = {30, 25, 20, 15, 10, 5};
        static const int scores[] = {10, 9, 8, 7, 5, 4};
        for (size_t i = 0; i < G_N_ELEMENTS(rungs); i++) {
            GValue rung = G_VALUE_INIT;
            g_value_init(&rung, GST_TYPE_FRACTION);
            gst_value_set_fraction(&rung, rungs[i], 1);
            int cmp_hi = gst_value_compare(hi, &rung);
            int cmp_lo = gst_value_compare(&rung, lo);
            g_value_unset(&rung);
            // The first rung that fits ends the search. For a range of 1/1 to 24/1, 30 and 25
            // exceed the upper end and 20 fits, giving 20/1 with score 8.
            if ((cmp_hi == GST_VALUE_GREATER_THAN || cmp_hi == GST_VALUE_EQUAL) && cmp_lo == GST_VALUE_GREATER_THAN) {
                f->fps_n = rungs[i];
                f->fps_d = 1;
                f->score = scores[i];
                g_info("[camera] get best fps %d/%d, score=%d", f->fps_n, f->fps_d, f->score);
                return;
            }
        }
        // No rung fitted, so the upper end is taken as it is. A range of 1/1 to 4/1 gives 4/1 with
        // score 3.
        f->fps_n = gst_value_get_fraction_numerator(hi);
        f->fps_d = gst_value_get_fraction_denominator(hi);
        f->score = video_device_fps_score(f->fps_n, f->fps_d);
        g_info("[camera] get max fps %d/%d, score=%d", f->fps_n, f->fps_d, f->score);
        return;
    }
    // Reached when the field is missing or of another type. The rate is assumed, so it gets the
    // low score 1 rather than the 10 of a reported 30/1, and a reported rate with a better score
    // for the same size can replace it.
    f->fps_n = 30;
    f->fps_d = 1;
    f->score = 1;
    g_info("[camera] get fps failed, set defualt to %d/%d", f->fps_n, f->fps_d);
}

// Accepts a plain integer or a list whose first entry is an integer. Other kinds, such as an
// integer range, return FALSE and leave *out untouched; for a width that means 0, which
// add_structure then rejects as too small.
static gboolean read_dimension(const GstStructure *s, const char *field, int *out)
{
    const GValue *v = gst_structure_get_value(s, field);
    if (v == NULL)
        return FALSE;
    if (G_VALUE_HOLDS_INT(v)) {
        *out = g_value_get_int(v);
        return TRUE;
    }
    if (GST_VALUE_HOLDS_LIST(v) && gst_value_list_get_size(v) > 0) {
        const GValue *e = gst_value_list_get_value(v, 0);
        if (G_VALUE_HOLDS_INT(e)) {
            *out = g_value_get_int(e);
            return TRUE;
        }
    }
    return FALSE;
}

// The kind is compared by value and add_structure passes exactly 0 or 1, so an entry stored with
// another number never matches.
static gboolean format_disabled(TavroVideoDevice *vd, int vid, int pid, int non_raw)
{
    for (const DisabledFormat &d : vd->disabled)
        if (d.vid == vid && d.pid == pid && d.non_raw == non_raw)
            return TRUE;
    return FALSE;
}

// Turns one caps structure into a format of the camera, merges it into the previous one, or drops
// it. The camera's vid and pid must be set beforehand, since the disabled list is searched by
// them.
static void add_structure(TavroVideoDevice *vd, TavroCamera *cam, const GstStructure *s)
{
    const char *type = gst_structure_get_name(s);
    const char *format = gst_structure_get_string(s, "format");
    // Everything except video/x-raw counts as non-raw, so disabling that kind for a camera removes
    // its JPEG formats and other compressed ones alike.
    int non_raw = g_strcmp0(type, "video/x-raw") != 0;
    if (format_disabled(vd, cam->vid, cam->pid, non_raw))
        return;
    if (!non_raw && g_strcmp0(format, "H264") == 0)
        return;
    int width = 0, height = 0;
    gboolean have_width = read_dimension(s, "width", &width);
    if (!read_dimension(s, "height", &height) && have_width)
        height = width;
    if (width < 240) {
        g_info("[camera] ignore small format %dX%d", width, height);
        return;
    }
    auto *f = g_new0(TavroCameraFormat, 1);
    f->type = g_strdup(type);
    f->width = width;
    f->height = height;
    pick_framerate(s, f);
    g_info("[camera]trait formate type=%s, width=%d, heigt=%d, fps=%d/%d, fps sroce=%d", f->type, f->width,
           f->height, f->fps_n, f->fps_d, f->score);
    // Caps often repeat a size once per pixel format, and the pixel format is not stored, so such
    // neighbours would look identical. Just the last entry is compared: raw 640x480 twice in a row
    // becomes one format, but the same size after a different one is added again.
    GList *last = g_list_last(cam->formats);
    if (last != NULL) {
        auto *prev = static_cast<TavroCameraFormat *>(last->data);
        if (g_strcmp0(prev->type, f->type) == 0 && prev->width == f->width && prev->height == f->height) {
            // The merged entry keeps the better rate: if the stored one scores 7 for 15/1 and the
            // new one 10 for 30/1, it becomes 30/1. Equal scores leave it unchanged.
            if (f->score > prev->score) {
                prev->fps_n = f->fps_n;
                prev->fps_d = f->fps_d;
                prev->score = f->score;
            }
            format_free(f);
            return;
        }
    }
    cam->formats = g_list_append(cam->formats, f);
}

// Parses text as hexadecimal, with or without a 0x prefix, so "1a2b" gives 6699. A property that
// is missing or not a string returns FALSE; text without hex digits still returns TRUE with 0.
static gboolean read_hex_prop(const GstStructure *props, const char *name, int *out)
{
    const char *text = props ? gst_structure_get_string(props, name) : NULL;
    if (text == NULL)
        return FALSE;
    *out = (int)g_ascii_strtoull(text, NULL, 16);
    return TRUE;
}

// Builds records from the devices without touching the registry's own list or taking its lock. The
// caller keeps ownership of the devices and receives a list whose strings are all copies.
GList *video_device_cameras_from_devices(TavroVideoDevice *vd, GList *devices)
{
    GList *list = NULL;
    for (GList *l = devices; l != NULL; l = l->next) {
        GstDevice *dev = GST_DEVICE(l->data);
        g_autofree char *klass = gst_device_get_device_class(dev);
        // Both orders of the class name are accepted, and the comparison is exact, so a class with
        // further parts is skipped.
        if (g_strcmp0(klass, "Video/Source") != 0 && g_strcmp0(klass, "Source/Video") != 0)
            continue;
        GstCaps *caps = gst_device_get_caps(dev);
        if (caps == NULL)
            continue;
        GstStructure *props = gst_device_get_properties(dev);
        int vid = 0, pid = 0;
        const char *path = props ? gst_structure_get_string(props, "device.path") : NULL;
        // Both ids and the path are required, because the look-ups go by the ids. Past this check
        // props can't be NULL, which is why the end of the loop frees it without a test.
        if (!read_hex_prop(props, "device.vendor.id", &vid) || !read_hex_prop(props, "device.product.id", &pid) ||
            path == NULL) {
            g_info("[camera] usb camera vid, pid or path is null and not add list");
            if (props)
                gst_structure_free(props);
            gst_caps_unref(caps);
            continue;
        }
        auto *cam = g_new0(TavroCamera, 1);
        cam->vid = vid;
        cam->pid = pid;
        cam->path = g_strdup(path);
        g_autofree char *display = gst_device_get_display_name(dev);
        // An empty or missing display name is replaced by one made from the ids in four-digit hex,
        // such as USB Camera_1a2b_0001, so the name is never NULL.
        cam->name = (display && *display) ? g_strdup(display) : g_strdup_printf("%s_%04x_%04x", "USB Camera", vid, pid);
        for (guint i = 0; i < gst_caps_get_size(caps); i++)
            add_structure(vd, cam, gst_caps_get_structure(caps, i));
        gboolean raw = FALSE;
        for (GList *f = cam->formats; f; f = f->next)
            if (g_strcmp0(static_cast<TavroCameraFormat *>(f->data)->type, "video/x-raw") == 0)
                raw = TRUE;
        if (cam->formats == NULL)
            g_info("[camera] device %04x:%04x has no capture format", vid, pid);
        // Set when there are formats and none is raw, so a camera offering just another compressed
        // type also counts. A camera without formats gets 0.
        cam->only_mjpeg = cam->formats != NULL && !raw;
        g_info("[camera] device %04x:%04x only have mjpeg type? %d", vid, pid, cam->only_mjpeg);
        // A camera with no usable format is still listed, in the error state, so that status
        // reports can show it.
        cam->state = cam->formats ? TAVRO_CAMERA_STATE_INFO_OK : TAVRO_CAMERA_STATE_INFO_ERROR;
        list = g_list_append(list, cam);
        gst_structure_free(props);
        gst_caps_unref(caps);
    }
    return list;
}

// Replaces the monitor's cameras with newly built records. State and messages set on the old
// records are not carried over; the new ones start from the state worked out from their caps.
void video_device_update_devices(TavroVideoDevice *vd)
{
    if (vd == NULL)
        return;
    g_info("[camera]Usb video device come, update usb video devices");
    // When the restart fails the current list stays as it is. A successful restart that finds no
    // devices does clear the monitor's cameras.
    if (!tavro_device_monitor_restart(vd->monitor))
        return;
    GList *devices = tavro_device_monitor_get_devices(vd->monitor);
    GList *list = video_device_cameras_from_devices(vd, devices);
    // The device references can go at this point because the records hold copies of the strings
    // they need.
    g_list_free_full(devices, gst_object_unref);
    g_info("[camera] before update device info");
    g_mutex_lock(&vd->lock);
    GList *old = vd->cameras;
    /* Cameras entered from JSON (a cloud phone's) are not the monitor's to
     * drop: they stay until they are removed. */
    for (GList *l = old; l;) {
        // Saved first, because moving the node into the other list rewrites its next pointer.
        GList *next = l->next;
        auto *c = static_cast<TavroCamera *>(l->data);
        gboolean listed = FALSE;
        for (GList *n = list; n && !listed; n = n->next) {
            auto *m = static_cast<TavroCamera *>(n->data);
            listed = m->vid == c->vid && m->pid == c->pid;
        }
        // The node is moved, not copied, so its record leaves the old list and isn't freed below.
        // A JSON camera whose ids the monitor also reports stays behind and gives way to the
        // monitor's record.
        if (c->from_json && !listed) {
            old = g_list_remove_link(old, l);
            list = g_list_concat(list, l);
        }
        l = next;
    }
    vd->cameras = list;
    g_mutex_unlock(&vd->lock);
    g_info("[camera]end update device info");
    // Freed after the unlock, when no look-up can reach the old records any more, which keeps the
    // locked section short.
    g_list_free_full(old, camera_free);
    g_info("[camera]update usb video devices end");
}

/* ---- queries ------------------------------------------------------------- */

static TavroCamera *find_locked(TavroVideoDevice *vd, int vid, int pid)
{
    // The caller must hold the lock, and for as long as it uses the returned record. If two
    // cameras share the same ids, the first in the list is returned.
    for (GList *l = vd->cameras; l; l = l->next) {
        auto *c = static_cast<TavroCamera *>(l->data);
        if (c->vid == vid && c->pid == pid)
            return c;
    }
    return NULL;
}

// Builds name#vid#pid followed by #width#height#type for each accepted format, with the ids in
// decimal. A camera "Cam" with ids 100 and 200 and raw 640x480 gives Cam#100#200#640#480#0. The
// caller frees the result with g_free; an unknown camera gives NULL.
char *video_device_get_camera_info_string(TavroVideoDevice *vd, int vid, int pid, int max_width)
{
    if (vd == NULL)
        return NULL;
    g_mutex_lock(&vd->lock);
    TavroCamera *c = find_locked(vd, vid, pid);
    if (c == NULL) {
        g_mutex_unlock(&vd->lock);
        g_info("[camera] cann't find video device info: %04x %04x", vid, pid);
        return NULL;
    }
    GString *s = g_string_new(NULL);
    g_string_printf(s, "%s#%d#%d", c->name, c->vid, c->pid);
    for (GList *l = c->formats; l; l = l->next) {
        // Tested before appending, so the text can pass this length by one format, and a format is
        // never cut in half.
        if (s->len > 1003)
            break;
        auto *f = static_cast<TavroCameraFormat *>(l->data);
        gboolean raw = g_strcmp0(f->type, "video/x-raw") == 0;
        // max_width itself is still allowed. With the MJPEG switch on, all non-raw formats are
        // left out, not just JPEG.
        if (f->width <= 0 || f->width > max_width || f->height <= 0 || (vd->disable_mjpeg && !raw))
            continue;
        int type = raw ? 0 : (g_strcmp0(f->type, "image/jpeg") == 0 ? 1 : -1);
        g_string_append_printf(s, "#%d#%d#%d", f->width, f->height, type);
        g_debug("append device formate: width=%d, height=%d, type=%s", f->width, f->height, f->type);
    }
    g_mutex_unlock(&vd->lock);
    return g_string_free(s, FALSE);
}

char *video_device_get_device_path(TavroVideoDevice *vd, int vid, int pid)
{
    if (vd == NULL)
        return NULL;
    g_mutex_lock(&vd->lock);
    TavroCamera *c = find_locked(vd, vid, pid);
    char *path = c ? g_strdup(c->path) : NULL;
    g_mutex_unlock(&vd->lock);
    return path;
}

char *video_device_get_device_name(TavroVideoDevice *vd, int vid, int pid)
{
    if (vd == NULL)
        return NULL;
    g_mutex_lock(&vd->lock);
    TavroCamera *c = find_locked(vd, vid, pid);
    char *name = c ? g_strdup(c->name) : NULL;
    g_mutex_unlock(&vd->lock);
    return name;
}

// An unknown camera gives 0, the same answer as a camera that has raw formats or none at all.
int video_device_only_mjpeg(TavroVideoDevice *vd, int vid, int pid)
{
    if (vd == NULL)
        return 0;
    g_mutex_lock(&vd->lock);
    TavroCamera *c = find_locked(vd, vid, pid);
    int only = c ? c->only_mjpeg : 0;
    g_mutex_unlock(&vd->lock);
    return only;
}

// Needs an exact match of type, width and height. Sizes exchanged by swap_camera_info_width_height
// are compared in their exchanged form.
gboolean video_device_support_mjpeg_size(TavroVideoDevice *vd, int vid, int pid, int width, int height)
{
    if (vd == NULL)
        return FALSE;
    gboolean found = FALSE;
    g_mutex_lock(&vd->lock);
    TavroCamera *c = find_locked(vd, vid, pid);
    for (GList *l = c ? c->formats : NULL; l && !found; l = l->next) {
        auto *f = static_cast<TavroCameraFormat *>(l->data);
        found = g_strcmp0(f->type, "image/jpeg") == 0 && f->width == width && f->height == height;
    }
    g_mutex_unlock(&vd->lock);
    return found;
}

gboolean video_device_find_in_device_list(TavroVideoDevice *vd, int vid, int pid)
{
    if (vd == NULL)
        return FALSE;
    g_mutex_lock(&vd->lock);
    gboolean found = find_locked(vd, vid, pid) != NULL;
    g_mutex_unlock(&vd->lock);
    return found;
}

// Leaves *out alone when the member is missing or not a number, so callers can set a default
// beforehand.
static gboolean json_int(const cJSON *obj, const char *name, int *out)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (!cJSON_IsNumber(item))
        return FALSE;
    *out = item->valueint;
    return TRUE;
}

// Adds a camera described by JSON. It needs numeric vid and pid, a string name, and camera_id and
// format members; otherwise nothing is added. Ids already in the list are left unchanged, so new
// details for a known camera require removing it first.
void tavro_video_device_set_camera_info(TavroVideoDevice *vd, const cJSON *info)
{
    if (vd == NULL || info == NULL)
        return;
    int vid, pid;
    if (!json_int(info, "vid", &vid) || !json_int(info, "pid", &pid))
        return;
    if (video_device_find_in_device_list(vd, vid, pid)) {
        g_info("[camera] device %04x:%04x is add to video device list before", vid, pid);
        return;
    }
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(info, "name");
    const cJSON *format = cJSON_GetObjectItemCaseSensitive(info, "format");
    if (!cJSON_IsString(name) || cJSON_GetObjectItemCaseSensitive(info, "camera_id") == NULL || format == NULL)
        return;
    auto *cam = g_new0(TavroCamera, 1);
    cam->from_json = 1;
    cam->vid = vid;
    cam->pid = pid;
    cam->name = g_strdup(name->valuestring);
    // The name doubles as the path, so video_device_get_device_path returns the name for such a
    // camera.
    cam->path = g_strdup(name->valuestring);
    const cJSON *item;
    cJSON_ArrayForEach(item, format)
    {
        auto *f = g_new0(TavroCameraFormat, 1);
        int w = 0, h = 0;
        // Width and height are taken together or not at all. An entry lacking either stays in the
        // list at 0x0, and video_device_get_camera_info_string later skips it.
        if (json_int(item, "width", &w) && json_int(item, "height", &h)) {
            f->width = w;
            f->height = h;
        }
        f->fps_n = 25;
        f->fps_d = 1;
        int type = 1;
        const cJSON *t = cJSON_GetObjectItemCaseSensitive(item, "type");
        if (cJSON_IsNumber(t))
            type = t->valueint;
        f->type = g_strdup(t == NULL || type == 1 ? "video/x-raw" : "image/jpeg");
        cam->formats = g_list_append(cam->formats, f);
    }
    const cJSON *settings = cJSON_GetObjectItemCaseSensitive(info, "settings");
    cJSON_ArrayForEach(item, settings)
    {
        TavroCameraSetting s;
        // A setting needs all six numbers. The && chain also ensures that the uninitialised struct
        // is not copied unless every field was filled.
        if (json_int(item, "type", &s.type) && json_int(item, "min", &s.min) && json_int(item, "max", &s.max) &&
            json_int(item, "res", &s.res) && json_int(item, "def", &s.def) && json_int(item, "value", &s.value)) {
            g_info("[camera] add camera setting %d %d %d %d %d %d", s.type, s.min, s.max, s.res, s.def, s.value);
            cam->settings = g_list_append(cam->settings, g_memdup2(&s, sizeof s));
        }
    }
    g_info("[camera] add device %04x:%04x name=%s to tavro video device list", vid, pid, cam->name);
    g_mutex_lock(&vd->lock);
    vd->cameras = g_list_append(vd->cameras, cam);
    g_mutex_unlock(&vd->lock);
}

// Unlinks the first match under the lock and frees it afterwards, when no other look-up can find
// it. A camera from the monitor returns with the next update if it is still connected; one from
// JSON does not.
void video_device_remove_device_info(TavroVideoDevice *vd, int vid, int pid)
{
    if (vd == NULL)
        return;
    g_info("[camera] remove camera from video devices %04x:%04x", vid, pid);
    g_mutex_lock(&vd->lock);
    TavroCamera *c = find_locked(vd, vid, pid);
    if (c)
        vd->cameras = g_list_remove(vd->cameras, c);
    g_mutex_unlock(&vd->lock);
    if (c)
        camera_free(c);
}

// Changes the stored formats in place, so a second call restores them. The next update rebuilds
// the monitor's cameras with unswapped sizes, while JSON cameras keep theirs as they are.
void swap_camera_info_width_height(TavroVideoDevice *vd)
{
    if (vd == NULL)
        return;
    g_mutex_lock(&vd->lock);
    for (GList *l = vd->cameras; l; l = l->next)
        for (GList *f = static_cast<TavroCamera *>(l->data)->formats; f; f = f->next) {
            auto *fmt = static_cast<TavroCameraFormat *>(f->data);
            std::swap(fmt->width, fmt->height);
        }
    g_mutex_unlock(&vd->lock);
}

void video_device_disabel_camera_format(TavroVideoDevice *vd, int vid, int pid, int non_raw)
{
    if (vd == NULL)
        return;
    g_info("[camera] set device %04x:%04x disable foramt %d", vid, pid, non_raw);
    g_mutex_lock(&vd->lock);
    vd->disabled.push_back({vid, pid, non_raw});
    g_mutex_unlock(&vd->lock);
}

// Returns string literals, which the caller must not free.
const char *video_device_camera_state_name(int state)
{
    switch (state) {
    case 0:
        return "camera inital state";
    case 1:
        return "get camera info error";
    case 2:
        return "get camera info succss";
    case 3:
        return "not port channel bind to camera";
    case 4:
        return "send camera info for agent disconnect";
    case 5:
        return "send camera info success";
    case 14:
        return "received start capture";
    case 15:
        return "start capture failed";
    case 16:
        return "start capture success";
    case 17:
        return "send camera data to agent failed";
    case 18:
        return "send data to agent success";
    case 26:
        return "receive stop capture";
    default:
        return "unkown state";
    }
}

// Unlike the look-ups, this goes on after a match and changes all cameras with these ids. A NULL
// message clears the stored one, because g_strdup(NULL) returns NULL.
void video_device_set_camera_state(TavroVideoDevice *vd, int vid, int pid, int state, const char *message)
{
    if (vd == NULL) {
        g_warning("[camera] set error status error! video_device == NULL");
        return;
    }
    g_mutex_lock(&vd->lock);
    for (GList *l = vd->cameras; l; l = l->next) {
        auto *c = static_cast<TavroCamera *>(l->data);
        if (c->vid != vid || c->pid != pid)
            continue;
        g_info("[camera]set device %04x:%04x name=%s to state %s", vid, pid, c->name,
               video_device_camera_state_name(state));
        c->state = state;
        g_free(c->state_msg);
        c->state_msg = g_strdup(message);
        c->state_time = g_get_real_time() / G_USEC_PER_SEC;
    }
    g_mutex_unlock(&vd->lock);
}

// Returns -1 for an unknown camera, which no state in the enum uses; 0 is a real state.
int video_device_get_camera_state(TavroVideoDevice *vd, int vid, int pid)
{
    if (vd == NULL)
        return -1;
    g_mutex_lock(&vd->lock);
    TavroCamera *c = find_locked(vd, vid, pid);
    int state = c ? c->state : -1;
    g_mutex_unlock(&vd->lock);
    return state;
}

static void status_clear(gpointer p)
{
    auto *s = static_cast<TavroCameraStatus *>(p);
    g_free(s->name);
    g_free(s->info);
    g_free(s->state_msg);
}

// Takes a snapshot with its own string copies, so the caller can read it without the lock and
// release it with g_array_unref. A NULL registry gives an empty array, not NULL.
GArray *video_device_get_all_camera_status(TavroVideoDevice *vd)
{
    GArray *a = g_array_new(FALSE, TRUE, sizeof(TavroCameraStatus));
    g_array_set_clear_func(a, status_clear);
    if (vd == NULL)
        return a;
    g_mutex_lock(&vd->lock);
    for (GList *l = vd->cameras; l; l = l->next) {
        auto *c = static_cast<TavroCamera *>(l->data);
        TavroCameraStatus s = {g_strdup(c->name), (guint16)c->vid, (guint16)c->pid, NULL, 4,
                               c->state, c->state_time, g_strdup(c->state_msg)};
        // Copies the struct bit by bit, so the duplicated strings now belong to the array and
        // status_clear frees them. They must not be freed here as well.
        g_array_append_val(a, s);
    }
    g_mutex_unlock(&vd->lock);
    return a;
}

const char *video_device_control_name(int type)
{
    return tavro_camera_control_name(type);
}

/* ---- JSON forms ------------------------------------------------------------ */

static int dec(const char *text)
{
    // Text that doesn't start with a number gives 0, so malformed fields end up as zeros in the
    // JSON instead of stopping the conversion.
    return (int)g_ascii_strtoll(text, NULL, 10);
}

// Reads channel#name#vid#pid, then size triplets, then user info and role. The text from
// video_device_get_camera_info_string lacks the channel in front and the last two fields, so they
// must be added first. With too few fields *text is left unchanged.
void video_device_build_camera_info_json(TavroVideoDevice *, char **text)
{
    g_info("[camera] use new camera info");
    if (text == NULL || *text == NULL)
        return;
    g_auto(GStrv) f = g_strsplit(*text, "#", -1);
    guint n = g_strv_length(f);
    if (n < 4) {
        g_info("[camera] get camera info error");
        return;
    }
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "bind_port_channel_name", f[0]);
    cJSON_AddStringToObject(root, "name", f[1]);
    cJSON_AddNumberToObject(root, "vid", dec(f[2]));
    cJSON_AddNumberToObject(root, "pid", dec(f[3]));
    cJSON_AddNumberToObject(root, "screen_sharing_role", dec(f[n - 1]));
    cJSON_AddStringToObject(root, "user_info", f[n - 2]);
    g_info("[VCAM] bind-port-channel-name: %s", f[0]);
    g_info("[VCAM] usb-video-name: %s", f[1]);
    g_info("[VCAM] vid: %s", f[2]);
    g_info("[VCAM] pid: %s", f[3]);
    cJSON *sizes = cJSON_AddArrayToObject(root, "sizes");
    if (n > 6) {
        // Steps through the triplets and stops before the two trailing fields. In
        // chan#Cam#100#200#640#480#0#u#1 there are 9 fields: i=4 reads 640, 480, 0, and i=7 fails
        // because 9 is not below 9, leaving u and 1 as user info and role.
        for (guint i = 4; i + 2 < n; i += 3) {
            cJSON *s = cJSON_CreateObject();
            cJSON_AddNumberToObject(s, "width", dec(f[i]));
            cJSON_AddNumberToObject(s, "height", dec(f[i + 1]));
            cJSON_AddNumberToObject(s, "type", dec(f[i + 2]));
            cJSON_AddItemToArray(sizes, s);
        }
    }
    cJSON *values = cJSON_AddArrayToObject(root, "values");
    GList *controls = NULL;
    // The controls are read from the local device when the JSON is built. If that fails, "values"
    // is still present as an empty array.
    if (tavro_v4l2_get_camera_controls((uint16_t)dec(f[2]), (uint16_t)dec(f[3]), &controls)) {
        for (GList *l = controls; l; l = l->next) {
            auto *c = static_cast<TavroCameraControl *>(l->data);
            const char *name = video_device_control_name(c->index);
            if (name == NULL) {
                g_info("[camera] failed to convert type %d", c->index);
                continue;
            }
            g_info("[camera] add setting %s type=%d, min:%d max:%d res:%d def:%d value:%d to device info", name,
                   c->index, c->minimum, c->maximum, c->step, c->def, c->current);
            cJSON *v = cJSON_CreateObject();
            cJSON_AddStringToObject(v, "name", name);
            cJSON_AddNumberToObject(v, "min", c->minimum);
            cJSON_AddNumberToObject(v, "max", c->maximum);
            cJSON_AddNumberToObject(v, "res", c->step);
            cJSON_AddNumberToObject(v, "def", c->def);
            cJSON_AddNumberToObject(v, "value", c->current);
            cJSON_AddItemToArray(values, v);
        }
    }
    g_list_free_full(controls, g_free);
    char *json = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    // The result is copied with g_strdup because the caller releases *text with g_free, whereas
    // cJSON's buffer belongs to cJSON's own allocator and goes back through cJSON_free.
    g_free(*text);
    *text = g_strdup(json);
    cJSON_free(json);
}

// Reads words separated by spaces: vid, pid, role, account. "100 200" gives just the ids, and "100
// 200 1 u" gives all four members. With fewer than two words the text becomes an empty object.
void video_device_build_remove_info_json(char **text)
{
    g_info("[camera] use new camera remove info");
    if (text == NULL || *text == NULL)
        return;
    g_auto(GStrv) all = g_strsplit(*text, " ", -1);
    // Repeated spaces make g_strsplit return empty strings, which would shift the positions, so
    // they are left out. The pointers borrow from the split array and are valid as long as it is.
    std::vector<const char *> f;
    for (guint i = 0; all[i]; i++)
        if (*all[i])
            f.push_back(all[i]);
    cJSON *root = cJSON_CreateObject();
    if (f.size() >= 2) {
        cJSON_AddNumberToObject(root, "vid", dec(f[0]));
        cJSON_AddNumberToObject(root, "pid", dec(f[1]));
    }
    if (f.size() >= 4) {
        cJSON_AddNumberToObject(root, "screen_sharing_role", dec(f[2]));
        cJSON_AddStringToObject(root, "user_account", f[3]);
    }
    char *json = cJSON_Print(root);
    cJSON_Delete(root);
    g_free(*text);
    *text = g_strdup(json);
    cJSON_free(json);
}

/* ---- switches ------------------------------------------------------------ */

void video_device_set_disable_mjpeg(TavroVideoDevice *vd, int flag)
{
    g_info("[camera] set disable camera mjpeg:%d", flag);
    if (vd)
        vd->disable_mjpeg = flag;
}

// Out-of-range levels are pulled to the nearest limit: 0 is stored as 1 and 12 as 8.
void video_device_set_h264_bitrate_level(TavroVideoDevice *vd, int level)
{
    if (vd)
        vd->h264_level = CLAMP(level, 1, 8);
}

// Without a registry the answer is 4, which differs from the level 2 a new registry starts with.
int video_device_get_h264_bitrate_level(TavroVideoDevice *vd)
{
    return vd ? vd->h264_level : 4;
}

void video_device_set_mjpeg_to_h264(TavroVideoDevice *vd, int flag)
{
    g_info("[camera] set mjpeg-to-h264 = %d", flag);
    if (vd)
        vd->mjpeg_to_h264 = flag;
}

int video_device_get_mjpeg_to_h264(TavroVideoDevice *vd)
{
    return vd ? vd->mjpeg_to_h264 : 0;
}

void video_device_set_camera_open_close(TavroVideoDevice *vd, int mode)
{
    g_info("[USB][VIDEO] set camera_open_close:%d", mode);
    if (vd)
        vd->open_close = mode;
}

// Returns -1 without a registry, so that case can be told apart from the initial 0.
int video_device_get_camera_open_close(TavroVideoDevice *vd)
{
    return vd ? vd->open_close : -1;
}

// Set and read atomically, like the agent flag, so the two functions can be called from different
// threads without the registry lock.
void video_device_set_switch_pending(TavroVideoDevice *vd, int flag)
{
    if (vd)
        g_atomic_int_set(&vd->switch_pending, flag);
}

int video_device_get_switch_pending(TavroVideoDevice *vd)
{
    return vd ? g_atomic_int_get(&vd->switch_pending) : 0;
}

void video_device_set_camera_pair(TavroVideoDevice *vd, int vid1, int pid1, int vid2, int pid2)
{
    if (vd == NULL)
        return;
    vd->pair[0] = vid1;
    vd->pair[1] = pid1;
    vd->pair[2] = vid2;
    vd->pair[3] = pid2;
}

// Writes all four outputs in every case, with zeros when there is no registry, so none of the
// pointers may be NULL. Zeros also mean that no pair has been set yet.
void video_device_get_camera_pair(TavroVideoDevice *vd, int *vid1, int *pid1, int *vid2, int *pid2)
{
    int zero[4] = {0, 0, 0, 0};
    const int *p = vd ? vd->pair : zero;
    *vid1 = p[0];
    *pid1 = p[1];
    *vid2 = p[2];
    *pid2 = p[3];
}

void video_device_set_agent_connected(TavroVideoDevice *vd, int flag)
{
    if (vd)
        g_atomic_int_set(&vd->agent_connected, flag);
}

int video_device_get_agent_connected(TavroVideoDevice *vd)
{
    return vd ? g_atomic_int_get(&vd->agent_connected) : 0;
}

void video_device_set_use_mfvideosrc(TavroVideoDevice *, int)
{
}
