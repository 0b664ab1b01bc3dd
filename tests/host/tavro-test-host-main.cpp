/* tavro-test-host: the loopback test host as a program.
 *
 *   tavro-test-host [--port N] [--full-header] [--link-error N] [--result N]
 *                   [--main-caps N] [--silent] [--agent-connected] [--agent-tokens N]
 *                   [--channel TYPE:ID]... [--desktop-version V] [--desktop WxH] [--stream WxH]
 *                   [--display-cap BIT]... [--input [--inputs-caps N]]
 *                   [--hostile SEED[:COUNT]] [--close-at POINT]
 *                   [--tls-cert FILE --tls-key FILE] [--dump TYPE]... [--guest]
 *                   [--srt-port N [--srt-loss PERCENT[:SEED]] [--srt-fec-loss N] [--srt-detect-peer]]
 *                   [--audio] [--usb N] [--heartbeat-answer MS] [--link-delay TYPE:MS]
 *                   [--quiet TYPE]...
 * --quiet prints no message line for received messages of that type (a
 * flood's answers).
 * --display-cap adds a display channel capability to the stream mode's
 * (e.g. 19, the display setting a current host offers).
 * --dump prints the body of every received message of that type in hex
 * ("channel T:I body TYPE HEX") after its message line.
 *
 * Prints "port <N>" once listening, then one line per link and per message
 * received, until SIGINT/SIGTERM or until standard input is closed. The
 * main channel runs the start-up exchange (unless --silent). Lines read
 * from standard input are commands to the host:
 *   close                 hang up every channel
 *   agent-custom TEXT     agent custom message (type 27) with TEXT
 *   agent-send TYPE TEXT  agent message of that type with TEXT
 *   agent-hex TYPE HEX    agent message of that type with a hex payload ("-": none)
 *   agent-repeat N TYPE HEX  N (at most 1,000,000) such messages in one stream
 *   usb-redir-info ID BUS PORT  virtual bus and port of usbredir channel ID
 *                         (main message 132)
 *   agent-oversize N      header of an agent message of N bytes, then 16 bytes
 *   tokens N              agent tokens message
 *   agent-disconnect      the agent went away (main message 108)
 *   agent-connect N       an agent came, with N tokens (main message 115)
 *   debug-opts TEXT       the server's debug text (main message 137)
 *   srt-stats             the SRT relay's totals ("srt-stats ...")
 *   srt-probes on|off     whether link probes get their replies (--srt-detect-peer)
 *   srt-stall             every datagram the SRT relay sends is lost from now on:
 *                         the host stops acknowledging ("srt stalled")
 *   list-channels, empty-lists, cache-cursors, ping-flood, read-main, last-pong:
 *                         a hostile host's floods (tavro-test-host-probe.h)
 * With --desktop the host lists display channel 0 and plays a desktop of
 * that size on it (commands "frame", "rect", "play", and with a version-2
 * --desktop-version such as 2005000 "follow" and "crc-shown", see
 * tavro-test-host-desktop.h; the client must be told that version: give
 * --main-caps 256 too). With --stream the host lists display channel 0
 * and plays video streams on it (commands "stream-...", see
 * tavro-test-host-video.h). With --input it lists inputs and cursor
 * channel 0 (commands and output lines in tavro-test-host-input-script.h).
 * With --hostile every channel, once up, gets COUNT (default 200) seeded
 * malformed messages (output lines in tavro-test-host-hostile.h).
 * --close-at hangs up every connection at one point of the link: "accept"
 * (before reading it), "link" (after the link message), "mid-reply" (half
 * of the link reply sent), "reply" (after the link reply) or "result" (after
 * the ticket, before the result). --tls-cert and --tls-key serve TLS with
 * that certificate and key (PEM files). With --guest the host offers the
 * data channel and plays the guest agent (commands and output lines in
 * tavro-test-host-agent.h, tavro-test-host-clipboard.h). With --audio the
 * host lists playback and record channel 0 (commands and output lines in
 * tavro-test-host-audio-script.h). With --usb the host offers usbredir
 * channels 9:0 to 9:N-1 and plays the desktop's end of each (output lines
 * in tavro-test-host-usb.h). With --heartbeat-answer every channel answers
 * each client heartbeat MS milliseconds after it came (a link that slow);
 * without it heartbeats go unanswered. --link-delay holds the link reply of
 * every channel of that type for MS milliseconds. */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tavro-protocol.h"
