/* Packet-filter configuration texts as a peer or the user gives them
 * ("fec,cols:10,rows:5,..."): the agent's text is parsed with its factory,
 * the peer's text as the handshake carries it; when both parse the two are
 * negotiated, the result printed and, when it passes the factory's check,
 * a filter is created from it.
 *
 * Input: the agent's text, a NUL byte, the peer's text (without a NUL byte
 * the whole input is the agent's text and the peer sends the default). */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "srt_basic_api.h"
#include "packetfilter_api.h"
#include "udt_error.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    srt_setloglevel(0);
    srt::PacketFilter::registerBuiltins();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    const char *nul = static_cast<const char *>(memchr(text, 0, size));
    const std::string agent_text(text, nul ? static_cast<size_t>(nul - text) : size);
    const std::string peer_text = nul ? std::string(nul + 1, text + size) : "fec";

    srt::FilterConfig agent;
    srt::PacketFilter::Factory *factory = nullptr;
    if (!srt::PacketFilter::parseConfigWithFactory(agent_text, agent, &factory))
        return 0;
    std::string error;
    factory->checkConfig(agent, error);
    srt::FilterConfig peer;
    if (!srt::PacketFilter::parseConfig(peer_text, peer))
        return 0;
    if (!srt::CheckFilterCompat(agent, peer))
        return 0;
    (void)srt::filterParamsText(agent);
    if (!factory->checkConfig(agent, error))
        return 0;
    srt::FilterInitParams init;
    init.payload_size = 1316;
    init.recv_buffer_packets = 8192;
    std::vector<srt::FilterPacket> rebuilt;
    // A factory refuses a configuration it cannot build by throwing, as the
    // connection set-up expects.
    try {
        std::unique_ptr<srt::SrtPacketFilterBase> filter(factory->createFilter(init, rebuilt, agent_text));
    } catch (const CUDTException&) {
    }
    return 0;
}
