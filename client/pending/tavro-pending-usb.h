/* USB redirection services used by the command dispatcher (stand-in until
 * the USB subsystem lands). */
#pragma once

#include <cjson/cJSON.h>

#include "tavro-types.h"
#include "tavro-device-rule-service.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The device strategy block (context->device_strategy), with the fields the
 * client reads; the USB subsystem owns and fills it. */
typedef struct TavroDeviceStrategy {
    int camera_strategy;   /* 4: virtual camera */
    int printer_strategy;  /* 6: cloud printer client mode */
    int lenovo_mouse_flag; /* a side-key mouse is redirected: its buttons 6 and 7 stay local */
} TavroDeviceStrategy;

void tavro_auto_usbredir(TavroContext *context, int enabled);
void tavro_usbredir_device_change(TavroContext *context);
/* Sends the pending USB device details with the hourly usage report. */
void tavro_usbredir_send_device_details(TavroContext *context);
void tavro_usbredir_connect_device(TavroContext *context, const char *vid, const char *pid,
                                   int bus, int address);
void tavro_usbredir_disconnect_device(TavroContext *context, const char *vid, const char *pid,
                                      int bus, int address);
void tavro_usbredir_connect_shared_device(TavroContext *context, const char *vid,
                                          const char *pid, int bus, int address);
void tavro_usbredir_disconnect_shared_device(TavroContext *context, const char *vid,
                                             const char *pid, int bus, int address);
void tavro_usbredir_get_all_devices(TavroContext *context, cJSON *object);
void tavro_usbredir_connect_exterior_screens(TavroContext *context, cJSON *array);

#ifdef __cplusplus
}
#endif
