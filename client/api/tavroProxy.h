/* The Node-API surface of the client library: _TavroCallee, _TavroGetImage,
 * _TavroSendData, the raw audio pull and push (_TavroGetAudio,
 * _TavroSendAudio) and the thread-safe function that carries every reply
 * and event to the front end's global _TavroCaller.
 *
 * Threads: the five functions run on the front end's thread (the thread of
 * the environment that loaded the module) and hold a reference of the
 * context for the call. _TavroGetImage copies under the display's slot
 * lock and never waits for a session thread. tavro_websocket_callback may
 * be called from any thread; it queues a copy of the text on the bounded
 * road to the front end (tavro-event-road.h; never blocks on the front
 * end) and wakes the front end's thread through the thread-safe function,
 * where _TavroCaller later gets the texts one a call, in order.
 * When the environment ends (module unload) the platform threads and
 * tavro_main are stopped and joined; sessions are the front end's to stop
 * before that. */
#pragma once

#include <stdint.h>

#include <node_api.h>

#include "tavro-types.h"

class Demo {
public:
    static napi_value init(napi_env env, napi_value exports);
    static napi_value _TavroCallee(napi_env env, napi_callback_info info);
    static napi_value _TavroGetImage(napi_env env, napi_callback_info info);
    static napi_value _TavroSendData(napi_env env, napi_callback_info info);
    static napi_value _TavroGetAudio(napi_env env, napi_callback_info info);
    static napi_value _TavroSendAudio(napi_env env, napi_callback_info info);
};

/* Logs a failed Node-API call with its description; nothing for napi_ok. */
void tavro_node_log_error(napi_status status, const char *description);
/* The event sink: queues a copy of text on the road to the front end. */
int tavro_websocket_callback(TavroContext *context, const char *text);
/* A JS int32 (the result of the pull and push functions). */
napi_value tavro_node_make_int32(napi_env env, int32_t value, const char *description);
/* Reads a JS string argument into a zeroed buffer of size bytes. */
void tavro_node_read_context_text(napi_env env, napi_value value, char *buffer, size_t size,
                                  const char *description);

/* The arguments of the push functions (_TavroSendData, _TavroSendAudio):
 * a Buffer, an int32 length and the context text. The length is cut to
 * 0 .. the buffer's own byte length. Failed calls are logged with the
 * function's name and the argument's index. */
enum { TAVRO_NODE_CONTEXT_TEXT_BYTES = 128 };
struct TavroNodePushArgs {
    void *data;
    int32_t length;
    char context_text[TAVRO_NODE_CONTEXT_TEXT_BYTES];
};
void tavro_node_read_push_args(napi_env env, napi_callback_info info, const char *function,
                               TavroNodePushArgs *out);
