/* The device-rule database (tavro-device-rule-db.h). */
#include "tavro-device-rule-db.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavro-platform.h"

namespace {

/* One prepared statement, finalized with the object. */
class Stmt {
public:
    // A failed prepare leaves its code in rc_; the binds then do nothing and step returns that
    // code, so callers need to check just once, at the end. db must not be NULL, which callers
    // test first.
    Stmt(sqlite3 *db, const char *sql) : db_(db)
    {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    Stmt &text(int i, const char *value)
    {
        if (ok()) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the caller may free it before the
            // step. A NULL value becomes SQL NULL, which equals no key in a WHERE.
            rc_ = value != nullptr ? sqlite3_bind_text(stmt_, i, value, -1, SQLITE_TRANSIENT)
                                   : sqlite3_bind_null(stmt_, i);
        }
        return *this;
    }
    Stmt &integer(int i, sqlite3_int64 value)
    {
        if (ok()) {
            rc_ = sqlite3_bind_int64(stmt_, i, value);
        }
        return *this;
    }
    /* SQLITE_ROW, SQLITE_DONE or an error code. */
    int step()
    {
        if (!ok()) {
            return rc_;
        }
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            rc_ = rc;
        }
        return rc;
    }
    // NULL for an SQL NULL. The pointer is valid only until the next step or the end of the Stmt,
    // so texts that are kept must be copied.
    const char *col_text(int i) { return reinterpret_cast<const char *>(sqlite3_column_text(stmt_, i)); }
    sqlite3_int64 col_int(int i) { return sqlite3_column_int64(stmt_, i); }
    double col_double(int i) { return sqlite3_column_double(stmt_, i); }
    bool col_null(int i) { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

    /* Maps the last failure: locked, constraint or other. */
    TavroRuleDbResult failure() const
    {
        // The message belongs to the handle, not to the statement, so it must be read before any
        // other call on db. The kind is taken from its text: "UNIQUE constraint failed: ..." gives
        // CONSTRAINT and "database is locked" gives LOCKED.
        const char *message = sqlite3_errmsg(db_);
        g_warning("[usb-redir]SQL error: %s", message);
        if (strstr(message, "locked") != nullptr) {
            return TAVRO_RULE_DB_LOCKED;
        }
        if (strstr(message, "UNIQUE") != nullptr) {
            return TAVRO_RULE_DB_CONSTRAINT;
        }
        return TAVRO_RULE_DB_ERROR;
    }

private:
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    int rc_;
};

/* Runs a statement that returns no rows. */
TavroRuleDbResult run(Stmt &stmt)
{
    int rc = stmt.step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? TAVRO_RULE_DB_OK : stmt.failure();
}

// NOCASE on the unique column makes keys that differ only in case collide, so "12AB_34CD" replaces
// "12ab_34cd". An existing table is left as it is, so a column added here would not appear in
// databases already made.
const char *const kCreateRules =
    "CREATE TABLE IF NOT EXISTS device_rules("
    "ID INTEGER PRIMARY KEY AUTOINCREMENT,"
    "DEVICEKEY VARCHAR(50) UNIQUE COLLATE NOCASE,"
    "TYPEKEY VARCHAR(50),"
    "RULENAME TEXT,"
    "CONFIG TEXT,"
    "TYPE INTEGER NOT NULL,"
    "STATUS INTEGER NOT NULL,"
    "CREATETIME TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "UPDATETIME TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";

const char *const kCreateTypes =
    "CREATE TABLE IF NOT EXISTS device_types("
    "ID INTEGER PRIMARY KEY AUTOINCREMENT,"
    "DEVICEKEY VARCHAR(50) UNIQUE COLLATE NOCASE,"
    "TYPEKEY VARCHAR(50),"
    "CREATETIME TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "UPDATETIME TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";

// list_rules reads these by position, so the order must match its column numbers 0 to 6. strftime
// gives epoch seconds as text, the cast makes them integers, and a NULL time stays NULL.
const char *const kRuleColumns =
    "DEVICEKEY, TYPEKEY, RULENAME, CONFIG, TYPE, "
    "CAST(strftime('%s', CREATETIME) AS INTEGER), CAST(strftime('%s', UPDATETIME) AS INTEGER)";

bool all_digits(const char *text)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    for (const char *p = text; *p != '\0'; p++) {
        if (!g_ascii_isdigit(*p)) {
            return false;
        }
    }
    return true;
}

