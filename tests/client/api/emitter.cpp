/* Test helper module: builds events through the event builders of the
 * loaded tavro.node, from threads of its own, so that node tests can watch
 * them arrive at _TavroCaller.
 *
 *   emit(modulePath, contextText, threads, perThread)
 *
 * Thread t sends "image-change" events with display_id t and width
 * 0..perThread-1, in that order.
 *
 *   emitText(modulePath, contextText, size)
 *
 * hands the event sink, on the calling thread, one "vdagent-data" text of
 * the context whose data is size bytes of "x": a text as long as no
 * builder makes, to try the binding past the engine's string limit. */
#include <dlfcn.h>

#include <string>
#include <thread>
#include <vector>

#include <node_api.h>

/* The builders' own types: a call through a pointer of another function
 * type is undefined behaviour, which UBSan reports. The context stays
 * opaque here. */
struct _TavroContext;
typedef _TavroContext *(*FromString)(const char *text);
typedef void (*SinkEmit)(_TavroContext *context, const char *text);
typedef void (*ImageChange)(_TavroContext *context, int display_id, int width, int height, int x, int y,
                            int w, int h, int type);

static bool get_int(napi_env env, napi_value value, int *out)
{
    return napi_get_value_int32(env, value, out) == napi_ok;
}

static std::string get_text(napi_env env, napi_value value)
{
    char buffer[4096] = {0};
    size_t length = 0;
    napi_get_value_string_utf8(env, value, buffer, sizeof buffer, &length);
    return std::string(buffer, length);
}

static napi_value emit(napi_env env, napi_callback_info info)
{
    size_t argc = 4;
    napi_value argv[4];
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    std::string path = get_text(env, argv[0]);
    std::string context_text = get_text(env, argv[1]);
    int threads = 0, per_thread = 0;
    if (argc < 4 || !get_int(env, argv[2], &threads) || !get_int(env, argv[3], &per_thread)) {
        napi_throw_error(env, nullptr, "emit(modulePath, context, threads, perThread)");
        return nullptr;
    }

    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto from_string = module ? (FromString)dlsym(module, "tavro_context_from_string") : nullptr;
    auto image_change = module ? (ImageChange)dlsym(module, "tavro_notify_image_change") : nullptr;
    if (from_string == nullptr || image_change == nullptr) {
        napi_throw_error(env, nullptr, "tavro.node is not loaded or lacks the builders");
        return nullptr;
    }

    _TavroContext *context = from_string(context_text.c_str());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([=] {
            for (int i = 0; i < per_thread; i++)
                image_change(context, t, i, 1, 0, 0, 1, 1, 0);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    dlclose(module);
    return nullptr;
}

static napi_value emit_text(napi_env env, napi_callback_info info)
{
    size_t argc = 3;
    napi_value argv[3];
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    std::string path = get_text(env, argv[0]);
    std::string context_text = get_text(env, argv[1]);
    double size = 0;
    if (argc < 3 || napi_get_value_double(env, argv[2], &size) != napi_ok || size < 0) {
        napi_throw_error(env, nullptr, "emitText(modulePath, context, size)");
        return nullptr;
    }
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto sink_emit = module ? (SinkEmit)dlsym(module, "tavro_event_sink_emit") : nullptr;
    auto from_string = module ? (FromString)dlsym(module, "tavro_context_from_string") : nullptr;
    if (sink_emit == nullptr || from_string == nullptr) {
        napi_throw_error(env, nullptr, "tavro.node is not loaded or lacks the event sink");
        return nullptr;
    }
    std::string text = R"({"type":101,"channelName":"tavro","name":"vdagent-data","arg":{"data":")";
    text.append(static_cast<size_t>(size), 'x');
    text += R"("},"context":")" + context_text + R"("})";
    sink_emit(from_string(context_text.c_str()), text.c_str());
    dlclose(module);
    return nullptr;
}

static napi_value init(napi_env env, napi_value exports)
{
    napi_value function;
    napi_create_function(env, "emit", NAPI_AUTO_LENGTH, emit, nullptr, &function);
    napi_set_named_property(env, exports, "emit", function);
    napi_create_function(env, "emitText", NAPI_AUTO_LENGTH, emit_text, nullptr, &function);
    napi_set_named_property(env, exports, "emitText", function);
    return exports;
}

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
