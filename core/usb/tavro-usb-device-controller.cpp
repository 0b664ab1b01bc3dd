/* The USB device controller: object, construction, event thread, switches
 * (tavro-usb-device-controller.h). Intake, policy, channel assignment and
 * bindings are in tavro-usb-controller-*.cpp. */
#include "tavro-usb-controller-priv.h"

#include <stdarg.h>

#include "tavro-log.h"
#include "tavro-session.h"
#include "tavro-usb-kinds-priv.h"
#include "tavro-usbredir-channel.h"
#include "tavro-usbredir-quirks.h"

// Provides the controller object: its GObject type, the thread that pumps USB events, setup and
// teardown, and the functions that tie one controller to a session.
// tavro_usb_device_controller_get creates it and runs the setup that can fail: backend, hotplug
// callback, event thread, then the session's channels. Hotplug events and channels are handed on
// to the add, remove and channel functions. Teardown stops and joins the event thread before the
// private state is deleted. The switches are atomics, while filters, texts and strategy sit under
// filter_lock.
enum {
    PROP_0,
    PROP_SESSION,
    PROP_AUTO_CONNECT,
    PROP_AUTO_CONNECT_FILTER,
    PROP_REDIRECT_ON_CONNECT,
    PROP_EXTRA_DEVICE_RULE,
    PROP_DATA_PATH,
    PROP_PRODUCT_NAME,
    PROP_FREE_CHANNELS,
};

guint controller_signals[SIG_LAST];

static void initable_iface_init(GInitableIface *iface);

// G_ADD_PRIVATE looks for a type of exactly this name. It holds just a pointer, because GObject
// supplies zeroed memory and does not run the C++ constructors that the mutexes and containers
// need.
typedef ControllerPrivHolder TavroUsbDeviceControllerPrivate;

// GInitable is implemented because USB setup can fail, and it gives construction a way to report
// an error.
G_DEFINE_TYPE_WITH_CODE(TavroUsbDeviceController, tavro_usb_device_controller, G_TYPE_OBJECT,
                        G_ADD_PRIVATE(TavroUsbDeviceController)
                            G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, initable_iface_init))

ControllerPriv *controller_priv(TavroUsbDeviceController *self)
{
    return static_cast<TavroUsbDeviceControllerPrivate *>(tavro_usb_device_controller_get_instance_private(self))->p;
}

// Shared by all controllers of the process, since tavro_usb_log has no controller to ask.
static std::atomic<int> usb_debug_switch{0};

// Formats once into a fixed buffer, so text beyond 4095 bytes is cut. Level 1 goes to g_info when
// the debug switch is on and to g_debug otherwise; levels outside 1 to 4 are dropped.
void tavro_usb_log(int level, const char *format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    g_vsnprintf(text, sizeof text, format, args);
    va_end(args);
    switch (level) {
    case 1:
        if (usb_debug_switch.load() != 0) {
            g_info("%s", text);
        } else {
            g_debug("%s", text);
        }
        break;
    case 2:
        g_info("%s", text);
        break;
    case 3:
        g_warning("%s", text);
        break;
    case 4:
        g_warning("[ERROR] %s", text);
        break;
    default:
        break;
    }
}

/* ---- filters ------------------------------------------------------------ */

bool ParsedFilter::set(const char *value, const char *name, bool allow_null)
{
    // Where NULL is allowed it means no filter, which has_text keeps apart from a filter with an
    // empty text.
    if (value == nullptr && allow_null) {
        free(rules);
        rules = nullptr;
        count = 0;
        text.clear();
        has_text = false;
        return true;
    }
    // The text is parsed into locals and the old rules are freed once that has worked, so a bad
    // filter leaves the current one in force. No lock is taken here; the caller must hold
    // filter_lock.
    usbredirfilter_rule *parsed = nullptr;
    int n = 0;
    int rc = usbredirfilter_string_to_rules(value != nullptr ? value : "", ",", "|", &parsed, &n);
    if (rc != 0) {
        if (rc == -12) {
            tavro_usb_log(4, "[usb-redir]Failed to allocate memory for %s", name);
        }
        tavro_usb_log(3, "[usb-redir] Error parsing %s string, keeping old filter", name);
        return false;
    }
    free(rules);
    rules = parsed;
    count = n;
    text = value;
    has_text = true;
    tavro_usb_log(2, "[usb-redir]%s filter set to %s", name, value);
    return true;
}