/* A time parameter: epoch seconds as a number; anything else stays a text
 * (which SQLite turns into no time). */
void bind_time(Stmt &stmt, int i, const char *time)
{
    if (all_digits(time)) {
        stmt.integer(i, g_ascii_strtoll(time, nullptr, 10));
    } else {
        stmt.text(i, time);
    }
}

std::string text_or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

// Epoch milliseconds as text, made by putting three zeros behind whole seconds: 1700000000 becomes
// "1700000000000". A NULL time gives an empty string.
std::string millis(Stmt &stmt, int column)
{
    if (stmt.col_null(column)) {
        return std::string();
    }
    char text[32];
    g_snprintf(text, sizeof text, "%lld000", (long long)stmt.col_int(column));
    return text;
}

} // namespace

// Builds the lower-case key: "12AB" and "34CD" give "12ab_34cd". A NULL part counts as empty, so
// two NULLs give "_". The caller frees the result.
char *tavro_device_key_make(const char *vid, const char *pid)
{
    g_autofree char *key = g_strdup_printf("%s_%s", vid != nullptr ? vid : "", pid != nullptr ? pid : "");
    return g_ascii_strdown(key, -1);
}

// Cuts at the first underscore; a key without one is returned whole, so it counts as a vid with no
// pid.
char *tavro_device_key_first_part(const char *key)
{
    if (key == nullptr) {
        return nullptr;
    }
    const char *sep = strchr(key, '_');
    return sep != nullptr ? g_strndup(key, sep - key) : g_strdup(key);
}

// NULL means that the key has no underscore, while "12ab_" gives an empty text. list_rules keeps
// that difference in has_pid.
char *tavro_device_key_second_part(const char *key)
{
    const char *sep = key != nullptr ? strchr(key, '_') : nullptr;
    return sep != nullptr ? g_strdup(sep + 1) : nullptr;
}

// Desktop 7 gets "7_config.db", so each desktop id has its own database.
char *tavro_device_rule_db_path_in(const char *dir, unsigned desktop_id)
{
    g_autofree char *name = g_strdup_printf("%u_config.db", desktop_id);
    return g_build_filename(dir, name, nullptr);
}

char *tavro_device_rule_db_default_path(unsigned desktop_id)
{
    g_autofree char *dir = g_build_filename(tavro_platform_get_user_config_dir(),
                                            tavro_platform_product_name(nullptr), tavro_data_dir_name(), nullptr);
    return tavro_device_rule_db_path_in(dir, desktop_id);
}

