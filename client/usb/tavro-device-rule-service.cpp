/* The device-rule service thread (tavro-device-rule-service.h). */
#include "tavro-device-rule-service.h"

#include <glib.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-context.h"
#include "tavro-device-rule-db.h"
#include "tavro-events.h"
#include "tavro-guest.h"
#include "tavro-context-hooks.h"
#include "tavro-session.h"

namespace {

const char *const kDefaultRuleFile = "/tmp/usb_device_rule";

// One per context: init creates it and finalize deletes it after joining the thread, so
// rule_thread may use its fields throughout without services_lock.
struct RuleService {
    TavroContext *context = nullptr; /* borrowed; the context joins us before it goes */
    unsigned desktop_id = 0;
    GAsyncQueue *queue = nullptr;
    GThread *thread = nullptr;
    double pause_scale = 1.0; /* the session timers' scale, which tests shorten */
    /* Wakes the pause between requests when the service stops. */
    std::mutex pause_lock;
    std::condition_variable pause_cond;
    bool stopping = false; /* pause_lock */
};

/* services_lock guards services (context -> running service) and the rule
 * file path. Never destroyed: a session's teardown thread may still stop its
 * service while the process runs its exit-time destructors. */
std::mutex &services_lock = *new std::mutex;
std::map<TavroContext *, RuleService *> &services = *new std::map<TavroContext *, RuleService *>;
std::string &rule_file = *new std::string(kDefaultRuleFile);

TavroSqliteRequest *new_request(int type)
{
    TavroSqliteRequest *request = g_new0(TavroSqliteRequest, 1);
    request->type = type;
    return request;
}

void free_request_cb(gpointer data)
{
    tavro_sqlite_request_free(static_cast<TavroSqliteRequest *>(data));
}

// Keeps the desktop's database open for one scope. Handlers open their own for each request, so no
// connection stays open while the thread waits for work.
struct Db {
    explicit Db(unsigned desktop_id) : handle(tavro_device_rule_db_open(desktop_id)) {}
    ~Db() { tavro_device_rule_db_close(handle); }
    sqlite3 *handle;
};

// Applies the pushed rules, then sends the complete stored list to the guest agent if the session
// asks for it. An empty array skips the writing but can still send; anything but an array does
// neither.
TavroRuleDbResult handle_update(RuleService *s, TavroSqliteRequest *request, bool *wrote)
{
    const cJSON *data = cJSON_GetObjectItem(request->json, "data");
    if (!cJSON_IsArray(data)) {
        return TAVRO_RULE_DB_OK;
    }
    TavroRuleDbResult result = TAVRO_RULE_DB_OK;
    if (cJSON_GetArraySize(data) > 0) {
        Db db(s->desktop_id);
        if (db.handle != nullptr) {
            const cJSON *item;
            cJSON_ArrayForEach(item, data)
            {
                result = tavro_device_rule_apply_json(db.handle, item, TAVRO_RULE_TYPE_PUBLIC);
            }
            tavro_device_rule_db_touch_marker(db.handle);
            *wrote = true;
        }
    }
    // Stays 0 without a session, and any value other than 1 ends the handling here.
    gint transfer = 0;
    if (TavroSession *session = tavro_context_ref_session(s->context)) {
        g_object_get(session, "usb-device-rule-transfer", &transfer, NULL);
        g_object_unref(session);
    }
    if (transfer != 1) {
        g_info("[DEVICE] [RULE] do not send the database.");
        return result;
    }
    Db db(s->desktop_id);
    std::vector<TavroDeviceRule> rules;
    if (tavro_device_rule_db_list_rules(db.handle, &rules) == TAVRO_RULE_DB_OK && !rules.empty()) {
        cJSON *message = cJSON_CreateObject();
        cJSON_AddNumberToObject(message, "type", 127);
        cJSON *body = cJSON_AddObjectToObject(message, "data");
        cJSON_AddItemToObject(body, "usbRuleList", tavro_device_rules_to_json(rules, true));
        char *text = cJSON_PrintUnformatted(message);
        tavro_send_agent_msg_filter(s->context, text);
        cJSON_free(text);
        cJSON_Delete(message);
    }
    return result;
}

// With retry 0 an empty table gives no reply and rule_thread queues the request again; with retry
// 1 it is answered whatever the result, echoing request->text as the command id.
TavroRuleDbResult handle_get_rules(RuleService *s, TavroSqliteRequest *request)
{
    Db db(s->desktop_id);
    std::vector<TavroDeviceRule> rules;
    TavroRuleDbResult result = tavro_device_rule_db_list_rules(db.handle, &rules);
    /* An empty database is answered on the second handling. */
    if (result == TAVRO_RULE_DB_OK || request->retry == 1) {
        tavro_hook_js_api_reply(s->context, request->text, tavro_device_rules_split_json(rules), TRUE);
    }
    return result;
}

// Without a marker time no event goes out, and a locked database or missing time makes rule_thread
// run the request a second time.
TavroRuleDbResult handle_start(RuleService *s)
{
    Db db(s->desktop_id);
    char *time = nullptr;
    TavroRuleDbResult result = tavro_device_rule_db_init_marker(db.handle, &time);
    if (time != nullptr) {
        tavro_notify_get_device_rules_update(s->context, time, 1000);
    }
    g_free(time);
    return result;
}

// A lookup that ends early, on missing ids or a null database handle, never calls the callback.
void handle_rule_config(RuleService *s, TavroSqliteRequest *request)
{
    const cJSON *data = cJSON_GetObjectItem(request->json, "data");
    const cJSON *vid = cJSON_GetObjectItem(data, "vid");
    const cJSON *pid = cJSON_GetObjectItem(data, "pid");
    if (!cJSON_IsString(vid) || !cJSON_IsString(pid)) {
        return;
    }
    Db db(s->desktop_id);
    if (db.handle == nullptr) {
        return;
    }
    // Freed when this function returns, so the callback must copy the key to keep it.
    g_autofree char *key = tavro_device_key_make(vid->valuestring, pid->valuestring);
    char *config = nullptr;
    tavro_device_rule_db_get_config(db.handle, key, &config);
    if (request->callback != nullptr) {
        request->callback(key, config, request->callback_data);
    } else {
        g_free(config);
    }
}

void handle_read_file(RuleService *s)
{
    std::string path;
    {
        // Copied under the lock and used outside it, so loading a slow file does not block
        // tavro_sqlite_request, which needs the same lock.
        std::lock_guard<std::mutex> hold(services_lock);
        path = rule_file;
    }
    Db db(s->desktop_id);
    if (db.handle != nullptr) {
        tavro_device_rule_load_file(db.handle, path.c_str());
    }
}

void handle_types(RuleService *s, TavroSqliteRequest *request)
{
    const cJSON *id = cJSON_GetObjectItem(request->json, "id");
    const cJSON *response = cJSON_GetObjectItem(request->json, "response");
    if (!cJSON_IsString(id) || response == nullptr) {
        return;
    }
    Db db(s->desktop_id);
    if (db.handle != nullptr) {
        tavro_device_types_store_response(db.handle, response);
    }
}

/* Runs one request; returns its result and whether it wrote rules. */
TavroRuleDbResult handle(RuleService *s, TavroSqliteRequest *request, bool *wrote)
{
    switch (request->type) {
    case TAVRO_SQLITE_RULE: {
        Db db(s->desktop_id);
        *wrote = true;
        return db.handle != nullptr ? tavro_device_rule_apply_json(db.handle, request->json, TAVRO_RULE_TYPE_LOCAL)
                                    : TAVRO_RULE_DB_NO_HANDLE;
    }
    case TAVRO_SQLITE_RULES_UPDATE:
        return handle_update(s, request, wrote);
    case TAVRO_SQLITE_GET_RULES:
        return handle_get_rules(s, request);
    case TAVRO_SQLITE_START:
        return handle_start(s);
    case TAVRO_SQLITE_RULE_CONFIG:
        handle_rule_config(s, request);
        return TAVRO_RULE_DB_OK;
    case TAVRO_SQLITE_READ_FILE:
        handle_read_file(s);
        return TAVRO_RULE_DB_OK;
    case TAVRO_SQLITE_DEVICE_TYPES:
        handle_types(s, request);
        return TAVRO_RULE_DB_OK;
    default:
        return TAVRO_RULE_DB_OK;
    }
}

// The types whose failed runs go back on the queue; others are freed after one run whatever
// happens.
bool retried_kind(int type)
{
    return type == TAVRO_SQLITE_RULE || type == TAVRO_SQLITE_RULES_UPDATE || type == TAVRO_SQLITE_GET_RULES ||
           type == TAVRO_SQLITE_START || type == TAVRO_SQLITE_DEVICE_TYPES;
}

/* The pause after a request; a stop cuts it short. */
void pause(RuleService *s, int ms)
{
    std::unique_lock<std::mutex> hold(s->pause_lock);
    // At scale 1.0 100 ms become 100000 microseconds, at 0.01 just 1000. The predicate returns at
    // once if stopping was set before the wait began and ignores spurious wake-ups.
    s->pause_cond.wait_for(hold, std::chrono::microseconds(static_cast<long long>(ms * 1000 * s->pause_scale)),
                           [s] { return s->stopping; });
}

// Creates the tables before taking the first request, then handles requests one at a time until
// the stop request or an invalid context ends the loop. finalize still has to join it and release
// the queue.
gpointer rule_thread(gpointer data)
{
    RuleService *s = static_cast<RuleService *>(data);
    {
        Db db(s->desktop_id);
        tavro_device_rule_db_create_tables(db.handle);
    }
    while (tavro_context_valid(s->context)) {
        // The 30 second limit brings the loop back to the context check even when no request
        // arrives.
        auto *request =
            static_cast<TavroSqliteRequest *>(g_async_queue_timeout_pop(s->queue, 30 * G_USEC_PER_SEC));
        if (request == nullptr) {
            continue;
        }
        if (request->type == TAVRO_SQLITE_STOP) {
            tavro_sqlite_request_free(request);
            break;
        }
        // Two runs at most: a failed first run raises retry to 1, a failed second to 2, and the
        // third time round the request is dropped here.
        if (retried_kind(request->type) && request->retry > 1) {
            tavro_sqlite_request_free(request);
            continue;
        }
        bool wrote = false;
        // Saved because request may be freed before the pauses below read the type.
        int type = request->type;
        TavroRuleDbResult result = handle(s, request, &wrote);
        // Just these three results ask for another run; any other, including a null handle, ends
        // the request.
        const char *again = result == TAVRO_RULE_DB_LOCKED     ? "DBLock"
                            : result == TAVRO_RULE_DB_NO_RULES ? "GetTableEmpty"
                            : result == TAVRO_RULE_DB_NO_TIME  ? "GetUpdateTimeError"
                                                               : nullptr;
        if (again != nullptr && retried_kind(type)) {
            request->retry++;
            g_info("[usb-redir]sqlite_device_rule_thread %s == %d", again, request->type);
            // Goes to the back, so requests already waiting run before the second try.
            g_async_queue_push(s->queue, request);
        } else {
            tavro_sqlite_request_free(request);
        }
        pause(s, 100);
        // Rule writes are followed by about 1100 ms of pause in all at scale 1.0, against 100 ms
        // for the rest.
        if (wrote && (type == TAVRO_SQLITE_RULE || type == TAVRO_SQLITE_RULES_UPDATE)) {
            pause(s, 1000);
        }
    }
    g_info("[usb-redir]sqlite_device_rule_thread end thread %p desktop_id %u", (void *)g_thread_self(),
           s->desktop_id);
    return nullptr;
}

} // namespace

