/* The SMB2 server byte by byte: framing, compounds, canned answers and the
 * handlers' checks, on a temporary tree. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "smb-requests.h"
#include "test-time.h"
#include "tavro-smb2-server.h"

using namespace tavro::smb;
using namespace tavro::smb::test;

namespace {

// A file that cannot be read comes back as the text "<missing>", so a comparison with the expected
// content fails with a readable message instead of crashing. The length from GLib is used for the
// copy, so content with zero bytes survives.
std::string read_file(const std::string &path)
{
    gchar *text = nullptr;
    gsize n = 0;
    if (!g_file_get_contents(path.c_str(), &text, &n, nullptr))
        return "<missing>";
    std::string out(text, n);
    g_free(text);
    return out;
}

// ASSERT_TRUE in a helper only returns from the helper: a failed write marks the test as failed,
// yet the calling test runs on. g_file_set_contents replaces the whole file, so existing content
// is never appended to.
void write_file(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
}

// Runs the engine directly in the test's thread. Its sender callback appends to sent_ before feed
// returns, which is why the helpers can look for replies right after feeding. Tests act as the
// guest through round, one and open, and change the folders behind the engine's back with plain
// file calls.
class SmbEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // g_dir_make_tmp returns an allocated string that the caller must free, so it is copied
        // into top_ first. The two shares lie below top_, which leaves room beside them for files
        // that no request on tree 1 or 2 may reach.
        gchar *top = g_dir_make_tmp("tavro-smb-XXXXXX", nullptr);
        top_ = top;
        g_free(top);
        share_ = top_ + "/share";
        ro_ = top_ + "/ro";
        g_mkdir(share_.c_str(), 0755);
        g_mkdir(ro_.c_str(), 0755);
        write_file(ro_ + "/fixed.txt", "fixed");
        start(std::string());
    }

    /* A fresh engine whose user has the given home folder; tree 3 shares
     * the folder above the others. */
    void start(const std::string &home)
    {
        // Assigning here destroys the previous engine together with its connections, sessions and
        // open files. A test that calls start itself therefore has to call connect afterwards;
        // session_ and sent_ still hold the old values until then.
        engine_ = std::make_unique<Engine>(
            [this] {
                // The ids are fixed because tests pass them straight to on_tree: 1 is the writable
                // share, 2 and 3 are read-only. Tree 3 contains the folders of the other two, so
                // the same file can be asked for by two routes.
                return std::vector<TreeInfo>{
                    {1, "share", share_, false}, {2, "ro", ro_, true}, {3, "top", top_, true}};
            },
            [this](uint32_t id, const uint8_t *d, size_t n) {
                // The bytes are copied out of the callback's buffer, since tests parse them only
                // after feed has returned. One call makes one entry, and an entry may hold several
                // replies when the request was a compound.
                sent_.push_back({id, Bytes(d, d + n)});
            },
            home);
    }

    void TearDown() override
    {
        // The engine goes first, while the folders that its open handles refer to still exist.
        engine_.reset();
        remove_tree(top_);
    }

    /* Sends one NetBIOS message on a connection; the replies it caused. */
    std::vector<Reply> round(const std::vector<Msg> &msgs, uint32_t connection = 7)
    {
        // Only entries added after this point belong to the request. With 3 entries already in
        // sent_ and one added by feed, the loop starts at index 3 and parses just the new one,
        // splitting a compound into its single replies.
        size_t before = sent_.size();
        Bytes b = frame(msgs);
        engine_->feed(connection, b.data(), b.size());
        std::vector<Reply> out;
        for (size_t i = before; i < sent_.size(); i++)
            for (Reply &r : parse_replies(sent_[i].second))
                out.push_back(r);
        return out;
    }

    // Sends a message that must cause exactly one reply. When none comes, the check fails and an
    // empty Reply is returned, so the test carries on without indexing an empty vector.
    Reply one(const Msg &m)
    {
        auto r = round({m});
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? Reply{} : r[0];
    }

    /* Negotiate, a wrapped NTLMSSP guest session and a tree connect. */
    uint32_t connect(const std::string &share = "share")
    {
        // The order matters: the reply to the first SESSION_SETUP brings the session id, the
        // second one must carry that id to finish the login, and the tree connect uses it again.
        // It stays in session_, where on_tree picks it up for later requests.
        one({CMD_NEGOTIATE, negotiate_body()});
        Reply challenge = one({CMD_SESSION_SETUP, session_setup_body(spnego(ntlm_negotiate()))});
        session_ = challenge.session_id;
        Reply done = one({CMD_SESSION_SETUP, session_setup_body(spnego(ntlm_authenticate())), 0, session_});
        EXPECT_EQ(done.status, STATUS_SUCCESS);
        Reply tree = one({CMD_TREE_CONNECT, tree_connect_body(share), 0, session_});
        EXPECT_EQ(tree.status, STATUS_SUCCESS);
        return tree.tree_id;
    }

    // Reads session_ at the moment of the call, so messages prepared in a table must be built
    // after connect.
    Msg on_tree(uint16_t command, Bytes body, uint32_t tree = 1) { return {command, std::move(body), tree, session_}; }

    FileId open(const std::string &name, uint32_t disposition, uint32_t options = 0, uint32_t tree = 1)
    {
        // In a CREATE response the FileId takes the 16 bytes from offset 64 of the body, hence the
        // check for 80 bytes. After a failure a zero id of the right size is returned, which keeps
        // later request bodies well formed.
        Reply r = one(on_tree(CMD_CREATE, create_body(name, disposition, options), tree));
        EXPECT_EQ(r.status, STATUS_SUCCESS) << name;
        return r.body.size() >= 80 ? FileId(r.body.begin() + 64, r.body.begin() + 80) : FileId(16, 0);
    }

    // Members are destroyed in reverse order. engine_ stands last so that it is gone before the
    // paths and sent_, which its callbacks reach through this.
    std::string top_, share_, ro_;
    uint64_t session_ = 0;
    std::vector<std::pair<uint32_t, Bytes>> sent_;
    std::unique_ptr<Engine> engine_;
};

