/* Commands about the connection itself, logging, debugging and the
 * classroom. */
#include <string.h>

#include <glib.h>

#include "tavro-context.h"
#include "tavro-events.h"
#include "tavro-log.h"
#include "tavro-platform.h"
#include "tavro-js-api.h"
#include "tavro-js-command.h"
#include "tavro-audio-config.h"
#include "tavro-broadcast.h"
#include "tavro-guest.h"
#include "tavro-delay-probe.h"
#include "tavro-session.h"
#include "tavro-srt-bridge.h"
#include "tavro-tuning.h"
#include "tavro-connect.h"
#include "tavro-session.h"

// Handles the commands that open and close a connection, set logging and debug options, and pass
// on classroom and session settings. The run command creates the context and returns its text
// form; the other handlers that need a context take it from c.context. Session settings go through
// a reference that is taken for one call and may be NULL. The dispatcher's reply is steered
// through c.reply and c.data, so a handler that answers by itself or not at all has to clear
// c.reply.
static void run(TavroJsCommand &c)
{
    // Must come first: it sets up the directories and the log that the rest of the start relies
    // on. Later runs pass straight through it.
    tavro_js_platform_init_once(c.arg);

    TavroContext *context = tavro_new();
    char text[TAVRO_CONTEXT_TEXT_SIZE];
    cJSON_AddStringToObject(c.data, "context", tavro_context_to_string(context, text));
    // Sent before tavro_connect, so the front end is given the context's text before connecting
    // can raise events for it.
    tavro_js_api_reply(context, c.id, c.data, TRUE);
    // The data went out with the reply above. Dropping the pointer and clearing c.reply keeps the
    // caller from using it again or answering twice.
    c.data = NULL;
    c.reply = false;

    tavro_connect(context, c.arg);
    g_info("[tavro] tavro_js_api_call call run");
}

static void stop(TavroJsCommand &c)
{
    // The state is announced before the disconnect starts, while the context is still in its
    // connected form.
    tavro_notify_system_state(c.context, 2);
    tavro_disconnect(c.context);
    g_info("[tavro] tavro_js_api_call call stop");
}

static void echo_heart(TavroJsCommand &c)
{
    cJSON_AddNumberToObject(c.data, "value", 0);
}

static void test_async(TavroJsCommand &c)
{
    // Suppresses the automatic reply, and nothing here sends another in its place.
    c.reply = false;
}

static void crash(TavroJsCommand &)
{
    tavro_platform_trigger_crash();
}

static void open_debug_log(TavroJsCommand &c)
{
    if (c.require_present("enabled"))
        tavro_log_set_verbosity(4);
}

static void set_log_level(TavroJsCommand &c)
{
    int level = 0;
    if (!c.require_int("level", &level))
        return;
    // One level serves both sides: the local log first, then the agent on the server.
    tavro_log_set_verbosity(level);
    tavro_change_server_agent_log_level(c.context, level);
}

// The format must hold exactly one %s, which the compiler cannot check as it is not a literal
// here. A NULL object, or one that fails to print, is logged as an empty text; cJSON_free accepts
// the NULL.
static void log_printed(const char *format, const cJSON *object)
{
    char *text = object != NULL ? cJSON_PrintUnformatted(object) : NULL;
    g_warning(format, text != NULL ? text : "");
    cJSON_free(text);
}

static void debug_interact(TavroJsCommand &c)
{
    int type = 0;
    if (!c.require_int("type", &type))
        return;
    g_warning("DebugOpts tavro-debug-interact");
    g_warning("Opts tavro-debug-interact proto_type %d", type);

    // Type 0 collects: both handlers get the same new object, one after the other, and it is
    // logged and sent to the front end only when both are done. Types 1 and 2 hand over c.arg
    // itself and send no notification from here.
    if (type == 0) {
        cJSON *options = cJSON_CreateObject();
        cJSON_AddNumberToObject(options, "type", 0);
        tavro_debug_options_handle(c.context, 0, options);
        peocess_js_api_call_tavro_audio_interact(c.context, 0, options);
        log_printed("Opts C_TAVRO_DEBUG_GET_ALL %s", options);
        tavro_notify_tavro_debug_interact(c.context, options);
    } else if (type == 1 || type == 2) {
        log_printed("Opts C_TAVRO_DEBUG_GET_ITEM %s", c.arg);
        tavro_debug_options_handle(c.context, type, c.arg);
        peocess_js_api_call_tavro_audio_interact(c.context, type, c.arg);
    } else {
        g_warning("DebugOpts tavro-debug-interact invaild proto_type %d", type);
    }
}

