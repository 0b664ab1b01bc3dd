/* Drive redirection of a client context (see tavro-samba.h). */
#include "tavro-samba.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-context.h"
#include "tavro-display.h"
#include "tavro-file-redir-scan.h"
#include "tavro-file-redir-text.h"
#include "tavro-guest.h"
#include "tavro-handoff.h"
#include "tavro-session.h"
#include "tavro-smb2-server.h"
#include "tavro-usb-storage.h"
#include "tavro-wire.h"

namespace {

using tavro::smb::Server;
using tavro::smb::TreeInfo;

constexpr char kParameterKey[] = "tavro-samba-parameter";

/* The file-redirection parameter block of a context. */
struct SambaParameter {
    std::mutex lock; /* rules, read_only_rule, redirect_type */
    int rules[5] = {0, 0, 0, 0, 0};
    int read_only_rule = 0;
    int redirect_type = 0;
    // Atomic because the rescan timers and a running scan read it without taking the lock above.
    // Opening redirection sets it; the agent's leaving or new rules clear it.
    std::atomic<int> redirect_enabled{0};

    std::mutex tree_lock; /* tree_list, trees */
    bool tree_list = false;
    std::vector<TreeInfo> trees;

    std::mutex scan_lock; /* scan */
    tavro::smb::ScanState scan;
    // Number of the newest device-change token. A delayed job holding a lower number gives up.
    std::atomic<int> generation{0};

    std::mutex server_lock; /* server; declared last: stopped first */
    std::unique_ptr<Server> server;

