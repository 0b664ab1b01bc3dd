/* tavro-test-host: the loopback test host as a program.
 *
 *   tavro-test-host [--port N] [--full-header] [--link-error N] [--result N]
 *
 * Prints "port <N>" once listening, then one line per link and per message
 * received, until SIGINT/SIGTERM or until standard input is closed. */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "tavro-test-host.h"

using namespace tavro::testhost;

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int) { g_stop = 1; }

static void usage()
{
    std::fprintf(stderr,
                 "usage: tavro-test-host [--port N] [--full-header] [--link-error N] [--result N]\n");
}

int main(int argc, char **argv)
{
    HostOptions options;
    LinkReply reply;
    for (int i = 1; i < argc; i++) {
        auto value = [&](unsigned long max) -> unsigned long {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            char *end = nullptr;
            unsigned long v = std::strtoul(argv[++i], &end, 10);
            if (!end || *end || v > max) {
                usage();
                std::exit(2);
            }
            return v;
        };
        if (!std::strcmp(argv[i], "--port"))
            options.port = static_cast<uint16_t>(value(65535));
        else if (!std::strcmp(argv[i], "--full-header"))
            reply.common_caps = {0x3};
        else if (!std::strcmp(argv[i], "--link-error"))
            reply.error = static_cast<uint32_t>(value(0xFFFFFFFFul));
        else if (!std::strcmp(argv[i], "--result"))
            reply.result = static_cast<uint32_t>(value(0xFFFFFFFFul));
        else {
            usage();
            return 2;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    Host host(options);
    host.set_reply([reply](const LinkRequest &req) {
        std::printf("link type %u id %u connection %u\n", req.channel_type, req.channel_id,
                    req.connection_id);
        std::fflush(stdout);
        return reply;
    });
    host.on_message([](Channel &ch, const Message &m) {
        std::printf("channel %u:%u message %u size %zu\n", ch.type(), ch.id(), m.type, m.body.size());
        std::fflush(stdout);
    });
    std::printf("port %u\n", host.port());
    std::fflush(stdout);
    while (!g_stop) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r > 0) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0)
                break;
        }
    }
    host.stop();
    return 0;
}
