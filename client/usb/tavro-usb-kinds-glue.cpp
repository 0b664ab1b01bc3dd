/* The guest agent's mouse requests reach the session's USB device
 * controller: the mouse of a USB display (agent messages 138/139) and the
 * pointer grab of game mode. Any thread; the controller is looked up on
 * each call and nothing happens without one. */
#include "tavro-context.h"
#include "tavro-session.h"
#include "tavro-usb-hid.h"
#include "tavro-usb-manager.h"

namespace {

template <typename F>
void with_controller(TavroContext *context, F f)
{
    TavroSession *session = context != nullptr ? tavro_context_ref_session(context) : nullptr;
    if (TavroUsbDeviceController *usb = session != nullptr ? tavro_usb_device_controller_peek(session) : nullptr)
        f(usb);
    if (session != nullptr)
        g_object_unref(session);
}

} // namespace

void change_mouse_redir_type_for_usb_display(TavroContext *context, int on)
{
    with_controller(context, [on](TavroUsbDeviceController *usb) { change_mouse_redir_type_for_usb_display(usb, on ? 1 : 0); });
}

void tavro_usb_mouse_grab_lock(TavroContext *context, int on)
{
    with_controller(context, [on](TavroUsbDeviceController *usb) {
        if (on)
            tavro_usb_device_controller_mouse_grab_lock(usb);
        else
            tavro_usb_device_controller_mouse_grab_unlock(usb);
    });
}
