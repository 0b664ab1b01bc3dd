/* The printer relay: TCP connections from the client to network printers
 * that the guest (printer data, data-channel types 1 to 3) or cloud
 * printing (upload mode) names by a connection id. Print data queued before
 * a connection is up is sent once it is; the printer's answers go back to
 * the guest in pieces of at most 2,004 bytes (type 2), as many at once as
 * the guest takes (a window a connection and a total; reading a printer
 * waits past them, and while the data channel is full), or, in upload mode,
 * to cloud printing as the data channel's "tavro-data-redir-printer-upload-
 * data" signal. The relay also keeps the table of network printers it has
 * talked to with their last status.
 *
 * Threads: the connections, their sender and socket watches live on the
 * GLib default main context ("tavro_main"). redir_printer_v2_send_data,
 * _connect and _wait_disconnect may be called from any thread: off that
 * context they are queued to it as idle callbacks, in call order and behind
 * the printer data the data channel's worker has queued there. The three
 * signals are emitted on the data channel from the main context; their
 * record is valid during the emission only. Answers to the guest are sent
 * by jobs on the data channel's session loop; the data channel tells the
 * relay when it has let a piece go, from whichever thread does (counts
 * atomic, the wake-up posted to the main context). The net printer table is
 * guarded by redir_printer_v2_net_printers_lock/unlock. */
#pragma once

#include <glib-object.h>

#include "tavro-data-channel.h"

G_BEGIN_DECLS

#define REDIR_TYPE_PRINTER_V2 (redir_printer_v2_get_type())
G_DECLARE_FINAL_TYPE(RedirPrinterV2, redir_printer_v2, REDIR, PRINTER_V2, GObject)

/* Largest printer answer of one message to the guest. */
#define REDIR_PRINTER_PIECE 2004

/* Status of a net printer item. */
enum {
    REDIR_PRINTER_QUEUED = 0,
    REDIR_PRINTER_CONNECT_FAILED = 8,
    REDIR_PRINTER_CONNECTED = 9,
    REDIR_PRINTER_FINISHED = 10,
    REDIR_PRINTER_SEND_FAILED = 11,
};

typedef struct RedirNetPrinterItem {
    gint64 reserved;
    char *host;
    guint32 port;
    guint32 connection_id;
    int type; /* 4 */
    int status;
    gint64 status_time; /* wall clock, seconds */
    char *detail;
} RedirNetPrinterItem;

/* Record of the three signals: the host text (connect and print results)
 * or the printer's bytes (upload data), the value (1/0, or the byte count)
 * and the connection id. */
typedef struct RPV2Result {
    const char *data;
    guint32 value;
    guint32 connection_id;
} RPV2Result;

RedirPrinterV2 *redir_printer_v2_get(void);
/* The net printer table (host text -> RedirNetPrinterItem); lock it around
 * use. NULL with "RedirPrinterV2 == NULL" before the relay exists. */
GHashTable *redir_printer_v2_get_net_printer_hashtable(void);
void redir_printer_v2_net_printers_lock(void);
void redir_printer_v2_net_printers_unlock(void);

void redir_printer_v2_set_data_channel(RedirPrinterV2 *self, TavroDataChannel *channel);
void redir_printer_v2_send_data(RedirPrinterV2 *self, const char *host, guint32 port, guint32 connection_id,
                                const guint8 *data, guint32 length);
void redir_printer_v2_connect(RedirPrinterV2 *self, const char *host, guint32 port, guint32 connection_id);
void redir_printer_v2_wait_disconnect(RedirPrinterV2 *self, guint32 connection_id, int silent);

#ifdef TAVRO_TEST_HOOKS
/* Printer connections in the relay's table (main context). */
guint redir_printer_v2_connection_count_for_testing(void);
/* Print data one connection may hold (0: the real bound, 64 MiB). */
void redir_printer_v2_set_queue_limit_for_testing(gint64 bytes);
/* Print data all connections may hold (0: the real bound, 64 MiB). */
void redir_printer_v2_set_total_limit_for_testing(gint64 bytes);
/* Printer answers waiting for the guest, a connection's and all (0: the
 * real bounds, 512 KiB and 32 MiB), and the bytes of them in flight. */
void redir_printer_v2_set_answer_bounds_for_testing(gint64 window, gint64 total);
gint64 redir_printer_v2_answers_held_for_testing(void);
#endif

/* Installs the relay as the data channel's printer and the data proxies'
 * socket service; once at start-up. */
void tavro_print_transport_install(void);

G_END_DECLS
