/*
 * Keeps reference-counted records of USB devices and works out their names, interface class, input
 * or printer role and channel bindings. A record is filled once from a UsbDeviceInfo, and the
 * mouse and keyboard test made at that point runs through the class helpers, which walk the
 * device's configurations. Descriptive strings come from sysfs first, then from a usb.ids table
 * that is loaded on first lookup and guarded by one mutex. Bindings live in a GKeyFile with one
 * "ch<N>" group per channel; a JSON list of them is first reduced to one device per channel and
 * can then be written there.
 */
#include "tavro-usb-device.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavro-usb-sysfs.h"

/* ---- the record -------------------------------------------------------- */

G_DEFINE_BOXED_TYPE(TavroUsbDevice, tavro_usb_device, tavro_usb_device_ref, tavro_usb_device_unref)

const char *tavro_usb_redir_type_name(unsigned type)
{
    // Index 0 is a placeholder so that the type number indexes the table directly: 3 gives
    // "printer_redir", while 0 and anything above 7 give "unknown".
    static const char *const names[] = {nullptr,         "usb_bus_redir", "no_redir",       "printer_redir",
                                        "virtual_camera", "file_redir",    "cloud_printer", "usb_to_net_printer"};
    return type >= 1 && type <= 7 ? names[type] : "unknown";
}

// Returns a record with one reference, which the caller must drop with tavro_usb_device_unref. The
// libusb device pointer stays null here; only tavro_usb_device_new fills it.
TavroUsbDevice *tavro_usb_device_new_from_info(std::shared_ptr<UsbDeviceInfo> info)
{
    if (!info) {
        g_warning("[usb-redir] tavro_usb_device_new: no device");
        return nullptr;
    }
    auto *d = new TavroUsbDevice{};
    d->info = std::move(info);
    d->busnum = static_cast<unsigned>(d->info->get_bus_number());
    d->devaddr = static_cast<unsigned>(d->info->get_device_address());
    libusb_device_descriptor desc{};
    int rc = d->info->get_device_descriptor(&desc);
    // A failed descriptor read does not stop the creation: vid and pid stay 0 and the key becomes
    // "0x0000_0x0000".
    if (rc != 0) {
        g_warning("[usb-redir]%s error code %d", "tavro_usb_device_new", rc);
    } else {
        d->vid = desc.idVendor;
        d->pid = desc.idProduct;
    }
    d->ref_count = 1;
    d->redir_type = TAVRO_USB_REDIR_BUS;
    d->capacity = -2;
    d->below_threshold = -1;
    // Four lower-case hex digits per id, so 0x12ab and 0x34 give "0x12ab_0x0034".
    d->device_key = g_strdup_printf("0x%04x_0x%04x", d->vid, d->pid);
    d->port_number = static_cast<unsigned>(d->info->get_port_number());
    d->diag_vid = d->vid;
    d->diag_pid = d->pid;
    d->creation_redir_type = d->redir_type;
    // Has to come after the ids are set, since they are passed on to the operating system check.
    d->is_mouse_keyboard = static_cast<unsigned>(check_Mouse_Keyboard(d->vid, d->pid, *d->info));
    tavro_usb_device_set_connection_status(d, 0, nullptr);
    return d;
}

TavroUsbDevice *tavro_usb_device_new(libusb_device *device)
{
    if (!device) {
        g_warning("[usb-redir] tavro_usb_device_new: no device");
        return nullptr;
    }
    TavroUsbDevice *d = tavro_usb_device_new_from_info(tavro_usb_libusb_device_info(device));
    // A second reference beside the one held inside info. This one is dropped explicitly in
    // tavro_usb_device_unref, the other when info is destroyed.
    d->device = libusb_ref_device(device);
    return d;
}

TavroUsbDevice *tavro_usb_device_ref(TavroUsbDevice *device)
{
    g_return_val_if_fail(device != NULL, NULL);
    g_atomic_int_inc(&device->ref_count);
    return device;
}

void tavro_usb_device_unref(TavroUsbDevice *device)
{
    g_return_if_fail(device != NULL);
    // Whichever thread drops the last reference does the cleanup. Optional strings may still be
    // null, which g_free accepts, and delete releases the shared info.
    if (!g_atomic_int_dec_and_test(&device->ref_count)) {
        return;
    }
    if (device->device) {
        libusb_unref_device(device->device);
    }
    g_free(device->device_key);
    g_free(device->type_key);
    g_free(device->rule_config);
    g_free(device->status_detail);
    delete device;
}

