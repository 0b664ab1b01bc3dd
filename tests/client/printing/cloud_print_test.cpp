/* Cloud printing II through the loopback host playing the guest: the
 * strategy upload, the local pipes against fake cloud-printer programs
 * written with the pipe classes and raw sockets, the virtual printer's
 * list and jobs, and network printer discovery against a real snmpd on
 * 127.0.0.1 and a fake SNMP peer answering for many loopback addresses,
 * also as a hostile one (the subnet scan walks a stub adapter list on
 * loopback only). */
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "print-fixture.h"
#include "tavro-cloud-printer.h"
#include "tavro-config.h"
#include "tavro-connect.h"
#include "tavro-cp-net-printer.h"
#include "tavro-cp-search.h"
#include "tavro-cp-strategy.h"
#include "tavro-far-network.h"
#include "tavro-data-channel.h"
#include "tavro-guest.h"
#include "tavro-local-pipes.h"
#include "tavro-platform-linux.h"
#include "tavro-settings.h"
#include "tavro-test-host-print.h"
#include "tavro-usb-manager.h"
#include "tavro-uv-pipe.h"
#include "tavro-vprinter.h"
#include "test-time.h"

namespace tavro::test {
namespace {

// A scratch directory that is removed with its contents at the end of the scope. mkdtemp() writes
// the final name into tmpl itself, so tmpl is the path on success; on failure path stays empty.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/tavro-cp-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Matches may overlap, because the search goes on one character after the last hit: "aa" is found
// twice in "aaa". The tests use it to count log lines by a fixed piece of their text.
size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        n++;
    return n;
}

/* A fake local program's pipe: a package server recording what it gets. */
class PipePeer {
public:
    explicit PipePeer(const std::string &path)
    {
        // The callback stores a copy of each package, since the data pointer belongs to the
        // server. It shares got_ with the test's own thread, so both sides take mu_.
        CustomServer_start(&server_, path.c_str(), [this](const char *, const uint8_t *data, size_t n) {
            std::lock_guard<std::mutex> lock(mu_);
            got_.emplace_back(data, data + n);
        });
        // A test may send as soon as the constructor returns, because it waits for the server to
        // listen. ASSERT_ macros cannot be used in a constructor, so a failed start is only
        // recorded and the test runs on.
        EXPECT_TRUE(wait_until([&] { return server_->running(); }, 5000ms));
    }
    ~PipePeer()
    {
        // The destructor body runs before the members go, so the server is stopped while mu_ and
        // got_, which its callback uses, still exist.
        CustomServer_stop(server_);
        CustomServer_destroy(server_);
    }
    std::vector<Bytes> got()
    {
        // Returns a copy made under the lock, so a caller can index it while further packages
        // arrive. Two calls may give different sizes.
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }
    /* JSON payloads of the packages (cloud-printer messages). */
    std::vector<std::string> json()
    {
        // A cloud-printer message has a 24-byte header before its JSON. Shorter packages are left
        // out, so an index here need not match the same index in got().
        std::vector<std::string> out;
        for (const Bytes &b : got())
            if (b.size() >= 24)
                out.emplace_back(b.begin() + 24, b.end());
        return out;
    }

private:
    UvPipePackageServerInternel *server_ = nullptr;
    std::mutex mu_;
    std::vector<Bytes> got_;
};

/* A fake program writing one package to a pipe with a plain socket. */
bool raw_package(const std::string &path, const Bytes &message)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // sun_path has a fixed size. The structure starts zeroed and the last byte is never written,
    // so the path stays terminated; a longer path would be cut.
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return false;
    }
    // The pipe's framing is a 32-bit length followed by the message, so a 33-byte message goes out
    // as 37 bytes. The length does not count itself.
    Bytes framed = testhost::BodyWriter().u32(static_cast<uint32_t>(message.size())).take();
    framed.insert(framed.end(), message.begin(), message.end());
    // A short write counts as a failure. True means no more than that the kernel took the bytes,
    // which is why the tests then wait for the effect at the guest.
    bool ok = write(fd, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size());
    close(fd);
    return ok;
}

// The caller owns the result and frees it with cJSON_Delete(). Text that is not JSON gives NULL.
cJSON *parse(const std::string &text)
{
    return cJSON_Parse(text.c_str());
}

// The fixture turns the pipes and the job files to a directory of its own, shortens the pauses and
// replaces the platform's printing with functions that record. Settings and hooks are set without
// a context, so they outlast a test unless TearDown() puts them back.
class CloudPrintTest : public PrintServiceTest {
protected:
    void SetUp() override
    {
        PrintServiceTest::SetUp();
        // Each setting's name also serves as the socket's file name in dir_, so a test never meets
        // the pipe of a real program on the same machine.
        for (const char *name : {"tavro-named-pipe", "drelvin-named-pipe", "cloud-printer-agent-named-pipe"})
            tavro_setting_set(name, (dir_ / name).c_str(), TRUE);
        tavro_setting_set("vprinter-cache-dir", dir_.path.c_str(), TRUE);
        /* Long enough for a client to connect before its next try. */
        cp_pipe_set_pauses_for_testing(failure_bound(5000ms), 1ms, 10000ms);
        cp_pipe_set_redir_tick_for_testing(5);
        tavro_vprinter_set_tick_for_testing(1);
        TavroVprinterPlatform platform;
        platform.list = [this] { return printer_list(); };
        platform.decompress = [](const char *) { return 0; };
        // Nothing is printed: each call leaves one "printer|title|path" entry, so the number of
        // entries is the number of copies printed. The 0 returned stands for success, and the list
        // hook above takes the same mutex.
        platform.print = [this](const char *printer, const char *title, const char *path) {
            std::lock_guard<std::mutex> lock(mu_);
            printed_.push_back(std::string(printer) + "|" + title + "|" + path);
            return 0;
        };
        tavro_vprinter_set_platform_for_testing(&platform);
    }
    void TearDown() override
    {
        // The search thread uses context_ and the hooks that are cleared next, so it is joined
        // before anything else is taken down.
        cp_search_join_for_testing(context_);
        /* A test whose assertion ended it early must not leave its hooks
         * (a clock reading its stack) to the next one. */
        cp_search_set_clock_for_testing(nullptr);
        cp_search_set_adapters_for_testing(nullptr);
        cp_search_set_timeout_scale_for_testing(1);
        // These calls all need context_ or the pipe clients' state, so they come before the base
        // fixture's own tear-down.
        tavro_stop_name_pipe_server(context_);
        tavro_vprinter_finalize(context_);
        cp_net_printer_context_free(context_);
        tavro_usb_strategy_free(context_);
        cp_pipe_clients_shutdown_for_testing();
        PrintServiceTest::TearDown();
        // The printing hooks capture this fixture, so they must not outlast it. They go after the
        // base tear-down, so a job that still runs until then meets the fakes and not the
        // machine's printers.
        tavro_vprinter_set_platform_for_testing(NULL);
        tavro_vprinter_set_tick_for_testing(1000);
        cp_pipe_set_pauses_for_testing(500ms, 10ms, 10000ms);
        cp_pipe_set_redir_tick_for_testing(1000);
        // "snmp-port" is set by the SNMP helpers further down and not by SetUp(). Clearing it here
        // keeps a later test from asking a port whose agent has gone.
        for (const char *name : {"tavro-named-pipe", "drelvin-named-pipe", "cloud-printer-agent-named-pipe",
                                 "vprinter-cache-dir", "snmp-port"})
            tavro_setting_set(name, NULL, TRUE);
    }
    /* The device strategy of a "run" whose policy has this "printer"
     * section, parsed where "run" parses it. */
    void strategy(const std::string &printer_json)
    {
        // Parsed once just to stop at a typing error in a test's JSON and show the text; the tree
        // is dropped again. ASSERT_ leaves this helper only, not the test that called it.
        cJSON *section = parse(printer_json);
        ASSERT_NE(section, nullptr) << printer_json;
        cJSON_Delete(section);
        cJSON *run = cJSON_CreateObject();
        cJSON *client = cJSON_AddObjectToObject(run, "clientStrategy");
        // "usbRedirectNew" holds JSON as a string and not as an object. The section is therefore
        // wrapped as text, {"printer":...}, and cJSON escapes it when the tree is printed.
        cJSON_AddStringToObject(client, "usbRedirectNew", (R"({"printer":)" + printer_json + "}").c_str());
        tavro_usbredir_device_strategy_init(context_, run);
        cJSON_Delete(run);
    }
    /* JSON payloads of the level-1 messages of a subtype to the guest,
     * the paged ones put together again (kind 1, subtype 10 pages). */
    std::vector<std::string> lv1_sent(uint32_t subtype)
    {
        // Walks the messages in the order they were sent. At most one paged message is being
        // gathered at a time, so the pages of two messages must not be mixed.
        std::vector<std::string> out;
        Bytes paged;
        for (const auto &m : to_guest()) {
            // Type 38 carries the level-1 messages. A payload too short for the 24-byte header
            // cannot be classified and is passed over.
            if (m.type != 38 || m.payload.size() < 24)
                continue;
            Bytes whole;
            if (testhost::get_u32(m.payload, 8) == 10) {
                paged.insert(paged.end(), m.payload.begin() + 24, m.payload.end());
                // The word at offset 16 of a page is the size of the whole message. With 2500
                // bytes in pages of 1000, 1000 and 500, the first two leave the buffer short and
                // go on to the next page; the third completes it.
                if (paged.size() < testhost::get_u32(m.payload, 16))
                    continue;
                // The swap also empties the page buffer, so the next paged message starts from
                // nothing.
                whole.swap(paged);
            } else {
                whole = m.payload;
            }
            // A message put together from pages has a header of its own inside, so the subtype is
            // read from that one and not from the pages' headers.
            if (whole.size() >= 24 && testhost::get_u32(whole, 8) == subtype)
                out.emplace_back(whole.begin() + 24, whole.end());
        }
        return out;
    }
    /* The platform's printer list: one record per name, "*" marks the default. */
    GList *printer_list()
    {
        // Called through the platform hook by the code under test, possibly from its list thread,
        // hence the lock.
        std::lock_guard<std::mutex> lock(mu_);
        GList *list = NULL;
        for (const std::string &name : printers_) {
            auto *p = g_new0(TavroPrinterInfo, 1);
            // "*Office" gives the default printer "Office", with the mark skipped by the + 1
            // below; "Lab" keeps its whole name. The strings are copies, so the list does not
            // point into printers_.
            p->is_default = name[0] == '*';
            p->printer_name = g_strdup(name.c_str() + (p->is_default ? 1 : 0));
            p->comment = g_strdup("");
            p->location = g_strdup("");
            list = g_list_append(list, p);
        }
        return list;
    }
    std::vector<std::string> printed()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return printed_;
    }
    /* The list thread's three rounds, then its end. */
    void send_list_and_wait(size_t exits)
    {
        // exits is the number of exit lines in the whole log so far and not of new ones. A second
        // call in the same test must pass 2, or it would return at once on the first thread's
        // line.
        tavro_vprinter_send_local_list(context_);
        ASSERT_TRUE(wait_until(
            [&] { return count_of(LogCapture::dump(), "[tavro_send_local_vprinter_thread] Exit: normal") >= exits; },
            5000ms));
    }
    /* A print job of the guest through the data-bypass dispatcher: start
     * (type 20), data (21), finish (22). */
    void job_start(uint32_t id, uint64_t size, const std::string &md5,
                   const std::string &json = R"({"printerName":"Office","copies":1})")
    {
        // The record is the id (4 bytes), the size (8), a zero byte, 32 hex digits of MD5, the
        // JSON's length (4) and two zero words, so the JSON starts at byte 57. The order and
        // widths must match what the dispatcher reads.
        bypass(20, testhost::BodyWriter()
                       .u32(id)
                       .u64(size)
                       .u8(0)
                       .bytes(md5.data(), md5.size())
                       .u32(static_cast<uint32_t>(json.size()))
                       .u32(0)
                       .u32(0)
                       .bytes(json.data(), json.size())
                       .take());
    }
    void job_data(uint32_t id, const std::string &data)
    {
        // The length here is that of this piece. The size of the whole job was given once, in the
        // start record, and a job may be sent in many pieces.
        bypass(21, testhost::BodyWriter().u32(id).u32(static_cast<uint32_t>(data.size())).bytes(data.data(), data.size()).take());
    }
    // The size declared is the real one, so a job sent this way can fail on its checksum but not
    // on its size. Tests that need a wrong size call job_start() and job_data() themselves.
    void job(uint32_t id, const std::string &data, const std::string &md5)
    {
        job_start(id, data.size(), md5);
        job_data(id, data);
        bypass(22, testhost::BodyWriter().u32(id).take());
    }
    void bypass(uint32_t type, Bytes payload)
    {
        // The record points into payload, which lives until this function returns. That is why
        // payload is taken by value: a temporary from BodyWriter can be passed.
        TavroDataBypass record = {payload.data(), static_cast<guint32>(payload.size()), type};
        tavro_data_bypass_process(&record, display_);
    }
    Bytes cp_message(uint32_t kind, uint32_t subtype, const std::string &json, uint32_t word4 = 0)
    {
        return testhost::cloud_printer_message(kind, subtype, 0, word4, text(json));
    }

    // The fixture object outlasts TearDown(), so the directory is removed only after the pipe
    // server and the virtual printer have been shut down.
    TempDir dir_;
    // Guards the two lists below against the threads that call the platform hooks. Tests fill
    // printers_ without it, which works because they do so before the list thread is started.
    std::mutex mu_;
    std::vector<std::string> printers_; /* mu_ */
    std::vector<std::string> printed_;  /* mu_ */
};

