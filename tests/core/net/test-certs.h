/* Test certificates made once per process with the openssl command-line
 * tool in a temporary directory (removed at exit):
 *   ca          the test CA
 *   server      signed by ca, for IP 127.0.0.1 and DNS localhost,
 *               subject "O=Tavro, CN=tavro test server"
 *   client      client certificate signed by ca
 *   ca2         a second CA
 *   server-ca2  like server, signed by ca2
 *   other-name  signed by ca, for DNS other.example only,
 *               subject "O=Tavro, CN=other.example"
 * Each has NAME.pem and, but for the CAs' use here, NAME.key. */
#pragma once

#include <string>

namespace tavro::test {

class TestCerts {
public:
    /* The process-wide set; aborts the test run when openssl fails. */
    static const TestCerts &get();

    std::string path(const std::string &file) const { return dir_ + "/" + file; }
    /* Contents of a file of the set. */
    std::string text(const std::string &file) const;

private:
    TestCerts();
    std::string dir_;
};

} // namespace tavro::test
