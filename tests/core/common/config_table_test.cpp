/* Device information, default settings and the custom configuration
 * table's layers. */
#include <gtest/gtest.h>

#include <string>

#include "channel-fixture.h"
#include "tavro-config-table.h"
#include "tavro-device-info.h"

namespace {

using tavro::test::LogCapture;

// Gives each test its own directory for the settings and identity files. The device identity is
// process-wide, so TearDown resets it, or the next test would start with this one's model.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::install();
        LogCapture::clear();
        dir_ = g_dir_make_tmp("tavro-config-XXXXXX", NULL);
        ini_ = g_build_filename(dir_, "config.ini", NULL);
    }
    void TearDown() override
    {
        g_clear_pointer(&table_, g_hash_table_unref);
        tavro_platform_set_identity_paths(NULL);
        tavro_platform_reset_device_info_for_testing();
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir_);
        (void)!system(cmd);
        g_free(ini_);
        g_free(dir_);
    }
    // Returns the full path and replaces a file of the same name, so a test can rewrite a layer
    // and load again.
    std::string write(const char *name, const char *text)
    {
        g_autofree char *path = g_build_filename(dir_, name, NULL);
        g_file_set_contents(path, text, -1, NULL);
        return path;
    }
    /* Loads the device identity from a file with this model (or none). */
    void use_model(const char *model)
    {
        tavro_platform_reset_device_info_for_testing();
        // Path and array are static so that the pointers handed over stay valid after this
        // function returns, until the next call changes them.
        static std::string path;
        // With no model the path names a file that does not exist, so nothing is loaded and the
        // device type is plain "linux".
        path = model ? write("deviceinfo.ini", (std::string("[device]\nDEVICE_MODEL=") + model + "\n").c_str())
                     : std::string(dir_) + "/missing.ini";
        static const char *paths[2];
        paths[0] = path.c_str();
        paths[1] = NULL;
        tavro_platform_set_identity_paths(paths);
        tavro_platform_load_device_info();
    }
    void load(const char *run_json)
    {
        // Null text and text that does not parse both give a null run, leaving the defaults and
        // the settings file. The run is freed before any lookup, so the table must not point into
        // it.
        cJSON *run = run_json ? cJSON_Parse(run_json) : NULL;
        tavro_config_table_load_layers(&table_, run, ini_);
        cJSON_Delete(run);
    }
    const char *get(const char *key) { return tavro_config_table_lookup(table_, key); }
    // customSettings is JSON text stored as a string inside JSON: items "[]" gives
    // {"clientStrategy":{"customSettings":"[]"}}. The outer document therefore stays valid even
    // when items is broken, which the malformed case relies on.
    static std::string run_with(const char *items)
    {
        cJSON *run = cJSON_CreateObject();
        cJSON *strategy = cJSON_AddObjectToObject(run, "clientStrategy");
        cJSON_AddStringToObject(strategy, "customSettings", items);
        char *text = cJSON_PrintUnformatted(run);
        std::string s = text;
        cJSON_free(text);
        cJSON_Delete(run);
        return s;
    }

    char *dir_ = nullptr;
    char *ini_ = nullptr;
    GHashTable *table_ = nullptr;
};

TEST_F(ConfigTest, DefaultsTableHoldsFiftyNinePairsInOrder)
{
    use_model(nullptr);
    const TavroDefaultSetting *d = tavro_platform_default_settings();
    int n = 0;
    // The table ends at a null key, not a null value: the first entry already has a null value,
    // which marks a setting without a default.
    while (d[n].key)
        n++;
    EXPECT_EQ(n, 59);
    EXPECT_STREQ(d[0].key, "usb-video-framerate");
    EXPECT_EQ(d[0].value, nullptr);
    EXPECT_STREQ(d[58].key, "vapp-korvane-scan-mode");
    EXPECT_STREQ(d[58].value, "2");
    // No config.ini has been written in this test's directory, so the lookups below see the
    // defaults alone.
    load(nullptr);
    EXPECT_STREQ(get("usb-port-lock"), "1");
    EXPECT_STREQ(get("stream-process"), ""); /* empty text is a value */
    EXPECT_EQ(get("display-mode"), nullptr); /* unset default is absent */
    EXPECT_EQ(get("force-video-gst"), nullptr);
    EXPECT_EQ(tavro_config_table_lookup(NULL, "usb-port-lock"), nullptr);
}

TEST_F(ConfigTest, LayersOverrideInOrder)
{
    use_model("KVT-X9");
    write("config.ini", "[config]\nusb-port-lock=2\nnot-a-default=1\n");
    // The device filter is matched as part of the device type with the spaces around it ignored: "
    // X9 " as it stands does not occur in "linux-KVT-X9", but "X9" does. The last entry has a
    // number as its key and must not disturb the others.
    std::string run = run_with(R"([{"key":"usb-port-lock","value":"0"},{"key":"display-mode","value":"3"},)"
                               R"({"key":"unknown-key","value":"x"},{"key":"image-fps","value":"30","device":" X9 "},)"
                               R"({"key":"video-fps","value":"40","device":"OTHER"},)"
                               R"({"key":"video-quality","value":"1","device":""},{"key":5,"value":"1"}])");
    load(run.c_str());
    EXPECT_STREQ(get("usb-port-lock"), "2");   /* settings file wins */
    EXPECT_STREQ(get("display-mode"), "3");    /* custom settings over unset default */
    EXPECT_STREQ(get("image-fps"), "30");      /* device filter matches "linux-KVT-X9" */
    EXPECT_EQ(get("video-fps"), nullptr);      /* other device */
    EXPECT_STREQ(get("video-quality"), "1");   /* empty filter applies everywhere */
    // Only keys of the defaults table get in, whichever layer names them: this one comes from the
    // custom settings, the next from the settings file.
    EXPECT_EQ(get("unknown-key"), nullptr);
    EXPECT_EQ(get("not-a-default"), nullptr);
}