TEST_F(SmbEngine, Smb1AndSmb2NegotiateGetTheCannedResponse)
{
    /* An SMB1 negotiate as old clients send it first. */
    Bytes smb1{0x00, 0x00, 0x00, 0x2f, 0xff, 'S', 'M', 'B', 0x72};
    // The length field says 0x2f, which is 47 bytes, so with the 4-byte NetBIOS header the message
    // has 51. The first feed delivers 10 of them and must cause no reply; the second delivers the
    // remaining 41 and completes the message.
    smb1.resize(4 + 0x2f, 0);
    engine_->feed(1, smb1.data(), 10); /* split: the rest comes later */
    EXPECT_TRUE(sent_.empty());
    engine_->feed(1, smb1.data() + 10, smb1.size() - 10);
    ASSERT_EQ(sent_.size(), 1u);
    const Bytes canned(negotiate_response(), negotiate_response() + kNegotiateResponseSize);
    EXPECT_EQ(sent_[0].second, canned);
    EXPECT_EQ(canned.size(), 206u);
    EXPECT_EQ(get(canned, 0, 4), 0xca000000u); /* big-endian 202 */
    // Offset 68 is where the body begins: 4 bytes of NetBIOS header and 64 of SMB2 header. The
    // helper get reads little-endian, as SMB2 fields are, which is why the big-endian length above
    // appears with its bytes reversed.
    EXPECT_EQ(get(canned, 68 + 4, 2), 0x0210u);
    EXPECT_EQ(get(canned, 68 + 24, 4), 0x4Fu);
    EXPECT_EQ(get(canned, 68 + 56, 2), 128u);
    // The two values must agree with the size of the whole answer. The security buffer starts 128
    // bytes after the SMB2 header's start, which is 132 in the message, and 132 + 74 gives the 206
    // bytes checked above.
    EXPECT_EQ(get(canned, 68 + 58, 2), 74u);
    const std::string spnego(canned.begin() + 132, canned.end());
    EXPECT_NE(spnego.find("not_defined_in_RFC4178@please_ignore"), std::string::npos);

    /* The SMB2 negotiate on the same connection gets the same bytes. */
    Bytes smb2 = frame({{CMD_NEGOTIATE, negotiate_body()}});
    engine_->feed(1, smb2.data(), smb2.size());
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1].second, canned);
}

TEST_F(SmbEngine, SessionSetupRawAndWrapped)
{
    // One login per form of token, bare NTLMSSP or wrapped in SPNEGO. Each row holds the size of
    // the challenge, then the SessionFlags and the token length of the final reply: a raw login
    // ends without a token, a wrapped one with 9 bytes.
    struct Case {
        const char *name;
        bool wrapped;
        size_t challenge;
        uint16_t session_flags;
        uint16_t final_length;
    } cases[] = {{"raw", false, kChallengeRawSize, 0, 0}, {"SPNEGO", true, kChallengeSpnegoSize, 1, 9}};
    for (const Case &c : cases) {
        auto wrap = [&](const Bytes &b) { return c.wrapped ? spnego(b) : b; };
        Reply ch = one({CMD_SESSION_SETUP, session_setup_body(wrap(ntlm_negotiate()))});
        EXPECT_EQ(ch.status, STATUS_MORE_PROCESSING_REQUIRED) << c.name;
        EXPECT_EQ(get(ch.body, 6, 2), c.challenge) << c.name;
        // The response has 8 fixed bytes in front of the token, so nothing may follow the
        // challenge.
        EXPECT_EQ(ch.body.size(), 8 + c.challenge) << c.name;
        // The id must be the one from the challenge reply. The same message with that id plus one
        // is sent below to show that a login cannot be finished for another session.
        Reply ok = one({CMD_SESSION_SETUP, session_setup_body(wrap(ntlm_authenticate())), 0, ch.session_id});
        EXPECT_EQ(ok.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(get(ok.body, 2, 2), c.session_flags) << c.name;
        EXPECT_EQ(get(ok.body, 6, 2), c.final_length) << c.name;
        /* AUTHENTICATE for another session: a bare header. */
        Reply other = one({CMD_SESSION_SETUP, session_setup_body(wrap(ntlm_authenticate())), 0, ch.session_id + 1});
        EXPECT_EQ(other.command, 0) << c.name;
        EXPECT_TRUE(other.body.empty()) << c.name;
    }
    Bytes weak = ntlm_negotiate();
    // Offset 12 follows the 8-byte signature and the 4-byte message type: it is the flags field of
    // the NTLM NEGOTIATE message. All four bytes are overwritten, so just one flag is left and the
    // server must refuse the login.
    put(weak, 12, 0x1, 4); /* no NTLM, no 128-bit */
    EXPECT_EQ(one({CMD_SESSION_SETUP, session_setup_body(weak)}).status, STATUS_NOT_SUPPORTED);
}

TEST_F(SmbEngine, CompoundCreateQueryInfoCloseUsesTheCreatedFile)
{
    ASSERT_EQ(connect(), 1u);
    write_file(share_ + "/c.txt", "compound");
    // All three requests travel in one message, so the test cannot know the file's id when it
    // builds the last two. last_file_id() fills its place, and the engine has to put in the id
    // that the CREATE before it produced.
    auto r = round({on_tree(CMD_CREATE, create_body("c.txt", FILE_OPEN)),
                    on_tree(CMD_QUERY_INFO, query_info_body(last_file_id(), 1, 34, 4096)),
                    on_tree(CMD_CLOSE, close_body(last_file_id()))});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].command, CMD_CREATE);
    EXPECT_EQ(r[1].status, STATUS_SUCCESS);
    // The information starts after 8 fixed bytes of the response, and class 34 keeps EndOfFile at
    // offset 40. The text "compound" has 8 characters, so 8 proves that the query reached the file
    // just created.
    EXPECT_EQ(get(r[1].body, 8 + 40, 8), 8u); /* EndOfFile of c.txt */
    EXPECT_EQ(r[2].status, STATUS_SUCCESS);
    EXPECT_EQ(r[0].flags & FLAG_RELATED_OPERATIONS, 0u);
    EXPECT_NE(r[1].flags & FLAG_RELATED_OPERATIONS, 0u);
    EXPECT_NE(r[2].flags & FLAG_RELATED_OPERATIONS, 0u);
    // NextCommand counts from one header to the next and must be a multiple of 8. Header and body
    // make 64 + 89 = 153 bytes; adding 7 and dividing by 8 without remainder gives 20, and so 160.
    // The last reply has 0, which ends the chain.
    EXPECT_EQ(r[0].next, (64 + 89 + 7) / 8 * 8);
    EXPECT_EQ(r[2].next, 0u);
    /* One NetBIOS message for the three replies. */
    const Bytes &nb = sent_.back().second;
    // The single length field covers the whole chain but not its own 4 bytes.
    EXPECT_EQ(tavro_wire_get_be(nb.data(), 4), nb.size() - 4);
}

