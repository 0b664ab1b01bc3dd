/* Frame pulls and classroom media pushes of the front end. */
#include <string.h>

#include <glib.h>

#include "tavro-context.h"
#include "tavro-frame-info.h"
#include "tavro-broadcast.h"
#include "tavro-display.h"
#include "tavro-display-channel.h"
#include "tavro-guest.h"
#include "tavroProxy.h"

// Serves the front end's pulls of display images and decoded frames, and its pushes of classroom
// data. A pull carries an output buffer and an array of int32 that serves both ways: its first
// element picks the kind from this enum, and the copying functions fill the same array in. The
// context is looked up from its text for each call and released at the end. The int returned tells
// the outcome, with 2 for a pull that had no frame or too small an array.
enum {
    KIND_DISPLAY_IMAGE = 0,
    KIND_STREAM_FRAME = 1,
    KIND_CLASSROOM_FRAME = 4,
};

// Kept after the first pull so the version is queried and logged once. Node owns the structure, so
// it is not freed.
static const napi_node_version *g_node_ver;

static TavroDecodedFrame *fetch_frame(TavroContext *context, int kind, int channel_id)
{
    // Classroom frames come from the context's broadcast, so channel_id plays no part for them.
    if (kind == KIND_CLASSROOM_FRAME)
        return context != nullptr ? tavro_broadcast_get_image(context->broadcast) : nullptr;

    if (context == nullptr) {
        g_info("[tavro] context == NULL, tavro_handle_stream_data");
        return nullptr;
    }
    return tavro_display_stream_frame_get(context, channel_id);
}

napi_value Demo::_TavroGetImage(napi_env env, napi_callback_info cb_info)
{
    size_t argc = 3;
    napi_value argv[3] = {nullptr, nullptr, nullptr};
    tavro_node_log_error(napi_get_cb_info(env, cb_info, &argc, argv, nullptr, nullptr),
                         "napi_get_cb_info _TavroGetImage");

    if (g_node_ver == nullptr) {
        tavro_node_log_error(napi_get_node_version(env, &g_node_ver),
                             "napi_get_node_version _TavroGetImage");
        if (g_node_ver != nullptr)
            g_info("[tavro] node version = %u.%u", g_node_ver->major, g_node_ver->minor);
    }

    void *out = nullptr, *info_data = nullptr;
    size_t out_length = 0, info_length = 0;
    tavro_node_log_error(napi_get_buffer_info(env, argv[0], &out, &out_length),
                         "napi_get_buffer_info _TavroGetImage 0");
    tavro_node_log_error(napi_get_buffer_info(env, argv[1], &info_data, &info_length),
                         "napi_get_buffer_info _TavroGetImage 1");
    char context_text[TAVRO_NODE_CONTEXT_TEXT_BYTES];
    tavro_node_read_context_text(env, argv[2], context_text, sizeof context_text,
                                 "napi_get_value_string_utf8 _TavroGetImage 2");

    /* Every kind writes elements up to 15: refuse a shorter info array. */
    if (info_data == nullptr || info_length < TAVRO_FRAME_INFO_ELEMENTS * sizeof(int32_t)) {
        g_info("[tavro] _TavroGetImage info buffer too small: %zu bytes", info_length);
        // Returns before the context is looked up, so there is nothing to release.
        return tavro_node_make_int32(env, 2, "napi_create_int32 _TavroGetImage");
    }
    // With no output buffer the length must be 0, or the copying functions would take NULL for
    // writable memory.
    if (out == nullptr)
        out_length = 0;

    g_autoptr(TavroContext) context = tavro_context_ref_from_string(context_text);
    TavroFrameInfo info(info_data);
    // Read before the calls below, as they are given the same array to write into.
    int kind = info.get(0);
    // Stays 0 for a kind that neither branch knows, such as 2 or 3; nothing is copied then.
    int ret = 0;

    if (kind == KIND_DISPLAY_IMAGE) {
        ret = tavro_frame_info_display_image(context, info, out, out_length);
    } else if (kind == KIND_STREAM_FRAME || kind == KIND_CLASSROOM_FRAME) {
        // Element 1 names the channel of a stream frame.
        TavroDecodedFrame *frame = fetch_frame(context, kind, info.get(1));
        if (frame == nullptr) {
            g_debug("[tavro] _TavroGetImage stream frame buffer null");
            ret = 2;
        } else {
            ret = tavro_frame_info_copy_frame(frame, info, out, out_length);
        }
    }
    return tavro_node_make_int32(env, ret, "napi_create_int32 _TavroGetImage");
}

napi_value Demo::_TavroSendData(napi_env env, napi_callback_info cb_info)
{
    TavroNodePushArgs args;
    // Limits args.length to the real size of the buffer, whatever length the front end stated.
    tavro_node_read_push_args(env, cb_info, "_TavroSendData", &args);
    int ret = 0;
    g_autoptr(TavroContext) context = tavro_context_ref_from_string(args.context_text);
    // If the text names no context, nothing is sent and the result is 0.
    if (context != nullptr)
        ret = tavro_broadcast_send_stream_data(context->broadcast, args.data, args.length);
    return tavro_node_make_int32(env, ret, "napi_create_int32 _TavroSendData");
}
