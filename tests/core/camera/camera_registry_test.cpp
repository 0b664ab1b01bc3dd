/* Camera registry from synthetic GStreamer devices: format choice, frame-rate
 * scoring, information texts and the agent JSON forms. */
#include <gtest/gtest.h>

#include <string>

#include "fake-camera-device.h"
#include "tavro-video-device.h"

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        tavro::test::FakeCameras::install(&cams_);
        monitor_ = tavro_device_monitor_new();
        vd_ = video_device_new(monitor_);
    }
    void TearDown() override
    {
        video_device_free(vd_);
        tavro_device_monitor_free(monitor_);
        tavro::test::FakeCameras::uninstall();
    }
    TavroCamera *camera(int i)
    {
        return static_cast<TavroCamera *>(g_list_nth_data(video_device_get_device_list(vd_), i));
    }
    std::string format(TavroCamera *c, int i)
    {
        auto *f = static_cast<TavroCameraFormat *>(g_list_nth_data(c->formats, i));
        if (!f)
            return "-";
        return std::string(f->type) + " " + std::to_string(f->width) + "x" + std::to_string(f->height) + "@" +
               std::to_string(f->fps_n) + "/" + std::to_string(f->fps_d) + " s" + std::to_string(f->score);
    }
    tavro::test::FakeCameras cams_;
    TavroDeviceMonitor *monitor_ = nullptr;
    TavroVideoDevice *vd_ = nullptr;
};

TEST(CameraScore, Table)
{
    struct {
        int n, d, score;
    } rows[] = {{30, 1, 10}, {25, 1, 9}, {20, 1, 8},  {15, 1, 7}, {60, 1, 1}, {61, 1, 0}, {60, 2, 10 - 9},
                {24, 1, 6},  {12, 1, 5}, {7, 1, 4},   {2, 1, 3},  {1, 2, -1}, {5, 0, -1}, {30000, 1001, 6}};
    for (auto &r : rows)
        EXPECT_EQ(video_device_fps_score(r.n, r.d), r.score) << r.n << "/" << r.d;
}

TEST_F(Registry, FormatsFromCaps)
{
    cams_.add("Cam A", "046d", "0825", "/dev/video0",
              "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1; "
              "image/jpeg, width=1280, height=720, framerate=[5/1, 30/1]; "
              "video/x-raw, format=H264, width=1920, height=1080, framerate=30/1; "
              "video/x-raw, format=YUY2, width=160, height=120, framerate=30/1; "
              "image/jpeg, width=800, height=600, framerate=15/1; "
              "image/jpeg, width=800, height=600, framerate=30/1; "
              "image/jpeg, width=1024, height=768, framerate={60/1, 7/1}; "
              "image/jpeg, width=320, height=240");
    cams_.add("", "1234", "abcd", "/dev/video2", "image/jpeg, width=640, height=480, framerate=[1/1, 3/1]");
    cams_.add("no ids", NULL, "abcd", "/dev/video4", "image/jpeg, width=640, height=480");
    video_device_update_devices(vd_);
    ASSERT_EQ(g_list_length(video_device_get_device_list(vd_)), 2u);
    TavroCamera *a = camera(0);
    EXPECT_STREQ(a->name, "Cam A");
    EXPECT_EQ(a->vid, 0x046d);
    EXPECT_EQ(a->only_mjpeg, 0);
    EXPECT_EQ(a->state, TAVRO_CAMERA_STATE_INFO_OK);
    const char *want[] = {"video/x-raw 640x480@30/1 s10", "image/jpeg 1280x720@30/1 s10", "image/jpeg 800x600@30/1 s10",
                          "image/jpeg 1024x768@7/1 s4", "image/jpeg 320x240@30/1 s1", "-"};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(format(a, i), want[i]) << i;
    TavroCamera *b = camera(1);
    EXPECT_STREQ(b->name, "USB Camera_1234_abcd");
    EXPECT_EQ(b->only_mjpeg, 1);
    EXPECT_EQ(format(b, 0), "image/jpeg 640x480@3/1 s3"); /* no rung fits: the maximum */

    g_autofree char *all = video_device_get_camera_info_string(vd_, 0x046d, 0x0825, 4096);
    EXPECT_STREQ(all, "Cam A#1133#2085#640#480#0#1280#720#1#800#600#1#1024#768#1#320#240#1");
    g_autofree char *narrow = video_device_get_camera_info_string(vd_, 0x046d, 0x0825, 640);
    EXPECT_STREQ(narrow, "Cam A#1133#2085#640#480#0#320#240#1");
    video_device_set_disable_mjpeg(vd_, 1);
    g_autofree char *raw = video_device_get_camera_info_string(vd_, 0x046d, 0x0825, 4096);
    EXPECT_STREQ(raw, "Cam A#1133#2085#640#480#0");
    EXPECT_EQ(video_device_get_camera_info_string(vd_, 1, 2, 4096), nullptr);
    EXPECT_TRUE(video_device_support_mjpeg_size(vd_, 0x046d, 0x0825, 1280, 720));
    EXPECT_FALSE(video_device_support_mjpeg_size(vd_, 0x046d, 0x0825, 640, 480));
}

