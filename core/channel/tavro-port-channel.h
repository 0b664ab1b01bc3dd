/* The named-port channel (type 10): a port named by the server's init
 * message, open while the guest side is connected, carrying raw data both
 * ways. A port whose name contains "usb.video" is a camera port: it owns the
 * camera encoder and its capture control and sends encoded frames as client
 * message 103. The data and unreliable channels derive from it.
 *
 * Threads: the message handlers run on the channel's worker, which also
 * emits "port-data" (data valid only during the emission), "port-event" and
 * the "port-*" property notifications. The open flag is guarded by the port
 * mutex: the camera senders read it from the encoder's streaming thread or
 * the virtual-camera pipe thread. The pipeline-stopped flag is atomic.
 * tavro_port_channel_event, tavro_port_write_video* and the getters may be
 * called from any thread; the encoder operations are called by the main
 * channel and the session (worker or loop thread), one at a time. */
#pragma once

#include "tavro-channel.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_PORT_CHANNEL (tavro_port_channel_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroPortChannel, tavro_port_channel, TAVRO, PORT_CHANNEL, TavroChannel)

struct _TavroPortChannelClass {
    TavroChannelClass parent_class;
    /* Class closure of "port-event" (run last). */
    void (*port_event)(TavroPortChannel *port, int event);
};

enum { TAVRO_PORT_EVENT_OPENED = 0, TAVRO_PORT_EVENT_CLOSED = 1 };
enum { TAVRO_PORT_CODEC_H264 = 2, TAVRO_PORT_CODEC_MJPEG = 3 };

/* Registers the port channel's message handlers (init, event, data) on a
 * derived class's handler table; data and compressed replace the data
 * handlers when given. */
void tavro_port_channel_class_register(TavroChannelClass *klass, TavroMsgHandler data, TavroMsgHandler compressed);

void tavro_port_channel_event(TavroPortChannel *port, guint8 event);
typedef void (*TavroPortReleaseFunc)(gpointer unused, gpointer release_data);
void tavro_port_write_video(TavroPortChannel *port, const guint8 *buffer, int size, int codec_type,
                            TavroPortReleaseFunc release, gpointer release_data);
/* The frame's memory is released with free(). */
void tavro_port_write_video_and_free(TavroPortChannel *port, guint8 *buffer, int size, int codec_type);
void tavro_port_set_usb_video_speed_limit(TavroPortChannel *port, int bytes_per_second);
gboolean tavro_port_is_usbvideo_channel(TavroPortChannel *port);
/* The name copy of the port (NULL before the init message); the caller
 * frees it. */
char *tavro_port_channel_dup_name(TavroPortChannel *port);
gboolean tavro_port_channel_is_opened(TavroPortChannel *port);

void tavro_port_channel_create_encoder(TavroPortChannel *self, int codec_type, const char *device, const char *format,
                                       int width, int height);
void tavro_port_channel_destroy_encoder(TavroPortChannel *self);
void tavro_port_channel_restart_encoder(TavroPortChannel *self);
void tavro_port_channel_pause_encoder(TavroPortChannel *self);
void tavro_port_channel_on_start_capture(TavroPortChannel *self);
void tavro_port_channel_on_stop_capture(TavroPortChannel *self);
int tavro_port_channel_encoder_is_created(TavroPortChannel *self);
int tavro_port_channel_encoder_is_running(TavroPortChannel *self);
void tavro_port_channel_update_torch_mode(TavroPortChannel *self, int mode);
void tavro_port_channel_set_width_heigt(TavroPortChannel *self, int width, int height);
int tavro_port_channel_get_width(TavroPortChannel *self);
int tavro_port_channel_get_height(TavroPortChannel *self);
void tavro_port_set_pipeline_stopped_val(TavroPortChannel *port, int value);
int tavro_port_get_pipeline_stopped_val(TavroPortChannel *port);
int tavro_port_get_video_code_type(const char *code_type);

/* The camera encoder and capture control of camera ports come from the
 * camera subsystem, which installs these operations once at start-up; until
 * then no encoder is built (a create leaves "encoder created" set and no
 * frames come). Every operation is called on the thread of the port
 * operation that uses it. */
typedef struct TavroPortCameraOps {
    gpointer (*encoder_new)(TavroPortChannel *port, int codec_type, const char *device, const char *format, int vid,
                            int pid);
    void (*encoder_destroy)(gpointer encoder);
    void (*encoder_enable_send)(gpointer encoder, gboolean enabled);
    void (*encoder_set_torch_mode)(gpointer encoder, int mode);
    void (*encoder_detach_channel)(gpointer encoder);
    void (*encoder_cancel_create_timer)(gpointer encoder);
    gpointer (*control_new)(gpointer encoder, int codec_type, int width, int height, int level);
    void (*control_free)(gpointer control);
    void (*control_set_bitrate_max)(gpointer control, int max);
    /* TRUE: drop the frame. */
    gboolean (*control_update)(gpointer control, int size, size_t pending, int delay);
    int (*h264_bitrate_level)(TavroSession *session);
    void (*camera_state)(TavroSession *session, int vid, int pid, int state);
} TavroPortCameraOps;
void tavro_port_channel_set_camera_ops(const TavroPortCameraOps *ops);

G_END_DECLS
