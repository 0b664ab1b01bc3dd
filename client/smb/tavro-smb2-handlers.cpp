/* The request handlers of the SMB2 server: one command at a time, on the
 * shared trees of the session. Every offset and length of a request is
 * checked against its body before use. */
#include <string.h>

#include <string>

#include <glib.h>

#include "tavro-smb2-proto.h"
#include "tavro-smb2-server.h"
#include "tavro-wire.h"

namespace tavro::smb {
namespace {

constexpr uint32_t kAttrDirectory = 0x10, kAttrHidden = 0x2, kAttrReadOnly = 0x1;
constexpr uint32_t FSCTL_CREATE_OR_GET_OBJECT_ID = 0x000900C0;

// Knows no buffer size, so the caller must already have shown that width bytes are there, through
// fixed(), span() or a size test of its own.
uint64_t get(const uint8_t *p, unsigned width)
{
    return tavro_wire_get_le(p, width);
}

void put(uint8_t *p, uint64_t v, unsigned width)
{
    tavro_wire_put_le(p, v, width);
}

// The flags are independent bits: a hidden, read-only directory gives 0x10 | 0x2 | 0x1 = 0x13, a
// plain file 0.
uint32_t attributes(const FileRecord &r)
{
    uint32_t a = 0;
    if (r.is_directory)
        a |= kAttrDirectory;
    if (r.is_hidden)
        a |= kAttrHidden;
    if (r.read_only)
        a |= kAttrReadOnly;
    return a;
}

/* UTF-16LE bytes to UTF-8; false for odd lengths, bad text or NULs. */
bool utf16_to_utf8(const uint8_t *p, size_t n, std::string *out)
{
    if (n % 2)
        return false;
    if (n == 0) {
        out->clear();
        return true;
    }
    // The units are built through get() because p may be unaligned and the wire order is
    // little-endian whatever the host uses.
    std::vector<gunichar2> units(n / 2);
    for (size_t i = 0; i < units.size(); i++)
        units[i] = static_cast<gunichar2>(get(p + 2 * i, 2));
    glong written = 0;
    gchar *text = g_utf16_to_utf8(units.data(), static_cast<glong>(units.size()), nullptr, &written, nullptr);
    if (text == nullptr)
        return false;
    out->assign(text, static_cast<size_t>(written));
    g_free(text);
    return out->find('\0') == std::string::npos;
}

/* UTF-8 to UTF-16LE bytes (invalid text gives nothing). */
std::string utf16(const std::string &text)
{
    glong n = 0;
    gunichar2 *units = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &n, nullptr);
    std::string out;
    if (units == nullptr)
        return out;
    // n counts UTF-16 units, not bytes: "NTFS" gives n = 4 and an 8-byte string. Callers put this
    // byte size into the length fields.
    out.resize(static_cast<size_t>(n) * 2);
    for (glong i = 0; i < n; i++)
        put(reinterpret_cast<uint8_t *>(&out[2 * static_cast<size_t>(i)]), units[i], 2);
    g_free(units);
    return out;
}

// A code without a case takes the fallback, so each caller chooses the status that suits its own
// operation: create() passes STATUS_OBJECT_NAME_NOT_FOUND, write() STATUS_UNSUCCESSFUL.
uint32_t map_tree_error(int64_t rc, uint32_t fallback)
{
    switch (rc) {
    case TREE_NOT_EMPTY:
        return STATUS_DIRECTORY_NOT_EMPTY;
    case TREE_ACCESS_DENIED:
        return STATUS_ACCESS_DENIED;
    case TREE_COLLISION:
        return STATUS_OBJECT_NAME_COLLISION;
    case TREE_NAME_NOT_FOUND:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case TREE_PATH_NOT_FOUND:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case TREE_DISK_FULL:
        return STATUS_DISK_FULL;
    default:
        return fallback;
    }
}

/* Fixed sizes of the directory entry classes (before the name). */
size_t dir_entry_fixed(uint8_t info_class)
{
    // The size is also the offset at which query_directory() copies the name into an entry. 0
    // marks a class that is not served and becomes STATUS_INVALID_INFO_CLASS there.
    switch (info_class) {
    case 1:
        return 64;
    case 2:
        return 68;
    case 3:
        return 94;
    case 12:
        return 12;
    case 37:
        return 104;
    case 38:
        return 80;
    default:
        return 0;
    }
}

} // namespace

// One object serves one request: run() picks the method, which checks the body, works on a Tree
// and answers through e_.send() or e_.error(). When fixed(), tree_known_or_none(), header_tree(),
// open_file() or request_span() reports failure, the error has already been answered and the
// caller must just return; answering again would give one request two replies. span() is the
// exception: it only reports, and its caller answers.
class Handlers {
public:
    Handlers(Engine &e, Connection &c, const uint8_t *body, size_t size) : e_(e), c_(c), body_(body), size_(size) {}

    void run();

private:
    uint32_t header_u32(size_t off) const { return static_cast<uint32_t>(get(c_.header + off, 4)); }
    uint16_t header_u16(size_t off) const { return static_cast<uint16_t>(get(c_.header + off, 2)); }
    uint32_t tree_id() const { return header_u32(H_TREE_ID); }
    // A body too short to hold the field counts as 0, which matches no request's size, so fixed()
    // refuses it without reading past the end.
    uint16_t structure_size() const { return size_ >= 2 ? static_cast<uint16_t>(get(body_, 2)) : 0; }

