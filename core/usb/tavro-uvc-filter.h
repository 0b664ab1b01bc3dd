/* UVC camera filter of a usbredir parser. In the host role it re-encodes a
 * redirected camera's stream: it collects the camera's frames from its
 * isochronous IN packets, hands them to the camera transcoding encoder
 * (tavro-uvc-encoder.h) and sends the converted frames on, cut into
 * isochronous packets with a UVC payload header. In the guest role it only
 * keeps the state the stream status announces.
 *
 * Frame buffers hold kUvcFrameSize bytes; a camera frame or a converted
 * frame that would not fit is dropped with a log.
 *
 * Threads: formats, interfaces and the selection are set by the parser and
 * the host under the host lock. Collect and emit (uvc_filter_process_iso_
 * packet) run on the host's libusb event thread; the encoder's threads take
 * frames from the save queue and put converted frames into the send queue.
 * The save queue and the current frame are guarded by save_mutex, the send
 * queue and the send offset by send_mutex; the time-stamp queue and the idle
 * counter belong to the collect and emit steps. start and stop are called
 * by the parser on the channel's thread while the host may be feeding
 * packets on its event thread: both take the filter's lock, and the host
 * holds it around each packet it feeds (from the running check to the
 * last byte sent), so a packet never meets a half-stopped filter. stop
 * joins the encoder's threads, which never take that lock, and deletes the
 * encoder under it: the encoder is read only under the lock (the host's
 * feed, uvc_filter_step_encoder_bitrate from a bitrate strategy on another
 * thread) or on the thread that starts and stops the filter. */
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct usbredirparser;
struct uvc_encoder;

enum {
    uvc_filter_fl_encode = 0x01, /* host role: re-encode the stream */
    uvc_filter_fl_iso_compress_ignore_pts = 0x02,
    uvc_filter_fl_debug_log = 0x04,
};

enum { UVC_FORMAT_UNCOMPRESSED = 4, UVC_FORMAT_MJPEG = 6 };

constexpr uint32_t kUvcFrameSize = 6220800;
constexpr uint32_t kUvcMaxQueue = 5;
constexpr uint32_t kUvcMaxChunk = 1048575;
/* The largest picture the H.264 encoder takes: 36,864 macroblocks of 16 x 16
 * (level 5.2, e.g. 4096 x 2304). A format above it is not re-encoded (the
 * camera's own stream goes on unchanged), so the work buffer of width x
 * height x 3 bytes stays below 28.4 MB whatever the device's descriptors
 * claim. */
constexpr uint64_t kUvcMaxEncodePixels = 36864ull * 16 * 16;
/* Camera time stamps waiting for converted frames: a few frames' worth.
 * Frames the encoder never gets (a full save queue) and cameras that carry
 * no time stamp (whatever sits in the field changes with every packet)
 * would otherwise grow the queue without end; the oldest stamp goes. */
constexpr size_t kUvcMaxPtsQueue = 2 * kUvcMaxQueue;

struct uvc_filter_format {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint8_t format_index = 0;
    uint8_t frame_index = 0;
    uint8_t format = 0;
};

struct uvc_filter_vs_interface {
    uint8_t interface;
    uint8_t alt;
    uint32_t package_size;
};

/* One frame: a buffer of the frame size, its length and time stamp. */
struct uvc_frame {
    std::unique_ptr<uint8_t[]> buf;
    uint32_t len = 0;
    uint32_t pts = 0;
    bool has_pts = false;
    static std::unique_ptr<uvc_frame> make();
};
using uvc_frame_queue = std::deque<std::unique_ptr<uvc_frame>>;

/* The queues shared with the encoder. */
struct uvc_queues {
    std::mutex save_mutex;
    std::condition_variable save_cond; /* a frame was saved, or the encoder stops */
    uvc_frame_queue save;              /* save_mutex */
    std::mutex send_mutex;
    uvc_frame_queue send; /* send_mutex */
};