#include "tavro-test-host-agent.h"
#include "tavro-test-host-audio-script.h"
#include "tavro-test-host-clipboard.h"
#include "tavro-test-host-desktop.h"
#include "tavro-test-host-hostile.h"
#include "tavro-test-host-input-script.h"
#include "tavro-test-host-probe.h"
#include "tavro-test-host-srt.h"
#include "tavro-test-host-startup.h"
#include "tavro-test-host-usb.h"
#include "tavro-test-host-video.h"

using namespace tavro::testhost;

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int) { g_stop = 1; }

static void usage()
{
    std::fprintf(stderr, "usage: tavro-test-host [--port N] [--full-header] [--link-error N] [--result N]\n"
                         "       [--main-caps N] [--silent] [--agent-connected] [--agent-tokens N]\n"
                         "       [--channel TYPE:ID]... [--desktop-version V] [--desktop WxH] [--stream WxH]\n"
                         "       [--display-cap BIT]... [--input [--inputs-caps N]]\n"
                         "       [--hostile SEED[:COUNT]] [--close-at accept|link|mid-reply|reply|result]\n"
                         "       [--tls-cert FILE --tls-key FILE] [--dump TYPE]... [--guest]\n"
                         "       [--srt-port N [--srt-loss PERCENT[:SEED]] [--srt-fec-loss N] [--srt-detect-peer]]\n"
                         "       [--audio] [--usb N] [--heartbeat-answer MS] [--link-delay TYPE:MS]\n"
                         "       [--quiet TYPE]...\n");
}

static std::string hex_words(const std::vector<uint32_t> &words)
{
    std::string text;
    char buf[16];
    for (uint32_t w : words) {
        std::snprintf(buf, sizeof buf, "%s0x%x", text.empty() ? "" : ",", w);
        text += buf;
    }
    return text.empty() ? "-" : text;
}

static std::unique_ptr<DesktopScript> g_desktop;
static std::unique_ptr<InputScript> g_input;
static std::unique_ptr<VideoScript> g_video;

static std::unique_ptr<SrtRelay> g_srt;
static std::unique_ptr<AgentScript> g_agent;
static std::unique_ptr<ClipboardScript> g_clip;
static std::unique_ptr<AudioScript> g_audio;
static std::unique_ptr<UsbScript> g_usb;
static ProbeScript g_probe;
static long g_heartbeat_answer_ms = -1; /* unanswered */
static int g_link_delay_type = -1;
static unsigned g_link_delay_ms = 0;