sqlite3 *tavro_device_rule_db_open_path(const char *path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        g_warning("Can't open database: %s", db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        // sqlite3_open usually gives a handle even when it fails, to carry the message, and that
        // handle must be closed too. When memory ran out it is NULL, and closing NULL does
        // nothing.
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

sqlite3 *tavro_device_rule_db_open(unsigned desktop_id)
{
    g_autofree char *path = tavro_device_rule_db_default_path(desktop_id);
    return tavro_device_rule_db_open_path(path);
}

void tavro_device_rule_db_close(sqlite3 *db)
{
    if (db != nullptr) {
        sqlite3_close(db);
    }
}

TavroRuleDbResult tavro_device_rule_db_create_tables(sqlite3 *db)
{
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    Stmt rules(db, kCreateRules);
    TavroRuleDbResult result = run(rules);
    if (result != TAVRO_RULE_DB_OK) {
        return result;
    }
    Stmt types(db, kCreateTypes);
    return run(types);
}

static int init_table(unsigned desktop_id, const char *sql)
{
    sqlite3 *db = tavro_device_rule_db_open(desktop_id);
    if (db != nullptr) {
        Stmt stmt(db, sql);
        run(stmt);
        tavro_device_rule_db_close(db);
    }
    return 1;
}

int tavro_platform_sqlite_device_rules_init(unsigned desktop_id)
{
    return init_table(desktop_id, kCreateRules);
}

int tavro_platform_sqlite_device_types_init(unsigned desktop_id)
{
    return init_table(desktop_id, kCreateTypes);
}

// Adds the rule or replaces the one with the same key, with one exception: a flagged public rule
// does not displace a stored rule of another type. A stored flagged public rule can be replaced by
// any type.
TavroRuleDbResult tavro_device_rule_db_set_rule(sqlite3 *db, const char *key, const char *type_key,
                                                const char *rule_name, const char *config, int type,
                                                const char *create_time, const char *update_time)
{
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    if (key == nullptr || type_key == nullptr || rule_name == nullptr || config == nullptr) {
        return TAVRO_RULE_DB_ERROR;
    }
    {
        // The block finalizes this lookup before the insert starts, so its read is over when the
        // write begins.
        Stmt existing(db, "SELECT TYPE FROM device_rules WHERE DEVICEKEY = ? COLLATE NOCASE");
        existing.text(1, key);
        int rc = existing.step();
        if (rc == SQLITE_ROW) {
            if (existing.col_int(0) != TAVRO_RULE_TYPE_FLAGGED_PUBLIC && type == TAVRO_RULE_TYPE_FLAGGED_PUBLIC) {
                g_info("PUBLIC_RULES conflict Ignore");
                return TAVRO_RULE_DB_PUBLIC_CONFLICT;
            }
        } else if (rc != SQLITE_DONE) {
            return existing.failure();
        }
    }
    bool with_times = create_time != nullptr && update_time != nullptr;
    // REPLACE deletes the old row and inserts a new one: the rule gets a new ID, which moves it to
    // the end of list_rules, and without given times both columns start again at the current time.
    // Times count only as a pair; one alone is ignored.
    Stmt insert(db, with_times ? "INSERT OR REPLACE INTO device_rules"
                                 "(DEVICEKEY, TYPEKEY, RULENAME, CONFIG, TYPE, STATUS, CREATETIME, UPDATETIME) "
                                 "VALUES(?, ?, ?, ?, ?, 0, datetime(?, 'unixepoch'), datetime(?, 'unixepoch'))"
                               : "INSERT OR REPLACE INTO device_rules"
                                 "(DEVICEKEY, TYPEKEY, RULENAME, CONFIG, TYPE, STATUS) "
                                 "VALUES(?, ?, ?, ?, ?, 0)");
    insert.text(1, key).text(2, type_key).text(3, rule_name).text(4, config).integer(5, type);
    if (with_times) {
        bind_time(insert, 6, create_time);
        bind_time(insert, 7, update_time);
    }
    TavroRuleDbResult result = run(insert);
    if (result == TAVRO_RULE_DB_OK) {
        g_debug("sqlite added successfully");
    }
    return result;
}

TavroRuleDbResult tavro_device_rule_db_delete_rule(sqlite3 *db, const char *key)
{
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    Stmt stmt(db, "DELETE FROM device_rules WHERE DEVICEKEY = ? COLLATE NOCASE");
    // Deleting a key that is not there also returns OK, and so does a NULL key, which matches no
    // row.
    stmt.text(1, key);
    return run(stmt);
}

TavroRuleDbResult tavro_device_rule_db_touch_marker(sqlite3 *db)
{
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    // When the marker row does not exist yet, this changes nothing and still returns OK.
    Stmt stmt(db, "UPDATE device_rules SET UPDATETIME = CURRENT_TIMESTAMP WHERE DEVICEKEY = ? AND TYPE = 0");
    stmt.text(1, TAVRO_RULE_MARKER_KEY);
    return run(stmt);
}

// Tries to insert the marker row and lets the unique key tell whether it was there. A new row
// gives a time of all zeros instead of the one just stored; an existing row gives its UPDATETIME
// in milliseconds. The caller frees *time, which stays NULL on every other result.
TavroRuleDbResult tavro_device_rule_db_init_marker(sqlite3 *db, char **time)
{
    *time = nullptr;
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    Stmt insert(db, "INSERT INTO device_rules(DEVICEKEY, TYPEKEY, RULENAME, CONFIG, TYPE, STATUS) "
                    "VALUES(?1, ?1, ?1, ?1, 0, 0)");
    insert.text(1, TAVRO_RULE_MARKER_KEY);
    TavroRuleDbResult inserted = run(insert);
    if (inserted == TAVRO_RULE_DB_OK) {
        *time = g_strdup("0000000000000");
        return TAVRO_RULE_DB_OK;
    }
    // The constraint result is the normal answer on later calls and means that the row exists,
    // though failure has logged it as a warning. Other errors say nothing about the row and are
    // passed on.
    if (inserted != TAVRO_RULE_DB_CONSTRAINT) {
        return inserted;
    }
    Stmt select(db, "SELECT CAST(strftime('%s', UPDATETIME) AS INTEGER) FROM device_rules "
                    "WHERE DEVICEKEY = ? AND TYPE = 0");
    select.text(1, TAVRO_RULE_MARKER_KEY);
    if (select.step() == SQLITE_ROW && !select.col_null(0)) {
        *time = g_strdup_printf("%lld000", (long long)select.col_int(0));
        return TAVRO_RULE_DB_OK;
    }
    return TAVRO_RULE_DB_NO_TIME;
}

// An unknown key gives OK with *config left NULL, so the caller must test the text and not just
// the result. The caller frees it.
TavroRuleDbResult tavro_device_rule_db_get_config(sqlite3 *db, const char *key, char **config)
{
    *config = nullptr;
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    if (key == nullptr) {
        return TAVRO_RULE_DB_ERROR;
    }
    Stmt stmt(db, "SELECT CONFIG FROM device_rules WHERE DEVICEKEY = ? COLLATE NOCASE");
    stmt.text(1, key);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        g_free(*config);
        *config = g_strdup(stmt.col_text(0));
    }
    return rc == SQLITE_DONE ? TAVRO_RULE_DB_OK : stmt.failure();
}

// REPLACE makes a new row whose UPDATETIME defaults to now, so storing a type again restarts the
// age that select_type reports, even when the type is the same.
TavroRuleDbResult tavro_device_rule_db_set_type(sqlite3 *db, const char *key, const char *type_key)
{
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    Stmt stmt(db, "INSERT OR REPLACE INTO device_types(DEVICEKEY, TYPEKEY) VALUES(?, ?)");
    stmt.text(1, key).text(2, type_key);
    return run(stmt);
}

// Entries from an earlier call are cleared even when db is NULL, while rows read before an error
// stay in the list. An empty table has its own result, NO_RULES, apart from OK.
TavroRuleDbResult tavro_device_rule_db_list_rules(sqlite3 *db, std::vector<TavroDeviceRule> *rules)
{
    rules->clear();
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    g_autofree char *sql = g_strdup_printf("SELECT %s FROM device_rules ORDER BY ID", kRuleColumns);
    Stmt stmt(db, sql);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        TavroDeviceRule rule;
        const char *key = stmt.col_text(0);
        g_autofree char *vid = tavro_device_key_first_part(key);
        g_autofree char *pid = tavro_device_key_second_part(key);
        rule.vid = text_or_empty(vid);
        rule.has_pid = pid != nullptr;
        rule.pid = text_or_empty(pid);
        // Copied into the rule now, because the next step makes the column pointers invalid.
        rule.type_key = text_or_empty(stmt.col_text(1));
        rule.rule_name = text_or_empty(stmt.col_text(2));
        rule.config = text_or_empty(stmt.col_text(3));
        rule.type = static_cast<int>(stmt.col_int(4));
        rule.create_time = millis(stmt, 5);
        rule.update_time = millis(stmt, 6);
        rules->push_back(std::move(rule));
    }
    if (rc != SQLITE_DONE) {
        return stmt.failure();
    }
    return rules->empty() ? TAVRO_RULE_DB_NO_RULES : TAVRO_RULE_DB_OK;
}

