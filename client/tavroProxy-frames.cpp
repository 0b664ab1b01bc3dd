/* Frame pulls and classroom media pushes of the front end. */
#include <string.h>

#include <glib.h>

#include "tavro-context.h"
#include "tavro-pending-broadcast.h"
#include "tavro-pending-display.h"
#include "tavroProxy.h"

// The kinds are compared with element 0 of the info array; 16 elements of 4 bytes make 64 bytes
// the shortest info buffer accepted.
enum {
    INFO_ELEMENTS = 16,
    CONTEXT_TEXT_BYTES = 128,
    KIND_DISPLAY_IMAGE = 0,
    KIND_STREAM_FRAME = 1,
    KIND_CLASSROOM_FRAME = 4,
};

// Stays null until a call obtains the version, which makes _TavroGetImage log it just once.
static const napi_node_version *g_node_ver;

/* The info array is front-end memory of any alignment. */
class InfoArray {
public:
    // Stores the bare pointer and checks no index, so _TavroGetImage tests the buffer's length
    // before it builds one.
    explicit InfoArray(void *data) : bytes_(static_cast<unsigned char *>(data)) {}
    int32_t get(int index) const
    {
        int32_t value;
        memcpy(&value, bytes_ + index * sizeof value, sizeof value);
        return value;
    }
    void set(int index, int64_t value) const
    {
        // Going through unsigned types keeps just the low 32 bits: 4294967301 is stored as 5.
        int32_t cut = (int32_t)(uint32_t)(uint64_t)value;
        memcpy(bytes_ + index * sizeof cut, &cut, sizeof cut);
    }

private:
    unsigned char *bytes_;
};

static napi_value make_int32(napi_env env, int32_t value, const char *description)
{
    napi_value result = nullptr;
    tavro_node_log_error(napi_create_int32(env, value, &result), description);
    return result;
}

// Elements 3 to 8 serve as input and output: the wanted rectangle and size go in, and what
// tavro_display_image_get left in the variables goes back.
static int get_display_image(TavroContext *context, const InfoArray &info, void *out,
                             size_t out_length)
{
    int x = info.get(5), y = info.get(6), w = info.get(7), h = info.get(8);
    int width = info.get(3), height = info.get(4), type = 0;
    int ret = tavro_display_image_get(context, info.get(1), &x, &y, &w, &h, &width, &height, out,
                                      out_length, &type);
    // Written back before ret is looked at, so these elements can change on failure too, while 2
    // and 15 are set on success alone.
    info.set(5, x);
    info.set(6, y);
    info.set(7, w);
    info.set(8, h);
    info.set(3, width);
    info.set(4, height);
    if (ret != 0) {
        g_debug("[tavro] tavro_display_image_get fail ret:%d", ret);
        return ret;
    }
    // Byte count at four bytes a pixel; the cast makes the product 64-bit before it can overflow
    // an int. 1920 by 1080 gives 8294400.
    info.set(2, (int64_t)w * h * 4);
    info.set(15, type);
    return 0;
}

// Classroom frames come from the context's broadcast and ignore channel_id; stream frames need the
// display channel of that id. Null stands for no context, no channel or no frame.
static TavroDecodedFrame *fetch_frame(TavroContext *context, int kind, int channel_id)
{
    if (kind == KIND_CLASSROOM_FRAME)
        return context != nullptr ? tavro_broadcast_get_image(context->broadcast) : nullptr;

    if (context == nullptr) {
        g_info("[tavro] context == NULL, tavro_handle_stream_data");
        return nullptr;
    }
    TavroDisplayChannel *channel = tavro_context_get_display_channel(context, channel_id);
    return channel != nullptr ? tavro_display_channel_handle_stream_data(channel) : nullptr;
}

