/* Camera capture control: MJPEG frame dropping and H.264 bitrate strategy. */
#include "tavro-capture-control.h"

#include <glib.h>

#include "tavro-bitrate-trend.h"
#include "tavro-video-encoder.h"

namespace {

constexpr int kLowerBound = 50000;
constexpr int64_t kWindowUs = 100000;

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
    // Borrowed: tavro_capture_control_free leaves it alone, so it must outlive the controller.
    void *encoder = nullptr;
    int width = 0, height = 0;
    int codec_type = 0;
    int64_t total = 0;
    int64_t last_pending = 0;
    int bitrate = 0;
    // 0 means no limit yet, as in a new MJPEG controller.
    int upper = 0;
    int lower = kLowerBound;
    int64_t window_start = 0; /* MJPEG rate window */
    int64_t window_total = 0;
    TavroBacklogTrend trend; /* H.264 */
};

// Returns NULL for a missing encoder, a codec type other than 2 (H.264) or 3 (MJPEG), or a side
// outside 11 to 4095. The ops table is copied, so the caller's may go away afterwards.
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
        // The size limits keep this within an int: 4095 * 4095 * 120 is 2012283000. For 640x480
        // the result is 147456.
        int initial = width * height * 120 / 250;
        c->ops.set_max_bitrate(encoder, initial);
        g_info("[camera] init camera send max bitrate to %d", initial);
        c->ops.set_max_fps(encoder, 30);
        c->ops.pass_all_buffers(encoder);
        int product = width * height * level;
        // 640x480 at level 2 gives 614400 / 8 = 76800. Products under 400008 get kLowerBound, so
        // the upper bound starts no lower than the lower one.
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
    // Once a bound exists, a limit can only lower it: 60000 followed by 70000 stays 60000. An
    // MJPEG controller starts without one and takes the first limit as it is.
    int bound = c->upper > 0 ? MIN(c->upper, limit) : limit;
    c->upper = bound;
    c->bitrate = bound;
    if (c->codec_type == 2) {
        c->ops.set_max_bitrate(c->encoder, bound);
        g_info("[camera] set max bitrate to %d", bound);
    }
}

static int update_h264(TavroCaptureControl *c, int64_t p, int64_t now)
{
    bool sudden = false;
    if (c->trend.sample(p, now, &sudden))
        c->window_total = c->total;
    // sudden can only come from a sample taken in this same call; otherwise the one-second
    // interval alone lets an adjustment through.
    if (!c->trend.adjust_due(now, sudden))
        return 0;
    const int cur = c->bitrate;
    const TavroBacklogTrend::Choice choice = c->trend.choose(cur, p, sudden);
    // With bounds of 50000 and 100000, a sudden backlog at 80000 gives 48000, raised to 50000;
    // strategy 6 at 95000 gives 102600, cut to 100000. The clamped value is stored, so the next
    // choice starts from what the encoder was given.
    const int next = choice.bitrate < c->lower ? c->lower : MIN(choice.bitrate, c->upper);
    c->ops.set_max_bitrate(c->encoder, next);
    g_info("[camera] using strategray[%d] set_max_bitrate[%d]-previous_value[%d] bitrate_range[%d-%d] "
           "pending_trend[%d] pending[%d]",
           choice.strategy, next, cur, c->lower, c->upper, choice.rises, (int)p);
    c->bitrate = next;
    return 0;
}

static int update_mjpeg(TavroCaptureControl *c, int64_t p, int64_t now)
{
    int drop = 0;
    int64_t elapsed = now - c->window_start;
    // Only a frame that closes a window is tested against the rate; those in between pass this
    // test. 30000 bytes over 120000 us make 250000 bytes a second.
    if (elapsed > kWindowUs) {
        int rate = (int)((c->total - c->window_total) * 1000000 / elapsed);
        c->window_start = now;
        c->window_total = c->total;
        if (c->upper >= 1 && rate > c->upper) {
            g_info("[camera] mjpeg speed limit bitrate_now = %d max %d, drop frame", rate, c->upper);
            drop = 1;
        }
    }
    // Tested for each frame, whatever the window says: a width of 640 allows 64000 pending.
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
    // Counted before the decision, so the frame in hand is part of the rate that may drop it, and
    // dropped frames count too.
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

// 0 for NULL, and also for an MJPEG controller that has had no limit set.
int tavro_capture_control_get_bitrate(const TavroCaptureControl *c)
{
    return c ? c->bitrate : 0;
}

int tavro_capture_control_get_upper_bound(const TavroCaptureControl *c)
{
    return c ? c->upper : 0;
}
