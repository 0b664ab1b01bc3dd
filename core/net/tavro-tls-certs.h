/* Certificates of a TLS client connection: the client certificate, its key
 * and the CA store loaded from PEM texts, and the checks made on the
 * server's certificate. */
#pragma once

#include <glib.h>
#include <openssl/ssl.h>

G_BEGIN_DECLS

/* Turns peer verification on and loads the PEM texts into the context: the
 * client certificate (with any chain certificates after it) and its key, then
 * every certificate and revocation list of the CA text into the context's
 * store. Missing texts are skipped with a log line; failures are logged and
 * the handshake still runs. */
void tavro_tls_load_certificates(SSL_CTX *ctx, const char *cert, const char *key, const char *ca);

/* Sets what the server's certificate must name: the subject (a text such as
 * "C=IL, O=Example, CN=desk") when given, otherwise the host name or IP
 * address. FALSE when the subject text does not parse. */
gboolean tavro_tls_check_server_name(SSL *ssl, const char *host, const char *subject);

/* Parses a subject text of comma-separated "field=value" pairs ("\," stands
 * for a comma inside a value). NULL when it does not parse. */
X509_NAME *tavro_tls_parse_subject(const char *subject);

G_END_DECLS
