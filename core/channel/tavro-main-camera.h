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
    TAVRO_AGENT_USB_INFO = 17,
    TAVRO_AGENT_USB_AUDIO_DEVICE = 73,
    TAVRO_AGENT_UDISK_PLUG_REPLY = 80,
};

/* Custom message type of the USB audio announcement (JSON "type"). */
#define TAVRO_CUSTOM_USB_AUDIO_DEVICE 123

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

/* Agent type 17: the identity "%04x%04x" of a USB device; FALSE (and
 * nothing sent) while the agent is away. */
gboolean tavro_main_send_usb_info(TavroChannel *channel, int vid, int pid);
/* A USB audio device came (type 1) or went (type 2): agent type 73, then
 * the JSON announcement {"type":123,...} as a custom message, or onto the
 * USB controller's pending list while the agent is away. name and
 * manufacturer may be NULL (empty texts). */
void tavro_main_channel_send_audio_device_info(TavroChannel *channel, int vid, int pid, const char *name,
                                               int name_len, const char *manufacturer, int type);
/* {"type":123,"data":{"vid","pid","manufacturer","name","type"}}, free()d
 * by the caller. */
char *tavro_usb_audio_device_json(int vid, int pid, const char *name, const char *manufacturer, int type);
/* Server message 132: the virtual bus and port of a usbredir channel. */
void tavro_main_channel_redir_info(TavroChannel *channel, int channel_type, int channel_id, guint32 virtual_bus,
                                   guint32 virtual_port);

G_END_DECLS
