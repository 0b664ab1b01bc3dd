/*
 * Replaces the video in a camera's isochronous packets with re-encoded H.264, working in place on
 * each packet. An incoming packet is first gathered into a frame for the encoder's save queue, and
 * the same buffer is then refilled with a piece of the oldest encoded frame, or left as a bare
 * header when none is ready. Time stamps wait in a queue of their own and are paired with encoded
 * frames in order. A format has to be selected before start, which builds the queues and the
 * encoder; stop tears them down in the reverse order of use.
 */
#include "tavro-uvc-filter.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "tavro-usbredir-parser.h"
#include "tavro-usbredir-scsi.h"
#include "tavro-uvc-encoder.h"
#include "tavro-wire.h"

namespace {

// Bits in the second byte of a UVC payload header: the frame id that flips with each new frame,
// the end-of-frame mark and the error mark.
constexpr uint8_t kFid = 0x01;
constexpr uint8_t kEof = 0x02;
constexpr uint8_t kErr = 0x40;

/* Packets withheld since the last idle packet that went out (process-wide,
 * touched only by the emit step). */
std::atomic<uint32_t> idle_counter{0};
// Process-wide count of frames handed to encoders; it is used in log lines only.
std::atomic<int> saved_frames{0};

} // namespace

// Allocates the full capacity at once so that gathering packets never has to grow the buffer.
// Gives null when memory runs out, which callers have to expect.
std::unique_ptr<uvc_frame> uvc_frame::make()
{
    auto f = std::make_unique<uvc_frame>();
    f->buf.reset(new (std::nothrow) uint8_t[kUvcFrameSize]);
    if (!f->buf) {
        usbredir_stack_log(1, "[DEVICE] [USB]  alloc memory failed. size: %d", (int)kUvcFrameSize);
        return nullptr;
    }
    return f;
}

struct uvc_filter *uvc_filter_create(int flags)
{
    auto *f = new (std::nothrow) uvc_filter;
    if (f == nullptr) {
        usbredir_stack_log(1, "[DEVICE] [USB] calloc failed.");
        return nullptr;
    }
    f->flags = flags;
    usbredir_stack_log(3, "[DEVICE] [USB]  uvc_filter_create:%p", static_cast<void *>(f));
    return f;
}

void uvc_filter_destroy(struct uvc_filter *filter)
{
    if (filter == nullptr)
        return;
    // Stop joins the encoder's threads, which still use the queues that the delete would free.
    uvc_filter_stop(filter);
    usbredir_stack_log(3, "[DEVICE] [USB]  uvc_filter_destroy filter:%p", static_cast<void *>(filter));
    delete filter;
}

void uvc_filter_add_format(struct uvc_filter *filter, uint8_t format, uint8_t format_index, uint8_t frame_index,
                           uint32_t width, uint32_t height)
{
    // The first entry for a format and size wins; a repeat with other indexes is ignored.
    for (const uvc_filter_format &f : filter->formats)
        if (f.format == format && f.width == width && f.height == height)
            return;
    uvc_filter_format f;
    f.format = format;
    f.format_index = format_index;
    f.frame_index = frame_index;
    f.width = width & 0xffff;
    f.height = height & 0xffff;
    filter->formats.push_back(f);
    usbredir_stack_log(4,
                       "[DEVICE] [USB]  filter:%p camera_add_format format:%d format_index:%d frame_index:%d "
                       "width:%d height:%d",
                       static_cast<void *>(filter), format, format_index, frame_index, (int)f.width, (int)f.height);
}

// Returns 1 when a known interface and alternate setting got a new packet size, 0 when the pair
// was added.
int uvc_filter_add_vs_interface(struct uvc_filter *filter, uint8_t interface, uint8_t alt, uint32_t package_size)
{
    for (uvc_filter_vs_interface &vs : filter->vs_interfaces) {
        if (vs.interface == interface && vs.alt == alt) {
            vs.package_size = package_size;
            return 1;
        }
    }
    filter->vs_interfaces.push_back({interface, alt, package_size});
    usbredir_stack_log(4, "[DEVICE] [USB]  filter:%p add vs interface:%d endpoint:%d max_package_size:%d",
                       static_cast<void *>(filter), interface, alt, (int)package_size);
    return 0;
}