TEST_F(Registry, DisabledFormatsAndStates)
{
    cams_.add("Cam", "0001", "0002", "/dev/video0",
              "video/x-raw, width=640, height=480, framerate=30/1; image/jpeg, width=640, height=480, framerate=30/1");
    video_device_disabel_camera_format(vd_, 1, 2, 1);
    video_device_update_devices(vd_);
    TavroCamera *c = camera(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(g_list_length(c->formats), 1u);
    EXPECT_EQ(format(c, 0), "video/x-raw 640x480@30/1 s10");
    video_device_set_camera_state(vd_, 1, 2, 16, "ok");
    GArray *st = video_device_get_all_camera_status(vd_);
    ASSERT_EQ(st->len, 1u);
    auto &s = g_array_index(st, TavroCameraStatus, 0);
    EXPECT_EQ(s.state, 16);
    EXPECT_EQ(s.redir_type, 4);
    EXPECT_STREQ(s.state_msg, "ok");
    g_array_unref(st);
    EXPECT_STREQ(video_device_camera_state_name(2), "get camera info succss");
    EXPECT_STREQ(video_device_camera_state_name(7), "unkown state");
    video_device_set_h264_bitrate_level(vd_, 0);
    EXPECT_EQ(video_device_get_h264_bitrate_level(vd_), 1);
    video_device_set_h264_bitrate_level(vd_, 12);
    EXPECT_EQ(video_device_get_h264_bitrate_level(vd_), 8);
    EXPECT_EQ(video_device_get_h264_bitrate_level(nullptr), 4);
}

TEST_F(Registry, CameraFromJson)
{
    cJSON *info = cJSON_Parse(R"({"vid":2,"pid":2,"name":"front","camera_id":"0",
        "format":[{"width":1280,"height":720,"type":1},{"width":640,"height":480,"type":2},{"width":320}],
        "settings":[{"type":20,"min":0,"max":255,"res":1,"def":128,"value":100},{"type":21}]})");
    tavro_video_device_set_camera_info(vd_, info);
    tavro_video_device_set_camera_info(vd_, info); /* listed already */
    cJSON_Delete(info);
    ASSERT_EQ(g_list_length(video_device_get_device_list(vd_)), 1u);
    TavroCamera *c = camera(0);
    EXPECT_EQ(c->state, 0);
    EXPECT_EQ(g_list_length(c->settings), 1u);
    EXPECT_EQ(format(c, 0), "video/x-raw 1280x720@25/1 s0");
    EXPECT_EQ(format(c, 1), "image/jpeg 640x480@25/1 s0");
    g_autofree char *path = video_device_get_device_path(vd_, 2, 2);
    EXPECT_STREQ(path, "front");
    swap_camera_info_width_height(vd_);
    EXPECT_EQ(format(c, 0), "video/x-raw 720x1280@25/1 s0");
    /* A monitor update keeps what came from JSON. */
    cams_.add("usb", "0001", "0001", "/dev/video0", "video/x-raw, width=640, height=480");
    video_device_update_devices(vd_);
    ASSERT_EQ(g_list_length(video_device_get_device_list(vd_)), 2u);
    EXPECT_TRUE(video_device_find_in_device_list(vd_, 2, 2));
    video_device_remove_device_info(vd_, 2, 2);
    EXPECT_FALSE(video_device_find_in_device_list(vd_, 2, 2));

    cJSON *bad = cJSON_Parse(R"({"vid":3,"pid":3,"name":"x","format":[]})"); /* no camera_id */
    tavro_video_device_set_camera_info(vd_, bad);
    cJSON_Delete(bad);
    EXPECT_FALSE(video_device_find_in_device_list(vd_, 3, 3));
}

TEST(CameraJson, InfoAndRemoval)
{
    char *text = g_strdup("usb.video.0#Cam A#1133#2085#640#480#0#1280#720#1#u-name#1");
    video_device_build_camera_info_json(nullptr, &text);
    cJSON *j = cJSON_Parse(text);
    ASSERT_NE(j, nullptr) << text;
    EXPECT_STREQ(cJSON_GetObjectItem(j, "bind_port_channel_name")->valuestring, "usb.video.0");
    EXPECT_EQ(cJSON_GetObjectItem(j, "vid")->valueint, 1133);
    EXPECT_EQ(cJSON_GetObjectItem(j, "screen_sharing_role")->valueint, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(j, "user_info")->valuestring, "u-name");
    cJSON *sizes = cJSON_GetObjectItem(j, "sizes");
    ASSERT_EQ(cJSON_GetArraySize(sizes), 2);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(sizes, 1), "width")->valueint, 1280);
    EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(sizes, 1), "type")->valueint, 1);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(j, "values")), 0);
    cJSON_Delete(j);
    g_free(text);

    text = g_strdup("a#b#c"); /* too few fields: unchanged */
    video_device_build_camera_info_json(nullptr, &text);
    EXPECT_STREQ(text, "a#b#c");
    g_free(text);

    struct {
        const char *in, *out;
    } rows[] = {{"1133 2085", "{\"vid\":1133,\"pid\":2085}"},
                {"1133 2085 1 alice", "{\"vid\":1133,\"pid\":2085,\"screen_sharing_role\":1,\"user_account\":\"alice\"}"},
                {"", "{}"},
                {"7", "{}"}};
    for (auto &r : rows) {
        char *t = g_strdup(r.in);
        video_device_build_remove_info_json(&t);
        cJSON *p = cJSON_Parse(t);
        char *compact = cJSON_PrintUnformatted(p);
        EXPECT_STREQ(compact, r.out) << r.in;
        cJSON_free(compact);
        cJSON_Delete(p);
        g_free(t);
    }
}

} // namespace