// Gives 32 lower-case hex digits, the form job_start() puts into its record. g_autofree releases
// sum only after the returned string has been made from it.
std::string md5_of(const std::string &data)
{
    g_autofree char *sum = g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar *>(data.data()),
                                                       data.size());
    return sum;
}

/* ---- guest exchange ---------------------------------------------------------- */

TEST_F(CloudPrintTest, StrategyUploadCarriesFiveAddressesAMessage)
{
    struct Case {
        int entries;
        size_t messages;
        int last_array; /* -1: no "printer_ipport" */
    } cases[] = {{0, 1, -1}, {5, 1, 5}, {6, 2, 1}, {10, 3, 0}};
    // 5 entries fit one message and 6 go as 5 and 1. With 10 entries a third message closes the
    // upload with an empty array, and with none the key is absent.
    for (const Case &c : cases) {
        std::string list;
        for (int i = 0; i < c.entries; i++)
            list += std::string(i ? "," : "") + R"({"ip":"10.0.0.)" + std::to_string(i + 1) + R"(","port":"9100"})";
        strategy(R"({"usb_printer_redir":"cloud_printer",)"
                 R"("cloud_printer_mode":["printer_ipport","add_watermark","default_printer_search"],)"
                 R"("printer_ipport":[)" + list + "]}");
        std::vector<std::string> m = tavro_cloud_printer_strategy_messages(context_);
        ASSERT_EQ(m.size(), c.messages) << c.entries << " entries";
        cJSON *last = parse(m.back());
        const cJSON *array = cJSON_GetObjectItem(last, "printer_ipport");
        // An absent key counts as -1 and an empty array as 0, so the cases with 0 and with 10
        // entries can be told apart.
        EXPECT_EQ(array ? cJSON_GetArraySize(array) : -1, c.last_array) << c.entries << " entries";
        EXPECT_STREQ(cJSON_GetObjectItem(last, "clientVer")->valuestring, "210");
        /* The policy's flags, as "run" parsed them. */
        const cJSON *search = cJSON_GetObjectItem(last, "default_printer_search");
        EXPECT_EQ(cJSON_IsNumber(search) ? search->valueint : -1, 1);
        cJSON_Delete(last);
    }
    /* Entries without an address or port are not kept. */
    strategy(R"({"usb_printer_redir":"cloud_printer","cloud_printer_mode":["printer_ipport"],)"
             R"("printer_ipport":[{"ip":"10.0.0.1","port":"9100"},{"ip":"10.0.0.2"},{"port":"1"}]})");
    EXPECT_EQ(cp_printer_strategy(context_).ipport.size(), 1u);
}