TEST_F(ConfigTest, MalformedLayersLeaveTheLowerLayerInForce)
{
    use_model(nullptr);
    // The section header lacks its closing bracket. The line below it is well formed, yet the
    // whole file is skipped, so 2 never shows up.
    write("config.ini", "[config\nusb-port-lock=2\n");
    load(run_with("[{\"key\":\"usb-port-lock\",\"value\":").c_str());
    // "1" is the default, so neither broken layer has changed or removed it.
    EXPECT_STREQ(get("usb-port-lock"), "1");
    EXPECT_TRUE(LogCapture::contains("[tavro][config] set_config_table_from_json itemsList == NULL, return"));
    EXPECT_TRUE(LogCapture::contains("[tavro][config] can not load the local config.ini, skip"));

    /* A broken settings file leaves the custom settings in force. */
    load(run_with(R"([{"key":"usb-port-lock","value":"0"}])").c_str());
    EXPECT_STREQ(get("usb-port-lock"), "0");

    /* Missing pieces each skip their step. */
    for (const char *run : {"{}", R"({"clientStrategy":{}})", R"({"clientStrategy":{"customSettings":"[]"}})",
                            R"({"clientStrategy":{"customSettings":"{}"}})"})
        load(run);
    // The log is not cleared between loads, so these checks cover the loop as a whole: "{}" lacks
    // clientStrategy, the second run lacks customSettings, and "[]" and "{}" as settings both
    // parse but hold no items.
    EXPECT_TRUE(LogCapture::contains("clientStrategy == NULL, return"));
    EXPECT_TRUE(LogCapture::contains("customSettings == NULL, return"));
    EXPECT_TRUE(LogCapture::contains("itemsList count <= 0, return"));
}

TEST_F(ConfigTest, DeviceIdentityAndProcessorModel)
{
    /* The second identity file is used when the first is missing. */
    tavro_platform_reset_device_info_for_testing();
    std::string second = write("second.ini", "[device]\nOS_NAME=Kylin\nDEVICE_MODEL=M1\nDEVICE_SN=42\n");
    std::string first = std::string(dir_) + "/missing.ini";
    const char *paths[] = {first.c_str(), second.c_str(), NULL};
    tavro_platform_set_identity_paths(paths);
    tavro_platform_load_device_info();
    EXPECT_STREQ(tavro_platform_device_info()->os_name, "Kylin");
    EXPECT_STREQ(tavro_platform_get_device_model(), "M1");
    // A key missing from the identity file gives null, not empty text.
    EXPECT_EQ(tavro_platform_device_info()->device_brand, nullptr);
    g_autofree char *type = tavro_platform_get_device_type();
    EXPECT_STREQ(type, "linux-M1");

    use_model(nullptr);
    g_autofree char *bare = tavro_platform_get_device_type();
    EXPECT_STREQ(bare, "linux");

    char *model = NULL;
    int count = -1;
    // Two processor lines but four model name lines: the expected count of 4 shows that the model
    // name lines are counted.
    tavro_platform_parse_cpuinfo("processor\t: 0\nmodel name\t: Zen 4\nprocessor\t: 1\nmodel name\t: Zen 4\n"
                                 "model name\t: Zen 4\nmodel name\t: Zen 4\n",
                                 &model, &count);
    EXPECT_STREQ(model, "Zen 4");
    EXPECT_EQ(count, 4);
    g_free(model);
    // Without a model name line the Hardware value is used, not the Processor one, and the count
    // is 0. The caller frees each model it receives.
    tavro_platform_parse_cpuinfo("Processor\t: ARM\nHardware\t: RK3588\n", &model, &count);
    EXPECT_STREQ(model, "RK3588");
    EXPECT_EQ(count, 0);
    g_free(model);
    tavro_platform_parse_cpuinfo("nothing here\n", &model, &count);
    // The pointer passed in still holds the freed address, so the parser must store null itself
    // when it finds no model.
    EXPECT_EQ(model, nullptr);
}

/* Last: the terminal rule changes the process-wide table for good. */
TEST_F(ConfigTest, ZzTerminalModelTurnsHardwareDecodersOff)
{
    use_model("KVT-T300-B");
    TavroDefaultSetting *d = tavro_platform_default_settings();
    // This loop checks nothing if the key is absent; the lookup after load covers that case and
    // shows that the changed default reaches the configuration table.
    for (int n = 0; d[n].key; n++) {
        if (g_str_equal(d[n].key, "disabled-video-decoder")) {
            EXPECT_STREQ(d[n].value, "hard");
        }
    }
    load(nullptr);
    EXPECT_STREQ(get("disabled-video-decoder"), "hard");
    EXPECT_STREQ(get("preferred-video-compression"), "h264");
}

} // namespace
