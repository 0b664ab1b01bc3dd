/* Soak-test driver (see tavro-self-test.h). */
#include "tavro-self-test.h"

#include "tavro-context-ops.h"
#include "tavro-context.h"
#include "tavro-context-hooks.h"
#include "tavro-session.h"

struct TavroSelfTest {
    TavroContextWorker *worker;
    TavroContext *context;           /* borrowed: the teardown stops the injector first */
    TavroContextTimer *layout_timer; /* made by start, freed on the worker by its quit */
    TavroContextTimer *stop_timer;
};

namespace {

constexpr guint32 kLayoutMs = 2000;
// At scale 1 the layouts fall at about 2, 4, 6 and 8 seconds, so four of them precede the stop.
constexpr guint32 kStopMs = 9000;

guint32 scaled(guint32 ms)
{
    return static_cast<guint32>(ms * tavro_session_time_scale());
}

// Takes ownership of arg: it becomes part of the command and is freed with it, so callers must not
// touch it afterwards. With NULL the command has no "arg" member.
void inject(TavroSelfTest *injector, const char *name, cJSON *arg)
{
    char pointer[TAVRO_CONTEXT_TEXT_SIZE];
    cJSON *command = cJSON_CreateObject();
    cJSON_AddNumberToObject(command, "type", 100);
    cJSON_AddStringToObject(command, "name", name);
    cJSON_AddStringToObject(command, "id", "1");
    // cJSON copies the string, so the local buffer is sufficient.
    cJSON_AddStringToObject(command, "context", tavro_context_to_string(injector->context, pointer));
    if (arg != NULL)
        cJSON_AddItemToObject(command, "arg", arg);
    char *text = cJSON_PrintUnformatted(command);
    cJSON_Delete(command);
    // Printing returns NULL when memory runs out; the command is then skipped.
    if (text != NULL) {
        g_info("[self-test] %s", text);
        // The reply is not looked at, but it is owned here and has to be freed.
        g_free(tavro_hook_js_api_call(text));
    }
    cJSON_free(text);
}

void layout_run(gpointer data)
{
    auto *injector = static_cast<TavroSelfTest *>(data);
    // The upper bounds are exclusive: height is 100 to 1439 and width height + 1 to 2559. The
    // layout is therefore wider than high, and even height 1439 leaves widths 1440 to 2559.
    int height = g_random_int_range(100, 1440);
    int width = g_random_int_range(height + 1, 2560);
    cJSON *arg = cJSON_CreateObject();
    cJSON *items = cJSON_AddArrayToObject(arg, "items");
    cJSON *item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "display_id", 0);
    cJSON_AddNumberToObject(item, "height", height);
    cJSON_AddNumberToObject(item, "width", width);
    cJSON_AddItemToArray(items, item);
    inject(injector, "screen-change", arg);
    // Layouts repeat because each run arms the timer again; stop_run does not, so its command is
    // sent once per start.
    tavro_context_timer_update(injector->layout_timer, scaled(kLayoutMs));
}

void stop_run(gpointer data)
{
    inject(static_cast<TavroSelfTest *>(data), "stop", NULL);
}

// The worker's quit hook; either timer may be NULL if start was never called.
void free_timers(gpointer data)
{
    auto *injector = static_cast<TavroSelfTest *>(data);
    g_clear_pointer(&injector->layout_timer, tavro_context_timer_free);
    g_clear_pointer(&injector->stop_timer, tavro_context_timer_free);
}

} // namespace

TavroSelfTest *tavro_self_test_new(TavroContext *context)
{
    TavroSelfTest *injector = g_new0(TavroSelfTest, 1);
    injector->worker = tavro_context_worker_new();
    injector->worker->on_quit = free_timers;
    injector->worker->on_quit_data = injector;
    injector->context = context;
    return injector;
}

void tavro_self_test_start_thread(TavroSelfTest *injector)
{
    g_return_if_fail(injector != NULL);
    tavro_context_worker_start(injector->worker, "test_thread");
}

void tavro_self_test_start(TavroSelfTest *injector)
{
    // Checking one timer is enough, since both are created together and freed together.
    g_return_if_fail(injector != NULL && injector->layout_timer == NULL);
    injector->layout_timer = tavro_context_timer_new(&injector->worker->ops, layout_run, injector);
    injector->stop_timer = tavro_context_timer_new(&injector->worker->ops, stop_run, injector);
    tavro_context_timer_update(injector->layout_timer, scaled(kLayoutMs));
    tavro_context_timer_update(injector->stop_timer, scaled(kStopMs));
}

void tavro_self_test_stop(TavroSelfTest *injector)
{
    if (injector == NULL)
        return;
    // The timers' callbacks use the injector, so it may be freed only after the worker has ended.
    tavro_context_worker_stop(injector->worker);
    g_free(injector);
}