TEST_F(CloudPrintTest, GuestAskingForTheStrategyGetsCapabilityAndStrategy)
{
    // Six addresses, one more than a message takes, so the strategy must come as two messages of
    // subtype 100.
    strategy(R"({"usb_printer_redir":"cloud_printer","cloud_printer_mode":["printer_ipport"],"printer_ipport":[)"
             R"({"ip":"1.1.1.1","port":"1"},{"ip":"1.1.1.2","port":"1"},{"ip":"1.1.1.3","port":"1"},)"
             R"({"ip":"1.1.1.4","port":"1"},{"ip":"1.1.1.5","port":"1"},{"ip":"1.1.1.6","port":"1"}]})");
    // Subtype 99 is the guest's question. The answers checked below are subtype 119, the
    // capability, and subtype 100, the strategy.
    Bytes ask = cp_message(2, 99, "");
    tavro_cloud_printer_recv_lv1(ask.data(), static_cast<guint32>(ask.size()), context_);
    ASSERT_TRUE(wait_until([&] { return cp_sent(100).size() == 2; }, 5000ms));
    // The capability gets no wait of its own: it must already be there when the second strategy
    // message has arrived.
    ASSERT_EQ(cp_sent(119).size(), 1u);
    EXPECT_NE(cp_sent(119)[0].find(R"({"data":{"clientVersion":")"), std::string::npos);
    /* The client program's capability is kept; a print-data kind with
     * another subtype is ignored without a warning; a short message is
     * refused. */
    Bytes cap = cp_message(2, 120, R"({"data":{"cloudPrinterVersion":"3.1"}})");
    tavro_cloud_printer_recv_lv1(cap.data(), static_cast<guint32>(cap.size()), context_);
    // The JSON is kept as it came, byte for byte, and not printed anew from a parsed tree.
    EXPECT_EQ(tavro_cloud_printer_client_capability(context_), R"({"data":{"cloudPrinterVersion":"3.1"}})");
    EXPECT_TRUE(LogCapture::contains("[tavro drelvin capability] cloudPrinterVersion 3.1"));
    Bytes other = cp_message(1, 207, "x");
    tavro_cloud_printer_recv_lv1(other.data(), static_cast<guint32>(other.size()), context_);
    EXPECT_FALSE(LogCapture::contains("unkonw subtype:207"));
    EXPECT_FALSE(LogCapture::contains("net printer unkown msg type"));
    // 23 bytes is one less than the header. The buffer itself is longer, so it is the size passed
    // that must cause the refusal.
    tavro_cloud_printer_recv_lv1(cap.data(), 23, context_);
    EXPECT_TRUE(LogCapture::contains("cloud_printer_lv1 message of 23 bytes refused"));
}

/* ---- local pipes ------------------------------------------------------------- */

TEST_F(CloudPrintTest, DispatcherRelaysBySubtypeAndNeedsEveryKey)
{
    /* Relayed subtypes go to the guest as they stand, whatever their kind. */
    Bytes data = cp_message(1, 201, "job bytes", 7);
    // Kind 9 appears nowhere else in these tests. Together with kind 1 above it shows that the
    // subtype alone decides about relaying.
    Bytes odd = cp_message(9, 212, R"({"host":"h"})");
    EXPECT_EQ(cp_pipe_dispatch(data.data(), data.size(), context_), 0);
    EXPECT_EQ(cp_pipe_dispatch(odd.data(), odd.size(), context_), 0);
    ASSERT_TRUE(wait_until([&] { return cp_sent(201).size() == 1 && cp_sent(212).size() == 1; }, 5000ms));
    for (const auto &m : to_guest())
        EXPECT_EQ(m.type, 39u);
    // The whole payload is compared, header included, so the word 7 that was passed in must
    // survive the relay. The order is certain because the first dispatch was made before the
    // second.
    EXPECT_EQ(to_guest()[0].payload, data);
    /* USB requests need vid, pid, vir_bus and vir_port. */
    struct Case {
        uint32_t subtype;
        const char *json;
        const char *log; /* NULL: nothing done */
    } cases[] = {
        {105, R"({"vid":1208,"pid":4660,"vir_bus":0})", NULL},
        {203, R"({"vid":1208,"pid":4660,"vir_port":2})", NULL},
        {105, R"({"vid":1208,"pid":4660,"vir_bus":0,"vir_port":"2"})", NULL},
        {105, R"({"vid":1208,"pid":4660,"vir_bus":0,"vir_port":2})", "[PIPE] Call_RedirDevice vid:pid 04b8:1234"},
        {999, R"({})", "[PIPE] msg data subtype unkonw!"},
    };
    // The first three cases lack vir_port, lack vir_bus, or give vir_port as a string, and none
    // may start a redirection. The fourth is complete: 1208 and 4660 are 04b8 and 1234 in the hex
    // form that is logged.
    for (const Case &c : cases) {
        // Each case looks for lines in the log, so the lines of the case before must be gone.
        LogCapture::clear();
        Bytes m = cp_message(2, c.subtype, c.json);
        // A request that lacks a key, or has an unknown subtype, is still a well-formed message
        // and returns 0. -1 is left for input that cannot be read at all, as the three calls after
        // the loop show.
        EXPECT_EQ(cp_pipe_dispatch(m.data(), m.size(), context_), 0) << c.json;
        EXPECT_FALSE(LogCapture::contains("[PIPE] Notice_UsbPrinterRedir")) << c.json;
        if (c.log)
            EXPECT_TRUE(LogCapture::contains(c.log)) << c.json;
        else
            EXPECT_FALSE(LogCapture::contains("[PIPE] Call_RedirDevice")) << c.json;
    }
    Bytes bad = cp_message(2, 117, "{not json");
    EXPECT_EQ(cp_pipe_dispatch(bad.data(), bad.size(), context_), -1);
    EXPECT_EQ(cp_pipe_dispatch(bad.data(), 23, context_), -1);
    EXPECT_EQ(cp_pipe_dispatch(NULL, 0, context_), -1);
}

TEST_F(CloudPrintTest, LibraryPipeServesProgramsAndStopsAtDisconnect)
{
    context_->named_pipe = 1;
    context_->net_printer_list = 1;
    std::string path = cp_pipe_path(CpPipe::Server);
    /* A file left behind does not block the start. */
    { std::ofstream(path) << "stale"; }
    // The path already holds a plain file with "stale" in it, so the start has to clear it away
    // before it can bind there.
    tavro_start_name_pipe_server_thread(context_);
    ASSERT_TRUE(wait_until([&] { return tavro_name_pipe_server_running(context_); }, 5000ms));
    // Sent over a plain socket, so the server's framing is checked without the client class of the
    // same library on the other side.
    ASSERT_TRUE(raw_package(path, cp_message(1, 201, "from the client program", 3)));
    ASSERT_TRUE(wait_until([&] { return cp_sent(201).size() == 1; }, 5000ms));
    EXPECT_EQ(cp_sent(201)[0], "from the client program");
    /* The disconnected state goes to the client program, then the server stops. */
    PipePeer program(cp_pipe_path(CpPipe::Client));
    cp_net_notify_tavro_state(context_, 4);
    // No wait here: the server must have stopped by the time the notification returns. The notice
    // to the program travels on its own and is waited for below.
    EXPECT_FALSE(tavro_name_pipe_server_running(context_));
    ASSERT_TRUE(wait_until([&] { return program.json().size() == 1; }, 5000ms));
    cJSON *notice = parse(program.json()[0]);
    EXPECT_EQ(cJSON_GetObjectItem(notice, "status")->valueint, 4);
    // The notice names this process, since the library runs inside the test program. The desktopID
    // is checked only for being there.
    EXPECT_EQ(cJSON_GetObjectItem(notice, "processID")->valueint, getpid());
    EXPECT_NE(cJSON_GetObjectItem(notice, "desktopID"), nullptr);
    cJSON_Delete(notice);
    // The word at offset 8 of the header is the subtype. json() drops the header, so it is read
    // from the raw package.
    EXPECT_EQ(testhost::get_u32(program.got()[0], 8), 114u);
    /* A later start takes the path again. */
    tavro_start_name_pipe_server_thread(context_);
    // Shows that the stop released the path and left the context able to start again. The package
    // after it has an empty body, which must be relayed as well.
    ASSERT_TRUE(wait_until([&] { return tavro_name_pipe_server_running(context_); }, 5000ms));
    ASSERT_TRUE(raw_package(path, cp_message(1, 202, "", 3)));
    ASSERT_TRUE(wait_until([&] { return cp_sent(202).size() == 1; }, 5000ms));
}

TEST_F(CloudPrintTest, ClientPipeTriesSixTimesThenGoesThroughOnceListening)
{
    Bytes m = cp_message(2, 114, R"({"status":1})");
    std::string path = cp_pipe_path(CpPipe::Client);
    // Nobody listens yet, so the call goes through all its tries. SetUp()'s long pauses would make
    // that take many seconds.
    cp_pipe_set_pauses_for_testing(1ms, 1ms, 10000ms);
    EXPECT_EQ(cp_pipe_send_by_path(path, m.data(), m.size()), -1) << "nobody listens";
    // An unknown path is no error to the caller: it gets 0 although nobody listens there either.
    // Only a client path goes through the tries.
    EXPECT_EQ(cp_pipe_send_by_path(dir_ / "elsewhere", m.data(), m.size()), 0) << "not a client path";
    EXPECT_EQ(tavro_cloud_printer_client_pipe_send(NULL, 0), -1);
    PipePeer program(path);
    /* The pause after a client thread starts ends when it has connected;
     * a long bound keeps the test safe under load. */
    cp_pipe_set_pauses_for_testing(failure_bound(5000ms), 1ms, 10000ms);
    EXPECT_EQ(cp_pipe_send_by_path(path, m.data(), m.size()), 0);
    EXPECT_EQ(tavro_cloud_printer_client_pipe_send(m.data(), m.size()), 0);
    // Both entry points end at the same pipe, so two packages are expected. The first must equal
    // the message without the length that framed it.
    ASSERT_TRUE(wait_until([&] { return program.got().size() == 2; }, 5000ms));
    EXPECT_EQ(program.got()[0], m);
}

TEST_F(CloudPrintTest, AgentQueueRetriesInOrderAndDrainsOnStop)
{
    cp_pipe_set_pauses_for_testing(1ms, 1ms, 10000ms);
    AgentPipeQueue queue;
    // Before start() there is no thread to send anything, so push() must refuse rather than keep
    // the data.
    EXPECT_EQ(queue.push(reinterpret_cast<const guint8 *>("x"), 1), -1) << "not started";
    queue.start();
    for (const char *text : {"one", "two", "three"})
        EXPECT_EQ(queue.push(reinterpret_cast<const guint8 *>(text), strlen(text)), 0);
    // Waiting for a failed write proves that the queue has tried while nobody listened. Without it
    // the agent below might be up before the first try, and no retry would be tested.
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("write to agent pipe failed: -1"); }, 5000ms));
    PipePeer agent(cp_pipe_path(CpPipe::Agent));
    // All three must arrive although the first failed at least once: a failed entry stays at the
    // head, and the later ones wait behind it.
    ASSERT_TRUE(wait_until([&] { return agent.got().size() == 3; }, 5000ms));
    EXPECT_EQ(agent.got()[0], text("one"));
    EXPECT_EQ(agent.got()[2], text("three"));
    // Failed writes alone do not end the queue: after the retries it still runs and takes more.
    EXPECT_EQ(queue.state.load(), AgentPipeQueue::kRunning);
    /* Stop: what is queued still goes, then the thread ends. */
    queue.push(reinterpret_cast<const guint8 *>("last"), 4);
    // Called right after the push, so the last entry is most likely still queued. stop() has to
    // mean "send what is left, then end" for the checks below to hold.
    queue.stop();
    ASSERT_TRUE(wait_until([&] { return queue.state.load() == AgentPipeQueue::kEnded; }, 5000ms));
    /* Sent means handed to the pipe's client; the peer reads it soon after. */
    ASSERT_TRUE(wait_until([&] { return agent.got().size() == 4; }, 5000ms));
    EXPECT_EQ(agent.got().back(), text("last"));
    EXPECT_TRUE(LogCapture::contains("[debug] agentPipeThreadStatus APT_STOP"));
}

TEST_F(CloudPrintTest, AgentQueueGivesUpAfterAHundredFailures)
{
    // No pauses, so a hundred failures pass quickly. No PipePeer is made in this test, so no write
    // can succeed.
    cp_pipe_set_pauses_for_testing(0ms, 0ms, 10000ms);
    AgentPipeQueue queue;
    queue.start();
    queue.push(reinterpret_cast<const guint8 *>("lost"), 4);
    // The stop comes while an entry still cannot be sent. Draining must not go on for ever, so the
    // thread has to end with that entry left over.
    queue.stop();
    ASSERT_TRUE(wait_until([&] { return queue.state.load() == AgentPipeQueue::kEnded; }, 20000ms));
    // The log states what was still queued at the end: the one entry "lost".
    EXPECT_TRUE(LogCapture::contains("APT_EXITING agentPipeMsgQueue data_length 1"));
}

TEST_F(CloudPrintTest, RedirectedPrinterWaitEndsAfterSixTries)
{
    // With this flag unset the context has no network printer list; the test sets it before the
    // message is dispatched, as the pipe test above does.
    context_->net_printer_list = 1;
    PipePeer program(cp_pipe_path(CpPipe::Client));
    Bytes m = cp_message(2, 203, R"({"vid":1208,"pid":4660,"vir_bus":1,"vir_port":2})");
    ASSERT_EQ(cp_pipe_dispatch(m.data(), m.size(), context_), 0);
    // The log shows bus and port each one higher than the message gave them: vir_bus 1 and
    // vir_port 2 appear as 2-3. The ids are in hex, as in the dispatcher test.
    EXPECT_TRUE(LogCapture::contains("[PIPE] Notice_UsbPrinterRedir vid:pid 04b8:1234, bus_port 2-3"));
    ASSERT_TRUE(wait_until([&] { return !program.json().empty(); }, 5000ms));
    cJSON *notice = parse(program.json()[0]);
    // The program is told even though the device never got its virtual bus and port. The notice
    // carries the ids of the request, so the program can match it.
    EXPECT_EQ(cJSON_GetObjectItem(notice, "status")->valueint, 16);
    EXPECT_EQ(cJSON_GetObjectItem(notice, "vid")->valueint, 1208);
    EXPECT_EQ(cJSON_GetObjectItem(notice, "pid")->valueint, 4660);
    cJSON_Delete(notice);
    // Read after the notice has arrived, so the wait is over and the counts are final: six looks
    // and one timeout.
    std::string log = LogCapture::dump();
    EXPECT_EQ(count_of(log, "[cp_usb_notice_device_redir] vbus and vport not enabled"), 6u);
    EXPECT_EQ(count_of(log, "[cp_usb_notice_device_redir_timeout] Timeout "), 1u);
}

/* ---- virtual printer --------------------------------------------------------- */

TEST_F(CloudPrintTest, PrinterListIsSentOnceUnlessTheAgentAsks)
{
    // With redirection off the call is refused before any thread starts. It adds no exit line, so
    // the first exit counted below is number 1.
    strategy(R"({"usb_printer_redir":"no_redir"})");
    printers_ = {"*Office", "Lab"};
    tavro_vprinter_send_local_list(context_);
    EXPECT_TRUE(LogCapture::contains("[tavro_send_local_vprinter_list] Printer redir is not enabled"));
    strategy(R"({"usb_printer_redir":"printer_redir"})");
    send_list_and_wait(1);
    std::string log = LogCapture::dump();
    // One thread makes three rounds over the same two printers: the first sends the list, and the
    // other two find it unchanged. "Update" must therefore appear once and "not change" twice.
    EXPECT_EQ(count_of(log, "[tavro_send_local_vprinter_thread] Update: "), 1u);
    EXPECT_EQ(count_of(log, "[tavro_send_local_vprinter_thread] Printer list not change"), 2u);
    EXPECT_TRUE(LogCapture::contains(
        R"(Update: {"type":47,"data":{"vprinters":[{"printerName":"Office","comment":"","location":"","isDefault":true,)"));
    /* Jobs are printed here, once per copy they ask for. */
    EXPECT_TRUE(LogCapture::contains(R"("dmDuplex":0}],"tavroSupPdfCopiesPrint":1})"));
    EXPECT_EQ(tavro_vprinter_printer_status(context_, "Lab"), VPRINTER_LISTED);
    /* The agent's request forgets the last list: the same list goes again. */
    send_list_and_wait(2);
    // The counts run over the whole log: one update from the first call and one from the second.
    // Without the forgetting there would still be one.
    EXPECT_EQ(count_of(LogCapture::dump(), "[tavro_send_local_vprinter_thread] Update: "), 2u);
}

