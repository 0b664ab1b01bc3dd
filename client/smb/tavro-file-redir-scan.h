/* The scan that decides which local storage is shared with the guest: the
 * home directory and the mounted internal, USB and optical disks, with the
 * agent messages that announce new shares and withdraw vanished ones.
 * Context-free: the system (mount table, udev properties, file checks) and
 * the sink (trees, agent texts) are given by the caller.
 *
 * Threads: a ScanState is used by one scan at a time; the caller
 * serialises scans of one context. */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavro::smb {

struct RedirDevice {
    bool present = false;
    std::string mount_path;
    std::string share_name;
    std::string device;
    std::string volume;
};

struct ScanState {
    bool home_shared = false;
    std::vector<RedirDevice> devices;
};

struct ScanRules {
    int rules[5] = {0, 0, 0, 0, 0};
    bool session_mode = false;
};

using UdevProps = std::map<std::string, std::string>;

struct ScanSystem {
    std::function<bool(std::string *text)> read_mounts;
    std::function<UdevProps(const std::string &device)> udev_props;
    std::function<bool(const std::string &path)> path_exists;
    /* The node exists and is a block or character device. */
    std::function<bool(const std::string &device)> is_device_node;
};

struct ScanSink {
    /* Makes a tree (name, local path) and appends it to the tree list. */
    std::function<void(const std::string &name, const std::string &path)> add_tree;
    std::function<void(const std::string &text)> send_text;
    /* Whether the scan should go on (redirection still enabled). */
    std::function<bool()> enabled;
};

/* The system as it is: /proc/mounts read directly, the udev database
 * (/run/udev/data), stat. */
ScanSystem default_scan_system();

/* One scan; texts of status 4 and 5 are sent in GBK for a Windows guest.
 * False when the mount table could not be read. */
bool scan_devices(ScanState &state, const ScanRules &rules, const ScanSystem &system, const ScanSink &sink,
                  const std::string &home, bool windows_guest);

/* Vendor and product ids ("ID_VENDOR_ID", "ID_MODEL_ID") of the USB disks
 * mounted now ("/dev/sd..." on the USB bus). */
std::vector<std::pair<std::string, std::string>> mounted_usb_ids(const ScanSystem &system);

} // namespace tavro::smb
