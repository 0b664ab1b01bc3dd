/* The guest agent's mouse requests reach the session's USB device
 * controller: the mouse of a USB display (agent messages 138/139) and the
 * pointer grab of game mode. Any thread; the controller is looked up on
 * each call and nothing happens without one. */
#include "tavro-context.h"
#include "tavro-guest.h"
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

void tavro_set_fpg_game_mode(TavroContext *context, int on)
{
    g_info("[tavro] %s: %d", "tavro_set_fpg_game_mode", on);
    tavro_usb_mouse_grab_lock(context, on);
}

void tavro_set_mouse_mode(TavroContext *context, int mode)
{
    g_info("%s: %d", "tavro_set_mouse_mode", mode);
    if (!context)
        return;
    if (mode > 2 || mode < 0) {
        g_info("%s: mode[%d] invalid", "tavro_set_mouse_mode", mode);
        return;
    }
    int old = tavro_get_mouse_mode(context);
    if (old == mode)
        return;
    if (old == 2)
        tavro_set_fpg_game_mode(context, 0);
    else if (mode == 2)
        tavro_set_fpg_game_mode(context, 1);
    tavro_guest_set_mouse_mode(context, mode);
}