    // The server's callback uses a raw pointer to this block and locks tree_lock, so the server
    // has to be gone before the other members are destroyed.
    ~SambaParameter()
    {
        std::lock_guard<std::mutex> guard(server_lock);
        server.reset();
    }
};

using ParameterPtr = std::shared_ptr<SambaParameter>;

// One lock for the whole process. It covers only the slot on the context that holds the block; the
// block's contents have their own locks.
std::mutex &parameter_lock()
{
    static std::mutex lock;
    return lock;
}

/* samba_parameter_get: the block, made zeroed on first use. */
ParameterPtr samba_parameter_get(TavroContext *context)
{
    std::lock_guard<std::mutex> guard(parameter_lock());
    auto *holder = static_cast<ParameterPtr *>(g_object_get_data(G_OBJECT(context), kParameterKey));
    if (holder == nullptr) {
        // The context owns a heap-allocated shared pointer and callers get copies of it. A caller
        // in the middle of its work therefore keeps the block alive even if another thread takes
        // it off the context.
        holder = new ParameterPtr(std::make_shared<SambaParameter>());
        g_object_set_data_full(G_OBJECT(context), kParameterKey, holder,
                               [](gpointer p) { delete static_cast<ParameterPtr *>(p); });
    }
    return *holder;
}

// Unlike samba_parameter_get this never creates the block, so a timer that fires after teardown
// gets null and does not bring the block back.
ParameterPtr samba_parameter_peek(TavroContext *context)
{
    std::lock_guard<std::mutex> guard(parameter_lock());
    auto *holder = static_cast<ParameterPtr *>(g_object_get_data(G_OBJECT(context), kParameterKey));
    return holder ? *holder : nullptr;
}

/* Takes the block off the context; it ends when its last user lets go. */
ParameterPtr samba_parameter_take(TavroContext *context)
{
    std::lock_guard<std::mutex> guard(parameter_lock());
    // Stealing clears the slot without running the destroy function, which is why the holder is
    // deleted by hand below.
    auto *holder = static_cast<ParameterPtr *>(g_object_steal_data(G_OBJECT(context), kParameterKey));
    if (holder == nullptr)
        return nullptr;
    ParameterPtr p = std::move(*holder);
    delete holder;
    return p;
}

// Held once for the process, not per context; tavro_samba_send_to_vm reads it for each reply.
std::atomic<int> large_read_buffer{0};
// Source of ids for trees found by scans. Trees added through tavro_samba_create_tree bring the
// caller's id instead.
std::atomic<uint64_t> share_id_counter{1};

// Takes tree_lock itself, so it must not be called with that lock held: the mutex is not
// recursive.
void add_tree(SambaParameter &p, TreeInfo tree)
{
    std::lock_guard<std::mutex> guard(p.tree_lock);
    p.tree_list = true;
    p.trees.push_back(std::move(tree));
}

/* samba_state_get: the server, made with its thread on first use; null
 * once it was stopped. */
Server *samba_state_get(TavroContext *context, SambaParameter &p)
{
    std::lock_guard<std::mutex> guard(p.server_lock);
    if (!p.server) {
        gchar *name = g_strdup_printf("%s context = %p", "samba-io-thread", static_cast<void *>(context));
        std::string thread_name(name, strnlen(name, 256));
        g_free(name);
        // A raw pointer, because the block owns the server. A shared pointer captured here would
        // form a cycle and the block would never be freed.
        SambaParameter *block = &p;
        // The first callback hands the server a copy of the tree list, taken under the lock, so
        // trees added later do not disturb a copy in use. The second carries the server's replies
        // back to the guest.
        p.server = std::make_unique<Server>(
            [block] {
                std::lock_guard<std::mutex> lock(block->tree_lock);
                return block->trees;
            },
            [context](uint32_t id, const uint8_t *data, size_t size) {
                tavro_samba_send_to_vm(id, data, size, context);
            },
            thread_name, g_get_home_dir());
    }
    return p.server.get();
}

// Only the presence of the key counts; "sessionMode": 0 is also taken as given.
bool session_mode_given(TavroContext *context)
{
    return context->run_args && cJSON_GetObjectItemCaseSensitive(context->run_args, "sessionMode") != nullptr;
}

void send_agent_text(TavroContext *context, const std::string &text)
{
    g_info("[samba] send to agent: %s", text.c_str());
    tavro_send_agent_msg_filter(context, text.c_str());
}

/* A token of the device-change generation. */
struct ChangeToken {
    TavroContext *context; /* one reference */
    int value;
};

// Making a token outdates all earlier ones of the context. Two device changes within 12 seconds
// may get values 1 and 2; the first job then finds 1 < 2 and returns, and only the second does the
// work. The context reference keeps the pointer usable until the token is freed.
ChangeToken *tavro_samba_device_change_token_new(TavroContext *context)
{
    ParameterPtr p = samba_parameter_get(context);
    auto *token = g_new(ChangeToken, 1);
    token->context = TAVRO_CONTEXT(g_object_ref(context));
    token->value = ++p->generation;
    return token;
}

void token_free(gpointer data)
{
    auto *token = static_cast<ChangeToken *>(data);
    g_object_unref(token->context);
    g_free(token);
}

/* Hands the USB disks that are not mounted locally to USB redirection
 * (mounted ones are shared over SMB2 instead). */
gboolean tavro_samba_to_usb_redir(gpointer data)
{
    auto *token = static_cast<ChangeToken *>(data);
    ParameterPtr p = samba_parameter_peek(token->context);
    // The token's reference keeps the context object in memory, but the connection may have ended
    // meanwhile, so both its validity and the block are checked.
    if (!tavro_context_valid(token->context) || !p)
        return G_SOURCE_REMOVE;
    g_info("[file redir] %s change %d", __func__, token->value);
    if (token->value < p->generation.load()) {
        g_info("[%s] context samba_respon_change_num is greater than incoming num, return", __func__);
        return G_SOURCE_REMOVE;
    }
    TavroSession *session = tavro_context_ref_session(token->context);
    /* A reference: the session loop may release the controller meanwhile. */
    TavroUsbDeviceController *usb = session ? tavro_usb_device_controller_ref(session) : nullptr;
    if (usb == nullptr || !tavro_session_get_usbredir_enabled(session)) {
        g_info("[file redir] not support the usb redirect!!");
    } else {
        std::vector<std::pair<uint16_t, uint16_t>> mounted;
        // The ids arrive as hexadecimal text, so "0951" becomes 0x0951, which is 2385. The list
        // names the disks that must stay with SMB sharing.
        for (const auto &ids : tavro::smb::mounted_usb_ids(tavro::smb::default_scan_system()))
            mounted.emplace_back(static_cast<uint16_t>(g_ascii_strtoull(ids.first.c_str(), nullptr, 16)),
                                 static_cast<uint16_t>(g_ascii_strtoull(ids.second.c_str(), nullptr, 16)));
        tavro_usb_device_controller_redir_unmounted_disks(usb, mounted);
    }
    g_clear_object(&usb);
    if (session)
        g_object_unref(session);
    return G_SOURCE_REMOVE;
}

// One-shot timer callback: each path removes the source. A device change does nothing here while
// the agent has not opened redirection, because the scan made on opening looks at the disks
// anyway.
gboolean rescan(gpointer data)
{
    auto *context = static_cast<TavroContext *>(data);
    if (!tavro_context_valid(context)) {
        g_info("samba device change context is valid!");
        return G_SOURCE_REMOVE;
    }
    ParameterPtr p = samba_parameter_peek(context);
    if (p && p->redirect_enabled.load())
        tavro_samba_redir_devices(context);
    return G_SOURCE_REMOVE;
}

} // namespace