void tavro_sqlite_request_free(TavroSqliteRequest *request)
{
    if (request == nullptr) {
        return;
    }
    cJSON_Delete(request->json);
    g_free(request->text);
    g_free(request);
}

// Takes ownership whatever the outcome, so callers must not use the request afterwards.
void tavro_sqlite_request(TavroContext *context, TavroSqliteRequest *request)
{
    if (request == nullptr) {
        return;
    }
    g_info("[usb-redir]tavro_sqlite_request %d", request->type);
    std::lock_guard<std::mutex> hold(services_lock);
    auto it = services.find(context);
    if (it == services.end()) {
        tavro_sqlite_request_free(request);
        return;
    }
    // Pushed while services_lock is held: finalize removes the entry under the same lock before it
    // releases the queue, so the queue found here cannot vanish in between.
    g_async_queue_push(it->second->queue, request);
}

void tavro_sqlite_device_rule_init(TavroContext *context)
{
    if (!TAVRO_IS_CONTEXT(context) || context->net_printer_list) {
        return;
    }
    // Held from the lookup to the insert, so two calls for one context cannot start two threads.
    std::lock_guard<std::mutex> hold(services_lock);
    if (services.count(context) != 0) {
        return;
    }
    auto *s = new RuleService;
    s->context = context;
    s->desktop_id = static_cast<unsigned>(context->desktop_id);
    // Requests still queued at the last unref are freed through free_request_cb.
    s->queue = g_async_queue_new_full(free_request_cb);
    s->pause_scale = tavro_session_time_scale();
    // Queued before the thread exists and the service is listed, so it is the first request
    // handled.
    g_async_queue_push(s->queue, new_request(TAVRO_SQLITE_START));
    s->thread = g_thread_new("spilte_device_rule_thread", rule_thread, s);
    services[context] = s;
}