    /* The body holds the fixed part of a request of this StructureSize. */
    bool fixed(size_t structure)
    {
        // An odd StructureSize counts one byte of the variable part, which may be absent. For 49
        // the mask gives 48, so a read request of 48 bytes passes; an even 24 stays 24.
        if (structure_size() != structure || size_ < (structure & ~static_cast<size_t>(1))) {
            e_.error(c_, STATUS_INVALID_PARAMETER);
            return false;
        }
        return true;
    }

    /* Starts the reply to command: the header and a body of body_size
     * bytes that opens with its StructureSize. */
    uint8_t *reply(uint16_t command, size_t body_size, uint16_t structure, uint32_t tree, uint16_t credit = 1)
    {
        // The order is begin, header, body, send. Handlers that change single header fields must
        // do so after this call, as set_header() comes first. The tree is a parameter because
        // tree_connect() answers with an id that the request's header does not hold yet.
        uint8_t *out = e_.begin(c_, body_size);
        e_.set_header(c_, command, credit, tree);
        put(out, structure, 2);
        return out;
    }

    /* A reply that is its StructureSize and zeros. */
    void reply_fixed(uint16_t command, size_t size, uint32_t tree)
    {
        reply(command, size, static_cast<uint16_t>(size), tree);
        e_.send(c_, size);
    }

    /* A session-wide request may name no tree; one it names must exist. */
    bool tree_known_or_none()
    {
        if (tree_id() != 0 && e_.session_->tree_by_id(tree_id()) == nullptr) {
            e_.error(c_, STATUS_NETWORK_NAME_DELETED);
            return false;
        }
        return true;
    }

    /* A buffer given by an offset from the header start and a length. */
    bool span(uint64_t offset, uint64_t length, const uint8_t **out) const
    {
        // An empty buffer is accepted whatever its offset. It yields body_ and not null, since
        // callers of request_span() take null as a failure; nothing may be read through it on the
        // strength of this check.
        if (length == 0) {
            *out = body_;
            return true;
        }
        // The tests depend on their order: the first keeps the subtraction from wrapping, the
        // second does the same for the remaining size, and length is compared with that remainder
        // so that no sum can overflow. With the 64-byte header, a body of 100 bytes and offset 72,
        // the buffer starts at body byte 8 and may hold 92 bytes.
        if (offset < kHeaderSize || offset - kHeaderSize > size_ || length > size_ - (offset - kHeaderSize))
            return false;
        *out = body_ + (offset - kHeaderSize);
        return true;
    }

    // The 16 bytes at off must lie within the body, which callers ensure with fixed(). A FileId of
    // all ones means the file that create() last opened on this connection, which lets a chained
    // request use a file whose id the client has not seen yet. With no such file the all-ones key
    // is returned unchanged.
    FileIdKey file_id_at(size_t off) const
    {
        FileIdKey k;
        memcpy(k.data(), body_ + off, 16);
        static const FileIdKey all_ones = [] {
            FileIdKey o;
            o.fill(0xff);
            return o;
        }();
        if (k == all_ones && c_.have_last)
            return c_.last_file_id;
        return k;
    }

    /* The tree the header names; answers the request's error and returns
     * null when there is none. */
    Tree *header_tree()
    {
        Tree *tree = e_.session_->tree_by_id(tree_id());
        if (tree == nullptr)
            e_.error(c_, STATUS_NETWORK_NAME_DELETED);
        return tree;
    }

    /* An open file a request names: its tree, its record, the tree's id
     * for it and the FileId that names it. */
    struct OpenRef {
        Tree *tree = nullptr;
        // Points into the session's files map, so it dangles as soon as close() erases the entry;
        // key and id are copies and stay valid.
        Session::OpenFile *file = nullptr;
        int64_t id = -1;
        FileIdKey key{};
        explicit operator bool() const { return file != nullptr; }
    };

    /* Tree of the header and the file of the FileId at body offset off;
     * answers the request's error and returns an empty reference when one
     * is missing. */
    OpenRef open_file(size_t off)
    {
        OpenRef ref;
        Tree *tree = header_tree();
        if (tree == nullptr)
            return ref;
        const FileIdKey k = file_id_at(off);
        auto it = e_.session_->files.find(k);
        // The first eight bytes of a FileId are the id of the tree it was opened on, as create()
        // wrote them. Comparing them with the header's tree keeps a file of one share from being
        // used through another.
        if (it == e_.session_->files.end() || get(k.data(), 8) != tree->info().id) {
            e_.error(c_, STATUS_FILE_CLOSED);
            return ref;
        }
        ref.tree = tree;
        ref.file = &it->second;
        // The second half of the key is the tree's own id for the file, the one its calls expect.
        ref.id = static_cast<int64_t>(get(k.data() + 8, 8));
        ref.key = k;
        return ref;
    }

    /* span() for a buffer the request must hold: its start, or null (and
     * STATUS_INVALID_PARAMETER answered) when the body does not hold it. */
    const uint8_t *request_span(uint64_t offset, uint64_t length)
    {
        const uint8_t *p = nullptr;
        if (span(offset, length, &p))
            return p;
        e_.error(c_, STATUS_INVALID_PARAMETER);
        return nullptr;
    }

    // Runs both when the login completes and just before tree_connect() looks up a name, so
    // e_.trees_() is asked afresh each time.
    void add_trees() { e_.session_->add_trees(e_.trees_(), e_.home_); }

    void negotiate();
    void session_setup();
    /* LOGOFF and TREE_DISCONNECT: the four-byte reply, once a tree the
     * header names is known. */
    void session_end();
    void tree_connect();
    void create();
    void close();
    void flush();
    void read();
    void write();
    /* LOCK and ECHO: the four-byte reply with the request's header. */
    void empty_reply();
    void ioctl();
    void query_directory();
    void query_info();
    void set_info();