TEST_F(CloudPrintTest, JobsAreCheckedThenPrinted)
{
    strategy(R"({"usb_printer_redir":"printer_redir"})");
    printers_ = {"Office"};
    send_list_and_wait(1);
    // The id gives both the title and the file name. Size and checksum match the data, so nothing
    // stands in the way of the print.
    job(1, "%!PS good", md5_of("%!PS good"));
    ASSERT_TRUE(wait_until([&] { return printed().size() == 1; }, 5000ms));
    // The / binds tighter than the +, so the path is put together first and then appended to the
    // text.
    EXPECT_EQ(printed()[0], "Office|job_1|" + dir_ / "vprinter_job_1.xps");
    /* The print is recorded just before the status is set. */
    EXPECT_TRUE(wait_until([&] { return tavro_vprinter_printer_status(context_, "Office") == VPRINTER_PRINTED; }, 5000ms));
    struct stat st;
    // The file stays after the print, and only its owner may read or write it, since it holds what
    // the guest printed.
    ASSERT_EQ(stat((dir_ / "vprinter_job_1.xps").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    /* Complete data with a wrong checksum: status 14 and its popup. */
    job(2, "%!PS bad", md5_of("something else"));
    // The size is right and the checksum is of other data, so this failure can come from the
    // checksum alone. Number and text both belong to the popup event.
    ASSERT_TRUE(wait_until([] { return event_contains("1010004"); }, 5000ms));
    EXPECT_EQ(tavro_vprinter_printer_status(context_, "Office"), VPRINTER_MD5_MISMATCH);
    EXPECT_TRUE(event_contains("打印不成功"));
    /* The next good job still prints, over a longer leftover file. */
    { std::ofstream(dir_ / "vprinter_job_3.xps") << "leftover bytes of an earlier, longer job"; }
    // Its 10 bytes go over a file of 40. Without truncation the old tail would stay behind them,
    // and the file would no longer be the job.
    job(3, "%!PS again", md5_of("%!PS again"));
    ASSERT_TRUE(wait_until([&] { return printed().size() == 2; }, 5000ms));
    /* The print is recorded just before the status is set. */
    EXPECT_TRUE(wait_until([&] { return tavro_vprinter_printer_status(context_, "Office") == VPRINTER_PRINTED; }, 5000ms));
}

/* The guest's copy count: each copy is one print; an absurd or broken
 * count is kept within bounds. */
TEST_F(CloudPrintTest, CopiesAreBounded)
{
    strategy(R"({"usb_printer_redir":"printer_redir"})");
    printers_ = {"Office"};
    send_list_and_wait(1);
    struct Case {
        const char *copies;
        size_t prints;
    } cases[] = {{"3", 3}, {"0", 1}, {"-5", 1}, {"2147483647", TAVRO_VPRINTER_MAX_COPIES}, {"1e300", TAVRO_VPRINTER_MAX_COPIES}};
    uint32_t id = 10;
    size_t total = 0;
    // Counts below one become a single print, and counts that are too large stop at the maximum.
    // "1e300" is valid JSON but fits no integer, so it must be limited before it is converted.
    for (const Case &c : cases) {
        const std::string data = "%!PS copies " + std::string(c.copies);
        // The count is put in unquoted, so it reaches the parser as a JSON number in just the
        // spelling of the table.
        job_start(id, data.size(), md5_of(data), std::string(R"({"printerName":"Office","copies":)") + c.copies + "}");
        job_data(id, data);
        bypass(22, testhost::BodyWriter().u32(id).take());
        total += c.prints;
        // printed_ is never emptied, so the total grows with the cases: 3, then 4, then 5, then 5
        // plus the maximum.
        ASSERT_TRUE(wait_until([&] { return printed().size() == total; }, 10000ms)) << c.copies;
        id++;
    }
    /* Nothing more comes afterwards. */
    job(id, "%!PS last", md5_of("%!PS last"));
    // The waits in the loop would also pass if extra prints came a little later. Such prints would
    // be counted here and carry the number past total + 1.
    ASSERT_TRUE(wait_until([&] { return printed().size() == total + 1; }, 5000ms));
}

TEST_F(CloudPrintTest, RecordsOfAnotherJobAreRequeuedTwiceThenDropped)
{
    strategy(R"({"usb_printer_redir":"printer_redir"})");
    printers_ = {"Office"};
    send_list_and_wait(1);
    std::string data = "%!PS six";
    // Job 6 is open and has declared its 8 bytes when a record for job 7 comes in, for which there
    // was no start.
    job_start(6, data.size(), md5_of(data));
    job_data(7, "x");
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("vprinter record of job 7 dropped after 2 retries"); },
                           5000ms));
    // Two error lines for two retries, and the drop is logged on its own. A record put back
    // without limit would keep the thread busy for ever.
    EXPECT_EQ(count_of(LogCapture::dump(), "[tavro] tavro_vprinter_job_data error jobid 7"), 2u);
    // The stray record must have left job 6 alone: with its own 8 bytes it still passes the size
    // and checksum tests and is printed.
    job_data(6, data);
    bypass(22, testhost::BodyWriter().u32(6).take());
    ASSERT_TRUE(wait_until([&] { return printed().size() == 1; }, 5000ms));
    /* The print is recorded just before the status is set. */
    EXPECT_TRUE(wait_until([&] { return tavro_vprinter_printer_status(context_, "Office") == VPRINTER_PRINTED; }, 5000ms));
}

TEST_F(CloudPrintTest, JobFileThatCannotOpenFailsWithItsPopup)
{
    strategy(R"({"usb_printer_redir":"printer_redir"})");
    printers_ = {"Office"};
    send_list_and_wait(1);
    // The directory does not exist, so the job's file cannot be created. The setting is read anew
    // for each job, which is why changing it in the middle of a test works.
    tavro_setting_set("vprinter-cache-dir", (dir_ / "missing").c_str(), TRUE);
    job(4, "data", md5_of("data"));
    ASSERT_TRUE(wait_until([] { return event_contains("1010002"); }, 5000ms));
    // No wait here, so the status must be set before the popup is shown.
    EXPECT_EQ(tavro_vprinter_printer_status(context_, "Office"), VPRINTER_WRITE_ERROR);
    EXPECT_TRUE(printed().empty());
    /* A FIFO in the job file's place is refused, never waited on. */
    tavro_setting_set("vprinter-cache-dir", dir_.path.c_str(), TRUE);
    // Opening a FIFO for writing normally blocks until somebody reads it. That would hold up the
    // thread that writes the jobs, so the open must refuse it.
    ASSERT_EQ(mkfifo((dir_ / "vprinter_job_5.xps").c_str(), 0600), 0);
    job(5, "data", md5_of("data"));
    // The count is 2 because job 4 has already left one such line in the same log.
    ASSERT_TRUE(wait_until([] { return count_of(LogCapture::dump(), "tavro_vprinter_job_start file is NULL") == 2; },
                           5000ms));
    // A normal job shows that the thread got past the FIFO and still works.
    job(6, "data", md5_of("data"));
    ASSERT_TRUE(wait_until([&] { return printed().size() == 1; }, 5000ms));
}

// True for whatever has that name, be it a file, a directory or a FIFO. An error from stat(), such
// as a missing directory, reads as "not there".
bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* A job writes no more than the size it declared (the rest is dropped and
 * the job ends in status 12); a job that fails its checks leaves no file.
 * TAVRO_TEST_PRINT_JOB_MB sets how much the oversized job sends (4 by
 * default; 48 by hand). */
TEST_F(CloudPrintTest, JobWritesNoMoreThanItsSizeAndFailedJobsLeaveNoFile)
{
    strategy(R"({"usb_printer_redir":"printer_redir"})");
    printers_ = {"Office"};
    send_list_and_wait(1);
    const char *mb = g_getenv("TAVRO_TEST_PRINT_JOB_MB");
    // The shift turns MiB into bytes: 4 gives 4194304. The value has to be above 1, or nothing
    // goes past the declared size and the first wait below runs out.
    const size_t sent = static_cast<size_t>(mb ? atoi(mb) : 4) << 20;
    constexpr size_t kDeclared = 1 << 20, kPiece = 64 << 10;
    const std::string piece(kPiece, 'p');
    // The checksum is that of the first MiB, just what may be written. The file would pass that
    // test, so the failure below has to come from the surplus.
    job_start(20, kDeclared, md5_of(std::string(kDeclared, 'p')));
    // 4 MiB in pieces of 64 KiB makes 64 records. The first 16 fill the declared size, and the
    // other 48 are surplus.
    for (size_t off = 0; off < sent; off += kPiece)
        job_data(20, piece);
    ASSERT_TRUE(wait_until([] { return LogCapture::contains("sends more than its 1048576 bytes"); }, 10000ms));
    /* The write thread has taken every record once the last one's line is there. */
    ASSERT_TRUE(wait_until([&] {
        // A line is logged for each record, dropped ones included, so 64 lines mean that the queue
        // is empty. Looking at the file size sooner would not show that the late records were
        // ignored too.
        return count_of(LogCapture::dump(), "tavro_vprinter_job_data rev file size") == sent / kPiece;
    }, 30000ms));
    struct stat st;
    ASSERT_EQ(stat((dir_ / "vprinter_job_20.xps").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), kDeclared);
    // 48 records were too much and one line was logged, so a guest that goes on sending cannot
    // fill the log.
    EXPECT_EQ(count_of(LogCapture::dump(), "sends more than its"), 1u) << "logged once a job";
    bypass(22, testhost::BodyWriter().u32(20).take());
    // The size test decides before the checksum could: the finish record is what makes the job end
    // in this status.
    ASSERT_TRUE(wait_until([&] { return tavro_vprinter_printer_status(context_, "Office") == VPRINTER_SIZE_MISMATCH; },
                           5000ms));
    EXPECT_TRUE(wait_until([&] { return !file_exists(dir_ / "vprinter_job_20.xps"); }, 5000ms));
    /* A wrong checksum: status 14, and no file either. */
    job(21, "%!PS bad", md5_of("something else"));
    ASSERT_TRUE(wait_until([&] { return tavro_vprinter_printer_status(context_, "Office") == VPRINTER_MD5_MISMATCH; },
                           5000ms));
    EXPECT_FALSE(file_exists(dir_ / "vprinter_job_21.xps"));
    EXPECT_TRUE(printed().empty());
}

