/* The client context: the library side of one remote-desktop connection,
 * and the registry of live contexts that every entry point checks. */
#pragma once

#include <glib-object.h>
#include <cjson/cJSON.h>

#include "tavro-types.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_CONTEXT (tavro_context_get_type())
G_DECLARE_FINAL_TYPE(TavroContext, tavro_context, TAVRO, CONTEXT, GObject)

/* Fields are public: the connect, teardown, display and guest-service code
 * each own the fields that belong to them. */
struct _TavroContext {
    GObject parent_instance;

    TavroSession *session;          /* created by connect; see dispose */
    TavroMainChannel *main_channel; /* borrowed */
    TavroDisplay *display;          /* owned reference */
    cJSON *run_args;                /* deep copy of the "run" object; owned */
    gint32 gpu_type;
    gpointer delay_probe;
    TavroStat *stat;
    gpointer feature_reporter;
    TavroFeatureData *feature_data;
    gint32 weak_network;
    gint64 connect_start;
    gint64 time_connecting;
    gint64 time_connected;
    gint64 time_first_image;
    gint32 state;
    gint32 paused;
    gint32 xc_support;
    guint8 layout_changed;
    guint8 no_webgl;
    gint32 agent_version;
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
    gint32 send_raw_input;          /* set by the guest agent; read by the raw-mouse thread */
    GHashTable *config_table;       /* custom configuration, key text to value text; owned */

    /* End of the connection, shared by the end paths (teardown code). */
    GMutex end_lock;
    GCond end_cond;
    gint32 end_phase;               /* 0 running, 1 disconnecting, 2 disconnected */
    gint32 failed_fired;            /* state 5 has been reported */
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

/* Removes a context from the registry and drops the registry's reference;
 * called once by the disconnect path. Returns whether it was listed. */
gboolean tavro_context_registry_remove(TavroContext *context);
guint tavro_context_registry_length(void);

G_END_DECLS
