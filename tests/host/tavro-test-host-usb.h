/* The test host's usbredir side: it offers usbredir channels and plays the
 * remote desktop's end of each (a guest-role usbredir parser), printing
 * what the desktop sees of the client's devices.
 *
 * Output lines (TYPE:ID is the channel, 9:N):
 *   usb 9:N hello VERSION
 *   usb 9:N interface-info COUNT
 *   usb 9:N ep-info
 *   usb 9:N device-connect VID PID     (hexadecimal, four digits)
 *   usb 9:N device-disconnect
 *   usb 9:N camera-frames COUNT WxH LUMA  (a UVC camera the desktop streamed:
 *                                          the first four frames decoded, the
 *                                          first picture's size and mean luma)
 *
 * Threads: called on the channel threads; one guest parser a connection,
 * each used by its channel's thread only; the table is guarded by a lock. */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tavro-test-host.h"

namespace tavro::testhost {

class UsbGuest;

class UsbScript {
public:
    explicit UsbScript(int channels) : channels_(channels) {}
    ~UsbScript();
    void add_channels(std::vector<std::pair<uint8_t, uint8_t>> *channels) const;
    void on_linked(Channel &channel);
    void on_message(Channel &channel, const Message &message);

private:
    int channels_;
    std::mutex mu_;
    std::map<Channel *, std::shared_ptr<UsbGuest>> guests_; /* mu_ */
};

} // namespace tavro::testhost