// The order matters: unlisting stops new requests, the flag and the stop request end the thread,
// and after the join nothing else uses the queue or s.
void tavro_sqlite_device_rule_finalize(TavroContext *context)
{
    RuleService *s = nullptr;
    {
        // Released before the join: the thread may be in handle_read_file, which takes this lock,
        // and would otherwise wait forever.
        std::lock_guard<std::mutex> hold(services_lock);
        auto it = services.find(context);
        if (it == services.end()) {
            return;
        }
        s = it->second;
        services.erase(it);
    }
    g_info("[usb-redir]tavro_sqlite_device_rule_finalize desktop_id %u", s->desktop_id);
    {
        std::lock_guard<std::mutex> hold(s->pause_lock);
        // Set under pause_lock so the thread cannot test the flag, miss the change and then sleep
        // through the notify.
        s->stopping = true;
    }
    s->pause_cond.notify_all();
    // Put in front so that it overtakes waiting requests; the request being handled is still
    // finished.
    g_async_queue_push_front(s->queue, new_request(TAVRO_SQLITE_STOP));
    g_thread_join(s->thread);
    g_async_queue_unref(s->queue);
    delete s;
}

void tavro_sqlite_set_rule_file_path(const char *path)
{
    std::lock_guard<std::mutex> hold(services_lock);
    rule_file = path != nullptr ? path : kDefaultRuleFile;
}