void tavro_samba_global_tree_init(TavroContext *context)
{
    ParameterPtr p = samba_parameter_get(context);
    std::lock_guard<std::mutex> guard(p->tree_lock);
    p->tree_list = true;
}

void tavro_samba_connect_setup(TavroContext *context, const cJSON *run)
{
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(run, "fileRedirect");
    // A value that is missing or not a number leaves the type as it was, 0 in a new block, and
    // with 0 tavro_samba_connect_done schedules nothing.
    if (cJSON_IsNumber(type)) {
        ParameterPtr p = samba_parameter_get(context);
        std::lock_guard<std::mutex> guard(p->lock);
        p->redirect_type = type->valueint;
    }
    const cJSON *json = cJSON_GetObjectItemCaseSensitive(run, "fileRedirectJson");
    if (cJSON_IsString(json)) {
        // The value is a string that itself contains JSON, such as "{\"readOnly\":\"1,0,0,0,0\"}",
        // so it needs a second parse. The parsed tree is owned here and freed below.
        cJSON *rules = cJSON_Parse(json->valuestring);
        if (rules)
            tavro_samba_set_redir_rules(context, rules);
        else
            g_warning("[samba] fileRedirectJson is not JSON");
        cJSON_Delete(rules);
    }
    tavro_samba_global_tree_init(context);
}

void tavro_samba_set_redir_rules(TavroContext *context, const cJSON *rules)
{
    ParameterPtr p = samba_parameter_get(context);
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->redirect_enabled = 0;
        p->rules[4] = 0;
        int r[5];
        const cJSON *ro = cJSON_GetObjectItemCaseSensitive(rules, "readOnly");
        if (cJSON_IsString(ro) && tavro::smb::parse_rule_text(ro->valuestring, r)) {
            memcpy(p->rules, r, sizeof r);
            p->read_only_rule = 1;
            g_info("readOnly rule is %d, %d, %d, %d, %d", r[0], r[1], r[2], r[3], r[4]);
        }
        // Read after "readOnly", so when both texts parse, the five numbers of "readWrite" are the
        // ones kept. A text that does not parse changes nothing.
        const cJSON *rw = cJSON_GetObjectItemCaseSensitive(rules, "readWrite");
        if (cJSON_IsString(rw) && tavro::smb::parse_rule_text(rw->valuestring, r)) {
            memcpy(p->rules, r, sizeof r);
            g_info("readWrite rule is %d, %d, %d, %d, %d", r[0], r[1], r[2], r[3], r[4]);
        }
    }
    std::string table;
    if (!tavro::smb::default_scan_system().read_mounts(&table)) {
        g_warning("read /proc/mounts is error, disable redir removable");
        // Disks cannot be found without the mount table, so the whole block is dropped, rules
        // included. A block made later starts with zero rules, so tavro_file_redirect_enabled
        // stays false and the agent's open is ignored.
        samba_parameter_take(context);
    }
}

void tavro_samba_create_tree(TavroContext *context, uint64_t id, const char *tree_name, int tree_name_size,
                             const char *base_dir_path, int base_dir_path_size, int is_read_only)
{
    if (!context || !tree_name || !base_dir_path || tree_name_size < 0 || base_dir_path_size < 0) {
        g_warning("[samba] create tree: bad arguments");
        return;
    }
    TreeInfo tree;
    tree.id = id;
    // The sizes are upper limits, not exact lengths: copying stops at the first NUL or at the
    // limit, so the text need not be terminated. "docs" with size 10 gives "docs", with size 2
    // "do".
    tree.name.assign(tree_name, strnlen(tree_name, static_cast<size_t>(tree_name_size)));
    tree.base_path.assign(base_dir_path, strnlen(base_dir_path, static_cast<size_t>(base_dir_path_size)));
    tree.read_only = is_read_only != 0;
    g_info("[samba] create tree id %" G_GUINT64_FORMAT " name %s path %s read only %d", (guint64)id,
           tree.name.c_str(), tree.base_path.c_str(), is_read_only);
    add_tree(*samba_parameter_get(context), std::move(tree));
}

void tavro_samba_free_tree(uint64_t id)
{
    g_info("free tree, id: %lld", static_cast<long long>(id));
}

