/* Audio options: generated, migrated and kept as the controller type and
 * the user's choices say, applied to the session and the environment. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <string>

#include "tavro-apm.h"
#include "tavro-audio-config.h"
#include "tavro-context.h"
#include "tavro-session.h"
#include "tavro-settings.h"

namespace {

/* GLib reads the configuration directory once: point it at a directory of
 * this program before anything asks. */
const std::string &config_home()
{
    // A function-local static, so the directory is made and the variable set just once, however
    // often this is called. The path is copied before the GLib string is freed.
    static const std::string dir = [] {
        char *d = g_dir_make_tmp("tavro-audio-config-XXXXXX", NULL);
        g_setenv("XDG_CONFIG_HOME", d, TRUE);
        std::string s = d;
        g_free(d);
        return s;
    }();
    return dir;
}
// Initialised as the program loads, before the tests run, so the variable is in place before a
// test asks for the file's path. SetUp checks it.
const bool g_home_set = !config_home().empty();

// The options carry these labels as their values, so they must match byte for byte. In the process
// type setting the standard method is "2", DTLN is "1" and off is "3".
const char kStandard[] = "消除方法一 (通用，重连生效)";
const char kDtln[] = "消除方法二 (建议终端CPU配置为双核3.0GHz或四核2.6GHz以上，重连生效)";
const char kOff[] = "关闭";

class AudioConfigTest : public ::testing::Test {
protected:
    // Each test starts without a saved file, with a new context and session, and with the process
    // type setting reset, so a value left by an earlier test cannot pass for a result.
    void SetUp() override
    {
        ASSERT_TRUE(g_home_set);
        path_ = tavro_audio_config_file_path();
        g_unlink(path_);
        context_ = TAVRO_CONTEXT(g_object_new(TAVRO_TYPE_CONTEXT, NULL));
        context_->session = tavro_session_new();
        tavro_setting_set(TAVRO_APM_PROCESS_TYPE_SETTING, nullptr, TRUE);
    }
    void TearDown() override
    {
        // The session goes first and its pointer becomes NULL, so the context is released without
        // a stale session in it.
        g_clear_object(&context_->session);
        g_object_unref(context_);
        g_unlink(path_);
        g_free(path_);
    }
    void write(const char *json)
    {
        // The directory may not exist yet, and g_file_set_contents() does not create missing
        // parents.
        g_autofree char *dir = g_path_get_dirname(path_);
        g_mkdir_with_parents(dir, 0700);
        ASSERT_TRUE(g_file_set_contents(path_, json, -1, NULL));
    }
    void connect(int type)
    {
        std::string text = std::to_string(type);
        tavro_audio_config_connect(context_, text.c_str());
    }
    /* The display entries' values. */
    bool ns() { return cJSON_IsTrue(entry_value(0)); }
    // Returns "?" when the entry is missing or not a string, so a comparison fails with a readable
    // value instead of reading through a null pointer.
    std::string aec()
    {
        const cJSON *v = entry_value(1);
        return cJSON_IsString(v) ? v->valuestring : "?";
    }
    // Entry 0 is noise suppression and entry 1 echo cancellation. The result belongs to the
    // context's document and must not be freed. It is NULL if the entry is missing, which the
    // cJSON type checks accept.
    const cJSON *entry_value(int i)
    {
        const cJSON *array = cJSON_GetObjectItemCaseSensitive(context_->audio_options, "audioOptions");
        return cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(array, i), "defaultValue");
    }
    // Parses what is on disk now, as opposed to the context's copy. The caller must delete the
    // result, which is NULL if the file cannot be read or parsed.
    cJSON *file()
    {
        char *text = NULL;
        if (!g_file_get_contents(path_, &text, NULL, NULL))
            return NULL;
        cJSON *doc = cJSON_Parse(text);
        g_free(text);
        return doc;
    }
    // Reads the noise choice back from the session's media parameters, which shows that it got
    // further than the document.
    gboolean server_ns()
    {
        gboolean v = FALSE;
        g_object_get(tavro_session_get_media_channel_params(context_->session), "server-ns-status", &v, NULL);
        return v;
    }

    char *path_ = nullptr;
    TavroContext *context_ = nullptr;
};

TEST_F(AudioConfigTest, GeneratedDocumentFollowsTheControllerType)
{
    // Type 4, for example, must give noise suppression off, the DTLN label and the setting "1".
    // Type 42 stands for a number without a rule of its own and gets the same result as types 1
    // and 3.
    struct Case {
        int type;
        bool ns;
        const char *aec;
        const char *env;
    } cases[] = {
        {0, true, kStandard, "2"}, {3, true, kOff, "3"},  {1, true, kOff, "3"},   {2, false, kStandard, "2"},
        {4, false, kDtln, "1"},    {8, false, kOff, "3"}, {9, false, kOff, "3"}, {42, true, kOff, "3"},
    };
    for (const auto &c : cases) {
        // Without this, the file saved for the previous type would be read back and the defaults
        // of this type would not be generated.
        g_unlink(path_);
        connect(c.type);
        EXPECT_EQ(ns(), c.ns) << "type " << c.type;
        EXPECT_EQ(aec(), c.aec) << "type " << c.type;
        EXPECT_STREQ(tavro_setting_get(TAVRO_APM_PROCESS_TYPE_SETTING), c.env) << "type " << c.type;
        EXPECT_EQ(server_ns(), c.ns) << "type " << c.type;
        cJSON *saved = file();
        ASSERT_NE(saved, nullptr) << "type " << c.type;
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(saved, "version")->valueint, 2005001);
        cJSON_Delete(saved);
    }
}

