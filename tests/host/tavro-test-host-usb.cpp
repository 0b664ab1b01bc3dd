/*
 * Plays the remote desktop on each usbredir channel: client bytes go into a guest-role parser, the
 * messages it recognises are printed, and its answers go back as channel data. UsbScript keeps one
 * UsbGuest per Channel address, made in on_linked and looked up in on_message, so data for a
 * channel that was not linked first is dropped. The table lock covers just the lookup; a guest's
 * parsing, printing and decoding run outside it.
 */
#include "tavro-test-host-usb.h"

#include <cstdio>
#include <string>

#include "tavro-usbredir-proto.h"
#include "usbredir-peer.h"
#include "uvc-guest.h"

namespace tavro::testhost {

namespace {
constexpr uint8_t kChannelUsbredir = 9;
constexpr uint16_t kMsgVmcData = 101;  /* host to client */
constexpr uint16_t kMsgcVmcData = 101; /* client to host */
} // namespace

/* The desktop's end of one usbredir connection. */
class UsbGuest {
public:
    // The sink points at members declared after peer_, so it is set in the constructor body, when
    // they have been built.
    UsbGuest() : peer_(false, 0xffff, "tavro-test-host 1.0") { peer_.set_sink(&out_, &out_lock_); }

    /* Feeds what the client sent, prints what the parser made of it and
     * sends the parser's answers back. */
    void exchange(Channel &channel, const Bytes *in)
    {
        // A null in means that nothing has arrived yet; the call then just sends what the parser
        // has queued, which is how the greeting leaves at link time.
        if (in != nullptr) {
            peer_.feed(std::string(in->begin(), in->end()));
            peer_.read_all();
        }
        // printed_ outlives the call, so each recorded message is handled once however the
        // client's bytes were split.
        for (; printed_ < peer_.msgs.size(); printed_++) {
            print(channel, peer_.msgs[printed_]);
            watch_camera(channel, peer_.msgs[printed_]);
        }
        // Writing comes after the loop so that requests watch_camera makes of the parser can leave
        // in the same round as its answers.
        peer_.write_all();
        std::string bytes;
        {
            // The swap empties out_ for the next round, and the send then runs without the lock.
            std::lock_guard<std::mutex> hold(out_lock_);
            bytes.swap(out_);
        }
        if (!bytes.empty())
            channel.send(kMsgVmcData, Bytes(bytes.begin(), bytes.end()));
    }

private:
    static void print(Channel &channel, const RecordedMsg &m)
    {
        char line[160];
        const unsigned id = channel.id();
        switch (m.type) {
        case usb_redir_hello: {
            auto h = m.as<usb_redir_hello_header>();
            // The version text comes from the client and need not end in a zero, which %s relies
            // on.
            h.version[sizeof h.version - 1] = '\0';
            std::snprintf(line, sizeof line, "usb 9:%u hello %s", id, h.version);
            break;
        }
        case usb_redir_interface_info:
            std::snprintf(line, sizeof line, "usb 9:%u interface-info %u", id,
                          m.as<usb_redir_interface_info_header>().interface_count);
            break;
        case usb_redir_ep_info:
            std::snprintf(line, sizeof line, "usb 9:%u ep-info", id);
            break;
        case usb_redir_device_connect: {
            auto h = m.as<usb_redir_device_connect_header>();
            std::snprintf(line, sizeof line, "usb 9:%u device-connect %04x %04x", id, h.vendor_id, h.product_id);
            break;
        }
        case usb_redir_device_disconnect:
            std::snprintf(line, sizeof line, "usb 9:%u device-disconnect", id);
            break;
        default:
            return;
        }
        std::printf("%s\n", line);
        std::fflush(stdout);
    }

    /* A UVC camera is streamed as a guest driver would; once four frames
     * have come they are decoded and the pictures printed. */
    void watch_camera(Channel &channel, const RecordedMsg &m)
    {
        if (m.type == usb_redir_interface_info) {
            auto h = m.as<usb_redir_interface_info_header>();
            // The count is the client's word, while the protocol's arrays hold 32 entries. Class
            // 0x0e with subclass 0x02 is USB video streaming; one such interface is enough to set
            // camera_.
            for (uint32_t i = 0; i < h.interface_count && i < 32; i++)
                camera_ = camera_ || (h.interface_class[i] == 0x0e && h.interface_subclass[i] == 0x02);
        } else if (m.type == usb_redir_device_connect && camera_) {
            // Streaming starts only if the interface info came before the connect message, since
            // that is what sets camera_.
            uvc_guest_start_stream(peer_.parser());
        } else if (m.type == usb_redir_iso_packet && camera_ && !reported_) {
            frames_.add(m.data);
            if (frames_.frames.size() < 4)
                return;
            // Set before decoding, so later packets neither collect frames nor print a second
            // report.
            reported_ = true;
            const std::vector<UvcPicture> pictures = uvc_decode_h264(frames_.frames);
            // When nothing decodes, the line is still printed, with a count of 0 and a default
            // picture.
            const UvcPicture first = pictures.empty() ? UvcPicture{} : pictures[0];
            // Adding 0.5 rounds the mean to the nearest whole number: 118.6 prints as 119.
            std::printf("usb 9:%u camera-frames %zu %dx%d %d\n", channel.id(), pictures.size(), first.width,
                        first.height, static_cast<int>(first.mean_luma + 0.5));
            std::fflush(stdout);
        }
    }

    UsbredirPeer peer_;
    bool camera_ = false;
    bool reported_ = false;
    UvcReassembler frames_;
    std::string out_;
    std::mutex out_lock_;
    size_t printed_ = 0;
};

UsbScript::~UsbScript() = default;

void UsbScript::add_channels(std::vector<std::pair<uint8_t, uint8_t>> *channels) const
{
    // Ids count from 0, so two channels are listed as (9, 0) and (9, 1).
    for (int i = 0; i < channels_; i++)
        channels->emplace_back(kChannelUsbredir, static_cast<uint8_t>(i));
}

void UsbScript::on_linked(Channel &channel)
{
    if (channel.type() != kChannelUsbredir)
        return;
    auto guest = std::make_shared<UsbGuest>();
    {
        std::lock_guard<std::mutex> hold(mu_);
        guests_[&channel] = guest;
    }
    guest->exchange(channel, nullptr); /* our hello */
}

void UsbScript::on_message(Channel &channel, const Message &message)
{
    if (channel.type() != kChannelUsbredir || message.type != kMsgcVmcData)
        return;
    // The shared pointer is copied under the lock and used after it, so a long exchange on one
    // channel does not hold up the others.
    std::shared_ptr<UsbGuest> guest;
    {
        std::lock_guard<std::mutex> hold(mu_);
        auto it = guests_.find(&channel);
        if (it != guests_.end())
            guest = it->second;
    }
    if (guest)
        guest->exchange(channel, &message.body);
}

} // namespace tavro::testhost
