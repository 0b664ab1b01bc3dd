#include "tavroProxy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <optional>
#include <string>

#include <glib.h>

#include "tavro-clipboard.h"
#include "tavro-context.h"
#include "tavro-event-road.h"
#include "tavro-event-sink.h"
#include "tavro-js-api.h"
#include "tavro-media-init.h"
#include "tavro-platform-linux.h"

/* The thread-safe function of the environment that loaded the module:
 * created by the first _TavroCallee (front end's thread; g_init_callback
 * is only touched there), read by every emitting thread, dropped at
 * unload. It carries no texts, only wakes, one for each entry of the
 * road: the texts wait in the road (bounded, see tavro-event-road.h) and
 * the front end's thread takes one a wake, in order. */
static bool g_init_callback;
static std::atomic<napi_threadsafe_function> g_fn_TavroCaller{nullptr};
/* Lives as long as the process: threads still emitting while the process
 * exits find it whole. */
static TavroEventRoad &event_road()
{
    static TavroEventRoad *road = new TavroEventRoad();
    return *road;
}

void tavro_node_log_error(napi_status status, const char *description)
{
    if (status != napi_ok)
        g_info("[tavro] tavro_node_error, info = %s, state = %d", description, (int)status);
}

/* Wakes the front end's thread once for a new entry of the road. */
static void wake_front_end(const char *description)
{
    napi_threadsafe_function function = g_fn_TavroCaller.load();
    if (function == nullptr) {
        tavro_node_log_error(napi_invalid_arg, description);
        return;
    }
    tavro_node_log_error(napi_call_threadsafe_function(function, nullptr, napi_tsfn_nonblocking), description);
}

/* One wake, one text: the front end gets each text in a call of its own
 * (its promise jobs run between two texts), in road order. A text that
 * cannot be made a JS string (longer than the engine's strings) is never
 * handed on: it is dropped and counted with its context, and the front
 * end goes on with the next. */
static void tavro_callee_callback(napi_env env, napi_value js_callback, void *, void *)
{
    if (env == nullptr)
        return;
    std::optional<std::string> text = event_road().take();
    if (!text)
        return;
    napi_value string = nullptr, global = nullptr, result = nullptr;
    napi_status made = napi_create_string_utf8(env, text->data(), text->size(), &string);
    tavro_node_log_error(made, "napi_create_string_utf8 tavro_callee_callback");
    if (made != napi_ok || string == nullptr) {
        bool pending = false;
        if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
            napi_value error = nullptr;
            napi_get_and_clear_last_exception(env, &error);
        }
        std::string context(tavro_event_road_context(*text));
        g_warning("[tavro] a text of %zu bytes for the front end could not be made a string: dropped, context %s",
                  text->size(), context.c_str());
        text.reset();
        if (event_road().drop(context))
            wake_front_end("napi_call_threadsafe_function tavro_callee_callback");
        return;
    }
    /* The JS string holds the text now: ours goes before the front end
     * makes its own copies of it. */
    text.reset();
    tavro_node_log_error(napi_get_global(env, &global), "napi_get_global tavro_callee_callback");
    tavro_node_log_error(napi_call_function(env, global, js_callback, 1, &string, &result),
                         "napi_call_function tavro_callee_callback");
}

/* The wake carries nothing: the road holds the text. Wakes are never more
 * than the entries the road holds, so the function's own queue is as
 * bounded as the road. Texts before the function exists are dropped. */
static bool front_end_bound()
{
    if (g_fn_TavroCaller.load() != nullptr)
        return true;
    tavro_node_log_error(napi_invalid_arg, "napi_call_threadsafe_function tavro_websocket_callback");
    return false;
}

int tavro_websocket_callback(TavroContext *, const char *text)
{
    if (text != nullptr && front_end_bound() && event_road().push(std::string_view(text)))
        wake_front_end("napi_call_threadsafe_function tavro_websocket_callback");
    return 0;
}

/* The same for a text handed over (a guest's clipboard): it goes into the
 * road without a copy. */
static int tavro_websocket_hand(TavroContext *, std::string &&text)
{
    if (front_end_bound() && event_road().push(std::move(text)))
        wake_front_end("napi_call_threadsafe_function tavro_websocket_callback");
    return 0;
}

/* An event of context refused before it was printed. */
static void tavro_websocket_drop(TavroContext *context)
{
    if (context == nullptr || g_fn_TavroCaller.load() == nullptr)
        return;
    char context_text[TAVRO_CONTEXT_TEXT_SIZE];
    if (event_road().drop(tavro_context_to_string(context, context_text)))
        wake_front_end("napi_call_threadsafe_function tavro_websocket_drop");
}

static void create_caller_function(napi_env env)
{
    napi_value global = nullptr, caller = nullptr, name = nullptr;
    napi_threadsafe_function function = nullptr;

    tavro_node_log_error(napi_get_global(env, &global), "napi_get_global _TavroCallee");
    tavro_node_log_error(napi_get_named_property(env, global, "_TavroCaller", &caller),
                         "napi_get_named_property _TavroCallee");
    tavro_node_log_error(napi_create_string_utf8(env, "_TavroCaller", NAPI_AUTO_LENGTH, &name),
                         "napi_create_string_utf8 _TavroCallee");
    tavro_node_log_error(napi_create_threadsafe_function(env, caller, nullptr, name, 0, 1,
                                                         nullptr, nullptr, nullptr,
                                                         tavro_callee_callback, &function),
                         "napi_create_threadsafe_function _TavroCallee");
    g_fn_TavroCaller.store(function);
}