static TavroRuleDbResult count_of(sqlite3 *db, const char *sql, const char *key, int *count)
{
    *count = 0;
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    Stmt stmt(db, sql);
    stmt.text(1, key);
    // COUNT(*) gives a row even when nothing matches, so no row at all means an error and not a
    // count of 0.
    if (stmt.step() != SQLITE_ROW) {
        return stmt.failure();
    }
    *count = static_cast<int>(stmt.col_int(0));
    return TAVRO_RULE_DB_OK;
}

TavroRuleDbResult tavro_device_rule_db_count_rules(sqlite3 *db, const char *key, int *count)
{
    return count_of(db, "SELECT COUNT(*) FROM device_rules WHERE DEVICEKEY = ? COLLATE NOCASE", key, count);
}

TavroRuleDbResult tavro_device_rule_db_count_types(sqlite3 *db, const char *key, int *count)
{
    return count_of(db, "SELECT COUNT(*) FROM device_types WHERE DEVICEKEY = ? COLLATE NOCASE", key, count);
}

// Calls row while the statement stands on that row, so the texts must be copied to be kept;
// type_key and config may be NULL. No match gives OK without a call.
TavroRuleDbResult tavro_device_rule_db_select_rules(
    sqlite3 *db, const char *key, void (*row)(const char *key, const char *type_key, const char *config, void *data),
    void *data)
{
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    Stmt stmt(db, "SELECT DEVICEKEY, TYPEKEY, CONFIG FROM device_rules WHERE DEVICEKEY = ? COLLATE NOCASE");
    stmt.text(1, key);
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        row(stmt.col_text(0), stmt.col_text(1), stmt.col_text(2), data);
    }
    return rc == SQLITE_DONE ? TAVRO_RULE_DB_OK : stmt.failure();
}

