/* Encryption of the link ticket with the host's RSA public key. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encrypts password (plus its terminating zero) with OAEP padding under the
 * DER SubjectPublicKeyInfo key. Returns 0 and a new ticket (free with
 * free()) of the key's modulus length, or -1. A password longer than
 * max_len bytes is refused before anything is encrypted. */
int tavro_tls_connection_get_tavro_ticket(const uint8_t *key, int key_len, const char *password, int max_len,
                                          uint8_t **ticket, int *ticket_len);

#ifdef __cplusplus
}
#endif
