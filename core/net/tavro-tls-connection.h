/* TLS over a (possibly proxied) connection. OpenSSL works in memory: it
 * takes records straight from the connection's read buffer, where the
 * socket put them, and writes into a BIO pair whose network side is taken
 * out and written with the base connection's write. The owner reads
 * decrypted bytes with tavro_tls_connection_read and writes with
 * tavro_tls_connection_write, at most TAVRO_TLS_WRITE_PIECE bytes a call so
 * that one write always fits the pair. Loop thread only. */
#pragma once

#include "tavro-proxy-connection.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_TLS_CONNECTION (tavro_tls_connection_get_type())
G_DECLARE_DERIVABLE_TYPE(TavroTlsConnection, tavro_tls_connection, TAVRO, TLS_CONNECTION, TavroProxyConnection)

/* Largest plaintext handed to one tavro_tls_connection_write. */
#define TAVRO_TLS_WRITE_PIECE 15000

struct _TavroTlsConnectionClass {
    TavroProxyConnectionClass parent_class;

    /* The handshake completed. */
    void (*tls_connected)(TavroBaseConnection *conn);
    /* Bytes were fed in after the handshake; decrypted data may be there. */
    void (*tls_decrypted)(TavroBaseConnection *conn);
    /* The stream under TLS ended. */
    void (*tls_shutdown)(TavroBaseConnection *conn);
    void (*reserved)(TavroBaseConnection *conn);
};

TavroTlsConnection *tavro_tls_connection_new(int proxy_type);
/* PEM texts of the client certificate, its private key and the CA
 * certificates (with any revocation lists); each may be NULL. */
void tavro_tls_connection_set_certificates(TavroTlsConnection *conn, const char *cert, const char *key,
                                           const char *ca);
/* Name sent as SNI. */
void tavro_tls_connection_set_server_name(TavroTlsConnection *conn, const char *name);
/* What the server's certificate must name: the subject text when one is set,
 * else the host name or IP address. */
void tavro_tls_connection_set_verify_host(TavroTlsConnection *conn, const char *host);
void tavro_tls_connection_set_verify_subject(TavroTlsConnection *conn, const char *subject);

/* Reads decrypted bytes into dest behind *filled until *filled == size.
 * 1: complete; 0: more input needed (partial progress stays in *filled);
 * -1: bad arguments or a TLS error (the peer's close included). */
int tavro_tls_connection_read(TavroTlsConnection *conn, void *dest, int size, int *filled);
/* Encrypts and sends length bytes. Returns length, 0 when OpenSSL must read
 * or write first (nothing was sent), -1 on error. */
int tavro_tls_connection_write(TavroTlsConnection *conn, const void *data, int length);
gboolean tavro_tls_connection_is_handshake_done(TavroTlsConnection *conn);
/* About how many decrypted bytes reads could return now without more input
 * (OpenSSL's decrypted bytes plus the ciphertext waiting in the read
 * buffer): a size hint for the reader's buffer, not a promise. */
size_t tavro_tls_connection_get_readable(TavroTlsConnection *conn);

G_END_DECLS
