/* The main channel's camera bookkeeping: which cameras the guest agent has
 * been told about and which camera port carries each, the camera
 * information and removal messages (agent types 33 and 34), the agent's and
 * the server's start and stop of capture (agent types 35 and 36, server
 * messages 128 and 129) and the open-close switch between two cameras;
 * beside them the request that hands the agent the USB device bindings
 * waiting for it (agent type 82).
 *
 * Threads: agent and server commands are parsed on the main channel's
 * worker; capture start and stop run as jobs on the session loop, and so
 * does the pending-information timer. The device list and the pending
 * queue each have their own lock; the other calls may come from any thread
 * holding the channel. */
#pragma once

#include <glib.h>

#include "tavro-channel.h"

G_BEGIN_DECLS

enum {
    TAVRO_AGENT_CAMERA_INFO = 33,
    TAVRO_AGENT_CAMERA_REMOVED = 34,
    TAVRO_AGENT_CAMERA_START = 35,
    TAVRO_AGENT_CAMERA_STOP = 36,
    TAVRO_AGENT_USB_DEVICE_BIND = 82,
};

void tavro_main_send_usb_video_device_info(TavroChannel *channel, int vid, int pid);
gboolean tavro_main_send_usb_video_device_remove(TavroChannel *channel, int vid, int pid);
void tavro_main_stop_camera_capture(TavroChannel *channel, int vid, int pid);
void tavro_main_remove_device_from_port_channel(TavroChannel *channel, int vid, int pid);
gboolean tavro_main_usb_device_list_contains(TavroChannel *channel, int vid, int pid);
/* FALSE when the camera is listed already. */
gboolean tavro_main_usb_device_list_add(TavroChannel *channel, int vid, int pid, int is_send);
void tavro_main_usb_device_list_remove(TavroChannel *channel, int vid, int pid);
void tavro_main_update_usb_video_info(TavroChannel *channel);
void tavro_main_send_all_camera_info(TavroChannel *channel);

/* Agent messages 35 and 36 (payload as received). */
void tavro_main_camera_agent_msg(TavroChannel *channel, guint32 type, const guint8 *payload, guint32 size);
/* Server messages 128 and 129 (their text). */
void tavro_main_camera_server_start(TavroChannel *channel, const char *text);
void tavro_main_camera_server_stop(TavroChannel *channel, const char *text);

/* With the USB controller's port lock on, sends the agent the device
 * bindings still waiting for it ("[]" when none); without a controller or
 * with the lock off, nothing. Any thread holding the channel. */
void tavro_main_request_device_bind(TavroChannel *channel);

G_END_DECLS
