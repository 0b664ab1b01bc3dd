/* The test host's clipboard and file-transfer side of the guest agent. */
#include "tavro-test-host-clipboard.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include <openssl/evp.h>

#include "tavro-test-host-startup.h"

namespace tavro::testhost {

namespace {

// The most file bytes one piece carries: the senders cut files at it and data_sink reports longer
// pieces.
constexpr uint32_t kPiece = 1924;

// Hashes step by step, so a file can be checked piece by piece without being held in memory.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void add(const uint8_t *data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    // Finishes the digest, so it may be called once, after the last add.
    std::string hex()
    {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, md, &n);
        std::string out;
        char buf[3];
        for (unsigned i = 0; i < n; i++) {
            std::snprintf(buf, sizeof buf, "%02x", md[i]);
            out += buf;
        }
        return out;
    }

private:
    EVP_MD_CTX *ctx_;
};

void line(const std::string &text)
{
    std::printf("%s\n", text.c_str());
    // Flushed at once, since stdout to a pipe is otherwise held in a buffer and a waiting reader
    // would not see the line.
    std::fflush(stdout);
}

// Two digits make a byte and an odd last digit is dropped: "41b" gives the single byte 0x41. A
// pair with no hex digit makes stoul throw.
Bytes from_hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Spaces become dots too, so a name stays one word in the space-separated output lines. Each byte
// of a multi-byte character gives its own dot.
std::string printable(const Bytes &bytes)
{
    std::string text(bytes.begin(), bytes.end());
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == ' ')
            c = '.';
    return text;
}

// May block for up to ten seconds, so do not call it with the script's lock held. Null means there
// is no open channel to send on.
std::shared_ptr<Channel> linked(Host &host, uint8_t type)
{
    auto ch = host.wait_linked(type, 0, Millis(10000));
    return ch && !ch->closed() ? ch : nullptr;
}

} // namespace

// A file on its way in, from its start message until its last byte, a cancel or the next start.
struct ClipboardScript::Receiving {
    std::string name;
    uint64_t size = 0;
    uint64_t got = 0;
    // Pieces taken so far, which is also the index the next one must have.
    uint32_t pieces = 0;
    uint32_t mtime = 0;
    Sha256 sha;
};

ClipboardScript::ClipboardScript() = default;

ClipboardScript::~ClipboardScript()
{
    delete file_;
}

// Returns false for other types and for payloads too short for their fixed fields. A bad piece
// counts as handled: it is reported and true is returned.
bool ClipboardScript::data_sink(uint32_t type, const Bytes &payload)
{
    std::lock_guard<std::mutex> lock(mu_);
    std::ostringstream out;
    if (type == 33 && payload.size() >= 12) {
        uint64_t size = get_u32(payload, 0) | (static_cast<uint64_t>(get_u32(payload, 4)) << 32);
        uint32_t name_size = get_u32(payload, 8);
        // The stated name length is cut to the bytes that are really there, and one terminating
        // zero is then removed.
        std::string name(payload.begin() + 12, payload.begin() + 12 + std::min<size_t>(name_size, payload.size() - 12));
        if (!name.empty() && name.back() == '\0')
            name.pop_back();
        // A new start replaces an unfinished file without a line about the old one.
        delete file_;
        file_ = new Receiving();
        file_->name = printable(Bytes(name.begin(), name.end()));
        file_->size = size;
        out << "clip-start " << size << " " << file_->name;
        line(out.str());
        // An empty file has no pieces to complete it, so its result is printed here with the hash
        // of no data. A name ending in a backslash gets the clip-start line alone.
        if (size == 0 && (name.empty() || name.back() != '\\')) {
            std::ostringstream done;
            done << "clip-file " << file_->name << " 0 " << file_->sha.hex() << " 0 0";
            line(done.str());
            delete file_;
            file_ = nullptr;
        }
        return true;
    }
    if (type == 34 && payload.size() >= 16) {
        uint32_t count = get_u32(payload, 0), index = get_u32(payload, 4), mtime = get_u32(payload, 8);
        uint32_t length = get_u32(payload, 12);
        // The payload has at least 16 bytes here, so the subtraction cannot wrap.
        if (!file_ || length > payload.size() - 16) {
            line("clip-bad piece without a file");
            return true;
        }
        // The piece is reported but still hashed and counted, so the final line describes what
        // really arrived.
        if (index != file_->pieces || length > kPiece || index >= count)
            line("clip-bad piece " + std::to_string(index) + " of " + std::to_string(count) + " with " +
                 std::to_string(length) + " bytes");
        file_->sha.add(payload.data() + 16, length);
        file_->got += length;
        file_->pieces++;
        file_->mtime = mtime;
        // Only the last piece may carry the modification time.
        if (index + 1 != count && mtime != 0)
            line("clip-bad modification time before the last piece");
        // The end is decided by bytes, not by the piece count: a size of 4000 is complete after
        // 1924 + 1924 + 152.
        if (file_->got >= file_->size) {
            out << "clip-file " << file_->name << " " << file_->got << " " << file_->sha.hex() << " "
                << file_->pieces << " " << file_->mtime;
            line(out.str());
            delete file_;
            file_ = nullptr;
        }
        return true;
    }
    if (type == 35 && payload.size() >= 1) {
        /* The partial file is dropped. */
        delete file_;
        file_ = nullptr;
        line("clip-cancel " + std::to_string(payload[0]));
        return true;
    }
    if (type == 36 && payload.size() >= 1) {
        line("clip-end " + std::to_string(payload[0]));
        return true;
    }
    return false;
}

