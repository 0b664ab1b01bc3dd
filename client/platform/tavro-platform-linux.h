/* The Linux platform layer: device information and start-up, the X11
 * keyboard hook with its key map, raw mouse input, the clipboard owner
 * monitor and the queries about the local machine. */
#pragma once

#include "tavro-device-info.h"
#include <stdint.h>

#include <gio/gio.h>
#include <glib.h>

/* The client context, opaque here: the platform layer stands below it. */
typedef struct _TavroContext TavroContext;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Device information and start-up ----
 * Device information and the default settings are shared with the session
 * (tavro-device-info.h); the first init loads them. */

/* Threads: the platform layer is used from the front end's command
 * thread, the session loops (a context's release) and its own threads
 * "grab-keyboard", "mouse-raw-input" and "clipboard-monitor". The stored
 * contexts are guarded by one recursive lock (tavro-platform-internal.h);
 * the thread list by a lock of its own, never taken by the platform threads
 * themselves.
 *
 * tavro_platform_init (any thread) makes the context the platform context
 * and the one the platform threads deliver to, and starts the threads if
 * they are not running. The threads run while at least one context is
 * initialised: the release of the last one (tavro_platform_uninit_context
 * or tavro_platform_uninit) stops them and waits until they have ended;
 * so does tavro_platform_shutdown at module unload, and an exit handler
 * when the process exits with contexts still initialised. A stop wakes a thread
 * from its wait on the X connection; it never waits for the session loops,
 * so it may be called from one. Neither may be called from a platform
 * thread. */
void tavro_platform_init(TavroContext *context);
void tavro_platform_uninit(void);
/* Forgets the platform context only when it is this context: a context
 * released after a newer one connected leaves the newer one in place. */
void tavro_platform_uninit_context(TavroContext *context);
/* Stops the platform threads and waits for them (module unload). */
void tavro_platform_shutdown(void);
/* Makes the platform threads look at their conditions again (the key hook
 * switch, the guest's raw-input wish, the platform context); any thread. */
void tavro_platform_wake_threads(void);
/* Number of platform threads started and not yet joined. */
int tavro_platform_thread_count(void);


gint64 tavro_platform_get_time_us(void);
void tavro_platform_sleep_ms(int milliseconds);
int tavro_platform_getpid(void);
const char *tavro_platform_get_desktop_dir(void);

/* Hooks with no work on Linux. */
const char *tavro_platform_get_usb_local_filter(void);
void tavro_platform_init_crash_dump(const char *directory);
void tavro_platform_set_app_status(int status);
int tavro_platform_print_file(const char *printer, const char *title, const char *path);
int tavro_platform_decompress_job_file(const char *path);
void tavro_platform_vprinter_init(void);

/* ---- Keyboard hook and key map ---- */

#define TAVRO_LINUX_KEYCODE_MAP_LENGTH 533

/* X keycode -> PC/XT scan code (256 + code for E0 keys), 0 for no key. */
extern const uint16_t tavro_linux_keycode_map[TAVRO_LINUX_KEYCODE_MAP_LENGTH];

typedef struct TavroKeyHookState {
    void *display;          /* Display *, NULL while not grabbed */
    unsigned long root;     /* root window of the default screen */
    const uint16_t *keymap;
    int keymap_length;
} TavroKeyHookState;

void tavro_platform_key_hook(TavroContext *context, int enabled);
void tavro_linux_key_input(TavroContext *context, TavroKeyHookState *state, int pressed,
                           int keycode);
/* Lock bits of the inputs channel: Num Lock 2, Caps Lock 4. */
int tavro_platform_sync_modifiers(void);
/* 58 Caps Lock, 69 Num Lock: 1 when lit; 0 otherwise. */
int tavro_platform_get_lock_key_state(int scancode);

/* ---- Raw mouse input ---- */

typedef struct TavroRawMouseInput {
    int32_t button_flag;
    int32_t button_data;
    int32_t dx;
    int32_t dy;
    uint32_t x;
    uint32_t y;
} TavroRawMouseInput;

int tavro_linux_raw_mouse_enabled(void);

/* ---- Queries ---- */

typedef struct TavroAdapterInfo {
    char *ip;
    char *mask;
    char *gateway;
} TavroAdapterInfo;

void tavro_adapter_info_free(TavroAdapterInfo *adapter);
/* Appends TavroAdapterInfo records to *list. */
void tavro_platform_get_adapters(GList **list);

/* Printer record of cloud printing; this layer fills name, comment,
 * location and the default flag. */
typedef struct TavroPrinterInfo {
    char *printer_name;
    char *comment;
    char *location;
    gpointer reserved;
    int is_default;
    int16_t paper_size;
    int16_t orientation;
    int16_t copies;
    int16_t print_quality;
    int16_t color;
    int16_t duplex;
    int is_usb;
    int vid;
    int pid;
} TavroPrinterInfo;

void tavro_printer_info_free(TavroPrinterInfo *printer);
/* List of TavroPrinterInfo records. */
GList *tavro_platform_local_vprinter_list(void);

typedef struct TavroResolution {
    int reserved0;
    int reserved1;
    int width;
    int height;
    int display_id;
} TavroResolution;

/* Array released with free(); NULL with *count 0 when nothing was found. */
TavroResolution *tavro_platform_get_resolutions(int *count);
guint64 tavro_platform_get_available_memory(void);
int tavro_platform_agent_running(void);
int tavro_platform_vprinter_supported(TavroContext *context);

/* Files of a local drag-and-drop, as the file transfer takes them. */
typedef struct TavroDragFiles {
    char *folder_name; /* base name of the last directory dropped, or NULL */
    int count;
    char **names;      /* relative names, "\" separated; "x\" marks an empty folder */
    GFile **files;
} TavroDragFiles;

void tavro_drag_files_clear(TavroDragFiles *record);
/* The context's drag record (created on first use, freed with the context). */
TavroDragFiles *tavro_platform_drag_files(TavroContext *context);
void tavro_platform_collect_drag_files(TavroContext *context, const char *const *paths,
                                       int count);

void tavro_platform_set_cursor_pos(int x, int y);

#ifdef __cplusplus
}
#endif
