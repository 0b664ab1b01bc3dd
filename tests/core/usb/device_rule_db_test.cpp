/* The device-rule database on a file in a temporary directory. */
#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tavro-device-rule-db.h"

namespace {

// Each test gets a database of its own in a new directory, with the tables made but no rows in
// them, so tests can count rows without regard to one another. The helpers below all work on the
// one connection, db_.
class RuleDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GLib replaces the XXXXXX with a unique suffix and returns an allocated string, which
        // TearDown frees after using it in the remove command.
        dir_ = g_dir_make_tmp("ruledb-XXXXXX", nullptr);
        path_ = tavro_device_rule_db_path_in(dir_, 7);
        db_ = tavro_device_rule_db_open_path(path_);
        ASSERT_NE(db_, nullptr);
        ASSERT_EQ(tavro_device_rule_db_create_tables(db_), TAVRO_RULE_DB_OK);
    }
    void TearDown() override
    {
        // The connection is closed while its file still exists; the directory is removed
        // afterwards, and path_ and dir_ are freed last because the command is built from dir_.
        tavro_device_rule_db_close(db_);
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir_);
        ASSERT_EQ(system(cmd), 0);
        g_free(path_);
        g_free(dir_);
    }
    // The result code is dropped, so a table without rules and a failed read both come back as an
    // empty vector. Tests that care about the code call the list function directly.
    std::vector<TavroDeviceRule> list()
    {
        std::vector<TavroDeviceRule> rules;
        tavro_device_rule_db_list_rules(db_, &rules);
        return rules;
    }
    // The pointer refers into the caller's vector and is valid only as long as that vector. With a
    // temporary, as in find(list(), ...), it may only be compared with null within the same
    // expression.
    const TavroDeviceRule *find(const std::vector<TavroDeviceRule> &rules, const char *vid)
    {
        for (const auto &r : rules) {
            if (r.vid == vid) {
                return &r;
            }
        }
        return nullptr;
    }
    // The parsed tree belongs to this helper: it is deleted after the call, whatever the result
    // was. A rule is applied as a local one unless the test gives another type.
    TavroRuleDbResult apply(const char *json, int type = TAVRO_RULE_TYPE_LOCAL)
    {
        cJSON *rule = cJSON_Parse(json);
        TavroRuleDbResult r = tavro_device_rule_apply_json(db_, rule, type);
        cJSON_Delete(rule);
        return r;
    }
    std::string write_file(const char *name, const char *text, mode_t mode)
    {
        g_autofree char *p = g_build_filename(dir_, name, nullptr);
        g_file_set_contents(p, text, -1, nullptr);
        // chmod sets the exact mode, which the process's umask would otherwise cut down when the
        // file is created; a 0666 file has to be really writable by others for the load test.
        chmod(p, mode);
        return p;
    }

    char *dir_ = nullptr;
    char *path_ = nullptr;
    sqlite3 *db_ = nullptr;
};

TEST_F(RuleDb, MarkerGivesZeroThenItsTimeAndListsAlone)
{
    // The first call finds no marker and answers thirteen zeros; the second answers the time that
    // the first one stored.
    char *time = nullptr;
    ASSERT_EQ(tavro_device_rule_db_init_marker(db_, &time), TAVRO_RULE_DB_OK);
    EXPECT_STREQ(time, "0000000000000");
    g_free(time);

    auto rules = list();
    ASSERT_EQ(rules.size(), 1u);
    // In the list the marker is a row like a rule's, with its key in vid and no pid.
    EXPECT_EQ(rules[0].vid, TAVRO_RULE_MARKER_KEY);
    EXPECT_FALSE(rules[0].has_pid);

    ASSERT_EQ(tavro_device_rule_db_init_marker(db_, &time), TAVRO_RULE_DB_OK);
    ASSERT_EQ(strlen(time), 13u);
    // Times are kept in whole seconds and given in milliseconds, hence the three zeros. Dividing
    // by 1000 gives seconds to compare with the clock, which GLib reads in microseconds; five
    // seconds of difference are allowed for a slow run.
    EXPECT_TRUE(g_str_has_suffix(time, "000"));
    long long seconds = g_ascii_strtoll(time, nullptr, 10) / 1000;
    EXPECT_LE(llabs(seconds - g_get_real_time() / G_USEC_PER_SEC), 5);
    g_free(time);
}

