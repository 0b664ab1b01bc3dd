/* Network print sessions of cloud printing: the per-context record
 * (CPNetPrinteContext) of printer connections, printer hosts, upload ids,
 * jobs and counters; the guest's numbered print data put back in order by
 * one ordering thread per connection and written to the printer through the
 * printer relay; results, notices and the job ini files; and, in
 * network-printer-list mode, the threads that end the process's connection
 * when printing is over.
 *
 * Messages are cloud-printer messages (tavro-cloud-printer-msg.h), header
 * included, as the receivers of the data channel hand them on.
 *
 * Threads: the receivers run on the data channel's dispatch thread; the
 * relay's signal handlers on the GLib main context; each connection has its
 * ordering thread "cp_net_printer_v2_data_thread"; "disconnect_tavro_thread"
 * and "cp_timeout_thread" run in network-printer-list mode. The record's
 * tables are guarded by its own lock; counters are atomic. A connection is
 * dropped (replacement, context teardown) by stopping its ordering thread
 * and joining it before it is freed. cp_net_printer_context_free joins
 * every thread the record owns and is called once the context's services
 * stop (teardown, or the context's finaliser). */
#pragma once

#include <cjson/cJSON.h>
#include <glib.h>

#include <string>
#include <vector>

#include "tavro-cloud-printer-msg.h"
#include "tavro-context.h"

typedef struct CPNetPrinteContext CPNetPrinteContext;

CPNetPrinteContext *cp_net_printer_context_get(TavroContext *context);
void cp_net_printer_context_free(TavroContext *context);
/* The front end's limit ("cpTavroTimeout") on how long the process stays
 * connected without print jobs, in minutes; made on first use. */
void cp_net_printer_set_timeout_minutes(TavroContext *context, int minutes);

void cp_net_printer_info_update(const cJSON *list, TavroContext *context);
void cp_parse_oid_config_from_json(const char *text, TavroContext *context);
/* The OIDs of "special-oids-discovery" (a copy; empty without a record). */
std::vector<std::string> cp_net_printer_oids(TavroContext *context);

/* Receivers. Connection control (204 connect, 207 finish, 218 stop). */
void cp_net_printer_connection_control(TavroContext *context, const guint8 *message, size_t size);
/* Level-2 204, 207, 210, 218: source 1 handled here, source 2 to the agent pipe. */
void cp_net_printer_route_by_side(TavroContext *context, const guint8 *message, size_t size);
/* Level-2 206, 315, 316 by the encoded printer address. */
void cp_net_printer_route_data_by_address(TavroContext *context, const guint8 *message, size_t size);
/* 206: print data of a connection. */
void cp_net_printer_print_data(TavroContext *context, const guint8 *message, size_t size);
/* 315, 316: compressed data start and finish. */
void cp_net_printer_compressed_data(TavroContext *context, const guint8 *message, size_t size);
/* 216: job progress from the guest. */
void cp_net_printer_sync_progress(TavroContext *context, const guint8 *message, size_t size);
/* 207, 209: the job's progress stage "cpsrvJobFin", the job leaves the
 * cache; 209 also reports the USB finish time (217). */
void cp_net_printer_job_finish(TavroContext *context, const guint8 *message, size_t size);
/* Pipe subtypes 115, 200 to 202, 205, 208, 212 relayed to the guest (type 39). */
void cp_net_printer_pipe_to_guest(TavroContext *context, const guint8 *message, size_t size);

/* Notices: popups outside network-printer-list mode, job ini or agent pipe
 * in it. The table's popup text of a code (NULL when it has none). */
void cp_net_error_notice(TavroContext *context, int code, const char *text);
const char *cp_net_notice_text(int code);

/* Job progress: sets stage key of the "progress" JSON in the job's ini
 * file; only an existing regular file is rewritten (no symlink followed). */
gboolean cp_net_job_progress_write(const char *ini_path, const char *stage, const char *popup_msg);

void cp_net_disconnect_thread_start(TavroContext *context);

/* The relay's three signals on a data channel, with the context as user
 * data; connected when the data channel opens, disconnected when it closes. */
void cp_net_printer_connect_signals(TavroContext *context, gpointer data_channel);
void cp_net_printer_disconnect_signals(TavroContext *context, gpointer data_channel);

/* Sequence unwrapping of print data: s is the 16-bit sequence, *last the
 * connection's last sequence. True with *out the entry's sequence (and
 * *last updated); false when no unwrapped value lies within 999 of *last
 * (the entry is dropped). */
bool cp_net_unwrap_sequence(guint32 s, guint32 *last, guint32 *out);

#if TAVRO_TEST_HOOKS
/* Tests: the length of the "second" of the ordering, disconnect and
 * timeout threads (1000 ms in production), and a count of jobs. */
void cp_net_printer_set_tick_for_testing(int ms);
#endif
int cp_net_printer_jobs(TavroContext *context, int which /* 0 started, 1 uploaded, 2 finished */);
/* State of a connection's record (-1 when none). */
int cp_net_printer_connection_state(TavroContext *context, guint32 connection_id);
