/* The DNS proxy: dig against the bridge's UDP port, and hand-made queries
 * through the dispatcher's entry point. */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "proxy-bridge.h"
#include "proxy-fixture.h"
#include "tavro-dns-proxy.h"
#include "tavro-proxy-loop.h"
#include "tavro-proxy.h"

using tavro::proxytest::ProxyBridge;
using tavro::proxytest::ProxyLoopTest;
using tavro::proxytest::Record;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

/* A query: ID 0x1234, the given flags, the questions (name, type). */
Bytes query(uint8_t flags1, const std::vector<std::pair<std::string, uint16_t>> &questions)
{
    Bytes m = {0x12, 0x34, flags1, 0x00, 0x00, static_cast<uint8_t>(questions.size()), 0, 0, 0, 0, 0, 0};
    for (const auto &q : questions) {
        size_t start = 0;
        while (start <= q.first.size()) {
            size_t dot = q.first.find('.', start);
            if (dot == std::string::npos)
                dot = q.first.size();
            m.push_back(static_cast<uint8_t>(dot - start));
            m.insert(m.end(), q.first.begin() + static_cast<long>(start), q.first.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        m.push_back(0);
        m.insert(m.end(), {static_cast<uint8_t>(q.second >> 8), static_cast<uint8_t>(q.second), 0, 1});
    }
    return m;
}

/* A query of qdcount questions (MX), each a 2-byte pointer to one name at
 * offset 12 whose wire form is `wire` bytes long: labels of up to 63 bytes
 * ('a', 'b'...) and the closing 0. */
Bytes pointer_questions(unsigned qdcount, size_t wire)
{
    Bytes m = {0x12, 0x34, 0x01, 0x00, static_cast<uint8_t>(qdcount >> 8), static_cast<uint8_t>(qdcount), 0, 0, 0, 0,
               0, 0};
    char fill = 'a';
    for (size_t left = wire - 1; left > 0; fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1)) {
        const size_t size = std::min<size_t>(63, left - 1);
        m.push_back(static_cast<uint8_t>(size));
        m.insert(m.end(), size, static_cast<uint8_t>(fill));
        left -= size + 1;
    }
    m.push_back(0);
    for (unsigned i = 0; i < qdcount; i++)
        m.insert(m.end(), {0xC0, 0x0C, 0, 15, 0, 1});
    return m;
}

/* What a parsed request keeps on the heap for its questions. */
size_t question_bytes(const tavro_cxx_utility::DNSRequest &r)
{
    size_t n = r.questions.capacity() * sizeof(tavro_cxx_utility::DNSRequest::Question);
    for (const auto &q : r.questions)
        n += q.name.capacity();
    return n;
}

TEST(DnsParse, ManyQuestionsCostNoMoreThanOne)
{
    /* 65535 questions all naming one name of the longest there is are kept
     * as the first alone, as cheap as a message of one question. */
    tavro_cxx_utility::DNSRequest one, many;
    const Bytes single = pointer_questions(1, 255), flood = pointer_questions(65535, 255);
    ASSERT_TRUE(tavro_cxx_utility::dns_parse_request(single.data(), static_cast<uint32_t>(single.size()), one));
    ASSERT_TRUE(tavro_cxx_utility::dns_parse_request(flood.data(), static_cast<uint32_t>(flood.size()), many));
    EXPECT_EQ(many.qdcount, 65535);
    ASSERT_EQ(many.questions.size(), 1u);
    EXPECT_EQ(many.questions[0].name.size(), 255u - 2);
    EXPECT_LE(question_bytes(many), question_bytes(one));

    /* Names past 255 bytes in wire form are refused, however they are
     * reached: a plain run of labels, or pointers into one. */
    struct Case {
        const char *name;
        Bytes message;
        bool parses;
    };
    const Case cases[] = {
        {"255 bytes", pointer_questions(1, 255), true},
        {"256 bytes", pointer_questions(1, 256), false},
        {"a 16 KiB label run", pointer_questions(1, 16384), false},
        {"65535 pointers to a 16 KiB label run", pointer_questions(65535, 16384), false},
    };
    for (const Case &c : cases) {
        tavro_cxx_utility::DNSRequest r;
        EXPECT_EQ(tavro_cxx_utility::dns_parse_request(c.message.data(), static_cast<uint32_t>(c.message.size()), r),
                  c.parses)
            << c.name;
        for (const auto &q : r.questions)
            EXPECT_LE(q.name.size(), tavro_cxx_utility::kDnsMaxName) << c.name;
    }
}

class DnsProxy : public ProxyLoopTest {
protected:
    void SetUp() override
    {
        ProxyLoopTest::SetUp();
        tavro_dns_proxy_attach(context_);
        bridge_ = std::make_unique<ProxyBridge>(context_);
    }
    void TearDown() override
    {
        bridge_.reset();
        ProxyLoopTest::TearDown();
    }

    /* Sends a type-57 message with seq and waits (briefly) for its answer. */
    Bytes ask(uint32_t seq, const Bytes &message, std::chrono::milliseconds wait = 5000ms)
    {
        Bytes payload(4);
        tavro_cxx_utility::put_le32(payload.data(), seq);
        payload.insert(payload.end(), message.begin(), message.end());
        tavro_dns_proxy_handle_agent_message(57, payload.data(), payload.size(), context_);
        bridge_->wait(
            [seq](const std::vector<Record> &rs) {
                for (const Record &r : rs)
                    if (r.type == 58 && r.id == seq)
                        return true;
                return false;
            },
            wait);
        return bridge_->dns_reply(seq);
    }

    std::string dig(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", std::to_string(bridge_->udp_port()),
                                         "+tries=1", "+time=5"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        run_program(argv, &out);
        return out;
    }

    std::unique_ptr<ProxyBridge> bridge_;
};

TEST_F(DnsProxy, DigGetsAddressesAndNameErrors)
{
    std::string a = dig({"localhost", "A"});
    EXPECT_NE(a.find("status: NOERROR"), std::string::npos) << a;
    EXPECT_NE(a.find("\t60\tIN\tA\t127.0.0.1"), std::string::npos) << "TTL 60\n" << a;
    EXPECT_NE(a.find("QUERY: 1, ANSWER: 1,"), std::string::npos) << a;

    std::string mx = dig({"localhost", "MX"});
    EXPECT_NE(mx.find("status: NXDOMAIN"), std::string::npos) << mx;
    EXPECT_NE(mx.find("ANSWER: 0,"), std::string::npos) << mx;
}

TEST_F(DnsProxy, ResponseFormAndRefusedMessages)
{
    /* RD comes back with QR; RA set; one question; the answer's name and TTL. */
    Bytes r = ask(1, query(0x01, {{"localhost", 1}}));
    ASSERT_GE(r.size(), 4u + 12u);
    EXPECT_EQ(tavro_cxx_utility::get_le32(r.data()), 1u);
    const uint8_t *h = r.data() + 4;
    EXPECT_EQ(h[0] << 8 | h[1], 0x1234);
    EXPECT_EQ(h[2], 0x81) << "QR and RD";
    EXPECT_EQ(h[3] & 0x80, 0x80) << "RA";
    EXPECT_EQ(h[3] & 0x0F, 0) << "RCODE";
    EXPECT_EQ(h[5], 1) << "QDCOUNT";
    ASSERT_GE(h[7], 1) << "ANCOUNT";
    size_t question = 4 + 12 + 11 + 4; /* 9localhost0, type, class */
    ASSERT_GE(r.size(), question + 11 + 10 + 4);
    const uint8_t *ans = r.data() + question + 11;
    EXPECT_EQ(Bytes(ans, ans + 10), (Bytes{0, 1, 0, 1, 0, 0, 0, 60, 0, 4}));

    struct Case {
        const char *name;
        Bytes message;
        int rcode; /* -1: no reply */
        int qdcount;
    };
    Bytes loop = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
    Bytes mutual = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xC0, 0x12, 0, 1, 0, 1, 0xC0, 0x0C};
    const Case cases[] = {
        {"SRV", query(0x01, {{"localhost", 33}}), 3, 1},
        {"MX", query(0x01, {{"localhost", 15}}), 3, 1},
        {"two questions, answered for the first", query(0x01, {{"localhost", 15}, {"localhost", 1}}), 3, 1},
        {"compression pointer to itself", loop, -1, 0},
        {"two pointers to each other", mutual, -1, 0},
        {"no question", query(0x01, {}), -1, 0},
        {"truncated header", Bytes{0x12, 0x34, 0x01}, -1, 0},
        {"name running past the end", Bytes{0x12, 0x34, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'}, -1, 0},
        {"65535 questions naming one name, answered once", pointer_questions(65535, 11), 3, 1},
        {"65535 questions naming a 16 KiB name", pointer_questions(65535, 16384), -1, 0},
    };
    uint32_t seq = 100;
    for (const Case &c : cases) {
        Bytes reply = ask(++seq, c.message, c.rcode < 0 ? 300ms : 5000ms);
        if (c.rcode < 0) {
            EXPECT_TRUE(reply.empty()) << c.name;
            continue;
        }
        ASSERT_GE(reply.size(), 16u) << c.name;
        EXPECT_EQ(reply[4 + 3] & 0x0F, c.rcode) << c.name;
        EXPECT_EQ(reply[4 + 5], c.qdcount) << c.name;
        EXPECT_EQ(reply[4 + 7], 0) << c.name << ": no answers";
    }
}

/* A name with twelve addresses, from a hosts file mounted for this process
 * alone (a private mount namespace); the answer holds the first ten. The
 * program runs this one case again inside the namespace, whichever shard
 * of the program ran it here. */
TEST_F(DnsProxy, MoreThanTenAddressesAreCutToTen)
{
    if (getenv("TAVRO_TEST_HOSTS") == nullptr) {
        std::string hosts = "/tmp/tavro-dns-hosts-" + std::to_string(getpid());
        {
            FILE *f = fopen(hosts.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fprintf(f, "127.0.0.1 localhost\n");
            for (int i = 1; i <= 12; i++)
                fprintf(f, "10.9.8.%d many.tavro.test\n", i);
            fclose(f);
        }
        std::string out;
        int rc = tavro::proxytest::rerun_isolated("DnsProxy.MoreThanTenAddressesAreCutToTen",
                                                  "mount --bind " + hosts + " /etc/hosts", false, "TAVRO_TEST_HOSTS=1",
                                                  &out);
        unlink(hosts.c_str());
        if (rc < 0)
            GTEST_SKIP() << "no private mount namespace here: " << out;
        EXPECT_EQ(rc, 1) << out;
        return;
    }
    std::string answer = dig({"many.tavro.test", "A"});
    EXPECT_NE(answer.find("ANSWER: 10,"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\t60\tIN\tA\t10.9.8.1\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("10.9.8.11"), std::string::npos) << answer;
}

} // namespace