// Generates read-only accessors. A null record logs a critical message and yields 0, which callers
// cannot tell apart from a stored 0.
#define INFO_GETTER(name, field)                                  \
    unsigned tavro_usb_device_##name(const TavroUsbDevice *info)  \
    {                                                             \
        g_return_val_if_fail(info != NULL, 0);                    \
        return info->field;                                       \
    }

INFO_GETTER(get_status, status)
INFO_GETTER(get_busnum, busnum)
INFO_GETTER(get_devaddr, devaddr)
INFO_GETTER(get_vid, vid)
INFO_GETTER(get_pid, pid)
INFO_GETTER(get_isMouseKeyboard, is_mouse_keyboard)
INFO_GETTER(get_forceRedir, force_redir)
INFO_GETTER(is_isochronous, isochronous)
INFO_GETTER(get_redir_type, redir_type)

#undef INFO_GETTER

void tavro_usb_device_set_connection_status(TavroUsbDevice *device, unsigned status, const char *detail)
{
    g_return_if_fail(device != NULL);
    device->connection_status = status;
    // g_get_real_time counts microseconds, so the division stores whole seconds since the Unix
    // epoch.
    device->status_time = g_get_real_time() / G_USEC_PER_SEC;
    g_free(device->status_detail);
    // The record keeps its own copy, and a null detail clears the previous text because g_strdup
    // passes null through.
    device->status_detail = g_strdup(detail);
}

libusb_device *tavro_usb_device_get_libusb_device(const TavroUsbDevice *device)
{
    g_return_val_if_fail(device != NULL, NULL);
    // Hands out a new reference that the caller must release with libusb_unref_device. Records
    // built from info alone give null.
    return device->device ? libusb_ref_device(device->device) : nullptr;
}

gboolean tavro_usb_device_is_redirected(const TavroUsbDevice *device)
{
    g_return_val_if_fail(device != NULL, FALSE);
    return device->status == 2;
}

