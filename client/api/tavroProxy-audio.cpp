/* The front end's raw audio: pull of played PCM, push of captured PCM. */
#include <glib.h>

#include "tavro-audio-glue.h"
#include "tavro-context.h"
#include "tavroProxy.h"

// Moves raw PCM between the front end's buffers and the context named by its text. A pull writes
// straight into the caller's buffer, while a push reads its arguments through the reader shared
// with the frame code. Both hold a context reference until they return and give the audio
// function's int back; failed N-API calls are logged.
napi_value Demo::_TavroGetAudio(napi_env env, napi_callback_info cb_info)
{
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    tavro_node_log_error(napi_get_cb_info(env, cb_info, &argc, argv, nullptr, nullptr),
                         "napi_get_cb_info _TavroGetAudio");
    void *out = nullptr;
    size_t capacity = 0;
    tavro_node_log_error(napi_get_buffer_info(env, argv[0], &out, &capacity), "napi_get_buffer_info _TavroGetAudio 0");
    char context_text[TAVRO_NODE_CONTEXT_TEXT_BYTES];
    tavro_node_read_context_text(env, argv[1], context_text, sizeof context_text,
                                 "napi_get_value_string_utf8 _TavroGetAudio 1");
    g_autoptr(TavroContext) context = tavro_context_ref_from_string(context_text);
    // If the buffer could not be read, the capacity passed is 0, so no byte may be written.
    int ret = tavro_audio_pull(context, out, out != nullptr ? capacity : 0);
    return tavro_node_make_int32(env, ret, "napi_create_int32 _TavroGetAudio");
}

napi_value Demo::_TavroSendAudio(napi_env env, napi_callback_info cb_info)
{
    TavroNodePushArgs args;
    tavro_node_read_push_args(env, cb_info, "_TavroSendAudio", &args);
    g_autoptr(TavroContext) context = tavro_context_ref_from_string(args.context_text);
    // The shared reader has already limited length to between 0 and the buffer's size, so the cast
    // cannot make a huge number of a negative one.
    int ret = tavro_audio_push(context, args.data, static_cast<size_t>(args.length));
    return tavro_node_make_int32(env, ret, "napi_create_int32 _TavroSendAudio");
}