TEST_F(SmbEngine, QueryDirectoryReturnsDotAloneFirst)
{
    connect();
    write_file(share_ + "/one", "1");
    write_file(share_ + "/two", "2");
    FileId dir = open("", FILE_OPEN, 0x1);
    // Repeated calls use the same handle on purpose, because the listing's position belongs to the
    // handle: each query continues where the one before stopped.
    auto query = [&] { return one(on_tree(CMD_QUERY_DIRECTORY, query_directory_body(dir, 37, "*", 65536))); };
    // Walks the entries of a class 37 listing. The first lies after 8 fixed bytes; in each, the
    // name's length in bytes is at 60, the name at 104, and the distance to the next entry at 0,
    // with 0 for the last. Names are UTF-16, so "one" has length 6 and the loop takes every second
    // byte. This is right for ASCII names only, and the reply must hold at least one entry.
    auto names = [](const Reply &r) {
        std::vector<std::string> out;
        size_t at = 8;
        for (;;) {
            uint32_t len = static_cast<uint32_t>(get(r.body, at + 60, 4));
            std::string n;
            for (uint32_t i = 0; i < len; i += 2)
                n += static_cast<char>(r.body[at + 104 + i]);
            out.push_back(n);
            uint32_t next = static_cast<uint32_t>(get(r.body, at, 4));
            if (!next)
                return out;
            at += next;
        }
    };
    Reply first = query();
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(names(first), std::vector<std::string>{"."});
    Reply second = query();
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    auto rest = names(second);
    // The file system gives names in no fixed order, so they are sorted before the comparison.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"..", "one", "two"}));
    // A handle whose entries have all been handed out answers NO_MORE_FILES. That differs from the
    // pattern below, which matches nothing on its very first query and gets NO_SUCH_FILE.
    EXPECT_EQ(query().status, STATUS_NO_MORE_FILES);
    /* A pattern that names nothing on a fresh handle. */
    FileId again = open("", FILE_OPEN, 0x1);
    EXPECT_EQ(one(on_tree(CMD_QUERY_DIRECTORY, query_directory_body(again, 37, "none", 65536))).status,
              STATUS_NO_SUCH_FILE);
    /* No room for even one entry: it stays for the next query. */
    FileId tight = open("", FILE_OPEN, 0x1);
    // An entry of class 37 has 104 bytes in front of its name, so an output limit of 64 cannot
    // hold even ".".
    EXPECT_EQ(one(on_tree(CMD_QUERY_DIRECTORY, query_directory_body(tight, 37, "*", 64))).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(one(on_tree(CMD_QUERY_DIRECTORY, query_directory_body(tight, 99, "*", 4096))).status,
              STATUS_INVALID_INFO_CLASS);
}

TEST_F(SmbEngine, NewConnectionIdEndsTheOthersAndSplitRequestsWait)
{
    Bytes b = frame({{CMD_NEGOTIATE, negotiate_body()}});
    engine_->feed(1, b.data(), 30); /* half a request on connection 1 */
    EXPECT_EQ(engine_->connection_count(), 1u);
    // Data under a new id takes the place of connection 1, so the count stays at 1 instead of
    // rising to 2, and the one reply goes to id 2. The unfinished request of connection 1 is never
    // answered.
    engine_->feed(2, b.data(), b.size());
    EXPECT_EQ(engine_->connection_count(), 1u);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].first, 2u);
    /* Connection 1 starts afresh: its old half is gone. */
    engine_->feed(1, b.data(), 5);
    // Had the earlier 30 bytes been kept, these would be taken for the rest of that request and
    // the framing would be off. The cut after 5 bytes falls just behind the NetBIOS header, with
    // one byte of the SMB2 header delivered.
    engine_->feed(1, b.data() + 5, b.size() - 5);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1].first, 1u);
}

TEST_F(SmbEngine, BrokenFramingDropsTheConnectionOnly)
{
    // Each row is a valid ECHO message with one field damaged, except the bare length of 0xffffff.
    // The offset 4 + 20 is NextCommand of the first header, so the two compound rows break the
    // link between two otherwise good requests.
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"NetBIOS length below a header", [] {
             Bytes b = frame({{CMD_ECHO, Bytes{4, 0, 0, 0}}});
             // The length now says 20 bytes, fewer than the 64 an SMB2 header needs.
             tavro_wire_put_be(b.data(), 20, 4);
             return b;
         }()},
        {"NextCommand below a header", [] {
             Bytes b = frame({{CMD_ECHO, Bytes{4, 0, 0, 0}}, {CMD_ECHO, Bytes{4, 0, 0, 0}}});
             put(b, 4 + 20, 8, 4);
             return b;
         }()},
        {"NextCommand past the message", [] {
             Bytes b = frame({{CMD_ECHO, Bytes{4, 0, 0, 0}}, {CMD_ECHO, Bytes{4, 0, 0, 0}}});
             put(b, 4 + 20, 4096, 4);
             return b;
         }()},
        {"NetBIOS length past the buffer", [] {
             Bytes b{0x00, 0xff, 0xff, 0xff};
             return b;
         }()},
        {"not SMB2", [] {
             Bytes b = frame({{CMD_ECHO, Bytes{4, 0, 0, 0}}});
             b[4] = 'X';
             return b;
         }()},
    };
    for (const Case &c : cases) {
        sent_.clear();
        engine_->feed(3, c.bytes.data(), c.bytes.size());
        // The connection is already gone when feed returns, and nothing was sent, not even for the
        // intact first ECHO of a compound with a bad link.
        EXPECT_EQ(engine_->connection_count(), 0u) << c.name;
        EXPECT_TRUE(sent_.empty()) << c.name;
        /* The next request on the same id is served. */
        Bytes echo = frame({{CMD_ECHO, Bytes{4, 0, 0, 0}}});
        engine_->feed(3, echo.data(), echo.size());
        EXPECT_EQ(sent_.size(), 1u) << c.name;
        // The good ECHO left a connection behind; the next row should not start on it.
        engine_->reset();
    }
}

