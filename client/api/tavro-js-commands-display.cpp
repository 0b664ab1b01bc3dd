/* Commands for the displays, their settings and statistics. */
#include <glib.h>

#include "tavro-context.h"
#include "tavro-js-command.h"
#include "tavro-display.h"
#include "tavro-display-channel.h"
#include "tavro-guest.h"
#include "tavro-platform-linux.h"
#include "tavro-delay-probe.h"
#include "tavro-session.h"
#include "tavro-srt-bridge.h"
#include "tavro-tuning.h"
#include "tavro-stat.h"
#include "tavro-main-channel.h"

// Passes display commands on to the display, session and statistics code of the context. Most
// handlers hand over one key or the whole "arg" object, which is NULL when the command had none.
// The resolution query also fills the reply's "data", and the latency switch reaches both the main
// channel and the statistics object. The table at the end ties each command name to its handler.
static void screen_change(TavroJsCommand &c)
{
    tavro_update_display(c.context, c.arg);
}

static void add_display(TavroJsCommand &c)
{
    tavro_js_call_int(c, "display_id", tavro_add_display_device);
}

static void remove_display(TavroJsCommand &c)
{
    tavro_js_call_int(c, "display_id", tavro_remove_display_device);
}

// Pausing and resuming are one operation with opposite flags, so repeating either just sets the
// same state again.
static void pause_display(TavroJsCommand &c)
{
    tavro_display_set_paused(c.context, TRUE);
}

static void resume_display(TavroJsCommand &c)
{
    tavro_display_set_paused(c.context, FALSE);
}

static void display_invalidate(TavroJsCommand &c)
{
    tavro_display_invalidate(c.context);
}

static void display_flush(TavroJsCommand &c)
{
    tavro_display_flush(c.context);
}

static void set_win_pos(TavroJsCommand &c)
{
    /* Read and not used. */
    (void)c.int_or("x", 0);
    (void)c.int_or("y", 0);
    (void)c.int_or("width", 0);
    (void)c.int_or("height", 0);
}

// Builds two forms of one list: the "items" array for the reply and a short text for the log. With
// no resolutions "items" is left out altogether, so the front end must take a missing key as an
// empty list.
static void display_resolution(TavroJsCommand &c)
{
    int count = 0;
    TavroResolution *list = tavro_platform_get_resolutions(&count);

    GString *text = g_string_new(NULL);
    cJSON *items = count > 0 ? cJSON_AddArrayToObject(c.data, "items") : NULL;
    for (int i = 0; i < count; i++) {
        // Three ints of at most 11 characters and three separators make 36, so a piece is never
        // cut short and length is what was really written.
        char piece[64];
        int length = g_snprintf(piece, sizeof piece, "%dx%d*%d;", list[i].width, list[i].height,
                                list[i].display_id);
        // Caps the log text at 511 characters by leaving out whole pieces. With pieces like
        // "1920x1080*0;" of 12 characters, 42 fit (504) and the 43rd would make 516. The reply is
        // not capped: each entry still goes into "items".
        if (text->len + (gsize)length <= 511)
            g_string_append(text, piece);

        cJSON *item = cJSON_CreateObject();
        cJSON_AddNumberToObject(item, "width", list[i].width);
        cJSON_AddNumberToObject(item, "height", list[i].height);
        cJSON_AddNumberToObject(item, "display_id", list[i].display_id);
        cJSON_AddItemToArray(items, item);
    }
    g_info("resolution list: %s", text->str);
    g_string_free(text, TRUE);
    free(list);
}

static void display_setting(TavroJsCommand &c)
{
    tavro_apply_display_setting(c.context, c.arg);
}

static void stuck_set_params(TavroJsCommand &c)
{
    tavro_set_stuck_params(c.context, c.arg);
}

// Without a usable "display_id" the capture is for display 0, and nothing is logged.
static void capture_video(TavroJsCommand &c)
{
    tavro_display_capture_video(c.context, c.int_or("display_id", 0));
}

static void duration_dump(TavroJsCommand &c)
{
    int enabled = 0;
    if (!c.require_int("enabled", &enabled))
        return;
    // Takes a reference, so the statistics object stays alive until the unref below. When there is
    // none, the main channel is not switched either.
    TavroStat *stat = tavro_context_ref_stat(c.context);
    if (stat == NULL)
        return;
    // The channel pointer is read atomically and may be NULL; then only the statistics are
    // switched.
    if (TavroMainChannel *main = static_cast<TavroMainChannel *>(g_atomic_pointer_get(&c.context->main_channel)))
        tavro_latency_detection(main, enabled);
    tavro_stat_latency_detection(stat, enabled);
    tavro_stat_unref(stat);
}

static const TavroJsCommandEntry entries[] = {
    {"screen-change", screen_change},
    {"add-display", add_display},
    {"remove-display", remove_display},
    {"tavro-pause", pause_display},
    {"tavro-resume", resume_display},
    {"display-invalidate", display_invalidate},
    {"display-flush", display_flush},
    {"set-win-pos", set_win_pos},
    {"display-resolution", display_resolution},
    {"display-setting", display_setting},
    {"stuck-set-params", stuck_set_params},
    {"capture-video", capture_video},
    {"duration-dump", duration_dump},
};

const TavroJsCommandTable tavro_js_display_commands = TAVRO_JS_TABLE(entries);