TEST_F(RuleDb, EmptyTableIsNoRules)
{
    EXPECT_EQ(list().size(), 0u);
    std::vector<TavroDeviceRule> rules;
    // An empty table has a result code of its own, apart from success, which the list() helper
    // does not show.
    EXPECT_EQ(tavro_device_rule_db_list_rules(db_, &rules), TAVRO_RULE_DB_NO_RULES);
}

TEST_F(RuleDb, MillisecondTimesAreStoredAsSeconds)
{
    /* As a 13-digit number and as a text. */
    ASSERT_EQ(apply(R"({"vid":"0x0781","pid":"0x5567","ruleName":"stick","typeKey":"massStorage",
                       "config":"{}","status":1,"createTime":1700000000123,"updateTime":"1700000500999"})"),
              TAVRO_RULE_DB_OK);
    auto rules = list();
    ASSERT_EQ(rules.size(), 1u);
    // The milliseconds are cut off, not rounded: 1700000000123 is listed as 1700000000000, and
    // 1700000500999 as 1700000500000 where rounding would give 1700000501000.
    EXPECT_EQ(rules[0].create_time, "1700000000000");
    EXPECT_EQ(rules[0].update_time, "1700000500000");
    EXPECT_EQ(rules[0].pid, "0x5567");
    EXPECT_EQ(rules[0].type, TAVRO_RULE_TYPE_LOCAL);
}

