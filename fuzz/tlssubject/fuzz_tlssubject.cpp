/* The certificate subject text ("C=IL, O=Example, CN=desk") and the server
 * name that a connection's certificate must carry: both come from the front
 * end's "run" keys.
 *
 * Input: the text (up to the first NUL byte). It is parsed as a subject;
 * what parses must print and compare equal to itself. Then it is set on an
 * SSL object as the subject to check, and as the host name or address to
 * check when no subject is given. */
#include <glib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tavro-tls-certs.h"

namespace {

void drop_log(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

SSL_CTX *g_ctx;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_log_set_default_handler(drop_log, nullptr);
    g_ctx = SSL_CTX_new(TLS_client_method());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    X509_NAME *name = tavro_tls_parse_subject(text.c_str());
    if (name) {
        char line[512];
        X509_NAME_oneline(name, line, sizeof line);
        X509_NAME *copy = X509_NAME_dup(name);
        if (!copy || X509_NAME_cmp(name, copy) != 0)
            abort(); /* a parsed subject that does not equal its own copy */
        X509_NAME_free(copy);
        X509_NAME_free(name);
    }
    SSL *ssl = SSL_new(g_ctx);
    tavro_tls_check_server_name(ssl, NULL, text.c_str());
    tavro_tls_check_server_name(ssl, text.c_str(), NULL);
    SSL_free(ssl);
    return 0;
}