/* ---- event thread ------------------------------------------------------- */

static gpointer event_thread(gpointer data)
{
    auto *self = TAVRO_USB_DEVICE_CONTROLLER(data);
    ControllerPriv *p = controller_priv(self);
    // The flag is read between calls into the backend, so clearing it has no effect until
    // handle_events returns; that is why stopping also calls interrupt. An interrupted call goes
    // back to the flag, while another error ends the thread and leaves event_listeners as it was.
    while (p->event_thread_run.load() != 0) {
        int rc = p->backend->handle_events();
        if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
            g_warning("[usb-redir]Error handling USB events: %s [%i]", usb_util_error_text(rc), rc);
            break;
        }
    }
    return nullptr;
}

// Counts the users of the event thread and starts one on the step from 0 to 1; a second call
// raises the count to 2 and returns.
void tavro_usb_device_controller_start_event_listening(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->event_lock);
    if (++p->event_listeners != 1) {
        return;
    }
    // Stopping does not wait for the thread, so an earlier one may still be finishing. It must be
    // joined before the flag goes back to 1, or it could see the new value and run on beside the
    // new thread.
    if (p->event_thread != nullptr) {
        g_thread_join(p->event_thread);
        p->event_thread = nullptr;
    }
    p->event_thread_run.store(1);
    // The thread gets self without a reference, so dispose has to join it before the object goes
    // away.
    p->event_thread = g_thread_new("usb_ev_thread", event_thread, self);
}

// Asks the thread to end when the last listener leaves; the join is left to the next start or to
// dispose. Each call has to pair with a start, and one too many is refused so that the count
// cannot fall below zero.
void tavro_usb_device_controller_stop_event_listening(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->event_lock);
    if (p->event_listeners <= 0) {
        g_warning("%s: assertion 'priv->event_listeners > 0' failed", G_STRFUNC);
        return;
    }
    if (--p->event_listeners == 0) {
        // The flag is cleared before the interrupt: the other way round, the thread could wake,
        // still read 1 and block again.
        p->event_thread_run.store(0);
        p->backend->interrupt();
    }
}

guint64 controller_scaled_ms(int ms)
{
    const double value = ms * tavro_session_time_scale();
    // At a scale of 0.25, 100 ms becomes 25, 10 ms becomes 2 because the fraction is cut off, and
    // 1 ms is raised from 0.25 to 1.
    return value < 1 ? 1 : static_cast<guint64>(value);
}

/* ---- construction ------------------------------------------------------- */

static void hotplug_cb(void *data, TavroUsbHotplugEvent event, TavroUsbDevice *device)
{
    // Keeps the controller alive while the event is handled, in case another holder drops its
    // reference meanwhile.
    auto *self = TAVRO_USB_DEVICE_CONTROLLER(g_object_ref(data));
    if (device != nullptr) {
        if (event == TAVRO_USB_HOTPLUG_ARRIVED) {
            tavro_usb_device_controller_add_dev(self, device);
        } else {
            // Removal goes by bus and address, so the device object in the event need not be the
            // one in the controller's list.
            tavro_usb_device_controller_remove_dev(self, tavro_usb_device_get_busnum(device),
                                                   tavro_usb_device_get_devaddr(device));
        }
        // Drops the reference that came with the event, on arrival and removal alike; code that
        // keeps the device needs a reference of its own.
        tavro_usb_device_unref(device);
    }
    g_object_unref(self);
}