void tavro_samba_request_from_vm(TavroContext *context, guint32 connection_id, const guint8 *data, guint32 length)
{
    // The first request of a connection creates the block if needed, then the server and its
    // thread. After that the data is only queued.
    ParameterPtr p = samba_parameter_get(context);
    Server *server = samba_state_get(context, *p);
    /* A full queue was logged by the server. */
    if (server == nullptr || server->push(connection_id, data, length) == tavro::smb::PushResult::stopped)
        g_info("[samba] server stopped, %u bytes dropped", length);
}

void tavro_samba_send_to_vm(guint32 connection_id, const guint8 *data, gsize size, TavroContext *context)
{
    if (size == 0 || tavro_context_get_display(context) == nullptr)
        return;
    // The channel is fetched just to learn whether there is one, and its reference is dropped at
    // once; the sends below go through the context.
    TavroDataChannel *dc = get_data_channel_wrap(context);
    if (dc == nullptr)
        return;
    g_object_unref(dc);
    const size_t piece = tavro::smb::reply_piece_size(context->os_name, large_read_buffer.load() != 0);
    // One buffer serves all pieces. The little-endian connection id is written once at its front
    // and so leads every message, while the loop overwrites only the bytes behind it.
    std::vector<uint8_t> message(4 + piece);
    tavro_wire_put_le(message.data(), connection_id, 4);
    // With a piece size of 2000, a 5000-byte reply goes out as 2000, 2000 and 1000 bytes, in
    // messages of 2004, 2004 and 1004.
    for (gsize at = 0; at < size; at += piece) {
        const size_t n = MIN(piece, size - at);
        memcpy(message.data() + 4, data + at, n);
        if (safe_send_data_to_vm_with_type_wrap(context, message.data(), static_cast<int>(4 + n), 13, 1) == 0)
            g_warning("send samba data failed");
    }
}

void tavro_samba_set_large_read_buffer(int on)
{
    large_read_buffer = on;
}

// Tells whether rules allow redirection, not whether the agent has opened it. Rules of "0,0,0,0,0"
// count as off.
gboolean tavro_file_redirect_enabled(TavroContext *context)
{
    ParameterPtr p = context ? samba_parameter_peek(context) : nullptr;
    if (!p)
        return FALSE;
    std::lock_guard<std::mutex> guard(p->lock);
    for (int r : p->rules)
        if (r)
            return TRUE;
    return FALSE;
}

gboolean tavro_file_redirect_is_open(TavroContext *context)
{
    ParameterPtr p = context ? samba_parameter_peek(context) : nullptr;
    return p && p->redirect_enabled.load() ? TRUE : FALSE;
}

void tavro_file_redirect_agent_gone(TavroContext *context)
{
    ParameterPtr p = context ? samba_parameter_peek(context) : nullptr;
    // The exchange reads and clears in one step, so of two simultaneous calls only one logs. The
    // listed trees and the scan state stay; the next open resets the scan state.
    if (p && p->redirect_enabled.exchange(0))
        g_info("[samba] agent gone: file redirection waits for the next agent");
}

void tavro_file_redirect_open(TavroContext *context)
{
    ParameterPtr p = samba_parameter_get(context);
    // The "enabled" text goes out before the scan, so the agent sees it ahead of the share texts.
    // A repeated open while redirection is on skips the text but still scans afresh.
    if (!p->redirect_enabled.load()) {
        g_info("[send2agent] webdavclearmsg: %s", tavro::smb::kAgentTextEnabled);
        tavro_send_agent_msg_filter(context, tavro::smb::kAgentTextEnabled);
    }
    {
        std::lock_guard<std::mutex> guard(p->scan_lock);
        // Forgetting earlier results makes the next scan announce the shares again, which a
        // restarted agent needs.
        p->scan = tavro::smb::ScanState{};
    }
    // Has to be set before the scan, because tavro_samba_redir_devices returns at once while it is
    // 0.
    p->redirect_enabled = 1;
    tavro_samba_redir_devices(context);
}

