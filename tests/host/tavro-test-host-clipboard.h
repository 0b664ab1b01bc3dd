/* The test host's guest agent for the clipboard and the file transfers:
 * clipboard messages on the agent stream both ways, a receiver of the
 * files the client drags in (types 33 to 36) and senders of the files the
 * guest copies or drags out (types 33/34 and 9).
 *
 * Output lines:
 *   clip-data TYPE SIZE SHA256          clipboard data (agent type 4) from the client
 *   clip-start SIZE NAME                a file start (type 33); NAME as sent
 *   clip-file NAME SIZE SHA256 PIECES MTIME
 *                                       a file received whole (MTIME of its last piece)
 *   clip-bad WHAT                       a piece out of order or larger than 1,924 bytes
 *   clip-cancel REASON                  a cancel (type 35); the partial file is dropped
 *   clip-end RESULT                     a transfer end (type 36)
 *   clip-sent SIZE SHA256               after clip-send-file / file-out-send
 * Commands:
 *   clip-caps WORD                      agent capability announcement (type 6)
 *   clip-grab TYPE...                   grab (7) of these types
 *   clip-request TYPE                   request (8)
 *   clip-data TYPE HEX                  clipboard data (4)
 *   clip-fill TYPE SIZE FILL            clipboard data (4) of SIZE bytes: FILL
 *                                       "controls" is 0x01 bytes, "text"
 *                                       printable ASCII words
 *   clip-release                        release (9)
 *   clip-send-file NAMEHEX SIZE         a file start (33, name given in hex, a
 *                                       terminating zero added) and its pieces (34)
 *   file-out-send NAMEHEX SIZE          pieces of a file out (9); the name is
 *                                       only logged (the request 7 carries it)
 * File contents are a fixed pattern of SIZE bytes.
 *
 * Threads: data_sink and on_message run on the channel threads, command on
 * the command thread; the state is guarded by the script's lock. */
#pragma once

#include <cstdint>
#include <istream>
#include <mutex>
#include <string>

#include "tavro-test-host-agent.h"

namespace tavro::testhost {

/* The byte at offset i of a pattern file. */
inline uint8_t pattern_byte(uint64_t i)
{
    return static_cast<uint8_t>((i * 131 + 7) & 0xff);
}

class ClipboardScript {
public:
    ClipboardScript();
    ~ClipboardScript();
    /* For AgentOptions::data_sink. */
    bool data_sink(uint32_t type, const Bytes &payload);
    void on_message(Channel &channel, const Message &message);
    bool command(Host &host, const std::string &name, std::istream &args);

private:
    struct Receiving;
    std::mutex mu_;
    bool selection_ = false; /* capability 6 announced */
    FrameReader agent_{20, 4, 16};
    Receiving *file_ = nullptr; /* mu_ */
};

} // namespace tavro::testhost