/* Printed jobs' files stay up to the bound; the oldest go first. */
TEST_F(CloudPrintTest, OnlyTheNewestPrintedJobsAreKept)
{
    strategy(R"({"usb_printer_redir":"printer_redir"})");
    printers_ = {"Office"};
    send_list_and_wait(1);
    // Three more than are kept, so jobs 1, 2 and 3 have to lose their files while all later ones
    // stay.
    constexpr uint32_t kJobs = TAVRO_VPRINTER_KEPT_JOBS + 3;
    for (uint32_t id = 1; id <= kJobs; id++) {
        const std::string data = "%!PS job " + std::to_string(id);
        job(id, data, md5_of(data));
    }
    ASSERT_TRUE(wait_until([&] { return printed().size() == kJobs; }, 10000ms));
    ASSERT_TRUE(wait_until([&] { return tavro_vprinter_printer_status(context_, "Office") == VPRINTER_PRINTED; },
                           5000ms));
    // The oldest go first, so once number 3 is gone, 1 and 2 must be gone as well, and the loop
    // below can check without waiting.
    ASSERT_TRUE(wait_until([&] { return !file_exists(dir_ / "vprinter_job_3.xps"); }, 5000ms));
    // The expected value is id > 3: false for the first three jobs and true for the rest.
    for (uint32_t id = 1; id <= kJobs; id++)
        EXPECT_EQ(file_exists(dir_ / ("vprinter_job_" + std::to_string(id) + ".xps")), id > kJobs - TAVRO_VPRINTER_KEPT_JOBS)
            << id;
}

/* On a small filesystem a job start that would leave less than the floor
 * free is refused before it writes: status 10, the open-failure popup, no
 * file; a job that fits still prints. Runs again on a 300 MiB tmpfs of a
 * mount namespace of its own. */
TEST_F(CloudPrintTest, JobStartPastTheFreeSpaceFloorIsRefused)
{
    const char *small = g_getenv("TAVRO_TEST_SMALL_FS");
    // Without the variable this is the outer run. It makes the mount point, runs the same test
    // again in a mount namespace and judges the result; the inner run finds the variable set and
    // goes on below.
    if (!small) {
        gchar *made = g_dir_make_tmp("tavro-vprinter-fs-XXXXXX", nullptr);
        const std::string dir = made;
        g_free(made);
        std::string out;
        int rc = testnet::rerun_isolated("CloudPrintTest.JobStartPastTheFreeSpaceFloorIsRefused",
                                         "mount -t tmpfs -o size=300m tmpfs '" + dir + "'", false,
                                         "TAVRO_TEST_SMALL_FS='" + dir + "'", &out);
        // The tmpfs is mounted in the inner namespace only. Seen from here the directory is empty,
        // so a plain rmdir is enough.
        g_rmdir(dir.c_str());
        // A negative result means that the namespace could not be set up, which says nothing about
        // the code under test, so the test is skipped.
        if (rc < 0)
            GTEST_SKIP() << "no mount namespace here: " << out;
        EXPECT_EQ(rc, 1) << out;
        return;
    }
    tavro_setting_set("vprinter-cache-dir", small, TRUE);
    strategy(R"({"usb_printer_redir":"printer_redir"})");
    printers_ = {"Office"};
    send_list_and_wait(1);
    // 100 MiB is 104857600 bytes, the number in the log line below. It would fit into 300 MiB but
    // leave about 200 free, which must count as too little.
    job_start(30, 100ull << 20, md5_of("big"));
    // The guest sends on without knowing of the refusal. These bytes must not bring the file into
    // being after all.
    job_data(30, "the first bytes of a big job");
    ASSERT_TRUE(wait_until([] { return event_contains("1010002"); }, 5000ms));
    EXPECT_EQ(tavro_vprinter_printer_status(context_, "Office"), VPRINTER_WRITE_ERROR);
    EXPECT_TRUE(LogCapture::contains("print job of 104857600 bytes refused"));
    EXPECT_FALSE(file_exists(std::string(small) + "/vprinter_job_30.xps"));
    // The refusal concerned that one job: a small one on the same filesystem has to go through.
    job(31, "%!PS small", md5_of("%!PS small"));
    ASSERT_TRUE(wait_until([&] { return printed().size() == 1; }, 5000ms));
    EXPECT_TRUE(file_exists(std::string(small) + "/vprinter_job_31.xps"));
}

TEST(VirtualPrinterFiles, GuestDataIdsNamePlainFilesOnly)
{
    // This test has no fixture to restore the setting, so it clears it itself at the end.
    tavro_setting_set("vprinter-driver-dir", "/drv", TRUE);
    struct Case {
        const char *id;
        bool ini;
        const char *path; /* "": refused */
    } cases[] = {
        {"abc-1.2", false, "/drv/abc-1.2.data"}, {"abc", true, "/drv/abc.tempini"}, {"../etc/x", false, ""},
        {"a/b", false, ""},                      {"..", false, ""},                {".", true, ""},
        {"", false, ""},                         {"..data", false, "/drv/..data.data"},
    };
    // An id may have dots in it but no slash, and must not be empty, "." or "..". "..data" passes
    // because it is an ordinary name and not the parent directory. The job number 9 is in none of
    // the paths: for this data the id alone names the file.
    for (const Case &c : cases)
        EXPECT_EQ(tavro_vprinter_job_path(true, c.ini, false, 9, c.id), c.path) << c.id;
    EXPECT_EQ(tavro_vprinter_job_path(true, false, false, 9, NULL), "");
    tavro_setting_set("vprinter-driver-dir", NULL, TRUE);
}

/* ---- discovery: the pure pieces -------------------------------------------------- */

TEST(PrinterDiscovery, HostsOfAMask)
{
    struct Case {
        const char *mask;
        int hosts;
    } cases[] = {{"255.255.255.0", 254}, {"255.255.254.0", 510}, {"255.255.255.255", 0},
                 {"255.255.255.252", 2}, {"255.255.0.0", 65534}, {"bad", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(cp_search_host_count(c.mask), c.hosts) << c.mask;
}

TEST(PrinterDiscovery, DeviceIdAndStatusTexts)
{
    struct Case {
        const char *id, *model;
    } cases[] = {
        {"MFG:ACME;MDL:Laser 1;", "ACME|Laser 1"},
        {"MANUFACTURER:Hewlett-Packard\r\nMODEL:LaserJet 400\r\nCMD:PCL;", "Hewlett-Packard|LaserJet 400"},
        {"MDL:Laser 1;CMD:PS;", ""},
        {"MFG:A;MFG:B;MDL:C", "B|C"},
        {"MFG;MDL:C;", ""},
        {"", ""},
    };
    // Maker and model are joined by "|", and if either is missing the result is empty. Fields end
    // at a semicolon or a line break, long and short key names are both taken, and a maker given
    // twice counts with its last value.
    for (const Case &c : cases)
        EXPECT_EQ(cp_search_parse_device_id(c.id), c.model) << c.id;
    // The bits are written with the highest first: 0x40 is 01000000, and 0x01 0x80 is 00000001
    // 10000000. Only a status of exactly two bytes is taken; one or three give an empty text.
    const guint8 two[] = {0x40, 0x00}, other[] = {0x01, 0x80, 0x00};
    EXPECT_EQ(cp_search_status_text(two, 2), "0100000000000000");
    EXPECT_EQ(cp_search_status_text(other, 2), "0000000110000000");
    EXPECT_EQ(cp_search_status_text(other, 1), "");
    EXPECT_EQ(cp_search_status_text(other, 3), "");
}

/* Rounds (from 1) in which an address is probed when it answers in the
 * given rounds. */
std::vector<int> probe_rounds(int rounds, const std::set<int> &answers)
{
    std::vector<int> out;
    CPSearchInfo info;
    // A new address has no record yet and is probed in its first round without being asked about.
    // The same flag, negated, tells cp_search_after_probe() that this is the first probe.
    bool known = false;
    for (int r = 1; r <= rounds; r++) {
        // Called once a round for a known address, since it gets the record by pointer and can
        // count the round in it. A second call in the same round would upset the rhythm.
        if (known && !cp_search_round_probes(&info))
            continue;
        out.push_back(r);
        cp_search_after_probe(&info, answers.count(r) > 0, !known);
        known = true;
    }
    return out;
}

TEST(PrinterDiscovery, SilentAddressesBackOff)
{
    // An address that never answers is probed in four rounds running, then three times at a
    // distance of 30 rounds, then every 120: 94, 214, 334. The next would be 454, beyond the 400
    // rounds played.
    EXPECT_EQ(probe_rounds(400, {}), (std::vector<int>{1, 2, 3, 4, 34, 64, 94, 214, 334}));
    /* A printer found in round 1 is checked every 30th round; once silent
     * it is probed every round for a while, then backs off again. */
    EXPECT_EQ(probe_rounds(100, {1}), (std::vector<int>{1, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 72}));
}

/* ---- discovery against snmpd ------------------------------------------------------ */

constexpr char kDeviceIdOid[] = ".1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1";
/* The two printer objects a printer answers. */
constexpr char kPrinterObjects[] = "override .1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1 octet_str \"MFG:ACME;MDL:Laser 1;\"\n"
                                   "override .1.3.6.1.2.1.25.3.5.1.2.1 octet_str 0x4000\n";

/* snmpd on 127.0.0.1 with a throwaway configuration answering objects
 * (snmpd.conf "override" lines); up once probe_oid answers. */
class Snmpd {
public:
    explicit Snmpd(const std::string &objects = kPrinterObjects, const char *probe_oid = kDeviceIdOid)
    {
        const char *binary = "/usr/sbin/snmpd";
        // Without the program there is no port and no child. A test has to ask skip_reason()
        // first, and an empty text means that the agent answers.
        if (access(binary, X_OK) != 0) {
            reason_ = "snmpd is not installed";
            return;
        }
        // snmpd cannot tell which port it got, so the port is chosen here and put into its command
        // line and into the setting.
        port_ = free_udp_port();
        std::filesystem::create_directory(dir_ / "persist");
        // Only the loopback address may read, and the objects are added as they stand, so each
        // line of them needs its own line end. The temporary stream closes the file at the end of
        // the statement, before snmpd reads it.
        std::ofstream(dir_ / "agent.conf") << "rocommunity public 127.0.0.1\n" << objects;
        std::string persist = dir_ / "persist", conf = dir_ / "agent.conf", log = dir_ / "snmpd.log";
        std::string endpoint = "udp:127.0.0.1:" + std::to_string(port_);
        pid_ = fork();
        if (pid_ == 0) {
            setenv("SNMP_PERSISTENT_DIR", persist.c_str(), 1);
            // -f keeps snmpd in the foreground, so pid_ is the agent itself and not a parent that
            // leaves at once. -C with -c makes it read this one configuration, and the last two
            // options keep it from loading MIB files; the OIDs are all numeric.
            execl(binary, binary, "-f", "-Lf", log.c_str(), "-C", "-c", conf.c_str(), "-M", "/dev/null", "-m", "",
                  endpoint.c_str(), (char *)NULL);
            // Reached only if exec failed. _exit() skips the exit handlers and buffers that the
            // child has from the test program.
            _exit(127);
        }
        // get_printer_model() is given no port and takes it from this setting, so it has to be set
        // before the first question.
        tavro_setting_set("snmp-port", std::to_string(port_).c_str(), TRUE);
        std::string model;
        // snmpd needs a moment to start, so it is asked for the probe object until it answers. An
        // agent with other objects needs its own probe_oid, or this would wait in vain.
        bool up = wait_until([&] { return get_printer_model("127.0.0.1", &model, probe_oid); }, 5000ms);
        if (!up)
            reason_ = "snmpd did not answer on 127.0.0.1:" + std::to_string(port_);
    }
    ~Snmpd()
    {
        // The agent is waited for before dir_ is destroyed, as it may write to its log and its
        // persistent directory until it ends.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, NULL, 0);
        }
    }
    const std::string &skip_reason() const { return reason_; }

private:
    static uint16_t free_udp_port()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the zeroed address lets the kernel choose. getsockname() then tells which port
        // it was, and closing the socket makes it free for snmpd.
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        close(fd);
        return ntohs(a.sin_port);
    }
    TempDir dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::string reason_;
};