// A caller's format must take three strings and then two integers, in the order manufacturer,
// product, ids, bus, address. The default gives for example "Acme Keyboard [12ab:0034] at 1-5".
// The result is freed with g_free.
char *tavro_usb_device_get_description(TavroUsbDevice *device, const char *format)
{
    g_return_val_if_fail(device != NULL, NULL);
    char *manufacturer = nullptr, *product = nullptr;
    usb_util_get_device_strings(static_cast<int>(device->busnum), static_cast<int>(device->devaddr), device->vid,
                                device->pid, &manufacturer, &product);
    // If either id is 0 the bracketed part is an empty string rather than null, so it can still be
    // passed to %s.
    char *ids = (device->vid && device->pid) ? g_strdup_printf("[%04x:%04x]", device->vid, device->pid) : g_strdup("");
    if (!format) {
        format = "%s %s %s at %d-%d";
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char *text = g_strdup_printf(format, manufacturer, product, ids, static_cast<int>(device->busnum),
                                 static_cast<int>(device->devaddr));
#pragma GCC diagnostic pop
    g_free(manufacturer);
    g_free(product);
    g_free(ids);
    return text;
}

void tavro_usb_device_names_free(TavroUsbDeviceNames *names)
{
    if (!names) {
        return;
    }
    g_free(names->manufacturer);
    g_free(names->product);
    g_free(names->name);
    g_free(names);
}

/* ---- usb.ids ----------------------------------------------------------- */

namespace {

struct IdsProduct {
    uint16_t id;
    std::string name;
};

struct IdsVendor {
    uint16_t id;
    std::string name;
    std::vector<IdsProduct> products;
};

// The lock covers every other field. A state of 0 makes the next lookup load the table, and -1
// also stands for a file that held no vendors. dirs_set tells an empty override list apart from no
// override.
struct IdsCache {
    std::mutex lock;
    int state = 0; /* 0 not loaded, -1 no file, else number of vendors */
    std::vector<IdsVendor> vendors;
    std::vector<std::string> dirs;
    bool dirs_set = false;
};

IdsCache &ids_cache()
{
    // Built on first use; C++ makes this initialisation thread-safe.
    static IdsCache cache;
    return cache;
}

// Splits a line such as "12ab  Acme Corp" into id 0x12ab and name "Acme Corp", cut to max_name
// bytes. Without leading hex digits, or with a value above 0xffff, it fails and leaves the outputs
// unchanged.
bool parse_id_line(const char *line, uint16_t *id, std::string *name, size_t max_name)
{
    char *end = nullptr;
    unsigned long v = strtoul(line, &end, 16);
    if (end == line || v > 0xffff) {
        return false;
    }
    while (*end == ' ' || *end == '\t') {
        end++;
    }
    *id = static_cast<uint16_t>(v);
    *name = std::string(end).substr(0, max_name);
    return true;
}

// The caller must hold the cache lock. Directories are tried in order and the first readable
// usb.ids ends the search, even if no vendor is found in it.
void load_ids_locked(IdsCache &c)
{
    std::vector<std::string> dirs = c.dirs;
    if (!c.dirs_set) {
        for (const gchar *const *d = g_get_system_data_dirs(); *d; d++) {
            dirs.emplace_back(*d);
        }
    }
    for (const std::string &dir : dirs) {
        gchar *path = g_build_filename(dir.c_str(), "hwdata", "usb.ids", nullptr);
        gchar *text = nullptr;
        const bool ok = g_file_get_contents(path, &text, nullptr, nullptr);
        g_free(path);
        if (!ok) {
            continue;
        }
        gchar **lines = g_strsplit(text, "\n", -1);
        g_free(text);
        IdsVendor *vendor = nullptr;
        for (gchar **l = lines; *l; l++) {
            const char *line = *l;
            // Vendor lines start with hex digits in the first column. Two are tested because a
            // class line such as "C 03" also starts with a hex digit.
            if (g_ascii_isxdigit(line[0]) && g_ascii_isxdigit(line[1])) {
                IdsVendor v;
                if (parse_id_line(line, &v.id, &v.name, 113)) {
                    c.vendors.push_back(std::move(v));
                    // Growing the vector can move its elements, so this pointer is renewed after
                    // each push and is never kept across one.
                    vendor = &c.vendors.back();
                } else {
                    // With no current vendor, the product lines below a bad vendor line are
                    // skipped instead of being added to the previous vendor.
                    vendor = nullptr;
                }
                continue;
            }
            if (!vendor) {
                continue;
            }
            if (line[0] == '\0' || line[0] == '#') {
                continue;
            }
            // Any other unindented line ends the vendor's section, so that the indented entries of
            // the class lists are not read as products.
            if (line[0] != '\t') {
                vendor = nullptr;
                continue;
            }
            // Products are indented by a single tab. Lines with two tabs, which describe
            // interfaces, fail this test and are ignored.
            if (g_ascii_isxdigit(line[1])) {
                IdsProduct p;
                if (parse_id_line(line + 1, &p.id, &p.name, 125)) {
                    vendor->products.push_back(std::move(p));
                }
            }
        }
        g_strfreev(lines);
        c.state = c.vendors.empty() ? -1 : static_cast<int>(c.vendors.size());
        return;
    }
    c.state = -1;
}

// The caller must hold the cache lock. Loading is tried only in state 0, so a missing file is not
// searched for again on every lookup.
const IdsVendor *find_vendor_locked(IdsCache &c, uint16_t vid)
{
    if (c.state == 0) {
        load_ids_locked(c);
    }
    for (const IdsVendor &v : c.vendors) {
        if (v.id == vid) {
            return &v;
        }
    }
    return nullptr;
}

} // namespace

// Null returns to the system data directories, while a list with no entries leaves nowhere to
// search. Clearing the table and resetting the state makes the next lookup read the file again.
void usb_util_ids_set_data_dirs(const char *const *dirs)
{
    IdsCache &c = ids_cache();
    std::lock_guard<std::mutex> g(c.lock);
    c.dirs.clear();
    c.dirs_set = dirs != nullptr;
    for (; dirs && *dirs; dirs++) {
        c.dirs.emplace_back(*dirs);
    }
    c.vendors.clear();
    c.state = 0;
}

const char *usb_util_ids_vendor_name(uint16_t vid)
{
    IdsCache &c = ids_cache();
    std::lock_guard<std::mutex> g(c.lock);
    const IdsVendor *v = find_vendor_locked(c, vid);
    // The text belongs to the cache and stays valid until usb_util_ids_set_data_dirs clears the
    // table. A vendor with an empty name counts as unknown.
    return v && !v->name.empty() ? v->name.c_str() : nullptr;
}

const char *usb_util_ids_product_name(uint16_t vid, uint16_t pid)
{
    IdsCache &c = ids_cache();
    std::lock_guard<std::mutex> g(c.lock);
    const IdsVendor *v = find_vendor_locked(c, vid);
    if (!v) {
        return nullptr;
    }
    for (const IdsProduct &p : v->products) {
        if (p.id == pid) {
            return p.name.c_str();
        }
    }
    return nullptr;
}

/* ---- strings and names ------------------------------------------------- */

static char *sysfs_text(int bus, int address, const char *attribute)
{
    char *text = usb_sysfs_read_attribute(bus, address, attribute);
    // g_strstrip works in place and returns the same pointer, so the caller still has to free the
    // result.
    return text ? g_strstrip(text) : nullptr;
}

// Each string is resolved on its own: sysfs, then usb.ids, then the fixed words "USB" or "Device".
// Both outputs are therefore non-null, and the caller frees them with g_free.
void usb_util_get_device_strings(int bus, int address, int vendor_id, int product_id, char **manufacturer,
                                 char **product)
{
    char *m = sysfs_text(bus, address, "manufacturer");
    char *p = sysfs_text(bus, address, "product");
    if (!m || !p) {
        if (!m) {
            const char *name = usb_util_ids_vendor_name(static_cast<uint16_t>(vendor_id));
            m = name ? g_strdup(name) : nullptr;
        }
        if (!p) {
            const char *name = usb_util_ids_product_name(static_cast<uint16_t>(vendor_id),
                                                         static_cast<uint16_t>(product_id));
            p = name ? g_strdup(name) : nullptr;
        }
    }
    if (!m) {
        m = g_strdup("USB");
    }
    if (!p) {
        p = g_strdup("Device");
    }
    g_strstrip(m);
    g_strstrip(p);
    const size_t ml = strlen(m);
    // Drops a manufacturer prefix repeated in the product: "Acme" with "Acme Keyboard" leaves
    // "Keyboard". The length test keeps a product equal to the manufacturer from becoming empty.
    if (ml > 0 && strlen(p) > ml && strncmp(p, m, ml) == 0) {
        // The tail is copied because only the start of an allocation can be freed later.
        char *rest = g_strdup(p + ml);
        g_free(p);
        p = g_strstrip(rest);
    }
    *manufacturer = m;
    *product = p;
}

// Turns libusb's convention round: 1 means success and 0 failure, with the error code going only
// to the log.
int usb_util_get_device_descriptor(UsbDeviceInfo &info, libusb_device_descriptor *desc)
{
    int rc = info.get_device_descriptor(desc);
    if (rc != 0) {
        g_warning("[usb-redir] cannot get device descriptor for (%p) %d.%d -- %s(%d)", static_cast<void *>(&info),
                  info.get_bus_number(), info.get_device_address(), usb_util_error_text(rc), rc);
        return 0;
    }
    return 1;
}

int usb_util_get_libdev_vid_pid(UsbDeviceInfo &info, uint16_t *vid, uint16_t *pid)
{
    libusb_device_descriptor desc;
    // Both ids are zeroed on failure, so a caller that ignores the result reads 0:0 rather than
    // leftover values.
    if (!usb_util_get_device_descriptor(info, &desc)) {
        *vid = 0;
        *pid = 0;
        return 0;
    }
    *vid = desc.idVendor;
    *pid = desc.idProduct;
    return 1;
}

const char *usb_util_error_text(int code)
{
    return libusb_strerror(code);
}

/* Calls fn for every alternate setting of every configuration. */
template <typename Fn> static bool any_alt_setting(UsbDeviceInfo &info, Fn fn)
{
    libusb_device_descriptor desc;
    if (info.get_device_descriptor(&desc) != 0) {
        return false;
    }
    for (int c = 0; c < desc.bNumConfigurations; c++) {
        UsbConfigPtr config;
        if (info.get_config_descriptor(static_cast<uint8_t>(c), &config) != 0) {
            continue;
        }
        for (int i = 0; i < config->bNumInterfaces; i++) {
            const libusb_interface &intf = config->interface[i];
            for (int a = 0; a < intf.num_altsetting; a++) {
                if (fn(*config, intf.altsetting[a])) {
                    return true;
                }
            }
        }
    }
    return false;
}

gboolean checkClassType(UsbDeviceInfo &info, int cls)
{
    return any_alt_setting(info, [&](const libusb_config_descriptor &, const libusb_interface_descriptor &a) {
        return a.bInterfaceClass == cls;
    });
}

// The protocol number is compared only on HID interfaces, since other classes give the same
// numbers different meanings.
gboolean checkInputDeviceProtocol(UsbDeviceInfo &info, int protocol)
{
    return any_alt_setting(info, [&](const libusb_config_descriptor &, const libusb_interface_descriptor &a) {
        return a.bInterfaceClass == LIBUSB_CLASS_HID && a.bInterfaceProtocol == protocol;
    });
}

namespace {

struct ClassName {
    int cls;
    const char *name;
};

// The order is the priority for devices with several interfaces: a camera with video (14) and
// audio (1) is reported as video, and a printer with a storage slot as a printer.
const ClassName class_order[] = {
    {6, "IMAGE Device"},         {14, "VIDEO Device"},     {7, "PRINTER Device"},  {8, "MASS_STORAGE Device"},
    {11, "SMART_CARD Device"}, {224, "WIRELESS Device"}, {1, "AUDIO Device"},    {3, "HID Device"},
};

} // namespace

int usb_util_get_device_class(UsbDeviceInfo &info)
{
    for (const ClassName &c : class_order) {
        if (checkClassType(info, c.cls)) {
            return c.cls;
        }
    }
    // 0 is not in the table, so usb_util_get_device_class_name falls through to its vendor
    // specific text.
    return 0;
}

const char *usb_util_get_device_class_name(UsbDeviceInfo &info)
{
    const int cls = usb_util_get_device_class(info);
    for (const ClassName &c : class_order) {
        if (c.cls == cls) {
            return c.name;
        }
    }
    return "Vendor Specific Device";
}

// Uses sysfs only, without the usb.ids fallback. A manufacturer without a product is discarded, so
// the string fields may be null, but name is always set. Release the result with
// tavro_usb_device_names_free.
TavroUsbDeviceNames *usb_util_get_device_names(UsbDeviceInfo &info, int bus, int address)
{
    auto *names = g_new0(TavroUsbDeviceNames, 1);
    char *m = sysfs_text(bus, address, "manufacturer");
    char *p = sysfs_text(bus, address, "product");
    if (m && p) {
        names->manufacturer = m;
        names->product = p;
        names->name = g_strdup_printf("%s %s", m, p);
    } else if (p) {
        names->product = p;
        names->name = g_strdup(p);
        g_free(m);
    } else {
        g_free(m);
    }
    // Covers both a missing product and one that is blank after stripping; the interface class
    // then supplies the name.
    if (!names->name || !*names->name) {
        g_free(names->name);
        names->name = g_strdup(usb_util_get_device_class_name(info));
    }
    return names;
}

// Runs from firm evidence to weak: without a HID interface the answer is 0, then come the
// interface protocol, the operating system's view and finally the name.
int check_Mouse_Keyboard(uint16_t vid, uint16_t pid, UsbDeviceInfo &info)
{
    if (!checkClassType(info, LIBUSB_CLASS_HID)) {
        return 0;
    }
    // In the HID standard, interface protocol 1 is a keyboard and 2 a mouse.
    if (checkInputDeviceProtocol(info, 2) || checkInputDeviceProtocol(info, 1)) {
        return 1;
    }
    if (tavro_usb_check_os_input_device(vid, pid)) {
        return 1;
    }
    TavroUsbDeviceNames *names = usb_util_get_device_names(info, info.get_bus_number(), info.get_device_address());
    int found = 0;
    // strstr is case-sensitive, so only these six spellings match. The fallback name "HID Device"
    // contains none of them.
    for (const char *word : {"MOUSE", "Mouse", "mouse", "KEYBOARD", "Keyboard", "keyboard"}) {
        found = found || (names->name && strstr(names->name, word));
    }
    tavro_usb_device_names_free(names);
    return found;
}

/* ---- printers ----------------------------------------------------------- */

TavroUsbDeviceNames *usb_util_parse_printer_device_id(const char *text)
{
    // Reads "MFG:Acme;MDL:Jet 100;" as manufacturer "Acme", product "Jet 100" and name "Acme Jet
    // 100". If a field is repeated, the last one wins.
    std::string manufacturer, model;
    bool have_m = false, have_d = false;
    gchar **pieces = g_strsplit(text, ";", -1);
    for (gchar **p = pieces; *p; p++) {
        const char *colon = strchr(*p, ':');
        if (!colon) {
            continue;
        }
        // A second colon ends the value, so "MDL:Jet:100" gives "Jet".
        const char *end = strchr(colon + 1, ':');
        std::string value = end ? std::string(colon + 1, end) : std::string(colon + 1);
        if (strstr(*p, "MFG") || strstr(*p, "MANUFACTURER")) {
            manufacturer = value;
            have_m = true;
        } else if (strstr(*p, "MDL") || strstr(*p, "MODEL")) {
            model = value;
            have_d = true;
        }
    }
    g_strfreev(pieces);
    // Both fields must have appeared, though either may be empty; otherwise there is no result.
    if (!have_m || !have_d) {
        return nullptr;
    }
    auto *names = g_new0(TavroUsbDeviceNames, 1);
    names->manufacturer = g_strdup(manufacturer.c_str());
    names->product = g_strdup(model.c_str());
    names->name = g_strdup_printf("%s %s", names->manufacturer, names->product);
    return names;
}

// The buffer needs room for 2049 bytes: up to 2048 characters of the reply plus the terminator. It
// is emptied first, so a device without a printer interface gives length 0 and an empty string.
int usb_util_printer_device_id_length(UsbDeviceInfo &info, UsbDeviceHandle &handle, char *buffer)
{
    int length = 0;
    buffer[0] = 0;
    any_alt_setting(info, [&](const libusb_config_descriptor &config, const libusb_interface_descriptor &a) {
        if (a.bInterfaceClass != LIBUSB_CLASS_PRINTER) {
            return false;
        }
        uint8_t raw[2050] = {};
        // This is the printer class request for the device id. The index carries the interface in
        // its high byte and the alternate setting in its low byte, so interface 1 with setting 2
        // is sent as 258.
        int rc = handle.control_transfer(0xA1, 0, config.iConfiguration,
                                         static_cast<uint16_t>(a.bInterfaceNumber * 256 + a.bAlternateSetting), raw,
                                         sizeof raw, 5000);
        // A reply starts with a two-byte length, so 2 or less means no text; negative error codes
        // end here too. Text from an earlier setting is kept.
        if (rc <= 2) {
            return false;
        }
        int n = 0;
        for (int i = 2; i < rc && i < 2050; i++) {
            // Zero bytes are left out, because one in the middle would cut the C string short.
            if (raw[i]) {
                buffer[n++] = static_cast<char>(raw[i]);
            }
        }
        buffer[n] = 0;
        length = n;
        // Returning false keeps the walk going, so the last setting that answers supplies the
        // text.
        return false;
    });
    return length;
}

TavroUsbDeviceNames *usb_util_get_printer_info(UsbDeviceInfo &info, UsbDeviceHandle &handle, gboolean is_printer)
{
    // For other devices no request is sent at all. Null is also returned when the id is empty or
    // lacks a manufacturer or model.
    if (!is_printer) {
        return nullptr;
    }
    std::vector<char> buffer(2049);
    if (usb_util_printer_device_id_length(info, handle, buffer.data()) == 0) {
        return nullptr;
    }
    TavroUsbDeviceNames *names = usb_util_parse_printer_device_id(buffer.data());
    if (names) {
        g_info("update_printer_dev_info %s ", names->name);
    }
    return names;
}

/* ---- JSON, udev, platform ----------------------------------------------- */

char *usb_util_json_get_string(const char *json, const char *key)
{
    cJSON *root = json ? cJSON_Parse(json) : nullptr;
    const cJSON *item = root ? cJSON_GetObjectItem(root, key) : nullptr;
    // The value is copied because cJSON_Delete frees the original with the tree. cJSON's type test
    // and delete both accept null, so bad JSON and a missing key end here as null.
    char *value = cJSON_IsString(item) ? g_strdup(item->valuestring) : nullptr;
    cJSON_Delete(root);
    return value;
}

int usb_util_json_get_int(const char *json, const char *key)
{
    cJSON *root = json ? cJSON_Parse(json) : nullptr;
    const cJSON *item = root ? cJSON_GetObjectItem(root, key) : nullptr;
    // A missing key, bad JSON and a non-number all give 0, the same as a stored 0. Fractions are
    // cut, so 2.9 gives 2.
    int value = cJSON_IsNumber(item) ? item->valueint : 0;
    cJSON_Delete(root);
    return value;
}

gboolean usb_util_udev_is_mouse(uint16_t vid, uint16_t pid)
{
    return udev_is_mouse_device(vid, pid);
}

gboolean tavro_usb_util_check_os_device_type(uint16_t, uint16_t)
{
    return FALSE;
}

/* ---- binding key file ---------------------------------------------------- */

int usb_util_load_key_file(GKeyFile *key_file, const char *path)
{
    // Results are 0 for success, -1 for a missing file, -2 for one that cannot be read or parsed,
    // and -3 for a null key file. A missing file is logged only as information.
    if (!key_file) {
        return -3;
    }
    if (!g_file_test(path, G_FILE_TEST_EXISTS)) {
        g_info("[USB] config file not exist");
        return -1;
    }
    GError *error = nullptr;
    // Comments are kept in memory so that a later save writes them back.
    if (!g_key_file_load_from_file(key_file, path, G_KEY_FILE_KEEP_COMMENTS, &error)) {
        g_warning("[USB] load file error: %s", error->message);
        g_error_free(error);
        return -2;
    }
    return 0;
}

gboolean usb_util_save_key_file(GKeyFile *key_file, const char *path)
{
    GError *error = nullptr;
    if (!g_key_file_save_to_file(key_file, path, &error)) {
        g_warning("[USB] save config file error: %s", error->message);
        g_error_free(error);
        return FALSE;
    }
    return TRUE;
}

static bool group_holds(GKeyFile *key_file, const char *group, int vid, int pid)
{
    GError *e1 = nullptr, *e2 = nullptr;
    const int v = g_key_file_get_integer(key_file, group, "vid", &e1);
    const int p = g_key_file_get_integer(key_file, group, "pid", &e2);
    // The error checks matter because g_key_file_get_integer returns 0 on failure; without them a
    // group lacking both keys would match device 0:0.
    const bool ok = !e1 && !e2 && v == vid && p == pid;
    g_clear_error(&e1);
    g_clear_error(&e2);
    return ok;
}

gboolean usb_util_key_file_has_device(GKeyFile *key_file, int vid, int pid)
{
    gchar **groups = g_key_file_get_groups(key_file, nullptr);
    bool found = false;
    // Looks at every group whatever its name, unlike usb_util_key_file_find_channel, which accepts
    // only channel groups.
    for (gchar **g = groups; *g && !found; g++) {
        found = group_holds(key_file, *g, vid, pid);
    }
    g_strfreev(groups);
    return found;
}

// Channel 5 is stored in group "ch5". Existing keys are overwritten, so a channel holds one device
// and the newest write wins.
static void set_channel_group(GKeyFile *key_file, int vid, int pid, int channel_id, const char *time)
{
    char group[32];
    snprintf(group, sizeof group, "ch%d", channel_id);
    g_key_file_set_integer(key_file, group, "vid", vid);
    g_key_file_set_integer(key_file, group, "pid", pid);
    g_key_file_set_string(key_file, group, "time", time ? time : "");
}

// Moves a device to a channel: if it was in ch2 and is bound to 5, ch2 is removed and ch5 written,
// replacing any device there. Only the key file in memory changes; saving is a separate step.
void usb_util_key_file_bind_device(GKeyFile *key_file, int vid, int pid, int channel_id, const char *time)
{
    gchar **groups = g_key_file_get_groups(key_file, nullptr);
    for (gchar **g = groups; *g; g++) {
        // Removing groups during the walk is fine because groups is a separate copy of the names.
        if (group_holds(key_file, *g, vid, pid)) {
            g_key_file_remove_group(key_file, *g, nullptr);
        }
    }
    g_strfreev(groups);
    set_channel_group(key_file, vid, pid, channel_id, time);
}

static bool json_int_in(const cJSON *item, int low, int high, int *out)
{
    // The range is tested before the cast, since converting a double that does not fit an int is
    // undefined. The last comparison refuses fractions: 3.0 passes, 3.5 does not.
    if (!cJSON_IsNumber(item) || item->valuedouble < low || item->valuedouble > high ||
        item->valuedouble != static_cast<double>(static_cast<int>(item->valuedouble))) {
        return false;
    }
    *out = static_cast<int>(item->valuedouble);
    return true;
}

// Leaves at most one entry per channel and per device. False means the text is not a JSON array,
// and out is then empty; single bad entries are only counted in refused.
bool usb_util_parse_device_binds(const char *json, size_t len, UsbDeviceBindList *out)
{
    *out = UsbDeviceBindList{};
    cJSON *list = json != nullptr ? cJSON_ParseWithLength(json, len) : nullptr;
    if (!cJSON_IsArray(list)) {
        cJSON_Delete(list);
        return false;
    }
    // Pointers are collected so the list can be walked backwards. They point into the parsed tree,
    // which must therefore live until the loop is done.
    std::vector<const cJSON *> items;
    const cJSON *item;
    cJSON_ArrayForEach(item, list) {
        items.push_back(item);
    }
    /* Per channel id: the index in out->binds of its group, -1 before the
     * group is made; per device: the channel that holds it. */
    std::vector<int> group_of(kMaxDeviceBindChannel + 1, -1);
    std::unordered_map<uint32_t, int> channel_of;
    // Going from last to first, a device keeps the channel it holds, while a channel passes to the
    // entry visited later. With A on 2, B on 1, A on 1, A first takes 1, B displaces it, and A
    // then gets 2.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const cJSON *time = cJSON_GetObjectItem(*it, "time");
        UsbDeviceBind b{};
        if (!json_int_in(cJSON_GetObjectItem(*it, "vid"), 0, 0xffff, &b.vid) ||
            !json_int_in(cJSON_GetObjectItem(*it, "pid"), 0, 0xffff, &b.pid) ||
            !json_int_in(cJSON_GetObjectItem(*it, "ch"), 0, kMaxDeviceBindChannel, &b.ch) || !cJSON_IsString(time) ||
            strlen(time->valuestring) > kMaxDeviceBindTimeText) {
            out->refused++;
            continue;
        }
        // The range checks above limit both ids to 16 bits, so the key is unique: 0x12ab and
        // 0x0034 give 0x12ab0034.
        const uint32_t key = static_cast<uint32_t>(b.vid) << 16 | static_cast<uint32_t>(b.pid);
        if (channel_of.count(key) != 0) {
            continue;
        }
        b.time = time->valuestring;
        // A reference, so the assignment below also records the new group's index. The channel was
        // range-checked above, which keeps this access inside the table.
        int &slot = group_of[b.ch];
        if (slot < 0) {
            slot = static_cast<int>(out->binds.size());
            out->binds.push_back(std::move(b));
        } else {
            UsbDeviceBind &held = out->binds[slot];
            // The displaced device must be forgotten before held is overwritten, as its key is
            // built from the old ids. An earlier list entry can then place it on another channel.
            channel_of.erase(static_cast<uint32_t>(held.vid) << 16 | static_cast<uint32_t>(held.pid));
            held = std::move(b);
        }
        channel_of[key] = out->binds[slot].ch;
    }
    cJSON_Delete(list);
    return true;
}

