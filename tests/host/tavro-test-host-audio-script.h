/* The test host program's audio side (--audio): lists playback channel 0
 * and record channel 0 (the record link reply announces Opus) and runs the
 * commands
 *   playback-start            mode Opus and start (2 channels, S16, 48000)
 *   play-sine FREQ AMP N      N 10 ms Opus packets of a stereo sine of FREQ
 *                             Hz and peak AMP; the wave and the packet
 *                             numbers go on from the last call
 *   playback-stop             playback-volume V    playback-mute M
 *   playback-volume-flood N   N volume messages (volumes 0, 1, 2, ...)
 *   record-start              asks for the microphone; what the client
 *                             sends from here on is what record-check reads
 *   record-stop               record-volume V      record-mute M
 *   record-check FREQ AMP     decodes the Opus packets the client sent since
 *                             record-start and prints
 *     "record-result packets N first-time T marks M freq F rms R corr C":
 *     data packets, the time field of the first one, 1 when the mode (102)
 *     and start mark (103) came before it, the dominant frequency and level
 *     after the codec's start-up, and the best correlation with a sine of
 *     FREQ and AMP from phase 0.
 *
 * Threads: commands run on the program's command thread one at a time. */
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "tavro-test-host-audio.h"

namespace tavro::testhost {

class AudioScript {
public:
    AudioScript();
    ~AudioScript();
    AudioScript(const AudioScript &) = delete;
    AudioScript &operator=(const AudioScript &) = delete;
    void add_channels(std::vector<std::pair<uint8_t, uint8_t>> *channels) const;
    void adjust_reply(const LinkRequest &request, LinkReply *reply) const;
    /* True when the command was one of the above. */
    bool command(Host &host, const std::string &name, std::istream &args);

private:
    void record_check(Channel &channel, std::istream &args) const;

    std::unique_ptr<OpusEncoder> encoder_;
    int phase_ = 0;          /* sine frames played so far */
    uint32_t packet_ = 0;    /* time field of the next data packet */
    size_t record_from_ = 0; /* record messages before the last record-start */
};

} // namespace tavro::testhost