    // Fills 32 bytes with four times. The modification time stands in for the others, except for
    // the second slot, which is left 0 and which close() overwrites.
    void put_times(uint8_t *p, int64_t mtime)
    {
        put(p, filetime(mtime), 8);
        put(p + 8, 0, 8);
        put(p + 16, filetime(mtime), 8);
        put(p + 24, filetime(mtime), 8);
    }

    Engine &e_;
    Connection &c_;
    // Borrowed for the length of the call. It starts after the header, whereas offsets inside
    // requests count from the header's start; span() converts between the two.
    const uint8_t *body_;
    size_t size_;
};

void Handlers::run()
{
    // Despite its name, previous_state holds the command code of the request being handled.
    switch (c_.previous_state) {
    case CMD_NEGOTIATE:
        return negotiate();
    case CMD_SESSION_SETUP:
        return session_setup();
    case CMD_LOGOFF:
        return session_end();
    case CMD_TREE_CONNECT:
        return tree_connect();
    case CMD_TREE_DISCONNECT:
        return session_end();
    case CMD_CREATE:
        return create();
    case CMD_CLOSE:
        return close();
    case CMD_FLUSH:
        return flush();
    case CMD_READ:
        return read();
    case CMD_WRITE:
        return write();
    case CMD_LOCK:
        return empty_reply();
    case CMD_IOCTL:
        return ioctl();
    case CMD_ECHO:
        return empty_reply();
    case CMD_QUERY_DIRECTORY:
        return query_directory();
    case CMD_QUERY_INFO:
        return query_info();
    case CMD_SET_INFO:
        return set_info();
    default:
        g_info("samba get unknown command: %d", static_cast<int>(c_.previous_state));
        e_.error(c_, STATUS_NOT_SUPPORTED);
    }
}

void Handlers::negotiate()
{
    e_.send_negotiate(c_);
}

void Handlers::session_setup()
{
    if (size_ < 24) {
        e_.error(c_, STATUS_INVALID_PARAMETER);
        return;
    }
    if (body_[2] != 0) {
        g_warning("samba Session binding is not supported!");
        e_.error(c_, STATUS_NOT_IMPLEMENTED);
        return;
    }
    const uint64_t blob_size = get(body_ + 14, 2);
    const uint8_t *blob = request_span(get(body_ + 12, 2), blob_size);
    if (blob == nullptr)
        return;
    // The NTLMSSP message may stand at the start of the blob or inside a SPNEGO token, and
    // searching for its signature avoids parsing the wrapping. wrapped remembers which form came,
    // so that the reply takes the same one.
    const uint8_t *ntlm = blob_size >= 7 ? static_cast<const uint8_t *>(memmem(blob, blob_size, "NTLMSSP", 7)) : nullptr;
    const bool wrapped = ntlm != blob;
    // Without a signature ntlm falls back to the blob's start, which keeps the length below
    // defined; type then stays 0 and the request ends at the unknown-blob error.
    if (ntlm == nullptr)
        ntlm = blob;
    const size_t left = blob_size - static_cast<size_t>(ntlm - blob);
    // Twelve bytes cover the signature and the type. Comparing eight bytes includes the NUL after
    // "NTLMSSP", which the search above did not look for.
    const uint32_t type = left >= 12 && memcmp(ntlm, "NTLMSSP", 8) == 0 ? static_cast<uint32_t>(get(ntlm + 8, 4)) : 0;
    if (type == 1) {
        const uint32_t flags = left >= 16 ? static_cast<uint32_t>(get(ntlm + 12, 4)) : 0;
        const uint32_t need = 0x1 | 0x200 | 0x20000000;
        // All three bits must be set: flags of 0x201 lack 0x20000000 and are refused. A message
        // too short to hold the flags counts as 0 and is refused too.
        if ((flags & need) != need) {
            g_warning("samba ERROR: NTLMSSP with not supported flags %x", flags);
            e_.error(c_, STATUS_NOT_SUPPORTED);
            return;
        }
        const uint8_t *token = wrapped ? challenge_spnego() : challenge_raw();
        const size_t token_size = wrapped ? kChallengeSpnegoSize : kChallengeRawSize;
        uint8_t *out = reply(CMD_SESSION_SETUP, 8 + token_size, 9, tree_id());
        // Written after reply(), which has just set the header. This status tells the client that
        // the login goes on with another message, the type 3 one handled below.
        put(e_.reply_header(c_) + H_STATUS, STATUS_MORE_PROCESSING_REQUIRED, 4);
        // The token starts 72 bytes from the header's start: 64 bytes of header and 8 fixed bytes
        // of body.
        put(out + 4, 72, 2);
        put(out + 6, token_size, 2);
        memcpy(out + 8, token, token_size);
        e_.send(c_, 8 + token_size);
        return;
    }
    if (type == 3) {
        if (get(c_.header + H_SESSION_ID, 8) != e_.session_->id()) {
            e_.begin(c_, 0);
            put(e_.reply_header(c_) + H_CREDIT, 1, 2);
            e_.send(c_, 0);
            return;
        }
        // The trees are added before the login is answered, so they are in place when the client's
        // first tree request arrives.
        add_trees();
        const size_t n = wrapped ? 8 + kAcceptCompletedSize : 9;
        uint8_t *out = reply(CMD_SESSION_SETUP, n, 9, tree_id());
        if (wrapped) {
            put(out + 2, 1, 2); /* IS_GUEST */
            put(out + 4, 72, 2);
            put(out + 6, kAcceptCompletedSize, 2);
            memcpy(out + 8, accept_completed(), kAcceptCompletedSize);
        } else {
            put(out + 4, 48, 2);
        }
        e_.send(c_, n);
        return;
    }
    g_warning("samba ERROR: Unknown SecurityBlob");
    e_.error(c_, STATUS_NOT_SUPPORTED);
}