TEST_F(RuleDb, KeysIgnoreCaseAndQuotesAreData)
{
    ASSERT_EQ(tavro_device_rule_db_set_rule(db_, "0x0781_0x5567", "ukey", "a", "{\"redir_type\":\"no_redir\"}",
                                            1, nullptr, nullptr),
              TAVRO_RULE_DB_OK);
    // The same key in capitals must hit the row written above. One row named "b" shows that it was
    // replaced; a comparison by case would leave two.
    ASSERT_EQ(tavro_device_rule_db_set_rule(db_, "0X0781_0X5567", "ukey", "b", "{}", 2, nullptr, nullptr),
              TAVRO_RULE_DB_OK);
    auto rules = list();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].rule_name, "b");

    /* A key with a quote is a value, not SQL. */
    const char *odd = "0x1'_x";
    // The quote stands in the key, the type, the name and the config, so a statement put together
    // from text would break in any of the four places.
    ASSERT_EQ(tavro_device_rule_db_set_rule(db_, odd, "o'ther", "n'ame", "{'}", 2, nullptr, nullptr),
              TAVRO_RULE_DB_OK);
    char *config = nullptr;
    ASSERT_EQ(tavro_device_rule_db_get_config(db_, odd, &config), TAVRO_RULE_DB_OK);
    EXPECT_STREQ(config, "{'}");
    g_free(config);
    int count = 0;
    // The lookup ignores case for this key too: 0X1'_X finds the row stored as 0x1'_x.
    ASSERT_EQ(tavro_device_rule_db_count_rules(db_, "0X1'_X", &count), TAVRO_RULE_DB_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(tavro_device_rule_db_delete_rule(db_, odd), TAVRO_RULE_DB_OK);
    // Only the odd row is gone; the rule named "b" from the first half remains.
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(RuleDb, FlaggedPublicRuleReplacesOnlyItsOwnKind)
{
    struct Case {
        // The type of the rule already stored, and the type of the one then written under the same
        // key.
        int existing, incoming;
        TavroRuleDbResult expected;
    } cases[] = {
        {TAVRO_RULE_TYPE_PUBLIC, TAVRO_RULE_TYPE_LOCAL, TAVRO_RULE_DB_OK},
        {TAVRO_RULE_TYPE_LOCAL, TAVRO_RULE_TYPE_PUBLIC, TAVRO_RULE_DB_OK},
        {TAVRO_RULE_TYPE_LOCAL, TAVRO_RULE_TYPE_FLAGGED_PUBLIC, TAVRO_RULE_DB_PUBLIC_CONFLICT},
        {TAVRO_RULE_TYPE_PUBLIC, TAVRO_RULE_TYPE_FLAGGED_PUBLIC, TAVRO_RULE_DB_PUBLIC_CONFLICT},
        {TAVRO_RULE_TYPE_FLAGGED_PUBLIC, TAVRO_RULE_TYPE_FLAGGED_PUBLIC, TAVRO_RULE_DB_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.existing << " <- " << c.incoming);
        // The table is empty here, so this write has nothing to conflict with and its result is
        // not checked; if it failed, the name comparison below would show it in the conflict
        // cases.
        tavro_device_rule_db_set_rule(db_, "0x1_0x2", "ukey", "old", "{}", c.existing, nullptr, nullptr);
        EXPECT_EQ(tavro_device_rule_db_set_rule(db_, "0x1_0x2", "ukey", "new", "{}", c.incoming, nullptr, nullptr),
                  c.expected);
        auto rules = list();
        ASSERT_EQ(rules.size(), 1u);
        // A refused write must leave the stored rule as it was, so the old name is expected after
        // a conflict.
        EXPECT_EQ(rules[0].rule_name, c.expected == TAVRO_RULE_DB_OK ? "new" : "old");
        // The cases share one key, so the row is removed before the next case sets up its own.
        tavro_device_rule_db_delete_rule(db_, "0x1_0x2");
    }
}

TEST_F(RuleDb, RuleObjectsNeedTheirMembers)
{
    struct Case {
        const char *json;
        // Rows expected after applying the object to an empty table: 1 if it was accepted, 0 if it
        // was refused.
        size_t rows_after;
    } cases[] = {
        {R"({"vid":"0x1","pid":"0x2","ruleName":"r","typeKey":"ukey","config":"{}","status":1})", 1},
        {R"({"vid":"0x1","pid":"0x2","ruleName":"r","typeKey":"ukey","status":1})", 0},                 /* no config */
        {R"({"vid":"0x1","pid":"0x2","ruleName":"r","typeKey":"ukey","config":"{}"})", 0},              /* no status */
        {R"({"vid":"0x1","pid":"0x2","ruleName":"r","typeKey":"ukey","config":"{}","status":1,"createTime":"1"})",
         0}, /* one time only */
        {R"({"VID":"0x1","Pid":"0x2","RULENAME":"r","typekey":"ukey","Config":"{}","Status":1})", 1}, /* any case */
        {R"({"other":1})", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // The result is not looked at; the row count decides, since a refused object must not
        // leave a partial row either.
        apply(c.json);
        EXPECT_EQ(list().size(), c.rows_after);
        tavro_device_rule_db_delete_rule(db_, "0x1_0x2");
    }
    apply(R"({"vid":"0x1","pid":"0x2","ruleName":"r","typeKey":"ukey","config":"{}","status":1})");
    /* Deleting needs only the key and the status. */
    apply(R"({"vid":"0X1","pid":"0x2","status":2})");
    // The rule was added as 0x1 and deleted as 0X1 with status 2, so the delete ignores case as
    // well and does without name, type key and config.
    EXPECT_EQ(list().size(), 0u);
}

TEST_F(RuleDb, SplitListsKeepMarkerOut)
{
    char *time = nullptr;
    tavro_device_rule_db_init_marker(db_, &time);
    g_free(time);
    apply(R"({"vid":"0x1","pid":"0x1","ruleName":"l","typeKey":"ukey","config":"{}","status":1})");
    apply(R"({"vid":"0x2","pid":"0x2","ruleName":"p","typeKey":"ukey","config":"{}","status":1})",
          TAVRO_RULE_TYPE_PUBLIC);
    // Applied with the default local type, but isPublic makes it a public rule; this is why the
    // public list below has two entries.
    apply(R"({"vid":"0x3","pid":"0x3","ruleName":"f","typeKey":"ukey","config":"{}","status":1,"isPublic":true})");
    cJSON *split = tavro_device_rules_split_json(list());
    // Four rows are stored and three come out, one local and two public: the marker is in neither
    // list.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(split, "usbLocalRuleList")), 1);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(split, "usbPublicRuleList")), 2);
    cJSON_Delete(split);
}

TEST_F(RuleDb, LockedWriteReportsLocked)
{
    // A second connection to the same file stands in for another process. Its exclusive
    // transaction shuts out writes from db_ until the rollback.
    sqlite3 *other = tavro_device_rule_db_open_path(path_);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(tavro_device_rule_db_set_rule(db_, "0x1_0x2", "ukey", "r", "{}", 2, nullptr, nullptr),
              TAVRO_RULE_DB_LOCKED);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    tavro_device_rule_db_close(other);
    // The same write on the same connection now succeeds, so a locked result leaves db_ usable and
    // the caller may try again.
    EXPECT_EQ(tavro_device_rule_db_set_rule(db_, "0x1_0x2", "ukey", "r", "{}", 2, nullptr, nullptr),
              TAVRO_RULE_DB_OK);
}

TEST_F(RuleDb, TypesAndTheirAge)
{
    // The second entry has neither pid nor type; storing the response must still keep the complete
    // one.
    cJSON *response = cJSON_Parse(R"({"data":[{"vid":"0x0781","pid":"0x5567","type":"ukey"},{"vid":"0x1"}]})");
    tavro_device_types_store_response(db_, response);
    cJSON_Delete(response);
    int count = 0;
    ASSERT_EQ(tavro_device_rule_db_count_types(db_, "0X0781_0x5567", &count), TAVRO_RULE_DB_OK);
    EXPECT_EQ(count, 1);
    // The row is dated back in SQL so that its age can be tested without waiting.
    ASSERT_EQ(sqlite3_exec(db_, "UPDATE device_types SET UPDATETIME = datetime('now', '-200 hours')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    char *type = nullptr;
    double hours = 0;
    ASSERT_EQ(tavro_device_rule_db_select_type(db_, "0x0781_0x5567", &type, &hours), TAVRO_RULE_DB_OK);
    EXPECT_STREQ(type, "ukey");
    // The tolerance of 0.1 hour, six minutes, covers the time between the update and the select.
    EXPECT_NEAR(hours, 200, 0.1);
    g_free(type);
}

TEST_F(RuleDb, RuleFileReplacesRulesOnlyWhenPrivate)
{
    // This rule shows whether a load replaced the table: it must survive each refused file and be
    // gone after the accepted one.
    apply(R"({"vid":"0x9","pid":"0x9","ruleName":"old","typeKey":"ukey","config":"{}","status":1})");
    const char *text = R"({"usbRuleList":[
        {"vid":"0x0c45","pid":"0x6366","ruleName":"cam","typeKey":"camera","config":"{\"redir_type\":\"virtual_camera\"}",
         "createTime":"1700000000","updateTime":"1700000000","type":1},
        {"vid":"0x1","pid":"0x2","ruleName":"k","typeKey":"ukey","config":"{}","createTime":"1","updateTime":"1","type":2},
        {"vid":"0x3","pid":"0x4","ruleName":"incomplete"}]})";

    std::string open_file = write_file("open", text, 0666);
    EXPECT_FALSE(tavro_device_rule_load_file(db_, open_file.c_str()));
    std::string good = write_file("good", text, 0600);
    g_autofree char *link = g_build_filename(dir_, "link", nullptr);
    ASSERT_EQ(symlink(good.c_str(), link), 0);
    // The link is refused although its target has the right mode and is accepted by its own name
    // further down.
    EXPECT_FALSE(tavro_device_rule_load_file(db_, link));
    g_autofree char *missing = g_build_filename(dir_, "missing", nullptr);
    EXPECT_FALSE(tavro_device_rule_load_file(db_, missing));
    // Three loads have failed by now, for mode, link and missing file, and the old rule is still
    // there.
    EXPECT_NE(find(list(), "0x9"), nullptr);

    ASSERT_TRUE(tavro_device_rule_load_file(db_, good.c_str()));
    auto rules = list();
    EXPECT_EQ(find(rules, "0x9"), nullptr);
    // The file has three entries; the one with only vid, pid and name is left out without spoiling
    // the load of the others.
    ASSERT_EQ(rules.size(), 2u);
    const TavroDeviceRule *cam = find(rules, "0x6366");
    ASSERT_NE(cam, nullptr) << "virtual-camera rules are keyed pid_vid";
    // The file gives vid 0x0c45 and pid 0x6366. The key is stored the other way round, so the
    // listed rule has them swapped.
    EXPECT_EQ(cam->pid, "0x0c45");
    EXPECT_EQ(cam->create_time, "1700000000000");
}

} // namespace
