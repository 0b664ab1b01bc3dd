/* Camera capture control: MJPEG frame dropping and H.264 bitrate strategy. */
#include "tavro-capture-control.h"

#include <glib.h>

#include <deque>

#include "tavro-video-encoder.h"

namespace {

constexpr int kLowerBound = 50000;
constexpr int64_t kWindowUs = 100000;
constexpr int64_t kStrategyUs = 1000000;
constexpr size_t kHistory = 10;

void real_set_max_bitrate(void *encoder, int bytes)
{
    tavro_encoder_set_max_bitrate(static_cast<TavroVideoEncoder *>(encoder), bytes);
}

void real_set_max_fps(void *encoder, int fps)
{
    tavro_encoder_set_max_fps(static_cast<TavroVideoEncoder *>(encoder), fps);
}

int pass_buffer(void *, void *)
{
    return 1;
}

void real_pass_all(void *encoder)
{
    tavro_video_encoder_set_buffer_hook(static_cast<TavroVideoEncoder *>(encoder), pass_buffer, NULL);
}

int64_t real_now(void)
{
    return g_get_monotonic_time();
}

const TavroCaptureEncoderOps real_ops = {real_set_max_bitrate, real_set_max_fps, real_pass_all, real_now};

} // namespace

struct TavroCaptureControl {
    TavroCaptureEncoderOps ops;
    void *encoder = nullptr;
    int width = 0, height = 0;
    int codec_type = 0;
    int64_t total = 0;
    int64_t last_pending = 0;
    int bitrate = 0;
    int upper = 0;
    int lower = kLowerBound;
    int64_t last_strategy = 0;
    int64_t window_start = 0;
    int64_t window_total = 0;
    std::deque<int64_t> backlog{0};
    std::deque<int64_t> trend{0};
};

TavroCaptureControl *tavro_capture_control_new_with_ops(const TavroCaptureEncoderOps *ops, void *encoder,
                                                        int codec_type, int width, int height, int level)
{
    if (encoder == NULL) {
        g_warning("%s: assertion '%s' failed", "tavro_capture_control_new", "encoder != NULL");
        return NULL;
    }
    if (codec_type != 2 && codec_type != 3) {
        g_warning("[camera] capture control alloc fail, invalid codec_type:%d", codec_type);
        return NULL;
    }
    if (width < 11 || width > 4095 || height < 11 || height > 4095) {
        g_warning("[camera] capture control alloc fail,invalid width or height");
        return NULL;
    }
    auto *c = new TavroCaptureControl;
    c->ops = *ops;
    c->encoder = encoder;
    c->codec_type = codec_type;
    c->width = width;
    c->height = height;
    if (codec_type == 2) {
        int initial = width * height * 120 / 250;
        c->ops.set_max_bitrate(encoder, initial);
        g_info("[camera] init camera send max bitrate to %d", initial);
        c->ops.set_max_fps(encoder, 30);
        c->ops.pass_all_buffers(encoder);
        int product = width * height * level;
        c->upper = product >= 400008 ? product / 8 : kLowerBound;
        g_info("[camera] set camera h264 bitrate_range[%d-%d]", kLowerBound, c->upper);
    }
    c->bitrate = c->upper;
    return c;
}

TavroCaptureControl *tavro_capture_control_new(void *encoder, int codec_type, int width, int height, int level)
{
    return tavro_capture_control_new_with_ops(&real_ops, encoder, codec_type, width, height, level);
}

void tavro_capture_control_set_bitrate_max(TavroCaptureControl *c, int limit)
{
    if (c == NULL || limit < 1)
        return;
    int bound = c->upper > 0 ? MIN(c->upper, limit) : limit;
    c->upper = bound;
    c->bitrate = bound;
    if (c->codec_type == 2) {
        c->ops.set_max_bitrate(c->encoder, bound);
        g_info("[camera] set max bitrate to %d", bound);
    }
}