void Handlers::session_end()
{
    // Two commands share this method, so the reply's command is taken from the request and not
    // from a constant.
    if (fixed(4) && tree_known_or_none())
        reply_fixed(static_cast<uint16_t>(c_.previous_state), 4, tree_id());
}

void Handlers::tree_connect()
{
    if (structure_size() != 9 || size_ < 8) {
        g_warning("samba ERROR, structure_size == %d", structure_size());
        e_.error(c_, STATUS_ACCESS_DENIED);
        return;
    }
    const uint64_t offset = get(body_ + 4, 2);
    const uint8_t *path_bytes = nullptr;
    std::string path;
    // The order matters: path_bytes is set only once span() has succeeded. The offset must be
    // exactly 72, the header plus the 8 fixed bytes, so a path placed elsewhere is refused even if
    // it lies within the body.
    if (body_[2] != 0 || offset != 72 || !span(offset, get(body_ + 6, 2), &path_bytes) ||
        !utf16_to_utf8(path_bytes, get(body_ + 6, 2), &path)) {
        e_.error(c_, STATUS_ACCESS_DENIED);
        return;
    }
    // The share name follows the first backslash after the host. In \\srv\docs the search from
    // index 2 finds index 5, which leaves "docs"; a path without that third backslash is refused.
    size_t share = path.size() > 2 && path[0] == '\\' && path[1] == '\\' ? path.find('\\', 2) : std::string::npos;
    if (share == std::string::npos) {
        g_warning("samba invalid path");
        e_.error(c_, STATUS_ACCESS_DENIED);
        return;
    }
    const std::string name = path.substr(share + 1);
    add_trees();
    // The reply's header carries the tree's id. The client repeats it in later requests, where
    // header_tree() looks it up.
    if (Tree *tree = e_.session_->tree_by_name(name)) {
        uint8_t *out = reply(CMD_TREE_CONNECT, 16, 16, static_cast<uint32_t>(tree->info().id));
        out[2] = 1;
        put(out + 12, 0xFFFFFFFF, 4);
        e_.send(c_, 16);
        return;
    }
    // Reached only when no tree has the name, so a real share takes precedence. The id 0 given
    // here is the one tree_known_or_none() accepts without a lookup, so a later disconnect
    // succeeds.
    if (g_str_has_prefix(name.c_str(), "IPC$")) {
        uint8_t *out = reply(CMD_TREE_CONNECT, 16, 16, 0);
        out[2] = 2;
        put(out + 12, 0x001F00A9, 4);
        e_.send(c_, 16);
        return;
    }
    g_warning("samba unknown tree name");
    e_.error(c_, STATUS_ACCESS_DENIED);
}

void Handlers::create()
{
    // A wrong StructureSize is only logged; the length test below is what protects the field
    // reads, the last of which ends at byte 48.
    if (structure_size() != 57)
        g_warning("samba create request, structure size %d", structure_size());
    if (size_ < 56) {
        e_.error(c_, STATUS_INVALID_PARAMETER);
        return;
    }
    Tree *tree = header_tree();
    if (tree == nullptr)
        return;
    const uint8_t *name_bytes = nullptr;
    std::string name;
    const uint64_t name_size = get(body_ + 46, 2);
    // On this and the later failures have_last is cleared, so that a chained request with the
    // all-ones FileId cannot act on a file from an earlier create.
    if (!span(get(body_ + 44, 2), name_size, &name_bytes) || !utf16_to_utf8(name_bytes, name_size, &name)) {
        c_.have_last = false;
        e_.error(c_, STATUS_INVALID_PARAMETER);
        return;
    }
    // Tested before tree->open(), so a refused request leaves no open file behind in the tree.
    if (e_.session_->files.size() >= kMaxOpenFiles) {
        if (!e_.session_->open_cap_logged)
            g_warning("[samba] the guest holds %zu open files, the most one session may: opens refused until "
                      "it closes some",
                      e_.session_->files.size());
        e_.session_->open_cap_logged = true;
        c_.have_last = false;
        e_.error(c_, STATUS_TOO_MANY_OPENED_FILES);
        return;
    }
    const uint32_t disposition = static_cast<uint32_t>(get(body_ + 36, 4));
    const uint32_t options = static_cast<uint32_t>(get(body_ + 40, 4));
    // Negative values are tree error codes. Zero and above are ids, which close() relies on when
    // it tests the sign.
    int64_t id = tree->open(name, disposition, options);
    if (id < 0) {
        c_.have_last = false;
        e_.error(c_, map_tree_error(id, STATUS_OBJECT_NAME_NOT_FOUND));
        return;
    }
    FileRecord rec;
    if (tree->stat(id, &rec) != 0) {
        g_warning("handle_create : get file stat unsuccessully");
        // No entry in files refers to the id yet, so no later close could release it.
        tree->close(id);
        c_.have_last = false;
        e_.error(c_, STATUS_UNSUCCESSFUL);
        return;
    }
    FileIdKey key;
    // The key is the tree's id and then the file's, both little-endian: tree 2 and file 5 give 02
    // and seven zero bytes, then 05 and seven zero bytes. open_file() takes it apart in the same
    // way.
    put(key.data(), tree->info().id, 8);
    put(key.data() + 8, static_cast<uint64_t>(id), 8);
    c_.last_file_id = key;
    c_.have_last = true;
    Session::OpenFile &f = e_.session_->files[key];
    // The entry is reset because operator[] returns an existing one if the key is already present,
    // and its leftover pending and returned values would upset a new listing.
    f = Session::OpenFile{};
    f.is_directory = rec.is_directory;
    f.name = name;

    uint8_t *out = reply(CMD_CREATE, 89, 89, tree_id());
    put(out + 8, filetime(rec.mtime), 8);
    put(out + 24, filetime(rec.mtime), 8);
    put(out + 32, filetime(rec.mtime), 8);
    // A file reports a constant 1048576 here, not a value derived from its size; a directory
    // reports 0 in both fields.
    put(out + 40, rec.is_directory ? 0 : 1048576, 8);
    put(out + 48, rec.is_directory ? 0 : rec.size, 8);
    put(out + 56, rec.is_directory ? kAttrDirectory : 0, 4);
    memcpy(out + 64, key.data(), 16);
    e_.send(c_, 89);
}

