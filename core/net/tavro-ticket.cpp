/*
 * Encrypts a password under an RSA public key and hands the caller a malloc'ed ciphertext. The
 * length check comes first, then the DER key is parsed, and one result code leads both outcomes of
 * the encryption through the same cleanup.
 */
#include "tavro-ticket.h"

#include <glib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>

int tavro_tls_connection_get_tavro_ticket(const uint8_t *key, int key_len, const char *password, int max_len,
                                          uint8_t **ticket, int *ticket_len)
{
    g_return_val_if_fail(key != NULL && ticket != NULL && ticket_len != NULL, -1);
    if (!password)
        password = "";
    size_t plen = strlen(password);
    if (plen > static_cast<size_t>(max_len)) {
        g_warning("Authentication failed: password is too long");
        return -1;
    }
    BIO *bio = BIO_new_mem_buf(key, key_len);
    if (!bio) {
        g_warning("failed to new bio");
        return -1;
    }
    EVP_PKEY *pkey = d2i_PUBKEY_bio(bio, NULL);
    BIO_free(bio);
    if (!pkey) {
        g_warning("d2i_PUBKEY_bio fail size %d", key_len);
        return -1;
    }
    int rc = -1;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, NULL);
    int size = EVP_PKEY_get_size(pkey);
    // d2i_PUBKEY_bio accepts other key algorithms too, so the type is checked before RSA padding
    // is set.
    if (ctx && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA && size > 0 && EVP_PKEY_encrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0) {
        uint8_t *out = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
        size_t outlen = static_cast<size_t>(size);
        // outlen goes in as the buffer's capacity and comes back as the bytes written. With a
        // 2048-bit key, OAEP's default SHA-1 leaves 256 - 2*20 - 2 = 214 bytes, terminating zero
        // included.
        if (out && EVP_PKEY_encrypt(ctx, out, &outlen, reinterpret_cast<const uint8_t *>(password), plen + 1) > 0) {
            *ticket = out;
            *ticket_len = static_cast<int>(outlen);
            rc = 0;
        } else {
            free(out);
        }
    }
    if (rc != 0)
        g_warning("rc > 0");
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return rc;
}