// Runs after the construct properties are set, so the session is already known. After a failure
// dispose meets a half-built object: hotplug_registered is still false and no event thread exists,
// so it skips those steps.
static gboolean initable_init(GInitable *initable, GCancellable *, GError **error)
{
    auto *self = TAVRO_USB_DEVICE_CONTROLLER(initable);
    ControllerPriv *p = controller_priv(self);
    tavro_usb_log(2, "[usb-redir]%s >>", "tavro_usb_device_controller_initable_init");
    p->pending_channel_checks.store(0);
    p->strategy = {2, 2, 2, 2};
    usbredirhost_init_quirks();
    tavro_usb_log(2, "[usb-redir]Custom rule list initialzed");

    int code = 0;
    p->backend = tavro_usb_backend_new(&code);
    if (!p->backend) {
        g_set_error(error, TAVRO_CLIENT_ERROR, 0, "Error initializing USB support: %s [%i]",
                    usb_util_error_text(code), code);
        tavro_usb_log(3, "[usb-redir] %s", (*error)->message);
        return FALSE;
    }
    code = p->backend->register_hotplug(hotplug_cb, self);
    if (code != 0) {
        g_set_error(error, TAVRO_CLIENT_ERROR, 0, "Error initializing USB hotplug support: %s [%i]",
                    usb_util_error_text(code), code);
        tavro_usb_log(3, "[usb-redir] %s", (*error)->message);
        return FALSE;
    }
    p->hotplug_registered = true;
    // This start is paired with the stop in dispose.
    tavro_usb_device_controller_start_event_listening(self);

    if (p->session != nullptr) {
        // Connected before the existing channels are walked, so one created between the two steps
        // is not missed. g_signal_connect_object ties the handler to the controller's life, so the
        // session does not call into a dead object.
        g_signal_connect_object(p->session, "tavro-channel-new", G_CALLBACK(tavro_usb_device_controller_channel_new),
                                self, G_CONNECT_AFTER);
        GQueue *ready = tavro_session_get_ready_channels(p->session);
        for (GList *l = ready != nullptr ? ready->head : nullptr; l != nullptr; l = l->next) {
            tavro_usb_device_controller_channel_new(p->session, TAVRO_CHANNEL(l->data), self);
        }
        if (ready != nullptr) {
            g_queue_free(ready);
        }
    }
    tavro_usb_log(2, "[usb-redir]%s return TRUE", "tavro_usb_device_controller_initable_init");
    return TRUE;
}

static void initable_iface_init(GInitableIface *iface)
{
    iface->init = initable_init;
}

// GObject may call dispose more than once. The hotplug flag and the thread pointer are cleared on
// the first pass, so a second one skips the stopping and joining.
static void controller_dispose(GObject *object)
{
    auto *self = TAVRO_USB_DEVICE_CONTROLLER(object);
    ControllerPriv *p = controller_priv(self);
    if (p->hotplug_registered) {
        tavro_usb_device_controller_stop_event_listening(self);
        // The stop clears the flag when the count reaches zero, so a value still set means that
        // other listeners have not stopped. It is cleared regardless, because the thread must not
        // outlive the object.
        if (p->event_thread_run.exchange(0) != 0) {
            g_warning("[usb-redir]event thread still running at dispose");
        }
        p->backend->deregister_hotplug();
        p->backend->interrupt();
        p->hotplug_registered = false;
    }
    // The pointer is taken under event_lock but joined after its release; otherwise an event
    // thread waiting for that lock in start or stop would deadlock with the join.
    GThread *thread;
    {
        std::lock_guard<std::mutex> hold(p->event_lock);
        thread = p->event_thread;
        p->event_thread = nullptr;
        p->event_listeners = 0;
    }
    if (thread != nullptr) {
        p->event_thread_run.store(0);
        if (p->backend) {
            p->backend->interrupt();
        }
        g_thread_join(thread);
    }
    // Comes after the join, when the event thread can no longer add work.
    controller_cancel_timers(self);
    usb_kinds_dispose(self);
    G_OBJECT_CLASS(tavro_usb_device_controller_parent_class)->dispose(object);
}

static void controller_finalize(GObject *object)
{
    ControllerPriv *p = controller_priv(TAVRO_USB_DEVICE_CONTROLLER(object));
    // The destructor body drops the device references first; the members, the backend among them,
    // are destroyed after it.
    delete p;
    G_OBJECT_CLASS(tavro_usb_device_controller_parent_class)->finalize(object);
}

static void tavro_usb_device_controller_init(TavroUsbDeviceController *self)
{
    // Instance initialisation comes before the construct properties, so set_property finds a valid
    // pointer.
    auto *p = new ControllerPriv;
    static_cast<TavroUsbDeviceControllerPrivate *>(tavro_usb_device_controller_get_instance_private(self))->p = p;
    tavro_usb_log(1, "[usb-redir]%s >>", "tavro_usb_device_controller_init");
    tavro_usb_log(1, "[usb-redir]%s return TRUE", "tavro_usb_device_controller_init");
}