void Handlers::close()
{
    if (!fixed(24))
        return;
    const FileIdKey k = file_id_at(8);
    // A negative id cannot come from create(), so the close is answered as done without touching a
    // tree. This includes the all-ones FileId when the connection has no last file, as its second
    // half reads as -1.
    if (static_cast<int64_t>(get(k.data() + 8, 8)) < 0) {
        reply_fixed(CMD_CLOSE, 60, tree_id());
        return;
    }
    const OpenRef open = open_file(8);
    if (!open)
        return;
    FileRecord rec;
    // The stat has to come before the close, while the id is still valid. If it fails, the file is
    // closed all the same and the reply just leaves out the attributes.
    const bool post_query = (get(body_ + 2, 2) & 1) && open.tree->stat(open.id, &rec) == 0;
    open.tree->close(open.id);
    // last_file_id may still name this file; a later all-ones request then finds no entry and gets
    // STATUS_FILE_CLOSED.
    e_.session_->files.erase(open.key);
    // Waiting until half the limit is reached keeps a client that hovers at the limit from causing
    // a warning on every refused open.
    if (e_.session_->files.size() <= kMaxOpenFiles / 2)
        e_.session_->open_cap_logged = false; /* a new run of refusals is logged again */
    uint8_t *out = reply(CMD_CLOSE, 60, 60, tree_id());
    put(e_.reply_header(c_) + H_CREDIT_CHARGE, 1, 2);
    if (post_query) {
        put(out + 2, 1, 2);
        // Must come before the next line: put_times() writes 0 at out + 16, which is then
        // replaced.
        put_times(out + 8, rec.mtime);
        put(out + 16, filetime(rec.mtime), 8); /* LastAccessTime: all four times are the modification time */
        put(out + 40, rec.size, 8);
        put(out + 48, rec.size, 8);
    }
    e_.send(c_, 60);
}

void Handlers::flush()
{
    if (!fixed(24))
        return;
    if (!open_file(8))
        return;
    reply(CMD_FLUSH, 60, 4, tree_id());
    put(e_.reply_header(c_) + H_CREDIT_CHARGE, 1, 2);
    e_.send(c_, 60);
}

void Handlers::read()
{
    if (!fixed(49))
        return;
    const uint64_t length = get(body_ + 4, 4);
    const uint64_t offset = get(body_ + 8, 8);
    const uint64_t minimum = get(body_ + 32, 4);
    /* The reply (header, 16 bytes and the data) must fit the reply limit. */
    if (length < 1 || length > kMaxIo || kHeaderSize + 16 + length > kMaxReply) {
        g_warning("samba read length %llu out of range", static_cast<unsigned long long>(length));
        e_.error(c_, STATUS_INVALID_PARAMETER);
        return;
    }
    if (get(body_ + 36, 4) != 0) {
        e_.error(c_, STATUS_NOT_SUPPORTED);
        return;
    }
    // The FileId's place depends on the request: 16 here, in write() and in set_info(), 8 in
    // close(), flush() and query_directory(), 24 in query_info().
    const OpenRef open = open_file(16);
    if (!open)
        return;
    // The tree reads from a position kept for each open file, so the seek must directly precede
    // the read.
    if (open.tree->seek(open.id, offset) != 0) {
        g_warning("seek fail, offset: %llu!", static_cast<unsigned long long>(offset));
        e_.error(c_, STATUS_UNSUCCESSFUL);
        return;
    }
    const uint16_t credit = header_u16(H_CREDIT);
    // Room for the whole requested length is claimed first, so that the tree can read straight
    // into the reply behind its 16 fixed bytes. send() later gets the count really read.
    uint8_t *out = e_.begin(c_, 16 + length);
    if (out == nullptr) {
        e_.error(c_, STATUS_INVALID_PARAMETER);
        return;
    }
    int64_t n = open.tree->read(open.id, out + 16, length);
    if (n < 0) {
        e_.error(c_, STATUS_UNSUCCESSFUL);
        return;
    }
    // A short read is an error only below the client's minimum. With length 65536 and n = 1000, a
    // minimum of 4096 gives STATUS_END_OF_FILE and a minimum of 0 succeeds with 1000 bytes.
    if (static_cast<uint64_t>(n) < minimum) {
        e_.error(c_, STATUS_END_OF_FILE);
        return;
    }
    e_.set_header(c_, CMD_READ, credit, tree_id());
    put(e_.reply_header(c_) + H_CREDIT_CHARGE, 2, 2);
    put(out, 17, 2);
    // The data offset from the header's start: 64 + 16 = 80.
    out[2] = 80;
    put(out + 4, static_cast<uint64_t>(n), 4);
    e_.send(c_, 16 + static_cast<size_t>(n));
}