static void run_command(Host &host, const std::string &line)
{
    std::istringstream in(line);
    std::string command;
    in >> command;
    auto main = [&host]() -> std::shared_ptr<Channel> {
        for (auto &ch : host.channels())
            if (ch->type() == 1 && ch->linked() && !ch->closed())
                return ch;
        return nullptr;
    };
    if (g_desktop && g_desktop->command(host, command, in)) {
    } else if (g_input && g_input->command(host, command, in)) {
    } else if (g_video && g_video->command(host, command, in)) {
    } else if (command == "srt-stats") {
        SrtRelayStats st = g_srt ? g_srt->stats() : SrtRelayStats{};
        std::printf("srt-stats sent %lld received %lld retransmitted %lld reported-loss %lld dropped %llu\n",
                    (long long)st.sent, (long long)st.received, (long long)st.retransmitted,
                    (long long)st.send_loss, (unsigned long long)st.dropped);
        std::fflush(stdout);
    } else if (command == "srt-stall") {
        if (g_srt)
            g_srt->stall();
        std::printf("srt stalled\n");
        std::fflush(stdout);
    } else if (command == "srt-probes") {
        std::string state;
        in >> state;
        if (g_srt)
            g_srt->answer_probes(state == "on");
    } else if (g_probe.command(host, command, in)) {
    } else if (g_agent && g_agent->command(host, command, in)) {
    } else if (g_clip && g_clip->command(host, command, in)) {
    } else if (g_audio && g_audio->command(host, command, in)) {
    } else if (command == "close") {
        for (auto &ch : host.channels())
            ch->close();
    } else if (command == "agent-custom") {
        std::string text;
        std::getline(in >> std::ws, text);
        if (auto ch = main())
            send_agent_stream(*ch, agent_message(27, Bytes(text.begin(), text.end())), 2048);
    } else if (command == "agent-send") {
        uint32_t type = 0;
        std::string text;
        in >> type;
        std::getline(in >> std::ws, text);
        if (auto ch = main())
            send_agent_stream(*ch, agent_message(type, Bytes(text.begin(), text.end())), 2048);
    } else if (command == "agent-hex" || command == "agent-repeat") {
        uint32_t type = 0, count = 1;
        std::string hex;
        if (command == "agent-repeat")
            in >> count;
        in >> type >> hex;
        Bytes one = agent_message(type, from_hex_text(hex));
        count = std::min<uint32_t>(count, 1000000);
        Bytes stream;
        stream.reserve(one.size() * count);
        for (uint32_t i = 0; i < count; i++)
            stream.insert(stream.end(), one.begin(), one.end());
        if (auto ch = main())
            send_agent_stream(*ch, stream, 2048);
    } else if (command == "usb-redir-info") {
        unsigned id = 0, bus = 0, port = 0;
        in >> id >> bus >> port;
        if (auto ch = main())
            ch->send(kMsgMainChannelRedirInfo, BodyWriter().u8(9).u8(static_cast<uint8_t>(id)).u32(bus).u32(port).take());
    } else if (command == "agent-oversize") {
        uint32_t size = 0;
        in >> size;
        Bytes stream = agent_message(27, Bytes(16, 'x'));
        stream[16] = static_cast<uint8_t>(size);
        stream[17] = static_cast<uint8_t>(size >> 8);
        stream[18] = static_cast<uint8_t>(size >> 16);
        stream[19] = static_cast<uint8_t>(size >> 24);
        if (auto ch = main())
            ch->send(kMsgMainAgentData, stream);
    } else if (command == "agent-disconnect") {
        if (auto ch = main())
            ch->send(kMsgMainAgentDisconnected, BodyWriter().u32(0).take());
    } else if (command == "agent-connect") {
        uint32_t n = 0;
        in >> n;
        if (auto ch = main())
            ch->send(kMsgMainAgentConnectedTokens, BodyWriter().u32(n).take());
    } else if (command == "tokens") {
        uint32_t n = 0;
        in >> n;
        if (auto ch = main())
            ch->send(kMsgMainAgentToken, BodyWriter().u32(n).take());
    } else if (command == "debug-opts") {
        std::string text;
        std::getline(in >> std::ws, text);
        if (auto ch = main())
            ch->send(kMsgMainClientDebugOpts, BodyWriter().u32(0).u32(0).u32(0).u32(0)
                                                  .u32(static_cast<uint32_t>(text.size()))
                                                  .u32(24) /* where the text starts */
                                                  .bytes(text.data(), text.size())
                                                  .take());
    } else if (!command.empty()) {
        std::fprintf(stderr, "unknown command: %s\n", command.c_str());
    }
    std::printf("done %s\n", command.c_str());
    std::fflush(stdout);
}