// Returns 0 for an unknown pair and leaves the packet size in use as it was.
int uvc_filter_use_vs_interface(struct uvc_filter *filter, uint8_t interface, uint8_t alt)
{
    for (const uvc_filter_vs_interface &vs : filter->vs_interfaces) {
        if (vs.interface == interface && vs.alt == alt) {
            filter->package_size = vs.package_size;
            usbredir_stack_log(4, "[DEVICE] [USB]  filter:%p use vs interface:%d endpoint:%d max_package_size:%d",
                               static_cast<void *>(filter), interface, alt, (int)vs.package_size);
            return 1;
        }
    }
    return 0;
}

uint32_t uvc_filter_get_package_size(const struct uvc_filter *filter)
{
    return filter ? filter->package_size : 0;
}

bool uvc_filter_select_camera_format(struct uvc_filter *filter, uint8_t format_index, uint8_t frame_index)
{
    for (const uvc_filter_format &f : filter->formats) {
        if (f.format_index == format_index && f.frame_index == frame_index) {
            // Stored as a copy, so formats added later, which may move the vector's storage, do
            // not disturb it.
            filter->selected = f;
            filter->has_selected = true;
            usbredir_stack_log(3,
                               "[DEVICE] [USB]  filter:%p uvc_filter_select_camera_format width:%d height:%d "
                               "camera_format_index:%d camera_frame_index:%d",
                               static_cast<void *>(filter), (int)f.width, (int)f.height, format_index, frame_index);
            return true;
        }
    }
    // A failed selection also cancels the earlier one, so start refuses until a valid format is
    // chosen.
    filter->has_selected = false;
    usbredir_stack_log(2, "[DEVICE] [USB]  filter:%p not found video format.", static_cast<void *>(filter));
    return false;
}

const uvc_filter_format *uvc_filter_get_selected_format(const struct uvc_filter *filter)
{
    return filter && filter->has_selected ? &filter->selected : nullptr;
}

static bool host_role(const uvc_filter *filter)
{
    return (filter->flags & uvc_filter_fl_encode) != 0;
}

// The caller must hold filter->lock. Start uses this form because the mutex is not recursive and
// uvc_filter_stop would lock it a second time.
static int stop_locked(uvc_filter *filter);

