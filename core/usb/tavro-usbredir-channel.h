/* TavroUsbredirChannel: the channel of type 9 that carries one redirected
 * USB device. It owns a usbredir host (and through it the host-role
 * parser); server message 101 feeds the host with the guest's data, the
 * host's output leaves as client message 101 through a send queue with a
 * byte-rate limit (traffic type 5 of the session's speed limits).
 *
 * Threads:
 * - Server messages run on the channel's worker; the open of a device runs
 *   on its own thread "usb_open_worker"; the speed timer, channel-up and flushing on the
 *   session's loop; the controller calls the rest from its threads.
 * - chan_lock (the "channel mutex") guards the host, state, device and read
 *   buffer; every call into the host that reads or changes its device, and
 *   every read of guest data, holds it. The controller only try-locks it,
 *   and so does the camera bitrate step on the session loop (after each
 *   converted frame the host sent): it holds the host by chan_lock and
 *   reads the camera transcoder, which the worker deletes when the guest
 *   stops the stream, only under the camera filter's lock
 *   (usbredirhost_step_camera_bitrate); when chan_lock is taken the frame's
 *   step is skipped, so the loop never waits for the worker.
 * - queue_lock guards the send queue, its counters, the speed timer id and
 *   the open thread record.
 * - The bound ids (vid, pid, bus, address), virtual bus and port and the
 *   controller's timer id are atomics. */
#pragma once

#include <gio/gio.h>

#include "tavro-channel.h"
#include "tavro-usb-backend.h"
#include "tavro-usb-device.h"
#include "tavro-usbredir-filter.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_USBREDIR_CHANNEL (tavro_usbredir_channel_get_type())
G_DECLARE_FINAL_TYPE(TavroUsbredirChannel, tavro_usbredir_channel, TAVRO, USBREDIR_CHANNEL, TavroChannel)

/* Creates the host over the backend's event context (the backend must
 * outlive the channel's host: the controller detaches its channels before
 * it drops the backend). */
void tavro_usbredir_channel_set_context(TavroUsbredirChannel *channel, TavroUsbBackend *backend);
/* The device is opened on a worker thread; callback (error NULL on
 * success) runs on the session's loop thread, or at once without a loop. */
typedef void (*TavroUsbredirConnectCb)(TavroUsbredirChannel *channel, const GError *error, gpointer data);
void tavro_usbredir_channel_connect_device_async(TavroUsbredirChannel *channel, TavroUsbDevice *device,
                                                 TavroUsbredirConnectCb callback, gpointer data);
void tavro_usbredir_channel_disconnect_device(TavroUsbredirChannel *channel);
void tavro_usbredir_channel_reset_usbredirhost(TavroUsbredirChannel *channel);
/* The device being redirected (a new reference), or NULL. */
TavroUsbDevice *tavro_usbredir_channel_get_TavroUsbDevice(TavroUsbredirChannel *channel);
gboolean tavro_usbredir_channel_has_device(TavroUsbredirChannel *channel);
void tavro_usbredir_channel_get_guest_filter(TavroUsbredirChannel *channel, const usbredirfilter_rule **rules,
                                             int *count);

int tavro_usbredir_channel_get_ppid(TavroUsbredirChannel *channel);
int tavro_usbredir_channel_get_vvid(TavroUsbredirChannel *channel);
int tavro_usbredir_channel_get_bbus(TavroUsbredirChannel *channel);
int tavro_usbredir_channel_get_addr(TavroUsbredirChannel *channel);
void tavro_usbredir_channel_set_ppid(TavroUsbredirChannel *channel, int value);
void tavro_usbredir_channel_set_vvid(TavroUsbredirChannel *channel, int value);
void tavro_usbredir_channel_set_bbus(TavroUsbredirChannel *channel, int value);
void tavro_usbredir_channel_set_addr(TavroUsbredirChannel *channel, int value);
int tavro_usbredir_channel_get_virt_bus(TavroUsbredirChannel *channel);
int tavro_usbredir_channel_get_virt_port(TavroUsbredirChannel *channel);
/* The camera transcoder's target bitrate (bits a second) as the channel's
 * bitrate strategy last chose it; 4000000 until it adjusts. */
int tavro_usbredir_channel_get_camera_target_bitrate(TavroUsbredirChannel *channel);
void tavro_usbredir_channel_set_virt_bus(TavroUsbredirChannel *channel, int value);
void tavro_usbredir_channel_set_virt_port(TavroUsbredirChannel *channel, int value);
void tavro_usbredir_channle_set_timer(TavroUsbredirChannel *channel, int timer);
void tavro_usbredir_channle_cancal_timer(TavroUsbredirChannel *channel);
void tavro_usbredir_set_speed_limit(TavroUsbredirChannel *channel, int limit);
gboolean tavro_usbredir_channel_trylock(TavroUsbredirChannel *channel);
void tavro_usbredir_channel_unlock(TavroUsbredirChannel *channel);

G_END_DECLS