TEST_F(CloudPrintTest, SearchFindsTheLoopbackPrinterAndKeepsItsCaches)
{
    Snmpd snmpd;
    if (!snmpd.skip_reason().empty())
        GTEST_SKIP() << snmpd.skip_reason();
    // The batch call and the status call are checked directly first, so a failure in the search
    // below can be told from one in the SNMP questions.
    std::vector<CpModelAnswer> batch = cp_search_batch_device_id({"127.0.0.1"}, ".1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].model, "ACME|Laser 1");
    EXPECT_EQ(get_printer_status("127.0.0.1"), "0100000000000000");

    int64_t now = 1000000;
    std::mutex clock_mu;
    // The search thread reads the clock while the test moves it, hence the mutex. The function
    // refers to locals of this test and so must be unset before they go.
    cp_search_set_clock_for_testing([&] {
        std::lock_guard<std::mutex> lock(clock_mu);
        return now;
    });
    /* A /30 on loopback: 127.0.0.1 and the gateway 127.0.0.2. */
    cp_search_set_adapters_for_testing([] { return std::vector<CpAdapter>{{"127.0.0.1", "255.255.255.252", "127.0.0.2"}}; });
    // The same address is reachable in two ways: the scan finds it, and the policy lists it with
    // port 515 and a tag. Both must appear.
    strategy(R"({"usb_printer_redir":"cloud_printer","cloud_printer_mode":["default_printer_search","printer_ipport"],)"
             R"("printer_ipport":[{"ip":"127.0.0.1","port":"515","printerTag":"floor 2"}]})");
    tavro_cloud_printer_search(context_);
    // Started while the first search still runs, so it must leave again without a second scan.
    // That is why a single upload is expected below.
    tavro_cloud_printer_search(context_);
    EXPECT_TRUE(LogCapture::contains("[tavro_cloud_printer_search_thread] Last thread still running, exit"));
    cp_search_join_for_testing(context_);
    ASSERT_TRUE(wait_until([&] { return cp_sent(102).size() == 1; }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("tarIp 127.0.0.2 is gateway, pass"));
    cJSON *list = parse(cp_sent(102)[0]);
    const cJSON *printers = cJSON_GetObjectItem(list, "cloudprinters");
    // The found printer comes first and the configured one second; the checks below rely on that
    // order. The gateway was passed over, so the scan adds just one.
    ASSERT_EQ(cJSON_GetArraySize(printers), 2);
    const cJSON *found = cJSON_GetArrayItem(printers, 0), *configured = cJSON_GetArrayItem(printers, 1);
    const std::pair<const char *, const char *> texts[] = {
        {"printerName", "ACME Laser 1"}, {"printerModel", "ACME Laser 1"}, {"manufacturer", "ACME"},
        {"product", "Laser 1"},          {"ip", "127.0.0.1"},              {"printerStatus", "0100000000000000"},
        {"port", "9100"},                {"printerTag", ""}};
    for (const auto &[key, value] : texts)
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(found, key)), value) << key;
    EXPECT_EQ(cJSON_GetObjectItem(found, "type")->valueint, 2);
    EXPECT_EQ(cJSON_GetObjectItem(found, "source")->valueint, 2);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(configured, "port")), "515");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(configured, "printerTag")), "floor 2");
    cJSON_Delete(list);

    /* Next round: the found printer waits 30 rounds for its next probe and
     * is listed from the cache; the configured one comes from the SNMP cache. */
    LogCapture::clear();
    tavro_cloud_printer_search(context_);
    cp_search_join_for_testing(context_);
    ASSERT_TRUE(wait_until([&] { return cp_sent(102).size() == 2; }, 5000ms));
    EXPECT_TRUE(LogCapture::contains("get_netprinter_ip_model count 0"));
    EXPECT_TRUE(LogCapture::contains("Get netprinter from cache: 127.0.0.1 ACME|Laser 1"));
    EXPECT_TRUE(LogCapture::contains("[check_snmp_search_cache] use cache info 127.0.0.1:515"));
    // Both entries came from caches this time, yet the upload must be the same to the byte.
    EXPECT_EQ(cp_sent(102)[1], cp_sent(102)[0]);
    /* Eight hours on, the SNMP cache entry has run out. */
    {
        std::lock_guard<std::mutex> lock(clock_mu);
        // Eight hours are 28800 seconds, and one more puts the entry past its time. The clock
        // counts seconds, so no real waiting is needed.
        now += 28801;
    }
    tavro_cloud_printer_search(context_);
    cp_search_join_for_testing(context_);
    EXPECT_TRUE(LogCapture::contains("[check_snmp_search_cache] 127.0.0.1 timeout"));
    cp_search_set_adapters_for_testing(nullptr);
    cp_search_set_clock_for_testing(nullptr);
}

/* ---- discovery against a hostile SNMP peer ---------------------------------------- */

/* The BER pieces of SNMPv1 a peer needs: a TLV with its length. */
Bytes ber(uint8_t tag, const Bytes &content)
{
    // The length takes one byte below 128, two up to 255 and three above: 300 becomes 82 01 2c.
    // Two length bytes reach to 65535, enough for the 60000-byte values here with their wrapping.
    Bytes out{tag};
    size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins the parts in the order given. The message is built from the inside out, since each outer
// element needs the finished length of its content.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/* Reads one TLV at p; its content in [*content, *content + *length). */
bool read_tlv(const uint8_t *&p, const uint8_t *end, uint8_t *tag, const uint8_t **content, size_t *length)
{
    // Tag and length take at least two bytes. On success p stands behind the element; after a
    // failure it may have moved already, so callers give up the whole request.
    if (end - p < 2)
        return false;
    *tag = *p++;
    size_t n = *p++;
    // A set high bit means that the low bits count the length bytes: 82 01 2c reads as 300. A bare
    // 0x80, the open-ended form, and lengths of more than two bytes are refused.
    if (n & 0x80) {
        size_t bytes = n & 0x7f;
        if (bytes < 1 || bytes > 2 || static_cast<size_t>(end - p) < bytes)
            return false;
        n = 0;
        for (size_t i = 0; i < bytes; i++)
            n = n << 8 | *p++;
    }
    // The content must lie within what is left, so the caller can use content and length without
    // further checks.
    if (static_cast<size_t>(end - p) < n)
        return false;
    *content = p;
    *length = n;
    p += n;
    return true;
}

/* The BER content of an OID text such as ".1.3.6.1". */
Bytes oid_bytes(const std::string &text)
{
    // Takes the text with its leading dot, which substr(1) removes; without the dot the first
    // digit would be lost. At least two numbers are needed, because they share the first byte.
    std::vector<unsigned long> arcs;
    for (const std::string &a : [&] {
             std::vector<std::string> parts;
             std::stringstream in(text.substr(1));
             for (std::string p; std::getline(in, p, '.');)
                 parts.push_back(p);
             return parts;
         }())
        arcs.push_back(std::stoul(a));
    // The first two numbers are packed into one: 1 and 3 give 43.
    Bytes out{static_cast<uint8_t>(arcs[0] * 40 + arcs[1])};
    for (size_t i = 2; i < arcs.size(); i++) {
        Bytes arc;
        unsigned long v = arcs[i];
        do {
            // Seven bits a byte, built from the end, with the high bit set on all but the last:
            // 2699 is 21 * 128 + 11 and becomes 95 0b. The do loop lets a 0 yield its one byte.
            arc.insert(arc.begin(), static_cast<uint8_t>((v & 0x7f) | (arc.empty() ? 0 : 0x80)));
            v >>= 7;
        } while (v);
        out.insert(out.end(), arc.begin(), arc.end());
    }
    return out;
}

/* What a peer answers a GET of one address: nothing, or a message of PDU
 * type pdu (0xa2 response) for request id (the request's when empty) with
 * one binding of oid (the OID asked when empty) to an octet string. */
struct SnmpReply {
    // The tests fill this by position, as in {false, 0xa2, "MFG:...", ""}, so the order of the
    // fields must stay. The defaults make a correct reply with an empty value.
    bool silent = false;
    uint8_t pdu = 0xa2;
    std::string value;
    std::string oid;
    bool other_request = false;
};

/* An SNMPv1 agent on 0.0.0.0 (every loopback address) that answers each
 * GET as the test's function says for the address asked and the OID;
 * counts the GETs it got. */
class SnmpPeer {
public:
    using Answer = std::function<SnmpReply(const std::string &address, const std::string &oid_ber)>;
    explicit SnmpPeer(Answer answer) : answer_(std::move(answer))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // One socket serves all loopback addresses. This option makes the kernel tell with each
        // datagram which address it was sent to, which is how the peer plays many printers.
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        int big = 8 << 20;
        // A scan sends to hundreds of hosts at once while one thread answers. A small receive
        // buffer would drop requests, and the hosts would look silent.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        EXPECT_EQ(pipe2(wake_, O_CLOEXEC), 0);
        tavro_setting_set("snmp-port", std::to_string(port_).c_str(), TRUE);
        // The thread comes last, because it uses the socket and the wake pipe from its first
        // moment.
        thread_ = std::thread([this] { run(); });
    }
    ~SnmpPeer()
    {
        // A byte in the pipe gets the thread out of its poll(), which has no timeout. The
        // descriptors are closed only after the join, so the thread never waits on a closed one.
        EXPECT_EQ(write(wake_[1], "x", 1), 1);
        thread_.join();
        close(fd_);
        close(wake_[0]);
        close(wake_[1]);
    }
    int gets() const { return gets_.load(); }

private:
    // Used for receiving and for sending. The result holds pointers to the caller's variables, so
    // those must live until the system call is done.
    static msghdr message(sockaddr_in *peer, iovec *iov, char *control, size_t control_size)
    {
        msghdr m = {};
        m.msg_name = peer;
        m.msg_namelen = sizeof *peer;
        m.msg_iov = iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = control_size;
        return m;
    }
    void run()
    {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            // The wake pipe goes before waiting requests: once it has data the thread leaves, even
            // if datagrams are still queued.
            if (poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            sockaddr_in from = {};
            char control[256];
            iovec iov = {buf.data(), buf.size()};
            msghdr m = message(&from, &iov, control, sizeof control);
            ssize_t got = recvmsg(fd_, &m, 0);
            if (got <= 0)
                continue;
            // Holds the address that was asked, taken from the control data; the test's function
            // chooses its answer by it.
            in_addr to = {};
            for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    to = reinterpret_cast<in_pktinfo *>(CMSG_DATA(c))->ipi_addr;
            Bytes reply = answer_to(buf.data(), static_cast<size_t>(got), to);
            if (reply.empty())
                continue;
            // Zeroed and just large enough for one packet-info record. That record sets the source
            // address of the reply, so it seems to come from the printer that was asked and not
            // from a default address.
            char cbuf[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            iovec out = {reply.data(), reply.size()};
            msghdr r = message(&from, &out, cbuf, sizeof cbuf);
            cmsghdr *c = CMSG_FIRSTHDR(&r);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info = {};
            info.ipi_spec_dst = to; /* answered from the address asked */
            // The control data is only a byte buffer, so the record is copied in and not written
            // through a cast pointer.
            memcpy(CMSG_DATA(c), &info, sizeof info);
            sendmsg(fd_, &r, 0);
        }
    }
    /* The reply to one request, or nothing. */
    Bytes answer_to(const uint8_t *data, size_t size, in_addr to)
    {
        // A request is nested: a sequence with version, community and PDU; in the PDU the request
        // id, two numbers and the bindings; in those one binding with its OID. At each step p and
        // end are narrowed to the element just read, so an inner length cannot reach beyond its
        // parent.
        const uint8_t *p = data, *end = data + size, *c;
        size_t n;
        uint8_t tag;
        if (!read_tlv(p, end, &tag, &c, &n) || tag != 0x30)
            return {};
        p = c;
        end = c + n;
        const uint8_t *version, *community, *pdu, *reqid, *binds, *bind, *oid;
        size_t vn, cn, pn, rn, bn, bindn, on;
        // tag is overwritten by each read, so the comparison at the end concerns the third
        // element, the PDU. 0xa0 is a GET; other requests get no answer.
        if (!read_tlv(p, end, &tag, &version, &vn) || !read_tlv(p, end, &tag, &community, &cn) ||
            !read_tlv(p, end, &tag, &pdu, &pn) || tag != 0xa0)
            return {};
        p = pdu;
        end = pdu + pn;
        const uint8_t *skip;
        size_t sn;
        // The two elements after the request id are the error fields. They mean nothing in a
        // request and are read just to get past them.
        if (!read_tlv(p, end, &tag, &reqid, &rn) || !read_tlv(p, end, &tag, &skip, &sn) ||
            !read_tlv(p, end, &tag, &skip, &sn) || !read_tlv(p, end, &tag, &binds, &bn))
            return {};
        p = binds;
        end = binds + bn;
        if (!read_tlv(p, end, &tag, &bind, &bindn))
            return {};
        p = bind;
        end = bind + bindn;
        if (!read_tlv(p, end, &tag, &oid, &on) || tag != 0x06)
            return {};
        // Counted as soon as the request has been understood, so requests that the test leaves
        // unanswered count too. The teardown test depends on that.
        gets_++;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &to, text, sizeof text);
        Bytes asked(oid, oid + on);
        SnmpReply r = answer_(text, std::string(asked.begin(), asked.end()));
        if (r.silent)
            return {};
        Bytes id(reqid, reqid + rn);
        // Changes the last byte of the id and keeps its length, so the reply is well formed but
        // belongs to no request that was made.
        if (r.other_request)
            id.back() ^= 0x55;
        Bytes name = r.oid.empty() ? asked : oid_bytes(r.oid);
        Bytes value(r.value.begin(), r.value.end());
        // Name and value form the single binding. The value was copied by its length, so zero
        // bytes in a status come through.
        Bytes varbind = ber(0x30, cat({ber(0x06, name), ber(0x04, value)}));
        Bytes body = cat({ber(0x02, id), ber(0x02, {0}), ber(0x02, {0}), ber(0x30, varbind)});
        // The version 0 stands for SNMPv1, and the community is sent back as it came. Only the PDU
        // type follows the test's wish, which lets a reply pretend to be a query.
        return ber(0x30, cat({ber(0x02, {0}), ber(0x04, Bytes(community, community + cn)), ber(r.pdu, body)}));
    }

    Answer answer_;
    int fd_ = -1, wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    // Raised by the peer's thread and read by the test while it waits.
    std::atomic<int> gets_{0};
    std::thread thread_;
};

