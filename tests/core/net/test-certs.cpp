/*
 * Builds a set of test CAs and leaf certificates by running the openssl tool in a new temporary
 * directory. The first call of TestCerts::get() does all the work: it writes the configuration,
 * makes the two CAs and then requests and signs each leaf. The commands run with that directory as
 * their working directory, so they name files without a path. A copy of the directory name in
 * g_dir lets an exit handler delete the files.
 */
#include "test-certs.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace tavro::test {

namespace {

const char kConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[other_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
[client_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
)";

void run_openssl(const std::string &dir, std::vector<std::string> args)
{
    std::vector<char *> argv;
    // Must precede the loop: argv points into the strings of args, and a later insert would move
    // them.
    args.insert(args.begin(), "openssl");
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = 0;
    g_autofree char *err = nullptr;
    GError *error = nullptr;
    if (!g_spawn_sync(dir.c_str(), argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err,
                      &status, &error) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        // error is set when the program could not be run; otherwise it ran and failed, and its
        // stderr text is used. args[1] is the subcommand, such as "req", since "openssl" now
        // stands at index 0.
        std::string msg = "openssl " + args[1] + " failed: " + (error ? error->message : (err ? err : ""));
        g_clear_error(&error);
        throw std::runtime_error(msg);
    }
}

void make_key_and_request(const std::string &dir, const std::string &name, const std::string &subject,
                          bool self_signed_ca)
{
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
    std::vector<std::string> args = {"req", "-config", "openssl.cnf", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key",
                                     "-subj", subject};
    // A CA signs itself and gets its .pem here; a leaf gets only a .csr, which sign() turns into a
    // .pem.
    if (self_signed_ca) {
        args.insert(args.end(), {"-x509", "-days", "3", "-extensions", "ca_ext", "-out", name + ".pem"});
    } else {
        args.insert(args.end(), {"-new", "-out", name + ".csr"});
    }
    run_openssl(dir, args);
}

void sign(const std::string &dir, const std::string &name, const std::string &ca, const std::string &ext)
{
    // Extensions are added at signing, as the request carries none of them. -CAcreateserial makes
    // the CA's serial number file on its first use.
    run_openssl(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                      "-CAcreateserial", "-days", "3", "-extfile", "openssl.cnf", "-extensions", ext, "-out",
                      name + ".pem"});
}

std::string g_dir;

void remove_dir()
{
    if (g_dir.empty())
        return;
    GDir *d = g_dir_open(g_dir.c_str(), 0, nullptr);
    if (d) {
        const char *name;
        while ((name = g_dir_read_name(d))) {
            g_autofree char *p = g_build_filename(g_dir.c_str(), name, nullptr);
            // Deletes plain files only, which is all the set has; g_rmdir() below needs the
            // directory to be empty.
            g_unlink(p);
        }
        g_dir_close(d);
    }
    g_rmdir(g_dir.c_str());
}

} // namespace

TestCerts::TestCerts()
{
    g_autofree char *dir = g_dir_make_tmp("tavro-certs-XXXXXX", nullptr);
    if (!dir)
        throw std::runtime_error("no temporary directory");
    dir_ = dir;
    // The exit handler cannot use dir_: the static object's destructor is registered after its
    // constructor ends, so it runs before remove_dir(), which was registered inside the
    // constructor.
    g_dir = dir_;
    std::atexit(remove_dir);
    if (!g_file_set_contents(path("openssl.cnf").c_str(), kConfig, -1, nullptr))
        throw std::runtime_error("cannot write openssl.cnf");
    make_key_and_request(dir_, "ca", "/CN=Tavro Test CA", true);
    make_key_and_request(dir_, "ca2", "/CN=Other Test CA", true);
    const struct {
        const char *name, *subject, *ca, *ext;
    } leaves[] = {
        {"server", "/O=Tavro/CN=tavro test server", "ca", "server_ext"},
        {"client", "/O=Tavro/CN=tavro test client", "ca", "client_ext"},
        {"server-ca2", "/O=Tavro/CN=tavro test server", "ca2", "server_ext"},
        {"other-name", "/O=Tavro/CN=other.example", "ca", "other_ext"},
    };
    // The CAs must exist by now, because sign() reads the .pem and .key of l.ca.
    for (const auto &l : leaves) {
        make_key_and_request(dir_, l.name, l.subject, false);
        sign(dir_, l.name, l.ca, l.ext);
    }
}

const TestCerts &TestCerts::get()
{
    // Initialised once even with several threads calling. If the constructor throws, the next call
    // tries again.
    static TestCerts certs;
    return certs;
}

std::string TestCerts::text(const std::string &file) const
{
    g_autofree char *contents = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path(file).c_str(), &contents, &len, nullptr))
        throw std::runtime_error("cannot read " + file);
    return std::string(contents, len);
}

} // namespace tavro::test
