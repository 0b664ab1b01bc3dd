/*
 * Fills an SSL context from PEM texts and decides which server certificate a connection accepts.
 * The context gets the verify callback and the certificates; each SSL object then gets either an
 * expected subject, kept in its extra data, or a host name or address, kept in its verify
 * parameters. OpenSSL checks the host or address itself, while the subject is compared in the
 * verify callback, which finds it through the shared extra-data index. Both calls have to come
 * before the handshake, because the callback runs during it.
 */
#include "tavro-tls-certs.h"

#include <arpa/inet.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

gboolean is_set(const char *s)
{
    return s && *s;
}

/* Index of the expected subject in the SSL object's extra data; the name is
 * freed with the SSL object. */
void free_subject(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
    X509_NAME_free(static_cast<X509_NAME *>(ptr));
}

int subject_index()
{
    // The index is allocated once for the process, on first use; storing and looking up the
    // subject must go through the same one.
    static int index = SSL_get_ex_new_index(0, NULL, NULL, NULL, free_subject);
    return index;
}

// OpenSSL calls this while it walks the server's chain; returning 0 ends verification and fails
// the handshake. An error OpenSSL has already found is logged and kept, never overruled.
int verify_cb(int ok, X509_STORE_CTX *store)
{
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    int depth = X509_STORE_CTX_get_error_depth(store);
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    char subject[256] = "";
    if (cert)
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    if (!ok) {
        g_warning("TLS server certificate rejected at depth %d (%s): %s", depth, subject,
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
        return 0;
    }
    // Depth 0 is the server's own certificate; the issuers above it are not held to the expected
    // subject. X509_NAME_cmp ignores letter case and surplus spaces in ordinary text fields, but
    // the order of the fields counts.
    if (depth == 0 && ssl && cert) {
        auto *want = static_cast<X509_NAME *>(SSL_get_ex_data(ssl, subject_index()));
        if (want && X509_NAME_cmp(want, X509_get_subject_name(cert)) != 0) {
            char expected[256] = "";
            X509_NAME_oneline(want, expected, sizeof expected);
            g_warning("TLS server certificate rejected: subject %s does not match %s", subject, expected);
            // Without this the stored verify result would not show why the certificate was turned
            // down.
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
    }
    return 1;
}

gboolean load_client_certificate(SSL_CTX *ctx, const char *cert)
{
    BIO *bio = BIO_new_mem_buf(cert, -1);
    X509 *x509 = bio ? PEM_read_bio_X509(bio, NULL, NULL, NULL) : NULL;
    int rc = x509 ? SSL_CTX_use_certificate(ctx, x509) : 0;
    // The context took its own reference, so the local one is dropped whether or not the call
    // succeeded.
    X509_free(x509);
    if (rc != 1) {
        g_warning("failed to use cert %d", rc);
        BIO_free(bio);
        return FALSE;
    }
    /* Intermediate certificates that follow the client's own. */
    X509 *extra;
    // Reading goes on from where the first certificate ended. SSL_CTX_add0_chain_cert takes
    // ownership on success, so the certificate is freed here just when it fails.
    while ((extra = PEM_read_bio_X509(bio, NULL, NULL, NULL)))
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1)
            X509_free(extra);
    // The loop ends on a failed PEM read, which leaves an entry in the error queue that a later
    // SSL call could be blamed for.
    ERR_clear_error();
    BIO_free(bio);
    return TRUE;
}

void load_private_key(SSL_CTX *ctx, const char *key)
{
    BIO *bio = BIO_new_mem_buf(key, -1);
    EVP_PKEY *pkey = bio ? PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL) : NULL;
    BIO_free(bio);
    int rc = pkey ? SSL_CTX_use_PrivateKey(ctx, pkey) : 0;
    EVP_PKEY_free(pkey);
    if (rc != 1) {
        g_warning("failed to use pri key, rc %d", rc);
        return;
    }
    // Compares the key with the certificate already in the context, which is why the certificate
    // has to be loaded first.
    rc = SSL_CTX_check_private_key(ctx);
    if (rc != 1)
        g_warning("failed to check pri key %d", rc);
}

