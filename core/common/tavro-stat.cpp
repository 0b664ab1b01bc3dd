/*
 * Keeps running totals of images and stream frames as they are received, decoded and rendered, and
 * turns them into per-second rates when a report is asked for. The record functions update a
 * reference-counted block under its mutex; the report function subtracts the totals it saved last
 * time, so each report covers the interval since the one before. Image receipt also feeds a
 * stuck-input detector and a throughput log, and with latency detection on, click, receive, decode
 * and render times combine into one latency message.
 */
#include "tavro-stat.h"

namespace {

enum { IMG_RECV, IMG_DEC, IMG_RENDER, STR_RECV, STR_DEC, STR_RENDER };

constexpr gint64 kSlowMessageMs = 1000;
constexpr gint64 kThroughputMs = 100;
constexpr gint64 kThroughputWindowUs = 5000000;
constexpr gint64 kSecondUs = 1000000;

/* Report index of each counter. */
constexpr int kReportIndex[6] = {0, 1, 12, 3, 4, 5};

// Holds the block's mutex for a scope, so early returns release it too. GMutex is not recursive:
// code that already has a Locked must not call count() or store_rate(), which take the lock
// themselves.
class Locked {
public:
    explicit Locked(TavroStat *stat) : stat_(stat) { g_mutex_lock(&stat_->lock); }
    ~Locked() { g_mutex_unlock(&stat_->lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    TavroStat *stat_;
};

void count(TavroStat *stat, int which)
{
    Locked lock(stat);
    stat->count[which]++;
}

void store_rate(TavroStat *stat, gint32 TavroStat::*field, int fps)
{
    Locked lock(stat);
    stat->*field = fps;
}

/* Caller holds the lock. */
void add_slow_message(TavroStat *stat, gint64 size, gint64 recv_ms)
{
    // Bytes and time are added together, so both sums describe the same set of messages. A receive
    // time of exactly 1000 ms is left out.
    if (recv_ms > kSlowMessageMs) {
        stat->slow_bytes += size;
        stat->slow_ms += recv_ms;
    }
}

} // namespace

TavroStat *tavro_stat_new(void)
{
    auto *stat = g_new0(TavroStat, 1);
    g_mutex_init(&stat->lock);
    stat->now = g_get_monotonic_time;
    stat->ref_count = 1;
    return stat;
}

TavroStat *tavro_stat_ref(TavroStat *stat)
{
    g_return_val_if_fail(stat != NULL, NULL);
    g_atomic_int_inc(&stat->ref_count);
    return stat;
}

void tavro_stat_unref(TavroStat *stat)
{
    // Only the holder that drops the last reference goes on to clear the mutex, so nobody may
    // still hold the lock at that point.
    if (stat == NULL || !g_atomic_int_dec_and_test(&stat->ref_count))
        return;
    g_mutex_clear(&stat->lock);
    g_free(stat);
}

void tavro_stat_record_image_receive(TavroStat *stat, TavroFeatureData *feature, gint64 size, gint64 recv_ms)
{
    g_return_if_fail(stat != NULL);
    Locked lock(stat);
    gint64 now = stat->now();
    stat->count[IMG_RECV]++;
    if (stat->latency_detection)
        stat->image_receive_time = now;
    add_slow_message(stat, size, recv_ms);
    // A threshold below 1, as in a fresh zeroed block, turns stuck detection off.
    if (stat->stuck.time_recv_pic_stuck >= 1) {
        if (recv_ms > stat->stuck.time_recv_pic_stuck) {
            g_message("[DISPLAY][STAT] stuck input time:%lld ms", static_cast<long long>(recv_ms));
            stat->stuck_count++;
            if (feature)
                feature->stuck_input++;
            if (stat->stuck_start == 0)
                stat->stuck_start = now;
            if (recv_ms > stat->stuck_longest)
                stat->stuck_longest = static_cast<int>(recv_ms);
        }
        // The period is checked on every image, stuck or not, and in whole seconds: with
        // duration_recv_pic_alert at 10, an image 9.9 s after stuck_start gives 9 and waits, while
        // one at 10 s closes the period.
        if (stat->stuck_start != 0 &&
            (now - stat->stuck_start) / kSecondUs >= stat->stuck.duration_recv_pic_alert) {
            if (stat->stuck_count >= stat->stuck.count_recv_pic_alert) {
                g_message("[DISPLAY][STUCK]: notify stuck iput");
                stat->stuck_report[0] = 1000;
                stat->stuck_report[1] = stat->stuck_count;
                stat->stuck_report[2] = stat->stuck_longest;
            }
            // The period ends even when too few stuck images came for an alert, so counts from
            // separate periods never add up.
            stat->stuck_count = 0;
            stat->stuck_start = 0;
            stat->stuck_longest = 0;
        }
    }
    if (recv_ms > kThroughputMs) {
        stat->window_bytes += static_cast<guint64>(size);
        stat->window_count++;
        stat->window_ms += recv_ms;
    }
    // The first image opens the window. It stays open past five seconds until it holds at least
    // one message above kThroughputMs, so a quiet period logs nothing.
    if (stat->window_start == 0) {
        stat->window_start = now;
    } else if (now - stat->window_start > kThroughputWindowUs && stat->window_count > 0) {
        // Bytes per millisecond equal thousands of bytes per second: 600000 bytes over 1200 ms
        // give 500.
        guint64 speed = stat->window_ms > 0 ? stat->window_bytes / static_cast<guint64>(stat->window_ms) : 0;
        g_message("[DISPLAY][STAT] stat_cnt:%d,stat_recv_time:%lldms stat_recv_size:%lu Byte avg_speed:%llu KB/s",
                  stat->window_count, static_cast<long long>(stat->window_ms),
                  static_cast<unsigned long>(stat->window_bytes), static_cast<unsigned long long>(speed));
        stat->window_bytes = 0;
        stat->window_count = 0;
        stat->window_ms = 0;
        stat->window_start = now;
    }
}

void tavro_stat_record_image_decode(TavroStat *stat)
{
    g_return_if_fail(stat != NULL);
    Locked lock(stat);
    stat->count[IMG_DEC]++;
    if (stat->latency_detection)
        stat->image_decode_time = stat->now();
}

void tavro_stat_record_image_render(TavroStat *stat)
{
    g_return_if_fail(stat != NULL);
    Locked lock(stat);
    stat->count[IMG_RENDER]++;
    if (!stat->latency_detection)
        return;
    g_debug("[STAT] render %lld", static_cast<long long>(g_get_real_time()));
    gint64 now = stat->now();
    stat->render_time = now;
    // Times are in microseconds and shown in milliseconds. Click at 1000000, receive at 1040000,
    // decode at 1050000 and render at 1055000 give a total of 55 ms and a client share of 15 ms,
    // split into 10 for decode and 5 for render.
    if (stat->click_time > 0 && stat->image_receive_time > 0 && now > 0) {
        g_message("[STAT]  total latency:%lldms  client latency:%lldms(decode latency:%lldms render latency:%lldms)",
                  static_cast<long long>((now - stat->click_time) / 1000),
                  static_cast<long long>((now - stat->image_receive_time) / 1000),
                  static_cast<long long>((stat->image_decode_time - stat->image_receive_time) / 1000),
                  static_cast<long long>((now - stat->image_decode_time) / 1000));
        // With the click time back at zero, later renders fail the check above, so one click
        // yields at most one message.
        stat->click_time = stat->image_receive_time = stat->image_decode_time = stat->render_time = 0;
    }
}

void tavro_stat_record_image_adjust(TavroStat *stat, int fps)
{
    g_return_if_fail(stat != NULL);
    store_rate(stat, &TavroStat::image_fps, fps);
}

void tavro_stat_record_stream_receive(TavroStat *stat, gint64 size, gint64 recv_ms)
{
    g_return_if_fail(stat != NULL);
    Locked lock(stat);
    stat->count[STR_RECV]++;
    add_slow_message(stat, size, recv_ms);
}

void tavro_stat_record_stream_decode(TavroStat *stat)
{
    g_return_if_fail(stat != NULL);
    count(stat, STR_DEC);
}

void tavro_stat_record_stream_render(TavroStat *stat)
{
    g_return_if_fail(stat != NULL);
    count(stat, STR_RENDER);
}

void tavro_stat_record_stream_adjust(TavroStat *stat, int fps)
{
    g_return_if_fail(stat != NULL);
    store_rate(stat, &TavroStat::stream_fps, fps);
}

void tavro_stat_record_click(TavroStat *stat, int x, int y)
{
    g_return_if_fail(stat != NULL);
    Locked lock(stat);
    if (!stat->latency_detection)
        return;
    g_debug("[STAT]click %lld", static_cast<long long>(g_get_real_time()));
    stat->click_time = stat->now();
    stat->click_x = x;
    stat->click_y = y;
}

void tavro_stat_latency_detection(TavroStat *stat, int on)
{
    g_return_if_fail(stat != NULL);
    Locked lock(stat);
    stat->latency_detection = on;
}

void tavro_stat_set_stuck_params(TavroStat *stat, const TavroStatStuckParams *p)
{
    g_return_if_fail(stat != NULL);
    g_return_if_fail(p != NULL && "stuck_param != NULL");
    Locked lock(stat);
    stat->stuck = *p;
    g_message("[DISPLAY][STAT] param  time_recv_pic_stuck:%d duration_recv_pic_alert:%d count_recv_pic_alert:%d "
              "time_decode_pic_stuck:%d duration_decode_pic_alert:%d count_decode_pic_alert:%d "
              "duration_decode_stream_alert:%d fps_decode_diff_input_alert:%d",
              p->time_recv_pic_stuck, p->duration_recv_pic_alert, p->count_recv_pic_alert, p->time_decode_pic_stuck,
              p->duration_decode_pic_alert, p->count_decode_pic_alert, p->duration_decode_stream_alert,
              p->fps_decode_diff_input_alert);
}

// Each call moves the baseline, so two independent callers would each see only part of the counts.
// Slots 8 to 11 are not filled here and keep the zero from g_new0.
gint32 *tavro_stat_handle_stuck_info(TavroStat *stat, TavroFpsFeatureData *fps_feature_data)
{
    g_return_val_if_fail(stat != NULL, NULL);
    g_return_val_if_fail(fps_feature_data != NULL, NULL);
    Locked lock(stat);
    tavro_fps_feature_data_reset_if_requested(fps_feature_data);
    auto *report = g_new0(gint32, TAVRO_STAT_REPORT_SIZE);
    gint64 now = stat->now();
    // The first report has no earlier time to measure from, so it treats the totals as one
    // second's worth.
    gint64 elapsed = stat->last_report ? now - stat->last_report : kSecondUs;
    if (elapsed <= 0)
        elapsed = 1;
    for (int i = 0; i < 6; i++) {
        // Multiplying before dividing avoids losing the fraction early: 45 new images over 1500000
        // us give 45000000 / 1500000 = 30 per second.
        guint64 rate = static_cast<guint64>(stat->count[i] - stat->count_reported[i]) * kSecondUs /
                       static_cast<guint64>(elapsed);
        report[kReportIndex[i]] = static_cast<gint32>(rate);
        tavro_fps_feature_data_update_range(fps_feature_data, i, static_cast<guint16>(rate));
    }
    // Every slow message raises slow_ms, so an unchanged sum means there was none; report[7] then
    // stays zero and the division by zero is avoided.
    if (stat->slow_ms != stat->slow_ms_reported) {
        guint64 bytes = static_cast<guint64>(stat->slow_bytes - stat->slow_bytes_reported) * kSecondUs >> 10;
        report[7] = static_cast<gint32>(bytes / static_cast<guint64>(stat->slow_ms - stat->slow_ms_reported));
    }
    report[2] = stat->image_fps;
    report[6] = stat->stream_fps;
    for (int i = 0; i < 6; i++)
        stat->count_reported[i] = stat->count[i];
    stat->slow_bytes_reported = stat->slow_bytes;
    stat->slow_ms_reported = stat->slow_ms;
    stat->last_report = now;
    if (report[0] != 0)
        g_message("[DISPLAY][STAT][compression status]fps_recv:%d fps_dec:%d fps_render:%d", report[0], report[1],
                  report[12]);
    return report;
}
