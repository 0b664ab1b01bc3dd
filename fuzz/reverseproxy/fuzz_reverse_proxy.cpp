/* What the guest agent sends the reverse proxy: control, data and
 * disconnect messages for its sessions in every state (method and command
 * replies of direct TCP and UDP sessions and of a local SOCKS5 session,
 * relayed data, acknowledgements).
 *
 * Input: records of [selector][length][length bytes]. The selector's low
 * two bits pick the type (54, 55, 56, or 55 with a wrong seq), the next
 * two the session (three live ones or an unknown id); a data message gets
 * the header the session expects, so the payload reaches the state's
 * reader. Every message is copied into a block of its own so that reads
 * past it are caught. */
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "../fuzz-isolation.h"
#include "tavro-reverse-proxy.h"

using namespace tavro_cxx_utility;

namespace {

int discard(void *, TavroContext *, const void *, int, int)
{
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tavro::fuzz::isolate_client();
    set_agent_send_hook(discard, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    auto proxy = std::make_shared<TavroNetReverseProxy>(nullptr);
    using Proxy = TavroNetReverseProxy;
    std::vector<Proxy::SessionPtr> sessions;
    for (int i = 0; i < 3; i++) {
        Proxy::SessionPtr s = proxy->create_session(i == 2 ? Proxy::local_socks5 : Proxy::direct, nullptr);
        if (!s)
            return 0;
        s->protocol = i == 1 ? Proxy::udp : Proxy::tcp;
        if (i < 2) {
            proxy->send_direct_greeting(s, i == 0 ? "127.0.0.1" : "name.test", 53);
        } else {
            s->state = Proxy::wait_method_reply;
        }
        sessions.push_back(s);
    }
    auto datagram = PacketBuffer::with_head_room(8);
    memset(datagram->data, 0x5A, datagram->length);
    proxy->send_session_datagram(sessions[1], datagram);

    size_t off = 0;
    while (off + 2 <= size) {
        uint8_t selector = data[off];
        size_t n = std::min<size_t>(data[off + 1], size - off - 2);
        const uint8_t *body = data + off + 2;
        off += 2 + n;
        unsigned which = (selector >> 2) & 3;
        uint32_t id = which < 3 ? sessions[which]->id : 0xBEEFu;
        uint32_t seq = which < 3 ? sessions[which]->expected_seq : 0;
        int type;
        std::vector<uint8_t> message(4);
        put_le32(message.data(), id);
        switch (selector & 3) {
        case 0:
            type = AGENT_REVERSE_PROXY_CONTROL;
            break;
        case 2:
            type = AGENT_REVERSE_DISCONNECT_NOTIFY;
            break;
        default:
            type = AGENT_REVERSE_PROXY_DATA;
            if ((selector & 3) == 3)
                seq += 1 + (selector >> 4);
            message.resize(12);
            put_le32(message.data() + 4, seq);
            put_le32(message.data() + 8, 1);
            break;
        }
        message.insert(message.end(), body, body + n);
        std::vector<uint8_t> block(message);
        proxy->handle_vdagent_message(type, block.data(), static_cast<int>(block.size()));
    }
    return 0;
}