void load_ca(SSL_CTX *ctx, const char *ca)
{
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    BIO *bio = BIO_new_mem_buf(ca, -1);
    STACK_OF(X509_INFO) *infos = bio ? PEM_X509_INFO_read_bio(bio, NULL, NULL, NULL) : NULL;
    BIO_free(bio);
    int certs = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); i++) {
        X509_INFO *info = sk_X509_INFO_value(infos, i);
        // The store takes its own references, so the whole list can be freed after the loop.
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1)
            certs++;
        if (info->crl)
            X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (!certs)
        g_warning("no CA certificate could be read; the server cannot be verified");
}

gboolean is_ip_address(const char *host)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

} // namespace

void tavro_tls_load_certificates(SSL_CTX *ctx, const char *cert, const char *key, const char *ca)
{
    g_return_if_fail(ctx != NULL);
    // Set before anything is loaded, so that verification stays on even when the function returns
    // early.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_cb);
    if (is_set(cert)) {
        if (!load_client_certificate(ctx, cert))
            return;
        if (is_set(key))
            load_private_key(ctx, key);
        else
            g_warning("client certificate given without its private key");
    } else {
        g_info("no client certificate");
    }
    if (is_set(ca))
        load_ca(ctx, ca);
    else
        g_warning("no CA certificates given; the server cannot be verified");
}

// Reads the text one character at a time, collecting into field until the first "=" and then into
// value. "C=IL, O=Example" adds C with IL at the comma and O with Example at the end; the blank
// after the comma is stripped. The caller owns the result.
X509_NAME *tavro_tls_parse_subject(const char *subject)
{
    if (!subject)
        return NULL;
    X509_NAME *name = X509_NAME_new();
    GString *field = g_string_new(NULL);
    GString *value = g_string_new(NULL);
    GString *cur = field;
    gboolean ok = TRUE;
    for (const char *p = subject;; p++) {
        // The character after a backslash is taken literally, so it cannot split the text. A
        // backslash at the very end stands for itself.
        if (*p == '\\' && p[1]) {
            g_string_append_c(cur, *++p);
            continue;
        }
        // Just the first "=" of a pair separates: "CN=a=b" gives the value "a=b".
        if (*p == '=' && cur == field) {
            cur = value;
            continue;
        }
        if (*p == ',' || *p == '\0') {
            // g_strstrip edits the characters without updating the GString's length; the
            // truncation to 0 below puts that right before the next pair.
            g_strstrip(field->str);
            g_strstrip(value->str);
            // A pair without "=", an empty field name or one OpenSSL does not know fails the whole
            // text. So does a trailing comma, as it leaves an empty last pair. The arguments -1
            // and 0 append each entry as a separate component, keeping the order of the text.
            if (cur != value || !*field->str ||
                !X509_NAME_add_entry_by_txt(name, field->str, MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char *>(value->str), -1, -1, 0)) {
                ok = FALSE;
                break;
            }
            g_string_truncate(field, 0);
            g_string_truncate(value, 0);
            cur = field;
            if (*p == '\0')
                break;
            continue;
        }
        g_string_append_c(cur, *p);
    }
    g_string_free(field, TRUE);
    g_string_free(value, TRUE);
    if (!ok || X509_NAME_entry_count(name) == 0) {
        ERR_clear_error();
        X509_NAME_free(name);
        return NULL;
    }
    return name;
}

// A given subject takes precedence: the host is then not checked at all. With neither one set the
// result is FALSE.
gboolean tavro_tls_check_server_name(SSL *ssl, const char *host, const char *subject)
{
    g_return_val_if_fail(ssl != NULL, FALSE);
    if (is_set(subject)) {
        X509_NAME *name = tavro_tls_parse_subject(subject);
        if (!name) {
            g_warning("certificate subject to check does not parse: %s", subject);
            return FALSE;
        }
        // The SSL object now owns the name, and free_subject releases it.
        SSL_set_ex_data(ssl, subject_index(), name);
        g_info("server certificate must have the subject %s", subject);
        return TRUE;
    }
    if (!is_set(host)) {
        g_warning("no server name to check the certificate against");
        return FALSE;
    }
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    // "*.example.com" still matches a host, but a pattern such as "w*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address has to be compared with the certificate's IP entries, not its DNS names, hence
    // the two calls.
    int rc = is_ip_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host) : X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (rc != 1) {
        g_warning("cannot check the server certificate against %s", host);
        return FALSE;
    }
    g_info("server certificate must name %s", host);
    return TRUE;
}