static void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
    auto *self = TAVRO_USB_DEVICE_CONTROLLER(object);
    ControllerPriv *p = controller_priv(self);
    switch (id) {
    case PROP_SESSION:
        // Kept without a reference: the session holds the controller through its object data, and
        // a reference back would form a cycle that keeps both alive.
        p->session = static_cast<TavroSession *>(g_value_get_object(value));
        break;
    case PROP_AUTO_CONNECT:
        p->auto_connect.store(g_value_get_boolean(value) ? 1 : 0);
        tavro_usb_log(2, "[usb-redir] device manager set_property, SET priv->auto_connect = %d",
                      p->auto_connect.load());
        break;
    case PROP_AUTO_CONNECT_FILTER: {
        std::lock_guard<std::mutex> hold(p->filter_lock);
        p->auto_connect_filter.set(g_value_get_string(value), "auto-connect-filter", false);
        break;
    }
    case PROP_REDIRECT_ON_CONNECT: {
        std::lock_guard<std::mutex> hold(p->filter_lock);
        p->redirect_on_connect.set(g_value_get_string(value), "redirect-on-connect", true);
        break;
    }
    case PROP_EXTRA_DEVICE_RULE:
    case PROP_DATA_PATH:
    case PROP_PRODUCT_NAME: {
        std::lock_guard<std::mutex> hold(p->filter_lock);
        // The three texts share one path. NULL is stored as an empty string, and get_property
        // turns an empty string back into NULL.
        std::string *field = id == PROP_EXTRA_DEVICE_RULE ? &p->extra_device_rule
                             : id == PROP_DATA_PATH       ? &p->data_path
                                                          : &p->product_name;
        const char *text = g_value_get_string(value);
        *field = text != nullptr ? text : "";
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
    auto *self = TAVRO_USB_DEVICE_CONTROLLER(object);
    ControllerPriv *p = controller_priv(self);
    // Held for all properties, free-channels included, so controller_free_channels must not take
    // filter_lock itself: the mutex is not recursive. g_value_set_string copies, so the texts need
    // not outlive the lock.
    std::lock_guard<std::mutex> hold(p->filter_lock);
    switch (id) {
    case PROP_SESSION:
        g_value_set_object(value, p->session);
        break;
    case PROP_AUTO_CONNECT:
        g_value_set_boolean(value, p->auto_connect.load() != 0);
        break;
    case PROP_AUTO_CONNECT_FILTER:
        g_value_set_string(value, p->auto_connect_filter.has_text ? p->auto_connect_filter.text.c_str() : nullptr);
        break;
    case PROP_REDIRECT_ON_CONNECT:
        g_value_set_string(value, p->redirect_on_connect.has_text ? p->redirect_on_connect.text.c_str() : nullptr);
        break;
    case PROP_EXTRA_DEVICE_RULE:
        g_value_set_string(value, p->extra_device_rule.empty() ? nullptr : p->extra_device_rule.c_str());
        break;
    case PROP_DATA_PATH:
        g_value_set_string(value, p->data_path.empty() ? nullptr : p->data_path.c_str());
        break;
    case PROP_PRODUCT_NAME:
        g_value_set_string(value, p->product_name.empty() ? nullptr : p->product_name.c_str());
        break;
    case PROP_FREE_CHANNELS:
        g_value_set_int(value, controller_free_channels(self));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void tavro_usb_device_controller_class_init(TavroUsbDeviceControllerClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    object_class->dispose = controller_dispose;
    object_class->finalize = controller_finalize;
    object_class->set_property = set_property;
    object_class->get_property = get_property;

    const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
    // Construct properties are set at creation even when the caller names none, which is how the
    // default auto-connect filter gets parsed. auto-connect and redirect-on-connect lack the flag
    // and start from the initial values in ControllerPriv.
    const auto rwc = static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT);
    g_object_class_install_property(
        object_class, PROP_SESSION,
        g_param_spec_object("session", "Session", "TavroSession", TAVRO_TYPE_SESSION,
                            static_cast<GParamFlags>(rw | G_PARAM_CONSTRUCT_ONLY)));
    g_object_class_install_property(object_class, PROP_AUTO_CONNECT,
                                    g_param_spec_boolean("auto-connect", "Auto Connect",
                                                         "Auto connect plugged in USB devices", FALSE, rw));
    // The default holds two rules of class, vendor, product, version and allow, where -1 matches
    // anything and the first match decides. Class 3 (HID) meets the first rule and is blocked by
    // its 0; class 8 falls through to the second and is allowed by its 1.
    g_object_class_install_property(
        object_class, PROP_AUTO_CONNECT_FILTER,
        g_param_spec_string("auto-connect-filter", "Auto Connect Filter ",
                            "Filter determining which USB devices to auto connect",
                            "0x03,-1,-1,-1,0|-1,-1,-1,-1,1", rwc));
    g_object_class_install_property(
        object_class, PROP_REDIRECT_ON_CONNECT,
        g_param_spec_string("redirect-on-connect", "Redirect on connect",
                            "Filter selecting USB devices to redirect on connect", NULL, rw));
    g_object_class_install_property(
        object_class, PROP_EXTRA_DEVICE_RULE,
        g_param_spec_string("extra-device-rule", "extra device rule", "extra device rule", NULL, rwc));
    g_object_class_install_property(object_class, PROP_DATA_PATH,
                                    g_param_spec_string("data-path", "data path", "data path", NULL, rwc));
    g_object_class_install_property(object_class, PROP_PRODUCT_NAME,
                                    g_param_spec_string("product-name", "product name", "product name", NULL, rwc));
    g_object_class_install_property(
        object_class, PROP_FREE_CHANNELS,
        g_param_spec_int("free-channels", "Free channels",
                         "The number of available channels for redirecting USB devices", 0, G_MAXINT, 0,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

    GType type = G_TYPE_FROM_CLASS(klass);
    GType device = tavro_usb_device_get_type();
    const auto first = G_SIGNAL_RUN_FIRST;
    // The first four signals have a handler slot in the class structure that a subclass can fill;
    // those further down pass offset 0 and have none.
    controller_signals[SIG_DEVICE_ADDED] =
        g_signal_new("device-added", type, first, G_STRUCT_OFFSET(TavroUsbDeviceControllerClass, device_added),
                     NULL, NULL, NULL, G_TYPE_NONE, 1, device);
    controller_signals[SIG_DEVICE_REMOVED] =
        g_signal_new("device-removed", type, first, G_STRUCT_OFFSET(TavroUsbDeviceControllerClass, device_removed),
                     NULL, NULL, NULL, G_TYPE_NONE, 1, device);
    controller_signals[SIG_AUTO_CONNECT_FAILED] = g_signal_new(
        "auto-connect-failed", type, first, G_STRUCT_OFFSET(TavroUsbDeviceControllerClass, auto_connect_failed),
        NULL, NULL, NULL, G_TYPE_NONE, 2, device, G_TYPE_ERROR);
    controller_signals[SIG_DEVICE_ERROR] =
        g_signal_new("device-error", type, first, G_STRUCT_OFFSET(TavroUsbDeviceControllerClass, device_error),
                     NULL, NULL, NULL, G_TYPE_NONE, 2, device, G_TYPE_ERROR);
    // A new SIG_ value needs an entry here or its own g_signal_new call, since a slot left at 0 is
    // no valid signal id. G_TYPE_POINTER arguments travel as bare addresses, so the data must stay
    // valid until the emission is over.
    struct {
        int id;
        const char *name;
        GType param;
    } simple[] = {
        {SIG_CHANGE_TO_MOUSE_SERVER_MODE, "change-to-mouse-server-mode", device},
        {SIG_MOUSE_GRAB_LOCK, "mouse-motion-grab-lock", device},
        {SIG_MOUSE_GRAB_UNLOCK, "mouse-motion-grab-unlock", device},
        {SIG_CONNECTION_CHANGED, "device-connection-changed", device},
        {SIG_CP_CONNECTION_CHANGED, "cp-usb-connection-changed", device},
        {SIG_ENABLE_VIRBUSPORT, "usb-enable-virbusport", G_TYPE_POINTER},
        {SIG_PRINTER_USB_TO_NET, "printer-usb-to-net", G_TYPE_POINTER},
        {SIG_NOTIFY_SAMBA_MONITOR, "notify-samba-monitor", G_TYPE_POINTER},
        {SIG_QUERY_DEVICETYPE, "query-devicetype", device},
        {SIG_DEVICE_INFO_UPLOAD, "device-info-upload", device},
        {SIG_CAN_SEND_CAMERA_INFO, "notify-can-send-camera-info", device},
        {SIG_PRINTER_REDIR_PLUG, "printer-redir-device-plug", G_TYPE_POINTER},
    };
    for (const auto &s : simple) {
        controller_signals[s.id] = g_signal_new(s.name, type, first, 0, NULL, NULL, NULL, G_TYPE_NONE, 1, s.param);
    }
    controller_signals[SIG_USB_CONNECT_ERROR] = g_signal_new("usb-connect-error", type, first, 0, NULL, NULL, NULL,
                                                             G_TYPE_NONE, 2, G_TYPE_UINT, G_TYPE_POINTER);
    controller_signals[SIG_STRATEGY_NOTICE] = g_signal_new("usb-strategy-notice", type, first, 0, NULL, NULL, NULL,
                                                           G_TYPE_NONE, 2, G_TYPE_UINT, G_TYPE_POINTER);
}

/* ---- the session's controller ------------------------------------------- */

static std::mutex session_controller_lock; /* serialises creation and release */
// Keys of the session's object data: this one holds the controller with its reference, the next
// marks a session whose controller has been released.
static const char kControllerKey[] = "tavro-usb-device-controller";
static const char kReleasedKey[] = "tavro-usb-device-controller-released";

// Returns a borrowed pointer and takes no lock, so the caller must know that the session keeps its
// controller meanwhile. Otherwise tavro_usb_device_controller_ref is the one to use.
TavroUsbDeviceController *tavro_usb_device_controller_peek(TavroSession *session)
{
    if (session == nullptr) {
        return nullptr;
    }
    return static_cast<TavroUsbDeviceController *>(g_object_get_data(G_OBJECT(session), kControllerKey));
}

TavroUsbDeviceController *tavro_usb_device_controller_get(TavroSession *session)
{
    g_return_val_if_fail(TAVRO_IS_SESSION(session), nullptr);
    g_debug("[debug] tavro_usb_device_controller_get TavroSession = %p", (void *)session);
    // Held across the whole creation, so two threads cannot build two controllers. In turn,
    // nothing that g_initable_new runs on this thread may call get, ref or release, which would
    // lock the same mutex again.
    std::lock_guard<std::mutex> hold(session_controller_lock);
    if (auto *existing = tavro_usb_device_controller_peek(session)) {
        return existing;
    }
    if (g_object_get_data(G_OBJECT(session), kReleasedKey) != nullptr) {
        return nullptr; /* the session is closing */
    }
    g_info("g_initable_new TAVRO_TYPE_USB_DEVICE_CONTROLLER");
    GError *error = nullptr;
    auto *self = static_cast<TavroUsbDeviceController *>(
        g_initable_new(TAVRO_TYPE_USB_DEVICE_CONTROLLER, nullptr, &error, "session", session, NULL));
    if (self == nullptr) {
        g_info("g_initable_new self == NULL");
        g_warning("Cound not initialize USB device manager - %s", error != nullptr ? error->message : "?");
        g_clear_error(&error);
        return nullptr;
    }
    g_warning("[debug] tavro_usb_device_controller_get TavroUsbDeviceController = %p", (void *)self);
    // The session takes over the creation reference, so the pointer returned is borrowed and
    // callers must not unref it.
    g_object_set_data_full(G_OBJECT(session), kControllerKey, self, g_object_unref);
    return self;
}

TavroUsbDeviceController *tavro_usb_device_controller_ref(TavroSession *session)
{
    if (session == nullptr) {
        return nullptr;
    }
    // The reference is taken under the lock, so a release on another thread cannot free the
    // controller between lookup and ref. The caller has to unref the result.
    std::lock_guard<std::mutex> hold(session_controller_lock);
    auto *self = tavro_usb_device_controller_peek(session);
    return self != nullptr ? TAVRO_USB_DEVICE_CONTROLLER(g_object_ref(self)) : nullptr;
}

void tavro_usb_device_controller_release(TavroSession *session)
{
    g_return_if_fail(TAVRO_IS_SESSION(session));
    gpointer controller;
    {
        std::lock_guard<std::mutex> hold(session_controller_lock);
        // Mark and removal happen in one locked step, so a later get finds the mark and returns
        // NULL instead of creating a second controller. Stealing skips the destroy notify, which
        // leaves the session's reference to this function.
        g_object_set_data(G_OBJECT(session), kReleasedKey, GINT_TO_POINTER(1));
        controller = g_object_steal_data(G_OBJECT(session), kControllerKey);
    }
    if (controller != nullptr) {
        // Dropped outside the lock, since this may run dispose, which joins the event thread; if
        // that thread were waiting for session_controller_lock, neither could go on.
        g_object_unref(controller);
    }
}

/* ---- switches ----------------------------------------------------------- */

void tavro_usb_device_controller_set_usb_debug_log(TavroUsbDeviceController *self, int value)
{
    CONTROLLER_CHECK(self, );
    // Zero is ignored, so logging once turned on stays on. The value is kept per controller, while
    // the switch counts for the whole process.
    if (value != 0) {
        controller_priv(self)->usb_debug_log.store(value);
        usb_debug_switch.store(1);
    }
}

int tavro_usb_device_controller_get_usb_debug_log(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, 0);
    return controller_priv(self)->usb_debug_log.load();
}

void tavro_usb_device_controller_set_use_file_redir(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    controller_priv(self)->use_file_redir.store(1);
}

void tavro_usb_device_controller_set_device_auto_ok(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, );
    controller_priv(self)->cloud_app_auto_ok.store(1);
}

void tavro_usb_device_ctrl_set_use_storage_device_manager(TavroUsbDeviceController *self, int value)
{
    CONTROLLER_CHECK(self, );
    controller_priv(self)->use_storage_manager.store(value);
    tavro_usb_log(2, "[usb-redir][storage_manager] usb_controller is use_storage_manager %d", value);
}

void tavro_usb_controller_set_use_usb_port_lock(TavroUsbDeviceController *self, int flag)
{
    CONTROLLER_CHECK(self, );
    // A non-zero flag is stored as 1, so the getter returns 0 or 1.
    controller_priv(self)->use_port_lock.store(flag ? 1 : 0);
    tavro_usb_log(2, "[usb-redir]set use port lock to %d", flag ? 1 : 0);
}

int tavro_usb_controller_use_usb_port_lock(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, 0);
    return controller_priv(self)->use_port_lock.load();
}

// Asks for a willing session, a channel and the auto-connect switch, in that order. The log tells
// which of the first two failed; a switched-off auto-connect returns FALSE without a line.
gboolean tavro_usb_device_controller_check_redirect_enabled(TavroUsbDeviceController *self)
{
    CONTROLLER_CHECK(self, FALSE);
    ControllerPriv *p = controller_priv(self);
    if (p->session == nullptr || !tavro_session_get_usbredir_enabled(p->session)) {
        tavro_usb_log(2, "[USB] disable redir for sesion set disable");
        return FALSE;
    }
    if (controller_channel_count(self) == 0) {
        tavro_usb_log(2, "[USB] disable redir for port channel is not connected!");
        return FALSE;
    }
    return p->auto_connect.load() != 0;
}

void manager_set_usbCustomConfig(TavroUsbDeviceController *self, const char *key, const char *value)
{
    CONTROLLER_CHECK(self, );
    // A NULL value is ignored and does not delete the key.
    if (key == nullptr || value == nullptr) {
        return;
    }
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->filter_lock);
    p->custom_config[key] = value;
}

