/*
 * Plays a USB guest that asks for a camera stream, joins the packets it receives into frames and
 * decodes them to pictures whose size and brightness can be checked. uvc_guest_start_stream sends
 * the requests; packets then go one at a time to UvcReassembler::add, and the frames it collects
 * are the input of uvc_decode_h264. A last frame with neither an end-of-frame bit nor a later id
 * change stays inside the reassembler and does not reach frames.
 */
#include "uvc-guest.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "tavro-usbredir-parser.h"

void UvcReassembler::finish()
{
    if (!current_.empty()) {
        frames.push_back(std::move(current_));
    }
    // A moved-from vector has an unspecified value, so this clear is what guarantees that the next
    // frame starts empty.
    current_.clear();
}

void UvcReassembler::add(const UvcBytes &packet)
{
    // Byte 0 is the header length. It must cover the two bytes read here and fit in the packet, or
    // the insert below would get an invalid range. A 12-byte header in a 12-byte packet passes and
    // adds nothing.
    if (packet.size() < 2 || packet[0] < 2 || packet[0] > packet.size()) {
        bad_packets += packet.empty() ? 0 : 1;
        return;
    }
    const int fid = packet[1] & 0x01;
    // After an end-of-frame packet current_ is already empty, so the toggle that follows pushes no
    // second frame. -1 means no packet has been accepted yet.
    if (fid_ != -1 && fid != fid_) {
        finish(); /* a frame that lost its end-of-frame packet */
    }
    fid_ = fid;
    current_.insert(current_.end(), packet.begin() + packet[0], packet.end());
    if (packet[1] & 0x02) {
        finish();
    }
}

std::vector<UvcPicture> uvc_decode_h264(const std::vector<UvcBytes> &frames)
{
    gst_init(nullptr, nullptr);
    std::vector<UvcPicture> out;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
        "avdec_h264 max-threads=1 ! videoconvert ! video/x-raw,format=GRAY8 ! appsink name=sink sync=false",
        &error);
    if (pipeline == nullptr) {
        g_clear_error(&error);
        return out;
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstClockTime pts = 0;
    for (const UvcBytes &f : frames) {
        GstBuffer *b = gst_buffer_new_memdup(f.data(), f.size());
        GST_BUFFER_PTS(b) = pts;
        GST_BUFFER_DURATION(b) = GST_SECOND / 30;
        pts += GST_SECOND / 30;
        // Takes over the reference to b, so there is no unref here.
        gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    // Null ends the loop, either at end of stream or after 5 seconds without a picture.
    while (GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
        UvcPicture p;
        const GstStructure *st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
        gst_structure_get_int(st, "width", &p.width);
        gst_structure_get_int(st, "height", &p.height);
        GstMapInfo map;
        GstBuffer *b = gst_sample_get_buffer(s);
        // GRAY8 rows are padded to a multiple of 4 bytes: width 322 gives stride 324.
        const int stride = (p.width + 3) & ~3;
        if (gst_buffer_map(b, &map, GST_MAP_READ)) {
            double sum = 0;
            for (int y = 0; y < p.height && static_cast<size_t>((y + 1) * stride) <= map.size; y++) {
                for (int x = 0; x < p.width; x++) {
                    sum += map.data[y * stride + x];
                }
            }
            p.mean_luma = p.width * p.height > 0 ? sum / (p.width * p.height) : 0;
            gst_buffer_unmap(b, &map);
        }
        out.push_back(p);
        gst_sample_unref(s);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return out;
}

void uvc_guest_start_stream(usbredirparser *guest)
{
    uint8_t probe[26] = {0x01, 0x00, 1, 1}; /* bmHint, format index 1, frame index 1 */
    usb_redir_control_packet_header control{0x00, 0x01, 0x21, 0, 0x0100, 0x0001, sizeof probe};
    usbredirparser_send_control_packet(guest, 901, &control, probe, sizeof probe);
    usb_redir_control_packet_header commit = control;
    commit.value = 0x0200; /* VS_COMMIT_CONTROL */
    usbredirparser_send_control_packet(guest, 903, &commit, probe, sizeof probe);
    usb_redir_set_alt_setting_header alt{1, 1};
    usbredirparser_send_set_alt_setting(guest, 900, &alt);
    usb_redir_start_iso_stream_header start{0x81, 8, 4};
    usbredirparser_send_start_iso_stream(guest, 902, &start);
}