TEST_F(SmbEngine, ReadWriteLimitsAndStatuses)
{
    connect();
    write_file(share_ + "/data", std::string(100, 'x'));
    FileId f = open("data", FILE_OPEN);
    // The file has 100 bytes. A read of 50 from offset 90 finds only 10, fewer than the 20 it
    // demands at least, and so ends with END_OF_FILE. The two damaged writes announce data outside
    // the 8 bytes they carry: DataOffset sits at 2 and counts from the SMB2 header, Length sits at
    // 4.
    struct Case {
        const char *name;
        Bytes body;
        uint32_t status;
    } cases[] = {
        {"read within the file", read_body(f, 0, 50), STATUS_SUCCESS},
        {"read shorter than MinimumCount", read_body(f, 90, 50, 20), STATUS_END_OF_FILE},
        {"read of length 0", read_body(f, 0, 0), STATUS_INVALID_PARAMETER},
        {"read whose reply passes 2 MiB", read_body(f, 0, 2097152), STATUS_INVALID_PARAMETER},
        {"read of an unknown file", read_body(FileId(16, 3), 0, 1), STATUS_FILE_CLOSED},
        {"write with DataOffset past the body", [&] {
             Bytes b = write_body(f, 0, Bytes(8, 'y'));
             put(b, 2, 64 + 400, 2);
             return b;
         }(), STATUS_INVALID_PARAMETER},
        {"write with Length past the body", [&] {
             Bytes b = write_body(f, 0, Bytes(8, 'y'));
             put(b, 4, 4096, 4);
             return b;
         }(), STATUS_INVALID_PARAMETER},
    };
    // The first letter of the name picks the command: a row is sent as WRITE when its name starts
    // with 'w' and as READ otherwise. Keep to this when adding rows.
    for (const Case &c : cases)
        EXPECT_EQ(one(on_tree(c.name[0] == 'w' ? CMD_WRITE : CMD_READ, c.body)).status, c.status) << c.name;
    // The largest read allowed: 64 bytes of header and 16 fixed bytes of the response are added to
    // the data, and 2097152 - 80 brings the sum to exactly 2 MiB. The reply still holds just the
    // 100 bytes that the file has.
    Reply big = one(on_tree(CMD_READ, read_body(f, 0, 2097152 - 80)));
    EXPECT_EQ(big.status, STATUS_SUCCESS);
    EXPECT_EQ(get(big.body, 4, 4), 100u);
    // The refused writes must not have changed a byte.
    EXPECT_EQ(read_file(share_ + "/data"), std::string(100, 'x'));
}

TEST_F(SmbEngine, QueryInfoLengthsAndClasses)
{
    connect();
    FileId root = open("", FILE_OPEN, 0x1);
    // Several rows come in pairs around a limit: volume information fits in 18 bytes but not in
    // 17, the security answer in 20 but not in 19. The two cases fail with different statuses. The
    // last column is the length the response reports and is compared only on success.
    struct Case {
        const char *name;
        uint8_t type, info_class;
        uint32_t out_length;
        uint32_t status;
        size_t length;
    } cases[] = {
        {"volume in 17 bytes", 2, 1, 17, STATUS_INFO_LENGTH_MISMATCH, 0},
        {"volume in 18 bytes", 2, 1, 18, STATUS_SUCCESS, 18},
        {"attribute", 2, 5, 100, STATUS_SUCCESS, 20},
        {"object id", 2, 8, 100, STATUS_SUCCESS, 64},
        {"sector size", 2, 11, 100, STATUS_SUCCESS, 28},
        {"full size", 2, 7, 100, STATUS_SUCCESS, 32},
        {"security in 20", 3, 0, 20, STATUS_SUCCESS, 20},
        {"security in 19", 3, 0, 19, STATUS_ACCESS_DENIED, 0},
        {"all information of the root", 1, 18, 4096, STATUS_SUCCESS, 102},
        {"unknown file class", 1, 99, 4096, STATUS_NOT_SUPPORTED, 0},
        {"unknown info type", 9, 1, 4096, STATUS_NOT_SUPPORTED, 0},
    };
    for (const Case &c : cases) {
        Reply r = one(on_tree(CMD_QUERY_INFO, query_info_body(root, c.type, c.info_class, c.out_length)));
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(get(r.body, 4, 4), c.length) << c.name;
        }
    }
}