const char *manager_get_usbCustomConfig(TavroUsbDeviceController *self, const char *key)
{
    CONTROLLER_CHECK(self, nullptr);
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->filter_lock);
    auto it = key != nullptr ? p->custom_config.find(key) : p->custom_config.end();
    /* Values are never replaced in place while a reader may hold them:
     * a new value for a key replaces the string object, so callers copy
     * what they keep before setting the same key again. */
    return it != p->custom_config.end() ? it->second.c_str() : nullptr;
}

int manager_get_redirType_usbCustomConfig(TavroUsbDeviceController *self, int vid, int pid)
{
    char key[64];
    // The setting must have been stored under the same form, with four lower-case hex digits for
    // each id: 4660 and 22136 give "0x1234_0x5678_redirtype", and an id of 10 is padded to 0x000a.
    g_snprintf(key, sizeof key, "0x%04x_0x%04x_redirtype", vid, pid);
    const char *value = manager_get_usbCustomConfig(self, key);
    if (value == nullptr) {
        // Means that no type is configured for this device.
        return -1;
    }
    int type = static_cast<int>(g_ascii_strtoll(value, nullptr, 10));
    tavro_usb_log(2, "0x%04x:0x%04x custom redirtype %d", vid, pid, type);
    return type;
}

void tavro_usb_device_controller_set_strategy_types(TavroUsbDeviceController *self,
                                                    const TavroUsbStrategyTypes *types)
{
    CONTROLLER_CHECK(self, );
    if (types == nullptr) {
        return;
    }
    ControllerPriv *p = controller_priv(self);
    std::lock_guard<std::mutex> hold(p->filter_lock);
    // The structure is copied, so the caller's may go away, and this happens under the lock, so a
    // reader that copies it as the diagnosis does gets one consistent set.
    p->strategy = *types;
}