// The device-id object in the form in which SnmpPeer hands over an OID: raw BER bytes in a string.
// An answer function compares with it to tell a question for the model from one for the status.
const std::string kDeviceIdBer = [] {
    Bytes b = oid_bytes(kDeviceIdOid);
    return std::string(b.begin(), b.end());
}();

/* A device id of exactly size bytes. */
std::string device_id_of(size_t size, const std::string &maker = "ACME")
{
    // For 60000 and "ACME" the start takes 13 bytes and the last semicolon one, so 59986 letters
    // fill the rest. A size too small for the frame gives the frame without a model, which is then
    // longer than asked.
    std::string id = "MFG:" + maker + ";MDL:";
    return id + std::string(size > id.size() + 1 ? size - id.size() - 1 : 0, 'L') + ";";
}

/* The printers of the last upload (addresses). */
std::vector<std::string> uploaded_addresses(const std::string &upload)
{
    std::vector<std::string> out;
    cJSON *list = cJSON_Parse(upload.c_str());
    const cJSON *item;
    // Text that is no JSON, or has no such array, runs the loop zero times and gives an empty
    // list. A printer without an address adds an empty text, so the count still fits the upload.
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(list, "cloudprinters"))
    {
        const char *ip = cJSON_GetStringValue(cJSON_GetObjectItem(item, "ip"));
        out.push_back(ip ? ip : "");
    }
    cJSON_Delete(list);
    return out;
}

TEST_F(CloudPrintTest, SearchTakesOnlyTheAnswersItAskedFor)
{
    /* A /28 on loopback: 127.1.0.1 .. .14, the gateway .14. */
    std::map<std::string, SnmpReply> replies = {
        {"127.1.0.1", {false, 0xa2, "MFG:ACME;MDL:Good;", ""}},
        {"127.1.0.2", {false, 0xa2, device_id_of(60000), ""}},           /* too long */
        {"127.1.0.3", {false, 0xa0, "MFG:ACME;MDL:Query;", ""}},         /* a query, not a reply */
        {"127.1.0.4", {false, 0xa2, "MFG:ACME;MDL:Other;", ".1.3.6.1.2.1.1.1.0"}}, /* another object */
        {"127.1.0.5", {false, 0xa2, "MFG:ACME;MDL:Stray;", "", true}},   /* another request */
        {"127.1.0.6", {false, 0xa2, device_id_of(kCpMaxDeviceIdBytes), ""}}, /* just within */
        {"127.1.0.7", {false, 0xa2, device_id_of(kCpMaxDeviceIdBytes + 1), ""}},
    };
    // The function runs on the peer's thread and uses replies by reference. The map is not changed
    // any more, and the peer, declared after it, is destroyed and joined first.
    SnmpPeer peer([&](const std::string &address, const std::string &oid) {
        if (oid != kDeviceIdBer) {
            SnmpReply status;
            // The length is given because the second byte is zero; made from the plain literal,
            // the string would end after the first.
            status.value = std::string("\x40\x00", 2);
            return status;
        }
        auto it = replies.find(address);
        SnmpReply none;
        none.silent = true;
        // Hosts missing from the table, .8 to .13, stay silent like addresses with nothing behind
        // them.
        return it != replies.end() ? it->second : none;
    });
    cp_search_set_adapters_for_testing([] { return std::vector<CpAdapter>{{"127.1.0.1", "255.255.255.240", "127.1.0.14"}}; });
    strategy(R"({"usb_printer_redir":"cloud_printer","cloud_printer_mode":["default_printer_search"]})");
    tavro_cloud_printer_search(context_);
    cp_search_join_for_testing(context_);
    cp_search_set_adapters_for_testing(nullptr);
    ASSERT_TRUE(wait_until([&] { return lv1_sent(102).size() == 1; }, 5000ms)) << LogCapture::dump();
    // Seven hosts answer and two are taken: the plain one and the one whose id has just the
    // largest size allowed. The others fail by size, PDU type, object or request id.
    EXPECT_EQ(uploaded_addresses(lv1_sent(102)[0]), (std::vector<std::string>{"127.1.0.1", "127.1.0.6"}));
    for (const char *line : {"127.1.0.2 answered 60000 bytes, more than the 1024 taken, refused",
                             "127.1.0.7 answered 1025 bytes, more than the 1024 taken, refused",
                             "127.1.0.3 sent PDU type 0xa0",
                             "127.1.0.4 answered another object, refused"})
        EXPECT_TRUE(LogCapture::contains(line)) << line;
    /* Both printers' statuses were asked in one round. */
    EXPECT_EQ(count_of(LogCapture::dump(), "[get_printer_status] Start"), 1u);
    // Two status lines under a single "Start" show that both printers were asked together and not
    // one after the other.
    EXPECT_EQ(count_of(LogCapture::dump(), "[get_printer_status] printerStatus 0100000000000000"), 2u);
}

/* Hosts of a subnet that all answer (every second one with a 60,000-byte
 * id): 4,094 by hand (TAVRO_TEST_SEARCH_HOSTS=4094), 1,022 in CI. */
