/* The session's property table: every property with its type, range,
 * default and whether that default is applied at construction. Setting a
 * property only stores the value. */
#include "tavro-session-priv.h"

namespace {

// The kind picks the GParamSpec type in make_spec and the GValue accessor in set_property and
// get_property, so a new kind needs a case in all three switches. The _RO kinds are installed
// without the writable flag: GObject then refuses outside writes, and the value has to be stored
// in the private data directly.
enum Kind { STRING, STRING_RO, INT, UINT, INT64, BOOL, FLAGS, POINTER_RO };

// One row of kProps. GLib checks the default against the range when it builds a numeric spec, so
// def must lie within min and max or no spec is created.
struct Prop {
    // Also the index of the value in the session's storage, so it must stay below PROP_LAST.
    guint id;
    const char *name;
    Kind kind;
    // Used by the INT, UINT and INT64 rows only. Booleans need no range, and flags are limited by
    // the values registered for their type. As 64-bit fields they hold the full unsigned 32-bit
    // range without a sign problem.
    gint64 min, max;
    gint64 def;            /* numbers, booleans, flags */
    const char *sdef;      /* strings */
    // When true, GObject calls set_property with the default while the object is built, unless the
    // creator passed a value: "host" thus starts as "localhost". When false, the default is only
    // what the spec reports; the slot keeps what instance init left there. GLib accepts the
    // construct flag only on writable properties, so it must stay false for the _RO kinds.
    bool construct;        /* default applied at construction */
    const char *blurb;
};

constexpr gint64 I32 = G_MAXINT;
// Held in 64 bits, 4294967295 stays positive; make_spec casts it back to guint.
constexpr gint64 U32 = G_MAXUINT32;
constexpr gint64 I64 = G_MAXINT64;

// Adding a property takes an id in the enum and a row here; installation and both accessors then
// pick it up from the table. Limits are enforced by GObject before set_property runs: a
// "color-depth" of 40 is outside 0 to 32, so it is refused with a warning and the old value stays.
const Prop kProps[] = {
    {PROP_TAVRO_ADDRESS, "tavro-address", STRING, 0, 0, 0, NULL, true, "address handed to the transports"},
    {PROP_DESKTOP_ID, "desktop-id", UINT, 0, U32, 0, NULL, true, "desktop identifier"},
    {PROP_SESSION_ID, "session-id", STRING, 0, 0, 0, NULL, true, "session identifier"},
    {PROP_DEVICE_CODE, "device-code", STRING, 0, 0, 0, NULL, true, "device code"},
    {PROP_DEVICE_TYPE, "device-type", STRING, 0, 0, 0, NULL, true, "device type"},
    {PROP_USER_ACCOUNT, "user-account", STRING, 0, 0, 0, NULL, true, "user account"},
    {PROP_HOST, "host", STRING, 0, 0, 0, "localhost", true, "remote host"},
    {PROP_PORT, "port", STRING, 0, 0, 0, NULL, false, "plain TCP port"},
    {PROP_TLS_PORT, "tls-port", STRING, 0, 0, 0, NULL, false, "TLS port"},
    {PROP_PASSWORD, "password", STRING, 0, 0, 0, NULL, false, "ticket password"},
    {PROP_CA_FILE, "ca-file", STRING, 0, 0, 0, NULL, false, "CA certificates"},
    {PROP_CERT_FILE, "cert-file", STRING, 0, 0, 0, NULL, false, "client certificate"},
    {PROP_KEY_FILE, "key-file", STRING, 0, 0, 0, NULL, false, "client key"},
    {PROP_PROTOCOL, "protocol", INT, 1, 2, 2, NULL, true, "protocol major version"},
    {PROP_CERT_SUBJECT, "cert-subject", STRING, 0, 0, 0, NULL, false, "certificate subject"},
    {PROP_ENABLE_USBREDIR, "enable-usbredir", BOOL, 0, 1, 1, NULL, true, "USB redirection allowed"},
    {PROP_INHIBIT_KEYBOARD_GRAB, "inhibit-keyboard-grab", BOOL, 0, 1, 0, NULL, false, "no keyboard grab"},
    {PROP_COLOR_DEPTH, "color-depth", INT, 0, 32, 0, NULL, false, "display colour depth"},
    {PROP_UUID, "uuid", POINTER_RO, 0, 0, 0, NULL, false, "server uuid"},
    {PROP_NAME, "name", STRING_RO, 0, 0, 0, NULL, false, "server name"},
    {PROP_USERNAME, "username", STRING, 0, 0, 0, NULL, false, "SASL user name"},
    {PROP_SSL_TIME, "ssl-time", INT64, 0, I64, 0, NULL, true, "server time for the certificate check"},
    {PROP_KAVET_ACCESS_TOKEN, "kavet-access-token", STRING, 0, 0, 0, NULL, true, "access token"},
    {PROP_UDISK_REDIR_TYPE, "udisk-redir-type", INT, 0, I32, 0, NULL, false, "USB disk redirection type"},
    {PROP_USB_VIDEO_FRAMERATE, "usb-video-framerate", INT, 1, I32, 2, NULL, false, "USB camera frame rate"},
    {PROP_USB_VIDEO_TRANSFER, "usb-video-transfer", INT, 1, I32, 2, NULL, false, "USB camera transfer mode"},
    {PROP_USB_VIDEO_QUALITY, "usb-video-quality", INT, 1, I32, 60, NULL, false, "USB camera quality"},
    {PROP_USB_ISO_COMPRESS, "usb-iso-compress", INT, 0, I32, 0, NULL, false, "isochronous compression"},
    {PROP_USB_SCSI_COMPRESS, "usb-scsi-compress", STRING, 0, 0, 0, NULL, true, "mass-storage compression"},
    {PROP_USB_REDIR_STRATEGY_SWITCH, "usb-redir-strategy-switch", BOOL, 0, 1, 1, NULL, false,
     "USB redirect strategy switch"},
    {PROP_USB_VIDEO_FRAMERATE_ADJUST, "usb-video-framerate-adjust", STRING, 0, 0, 0, NULL, true,
     "camera frame-rate adjustment list"},
    {PROP_USB_VIDEO_COMPRESSION_TYPE, "usb-video-compression-type", STRING, 0, 0, 0, NULL, true,
     "camera compression"},
    {PROP_USB_VIDEO_MAX_WIDTH, "usb-video-max-width", INT, 1, I32, 1920, NULL, false, "largest camera width"},
    {PROP_USB_DEVICE_RULE_TRANSFER, "usb-device-rule-transfer", INT, 0, I32, 0, NULL, false,
     "device-rule transfer mode"},
    {PROP_CLIPBOARD_CONTROL, "clipboard-control", FLAGS, 0, 0, 0, NULL, true, "forbidden clipboard directions"},
    {PROP_ALLOWED_CHANNELS, "allowed-channels", UINT, 0, U32, 0, NULL, true, "channel types that may be created"},
    {PROP_AVAILABLE_MEM, "available-mem", INT, 0, I32, 0, NULL, false, "client available memory"},
    {PROP_OS_NAME, "os-name", STRING, 0, 0, 0, NULL, false, "client operating system"},
    {PROP_DEVICE_MODEL, "device-model", STRING, 0, 0, 0, NULL, false, "client device model"},
    {PROP_CPU_MODEL, "cpu-model", STRING, 0, 0, 0, NULL, false, "client CPU model"},
    {PROP_DISABLE_CAMERA, "disable-camera", INT, 0, I32, 0, NULL, false, "camera use disabled"},
    {PROP_CAM_ADJUSTABLE, "cam-adjustable", INT, 0, I32, 0, NULL, false, "camera settings adjustable"},
    {PROP_VAPP_SESSION_UUID, "vapp-session-uuid", STRING, 0, 0, 0, NULL, true, "virtual-app session uuid"},
    {PROP_SERVER_VERSION, "server-version", UINT, 1036000, U32, 1036000, NULL, true, "server version"},
    {PROP_PTYPE, "ptype", INT, 0, I32, 0, NULL, false, "proxy type"},
    {PROP_DSTIP, "dstip", STRING, 0, 0, 0, "localhost", true, "proxy host"},
    {PROP_DSTPORT, "dstport", STRING, 0, 0, 0, NULL, true, "proxy port"},
    {PROP_USR, "usr", STRING, 0, 0, 0, NULL, true, "proxy user"},
    {PROP_PASS, "pass", STRING, 0, 0, 0, NULL, true, "proxy password"},
    {PROP_BBENC_VERSION, "bbenc-version", UINT, 1036000, U32, 1036000, NULL, true, "block codec version"},
    {PROP_USER_NAME, "user-name", STRING, 0, 0, 0, NULL, true, "user name"},
    {PROP_USER_ID, "user-id", INT64, 0, I64, 0, NULL, true, "user id"},
    {PROP_ALLOW_RECORD, "allow-record", BOOL, 0, 1, 1, NULL, true, "recording allowed"},
    {PROP_ALLOW_PLAYBACK, "allow-playback", BOOL, 0, 1, 1, NULL, true, "playback allowed"},
    {PROP_ENABLE_USB_STRATEGY_CHANNEL, "enable-usb-strategy-channel", BOOL, 0, 1, 0, NULL, true,
     "server lists a usbredir channel"},
    {PROP_USER_CUSTOM_INFO, "user-custom-info", STRING, 0, 0, 0, NULL, true, "user custom information"},
};

// Scans the table, since ids have gaps and cannot serve as row numbers: PROP_PROTOCOL has id 17
// but sits at index 13. The result points into the static table and must not be freed.
const Prop *find_prop(guint id)
{
    for (const auto &p : kProps)
        if (p.id == id)
            return &p;
    // Both accessors turn this into GObject's invalid-property warning and leave the session and
    // the GValue untouched.
    return nullptr;
}

// Builds the spec for one row; the property name doubles as its nickname. The returned spec is
// handed straight to g_object_class_install_property, which takes it over.
GParamSpec *make_spec(const Prop &p)
{
    // Static strings tell GLib to keep the pointers instead of copying them, which holds because
    // the names and blurbs are literals that last as long as the program. A row built from
    // temporary text would break this.
    int flags = G_PARAM_STATIC_STRINGS | G_PARAM_READABLE;
    if (p.kind != STRING_RO && p.kind != POINTER_RO)
        flags |= G_PARAM_WRITABLE;
    if (p.construct)
        flags |= G_PARAM_CONSTRUCT;
    GParamFlags f = static_cast<GParamFlags>(flags);
    switch (p.kind) {
    case STRING:
    case STRING_RO:
        return g_param_spec_string(p.name, p.name, p.blurb, p.sdef, f);
    case INT:
        return g_param_spec_int(p.name, p.name, p.blurb, static_cast<gint>(p.min), static_cast<gint>(p.max),
                                static_cast<gint>(p.def), f);
    case UINT:
        return g_param_spec_uint(p.name, p.name, p.blurb, static_cast<guint>(p.min), static_cast<guint>(p.max),
                                 static_cast<guint>(p.def), f);
    case INT64:
        return g_param_spec_int64(p.name, p.name, p.blurb, p.min, p.max, p.def, f);
    case BOOL:
        return g_param_spec_boolean(p.name, p.name, p.blurb, p.def != 0, f);
    case FLAGS:
        return g_param_spec_flags(p.name, p.name, p.blurb, TAVRO_TYPE_SESSION_CLIPBOARD_CONTROL,
                                  static_cast<guint>(p.def), f);
    case POINTER_RO:
        return g_param_spec_pointer(p.name, p.name, p.blurb, f);
    }
    // Reached only for a value outside the enum, since each kind returns above.
    return nullptr;
}

// Stores a value that GObject has already converted to the spec's type and checked against its
// range. It takes no lock, so the rule on who may write the properties, and when, is what keeps
// readers on other threads correct.
void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    TavroSessionPrivate *priv = tavro_session_get_priv(TAVRO_SESSION(object));
    const Prop *p = find_prop(id);
    if (!p) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    switch (p->kind) {
    case STRING:
    case STRING_RO:
        // The old string is freed here, so a pointer borrowed earlier from this slot dangles after
        // the property is set again. A NULL value is allowed: g_free ignores an empty slot and the
        // duplicate of NULL is NULL, which clears the property.
        g_free(priv->strings[id]);
        priv->strings[id] = g_value_dup_string(value);
        break;
    case INT:
        priv->numbers[id] = g_value_get_int(value);
        break;
    case UINT:
        priv->numbers[id] = g_value_get_uint(value);
        break;
    case INT64:
        priv->numbers[id] = g_value_get_int64(value);
        break;
    case BOOL:
        // Normalised to 0 or 1, so that code reading the slot directly can compare it with 1.
        priv->numbers[id] = g_value_get_boolean(value) ? 1 : 0;
        break;
    case FLAGS:
        priv->numbers[id] = g_value_get_flags(value);
        break;
    // The uuid bytes are not written through the property system.
    case POINTER_RO:
        break;
    }
}