void Handlers::write()
{
    if (!fixed(49))
        return;
    const uint64_t length = get(body_ + 4, 4);
    if (length < 1 || length > kMaxIo) {
        g_warning("samba write length is larger than max transact size");
        e_.error(c_, STATUS_INVALID_PARAMETER);
        return;
    }
    if (get(body_ + 32, 4) != 0) {
        g_warning("samba write request, channel is not zero");
        e_.error(c_, STATUS_NOT_SUPPORTED);
        return;
    }
    // The data stays in the request and is handed to the tree from there. An invalid buffer is
    // answered before the file is looked up or its position moved.
    const uint8_t *data = request_span(get(body_ + 2, 2), length);
    if (data == nullptr)
        return;
    const OpenRef open = open_file(16);
    if (!open)
        return;
    if (open.tree->seek(open.id, get(body_ + 8, 8)) != 0) {
        e_.error(c_, STATUS_UNSUCCESSFUL);
        return;
    }
    int64_t n = open.tree->write(open.id, data, length);
    if (n < 0) {
        // The mapping lets a full disk reach the client as STATUS_DISK_FULL and not as a general
        // failure.
        e_.error(c_, map_tree_error(n, STATUS_UNSUCCESSFUL));
        return;
    }
    const uint16_t credit = header_u16(H_CREDIT);
    uint8_t *out = reply(CMD_WRITE, 17, 17, tree_id(), credit);
    // The count comes from the tree and not from the request, so the client learns how much was
    // written.
    put(out + 4, static_cast<uint64_t>(n), 4);
    e_.send(c_, 17);
}

void Handlers::empty_reply()
{
    uint8_t *out = e_.begin(c_, 4);
    e_.copy_request_header(c_);
    put(out, 4, 2);
    e_.send(c_, 4);
}

void Handlers::ioctl()
{
    if (!fixed(57))
        return;
    // No control code is carried out; the only choice is which status refuses it. No tree or file
    // is looked up.
    e_.error(c_, get(body_ + 4, 4) == FSCTL_CREATE_OR_GET_OBJECT_ID ? STATUS_NOT_SUPPORTED : STATUS_NOT_FOUND);
}

void Handlers::query_directory()
{
    if (!fixed(33))
        return;
    const uint8_t info_class = body_[2];
    const uint64_t out_length = get(body_ + 28, 4);
    const OpenRef open = open_file(8);
    if (!open)
        return;
    Session::OpenFile *file = open.file;
    if (!file->is_directory || out_length > kMaxReply) {
        e_.error(c_, STATUS_INVALID_PARAMETER);
        return;
    }
    const size_t fixed_size = dir_entry_fixed(info_class);
    if (fixed_size == 0) {
        e_.error(c_, STATUS_INVALID_INFO_CLASS);
        return;
    }
    const uint8_t *pattern_bytes = nullptr;
    std::string pattern;
    const uint64_t pattern_size = get(body_ + 26, 2);
    // An empty pattern passes both checks and later matches every entry.
    if (!span(get(body_ + 24, 2), pattern_size, &pattern_bytes) ||
        !utf16_to_utf8(pattern_bytes, pattern_size, &pattern)) {
        e_.error(c_, STATUS_INVALID_PARAMETER);
        return;
    }
    // The listing is fetched only when none is left over. Entries that do not fit one reply stay
    // in pending, so one listing can be spread over several requests on the same open file.
    if (file->pending.empty())
        open.tree->readdir(open.id, &file->pending);

    /* The reply may not pass the reply limit either. */
    const size_t space = std::min<size_t>(out_length, kMaxReply - kHeaderSize - 8);
    // Claims the most the reply may take; only the part really filled is sent.
    uint8_t *out = e_.begin(c_, 8 + space);
    uint8_t *entries = out + 8;
    size_t used = 0;
    size_t last = SIZE_MAX;
    size_t taken = 0;
    bool dot = false;
    for (const FileRecord &r : file->pending) {
        // Entries that do not match are counted as taken too, so they leave pending and are not
        // examined again by the next request.
        if (!pattern.empty() && pattern[0] != '*' && r.name != pattern) {
            taken++;
            continue;
        }
        const std::string name = utf16(r.name);
        // Entries start on multiples of 8. A class 37 entry with the name "a.txt" takes 104 + 10 =
        // 114 bytes, so the next one starts at 120.
        const size_t start = (used + 7) & ~static_cast<size_t>(7);
        // The first test keeps space - start from wrapping. An entry that does not fit ends the
        // loop without being counted in taken, so it is still pending for the next request.
        if (start > space || fixed_size + name.size() + 16 >= space - start)
            break;
        uint8_t *p = entries + start;
        // Each entry begins with the distance to the next, known only once a next one fits. The
        // last entry is therefore never given a link.
        if (last != SIZE_MAX)
            put(entries + last, start - last, 4);
        // Class 12 has no times, sizes or attributes: its name length sits at byte 8 and the name
        // follows at 12.
        if (info_class == 12) {
            put(p + 8, name.size(), 4);
        } else {
            put_times(p + 8, r.mtime);
            put(p + 40, r.size, 8);
            put(p + 48, r.size, 8);
            put(p + 56, attributes(r), 4);
            put(p + 60, name.size(), 4);
            if (info_class == 37)
                put(p + 96, static_cast<uint64_t>(open.id), 8);
        }
        memcpy(p + fixed_size, name.data(), name.size());
        last = start;
        used = start + fixed_size + name.size();
        taken++;
        file->returned++;
        // The "." entry closes the reply even if there is room left; the entries after it wait in
        // pending for the next request.
        if (r.name == ".") {
            dot = true;
            break;
        }
    }
    (void)dot;
    // Done before the error cases, so that entries skipped by the pattern are dropped even when
    // nothing is sent.
    file->pending.erase(file->pending.begin(), file->pending.begin() + static_cast<long>(taken));
    // No entry was written. If some are still pending, the next one was too large for the client's
    // buffer; otherwise returned tells a finished listing from one that never matched anything.
    if (last == SIZE_MAX) {
        if (!file->pending.empty())
            e_.error(c_, STATUS_INVALID_PARAMETER);
        else
            e_.error(c_, file->returned ? STATUS_NO_MORE_FILES : STATUS_NO_SUCH_FILE);
        return;
    }
    e_.set_header(c_, CMD_QUERY_DIRECTORY, 1, tree_id());
    put(out, 9, 2);
    put(out + 2, 72, 2);
    put(out + 4, used, 4);
    e_.send(c_, 8 + used);
}

