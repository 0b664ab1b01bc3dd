/* The few operations the platform layer performs on a client context. The
 * platform code knows a context only as an opaque pointer and goes through
 * these functions (implemented by the client, tavro-platform-context.cpp);
 * it never reads the context's fields itself.
 *
 * Threads: every function may be called from any thread (the platform
 * threads "grab-keyboard", "mouse-raw-input", "clipboard-monitor" and the
 * front end's command thread). The context must be kept alive by the
 * caller: the platform threads call them only between
 * tavro_platform_context_acquire and _release. None of them waits for
 * another thread; events go to the front end through the event sink. */
#pragma once

#include <glib.h>

/* The client context, opaque here: the platform layer stands below it. */
typedef struct _TavroContext TavroContext;

#ifdef __cplusplus
extern "C" {
#endif

/* The guest asked for raw mouse input (read atomically). */
gboolean tavro_platform_ctx_wants_raw_input(TavroContext *context);
/* The context has a main channel (a connection that files can go to). */
gboolean tavro_platform_ctx_has_main_channel(TavroContext *context);
/* Virtual-app mode and whether the guest agent runs in the desktop. */
gboolean tavro_platform_ctx_vapp_mode(TavroContext *context);
gboolean tavro_platform_ctx_agent_in_desktop(TavroContext *context);

/* A key of the keyboard hook: the "key-input" event to the front end with
 * the local modifier state. */
void tavro_platform_ctx_key_event(TavroContext *context, int pressed, int ctrl, int alt,
                                  int shift, int keycode);
/* A scan code pressed or released on the remote desktop. */
void tavro_platform_ctx_system_key(TavroContext *context, int down, int scancode);
/* One raw mouse record to the guest. */
void tavro_platform_ctx_raw_mouse(TavroContext *context, int button_flag, int button_data,
                                  int dx, int dy, int x, int y);
/* The local clipboard changed owner. */
void tavro_platform_ctx_clipboard_changed(TavroContext *context);

#ifdef __cplusplus
}
#endif