TEST_F(AudioConfigTest, OldVersionIsMigratedAndItsChoicesForgotten)
{
    // The old file has both options changed by the user, to noise off and echo method 3. The
    // defaults of type 0 are the opposite, so a choice that survived would show.
    write("{\"audioOptions\":[{\"module\":\"ANS\",\"CurrentValue\":false,\"changed\":true},"
          "{\"module\":\"AEC\",\"CurrentValue\":3,\"changed\":true}],\"version\":2004001}");
    connect(0);
    EXPECT_TRUE(ns());
    EXPECT_EQ(aec(), kStandard);
    cJSON *saved = file();
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(saved, "version")->valueint, 2005001);
    const cJSON *entry;
    // The file must be rewritten as well. A "changed" mark left in it would count as a user's
    // choice at the next connect.
    cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(saved, "audioOptions"))
        EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(entry, "changed")));
    cJSON_Delete(saved);
}

TEST_F(AudioConfigTest, UnknownVersionsAndBadFilesAreReplaced)
{
    // The first file has an unknown version. The others have a value of the wrong type, a module
    // that is not a string, a version given as a string, and no JSON at all. The defaults of type
    // 3 must replace each of them.
    const char *files[] = {
        "{\"audioOptions\":[{\"module\":\"ANS\",\"CurrentValue\":false,\"changed\":true}],\"version\":1}",
        "{\"audioOptions\":[{\"module\":\"ANS\",\"CurrentValue\":1,\"changed\":true}],\"version\":2005001}",
        "{\"audioOptions\":[{\"module\":7}],\"version\":2005001}",
        "{\"version\":\"2005001\"}",
        "not json",
    };
    for (const char *f : files) {
        write(f);
        connect(3);
        EXPECT_TRUE(ns()) << f;
        EXPECT_EQ(aec(), kOff) << f;
    }
}

TEST_F(AudioConfigTest, UserChoicesSurviveExceptForcedOff)
{
    connect(0);
    cJSON *set = cJSON_Parse("{\"type\":1,\"audioOptions\":[{\"name\":\"噪声抑制\",\"uiComponentsType\":\"button\","
                             "\"defaultValue\":false},{\"name\":\"回声消除\",\"uiComponentsType\":\"list\","
                             "\"defaultValue\":\"消除方法二 (建议终端CPU配置为双核3.0GHz或四核2.6GHz以上，重连生效)\"}]}");
    // With 1 the call stores the choices given in the document, and with 0 it fills the document
    // with the options to show. The caller keeps ownership either way.
    peocess_js_api_call_tavro_audio_interact(context_, 1, set);
    cJSON_Delete(set);
    EXPECT_FALSE(ns());
    EXPECT_EQ(aec(), kDtln);
    EXPECT_STREQ(tavro_setting_get(TAVRO_APM_PROCESS_TYPE_SETTING), "1");
    EXPECT_FALSE(server_ns());
    // The default echo method of type 2 is the standard one, so DTLN here can only come from the
    // user's choice.
    connect(2); /* another type: the choices stay */
    EXPECT_FALSE(ns());
    EXPECT_EQ(aec(), kDtln);
    connect(10); /* an error type keeps the file's values */
    EXPECT_FALSE(ns());
    EXPECT_EQ(aec(), kDtln);
    connect(9); /* forced off wins */
    EXPECT_FALSE(ns());
    EXPECT_EQ(aec(), kOff);
}

TEST_F(AudioConfigTest, WithoutTheHostsNoiseCapabilityOnlyEchoCancellationIsShown)
{
    connect(0);
    cJSON *out = cJSON_CreateObject();
    peocess_js_api_call_tavro_audio_interact(context_, 0, out);
    const cJSON *array = cJSON_GetObjectItemCaseSensitive(out, "audioOptions");
    // Only the answer to the front end leaves noise suppression out. The context's own document
    // has it as entry 0, so echo cancellation moves from index 1 to index 0 here.
    ASSERT_EQ(cJSON_GetArraySize(array), 1);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(array, 0), "name")->valuestring, "回声消除");
    cJSON_Delete(out);
    peocess_js_api_call_tavro_audio_interact(context_, 0, nullptr); /* logged, nothing else */
    tavro_audio_config_connect(context_, "3x"); /* not a number: ignored */
    EXPECT_EQ(context_->audio_controller_type, 3);
}

} // namespace
