/* SOCKS version 5 messages shared by the proxies: method negotiation,
 * command request and reply (with this system's RSV 0xE9 extension on the
 * request), the UDP request header, and the address field they share.
 *
 * Decoders take (bytes, count, record) and return the bytes the complete
 * message occupies, 0 when more bytes are needed, -1 when the bytes are not
 * this message. Encoders return the bytes written (short when the capacity
 * is too small), 0 for a missing argument. No state, no allocation; any
 * thread. */
#pragma once

#include <stdint.h>
#include <sys/socket.h>

namespace tavro_cxx_utility {

enum : uint8_t {
    SOCKS5_ATYP_IPV4 = 1,
    SOCKS5_ATYP_DOMAIN = 3,
    SOCKS5_ATYP_IPV6 = 4,
};

constexpr uint8_t SOCKS5_RSV_EXTENSION = 0xE9;

struct Socks5Address {
    uint8_t atyp;
    uint8_t addr[257];
    uint16_t port;
};

struct Socks5MethodRequest {
    uint8_t ver;
    uint8_t nmethods;
    uint8_t methods[255];
};

struct Socks5MethodReply {
    uint8_t ver;
    uint8_t method;
};

struct Socks5CommandRequest {
    uint8_t ver;
    uint8_t cmd;
    uint8_t rsv;
    Socks5Address address;
    uint16_t ext_flags;
    uint16_t ext_value;
};

struct Socks5CommandReply {
    uint8_t ver;
    uint8_t rep;
    uint8_t rsv;
    Socks5Address address;
};

struct Socks5UdpHeader {
    uint16_t rsv;
    uint8_t frag;
    Socks5Address address;
};

int socks5_decode_address(const uint8_t *bytes, int count, Socks5Address *out);
int socks5_decode_method_request(const uint8_t *bytes, int count, Socks5MethodRequest *out);
int socks5_decode_command_request(const uint8_t *bytes, int count, Socks5CommandRequest *out);
int socks5_decode_command_reply(const uint8_t *bytes, int count, Socks5CommandReply *out);
int socks5_decode_udp_header(const uint8_t *bytes, int count, Socks5UdpHeader *out);

int socks5_encode_address(uint8_t *buffer, int capacity, const Socks5Address *in);
int socks5_encode_method_request(uint8_t *buffer, int capacity, const Socks5MethodRequest *in);
int socks5_encode_method_reply(uint8_t *buffer, int capacity, const Socks5MethodReply *in);
int socks5_encode_command_request(uint8_t *buffer, int capacity, const Socks5CommandRequest *in);
int socks5_encode_command_reply(uint8_t *buffer, int capacity, const Socks5CommandReply *in);
int socks5_encode_udp_header(uint8_t *buffer, int capacity, const Socks5UdpHeader *in);

/* out is a 128-byte socket address store; map_v6 gives IPv4 as ::ffff:a.b.c.d. */
void socks5_address_to_sockaddr(const Socks5Address *in, struct sockaddr_storage *out, bool map_v6);
void socks5_address_from_sockaddr(const struct sockaddr *address, Socks5Address *out);
int socks5_address_size(const Socks5Address *address);
int socks5_address_compare(const Socks5Address *a, const Socks5Address *b);

} // namespace tavro_cxx_utility
