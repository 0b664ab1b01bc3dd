/* Platform facts about local USB devices and cameras: sysfs attributes by
 * bus and address, input-device classification, udev lookups of cameras and
 * mice, and camera controls through Video4Linux2.
 *
 * Every path is taken below a root (default "/") that tests point at a
 * fixture tree; udev enumeration goes through a replaceable enumerator.
 * Threads: any thread; the input classification flags are process-wide and
 * one classification runs at a time (internal lock). */
#pragma once

#include <glib.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

/* Root of /dev and /sys lookups; "/" by default. */
void tavro_usb_sysfs_set_root(const char *root);
std::string tavro_usb_sysfs_path(const std::string &absolute);

/* A device of a udev subsystem: its node and properties. */
struct TavroUdevDevice {
    std::string node;
    std::map<std::string, std::string> properties;
};
/* Enumerates a subsystem; false when no udev context can be made. */
using TavroUdevEnumerator = std::function<bool(const char *subsystem, std::vector<TavroUdevDevice> *out)>;
/* Replaces the libudev enumerator (null restores it). */
void tavro_udev_set_enumerator(TavroUdevEnumerator enumerator);

/* The attribute's text without its line end, or NULL (g_free). */
char *usb_sysfs_read_attribute(int bus, int address, const char *attribute);

/* Input classes found by the last classification. */
enum {
    TAVRO_INPUT_TABLET = 1 << 0,
    TAVRO_INPUT_MOUSE = 1 << 1,
    TAVRO_INPUT_TOUCHPAD = 1 << 2,
    TAVRO_INPUT_TOUCHSCREEN = 1 << 3,
    TAVRO_INPUT_JOYSTICK = 1 << 4,
    TAVRO_INPUT_POINTING_STICK = 1 << 5,
    TAVRO_INPUT_KEYBOARD = 1 << 6,
    TAVRO_INPUT_GAMEPAD = 1 << 7,
};
gboolean tavro_usb_check_os_input_device(uint16_t vid, uint16_t pid);
unsigned tavro_usb_input_class_flags(void);

gboolean udev_is_mouse_device(uint16_t vid, uint16_t pid);
char *tavro_camera_get_device_path(uint16_t vid, uint16_t pid);

/* Camera control record (one per control, in a GList of g_new'ed records). */
struct TavroCameraControl {
    int32_t index;
    int32_t minimum;
    int32_t maximum;
    int32_t step;
    int32_t def;
    int32_t current;
    int32_t reserved;
};
/* Name of a camera control index, or NULL. */
const char *tavro_camera_control_name(int index);
/* Exposure exponent (seconds as a power of two) to V4L2 units of 100 us. */
int tavro_v4l2_exposure_value(int exponent);
gboolean tavro_v4l2_get_camera_controls(uint16_t vid, uint16_t pid, GList **list);
gboolean tavro_v4l2_set_camera_control(uint16_t vid, uint16_t pid, int index, int value);
gboolean tavro_v4l2_set_exposure(uint16_t vid, uint16_t pid, int exponent);

void usb_util_perr(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