TEST_F(CloudPrintTest, ManyAnsweringHostsStayWithinTheBounds)
{
    const char *knob = getenv("TAVRO_TEST_SEARCH_HOSTS");
    const int hosts = knob && atoi(knob) >= 4094 ? 4094 : 1022;
    const char *mask = hosts == 4094 ? "255.255.240.0" : "255.255.252.0";
    std::atomic<bool> status_silent{false};
    SnmpPeer peer([&status_silent](const std::string &address, const std::string &oid) {
        SnmpReply r;
        if (oid != kDeviceIdBer) {
            r.silent = status_silent.load();
            r.value = std::string("\x40\x00", 2);
            return r;
        }
        // Hosts with an odd last number send 1000 bytes, within the limit, and even ones 60000,
        // which must be refused. The address serves as the maker, so each id is different.
        unsigned last = static_cast<unsigned>(std::stoul(address.substr(address.rfind('.') + 1)));
        r.value = last % 2 ? device_id_of(1000, address) : device_id_of(60000, address);
        return r;
    });
    cp_search_set_adapters_for_testing([mask] { return std::vector<CpAdapter>{{"127.2.0.1", mask, "127.2.0.0"}}; });
    /* One peer thread answers every host: on a loaded machine a reply may
     * come later than the production time-out, which this test is not about. */
    cp_search_set_timeout_scale_for_testing(tavro::test::time_scale());
    std::string list;
    for (int i = 1; i <= 3; i++)
        list += std::string(i > 1 ? "," : "") + R"({"ip":"127.2.0.)" + std::to_string(2 * i + 1) + R"(","port":"9101"})";
    strategy(R"({"usb_printer_redir":"cloud_printer","cloud_printer_mode":["default_printer_search","printer_ipport"],)"
             R"("printer_ipport":[)" + list + "]}");
    for (size_t round = 1; round <= 2; round++) {
        LogCapture::clear();
        /* In the second round no printer answers its status: asked together,
         * that costs one time-out, not one a printer. */
        status_silent.store(round == 2);
        // The time covers the whole search including the join. The second round is the interesting
        // one, as asking each silent printer in turn would add up its time-outs.
        auto start = std::chrono::steady_clock::now();
        tavro_cloud_printer_search(context_);
        cp_search_join_for_testing(context_);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, failure_bound(20000ms)) << round;
        ASSERT_TRUE(wait_until([&] { return lv1_sent(102).size() == round; }, 5000ms));
        const std::string upload = lv1_sent(102).back();
        std::vector<std::string> addresses = uploaded_addresses(upload);
        // The call returns the size of one cache and writes the other through the pointer.
        // snmp_cache stands first in the declaration, so it exists when its address is taken.
        size_t snmp_cache = 0, net_cache = cp_search_cached_for_testing(context_, &snmp_cache);
        printf("round %zu: %d hosts, %zu printers uploaded in %zu bytes, caches %zu and %zu, %lld ms\n", round,
               hosts, addresses.size(), upload.size(), net_cache, snmp_cache,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_LE(upload.size(), kCpMaxUploadBytes);
        // A lower bound as well, so that the limits cannot be met by leaving out nearly
        // everything.
        EXPECT_GT(addresses.size(), 100u);
        EXPECT_LE(net_cache, kCpMaxScanPrinters);
        EXPECT_LE(snmp_cache, kCpMaxSnmpCacheEntries);
        EXPECT_TRUE(LogCapture::contains("printers left out")) << round;
        EXPECT_EQ(count_of(LogCapture::dump(), "[get_printer_status] Start"), 1u);
        // A printer that does not give its status is still listed, with an empty one.
        if (round == 2)
            EXPECT_NE(upload.find(R"("ip":"127.2.0.3","printerStatus":"","port":"9101")"), std::string::npos);
        // In the first round about half of the hosts answer acceptably, 511 of 1022, which is more
        // than the 256 a search lists. The line is expected in the round that scans them all.
        if (round == 1) {
            EXPECT_TRUE(LogCapture::contains("printers answered than the 256 a search lists, left out"));
            /* The configured printers are still listed with their ports. */
            EXPECT_NE(upload.find(R"("ip":"127.2.0.3","printerStatus":"0100000000000000","port":"9101")"),
                      std::string::npos);
        }
    }
    cp_search_set_timeout_scale_for_testing(1);
    cp_search_set_adapters_for_testing(nullptr);
}

/* The teardown during a search at silent printers: told to end, the search
 * stops at once and uploads nothing; the teardown does not wait for it. */
TEST_F(CloudPrintTest, TeardownDoesNotWaitForASearch)
{
    SnmpPeer peer([](const std::string &, const std::string &) {
        SnmpReply r;
        r.silent = true;
        return r;
    });
    cp_search_set_adapters_for_testing([] { return std::vector<CpAdapter>{{"127.3.0.1", "255.255.255.0", "127.3.0.254"}}; });
    strategy(R"({"usb_printer_redir":"cloud_printer","cloud_printer_mode":["default_printer_search","printer_ipport"],)"
             R"("printer_ipport":[{"ip":"127.3.1.1","port":"9100"},{"ip":"127.3.1.2","port":"9100"}]})");
    tavro_cloud_printer_search(context_);
    // The subnet has 253 hosts without the gateway. With 250 questions sent, the scan is nearly
    // through and the search is waiting for answers that will not come, the moment at which it
    // must react to the end.
    ASSERT_TRUE(wait_until([&] { return peer.gets() >= 250; }, 5000ms)) << peer.gets();
    auto start = std::chrono::steady_clock::now();
    tavro_cloud_printer_search_cache_free(context_);
    /* Told to end, not waited for: the old join took seconds here; the
     * bound is only a failure bound, stretched for a loaded machine. */
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, failure_bound(1000ms));
    // The thread logs its own end, which is waited for separately, since the call above returns
    // without it.
    EXPECT_TRUE(wait_until([] { return LogCapture::contains("[tavro_cloud_printer_search_thread] 0x") &&
                                       LogCapture::contains(" end"); },
                           2000ms));
    cp_search_join_for_testing(context_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, failure_bound(2000ms));
    EXPECT_TRUE(lv1_sent(102).empty());
    // The configured printers come after the scan. Their step must not even have begun, which
    // shows that the search stopped where it was.
    EXPECT_FALSE(LogCapture::contains("net_printer_search_withIpPort_batch count"));
    cp_search_set_adapters_for_testing(nullptr);
}

/* The printer keys of "run": the list reaches the host table (a level-2
 * connect for its address goes to the client side, as its source says),
 * "cpTavroTimeout" is the disconnect thread's limit, and the OIDs of
 * "special-oids-discovery" are asked by discovery: a printer answering only
 * such an OID is found with its model. */
TEST_F(CloudPrintTest, RunPrinterKeysReachTheHostTableTheTimeoutAndDiscovery)
{
    constexpr char kCustomOid[] = ".1.3.6.1.4.1.99999.7.1";
    // This agent has none of the usual printer objects, so the start-up probe must ask for the
    // custom one too, or the agent would seem not to answer.
    Snmpd snmpd(std::string("override ") + kCustomOid + " octet_str \"MFG:ACME;MDL:Laser 2;\"\n", kCustomOid);
    if (!snmpd.skip_reason().empty())
        GTEST_SKIP() << snmpd.skip_reason();
    // JSON within JSON: "customSettings" is a text that holds an array, and the value in it is
    // again a text that holds an array. Each level escapes the quotes of the one inside.
    cJSON *run = parse(R"({"CP-netprinter-list":[{"ip":"10.9.8.7","InstanceID":"p1","source":2}],)"
                       R"("cpTavroTimeout":2,"clientStrategy":{"customSettings":)"
                       R"("[{\"key\":\"special-oids-discovery\",\"value\":\"[\\\".1.3.6.1.4.1.99999.7.1\\\"]\"}]"}})");
    ASSERT_NE(run, nullptr);
    tavro_config_table_load(context_, run);
    tavro_apply_net_printer_keys(context_, run);
    cJSON_Delete(run);

    // The address is the one from the list, where its source is 2. That entry is what sends the
    // message to the client side.
    Bytes connect = cp_message(2, 204, R"({"data":{"ip":"10.9.8.7","port":"9100","connId":"1"}})");
    cp_net_printer_route_by_side(context_, connect.data(), connect.size());
    EXPECT_TRUE(LogCapture::contains("net printer in client side")) << LogCapture::dump();

    cp_net_disconnect_thread_start(context_);
    EXPECT_TRUE(wait_until([&] { return LogCapture::contains("disconnectTimeout 2 mins"); }, 5000ms));

    strategy(R"({"usb_printer_redir":"cloud_printer","cloud_printer_mode":["printer_ipport"],)"
             R"("printer_ipport":[{"ip":"127.0.0.1","port":"9100"}]})");
    tavro_cloud_printer_search(context_);
    cp_search_join_for_testing(context_);
    // Without the search mode only the configured address is asked. It does not answer the
    // standard object, so its model can come only from the special OID.
    ASSERT_TRUE(wait_until([&] { return cp_sent(102).size() == 1; }, 5000ms)) << LogCapture::dump();
    cJSON *list = parse(cp_sent(102)[0]);
    const cJSON *printers = cJSON_GetObjectItem(list, "cloudprinters");
    ASSERT_EQ(cJSON_GetArraySize(printers), 1);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(printers, 0), "printerModel")),
                 "ACME Laser 2");
    cJSON_Delete(list);
}

/* A network-printer-list "run" without "cpTavroTimeout": the disconnect
 * limit is 0 minutes ("cloudPrinter-tavro-timeout", 15 here as by default,
 * is the cloud-printer program's), so the disconnect thread asks the agent
 * pipe to stop on its second pass and then ends the session. */
TEST_F(CloudPrintTest, WithoutARunTimeoutTheAgentPipeStopsOnTheSecondPass)
{
    cp_net_printer_set_tick_for_testing(5);
    context_->net_printer_list = 1;
    // "cpTavroTimeout" is missing on purpose, while a key with a similar name is given. A mix-up
    // of the two would show as 15 minutes in the log.
    cJSON *run = parse(R"({"CP-netprinter-list":[{"ip":"10.9.8.7","InstanceID":"p1","source":2}],)"
                       R"("clientStrategy":{"customSettings":)"
                       R"("[{\"key\":\"cloudPrinter-tavro-timeout\",\"value\":\"15\"}]"}})");
    ASSERT_NE(run, nullptr);
    tavro_config_table_load(context_, run);
    // Makes sure that the 15 did reach the table, so a limit of 0 below cannot come from a key
    // that was never loaded.
    ASSERT_STREQ(tavro_config_table_get(context_, "cloudPrinter-tavro-timeout"), "15");
    tavro_apply_net_printer_keys(context_, run);
    cJSON_Delete(run);
    cp_net_disconnect_thread_start(context_);
    EXPECT_TRUE(wait_until([] { return LogCapture::contains("Has notified agent pipe thread to stop"); }, 5000ms))
        << LogCapture::dump();
    EXPECT_TRUE(LogCapture::contains("[disconnect_tavro_thread] disconnectTimeout 0 mins. "));
    EXPECT_TRUE(LogCapture::contains("[disconnect_tavro_thread] Waiting...[count] 1 [start] 0 [upload] 0 [finish] 0"));
    EXPECT_TRUE(LogCapture::contains("[disconnect_tavro_thread] Maximum connection time reached (1 sec)"));
    // The first pass logs its waiting line with count 1. The second finds the limit of 0 minutes
    // reached and stops the pipe instead, so no line with count 2 may appear.
    EXPECT_FALSE(LogCapture::contains("[disconnect_tavro_thread] Waiting...[count] 2 "));
    EXPECT_TRUE(wait_until([] { return LogCapture::contains("[disconnect_tavro_thread] connUnFinished="); }, 5000ms))
        << LogCapture::dump();
    // TearDown() does not reset this tick, so the test puts it back itself.
    cp_net_printer_set_tick_for_testing(1000);
}

} // namespace
} // namespace tavro::test