void tavro_samba_redir_devices(TavroContext *context)
{
    if (!tavro_context_valid(context))
        return;
    ParameterPtr p = samba_parameter_peek(context);
    if (!p || !p->redirect_enabled.load())
        return;
    tavro::smb::ScanRules rules;
    bool read_only;
    {
        // The rules are copied so that the lock is not held during the scan.
        std::lock_guard<std::mutex> guard(p->lock);
        memcpy(rules.rules, p->rules, sizeof rules.rules);
        read_only = p->read_only_rule != 0;
    }
    rules.session_mode = session_mode_given(context);
    tavro::smb::ScanSink sink;
    // The raw pointer is enough for the callbacks: the sink lives only within this call, and p
    // keeps the block alive that long.
    SambaParameter *block = p.get();
    sink.add_tree = [block, read_only](const std::string &name, const std::string &path) {
        /* A scan after an agent restart announces the shares again; the
         * list keeps one tree for each. */
        {
            // This lock ends before add_tree takes it again. No second scan can slip in between
            // the check and the addition, because scan_lock is held while the callbacks run.
            std::lock_guard<std::mutex> guard(block->tree_lock);
            for (const TreeInfo &t : block->trees)
                if (t.name == name && t.base_path == path) {
                    g_info("[samba] share %s already listed", name.c_str());
                    return;
                }
        }
        g_info("[samba] share %s listed: %s", name.c_str(), path.c_str());
        TreeInfo tree;
        tree.id = share_id_counter++;
        tree.name = name;
        tree.base_path = path;
        tree.read_only = read_only;
        add_tree(*block, std::move(tree));
    };
    sink.send_text = [context](const std::string &text) { send_agent_text(context, text); };
    // Passes the live flag rather than a copy, so the scan can notice that the agent has gone.
    sink.enabled = [block] { return block->redirect_enabled.load() != 0; };
    // Held for the whole scan, so the timers and the agent's open take turns on the scan state.
    // Callbacks lock tree_lock inside it; taking the two in the opposite order elsewhere could
    // deadlock.
    std::lock_guard<std::mutex> guard(p->scan_lock);
    tavro::smb::scan_devices(p->scan, rules, tavro::smb::default_scan_system(), sink, g_get_home_dir(),
                             tavro_samba_get_os_type(context) == 0);
}

void tavro_samba_connect_done(TavroContext *context)
{
    ParameterPtr p = samba_parameter_peek(context);
    if (!p || !tavro_file_redirect_enabled(context))
        return;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        if (p->redirect_type == 0)
            return;
    }
    /* Tests shorten the wait with the session timers' scale. */
    const double ms = 5000 * tavro_session_time_scale();
    g_info("[samba] device change job in %d ms", static_cast<int>(ms));
    // The delay is at least 1 ms: a scale of 0.0001 gives 0.5, which becomes 1. A device change
    // before the job fires makes a newer token, and this job then does nothing.
    tavro_handoff_timeout(NULL, G_PRIORITY_DEFAULT, ms >= 1 ? static_cast<guint>(ms) : 1, tavro_samba_to_usb_redir,
                          tavro_samba_device_change_token_new(context), token_free);
}

void tavro_samba_respon_device_change(TavroContext *context)
{
    g_info("tavro_samba_respon_device_change");
    // Each timer holds its own context reference. The second rescan catches a disk whose mount
    // took longer than 5 seconds, and the USB hand-over follows both, so disks mounted by then are
    // left to sharing. Overlapping changes run all their rescans but only the newest hand-over.
    tavro_handoff_timeout_seconds(NULL, G_PRIORITY_DEFAULT, 5, rescan, g_object_ref(context), g_object_unref);
    tavro_handoff_timeout_seconds(NULL, G_PRIORITY_DEFAULT, 10, rescan, g_object_ref(context), g_object_unref);
    tavro_handoff_timeout_seconds(NULL, G_PRIORITY_DEFAULT, 12, tavro_samba_to_usb_redir,
                                  tavro_samba_device_change_token_new(context), token_free);
}

int tavro_samba_get_os_type(TavroContext *context)
{
    return tavro::smb::os_type_of(context ? context->os_name : nullptr);
}

// Only signals the server; the object stays until tavro_samba_free_all_treelist destroys it.
void samba_state_set_exiting(TavroContext *context)
{
    ParameterPtr p = samba_parameter_peek(context);
    if (!p)
        return;
    std::lock_guard<std::mutex> guard(p->server_lock);
    if (p->server)
        p->server->set_exiting();
}

void tavro_samba_free_all_treelist(TavroContext *context)
{
    ParameterPtr p = samba_parameter_peek(context);
    if (!p)
        return;
    {
        /* The server's session holds its own copies; stop it first. */
        std::lock_guard<std::mutex> guard(p->server_lock);
        p->server.reset();
    }
    // Locked only after the server is gone. Its thread may be waiting for this lock in the tree
    // callback, so stopping it with the lock held could deadlock.
    std::lock_guard<std::mutex> guard(p->tree_lock);
    p->trees.clear();
    p->tree_list = false;
}

void samba_parameter_free(TavroContext *context)
{
    // Dropping the returned pointer frees the block, unless another thread still holds a copy;
    // then the last holder frees it.
    samba_parameter_take(context);
}
