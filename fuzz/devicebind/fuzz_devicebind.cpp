/* Input: the list text as the agent sends it. The bindings that come out
 * name each channel and each device at most once, stay in range, and read
 * back from the key file they are written to. */
#include <stdint.h>
#include <stdlib.h>

#include <set>

#include "tavro-usb-device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    UsbDeviceBindList list;
    if (!usb_util_parse_device_binds(reinterpret_cast<const char *>(data), size, &list)) {
        return 0;
    }
    std::set<int> channels;
    std::set<uint32_t> devices;
    for (const UsbDeviceBind &b : list.binds) {
        if (b.vid < 0 || b.vid > 0xffff || b.pid < 0 || b.pid > 0xffff || b.ch < 0 || b.ch > kMaxDeviceBindChannel ||
            b.time.size() > kMaxDeviceBindTimeText || !channels.insert(b.ch).second ||
            !devices.insert(static_cast<uint32_t>(b.vid) << 16 | static_cast<uint32_t>(b.pid)).second) {
            abort();
        }
    }
    GKeyFile *kf = g_key_file_new();
    usb_util_key_file_set_binds(kf, list.binds);
    for (const UsbDeviceBind &b : list.binds) {
        if (usb_util_key_file_find_channel(kf, b.vid, b.pid) != b.ch) {
            abort();
        }
    }
    g_key_file_free(kf);
    return 0;
}
