// MD5 message digest (RFC 1321), used for the listener's SYN cookie.
#pragma once

#include <cstddef>
#include <cstdint>

void md5Digest(const void* data, size_t len, unsigned char out[16]);
// Digest of a zero-terminated text.
void md5Text(const char* text, unsigned char out[16]);