// Finds the type and the age of its entry. julianday counts days, so a difference of 0.5 times 24
// gives 12 hours. The caller frees *type_key.
TavroRuleDbResult tavro_device_rule_db_select_type(sqlite3 *db, const char *key, char **type_key, double *hours)
{
    *type_key = nullptr;
    *hours = 0;
    if (db == nullptr) {
        return TAVRO_RULE_DB_NO_HANDLE;
    }
    Stmt stmt(db, "SELECT TYPEKEY, (julianday('now') - julianday(UPDATETIME)) * 24 FROM device_types "
                  "WHERE DEVICEKEY = ? COLLATE NOCASE");
    stmt.text(1, key);
    int rc = stmt.step();
    if (rc == SQLITE_ROW) {
        *type_key = g_strdup(stmt.col_text(0));
        *hours = stmt.col_double(1);
        return TAVRO_RULE_DB_OK;
    }
    return rc == SQLITE_DONE ? TAVRO_RULE_DB_NOT_FOUND : stmt.failure();
}

/* Request work. */

static const char *json_text(const cJSON *object, const char *name)
{
    // The text belongs to the cJSON tree and must be neither freed nor used after it. A missing
    // member and one that is not a string both give NULL.
    const cJSON *item = cJSON_GetObjectItem(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

/* A time member as epoch seconds: texts cut to 10 characters, numbers
 * printed without decimals and then cut. */
static char *time_seconds(const cJSON *item)
{
    g_autofree char *text = nullptr;
    if (cJSON_IsString(item) && item->valuestring != nullptr) {
        text = g_strdup(item->valuestring);
    } else if (cJSON_IsNumber(item)) {
        text = g_strdup_printf("%.0f", item->valuedouble);
    } else {
        return nullptr;
    }
    // The number 1700000000123 is printed in full and cut to "1700000000", which turns
    // milliseconds into seconds; a ten-digit value in seconds passes unchanged.
    return g_strndup(text, 10);
}

// Applies one rule object: status 1 stores it and status 2 deletes it. An object that lacks a
// needed member or has another status is skipped with OK, so OK does not prove that the table
// changed.
TavroRuleDbResult tavro_device_rule_apply_json(sqlite3 *db, const cJSON *rule, int default_type)
{
    static const char *const members[] = {"vid", "pid", "ruleName", "typeKey", "config", "status"};
    bool any = false;
    for (const char *m : members) {
        any = any || cJSON_GetObjectItem(rule, m) != nullptr;
    }
    if (!any) {
        return TAVRO_RULE_DB_OK;
    }
    const cJSON *status = cJSON_GetObjectItem(rule, "status");
    const char *vid = json_text(rule, "vid");
    const char *pid = json_text(rule, "pid");
    if (!cJSON_IsNumber(status) || vid == nullptr || pid == nullptr) {
        return TAVRO_RULE_DB_OK;
    }
    g_autofree char *key = tavro_device_key_make(vid, pid);
    // A deletion needs just vid and pid, so it is decided before the other members are looked at.
    if (status->valueint == 2) {
        return tavro_device_rule_db_delete_rule(db, key);
    }
    if (status->valueint != 1) {
        return TAVRO_RULE_DB_OK;
    }
    const char *type_key = json_text(rule, "typeKey");
    const char *name = json_text(rule, "ruleName");
    const char *config = json_text(rule, "config");
    if (type_key == nullptr || name == nullptr || config == nullptr) {
        return TAVRO_RULE_DB_OK;
    }
    const cJSON *is_public = cJSON_GetObjectItem(rule, "isPublic");
    // isPublic counts when it is JSON true or the number 1; a text such as "true" leaves
    // default_type in place.
    int type = cJSON_IsTrue(is_public) || (cJSON_IsNumber(is_public) && is_public->valueint == 1)
                   ? TAVRO_RULE_TYPE_FLAGGED_PUBLIC
                   : default_type;
    const cJSON *create = cJSON_GetObjectItem(rule, "createTime");
    const cJSON *update = cJSON_GetObjectItem(rule, "updateTime");
    // Both times or neither: one alone skips the rule. With neither, time_seconds gives NULL twice
    // and set_rule lets the table's default times apply.
    if ((create == nullptr) != (update == nullptr)) {
        return TAVRO_RULE_DB_OK;
    }
    g_autofree char *create_s = time_seconds(create);
    g_autofree char *update_s = time_seconds(update);
    if (create != nullptr && (create_s == nullptr || update_s == nullptr)) {
        return TAVRO_RULE_DB_OK;
    }
    return tavro_device_rule_db_set_rule(db, key, type_key, name, config, type, create_s, update_s);
}

// The caller owns the object. A rule without a pid gets a JSON null, so a reader can tell it from
// an empty pid. The times are texts in milliseconds, empty when there is none.
static cJSON *rule_json(const TavroDeviceRule &rule, bool with_type)
{
    cJSON *entry = cJSON_CreateObject();
    cJSON_AddStringToObject(entry, "vid", rule.vid.c_str());
    if (rule.has_pid) {
        cJSON_AddStringToObject(entry, "pid", rule.pid.c_str());
    } else {
        cJSON_AddNullToObject(entry, "pid");
    }
    cJSON_AddStringToObject(entry, "typeKey", rule.type_key.c_str());
    cJSON_AddStringToObject(entry, "ruleName", rule.rule_name.c_str());
    cJSON_AddStringToObject(entry, "config", rule.config.c_str());
    cJSON_AddStringToObject(entry, "createTime", rule.create_time.c_str());
    cJSON_AddStringToObject(entry, "updateTime", rule.update_time.c_str());
    if (with_type) {
        cJSON_AddNumberToObject(entry, "type", rule.type);
    }
    return entry;
}

// The arrays belong to object as soon as they are added and are present even when empty. Both
// public types share one list, and a rule of any further type is left out.
cJSON *tavro_device_rules_split_json(const std::vector<TavroDeviceRule> &rules)
{
    cJSON *object = cJSON_CreateObject();
    cJSON *local = cJSON_AddArrayToObject(object, "usbLocalRuleList");
    cJSON *pub = cJSON_AddArrayToObject(object, "usbPublicRuleList");
    for (const TavroDeviceRule &rule : rules) {
        if (rule.type == TAVRO_RULE_TYPE_LOCAL) {
            cJSON_AddItemToArray(local, rule_json(rule, false));
        } else if (rule.type == TAVRO_RULE_TYPE_PUBLIC || rule.type == TAVRO_RULE_TYPE_FLAGGED_PUBLIC) {
            cJSON_AddItemToArray(pub, rule_json(rule, false));
        }
    }
    return object;
}

cJSON *tavro_device_rules_to_json(const std::vector<TavroDeviceRule> &rules, bool with_type)
{
    cJSON *array = cJSON_CreateArray();
    for (const TavroDeviceRule &rule : rules) {
        cJSON_AddItemToArray(array, rule_json(rule, with_type));
    }
    return array;
}

/* The rule file: no link, a regular file of ours (or root's) that no one
 * else may write. */
static char *read_trusted_file(const char *path)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. O_NONBLOCK keeps it
    // from hanging on a pipe with no writer, which the regular-file test then turns away.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) {
            g_warning("[DEVICE] [RULE] Failed to read file: %s", g_strerror(errno));
        }
        return nullptr;
    }
    struct stat st;
    const off_t limit = 16 * 1024 * 1024;
    // Tested on the open descriptor and not on the path, so the checks hold for the file that is
    // read, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != getuid() && st.st_uid != 0) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > limit) {
        g_warning("[DEVICE] [RULE] rule file %s refused: not a private regular file", path);
        close(fd);
        return nullptr;
    }
    std::string content;
    char buffer[4096];
    ssize_t n;
    // The limit is applied again because the file may grow after fstat; reading stops once content
    // is past 16 MiB (16777216 bytes).
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && content.size() <= static_cast<size_t>(limit)) {
        content.append(buffer, n);
    }
    close(fd);
    if (n < 0) {
        g_warning("[DEVICE] [RULE] Failed to read file: %s", g_strerror(errno));
        return nullptr;
    }
    return g_strndup(content.data(), content.size());
}