struct uvc_filter {
    std::mutex lock; /* start and stop against the host's packet feed */
    int flags = 0;
    struct usbredirparser *parser = nullptr;
    std::vector<uvc_filter_format> formats;
    std::vector<uvc_filter_vs_interface> vs_interfaces;
    bool has_selected = false;
    uvc_filter_format selected;
    uint32_t package_size = 0;
    uint16_t merge_size = 0;
    bool running = false; /* started (both roles) */
    bool stopped = false;
    int bitrate = 0;
    /* Host role. */
    uvc_encoder *encoder = nullptr;
    std::unique_ptr<uvc_queues> queues; /* present while started */
    std::unique_ptr<uvc_frame> current; /* save_mutex */
    bool current_dropping = false;      /* save_mutex: the rest of an oversized frame */
    int last_fid = -1;                  /* save_mutex */
    uint32_t send_offset = 0;           /* send_mutex */
    int fid_toggle = 0;                 /* send_mutex */
    uint32_t last_sent_pts = 0;
    uint32_t last_received_pts = 0;
    std::deque<uint32_t> pts_queue; /* at most kUvcMaxPtsQueue */
    bool pts_overflow_logged = false;
    std::vector<uint8_t> work;
};

struct uvc_filter *uvc_filter_create(int flags);
void uvc_filter_destroy(struct uvc_filter *filter);
void uvc_filter_add_format(struct uvc_filter *filter, uint8_t format, uint8_t format_index, uint8_t frame_index,
                           uint32_t width, uint32_t height);
/* 1 when the interface was listed (updated), 0 when added. */
int uvc_filter_add_vs_interface(struct uvc_filter *filter, uint8_t interface, uint8_t alt, uint32_t package_size);
/* 1 when listed (its packet size is taken), else 0. */
int uvc_filter_use_vs_interface(struct uvc_filter *filter, uint8_t interface, uint8_t alt);
uint32_t uvc_filter_get_package_size(const struct uvc_filter *filter);
/* Selects the format by its UVC indexes; clears the selection and answers
 * false when unknown. */
bool uvc_filter_select_camera_format(struct uvc_filter *filter, uint8_t format_index, uint8_t frame_index);
const uvc_filter_format *uvc_filter_get_selected_format(const struct uvc_filter *filter);
/* 0 or a negative code (-1 nothing selected, -2 encoder running, -3 peer
 * cannot decode, -5 unsupported format, -6/-7 out of memory, -8 encoder
 * not made, -9 picture above kUvcMaxEncodePixels: the stream stays as the
 * camera sends it). */
int uvc_filter_start(struct uvc_filter *filter);
int uvc_filter_stop(struct uvc_filter *filter);
/* As uvc_filter_encoder_running. */
int uvc_filter_is_running(const struct uvc_filter *filter);
uint8_t *uvc_filter_get_work_buffer(struct uvc_filter *filter);
/* Collects the camera packet in buf (*len bytes) and rewrites buf as the
 * packet to send; *withhold is set when nothing is to be sent. Answers 1
 * when the packet carries part of a frame that continues, 2 when it ends a
 * frame, else 0. buf must hold the header and kUvcMaxChunk bytes (the work
 * buffer does). A host calls it with the filter's lock held. */
int uvc_filter_process_iso_packet(struct uvc_filter *filter, uint8_t *buf, int *len, int *withhold);
/* One step of a bitrate strategy, under the filter's lock: while the
 * encoder runs, step gets its bitrate and a positive answer becomes its
 * new bitrate. False (step not called) when no encoder runs. From any
 * thread that does not hold the lock; step must not call into the filter. */
bool uvc_filter_step_encoder_bitrate(struct uvc_filter *filter, const std::function<int(int)> &step);
/* The same for one read or one write (0 when no encoder runs). */
int uvc_filter_get_encoder_bitrate(struct uvc_filter *filter);
void uvc_filter_set_encoder_bitrate(struct uvc_filter *filter, int bitrate);
/* Whether an encoder exists and runs: with the filter's lock held, or on
 * the thread that starts and stops the filter. */
bool uvc_filter_encoder_running(const struct uvc_filter *filter);
/* The merge value of the iso_stream_status camera extension. */
uint16_t uvc_filter_merge_size(uint8_t origin_format, uint32_t width, uint32_t height, uint32_t max_package_size);
/* Restarts the process-wide idle counter (tests). */
void uvc_filter_reset_idle_counter(void);