int main(int argc, char **argv)
{
    HostOptions options;
    std::optional<SrtRelayOptions> srt;
    LinkReply reply;
    MainStartup startup;
    bool input = false;
    std::optional<HostileOptions> hostile;
    uint32_t inputs_caps = 0;
    std::vector<uint16_t> dump_types;
    std::vector<uint16_t> quiet_types;
    uint32_t desktop_version = 1036000; /* given before --desktop */
    std::optional<std::pair<unsigned, unsigned>> stream_size;
    std::vector<uint32_t> display_caps;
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
        if (!std::strcmp(argv[i], "--srt-port"))
            srt.emplace().srt_port = static_cast<uint16_t>(value(65535));
        else if (!std::strcmp(argv[i], "--srt-loss") && i + 1 < argc && srt) {
            unsigned long long seed = 1;
            if (std::sscanf(argv[++i], "%lf:%llu", &srt->loss_percent, &seed) < 1 || srt->loss_percent < 0 ||
                srt->loss_percent > 100) {
                usage();
                return 2;
            }
            srt->loss_seed = seed;
        } else if (!std::strcmp(argv[i], "--srt-fec-loss") && srt)
            srt->fec_loss_every = static_cast<int>(value(1000000));
        else if (!std::strcmp(argv[i], "--srt-detect-peer") && srt)
            srt->detect_peer = true;
        else if (!std::strcmp(argv[i], "--port"))
            options.port = static_cast<uint16_t>(value(65535));
        else if (!std::strcmp(argv[i], "--full-header"))
            reply.common_caps = {0x3};
        else if (!std::strcmp(argv[i], "--link-error"))
            reply.error = static_cast<uint32_t>(value(0xFFFFFFFFul));
        else if (!std::strcmp(argv[i], "--result"))
            reply.result = static_cast<uint32_t>(value(0xFFFFFFFFul));
        else if (!std::strcmp(argv[i], "--main-caps"))
            startup.main_caps = static_cast<uint32_t>(value(0xFFFFFFFFul));
        else if (!std::strcmp(argv[i], "--silent"))
            startup.send_init = false;
        else if (!std::strcmp(argv[i], "--link-delay") && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%d:%u", &g_link_delay_type, &g_link_delay_ms) != 2 || g_link_delay_ms > 10000) {
                usage();
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--heartbeat-answer"))
            g_heartbeat_answer_ms = static_cast<long>(value(10000));
        else if (!std::strcmp(argv[i], "--agent-connected"))
            startup.agent_connected = 1;
        else if (!std::strcmp(argv[i], "--agent-tokens"))
            startup.agent_tokens = static_cast<uint32_t>(value(0xFFFFFFFFul));
        else if (!std::strcmp(argv[i], "--desktop-version") && i + 1 < argc)
            desktop_version = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (!std::strcmp(argv[i], "--desktop") && i + 1 < argc) {
            unsigned w = 0, h = 0;
            if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192) {
                usage();
                return 2;
            }
            g_desktop = std::make_unique<DesktopScript>(w, h, desktop_version);
            startup.channels.emplace_back(static_cast<uint8_t>(2), static_cast<uint8_t>(0));
        }
        else if (!std::strcmp(argv[i], "--stream") && i + 1 < argc) {
            unsigned w = 0, h = 0;
            if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w < 2 || h < 2 || w > 8192 || h > 8192 || w % 2 ||
                h % 2) {
                usage();
                return 2;
            }
            stream_size = {w, h};
        }
        else if (!std::strcmp(argv[i], "--display-cap"))
            display_caps.push_back(static_cast<uint32_t>(value(63)));
        else if (!std::strcmp(argv[i], "--input"))
            input = true;
        else if (!std::strcmp(argv[i], "--guest")) {
            g_clip = std::make_unique<ClipboardScript>();
            AgentOptions agent;
            agent.data_sink = [](uint32_t type, const Bytes &payload) { return g_clip->data_sink(type, payload); };
            g_agent = std::make_unique<AgentScript>(agent);
        }
        else if (!std::strcmp(argv[i], "--audio"))
            g_audio = std::make_unique<AudioScript>();
        else if (!std::strcmp(argv[i], "--usb"))
            g_usb = std::make_unique<UsbScript>(static_cast<int>(value(16)));
        else if (!std::strcmp(argv[i], "--inputs-caps"))
            inputs_caps = static_cast<uint32_t>(value(0xFFFFFFFFul));
        else if (!std::strcmp(argv[i], "--hostile") && i + 1 < argc) {
            unsigned long long seed = 0;
            unsigned count = 200;
            int n = std::sscanf(argv[++i], "%llu:%u", &seed, &count);
            if (n < 1 || count > 1000000) {
                usage();
                return 2;
            }
            hostile = HostileOptions{seed, count};
        }
        else if (!std::strcmp(argv[i], "--channel") && i + 1 < argc) {
            unsigned type = 0, id = 0;
            if (std::sscanf(argv[++i], "%u:%u", &type, &id) != 2 || type > 255 || id > 255) {
                usage();
                return 2;
            }
            startup.channels.emplace_back(static_cast<uint8_t>(type), static_cast<uint8_t>(id));
        }
        else if (!std::strcmp(argv[i], "--close-at") && i + 1 < argc) {
            const char *point = argv[++i];
            if (!std::strcmp(point, "accept"))
                options.close_on_accept = true;
            else if (!std::strcmp(point, "link"))
                reply.close_after_link_request = true;
            else if (!std::strcmp(point, "mid-reply"))
                reply.close_mid_reply = true;
            else if (!std::strcmp(point, "reply"))
                reply.close_after_reply = true;
            else if (!std::strcmp(point, "result"))
                reply.close_before_result = true;
            else {
                usage();
                return 2;
            }
        }
        else if (!std::strcmp(argv[i], "--quiet"))
            quiet_types.push_back(static_cast<uint16_t>(value(65535)));
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc)
            dump_types.push_back(static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0)));
        else if (!std::strcmp(argv[i], "--tls-cert") && i + 1 < argc) {
            if (!options.tls)
                options.tls.emplace();
            options.tls->cert_file = argv[++i];
        }
        else if (!std::strcmp(argv[i], "--tls-key") && i + 1 < argc) {
            if (!options.tls)
                options.tls.emplace();
            options.tls->key_file = argv[++i];
        }
        else {
            usage();
            return 2;
        }
    }
    if (options.tls && (options.tls->cert_file.empty() || options.tls->key_file.empty())) {
        usage();
        return 2;
    }
    if (stream_size) {
        /* beside a desktop the stream runs on the desktop's surface */
        g_video = std::make_unique<VideoScript>(stream_size->first, stream_size->second, !g_desktop, display_caps);
        if (!g_desktop)
            startup.channels.emplace_back(static_cast<uint8_t>(2), static_cast<uint8_t>(0));
    }
    if (input) {
        g_input = std::make_unique<InputScript>(inputs_caps);
        g_input->add_channels(&startup.channels);
    }
    if (g_agent)
        g_agent->add_channels(&startup.channels);
    if (g_audio)
        g_audio->add_channels(&startup.channels);
    if (g_usb)
        g_usb->add_channels(&startup.channels);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    Host host(options);
    MainStartupScript script(startup);
    std::unique_ptr<HostileScript> hostile_script;
    if (hostile)
        hostile_script = std::make_unique<HostileScript>(host, *hostile);
    host.set_reply([reply, &script](const LinkRequest &req) {
        std::printf("link type %u id %u connection %u common %s caps %s\n", req.channel_type, req.channel_id,
                    req.connection_id, hex_words(req.common_caps).c_str(), hex_words(req.channel_caps).c_str());
        std::fflush(stdout);
        /* On the channel's own serving thread: only this link is slow. */
        if (req.channel_type == g_link_delay_type)
            std::this_thread::sleep_for(std::chrono::milliseconds(g_link_delay_ms));
        LinkReply r = reply;
        script.adjust_reply(req, &r);
        if (g_desktop)
            g_desktop->adjust_reply(req, &r);
        if (g_input)
            g_input->adjust_reply(req, &r);
        if (g_video)
            g_video->adjust_reply(req, &r);
        if (g_audio)
            g_audio->adjust_reply(req, &r);
        return r;
    });
    host.on_linked([&script, &hostile_script, &startup](Channel &ch) {
        script.on_linked(ch);
        if (g_desktop)
            g_desktop->on_linked(ch);
        if (g_input)
            g_input->on_linked(ch);
        if (g_video)
            g_video->on_linked(ch);
        if (g_agent)
            g_agent->on_linked(ch);
        if (g_usb)
            g_usb->on_linked(ch);
        if (hostile_script)
            hostile_script->on_linked(ch, startup.channels);
    });
    host.on_message([&script, &dump_types, &quiet_types](Channel &ch, const Message &m) {
        /* Each line goes out in one write: channels are served on threads of
         * their own, and a line printed in parts could take another's inside. */
        if (std::find(quiet_types.begin(), quiet_types.end(), m.type) == quiet_types.end())
            std::printf("channel %u:%u message %u size %zu\n", ch.type(), ch.id(), m.type, m.body.size());
        if (std::find(dump_types.begin(), dump_types.end(), m.type) != dump_types.end()) {
            static const char digits[] = "0123456789abcdef";
            std::string line = "channel " + std::to_string(ch.type()) + ":" + std::to_string(ch.id()) + " body " +
                               std::to_string(m.type) + " ";
            for (uint8_t b : m.body) {
                line += digits[b >> 4];
                line += digits[b & 15];
            }
            line += '\n';
            std::fputs(line.c_str(), stdout);
        }
        std::fflush(stdout);
        script.on_message(ch, m);
        g_probe.on_message(ch, m);
        if (g_input)
            g_input->on_message(ch, m);
        if (g_agent)
            g_agent->on_message(ch, m);
        if (g_clip)
            g_clip->on_message(ch, m);
        if (g_usb)
            g_usb->on_message(ch, m);
        /* The channel's own serving thread waits: only this channel's
         * answer is late, as on a slow link. */
        if (g_heartbeat_answer_ms >= 0 && m.type == TAVRO_MSGC_HEARTBEAT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(g_heartbeat_answer_ms));
            ch.send(TAVRO_MSG_HEARTBEAT_RESPONSE, {});
        }
    });
    std::printf("port %u\n", host.port());
    if (srt) {
        srt->tcp_port = host.port();
        g_srt = std::make_unique<SrtRelay>(*srt);
        if (!g_srt->ok()) {
            std::fprintf(stderr, "tavro-test-host: cannot listen for SRT\n");
            return 1;
        }
        std::printf("srt-port %u\n", g_srt->port());
    }
    std::fflush(stdout);
    std::string pending;
    while (!g_stop) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r > 0) {
            char buf[256];
            ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                run_command(host, pending.substr(0, eol));
                pending.erase(0, eol + 1);
            }
        }
    }
    /* The streams end once their channels are shut; then the host stops. */
    for (auto &ch : host.channels())
        ch->close();
    if (hostile_script)
        hostile_script->stop();
    g_probe.stop();
    if (g_srt)
        g_srt->stop();
    host.stop();
    return 0;
}