void Handlers::query_info()
{
    if (!fixed(41))
        return;
    const uint8_t type = body_[2];
    const uint8_t info_class = body_[3];
    const uint64_t out_length = get(body_ + 4, 4);
    Tree *tree = header_tree();
    if (tree == nullptr)
        return;
    std::string data;
    // Replaces data with n zero bytes, so fields a case does not set read as 0. Each case calls it
    // once: a second call would wipe what was written and could invalidate the earlier pointer.
    auto grow = [&data](size_t n) {
        data.assign(n, '\0');
        return reinterpret_cast<uint8_t *>(&data[0]);
    };
    if (type == 1) {
        const OpenRef open = open_file(24);
        if (!open)
            return;
        FileRecord rec;
        if (open.tree->stat(open.id, &rec) != 0) {
            e_.error(c_, STATUS_UNSUCCESSFUL);
            return;
        }
        switch (info_class) {
        case 6:
            put(grow(8), 8, 8);
            break;
        case 7:
            grow(4);
            break;
        case 18: {
            // Reduces the path to its last component, with either separator: "docs\a.txt" becomes
            // "a.txt", whose 10 bytes make a reply of 110. An empty result, as for an empty name
            // in create(), is reported as a single backslash.
            std::string base = open.file->name;
            for (char &ch : base)
                if (ch == '\\')
                    ch = '/';
            size_t slash = base.rfind('/');
            if (slash != std::string::npos)
                base = base.substr(slash + 1);
            const std::string name = utf16(base.empty() ? std::string("\\") : base);
            uint8_t *p = grow(100 + name.size());
            put_times(p, rec.mtime);
            put(p + 32, attributes(rec), 4);
            put(p + 40, 1048576, 8);
            put(p + 48, rec.size, 8);
            put(p + 56, 1, 4);
            p[61] = rec.is_directory ? 1 : 0;
            put(p + 76, 0x10000000, 4);
            // The position is the one left by the last seek, read or write; a negative result from
            // tell() is reported as 0.
            int64_t at = open.tree->tell(open.id);
            put(p + 80, at > 0 ? static_cast<uint64_t>(at) : 0, 8);
            put(p + 88, 16, 4);
            put(p + 96, name.size(), 4);
            memcpy(p + 100, name.data(), name.size());
            break;
        }
        case 22: {
            // 14 is the size of the stream name in UTF-16: the 7 characters of "::$DATA" take two
            // bytes each.
            uint8_t *p = grow(24 + 14);
            put(p + 4, 14, 4);
            put(p + 8, rec.size, 8);
            put(p + 16, rec.size, 8);
            const std::string name = utf16("::$DATA");
            memcpy(p + 24, name.data(), name.size());
            break;
        }
        case 34: {
            uint8_t *p = grow(56);
            put_times(p, rec.mtime);
            put(p + 32, rec.size, 8);
            put(p + 40, rec.size, 8);
            put(p + 48, attributes(rec), 4);
            break;
        }
        default:
            g_info("samba unknown file info class");
            e_.error(c_, STATUS_NOT_SUPPORTED);
            return;
        }
    } else if (type == 2) {
        FsStat fs;
        switch (info_class) {
        case 1: {
            uint8_t *p = grow(18);
            put(p + 8, 0x73222E91, 4);
            break;
        }
        case 3:
        case 7: {
            if (tree->statfs(&fs) != 0) {
                e_.error(c_, STATUS_NOT_SUPPORTED);
                return;
            }
            // Both classes share a layout, except that 7 has a second 8-byte free count, which
            // moves the unit sizes from byte 16 to byte 24 and the total from 24 to 32.
            uint8_t *p = grow(info_class == 3 ? 24 : 32);
            put(p, fs.total_units, 8);
            put(p + 8, fs.free_units, 8);
            size_t at = 16;
            if (info_class == 7) {
                put(p + 16, fs.free_units, 8);
                at = 24;
            }
            put(p + at, fs.sectors_per_unit, 4);
            put(p + at + 4, fs.bytes_per_sector, 4);
            break;
        }
        case 4: {
            uint8_t *p = grow(8);
            put(p, 7, 4);
            put(p + 4, 0x20, 4);
            break;
        }
        case 5: {
            const std::string name = utf16("NTFS");
            uint8_t *p = grow(12 + name.size());
            put(p, 7, 4);
            put(p + 4, 255, 4);
            put(p + 8, name.size(), 4);
            memcpy(p + 12, name.data(), name.size());
            break;
        }
        case 8: {
            static const uint8_t object_id[16] = {0x74, 0x61, 0x76, 0x72, 0x6f, 0x2d, 0x73, 0x68,
                                                  0x61, 0x72, 0x65, 0x2d, 0x6f, 0x62, 0x6a, 0x31};
            uint8_t *p = grow(64);
            memcpy(p, object_id, 16);
            put(p + 16, 0x536D4261, 4);
            put(p + 20, 0x04080300, 4);
            memcpy(p + 36, "4.8.3", 5);
            break;
        }
        case 11: {
            uint8_t *p = grow(28);
            for (int i = 0; i < 4; i++)
                put(p + 4 * i, 512, 4);
            put(p + 16, 3, 4);
            break;
        }
        default:
            e_.error(c_, STATUS_NOT_SUPPORTED);
            return;
        }
    } else if (type == 3) {
        // Tested here and not left to the general check below, so a buffer that is too small gets
        // STATUS_ACCESS_DENIED for this type.
        if (out_length < 20) {
            e_.error(c_, STATUS_ACCESS_DENIED);
            return;
        }
        uint8_t *p = grow(20);
        p[0] = 1;
        put(p + 2, 0x9000, 2);
    } else {
        g_info("unknown info type");
        e_.error(c_, STATUS_NOT_SUPPORTED);
        return;
    }
    // Answers are never cut to fit: class 34 of type 1 makes 56 bytes, so a client that allows 40
    // gets an error and no data.
    if (data.size() > out_length) {
        g_info("samba overflow max response size");
        e_.error(c_, STATUS_INFO_LENGTH_MISMATCH);
        return;
    }
    uint8_t *out = reply(CMD_QUERY_INFO, 8 + data.size(), 9, tree_id(), 2);
    put(out + 2, 72, 2);
    put(out + 4, data.size(), 4);
    memcpy(out + 8, data.data(), data.size());
    e_.send(c_, 8 + data.size());
}

