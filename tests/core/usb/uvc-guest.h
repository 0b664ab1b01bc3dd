/* The guest's end of a re-encoded camera stream: the payloads of the
 * isochronous packets put back together by the UVC payload header rules (a
 * frame ends at its end-of-frame bit, or where the frame id toggles), and a
 * real H.264 decoder (GStreamer's h264parse and avdec_h264) for the frames.
 *
 * Threads: one test thread. */
#pragma once

#include <stdint.h>

#include <vector>

using UvcBytes = std::vector<uint8_t>;

class UvcReassembler {
public:
    /* One iso packet's data (header and payload). */
    void add(const UvcBytes &packet);
    std::vector<UvcBytes> frames;
    int bad_packets = 0; /* too short for the header they announce */

private:
    void finish();
    UvcBytes current_;
    int fid_ = -1;
};

struct UvcPicture {
    int width = 0;
    int height = 0;
    double mean_luma = 0;
};

/* Decodes H.264 access units (byte stream) in order; the pictures that
 * came out. */
std::vector<UvcPicture> uvc_decode_h264(const std::vector<UvcBytes> &frames);

struct usbredirparser;

/* What a guest's camera driver (Linux's, in its order) sends to stream
 * format 1, frame 1 of a UVC camera: the probe and commit controls
 * (SET_CUR VS_PROBE_CONTROL, VS_COMMIT_CONTROL), alternate setting 1 of
 * interface 1 and the start of the iso IN stream on 0x81 with 8 packets
 * per transfer and 4 transfers. */
void uvc_guest_start_stream(usbredirparser *guest);