napi_value Demo::_TavroCallee(napi_env env, napi_callback_info info)
{
    if (!g_init_callback) {
        g_init_callback = true;
        create_caller_function(env);
    }

    size_t argc = 1;
    napi_value argv[1] = {nullptr};
    tavro_node_log_error(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                         "napi_get_cb_info _TavroCallee");

    size_t length = 0;
    tavro_node_log_error(napi_get_value_string_utf8(env, argv[0], nullptr, 0, &length),
                         "napi_get_value_string_utf8 _TavroCallee 0");
    char *command = static_cast<char *>(calloc(length + 1, 1));
    if (command != nullptr) {
        tavro_node_log_error(
            napi_get_value_string_utf8(env, argv[0], command, length + 1, &length),
            "napi_get_value_string_utf8 _TavroCallee 1");
        free(tavro_js_api_call(command));
    }
    free(command);

    napi_value result = nullptr;
    tavro_node_log_error(napi_create_string_utf8(env, "undefined", NAPI_AUTO_LENGTH, &result),
                         "napi_create_string_utf8 _TavroCallee");
    return result;
}

void tavro_node_read_context_text(napi_env env, napi_value value, char *buffer, size_t size,
                                  const char *description)
{
    memset(buffer, 0, size);
    size_t length = 0;
    tavro_node_log_error(napi_get_value_string_utf8(env, value, buffer, size, &length),
                         description);
    buffer[size - 1] = '\0';
}

napi_value tavro_node_make_int32(napi_env env, int32_t value, const char *description)
{
    napi_value result = nullptr;
    tavro_node_log_error(napi_create_int32(env, value, &result), description);
    return result;
}

/* "call function" or "call function index", for the failure log. */
static const char *describe(char (&buffer)[96], const char *call, const char *function, int index = -1)
{
    if (index < 0)
        snprintf(buffer, sizeof buffer, "%s %s", call, function);
    else
        snprintf(buffer, sizeof buffer, "%s %s %d", call, function, index);
    return buffer;
}

void tavro_node_read_push_args(napi_env env, napi_callback_info info, const char *function,
                               TavroNodePushArgs *out)
{
    char d[96];
    size_t argc = 3;
    napi_value argv[3] = {nullptr, nullptr, nullptr};
    tavro_node_log_error(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                         describe(d, "napi_get_cb_info", function));
    out->data = nullptr;
    out->length = 0;
    size_t data_length = 0;
    tavro_node_log_error(napi_get_buffer_info(env, argv[0], &out->data, &data_length),
                         describe(d, "napi_get_buffer_info", function, 0));
    tavro_node_log_error(napi_get_value_int32(env, argv[1], &out->length),
                         describe(d, "napi_get_value_int32", function, 1));
    tavro_node_read_context_text(env, argv[2], out->context_text, sizeof out->context_text,
                                 describe(d, "napi_get_value_string_utf8", function, 2));
    if (out->data == nullptr || out->length < 0)
        out->length = 0;
    if ((size_t)out->length > data_length)
        out->length = (int32_t)data_length;
}

struct ExportedFunction {
    const char *name;
    napi_callback callback;
    const char *create_description;
    const char *set_description;
};

static const ExportedFunction exported_functions[] = {
    {"_TavroCallee", Demo::_TavroCallee, "napi_create_function _TavroCallee init",
     "napi_set_named_property _TavroCallee init"},
    {"_TavroGetImage", Demo::_TavroGetImage, "napi_create_function _TavroGetImage init",
     "napi_set_named_property _TavroGetImage init"},
    {"_TavroSendData", Demo::_TavroSendData, "napi_create_function _TavroSendData init",
     "napi_set_named_property _TavroSendData init"},
    {"_TavroGetAudio", Demo::_TavroGetAudio, "napi_create_function _TavroGetAudio init",
     "napi_set_named_property _TavroGetAudio init"},
    {"_TavroSendAudio", Demo::_TavroSendAudio, "napi_create_function _TavroSendAudio init",
     "napi_set_named_property _TavroSendAudio init"},
};

/* Module unload (the environment that loaded the module goes away): the
 * threads the module started for the process end and are joined. Sessions
 * still open are the front end's to stop before. */
static void tavro_module_unload(void *)
{
    tavro_clipboard_files_stop(NULL);
    tavro_platform_shutdown();
    tavro_glib_thread_stop();
    /* The environment releases its thread-safe functions itself; a later
     * load (a new environment) makes its own. */
    g_fn_TavroCaller.store(nullptr);
    event_road().clear();
    g_init_callback = false;
}

napi_value Demo::init(napi_env env, napi_value exports)
{
    tavro_platform_gst_init();
    tavro_node_log_error(napi_add_env_cleanup_hook(env, tavro_module_unload, nullptr),
                         "napi_add_env_cleanup_hook init");

    for (const ExportedFunction &exported : exported_functions) {
        napi_value function = nullptr;
        tavro_node_log_error(napi_create_function(env, exported.name, NAPI_AUTO_LENGTH,
                                                  exported.callback, nullptr, &function),
                             exported.create_description);
        tavro_node_log_error(napi_set_named_property(env, exports, exported.name, function),
                             exported.set_description);
    }

    tavro_set_event_hand_callback(tavro_websocket_hand);
    tavro_set_event_drop_callback(tavro_websocket_drop);
    tavro_set_event_callback(tavro_websocket_callback);
    return exports;
}

static napi_module tavro_module = {
    1,
    0,
    "tavroProxy.cpp",
    Demo::init,
    "NODE_GYP_MODULE_NAME",
    nullptr,
    {nullptr, nullptr, nullptr, nullptr},
};

__attribute__((constructor)) static void tavro_module_register(void)
{
    napi_module_register(&tavro_module);
}

/* Loads after the first (a new environment after an unload, or a second
 * one beside it) find the module through this entry, as the constructor
 * registers only once per process. */
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports)
{
    return Demo::init(env, exports);
}