// Consumes the frame: it is released on the refusing path as well, so the caller must not touch it
// afterwards. The layout is filled in first, so on a return of 1 element 2 still tells the size
// that did not fit.
static int copy_frame(TavroDecodedFrame *frame, const InfoArray &info, void *out,
                      size_t out_length)
{
    info.set(2, frame->size);
    info.set(3, frame->width);
    info.set(4, frame->height);
    info.set(5, 0);
    info.set(6, 0);
    info.set(7, frame->width);
    info.set(8, frame->height);
    for (int plane = 0; plane < 3; plane++) {
        info.set(9 + plane, frame->stride[plane]);
        info.set(12 + plane, frame->offset[plane]);
    }
    info.set(15, frame->format);

    int ret = 0;
    if (frame->size < 0 || (uint64_t)frame->size > out_length)
        ret = 1;
    else if (frame->data != nullptr && frame->size > 0)
        memcpy(out, frame->data, (size_t)frame->size);
    if (frame->release != nullptr)
        frame->release(frame);
    return ret;
}

// Takes the output buffer, the info array and the context text. Returns 0 for success or an
// unknown kind, 1 when the frame does not fit, 2 for a short info array or no frame; a display
// image passes on the code of its own call.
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
    char context_text[CONTEXT_TEXT_BYTES];
    tavro_node_read_context_text(env, argv[2], context_text, sizeof context_text,
                                 "napi_get_value_string_utf8 _TavroGetImage 2");

    /* Every kind writes elements up to 15: refuse a shorter info array. */
    if (info_data == nullptr || info_length < INFO_ELEMENTS * sizeof(int32_t)) {
        g_info("[tavro] _TavroGetImage info buffer too small: %zu bytes", info_length);
        return make_int32(env, 2, "napi_create_int32 _TavroGetImage");
    }
    // With length 0 copy_frame refuses a non-empty frame instead of copying to a null pointer.
    if (out == nullptr)
        out_length = 0;

    TavroContext *context = tavro_context_from_string(context_text);
    InfoArray info(info_data);
    int kind = info.get(0);
    int ret = 0;

    if (kind == KIND_DISPLAY_IMAGE) {
        ret = get_display_image(context, info, out, out_length);
    } else if (kind == KIND_STREAM_FRAME || kind == KIND_CLASSROOM_FRAME) {
        TavroDecodedFrame *frame = fetch_frame(context, kind, info.get(1));
        if (frame == nullptr) {
            g_debug("[tavro] _TavroGetImage stream frame buffer null");
            ret = 2;
        } else {
            ret = copy_frame(frame, info, out, out_length);
        }
    }
    return make_int32(env, ret, "napi_create_int32 _TavroGetImage");
}

// Returns what the broadcast call returns, or 0 when the text names no context.
napi_value Demo::_TavroSendData(napi_env env, napi_callback_info cb_info)
{
    size_t argc = 3;
    napi_value argv[3] = {nullptr, nullptr, nullptr};
    tavro_node_log_error(napi_get_cb_info(env, cb_info, &argc, argv, nullptr, nullptr),
                         "napi_get_cb_info _TavroSendData");

    void *data = nullptr;
    size_t data_length = 0;
    int32_t length = 0;
    tavro_node_log_error(napi_get_buffer_info(env, argv[0], &data, &data_length),
                         "napi_get_buffer_info _TavroSendData 0");
    tavro_node_log_error(napi_get_value_int32(env, argv[1], &length),
                         "napi_get_value_int32 _TavroSendData 1");
    char context_text[CONTEXT_TEXT_BYTES];
    tavro_node_read_context_text(env, argv[2], context_text, sizeof context_text,
                                 "napi_get_value_string_utf8 _TavroSendData 2");

    int ret = 0;
    TavroContext *context = tavro_context_from_string(context_text);
    if (context != nullptr) {
        // Brings length into 0 to data_length: 500 for a 200-byte buffer becomes 200. The negative
        // test must come first, since -1 cast to size_t is huge and would send the whole buffer.
        if (length < 0)
            length = 0;
        if ((size_t)length > data_length)
            length = (int32_t)data_length;
        ret = tavro_broadcast_send_stream_data(context->broadcast, data, length);
    }
    return make_int32(env, ret, "napi_create_int32 _TavroSendData");
}