// Returns 0 on success and a different negative code for most refusals; -1 covers both a null
// filter and no selected format. The refusals before the stop_locked call leave the state
// untouched, while later failures leave the filter stopped.
int uvc_filter_start(struct uvc_filter *filter)
{
    usbredir_stack_log(3, "[DEVICE] [USB]  uvc_filter_start filter:%p", static_cast<void *>(filter));
    if (filter == nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(filter->lock);
    if (!filter->has_selected)
        return -1;
    if (!host_role(filter)) {
        /* The guest side decodes; it only follows the stream's state. */
        filter->running = true;
        filter->stopped = false;
        return 0;
    }
    if (uvc_encoder_is_running(filter->encoder)) {
        usbredir_stack_log(2, "[DEVICE] [USB]  encoder running. filter:%p encoder:%p", static_cast<void *>(filter),
                           static_cast<void *>(filter->encoder));
        return -2;
    }
    // Without a parser there is no peer to ask, so the check is skipped.
    if (filter->parser && !usbredirparser_camera_encode_supported(filter->parser)) {
        usbredir_stack_log(2, "[DEVICE] [USB]  remote unsupport. filter:%p encoder:%p", static_cast<void *>(filter),
                           static_cast<void *>(filter->encoder));
        return -3;
    }
    const uint64_t pixels = (uint64_t)filter->selected.width * filter->selected.height;
    if (pixels > kUvcMaxEncodePixels) {
        usbredir_stack_log(2, "[DEVICE] [USB]  filter:%p video size %dx%d above the encoder's %llu pixels, not re-encoded",
                           static_cast<void *>(filter), (int)filter->selected.width, (int)filter->selected.height,
                           (unsigned long long)kUvcMaxEncodePixels);
        return -9;
    }
    // Its result is ignored, as having nothing to stop is normal here. It also marks the filter
    // stopped, which the success path undoes below.
    stop_locked(filter); /* an encoder that does not run, the buffers */
    int format;
    if (filter->selected.format == UVC_FORMAT_UNCOMPRESSED)
        format = UVC_ENCODE_YUV_TO_H264;
    else if (filter->selected.format == UVC_FORMAT_MJPEG)
        format = UVC_ENCODE_MJPEG_TO_H264;
    else {
        usbredir_stack_log(1, "[DEVICE] [USB]  unsupported video_encode format:%d", filter->selected.format);
        return -5;
    }
    // Three bytes a pixel, but never less than one full frame buffer: 1280x720 is 921600 pixels
    // and asks for at least 2764800 bytes.
    size_t work = std::max<size_t>((size_t)pixels * 3, kUvcFrameSize);
    try {
        filter->work.assign(work, 0);
    } catch (const std::bad_alloc &) {
        usbredir_stack_log(1, "[DEVICE] [USB]  calloc failed. -4");
        return -6;
    }
    // Queues and first frame stay local until the encoder exists, so a failure below frees them
    // and leaves the filter without queues.
    auto queues = std::make_unique<uvc_queues>();
    std::unique_ptr<uvc_frame> current = uvc_frame::make();
    if (!current) {
        usbredir_stack_log(1, "[DEVICE] [USB]  error: create save buf.");
        return -7;
    }
    int fps = filter->selected.fps ? (int)filter->selected.fps : 30;
    filter->encoder = uvc_encoder_create((int)filter->selected.width, (int)filter->selected.height, fps, format,
                                         kUvcFrameSize, queues.get());
    if (filter->encoder == nullptr) {
        usbredir_stack_log(1, "[DEVICE] [USB]  error: create encoder.");
        return -8;
    }
    // Moving the unique_ptr does not move the object, so the pointer given to the encoder stays
    // valid.
    filter->queues = std::move(queues);
    filter->current = std::move(current);
    filter->current_dropping = false;
    filter->pts_queue.clear();
    filter->pts_overflow_logged = false;
    // Minus one means no packet seen yet, so the first packet is gathered whatever its frame id.
    filter->last_fid = -1;
    filter->fid_toggle = 0;
    filter->send_offset = 0;
    filter->last_sent_pts = 0;
    filter->last_received_pts = 0;
    filter->stopped = false;
    filter->running = true;
    // Comes last, after the queues and counters of the previous run have been replaced or reset.
    uvc_encoder_start_encoder(filter->encoder);
    usbredir_stack_log(3,
                       "[DEVICE] [USB]  uvc_filter_start filter:%p framerate:%d encoder_format:%d width:%d height:%d "
                       "camera_format_index:%d camera_frame_index:%d video_decode:%d(1:decode)",
                       static_cast<void *>(filter), fps, format, (int)filter->selected.width,
                       (int)filter->selected.height, filter->selected.format_index, filter->selected.frame_index,
                       format == UVC_ENCODE_MJPEG_TO_H264);
    return 0;
}

int uvc_filter_stop(struct uvc_filter *filter)
{
    if (filter == nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(filter->lock);
    return stop_locked(filter);
}

static int stop_locked(uvc_filter *filter)
{
    usbredir_stack_log(3, "[DEVICE] [USB]  uvc_filter_stop filter:%p", static_cast<void *>(filter));
    filter->stopped = true;
    filter->running = false;
    // With nothing to tear down, the encoding side reports -1, while the side that only follows
    // the state reports success.
    if (filter->encoder == nullptr && !filter->queues)
        return host_role(filter) ? -1 : 0;
    // Has to come before the queues are cleared and freed, because the encoder's threads work on
    // them through a plain pointer.
    uvc_encoder_destroy(filter->encoder); /* joins its threads */
    filter->encoder = nullptr;
    if (filter->queues) {
        {
            std::lock_guard<std::mutex> g(filter->queues->save_mutex);
            filter->queues->save.clear();
            filter->current.reset();
        }
        {
            std::lock_guard<std::mutex> g(filter->queues->send_mutex);
            filter->queues->send.clear();
        }
        filter->queues.reset();
    }
    filter->pts_queue.clear();
    usbredir_stack_log(3, "[DEVICE] [USB]  uvc_filter_stop end");
    return 0;
}

int uvc_filter_is_running(const struct uvc_filter *filter)
{
    return filter && filter->encoder ? uvc_encoder_is_running(filter->encoder) : 0;
}

bool uvc_filter_encoder_running(const struct uvc_filter *filter)
{
    return uvc_filter_is_running(filter) != 0;
}

// Null until a start has allocated the buffer. Stop keeps it, but the next start may reallocate
// it, so the pointer should not be held across a start.
uint8_t *uvc_filter_get_work_buffer(struct uvc_filter *filter)
{
    return filter && !filter->work.empty() ? filter->work.data() : nullptr;
}

// Adds payload to the frame being gathered. Once a frame is too large, the rest of its packets are
// ignored until collect sees a new frame id.
static void append(uvc_filter *f, const uint8_t *data, uint32_t n)
{
    if (f->current_dropping || !f->current)
        return;
    // Comparing with the space left avoids an overflowing sum; len never passes kUvcFrameSize, so
    // the subtraction cannot wrap. With 10 bytes left, 10 fit and 11 drop the frame.
    if (n > kUvcFrameSize - f->current->len) {
        usbredir_stack_log(2, "[DEVICE] [USB]  filter:%p camera frame over %d bytes, dropped", static_cast<void *>(f),
                           (int)kUvcFrameSize);
        // A length of zero also keeps collect from saving the remains when the next frame begins.
        f->current->len = 0;
        f->current_dropping = true;
        return;
    }
    memcpy(f->current->buf.get() + f->current->len, data, n);
    f->current->len += n;
}

// Takes the camera's packet apart: byte 0 is the header length, byte 1 the flags, bytes 2 to 5 the
// little-endian time stamp. The caller has checked for at least 12 bytes, so these reads stay
// inside the packet.
static void collect(uvc_filter *f, const uint8_t *buf, uint32_t len)
{
    const uint32_t h = buf[0];
    if (len < h)
        return;
    const uint32_t pts = (uint32_t)tavro_wire_get_le(buf + 2, 4);
    // Packets of one frame repeat its time stamp, so queueing on change gives one entry a frame
    // for emit to pair with the encoded output.
    if (pts != f->last_received_pts) {
        f->last_received_pts = pts;
        if (f->queues) {
            if (f->pts_queue.size() >= kUvcMaxPtsQueue) {
                f->pts_queue.pop_front();
                if (!f->pts_overflow_logged) {
                    f->pts_overflow_logged = true;
                    usbredir_stack_log(2, "[DEVICE] [USB]  filter:%p more than %d time stamps wait, oldest dropped",
                                       static_cast<void *>(f), (int)kUvcMaxPtsQueue);
                }
            }
            f->pts_queue.push_back(pts);
        }
    }
    if (!f->queues)
        return;
    uvc_queues &q = *f->queues;
    std::lock_guard<std::mutex> g(q.save_mutex);
    // A packet marked as faulty discards what was gathered so far and adds nothing; last_fid stays
    // as it was.
    if (buf[1] & kErr) {
        if (f->current)
            f->current->len = 0;
        return;
    }
    const int fid = buf[1] & kFid;
    const uint8_t *payload = buf + h;
    const uint32_t n = len - h;
    // A frame ends when the id flips, not at the end-of-frame mark. With ids 0, 0, 1 the first two
    // packets are gathered together, and the third closes that frame and begins the next.
    if (f->last_fid == -1 || fid == f->last_fid) {
        append(f, payload, n);
        usbredir_stack_log(4, "[DEVICE] [USB]  common save frame que_len:%d buf_len:%lld cur_data_len:%d",
                           (int)q.save.size(), (long long)kUvcFrameSize, f->current ? (int)f->current->len : 0);
    } else {
        // When the encoder lags and the queue is full, the finished frame is dropped and its
        // buffer reused by resetting the length below.
        if (q.save.size() < kUvcMaxQueue && f->current && f->current->len > 0) {
            int index = ++saved_frames;
            if (f->flags & uvc_filter_fl_debug_log)
                usbredir_stack_log(3, "[DEVICE] [USB]  save frame filter:%p que_len:%d buf_len:%lld cur_data_len:%d "
                                      "g_index:%d",
                                   static_cast<void *>(f), (int)q.save.size(), (long long)kUvcFrameSize,
                                   (int)f->current->len, index);
            q.save.push_back(std::move(f->current));
            q.save_cond.notify_one();
            // The old buffer now belongs to the queue, so the next frame needs a new one before
            // the payload is appended.
            f->current = uvc_frame::make();
        } else if (f->current) {
            f->current->len = 0;
        }
        f->current_dropping = false;
        append(f, payload, n);
    }
    f->last_fid = fid;
}

// Cuts the packet down to its header and rewrites the three flag bits and the time stamp; other
// flags of the camera stay. With flags 0x8F the result is 0x8C, or 0x8D when the outgoing frame id
// is 1.
static void header_only(uvc_filter *f, uint8_t *buf, int *len, uint32_t pts)
{
    const uint32_t h = buf[0];
    buf[1] = (uint8_t)((buf[1] & ~(kFid | kEof | kErr)) | (f->fid_toggle ? kFid : 0));
    tavro_wire_put_le(buf + 2, pts, 4);
    *len = (int)h;
}

// Fills the packet from the head of the send queue. Returns 0 when no video was placed in it, 1
// for a piece with more to follow and 2 for the last piece of a frame.
static int emit(uvc_filter *f, uint8_t *buf, int *len, int *withhold)
{
    const uint32_t h = buf[0];
    if ((uint32_t)*len < h || !f->queues)
        return 0;
    uvc_queues &q = *f->queues;
    std::lock_guard<std::mutex> g(q.send_mutex);
    if (q.send.empty()) {
        header_only(f, buf, len, f->last_sent_pts);
        // Thins out idle packets. With merge_size 3 and a counter of 0, three are withheld and the
        // fourth goes out, setting the counter to 1; after that two are withheld for each one
        // sent. A merge_size of 0 withholds none.
        uint32_t merge = f->merge_size;
        uint32_t c = idle_counter.load();
        if (c < merge) {
            idle_counter.store(c + 1);
            *withhold = 1;
        } else {
            idle_counter.store(1);
        }
        return 0;
    }
    uvc_frame &fr = *q.send.front();
    // The stamp is taken with the first piece and has_pts keeps it for the others, so one frame
    // uses up one entry of pts_queue.
    if (!fr.has_pts && !(f->flags & uvc_filter_fl_iso_compress_ignore_pts)) {
        // The frame stays at the head of the queue and is tried again with the next packet.
        if (f->pts_queue.empty()) {
            header_only(f, buf, len, f->last_sent_pts);
            *withhold = 1;
            return 0;
        }
        fr.pts = f->pts_queue.front();
        fr.has_pts = true;
        f->pts_queue.pop_front();
        f->last_sent_pts = fr.pts;
    }
    // A frame of two and a half chunks leaves in three packets that return 1, 1 and 2. Up to
    // kUvcMaxChunk bytes are written behind the header whatever *len was on entry, so the caller's
    // buffer needs that room.
    const uint32_t n = std::min(fr.len - f->send_offset, kUvcMaxChunk);
    memcpy(buf + h, fr.buf.get() + f->send_offset, n);
    // Sets *len to the bare header, so the full length has to be stored after this call.
    header_only(f, buf, len, fr.pts);
    f->send_offset += n;
    *len = (int)(h + n);
    if (f->send_offset < fr.len)
        return 1;
    if (f->parser)
        usbredirparser_camera_frame_sent(f->parser, fr.len);
    // Must follow header_only, which clears this bit.
    buf[1] |= kEof;
    f->send_offset = 0;
    // The next frame, and idle packets until then, carry the flipped id.
    f->fid_toggle ^= 1;
    if (f->flags & uvc_filter_fl_debug_log)
        usbredir_stack_log(3, "[DEVICE] [USB]  sended frame filter:%p send_que_len:%d buf_len:%lld g_index:%d",
                           static_cast<void *>(f), (int)q.send.size(), (long long)fr.len, saved_frames.load());
    // Removed last, because fr refers to the frame inside the queue.
    q.send.pop_front();
    return 2;
}

// Collect has to run before emit, which overwrites the camera's payload in the same buffer. With
// unusable arguments or no encoder it returns 0 and leaves the packet and *withhold alone.
int uvc_filter_process_iso_packet(struct uvc_filter *filter, uint8_t *buf, int *len, int *withhold)
{
    if (filter == nullptr || filter->encoder == nullptr || buf == nullptr || len == nullptr || *len < 12)
        return 0;
    int unused = 0;
    if (withhold == nullptr)
        withhold = &unused;
    *withhold = 0;
    collect(filter, buf, (uint32_t)*len);
    return emit(filter, buf, len, withhold);
}

// Reads the bitrate, lets step choose the next one and sets it, as one operation under the lock.
// Step must not call filter functions that take this lock; a result of 0 or less leaves the
// bitrate unchanged. Returns false when no encoder is running.
bool uvc_filter_step_encoder_bitrate(struct uvc_filter *filter, const std::function<int(int)> &step)
{
    if (filter == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(filter->lock); /* stop deletes the encoder under it */
    if (!uvc_filter_is_running(filter))
        return false;
    const int next = step(uvc_encoder_get_bitrate(filter->encoder));
    if (next > 0)
        uvc_encoder_set_bitrate(filter->encoder, next);
    return true;
}

int uvc_filter_get_encoder_bitrate(struct uvc_filter *filter)
{
    int bitrate = 0;
    // Returning 0 from the step makes this a pure read; bitrate stays 0 if the step is not run.
    uvc_filter_step_encoder_bitrate(filter, [&](int current) {
        bitrate = current;
        return 0;
    });
    return bitrate;
}

void uvc_filter_set_encoder_bitrate(struct uvc_filter *filter, int bitrate)
{
    // Because of the rule in the step function, a bitrate of 0 or less has no effect.
    uvc_filter_step_encoder_bitrate(filter, [bitrate](int) { return bitrate; });
}

// Chooses how far idle packets are thinned out, from the number of packets a raw frame would fill.
uint16_t uvc_filter_merge_size(uint8_t origin_format, uint32_t width, uint32_t height, uint32_t max_package_size)
{
    if (origin_format == UVC_FORMAT_MJPEG) {
        return 3;
    }
    if (max_package_size == 0) {
        return 30;
    }
    // Two bytes a pixel: 640x480 is 614400 bytes, which at 3072 bytes a packet gives 200 and so
    // 30, but at 1024 gives 600 and so 15. The switch lies between 400 and 401 packets.
    uint32_t ratio = static_cast<uint32_t>(width * height * 2u) / max_package_size;
    return ratio < 401 ? 30 : 15;
}

// The counter is shared by the filters of the process, so this restarts the count for each of
// them.
void uvc_filter_reset_idle_counter(void)
{
    idle_counter.store(0);
}