// Reads the slot back through the accessor that matches the row's kind, as GLib requires the
// GValue to hold that type.
void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroSessionPrivate *priv = tavro_session_get_priv(TAVRO_SESSION(object));
    const Prop *p = find_prop(id);
    if (!p) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    switch (p->kind) {
    case STRING:
    case STRING_RO:
        // The GValue receives its own copy, so the caller's string survives a later change of the
        // property.
        g_value_set_string(value, priv->strings[id]);
        break;
    case INT:
        g_value_set_int(value, static_cast<gint>(priv->numbers[id]));
        break;
    case UINT:
        g_value_set_uint(value, static_cast<guint>(priv->numbers[id]));
        break;
    case INT64:
        g_value_set_int64(value, priv->numbers[id]);
        break;
    case BOOL:
        g_value_set_boolean(value, priv->numbers[id] != 0);
        break;
    case FLAGS:
        g_value_set_flags(value, static_cast<guint>(priv->numbers[id]));
        break;
    case POINTER_RO:
        // Hands out the session's own 16-byte array and not a copy: the caller must not free it or
        // use it after the session is gone. NULL means that no uuid has been set yet.
        g_value_set_pointer(value, priv->uuid_set ? priv->uuid : NULL);
        break;
    }
}

} // namespace

// Registers the flags type on first use and returns the same id afterwards.
GType tavro_session_clipboard_control_get_type(void)
{
    static gsize type = 0;
    // GLib keeps a pointer to this array, so it has to be static, and it finds the end by the
    // all-zero entry.
    static const GFlagsValue values[] = {
        {TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_TEXT,
         "TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_TEXT", "client-to-guest-text"},
        {TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_IMAGE,
         "TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST_IMAGE", "client-to-guest-image"},
        {TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST, "TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_CLIENT_TO_GUEST",
         "client-to-guest"},
        {TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET_TEXT,
         "TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET_TEXT", "guest-to-clinet-text"},
        {TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET_IMAGE,
         "TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET_IMAGE", "guest-to-clinet-image"},
        {TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET, "TAVRO_SESSION_CLIPBOARD_CONTROL_FORBID_GUEST_TO_CLINET",
         "guest-to-clinet"},
        {0, NULL, NULL},
    };
    // While type is 0, one thread enters and registers; others arriving meanwhile wait until
    // g_once_init_leave publishes the id. Without this, two threads could register the same name
    // twice.
    if (g_once_init_enter(&type)) {
        GType t = g_flags_register_static(g_intern_static_string("TavroSessionClipboardControl"), values);
        g_once_init_leave(&type, t);
    }
    return type;
}

void tavro_session_install_properties(GObjectClass *klass)
{
    // The accessors go in first because GObject refuses to install a readable or writable property
    // on a class that lacks the matching one.
    klass->set_property = set_property;
    klass->get_property = get_property;
    for (const auto &p : kProps)
        g_object_class_install_property(klass, p.id, make_spec(p));
}

// Runs before GObject applies the construct defaults, so a value set here lasts only for a
// property without the construct flag. The camera width is one: it reads 4096 until someone sets
// it, while its spec reports 1920.
void tavro_session_props_instance_init(TavroSessionPrivate *priv)
{
    /* Everything starts zeroed; only the camera width has a value of its
     * own before it is set. */
    priv->numbers[PROP_USB_VIDEO_MAX_WIDTH] = 4096;
}

void tavro_session_props_free(TavroSessionPrivate *priv)
{
    // Each slot is reset to NULL as it is freed, and empty slots are skipped, so a repeated call
    // does no harm.
    for (char *&s : priv->strings)
        g_clear_pointer(&s, g_free);
}