// Replaces the stored rules with those in the file. The file is read and parsed before anything is
// deleted, so a missing, refused or malformed one leaves the table as it was. TRUE means that the
// file was parsed, not that each rule was stored.
gboolean tavro_device_rule_load_file(sqlite3 *db, const char *path)
{
    g_autofree char *text = read_trusted_file(path);
    if (text == nullptr) {
        return FALSE;
    }
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        g_warning("[DEVICE] [RULE] cJSON_Parse fail: %s", path);
        return FALSE;
    }
    std::vector<TavroDeviceRule> old;
    tavro_device_rule_db_list_rules(db, &old);
    for (const TavroDeviceRule &rule : old) {
        // Splitting and joining give back the same key, also for the swapped camera keys below.
        // Rows whose key has no underscore are kept.
        if (rule.has_pid) {
            g_autofree char *key = tavro_device_key_make(rule.vid.c_str(), rule.pid.c_str());
            tavro_device_rule_db_delete_rule(db, key);
        }
    }
    const cJSON *item;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(root, "usbRuleList"))
    {
        const char *vid = json_text(item, "vid"), *pid = json_text(item, "pid");
        const char *name = json_text(item, "ruleName"), *type_key = json_text(item, "typeKey");
        const char *config = json_text(item, "config");
        const char *create = json_text(item, "createTime"), *update = json_text(item, "updateTime");
        const cJSON *type = cJSON_GetObjectItem(item, "type");
        if (vid == nullptr || pid == nullptr || name == nullptr || type_key == nullptr || config == nullptr ||
            create == nullptr || update == nullptr || !cJSON_IsNumber(type)) {
            continue;
        }
        /* Virtual-camera rules are keyed product id first. */
        bool virtual_camera = strstr(type_key, "camera") != nullptr && strstr(config, "virtual_camera") != nullptr;
        // With vid 12ab and pid 34cd, a virtual camera is stored as "34cd_12ab" and another device
        // as "12ab_34cd".
        g_autofree char *key = virtual_camera ? tavro_device_key_make(pid, vid) : tavro_device_key_make(vid, pid);
        // When a key comes twice the later entry wins, except that set_rule turns down a flagged
        // public one after a rule of another type.
        tavro_device_rule_db_set_rule(db, key, type_key, name, config, type->valueint, create, update);
        g_info("[DEVICE] [RULE] inser key: %s", key);
    }
    cJSON_Delete(root);
    return TRUE;
}

// Without an array in data nothing is changed. Types are added or replaced one by one, and stored
// types that the response does not name stay.
void tavro_device_types_store_response(sqlite3 *db, const cJSON *response)
{
    const cJSON *data = cJSON_GetObjectItem(response, "data");
    if (!cJSON_IsArray(data)) {
        g_warning("[usb-redir]Invalid or missing 'data' in response");
        return;
    }
    const cJSON *item;
    cJSON_ArrayForEach(item, data)
    {
        const char *vid = json_text(item, "vid"), *pid = json_text(item, "pid"), *type = json_text(item, "type");
        if (vid == nullptr || pid == nullptr || type == nullptr) {
            g_warning("[usb-redir]Invalid 'vid', 'pid', or 'device_type' in item");
            continue;
        }
        g_autofree char *key = tavro_device_key_make(vid, pid);
        tavro_device_rule_db_set_type(db, key, type);
    }
}