static void broadcast_ctrl_msg(TavroJsCommand &c)
{
    g_debug("[broadcast] recv broadcast_ctrl_msg");
    tavro_broadcast_send_ctrl_msg(c.context->broadcast, c.arg);
}

static void local_broadcast_msg(TavroJsCommand &c)
{
    tavro_broadcast_recv_local_broadcast_msg(c.context, c.arg);
}

static void app_state(TavroJsCommand &c)
{
    int state = 0;
    if (!c.require_int("state", &state))
        return;
    g_autoptr(TavroSession) session = tavro_context_ref_session(c.context);
    if (session != NULL)
        tavro_session_change_main_app_status(session, state);
}

// Maps "screenMaster" to 1 and "screenViewer" to 2. A missing or unknown role gives 0, and the
// NULL test has to stay ahead of strcmp.
static int screen_sharing_role(const char *role)
{
    if (role == NULL)
        return 0;
    if (strcmp(role, "screenMaster") == 0)
        return 1;
    if (strcmp(role, "screenViewer") == 0)
        return 2;
    return 0;
}

static void screen_sharing(TavroJsCommand &c)
{
    // Printed before any check, so a request that is refused below still shows in the log.
    char *printed = c.arg != NULL ? cJSON_PrintUnformatted(c.arg) : NULL;
    g_info("[screen-sharing] %s", printed != NULL ? printed : "");
    cJSON_free(printed);

    int type = 0;
    g_autoptr(TavroSession) session = tavro_context_ref_session(c.context);
    // The session reference is released on this early return too, through g_autoptr.
    if (!c.require_int("type", &type) || session == NULL)
        return;

    // Type 1 sets the role each time, so leaving out screenSharingRole puts it back to 0. Type 2
    // changes only the permissions it names.
    if (type == 1) {
        tavro_session_set_screen_sharing_role(session,
                                              screen_sharing_role(c.string_or_null("screenSharingRole")));
    } else if (type == 2) {
        struct Setter {
            const char *key;
            void (*set)(TavroSession *, int);
        };
        // One row for each permission, its JSON key beside its setter; a further permission needs
        // just a new row.
        static const Setter setters[] = {
            {"canRecord", tavro_session_set_allow_record},
            {"canPlayback", tavro_session_set_allow_playback},
            {"canUsbredir", tavro_session_set_can_usb_redir},
            {"canUseCamera", tavro_session_set_can_use_cam},
        };
        for (const Setter &setter : setters) {
            int value = 0;
            // A key that is absent or not readable as an int leaves its setting alone:
            // {"canRecord": 0, "canUseCamera": 1} calls two setters and skips the other two.
            if (tavro_js_number_int(cJSON_GetObjectItemCaseSensitive(c.arg, setter.key), &value))
                setter.set(session, value);
        }
    }
}

static void get_can_all_peripherals(TavroJsCommand &c)
{
    g_autoptr(TavroSession) session = tavro_context_ref_session(c.context);
    // Without a session the field is left out rather than reported as false, so the front end can
    // tell the two apart.
    if (session != NULL)
        cJSON_AddBoolToObject(c.data, "canAllPeripherals",
                              tavro_session_get_can_all_peripherals(session) != 0);
}

// The two broadcast commands are spelled with underscores, unlike the hyphenated names around
// them, and have to be sent that way.
static const TavroJsCommandEntry entries[] = {
    {"run", run},
    {"stop", stop},
    {"echo-heart", echo_heart},
    {"test-async", test_async},
    {"crash", crash},
    {"open-debug-log", open_debug_log},
    {"set-log-level", set_log_level},
    {"tavro-debug-interact", debug_interact},
    {"broadcast_ctrl_msg", broadcast_ctrl_msg},
    {"local_broadcast_msg", local_broadcast_msg},
    {"app-state", app_state},
    {"screen-sharing", screen_sharing},
    {"get-can-all-peripherals", get_can_all_peripherals},
};

const TavroJsCommandTable tavro_js_session_commands = TAVRO_JS_TABLE(entries);