void ClipboardScript::on_message(Channel &channel, const Message &message)
{
    if (channel.type() != 1 || message.type != kMsgcMainAgentData)
        return;
    // The lock covers both the reader, which is kept between messages, and selection_, which
    // command() changes on another thread.
    std::lock_guard<std::mutex> lock(mu_);
    agent_.feed(message.body, [this](uint32_t type, const Bytes &payload) {
        // Once capability 6 is announced, clipboard messages start with 4 more bytes, so the type
        // word moves from offset 0 to 4 and the data from 4 to 8.
        size_t skip = selection_ ? 4 : 0;
        if (type != 4 || payload.size() < skip + 4)
            return;
        Sha256 sha;
        sha.add(payload.data() + skip + 4, payload.size() - skip - 4);
        std::ostringstream out;
        out << "clip-data " << get_u32(payload, skip) << " " << payload.size() - skip - 4 << " " << sha.hex();
        line(out.str());
    });
}

// Returns false only for an unknown name. With no usable channel the command still counts as
// handled.
bool ClipboardScript::command(Host &host, const std::string &name, std::istream &args)
{
    // Puts the four selection bytes in front when they are in force, except on type 6, the
    // announcement that turns them on. The lock is let go before linked(), which may wait for
    // seconds while on_message needs the same lock.
    auto agent = [&](uint32_t type, const Bytes &body) {
        Bytes payload;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (selection_ && type != 6)
                payload = {0, 0, 0, 0};
        }
        payload.insert(payload.end(), body.begin(), body.end());
        if (auto ch = linked(host, 1))
            send_agent_stream(*ch, agent_message(type, payload), 2048);
    };
    if (name == "clip-caps") {
        uint32_t word = 0;
        args >> word;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Bit 6 of the word decides: 64 turns the prefix on, 32 turns it off. It is set before
            // sending, so answers are already read in the new layout.
            selection_ = (word >> 6) & 1;
        }
        agent(6, BodyWriter().u32(0).u32(word).take());
    } else if (name == "clip-grab") {
        BodyWriter w;
        uint32_t type = 0;
        // Reads up to the end of the line or the first word that is no number; with no types the
        // grab is empty.
        while (args >> type)
            w.u32(type);
        agent(7, w.take());
    } else if (name == "clip-request") {
        uint32_t type = 0;
        args >> type;
        agent(8, BodyWriter().u32(type).take());
    } else if (name == "clip-data") {
        uint32_t type = 0;
        std::string hex;
        args >> type >> hex;
        Bytes data = from_hex(hex);
        agent(4, BodyWriter().u32(type).bytes(data.data(), data.size()).take());
    } else if (name == "clip-fill") {
        uint32_t type = 0;
        size_t size = 0;
        std::string fill;
        args >> type >> size >> fill;
        Bytes body = BodyWriter().u32(type).take();
        const size_t head = body.size();
        /* Made in blocks: a host that spends seconds making a message
         * sends nothing meanwhile, and the client rightly ends a session
         * whose host is silent that long. */
        body.resize(head + size, 0x01);
        if (fill != "controls") {
            uint8_t period[104]; /* the text repeats every 104 bytes (8 and 26) */
            for (size_t i = 0; i < sizeof period; i++)
                period[i] = i % 8 == 7 ? ' ' : static_cast<uint8_t>('a' + i % 26);
            // The last copy is cut to what is left: 250 bytes are filled as 104 + 104 + 42.
            for (size_t off = 0; off < size; off += sizeof period)
                memcpy(body.data() + head + off, period, std::min(sizeof period, size - off));
        }
        agent(4, body);
    } else if (name == "clip-release") {
        agent(9, {});
    } else if (name == "clip-send-file" || name == "file-out-send") {
        std::string hex;
        uint64_t size = 0;
        args >> hex >> size;
        Bytes file_name = from_hex(hex);
        auto data = linked(host, kChannelData);
        // Without a data channel nothing is sent and no clip-sent line appears.
        if (!data)
            return true;
        bool clipboard = name == "clip-send-file";
        if (clipboard) {
            BodyWriter w;
            w.u32(static_cast<uint32_t>(size)).u32(static_cast<uint32_t>(size >> 32));
            // The stated name size includes the zero added after it.
            w.u32(static_cast<uint32_t>(file_name.size() + 1)).bytes(file_name.data(), file_name.size()).u8(0);
            send_port_stream(*data, data_message(33, w.take()), 0);
        }
        // Rounded up, so 4000 bytes make 3 pieces and an empty file makes none; its start message
        // is then the whole transfer.
        uint32_t count = static_cast<uint32_t>((size + kPiece - 1) / kPiece);
        Sha256 sha;
        Bytes chunk;
        for (uint32_t i = 0; i < count; i++) {
            // Widened before multiplying, so offsets past 4 GiB do not wrap.
            uint64_t off = static_cast<uint64_t>(i) * kPiece;
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, size - off));
            chunk.resize(n);
            for (uint32_t k = 0; k < n; k++)
                chunk[k] = pattern_byte(off + k);
            sha.add(chunk.data(), n);
            BodyWriter w;
            // The fixed time goes on the last piece and the others carry 0, the same rule
            // data_sink checks for files coming in.
            if (clipboard)
                w.u32(count).u32(i).u32(i + 1 == count ? 1700000000u : 0).u32(n);
            else
                w.u32(static_cast<uint32_t>(size)).u32(count).u32(i).u32(0).u32(n).u32(0).u32(0);
            w.bytes(chunk.data(), n);
            send_port_stream(*data, data_message(clipboard ? 34 : 9, w.take()), 0);
        }
        // The hash is of the contents as generated, for comparison with the file the client wrote.
        std::ostringstream out;
        out << "clip-sent " << size << " " << sha.hex();
        line(out.str());
    } else {
        return false;
    }
    return true;
}

} // namespace tavro::testhost