TEST_F(SmbEngine, EscapesAreRefused)
{
    connect();
    write_file(top_ + "/secret", "outside");
    // The link lies inside the share but leads to the folder above it, so names that start with
    // "up" contain no ".." and still lead out.
    ASSERT_EQ(symlink(top_.c_str(), (share_ + "/up").c_str()), 0);
    // FILE_OPEN_IF opens an existing file and creates a missing one, so a name that slipped
    // through would succeed either way. The rows cover climbing with "..", absolute names in both
    // slash styles, and the link, to an existing file as well as a new one.
    for (const char *name : {"..\\secret", "sub\\..\\..\\secret", "\\secret", "/etc/passwd", "up\\secret",
                             "up\\new-file"}) {
        Reply r = one(on_tree(CMD_CREATE, create_body(name, FILE_OPEN_IF)));
        EXPECT_EQ(r.status, STATUS_ACCESS_DENIED) << name;
    }
    EXPECT_FALSE(g_file_test((top_ + "/new-file").c_str(), G_FILE_TEST_EXISTS));
    /* A rename that climbs out. */
    FileId f = open("mine", FILE_CREATE);
    // Replacing is allowed in the request, so a name collision cannot be the reason for the
    // refusal.
    Reply r = one(on_tree(CMD_SET_INFO, set_info_body(f, 10, rename_info("..\\moved", true))));
    EXPECT_EQ(r.status, STATUS_ACCESS_DENIED);
    r = one(on_tree(CMD_SET_INFO, set_info_body(f, 10, rename_info("up\\moved", true))));
    EXPECT_EQ(r.status, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(g_file_test((top_ + "/moved").c_str(), G_FILE_TEST_EXISTS));
}

/* Home folders hold links whose targets are gone: none may lead a CREATE
 * out of the share, whatever the disposition. Links inside keep working. */
TEST_F(SmbEngine, DanglingLinksLeadNowhereOutside)
{
    connect();
    // A relative target is resolved from the folder that holds the link, so "../made-rel" means a
    // file in top_, next to the share. The target does not exist: an open that follows the link
    // and may create files would make it there.
    ASSERT_EQ(symlink("../made-rel", (share_ + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink((top_ + "/made-abs").c_str(), (share_ + "/dangling-abs").c_str()), 0);
    ASSERT_EQ(symlink("../gone-dir", (share_ + "/dangling-dir").c_str()), 0);
    write_file(share_ + "/real", "real");
    ASSERT_EQ(symlink("real", (share_ + "/to-real").c_str()), 0);
    struct Case {
        const char *name;
        uint32_t disposition;
        uint32_t options;
    } cases[] = {
        {"dangling", FILE_OPEN_IF, 0},         {"dangling", FILE_SUPERSEDE, 0},
        {"dangling", FILE_OVERWRITE_IF, 0},    {"dangling", FILE_CREATE, 0},
        {"dangling-abs", FILE_OPEN_IF, 0},     {"dangling-dir\\new", FILE_CREATE, 0},
        {"dangling-dir", FILE_CREATE, 0x1},    {"dangling-dir\\sub", FILE_OPEN_IF, 0x1},
    };
    for (const Case &c : cases) {
        Reply r = one(on_tree(CMD_CREATE, create_body(c.name, c.disposition, c.options)));
        EXPECT_EQ(r.status, STATUS_ACCESS_DENIED) << c.name << " disposition " << c.disposition;
    }
    // The status alone is not enough: a target could have been created before the request was
    // refused.
    for (const char *made : {"/made-rel", "/made-abs", "/gone-dir"})
        EXPECT_FALSE(g_file_test((top_ + made).c_str(), G_FILE_TEST_EXISTS)) << made;
    FileId f = open("to-real", FILE_OPEN);
    Reply read = one(on_tree(CMD_READ, read_body(f, 0, 4)));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(read.body.end() - 4, read.body.end()), "real");
    /* A listing shows a link as what it names only inside the share: the
     * size of a file outside is not told. */
    write_file(top_ + "/big-secret", std::string(5000, 's'));
    ASSERT_EQ(symlink((top_ + "/big-secret").c_str(), (share_ + "/to-secret").c_str()), 0);
    // Asks for one name on a fresh handle, so the wanted entry is the first and its EndOfFile is
    // at 40 after the 8 fixed bytes.
    auto size_listed = [&](const char *name) {
        FileId dir = open("", FILE_OPEN, 0x1); /* a listing is read once */
        Reply r = one(on_tree(CMD_QUERY_DIRECTORY, query_directory_body(dir, 37, name, 65536)));
        EXPECT_EQ(r.status, STATUS_SUCCESS) << name;
        return get(r.body, 8 + 40, 8);
    };
    EXPECT_EQ(size_listed("to-real"), 4u);
    // The size of a symbolic link itself is the length of the path stored in it. The listing must
    // show this number and not the 5000 bytes of the file behind the link.
    EXPECT_EQ(size_listed("to-secret"), top_.size() + strlen("/big-secret"));
}

/* A FIFO or a device in a share is refused at once: the I/O thread never
 * waits on one, and the connection goes on. */
TEST_F(SmbEngine, SpecialFilesAreRefusedWithoutWaiting)
{
    // A plain open of a FIFO for reading blocks until someone opens it for writing, and nobody
    // does here. An engine that waited would hang this test rather than fail it.
    ASSERT_EQ(mkfifo((share_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((ro_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", (share_ + "/to-fifo").c_str()), 0);
    connect();
    for (uint32_t disposition : {FILE_OPEN, FILE_OPEN_IF, FILE_OVERWRITE_IF, FILE_SUPERSEDE})
        for (const char *name : {"fifo", "to-fifo"})
            EXPECT_EQ(one(on_tree(CMD_CREATE, create_body(name, disposition))).status, STATUS_ACCESS_DENIED)
                << name << " disposition " << disposition;
    EXPECT_EQ(one(on_tree(CMD_CREATE, create_body("fifo", FILE_OPEN), 2)).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(one(on_tree(CMD_ECHO, Bytes{4, 0, 0, 0})).status, STATUS_SUCCESS);
}

TEST_F(SmbEngine, OpenFilesPerSessionAreCapped)
{
    connect();
    write_file(share_ + "/f", "f");
    size_t opened = 0, refused = 0;
    FileId first;
    for (int i = 0; i < 5000; i++) {
        // Even rounds open the share's root folder and odd rounds the file, so both kinds of
        // handle count towards the same limit.
        Reply r = one(on_tree(CMD_CREATE, create_body(i % 2 ? "f" : "", FILE_OPEN)));
        if (r.status == STATUS_SUCCESS) {
            // Only the first success stores its id; it is closed later to free exactly one place.
            if (opened++ == 0)
                first = FileId(r.body.begin() + 64, r.body.begin() + 80);
        } else {
            EXPECT_EQ(r.status, STATUS_TOO_MANY_OPENED_FILES);
            refused++;
        }
    }
    EXPECT_EQ(opened, kMaxOpenFiles);
    // Every round either succeeds or is refused for the limit, so the two counts add up to 5000.
    // The loop has to stay longer than kMaxOpenFiles, or nothing would be refused.
    EXPECT_EQ(refused, 5000 - kMaxOpenFiles);
    /* Still answering; a close makes room for one more. */
    EXPECT_EQ(one(on_tree(CMD_ECHO, Bytes{4, 0, 0, 0})).status, STATUS_SUCCESS);
    EXPECT_EQ(one(on_tree(CMD_CLOSE, close_body(first))).status, STATUS_SUCCESS);
    open("f", FILE_OPEN);
    EXPECT_EQ(one(on_tree(CMD_CREATE, create_body("f", FILE_OPEN))).status, STATUS_TOO_MANY_OPENED_FILES);
}

TEST_F(SmbEngine, RenameHonoursReplaceIfExists)
{
    connect();
    write_file(share_ + "/a", "A");
    write_file(share_ + "/b", "B");
    FileId a = open("a", FILE_OPEN);
    // The handle must survive the refused rename, because the second attempt uses it again. The
    // content of "b" is checked in between to show that the refusal came before any change.
    EXPECT_EQ(one(on_tree(CMD_SET_INFO, set_info_body(a, 10, rename_info("b", false)))).status,
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(read_file(share_ + "/b"), "B");
    EXPECT_EQ(one(on_tree(CMD_SET_INFO, set_info_body(a, 10, rename_info("b", true)))).status, STATUS_SUCCESS);
    EXPECT_EQ(read_file(share_ + "/b"), "A");
    EXPECT_FALSE(g_file_test((share_ + "/a").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(SmbEngine, DeleteOnCloseRemovesOnlyWhatItNames)
{
    connect();
    g_mkdir((share_ + "/full").c_str(), 0755);
    write_file(share_ + "/full/keep", "k");
    g_mkdir((share_ + "/empty").c_str(), 0755);
    write_file(share_ + "/Zone.Identifier notes", "user data");
    write_file(share_ + "/file.exe:Zone.Identifier", "[ZoneTransfer]");
    // The body of a class 13 SET_INFO, a single DeletePending byte set to 1.
    const Bytes pending{1};

    FileId full = open("full", FILE_OPEN, 0x1);
    // A folder with content is refused when the mark is set, not when the handle is closed. The
    // close that follows must then leave it alone.
    EXPECT_EQ(one(on_tree(CMD_SET_INFO, set_info_body(full, 13, pending))).status, STATUS_DIRECTORY_NOT_EMPTY);
    one(on_tree(CMD_CLOSE, close_body(full)));
    FileId empty = open("empty", FILE_OPEN, 0x1);
    EXPECT_EQ(one(on_tree(CMD_SET_INFO, set_info_body(empty, 13, pending))).status, STATUS_SUCCESS);
    one(on_tree(CMD_CLOSE, close_body(empty)));
    /* DeletePending 0 deletes nothing. */
    FileId notes = open("Zone.Identifier notes", FILE_OPEN);
    EXPECT_EQ(one(on_tree(CMD_SET_INFO, set_info_body(notes, 13, Bytes{0}))).status, STATUS_SUCCESS);
    one(on_tree(CMD_CLOSE, close_body(notes)));
    // No SET_INFO is sent for this one: opening and closing a file with this name is enough to
    // remove it. The notes file above only has the same words in its name and must stay.
    FileId stream = open("file.exe:Zone.Identifier", FILE_OPEN);
    one(on_tree(CMD_CLOSE, close_body(stream)));

    EXPECT_EQ(read_file(share_ + "/full/keep"), "k");
    EXPECT_FALSE(g_file_test((share_ + "/empty").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(read_file(share_ + "/Zone.Identifier notes"), "user data");
    EXPECT_FALSE(g_file_test((share_ + "/file.exe:Zone.Identifier").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(SmbEngine, HiddenNamesOfASharedHomeAreAbsent)
{
    /* share_ is the user's home, shared writable. */
    g_mkdir((share_ + "/.ssh").c_str(), 0700);
    write_file(share_ + "/.ssh/id_rsa", "private key");
    write_file(share_ + "/.bashrc", "rc");
    g_mkdir((share_ + "/docs").c_str(), 0755);
    write_file(share_ + "/visible.txt", "visible");
    write_file(ro_ + "/.dotfile", "not in home");
    // The home folder is fixed when the engine is made, hence the new one. connect has to come
    // after it, since a session belongs to the engine that granted it.
    start(share_);
    connect();
    // Hidden names answer as if they did not exist: PATH_NOT_FOUND when the hidden part is a
    // folder on the way, NAME_NOT_FOUND when it is the last part. This holds for creating too, so
    // ".config" cannot be made. A leading ".\\" does not get around the rule, and a name with ".."
    // is denied outright.
    struct Case {
        const char *name;
        uint32_t disposition, options, tree, status;
    } cases[] = {
        {".ssh\\id_rsa", FILE_OPEN, 0, 1, STATUS_OBJECT_PATH_NOT_FOUND},
        {".ssh", FILE_OPEN, FILE_DIRECTORY_FILE, 1, STATUS_OBJECT_NAME_NOT_FOUND},
        {".bashrc", FILE_OVERWRITE_IF, 0, 1, STATUS_OBJECT_NAME_NOT_FOUND},
        {".bashrc", FILE_SUPERSEDE, 0, 1, STATUS_OBJECT_NAME_NOT_FOUND},
        {".bashrc", FILE_OPEN, FILE_DELETE_ON_CLOSE, 1, STATUS_OBJECT_NAME_NOT_FOUND},
        {".\\.bashrc", FILE_OPEN, 0, 1, STATUS_OBJECT_NAME_NOT_FOUND},
        {"docs\\..\\.bashrc", FILE_OPEN, 0, 1, STATUS_ACCESS_DENIED},
        {".config", FILE_CREATE, FILE_DIRECTORY_FILE, 1, STATUS_OBJECT_NAME_NOT_FOUND},
        {".config\\autostart\\run.desktop", FILE_OPEN_IF, 0, 1, STATUS_OBJECT_PATH_NOT_FOUND},
        {".bashrc:Zone.Identifier", FILE_OPEN_IF, 0, 1, STATUS_OBJECT_NAME_NOT_FOUND},
        /* The share above the home folder hides the same names. */
        {"share\\.ssh\\id_rsa", FILE_OPEN, 0, 3, STATUS_OBJECT_PATH_NOT_FOUND},
        {"share\\visible.txt", FILE_OPEN, 0, 3, STATUS_SUCCESS},
        /* Only the first part below home counts, and other shares keep
         * their dot files. */
        {"docs\\.notes", FILE_OPEN_IF, 0, 1, STATUS_SUCCESS},
        {".dotfile", FILE_OPEN, 0, 2, STATUS_SUCCESS},
        {"visible.txt", FILE_OPEN, 0, 1, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        // connect joined only tree 1. A CREATE on a tree that was not joined would fail for that
        // reason and not test the name.
        if (c.tree == 3)
            one({CMD_TREE_CONNECT, tree_connect_body("top"), 0, session_});
        if (c.tree == 2)
            one({CMD_TREE_CONNECT, tree_connect_body("ro"), 0, session_});
        Reply r = one(on_tree(CMD_CREATE, create_body(c.name, c.disposition, c.options), c.tree));
        EXPECT_EQ(r.status, c.status) << c.name << " on tree " << c.tree;
        if (r.status == STATUS_SUCCESS)
            one(on_tree(CMD_CLOSE, close_body(FileId(r.body.begin() + 64, r.body.begin() + 80)), c.tree));
    }

    /* A visible file still reads and writes; a rename cannot make a
     * hidden name. */
    FileId f = open("visible.txt", FILE_OPEN);
    Reply read = one(on_tree(CMD_READ, read_body(f, 0, 7)));
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    // The data of a READ response starts after 16 fixed bytes.
    EXPECT_EQ(std::string(read.body.begin() + 16, read.body.end()), "visible");
    // One byte at offset 0 replaces the first letter and leaves the rest, which turns "visible"
    // into "Visible" on disk.
    EXPECT_EQ(one(on_tree(CMD_WRITE, write_body(f, 0, Bytes{'V'}))).status, STATUS_SUCCESS);
    // A rename to a hidden name in the share's root is denied, where a CREATE of such a name gets
    // NAME_NOT_FOUND. A target inside a hidden folder gets the same PATH_NOT_FOUND as a CREATE.
    EXPECT_EQ(one(on_tree(CMD_SET_INFO, set_info_body(f, 10, rename_info(".profile", true)))).status,
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(one(on_tree(CMD_SET_INFO, set_info_body(f, 10, rename_info(".ssh\\id_rsa", true)))).status,
              STATUS_OBJECT_PATH_NOT_FOUND);
    one(on_tree(CMD_CLOSE, close_body(f)));

    EXPECT_EQ(read_file(share_ + "/visible.txt"), "Visible");
    EXPECT_EQ(read_file(share_ + "/.ssh/id_rsa"), "private key");
    EXPECT_EQ(read_file(share_ + "/.bashrc"), "rc");
    // Each of these names was the target of a request above that could have created it.
    for (const char *absent : {"/.config", "/.profile", "/.bashrc:Zone.Identifier"})
        EXPECT_FALSE(g_file_test((share_ + absent).c_str(), G_FILE_TEST_EXISTS)) << absent;
    EXPECT_TRUE(g_file_test((share_ + "/docs/.notes").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(SmbEngine, DeleteOnCloseRemovesTheFileItsHandleNames)
{
    connect();
    /* The guest renames the folder above an open handle, and a new file
     * takes the old name. */
    g_mkdir((share_ + "/dir").c_str(), 0755);
    write_file(share_ + "/dir/f", "opened");
    FileId f = open("dir\\f", FILE_OPEN);
    // The folder is renamed through its own handle while f is still open below it. Afterwards the
    // opened file is at moved/f, and a different file is put at dir/f, the path under which f was
    // opened.
    FileId dir = open("dir", FILE_OPEN, FILE_DIRECTORY_FILE);
    ASSERT_EQ(one(on_tree(CMD_SET_INFO, set_info_body(dir, 10, rename_info("moved", false)))).status,
              STATUS_SUCCESS);
    one(on_tree(CMD_CLOSE, close_body(dir)));
    g_mkdir((share_ + "/dir").c_str(), 0755);
    write_file(share_ + "/dir/f", "new");
    // The delete is asked for only after the swap, so an engine that kept the old path would
    // remove the new file.
    ASSERT_EQ(one(on_tree(CMD_SET_INFO, set_info_body(f, 13, Bytes{1}))).status, STATUS_SUCCESS);
    one(on_tree(CMD_CLOSE, close_body(f)));
    EXPECT_EQ(read_file(share_ + "/dir/f"), "new");
    EXPECT_FALSE(g_file_test((share_ + "/moved/f").c_str(), G_FILE_TEST_EXISTS));

    /* Moved by someone else, out of the tree's sight: the file now at the
     * old name is not the handle's, and stays. */
    write_file(share_ + "/g", "opened");
    FileId g = open("g", FILE_OPEN, FILE_DELETE_ON_CLOSE);
    // This rename does not pass through the engine, so it cannot know the new place. At close
    // neither file may go: the one at "g" is not the opened one, and the moved one is left where
    // it is.
    ASSERT_EQ(g_rename((share_ + "/g").c_str(), (share_ + "/g.moved").c_str()), 0);
    write_file(share_ + "/g", "new");
    one(on_tree(CMD_CLOSE, close_body(g)));
    EXPECT_EQ(read_file(share_ + "/g"), "new");
    EXPECT_EQ(read_file(share_ + "/g.moved"), "opened");

    /* A read-only tree keeps a download mark the guest only opened. */
    write_file(ro_ + "/photo.jpg:Zone.Identifier", "[ZoneTransfer]");
    one({CMD_TREE_CONNECT, tree_connect_body("ro"), 0, session_});
    FileId mark = open("photo.jpg:Zone.Identifier", FILE_OPEN, 0, 2);
    one(on_tree(CMD_CLOSE, close_body(mark), 2));
    EXPECT_EQ(read_file(ro_ + "/photo.jpg:Zone.Identifier"), "[ZoneTransfer]");
}

TEST_F(SmbEngine, ReadOnlyTreeRefusesChanges)
{
    uint32_t tree = connect("ro");
    ASSERT_EQ(tree, 2u);
    // Opening for reading is allowed on this tree, and the handle is needed so that the rows below
    // fail because of the tree and not because of an unknown file.
    FileId f = open("fixed.txt", FILE_OPEN, 0, 2);
    // Covers changes by name and changes through an open handle. The truncate row sets class 20,
    // the end of file, to 0 with eight zero bytes.
    struct Case {
        const char *name;
        Msg msg;
    } cases[] = {
        {"create", on_tree(CMD_CREATE, create_body("new", FILE_CREATE), 2)},
        {"overwrite", on_tree(CMD_CREATE, create_body("fixed.txt", FILE_OVERWRITE_IF), 2)},
        {"delete on close", on_tree(CMD_CREATE, create_body("fixed.txt", FILE_OPEN, FILE_DELETE_ON_CLOSE), 2)},
        {"write", on_tree(CMD_WRITE, write_body(f, 0, Bytes(3, 'z')), 2)},
        {"truncate", on_tree(CMD_SET_INFO, set_info_body(f, 20, Bytes(8, 0)), 2)},
        {"rename", on_tree(CMD_SET_INFO, set_info_body(f, 10, rename_info("other", true)), 2)},
        {"delete", on_tree(CMD_SET_INFO, set_info_body(f, 13, Bytes{1}), 2)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(one(c.msg).status, STATUS_ACCESS_DENIED) << c.name;
    EXPECT_EQ(read_file(ro_ + "/fixed.txt"), "fixed");
}

TEST_F(SmbEngine, TreeAndRequestChecks)
{
    connect();
    // The messages carry session id 0, and the expected statuses come from the tree and the
    // request itself. "Share" differs from the existing "share" only in its capital letter and is
    // still unknown.
    struct Case {
        const char *name;
        Msg msg;
        uint32_t status;
    } cases[] = {
        {"unknown share", {CMD_TREE_CONNECT, tree_connect_body("Share"), 0, 0}, STATUS_ACCESS_DENIED},
        {"IPC$", {CMD_TREE_CONNECT, tree_connect_body("IPC$"), 0, 0}, STATUS_SUCCESS},
        {"create on an unknown tree", {CMD_CREATE, create_body("x", FILE_OPEN), 9, 0}, STATUS_NETWORK_NAME_DELETED},
        {"create of a missing file", {CMD_CREATE, create_body("missing", FILE_OPEN), 1, 0},
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"create with a name past the body", {CMD_CREATE, [] {
                                                   Bytes b = create_body("x", FILE_OPEN);
                                                   // Offset 46 of the CREATE body is NameLength. It
                                                   // claims 2000 bytes where the body holds a single
                                                   // character.
                                                   put(b, 46, 2000, 2);
                                                   return b;
                                               }(), 1, 0},
         STATUS_INVALID_PARAMETER},
        {"logoff with tree 0", {CMD_LOGOFF, Bytes{4, 0, 0, 0}, 0, 0}, STATUS_SUCCESS},
        {"disconnect of an unknown tree", {CMD_TREE_DISCONNECT, Bytes{4, 0, 0, 0}, 5, 0},
         STATUS_NETWORK_NAME_DELETED},
        {"close with a wrong StructureSize", {CMD_CLOSE, Bytes(10, 0), 1, 0}, STATUS_INVALID_PARAMETER},
        {"ioctl object id", {CMD_IOCTL, [] {
                                 Bytes b(56, 0);
                                 put(b, 0, 57, 2);
                                 put(b, 4, 0x000900C0, 4);
                                 return b;
                             }(), 1, 0},
         STATUS_NOT_SUPPORTED},
        {"change notify", {CMD_CHANGE_NOTIFY, Bytes(32, 0), 1, 0}, STATUS_NOT_SUPPORTED},
        {"unknown command", {77, Bytes(8, 0), 1, 0}, STATUS_NOT_SUPPORTED},
    };
    // The rows run in order on one connection. The LOGOFF among them must not end the work on tree
    // 1, as the open after the loop still expects success there.
    for (const Case &c : cases)
        EXPECT_EQ(one(c.msg).status, c.status) << c.name;
    /* An existing name with FILE_CREATE opens it; the first file is 11. */
    write_file(share_ + "/exists", "e");
    FileId f = open("exists", FILE_CREATE);
    // The second half of the FileId holds the running number. It shows that none of the failed
    // requests above used one up, so a row that opens a file successfully would change the
    // expected 11.
    EXPECT_EQ(get(f, 8, 8), 11u);
    EXPECT_EQ(read_file(share_ + "/exists"), "e");
}

/* The queue in front of the I/O thread while the thread waits on a slow
 * reply sender: a flood is refused at the request count or the byte
 * count, only the connections that met the full queue are dropped, and
 * the server answers a new connection once the sender moves again. */
class SmbServerQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sender records the connection, wakes the test and then waits until released_ is set,
        // which holds the I/O thread inside the reply. Waiting on moved_ gives lock_ back, so the
        // test can still read replies_ meanwhile.
        server_ = std::make_unique<Server>([] { return std::vector<TreeInfo>{}; },
                                           [this](uint32_t id, const uint8_t *, size_t) {
                                               std::unique_lock<std::mutex> lock(lock_);
                                               replies_.push_back(id);
                                               moved_.notify_all();
                                               moved_.wait(lock, [this] { return released_; });
                                           },
                                           "samba-test", std::string());
        /* The first reply holds the I/O thread in the sender. */
        EXPECT_EQ(push(5, negotiate_), PushResult::queued);
        std::unique_lock<std::mutex> lock(lock_);
        // Tests may start counting only once the I/O thread is stuck in the sender. Before that,
        // it could still take requests from the queue and the exact numbers would vary.
        ASSERT_TRUE(moved_.wait_for(lock, tavro::test::failure_bound(std::chrono::seconds(5)),
                                    [this] { return !replies_.empty(); }));
    }

    void TearDown() override
    {
        // The I/O thread may still be held in the sender, so it is let go before the server is
        // destroyed. Tests that released it already lose nothing by the second call.
        release();
        server_.reset();
    }

    PushResult push(uint32_t id, const Bytes &b) { return server_->push(id, b.data(), b.size()); }

    void release()
    {
        // The flag is set under the lock, so the sender cannot miss the wake-up between testing it
        // and going to sleep. It is never cleared: later replies pass through without waiting.
        std::lock_guard<std::mutex> lock(lock_);
        released_ = true;
        moved_.notify_all();
    }

    // Waits for a reply to the given connection and returns false when the time runs out. All
    // replies since SetUp count, so the id has to be one that was not answered before.
    bool replied_to(uint32_t id)
    {
        std::unique_lock<std::mutex> lock(lock_);
        return moved_.wait_for(lock, tavro::test::failure_bound(std::chrono::seconds(5)), [&] {
            return std::find(replies_.begin(), replies_.end(), id) != replies_.end();
        });
    }

    const Bytes negotiate_ = frame({{CMD_NEGOTIATE, negotiate_body()}});
    // A NetBIOS header with length 0: four bytes that count as a request, so the request limit is
    // reached long before the byte limit matters.
    const Bytes keep_alive_ = Bytes(4, 0);
    std::mutex lock_;
    std::condition_variable moved_;
    std::vector<uint32_t> replies_;
    bool released_ = false;
    // Declared last and so destroyed first, while the mutex, the condition variable and the list
    // that the sender uses still exist.
    std::unique_ptr<Server> server_;
};

TEST_F(SmbServerQueue, RequestCountIsBounded)
{
    size_t queued = 0;
    // Pushes 100 more than fit; the comparison adds 1 for each one accepted. Since the request
    // held in the sender takes one place, one fewer than the limit gets in.
    for (size_t i = 0; i < kMaxQueuedRequests + 100; i++)
        queued += push(6, keep_alive_) == PushResult::queued;
    /* The request in the sender still counts. */
    EXPECT_EQ(queued, kMaxQueuedRequests - 1);
    EXPECT_EQ(server_->queued_requests(), kMaxQueuedRequests);
    release();
    EXPECT_TRUE(tavro::test::wait_until([&] { return server_->queued_requests() == 0; }, std::chrono::seconds(5)));
    /* The dropped connection stays refused; a new one is served. */
    EXPECT_EQ(push(6, negotiate_), PushResult::queue_full);
    // Emptying the queue does not bring connection 6 back, so the new id is what makes this push
    // succeed.
    EXPECT_EQ(push(9, negotiate_), PushResult::queued);
    EXPECT_TRUE(replied_to(9));
}

TEST_F(SmbServerQueue, QueuedBytesAreBounded)
{
    const Bytes piece(kMaxIo, 0xff); /* a bad NetBIOS length: dropped at once when handled */
    size_t queued = 0;
    // The small request held in the sender still occupies some bytes, so one piece fewer fits than
    // the division gives. If the limit were 4 pieces, 3 would be accepted and the fourth would
    // pass it by the size of that request.
    for (size_t i = 0; i < kMaxQueuedBytes / kMaxIo + 4; i++)
        queued += push(6, piece) == PushResult::queued;
    EXPECT_EQ(queued, kMaxQueuedBytes / kMaxIo - 1);
    EXPECT_LE(server_->queued_bytes(), kMaxQueuedBytes);
    /* A piece of another connection that meets the full queue drops it
     * too; once drained, a new connection is served. */
    EXPECT_EQ(push(7, piece), PushResult::queue_full);
    release();
    // The count can reach 0 only after the release, when the I/O thread has worked through the
    // pieces.
    EXPECT_TRUE(tavro::test::wait_until([&] { return server_->queued_bytes() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(push(9, negotiate_), PushResult::queued);
    EXPECT_TRUE(replied_to(9));
}

} // namespace