static int count_rises(const std::deque<int64_t> &trend)
{
    int64_t t[5];
    for (size_t i = 0; i < 5; i++)
        t[i] = i < trend.size() ? trend[i] : 0;
    int rises = 0;
    for (size_t i = 0; i < 4; i++)
        if (t[i] > t[i + 1])
            rises++;
    return rises;
}

static void push_front(std::deque<int64_t> *d, int64_t v)
{
    d->push_front(v);
    if (d->size() > kHistory)
        d->pop_back();
}

static int update_h264(TavroCaptureControl *c, int64_t p, int64_t now)
{
    bool sudden = false;
    if (now - c->window_start > kWindowUs) {
        c->window_start = now;
        int64_t newest = c->backlog.front();
        int64_t trend = (p - newest) * 10;
        sudden = trend > 0 && newest == 0;
        c->window_total = c->total;
        push_front(&c->backlog, p);
        push_front(&c->trend, trend);
    }
    if (!(now - c->last_strategy > kStrategyUs || sudden))
        return 0;
    c->last_strategy = now;
    int cur = c->bitrate;
    int strategy, rises = 0, next;
    if (sudden) {
        strategy = 0;
        next = cur / 10 * 6;
    } else {
        rises = count_rises(c->trend);
        if (rises >= 3) {
            strategy = 1;
            next = cur / 10 * 6;
        } else if (rises == 2 && p > 10000) {
            strategy = 2;
            next = cur / 10 * 6;
        } else if (rises == 2 && p <= 9999) {
            strategy = 3;
            next = cur / 10 * 7;
        } else if (rises <= 1 && p > 10000) {
            strategy = 4;
            next = cur / 10 * 7;
        } else if (rises <= 1 && p >= 1 && p <= 9999) {
            strategy = 5;
            next = cur / 10 * 8;
        } else if (rises <= 1 && p == 0) {
            strategy = 6;
            next = cur / 100 * 108;
        } else {
            strategy = -1;
            next = cur;
        }
    }
    next = next < c->lower ? c->lower : MIN(next, c->upper);
    c->ops.set_max_bitrate(c->encoder, next);
    g_info("[camera] using strategray[%d] set_max_bitrate[%d]-previous_value[%d] bitrate_range[%d-%d] "
           "pending_trend[%d] pending[%d]",
           strategy, next, cur, c->lower, c->upper, rises, (int)p);
    c->bitrate = next;
    return 0;
}

static int update_mjpeg(TavroCaptureControl *c, int64_t p, int64_t now)
{
    int drop = 0;
    int64_t elapsed = now - c->window_start;
    if (elapsed > kWindowUs) {
        int rate = (int)((c->total - c->window_total) * 1000000 / elapsed);
        c->window_start = now;
        c->window_total = c->total;
        if (c->upper >= 1 && rate > c->upper) {
            g_info("[camera] mjpeg speed limit bitrate_now = %d max %d, drop frame", rate, c->upper);
            drop = 1;
        }
    }
    int64_t allowed = (int64_t)c->width * 100;
    if (p > allowed) {
        g_info("[camera] mjpeg speed limit current pending is %d, allow pending is %d, drop frame", (int)p,
               (int)allowed);
        drop = 1;
    }
    return drop;
}

int tavro_capture_control_update(TavroCaptureControl *c, int frame_size, size_t pending, int)
{
    if (c == NULL)
        return 0;
    c->total += frame_size;
    c->last_pending = (int64_t)pending;
    int64_t now = c->ops.now_us();
    if (c->codec_type == 3)
        return update_mjpeg(c, (int64_t)pending, now);
    return update_h264(c, (int64_t)pending, now);
}

void tavro_capture_control_free(TavroCaptureControl *c)
{
    if (c == NULL) {
        g_warning("%s: assertion '%s' failed", "tavro_capture_control_free", "control != NULL");
        return;
    }
    delete c;
}

int tavro_capture_control_get_bitrate(const TavroCaptureControl *c)
{
    return c ? c->bitrate : 0;
}

int tavro_capture_control_get_upper_bound(const TavroCaptureControl *c)
{
    return c ? c->upper : 0;
}
