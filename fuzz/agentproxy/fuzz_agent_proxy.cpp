/* What the guest agent hands the client's proxies: SOCKS5 negotiation
 * bytes arriving in records of any size, SOCKS5 UDP request headers, DNS
 * query messages, and length-framed pipe messages in chunks.
 *
 * Input: byte 0 picks the reader (modulo 4), byte 1 the record size for the
 * pieced readers; the rest is the bytes. Each piece is copied into a block
 * of its own so that reads past it are caught. A decoder may claim only
 * bytes it saw, and decoding exactly the claimed bytes again gives the same
 * count; a re-encoded address is the bytes it came from; a DNS response is
 * built within its 1500 bytes; a framed message never exceeds its header. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "../fuzz-isolation.h"
#include "tavro-dns-proxy.h"
#include "tavro-net-reach.h"
#include "tavro-proxy-stream.h"
#include "tavro-socks5-codec.h"

using namespace tavro_cxx_utility;

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

/* The proxy's negotiation: greeting, then the command request, each
 * collected over records until complete. */
void negotiation(const uint8_t *data, size_t size, size_t piece)
{
    std::vector<uint8_t> buffer;
    int stage = 0;
    for (size_t off = 0; off < size && stage < 2; off += piece) {
        size_t n = std::min(piece, size - off);
        buffer.insert(buffer.end(), data + off, data + off + n);
        std::vector<uint8_t> block(buffer);
        int count = static_cast<int>(block.size());
        int used;
        if (stage == 0) {
            Socks5MethodRequest request;
            used = socks5_decode_method_request(block.data(), count, &request);
        } else {
            Socks5CommandRequest request;
            used = socks5_decode_command_request(block.data(), count, &request);
            if (used > 0) {
                std::vector<uint8_t> exact(block.begin(), block.begin() + used);
                Socks5CommandRequest again;
                check(socks5_decode_command_request(exact.data(), used, &again) == used);
                uint8_t out[300];
                int size_of = socks5_address_size(&request.address);
                check(socks5_encode_address(out, sizeof(out), &request.address) == size_of);
                /* A name with a 0 byte inside re-encodes shorter: compare
                 * only what the name's own length says. */
                if (request.address.atyp != SOCKS5_ATYP_DOMAIN || block[4] == size_of - 4)
                    check(memcmp(out, block.data() + 3, static_cast<size_t>(size_of)) == 0);
                struct sockaddr_storage sa, plain;
                socks5_address_to_sockaddr(&request.address, &sa, true);
                /* The loopback rule reads an IPv4 address alike in both of
                 * its forms (the UDP relay sends IPv4 as mapped IPv6). */
                if (request.address.atyp == SOCKS5_ATYP_IPV4) {
                    socks5_address_to_sockaddr(&request.address, &plain, false);
                    check(tavro_destination_is_loopback(reinterpret_cast<struct sockaddr *>(&sa)) ==
                          tavro_destination_is_loopback(reinterpret_cast<struct sockaddr *>(&plain)));
                }
            }
        }
        check(used <= count);
        if (used != 0)
            buffer.clear();
        if (used > 0)
            stage++;
        else if (used < 0)
            return;
    }
}

void udp_header(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> block(data, data + size);
    Socks5UdpHeader header;
    int used = socks5_decode_udp_header(block.data(), static_cast<int>(block.size()), &header);
    check(used <= static_cast<int>(block.size()));
    if (used > 0) {
        uint8_t out[300];
        header.frag = 0;
        check(socks5_encode_udp_header(out, sizeof(out), &header) == 3 + socks5_address_size(&header.address));
    }
}

void dns(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> block(data, data + size);
    DNSRequest request;
    if (!dns_parse_request(block.data(), static_cast<uint32_t>(block.size()), request) || request.questions.empty())
        return;
    request.questions.resize(1);
    request.flags1 |= 0x80;
    request.flags2 |= 0x83;
    for (unsigned i = 0; i < kDnsMaxAnswers; i++) {
        DNSRequest::Answer a;
        a.name = request.questions.front().name;
        a.type = i % 2 ? 28 : 1;
        a.klass = 1;
        a.ttl = kDnsTtl;
        a.address.assign(i % 2 ? 16 : 4, static_cast<uint8_t>(i));
        request.answers.push_back(a);
    }
    std::vector<uint8_t> response;
    if (dns_build_response(request, response))
        check(response.size() <= 4 + kDnsMaxResponse);
}

void framed(const uint8_t *data, size_t size, size_t piece)
{
    auto connection = std::make_shared<TavroPipeMessageConnection>(nullptr);
    for (size_t off = 0; off < size; off += piece) {
        size_t n = std::min(piece, size - off);
        auto chunk = PacketBuffer::with_head_room(static_cast<uint32_t>(n));
        memcpy(chunk->data, data + off, n);
        connection->on_chunk(chunk, [](const PacketBufferPtr &message) {
            check(message->length <= kPipeMessageMax);
            volatile uint8_t sum = 0;
            for (uint32_t i = 0; i < message->length; i++)
                sum = static_cast<uint8_t>(sum + message->data[i]);
        });
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tavro::fuzz::isolate_client();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t piece = static_cast<size_t>(data[1]) + 1;
    const uint8_t *rest = data + 2;
    size_t n = size - 2;
    switch (data[0] % 4) {
    case 0:
        negotiation(rest, n, piece);
        break;
    case 1:
        udp_header(rest, n);
        break;
    case 2:
        dns(rest, n);
        break;
    default:
        framed(rest, n, piece);
        break;
    }
    return 0;
}
