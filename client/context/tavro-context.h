/* The client context: the library side of one remote-desktop connection,
 * and the registry of live contexts that every entry point checks. */
#pragma once

#include <glib-object.h>
#include <cjson/cJSON.h>

#include <condition_variable>
#include <mutex>

#include "tavro-types.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_CONTEXT (tavro_context_get_type())
G_DECLARE_FINAL_TYPE(TavroContext, tavro_context, TAVRO, CONTEXT, GObject)

/* Threads. A context is used from the front end's command thread (the
 * thread that calls _TavroCallee / _TavroGetImage, "JS thread" below), the
 * session's loop thread "tavro-session", the channel workers (the signal
 * glue, tavro-channel-glue.cpp and tavro-display.cpp), the platform threads
 * (through tavro-platform-context.h only) and the event sink's callers.
 * Every entry point from the front end holds a reference for its call
 * (tavro_context_ref_from_string); the teardown drops the registry's.
 *
 * One rule per field:
 * - Set by connect (tavro_connect, JS thread) before the session thread
 *   starts, read only afterwards: run_args, gpu_type, weak_network,
 *   srt_started,
 *   connect_start, time_connecting, no_webgl, os_name,
 *   named_pipe, cloud_printer_filter, net_printer_list, user_name,
 *   desktop_code, desktop_id, vapp_mode, session_mode, agent_in_desktop,
 *   qt_mode, audio_options, audio_controller_type, camera_allowed,
 *   front_camera_only, xc_support, config_table, broadcast (created with
 *   the context), input (the object; its fields have their own lock).
 *   The teardown (loop thread, after the registry let the context go) frees
 *   user_name and desktop_code, delay_probe, feature_reporter,
 *   feature_data and self_test, which the JS thread can no longer reach.
 * - end_lock: session (set by connect before the loop thread starts;
 *   cleared by the teardown; other threads take a reference with
 *   tavro_context_ref_session), stat (tavro_context_ref_stat), end_phase.
 * - Atomic, only ever read and written with g_atomic_*: state,
 *   failed_fired, send_raw_input (tavro_context_get/set_raw_input),
 *   main_channel (set by the main channel's glue, cleared by its close),
 *   display (created once by the main channel's glue on the loop thread;
 *   tavro_context_get_display), paused (written by the pause and resume
 *   commands, read again when the connection completes).
 * - JS thread only: layout_changed, qt_key_table.
 * - time_connected and time_first_image: written once, by the one path
 *   that reports connect state 2 or 3 (internal_fire_connect_state), and
 *   only logged there. */
struct _TavroContext {
    GObject parent_instance;

    TavroSession *session;          /* created by connect; end_lock; see dispose */
    TavroMainChannel *main_channel; /* borrowed; atomic */
    TavroDisplay *display;          /* owned reference; atomic */
    cJSON *run_args;                /* deep copy of the "run" object; owned */
    gint32 gpu_type;
    gpointer delay_probe;
    TavroStat *stat;                /* end_lock */
    gpointer feature_reporter;
    TavroFeatureData *feature_data;
    gint32 weak_network;
    gboolean srt_started;           /* the connect started SRT: the teardown stops it */
    gint64 connect_start;
    gint64 time_connecting;
    gint64 time_connected;
    gint64 time_first_image;
    gint32 state;                   /* atomic */
    gint32 paused;                  /* atomic */
    gint32 xc_support;
    guint8 layout_changed;
    guint8 no_webgl;
    gpointer device_strategy;
    gpointer storage_strategy;
    char *os_name;                  /* owned */
    gint32 named_pipe;
    gint32 cloud_printer_filter;
    gint32 net_printer_list;
    char *user_name;                /* owned */
    char *desktop_code;             /* owned */
    gint64 desktop_id;
    guint8 vapp_mode;
    gint32 session_mode;
    guint8 agent_in_desktop;
    guint8 qt_mode;
    gpointer clipboard;
    gpointer self_test;
    TavroBroadcast *broadcast;      /* owned reference */
    gpointer local_broadcast;
    cJSON *audio_options;
    gint32 audio_controller_type;
    gint32 camera_allowed;
    gint32 front_camera_only;
    GHashTable *qt_key_table;
    gint32 send_raw_input;          /* set by the guest agent's glue; atomic */
    GHashTable *config_table;       /* custom configuration, key text to value text; owned */

    /* End of the connection, shared by the end paths (teardown code). */
    /* std:: types (constructed in init, destroyed in finalize) so that
     * ThreadSanitizer sees them. */
    std::mutex end_lock;
    std::condition_variable end_cond;
    gint32 end_phase;               /* 0 running, 1 disconnecting, 2 disconnected; end_lock */
    gint32 failed_fired;            /* state 5 has been reported; atomic */
    struct TavroInputState *input;  /* keyboard and mouse glue; owned */
};

/* Size of a buffer that always holds a context's pointer text. */
#define TAVRO_CONTEXT_TEXT_SIZE 32

TavroContext *tavro_new(void);
gboolean tavro_context_valid(TavroContext *context);
TavroContext *tavro_context_from_string(const char *text);
/* The same with a reference for the caller: a front-end call keeps the
 * context alive while the session's teardown releases it elsewhere. */
TavroContext *tavro_context_ref_from_string(const char *text);
/* The context's display statistics with a reference for the caller, or
 * NULL: threads other than the session's read them this way, as the
 * teardown clears the field under the end lock and drops its reference. */
TavroStat *tavro_context_ref_stat(TavroContext *context);
char *tavro_context_to_string(TavroContext *context, char *buffer);
/* The context's session with a reference for the caller, or NULL once the
 * teardown has let it go; any thread. */
TavroSession *tavro_context_ref_session(TavroContext *context);
/* The display object (no reference: it lives as long as the context), or
 * NULL before the main channel came; any thread. */
TavroDisplay *tavro_context_get_display(TavroContext *context);
/* The guest's wish for raw mouse input; any thread. Setting it wakes the
 * platform threads so that the raw-mouse reader starts or stops. */
void tavro_context_set_raw_input(TavroContext *context, gboolean enabled);
gboolean tavro_context_get_raw_input(TavroContext *context);

/* Removes a context from the registry and drops the registry's reference;
 * called once by the disconnect path. Returns whether it was listed. */
gboolean tavro_context_registry_remove(TavroContext *context);
guint tavro_context_registry_length(void);

G_END_DECLS
