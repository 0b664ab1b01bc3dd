/*
 * Keeps the list of shared storage in step with the mount table. A scan shares the home directory
 * once, then marks the known devices that are still mounted, adds the new mounts that the rules
 * admit, and withdraws the devices left unmarked. The list lives in the caller's ScanState and
 * carries over from scan to scan, so only changes are announced to the agent. Device properties
 * come from the udev database and decide which rule applies. A separate query lists the ids of
 * mounted USB disks without touching that state.
 */
#include "tavro-file-redir-scan.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <glib.h>

#include "tavro-file-redir-text.h"

namespace tavro::smb {
namespace {

// Finds the udev record by device type and number: block device 8:1 is read from
// /run/udev/data/b8:1. If the node or the record cannot be read the map is empty, and scan_devices
// then treats the device as an internal disk.
UdevProps read_udev(const std::string &device)
{
    UdevProps props;
    struct stat st;
    if (stat(device.c_str(), &st) != 0)
        return props;
    gchar *db = g_strdup_printf("/run/udev/data/%c%u:%u", S_ISBLK(st.st_mode) ? 'b' : 'c', major(st.st_rdev),
                                minor(st.st_rdev));
    gchar *text = nullptr;
    if (g_file_get_contents(db, &text, nullptr, nullptr)) {
        gchar **lines = g_strsplit(text, "\n", -1);
        for (gchar **l = lines; *l; l++) {
            if (!g_str_has_prefix(*l, "E:"))
                continue;
            const char *eq = strchr(*l + 2, '=');
            // Splits at the first '=', so "E:ID_BUS=usb" gives ID_BUS and usb, and a value may
            // itself contain '='.
            if (eq)
                props[std::string(*l + 2, static_cast<size_t>(eq - (*l + 2)))] = eq + 1;
        }
        g_strfreev(lines);
        g_free(text);
    }
    g_free(db);
    return props;
}

// A missing key and an empty value look the same to the caller.
std::string prop(const UdevProps &props, const char *key)
{
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

} // namespace

ScanSystem default_scan_system()
{
    ScanSystem s;
    s.read_mounts = [](std::string *text) {
        gchar *t = nullptr;
        if (!g_file_get_contents("/proc/mounts", &t, nullptr, nullptr))
            return false;
        text->assign(t);
        g_free(t);
        return true;
    };
    s.udev_props = read_udev;
    s.path_exists = [](const std::string &p) { return g_file_test(p.c_str(), G_FILE_TEST_EXISTS) != 0; };
    s.is_device_node = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
    };
    return s;
}

bool scan_devices(ScanState &state, const ScanRules &rules, const ScanSystem &system, const ScanSink &sink,
                  const std::string &home, bool windows_guest)
{
    auto send = [&](const std::string &text) { sink.send_text(windows_guest ? to_gbk(text) : text); };
    if (rules.rules[0] && !state.home_shared) {
        if (rules.session_mode || rules.rules[4]) {
            sink.add_tree("Home", home);
            send(agent_text_share("Home", "", home));
        }
        // Set even when the inner condition withheld the share, so this block runs at most once
        // per ScanState.
        state.home_shared = true;
        if (!sink.enabled())
            return true;
    }
    // The table is read before any device is unmarked. A failed read therefore returns with the
    // list intact instead of withdrawing all the shares.
    std::string table;
    if (!system.read_mounts(&table))
        return false;
    for (RedirDevice &d : state.devices)
        d.present = false;
    for (const MountEntry &m : parse_mounts(table)) {
        if (mount_path_skipped(m.path))
            continue;
        // A known device skipped here or by the node check below stays unmarked, and the last loop
        // withdraws it.
        if (!system.path_exists(m.path)) {
            g_info("[samba] the device disk path: %s is not available !", m.path.c_str());
            continue;
        }
        if (!system.is_device_node(m.device)) {
            g_info("[samba] the device node: %s is not available !", m.device.c_str());
            continue;
        }
        // Devices are matched by mount path. New ones join the list at once, so a path that
        // appears twice in the table is shared once.
        bool known = false;
        for (RedirDevice &d : state.devices)
            if (d.mount_path == m.path) {
                d.present = true;
                known = true;
            }
        if (known)
            continue;
        const UdevProps props = system.udev_props(m.device);
        // The optical test comes first: a USB drive with ID_CDROM follows rules[2], not rules[1].
        // Whatever is neither optical nor USB falls under rules[0].
        int rule = props.count("ID_CDROM") ? rules.rules[2] : prop(props, "ID_BUS") == "usb" ? rules.rules[1] : rules.rules[0];
        if (!rule)
            continue;
        RedirDevice d;
        d.present = true;
        d.mount_path = m.path;
        d.share_name = share_name(m.path);
        d.device = m.device;
        d.volume = prop(props, "ID_FS_LABEL");
        if (d.volume.empty() || d.volume == "(null)")
            d.volume = d.share_name;
        // The tree is added before the agent hears of the share, so the guest is not told of a
        // name that has no tree yet.
        sink.add_tree(d.share_name, d.mount_path);
        send(agent_text_share(d.share_name, d.volume, d.mount_path));
        state.devices.push_back(std::move(d));
    }
    for (auto it = state.devices.begin(); it != state.devices.end();) {
        if (it->present) {
            ++it;
            continue;
        }
        // The text needs the names stored in the entry, so it is sent before the erase, which
        // yields the next position.
        send(agent_text_gone(it->share_name, it->mount_path));
        it = state.devices.erase(it);
    }
    return true;
}

// Gives one pair per matching mount, so two mounted partitions of one disk yield the same pair
// twice. An unreadable mount table gives an empty list, just as when no USB disk is mounted.
std::vector<std::pair<std::string, std::string>> mounted_usb_ids(const ScanSystem &system)
{
    std::vector<std::pair<std::string, std::string>> ids;
    std::string table;
    if (!system.read_mounts(&table))
        return ids;
    for (const MountEntry &m : parse_mounts(table, true)) {
        const UdevProps props = system.udev_props(m.device);
        if (prop(props, "ID_BUS") == "usb")
            ids.emplace_back(prop(props, "ID_VENDOR_ID"), prop(props, "ID_MODEL_ID"));
    }
    return ids;
}

} // namespace tavro::smb