void tavro_usbredir_send_devicetype_query(TavroContext *context, const char *devices_json)
{
    static const char *const classes[] = {"0123456789", "abcdefghijklmnopqrstuvwxyz",
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
    GRand *rand = g_rand_new_with_seed(static_cast<guint32>(g_get_real_time()));
    char id[9];
    for (int i = 0; i < 8; i++) {
        const char *set = classes[g_rand_int_range(rand, 0, 3)];
        id[i] = set[g_rand_int_range(rand, 0, static_cast<gint32>(strlen(set)))];
    }
    id[8] = '\0';
    g_rand_free(rand);
    cJSON *request = cJSON_CreateObject();
    cJSON_AddStringToObject(request, "method", "POST");
    cJSON_AddStringToObject(request, "url", "/api/usbDevice/client/getDeviceType");
    cJSON *data = cJSON_Parse(devices_json);
    // Text that does not parse is replaced by an empty array, so data is present in the request.
    cJSON_AddItemToObject(request, "data", data != nullptr ? data : cJSON_CreateArray());
    cJSON_AddStringToObject(request, "id", id);
    cJSON *headers = cJSON_AddObjectToObject(request, "headers");
    cJSON_AddStringToObject(headers, "Content-Type", "application/json");
    char *text = cJSON_PrintUnformatted(request);
    tavro_notify_http_request(context, text);
    cJSON_free(text);
    cJSON_Delete(request);
}
