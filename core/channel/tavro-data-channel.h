/* The data channel (type 12): a port channel whose port carries typed
 * messages between the client and programs in the guest, each a 28-byte
 * header and a payload. The channel reassembles the server's byte stream
 * into messages, handles a few types itself (printer data, big custom data,
 * data-proxy control, throughput probe), drops some and hands every other
 * one to the dispatcher through "tavro-data-bypass".
 *
 * Threads:
 * - The receive handler runs on the channel's worker and emits
 *   "tavro-data-bypass", "data-vdagent-custom" and "data-connected" there;
 *   the record and texts they carry are valid only during the emission.
 *   Printer data (type 1) is passed to the printer relay on the GLib main
 *   context.
 * - tavro_send_data_to_vm, tavro_send_printer_data_to_vm and
 *   tavro_data_send_sensor_data may be called from any thread.
 * - The safe senders (tavro_safe_send_data_to_vm*, the cloud-printer
 *   sender) block until the rate check and the module budget let the data
 *   go: call them from worker, service or transfer threads, never from the
 *   session's loop thread, whose flushing they wait for (there they refuse
 *   and return 0).
 * - The rate and clear timers run on the GLib main context; the rate
 *   state is atomic (tavro-data-wire.h). */
#pragma once

#include "tavro-port-channel.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_DATA_CHANNEL (tavro_data_channel_get_type())
G_DECLARE_FINAL_TYPE(TavroDataChannel, tavro_data_channel, TAVRO, DATA_CHANNEL, TavroPortChannel)

/* One message for the dispatcher: the payload and this record belong to
 * the channel and live until the emission returns. */
typedef struct TavroDataBypass {
    guint8 *payload;
    guint32 size;
    guint32 type;
} TavroDataBypass;

int tavro_send_data_to_vm(TavroDataChannel *channel, const void *payload, int length, int type);
int tavro_safe_send_data_to_vm(TavroDataChannel *channel, const void *payload, int length, int type);
int tavro_safe_send_data_to_vm_with_type(TavroDataChannel *channel, const void *payload, int length, int type,
                                         int module);
/* Takes the bytes over (g_free). */
int tavro_cloud_printer_safe_send_data_to_vm(TavroDataChannel *channel, guint8 *bytes, int length);
int tavro_send_printer_data_to_vm(TavroDataChannel *channel, const void *data, int size, guint32 connection_id);
/* The same for a sender that may not block (the printer relay's answers):
 * taken(taken_data) is called once the piece has left the channel's send
 * queue (written to its connection, or dropped with the channel), on the
 * thread where that happens; before it returns when the piece is refused. */
int tavro_send_printer_data_to_vm_full(TavroDataChannel *channel, const void *data, int size, guint32 connection_id,
                                       GDestroyNotify taken, gpointer taken_data);
/* True while the channel holds more requests not yet written than its
 * waiting senders let it hold (the 2,000 they wait at): a sender that may
 * not block holds back its data instead. Any thread. */
gboolean tavro_data_channel_pending_full(TavroDataChannel *channel);
int tavro_data_send_sensor_data(TavroDataChannel *channel, const void *data, int length);
void tavro_tavro_data_channel_set_speed_limit_with_type(TavroDataChannel *channel, int module, int speed);
void enable_compress(TavroDataChannel *channel, gboolean flag);

/* The printer relay's entry points, installed once at start-up; without
 * them printer data is logged and dropped. Called on the GLib main context
 * (send_data) and on the channel's worker (wait_disconnect). */
typedef struct TavroDataPrinterOps {
    void (*send_data)(const char *address, guint32 port, guint32 connection_id, const guint8 *data, guint32 length);
    void (*wait_disconnect)(guint32 connection_id, int keep_open);
    void (*set_data_channel)(TavroDataChannel *channel);
} TavroDataPrinterOps;
void tavro_data_channel_set_printer_ops(const TavroDataPrinterOps *ops);

#ifdef TAVRO_TEST_HOOKS
/* Tests: the rate control's state and its timer steps, and a clock
 * (monotonic microseconds) for channels made afterwards. */
void tavro_data_channel_run_rate_timer(TavroDataChannel *channel);
void tavro_data_channel_run_clear_timer(TavroDataChannel *channel);
gint64 tavro_data_channel_get_max_rate(TavroDataChannel *channel);
void tavro_data_channel_set_max_rate(TavroDataChannel *channel, gint64 rate);
void tavro_data_channel_set_delay(TavroDataChannel *channel, gint64 ms);
void tavro_data_channel_set_clock_for_testing(gint64 (*clock)(void));
#endif

G_END_DECLS
