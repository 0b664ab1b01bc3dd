/* The session's property table: every property with its type, range,
 * default and whether that default is applied at construction. Setting a
 * property only stores the value. */
#include "tavro-session-priv.h"

using tavro::PropDef;
using tavro::PropKind;

namespace {

constexpr gint64 I32 = G_MAXINT;
constexpr gint64 U32 = G_MAXUINT32;
constexpr gint64 I64 = G_MAXINT64;

const PropDef kProps[] = {
    {PROP_TAVRO_ADDRESS, "tavro-address", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_DESKTOP_ID, "desktop-id", PropKind::UInt, 0, U32, 0, NULL, true},
    {PROP_SESSION_ID, "session-id", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_DEVICE_CODE, "device-code", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_DEVICE_TYPE, "device-type", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_USER_ACCOUNT, "user-account", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_HOST, "host", PropKind::String, 0, 0, 0, "localhost", true},
    {PROP_PORT, "port", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_TLS_PORT, "tls-port", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_PASSWORD, "password", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_CA_FILE, "ca-file", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_CERT_FILE, "cert-file", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_KEY_FILE, "key-file", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_PROTOCOL, "protocol", PropKind::Int, 1, 2, 2, NULL, true},
    {PROP_CERT_SUBJECT, "cert-subject", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_ENABLE_USBREDIR, "enable-usbredir", PropKind::Bool, 0, 1, 1, NULL, true},
    {PROP_INHIBIT_KEYBOARD_GRAB, "inhibit-keyboard-grab", PropKind::Bool, 0, 1, 0, NULL, false},
    {PROP_COLOR_DEPTH, "color-depth", PropKind::Int, 0, 32, 0, NULL, false},
    {PROP_UUID, "uuid", PropKind::PointerReadOnly, 0, 0, 0, NULL, false},
    {PROP_NAME, "name", PropKind::StringReadOnly, 0, 0, 0, NULL, false},
    {PROP_USERNAME, "username", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_SSL_TIME, "ssl-time", PropKind::Int64, 0, I64, 0, NULL, true},
    {PROP_KAVET_ACCESS_TOKEN, "kavet-access-token", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_UDISK_REDIR_TYPE, "udisk-redir-type", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_USB_VIDEO_FRAMERATE, "usb-video-framerate", PropKind::Int, 1, I32, 2, NULL, false},
    {PROP_USB_VIDEO_TRANSFER, "usb-video-transfer", PropKind::Int, 1, I32, 2, NULL, false},
    {PROP_USB_VIDEO_QUALITY, "usb-video-quality", PropKind::Int, 1, I32, 60, NULL, false},
    {PROP_USB_ISO_COMPRESS, "usb-iso-compress", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_USB_SCSI_COMPRESS, "usb-scsi-compress", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_USB_REDIR_STRATEGY_SWITCH, "usb-redir-strategy-switch", PropKind::Bool, 0, 1, 1, NULL, false},
    {PROP_USB_VIDEO_FRAMERATE_ADJUST, "usb-video-framerate-adjust", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_USB_VIDEO_COMPRESSION_TYPE, "usb-video-compression-type", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_USB_VIDEO_MAX_WIDTH, "usb-video-max-width", PropKind::Int, 1, I32, 1920, NULL, false},
    {PROP_USB_DEVICE_RULE_TRANSFER, "usb-device-rule-transfer", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_CLIPBOARD_CONTROL, "clipboard-control", PropKind::Flags, 0, 0, 0, NULL, true, 0, 0, 0,
     tavro_session_clipboard_control_get_type},
    {PROP_ALLOWED_CHANNELS, "allowed-channels", PropKind::UInt, 0, U32, 0, NULL, true},
    {PROP_AVAILABLE_MEM, "available-mem", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_OS_NAME, "os-name", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_DEVICE_MODEL, "device-model", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_CPU_MODEL, "cpu-model", PropKind::String, 0, 0, 0, NULL, false},
    {PROP_DISABLE_CAMERA, "disable-camera", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_CAM_ADJUSTABLE, "cam-adjustable", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_VAPP_SESSION_UUID, "vapp-session-uuid", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_SERVER_VERSION, "server-version", PropKind::UInt, 1036000, U32, 1036000, NULL, true},
    {PROP_PTYPE, "ptype", PropKind::Int, 0, I32, 0, NULL, false},
    {PROP_DSTIP, "dstip", PropKind::String, 0, 0, 0, "localhost", true},
    {PROP_DSTPORT, "dstport", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_USR, "usr", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_PASS, "pass", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_BBENC_VERSION, "bbenc-version", PropKind::UInt, 1036000, U32, 1036000, NULL, true},
    {PROP_USER_NAME, "user-name", PropKind::String, 0, 0, 0, NULL, true},
    {PROP_USER_ID, "user-id", PropKind::Int64, 0, I64, 0, NULL, true},
    {PROP_ALLOW_RECORD, "allow-record", PropKind::Bool, 0, 1, 1, NULL, true},
    {PROP_ALLOW_PLAYBACK, "allow-playback", PropKind::Bool, 0, 1, 1, NULL, true},
    {PROP_ENABLE_USB_STRATEGY_CHANNEL, "enable-usb-strategy-channel", PropKind::Bool, 0, 1, 0, NULL, true},
    {PROP_USER_CUSTOM_INFO, "user-custom-info", PropKind::String, 0, 0, 0, NULL, true},
};

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    TavroSessionPrivate *priv = tavro_session_get_priv(TAVRO_SESSION(object));
    const PropDef *p = tavro::prop_find(kProps, G_N_ELEMENTS(kProps), id);
    if (!p) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    tavro::prop_store(*p, &priv->props[id], value);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    TavroSessionPrivate *priv = tavro_session_get_priv(TAVRO_SESSION(object));
    const PropDef *p = tavro::prop_find(kProps, G_N_ELEMENTS(kProps), id);
    if (!p) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    tavro::prop_load(*p, &priv->props[id], value);
}

} // namespace

GType tavro_session_clipboard_control_get_type(void)
{
    static gsize type = 0;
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
    if (g_once_init_enter(&type)) {
        GType t = g_flags_register_static(g_intern_static_string("TavroSessionClipboardControl"), values);
        g_once_init_leave(&type, t);
    }
    return type;
}

void tavro_session_install_properties(GObjectClass *klass)
{
    klass->set_property = set_property;
    klass->get_property = get_property;
    tavro::prop_install(klass, kProps, G_N_ELEMENTS(kProps));
}

void tavro_session_props_instance_init(TavroSessionPrivate *priv)
{
    /* Everything starts zeroed; only the camera width has a value of its
     * own before it is set. */
    priv->props[PROP_USB_VIDEO_MAX_WIDTH].number = 4096;
}

void tavro_session_props_free(TavroSessionPrivate *priv)
{
    tavro::prop_free_slots(priv->props, G_N_ELEMENTS(priv->props));
}