void Handlers::set_info()
{
    if (!fixed(33))
        return;
    if (body_[2] != 1) {
        e_.error(c_, STATUS_NOT_SUPPORTED);
        return;
    }
    const uint8_t info_class = body_[3];
    const uint64_t length = get(body_ + 4, 4);
    // A length of 0 passes here, so each case below must check the length itself before it reads
    // from buffer.
    const uint8_t *buffer = request_span(get(body_ + 8, 2), length);
    if (buffer == nullptr)
        return;
    const OpenRef open = open_file(16);
    if (!open)
        return;
    size_t reply_size = 2;
    switch (info_class) {
    case 10: {
        std::string name;
        const uint8_t *name_bytes = nullptr;
        // The first test keeps length - 20 from wrapping. With length 30 the name may take at most
        // 10 bytes, or five UTF-16 units.
        if (length < 20 || get(buffer + 16, 4) > length - 20 ||
            !utf16_to_utf8(buffer + 20, get(buffer + 16, 4), &name)) {
            e_.error(c_, STATUS_INVALID_PARAMETER);
            return;
        }
        (void)name_bytes;
        int rc = open.tree->rename(open.id, name, buffer[0] != 0);
        if (rc < 0) {
            e_.error(c_, map_tree_error(rc, STATUS_UNSUCCESSFUL));
            return;
        }
        // Changed only after the rename has succeeded, because query_info() takes the reported
        // name from this entry. The FileId stays the same.
        open.file->name = name;
        break;
    }
    case 4:
        break;
    case 19: {
        /* FileAllocationInformation: the room is set aside, or refused
         * when it is not there. */
        if (length < 8 || get(buffer, 8) > static_cast<uint64_t>(INT64_MAX)) {
            e_.error(c_, STATUS_INVALID_PARAMETER);
            return;
        }
        int rc = open.tree->allocate(open.id, get(buffer, 8));
        if (rc < 0) {
            e_.error(c_, map_tree_error(rc, STATUS_UNSUCCESSFUL));
            return;
        }
        break;
    }
    case 13: {
        if (length < 1) {
            e_.error(c_, STATUS_INVALID_PARAMETER);
            return;
        }
        /* DeletePending 0 withdraws nothing here and deletes nothing. */
        if (buffer[0] != 0) {
            // The file is removed through its open id, and its entry stays in files, so the client
            // still has to close it.
            int rc = open.tree->remove(open.id);
            if (rc < 0) {
                e_.error(c_, map_tree_error(rc, STATUS_OBJECT_NAME_NOT_FOUND));
                return;
            }
        }
        reply_size = 3;
        break;
    }
    case 20: {
        if (length < 8) {
            e_.error(c_, STATUS_INVALID_PARAMETER);
            return;
        }
        int rc = open.tree->truncate(open.id, get(buffer, 8));
        if (rc < 0) {
            // Only a denied access keeps its own status; every other tree error becomes
            // STATUS_UNSUCCESSFUL.
            e_.error(c_, rc == TREE_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_UNSUCCESSFUL);
            return;
        }
        break;
    }
    default:
        e_.error(c_, STATUS_NOT_SUPPORTED);
        return;
    }
    uint8_t *out = reply(CMD_SET_INFO, reply_size, 2, tree_id());
    if (reply_size == 3)
        out[2] = 1;
    e_.send(c_, reply_size);
}

// The temporary object ends with the request, so whatever must last is kept in the connection or
// the session. body must stay valid until this returns.
void handle_command(Engine &engine, Connection &c, const uint8_t *body, size_t body_size)
{
    Handlers(engine, c, body, body_size).run();
}

} // namespace tavro::smb