// Writes only the listed channels; other groups in the key file stay as they are.
void usb_util_key_file_set_binds(GKeyFile *key_file, const std::vector<UsbDeviceBind> &binds)
{
    for (const UsbDeviceBind &b : binds) {
        set_channel_group(key_file, b.vid, b.pid, b.ch, b.time.c_str());
    }
}

gboolean usb_util_key_file_has_channel(GKeyFile *key_file, int channel_id)
{
    char group[32];
    snprintf(group, sizeof group, "ch%d", channel_id);
    return g_key_file_has_group(key_file, group);
}

// Returns the number from the first matching group, or -1 if no channel group holds the device.
int usb_util_key_file_find_channel(GKeyFile *key_file, int vid, int pid)
{
    gchar **groups = g_key_file_get_groups(key_file, nullptr);
    int channel = -1;
    for (gchar **g = groups; *g && channel < 0; g++) {
        if (strlen(*g) > 2 && strncmp(*g, "ch", 2) == 0 && group_holds(key_file, *g, vid, pid)) {
            char *end = nullptr;
            long id = strtol(*g + 2, &end, 10);
            // The whole rest of the name must be a non-negative number that fits an int: "ch7"
            // gives 7, while "ch7x" is passed over and the search goes on.
            if (end != *g + 2 && *end == '\0' && id >= 0 && id <= G_MAXINT) {
                channel = static_cast<int>(id);
            }
        }
    }
    g_strfreev(groups);
    return channel;
}
