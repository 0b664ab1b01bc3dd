/* Stand-in: replaced by the USB management of the client context. */
#include "tavro-pending-usb.h"

#include <glib.h>

// Accepts the USB commands without touching a device: connect and disconnect requests end in one
// shared log helper, notifications are ignored, and the device query fills in an empty answer. No
// state is kept between calls, so a connected device does not appear in a later query.
void tavro_auto_usbredir(TavroContext *, int enabled)
{
    g_debug("[pending] auto usbredir %d", enabled);
}

void tavro_usbredir_device_change(TavroContext *)
{
}

void tavro_usbredir_send_device_details(TavroContext *)
{
}

static void log_device(const char *what, const char *vid, const char *pid, int bus, int address)
{
    // For "connect", "1234", "abcd", 1 and 5 this prints "[pending] connect 1234:abcd 1-5".
    g_debug("[pending] %s %s:%s %d-%d", what, vid, pid, bus, address);
}

void tavro_usbredir_connect_device(TavroContext *, const char *vid, const char *pid, int bus,
                                   int address)
{
    log_device("connect", vid, pid, bus, address);
}

void tavro_usbredir_disconnect_device(TavroContext *, const char *vid, const char *pid, int bus,
                                      int address)
{
    log_device("disconnect", vid, pid, bus, address);
}

void tavro_usbredir_connect_shared_device(TavroContext *, const char *vid, const char *pid,
                                          int bus, int address)
{
    log_device("connect shared", vid, pid, bus, address);
}

void tavro_usbredir_disconnect_shared_device(TavroContext *, const char *vid, const char *pid,
                                             int bus, int address)
{
    log_device("disconnect shared", vid, pid, bus, address);
}

void tavro_usbredir_get_all_devices(TavroContext *, cJSON *object)
{
    // The new items belong to object and are freed with it. cJSON appends without replacing, so
    // pass an object that does not hold these keys yet, or it ends up with duplicates.
    cJSON_AddBoolToObject(object, "redirect_enabled", 0);
    cJSON_AddNumberToObject(object, "redirect_strategy", 0);
    cJSON_AddArrayToObject(object, "device_list");
}

void tavro_usbredir_connect_exterior_screens(TavroContext *, cJSON *)
{
}
