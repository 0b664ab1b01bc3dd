/* The broadcast object of a context without a connection: commands that
 * are refused, received messages that are dropped, the student's start
 * handling and its heartbeat rule (on a shortened time scale). What goes
 * over the network between two machines is in tests/js/classroom*.test.js. */
#include "capture_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "tavro-broadcast-msg.h"
#include "tavro-broadcast.h"
#include "tavro-event-sink.h"
#include "tavro-session.h"

using namespace tavro::classroom;

namespace {

// Gives each test a fresh context and its broadcast object, and lets it play both ends: command()
// stands for the local caller and receive() for bytes from the network. The broadcast pointer is
// borrowed from the context, so TearDown deals with the context alone, and does so before the
// capture of the base class is taken down.
class BroadcastObjectTest : public CaptureSinkTest {
protected:
    void SetUp() override
    {
        CaptureSinkTest::SetUp();
        context = tavro_new();
        broadcast = context->broadcast;
    }
    void TearDown() override
    {
        tavro_context_registry_remove(context);
        CaptureSinkTest::TearDown();
    }

    // Runs a command given as JSON text. The parsed tree stays with this helper, which deletes it
    // after the call. A failed ASSERT here leaves only the helper: the test itself goes on with
    // its next line.
    void command(const char *json)
    {
        cJSON *arg = cJSON_Parse(json);
        ASSERT_NE(arg, nullptr) << json;
        tavro_broadcast_send_ctrl_msg(broadcast, arg);
        cJSON_Delete(arg);
    }

    // Hands the bytes straight to the receive function, so a test needs no connection and can pass
    // messages the writer would not build.
    void receive(const std::vector<uint8_t> &msg)
    {
        tavro_broadcast_recv_ctrl_msg(broadcast, msg.data(), msg.size());
    }

    // Builds a teacher's start message. The render type is fixed at 1, which the student test
    // finds again in the text sent to the sink. The size is 312 plus the list and its NUL.
    static std::vector<uint8_t> start_msg(uint32_t scene, const char *list, uint32_t width, uint32_t height)
    {
        return ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_START)
            .u32(bf::kWidth, width)
            .u32(bf::kHeight, height)
            .u32(bf::kRenderType, 1)
            .u32(bf::kStartScene, scene)
            .ext_text(BROADCAST_EXT_STUDENT_LIST, list)
            .bytes();
    }

    // Looks for a log line by its beginning, for lines whose tail the test can't know exactly. A
    // line shorter than the wanted start compares unequal, so it needs no length check.
    bool logged_start(const std::string &start)
    {
        for (const std::string &log : logs())
            if (log.compare(0, start.size(), start) == 0)
                return true;
        return false;
    }

    TavroContext *context = nullptr;
    TavroBroadcast *broadcast = nullptr;
};

TEST_F(BroadcastObjectTest, RefusedCommandsLogAndSendNothing)
{
    // The rows run in order on one object and build on each other. The broadcast_role row changes
    // the outcome of what follows: broadcast_start is refused before it for want of a role, and
    // after it for its empty list. Names are matched with their case, and a missing msg_name is
    // logged as an empty one.
    struct Row {
        const char *json;
        const char *log;
    } rows[] = {
        {R"({"msg_name":"broadcast_start","params":{"student_list":"a"}})",
         "[broadcast] role is not ready, not send broadcast start msg"},
        {R"({"msg_name":"Broadcast_start"})", "[broadcast] unkonwn ctrl msg: Broadcast_start"},
        {R"({"params":{}})", "[broadcast] unkonwn ctrl msg: "},
        {R"({"msg_name":"broadcast_shutdown","params":{"student_list":"a"}})",
         "[broadcast] Not teacher but receive shutdown students msg"},
        {R"({"msg_name":"select_image","params":{"student_list":"a","msgId":"m"}})",
         "[broadcast] Not teacher but receive image reinstall msg"},
        {R"({"msg_name":"vm_ip_change"})", "[broadcast] vm_ip change but json is null"},
        {R"({"msg_name":"broadcast_audio_start","params":{}})",
         "[broadcast] audio start failed, cause no student list"},
        {R"({"msg_name":"student_turn_on","params":{}})", "[broadcast] mac list is empty"},
        /* Role without an address: ready, but no role set up. */
        {R"({"msg_name":"broadcast_role","params":{"role":"teacher","local_ip":""}})",
         "[broadcast] local_ip is empty, this role not handle"},
        {R"({"msg_name":"broadcast_start","params":{"student_list":""}})", "[broadcast] Student list is empty"},
        {R"({"msg_name":"broadcast_shutdown","params":{"student_list":"a"}})",
         "[broadcast] Not teacher but receive shutdown students msg"},
    };
    for (const Row &row : rows) {
        command(row.json);
        EXPECT_TRUE(logged(row.log)) << row.json;
    }
    // Checked once after the loop, so it covers all the rows together.
    EXPECT_FALSE(was_sent("broadcast_ctrl_msg"));
    EXPECT_EQ(tavro_broadcast_get_image(broadcast), nullptr);
    EXPECT_TRUE(logged("[broadcast] broadcastPlayer is NULL"));
}

TEST_F(BroadcastObjectTest, MalformedReceivedMessagesAreDropped)
{
    std::vector<uint8_t> short_msg(100, 0);
    receive(short_msg);
    EXPECT_TRUE(logged("[broadcast] recv_ctrl_msg: dropped a message of 100 bytes: shorter than its head"));
    // 312 bytes of head, "x" and its NUL make the 314 bytes the log names.
    std::vector<uint8_t> long_ext = start_msg(0, "x", 8, 8);
    // Sets the top byte of the eight-byte extension length, making it far larger than any message.
    // A check that looked at the low four bytes alone would see the small length the writer put
    // there and pass it.
    long_ext[311] = 0x7f;
    receive(long_ext);
    EXPECT_TRUE(logged("[broadcast] recv_ctrl_msg: dropped a message of 314 bytes: extension runs past the message"));
    std::vector<uint8_t> report(312, 0);
    report[0] = BROADCAST_MSG_ACCESS_REPORT;
    // Fills an 18-byte text of the report to its last byte, leaving no room for the NUL.
    memset(&report[200], 'f', 18);
    tavro_broadcast_recv_student_msg(broadcast, report.data(), report.size());
    EXPECT_TRUE(logged("[broadcast] recv_student_msg: dropped a message of 312 bytes: text field without its NUL"));
    tavro_broadcast_recv_ctrl_msg(broadcast, nullptr, 0);
    EXPECT_TRUE(logged("[broadcast] recv_ctrl_msg context or data pointer is NULL"));
    // A plain GObject is a valid object of the wrong type, so this reaches the type check rather
    // than a null check.
    GObject *other = G_OBJECT(g_object_new(G_TYPE_OBJECT, NULL));
    tavro_broadcast_recv_student_msg(other, report.data(), report.size());
    EXPECT_TRUE(logged("[broadcast] recv_student_msg obj check failed or priv is NULL"));
    g_object_unref(other);
    /* A microphone buffer that is not one 10 ms frame is not sent. */
    std::vector<uint8_t> pcm(1918, 1);
    tavro_broadcast_handle_record_pcm(broadcast, pcm.data(), pcm.size());
    EXPECT_TRUE(logged("[broadcast] record data encode failed"));
    EXPECT_FALSE(was_sent("broadcast_ctrl_msg"));
}

TEST_F(BroadcastObjectTest, StudentStartChecksItsListByScene)
{
    command(R"({"msg_name":"broadcast_role","params":{"role":"student","scene":0,"vm_ip":"10.0.0.1","local_ip":""}})");
    // The scene in the message, not the 0 given with the role, picks the address that is looked
    // up: scene 1 takes vm_ip and scene 2 takes local_ip. The second start is therefore refused
    // although its list holds the vm_ip.
    receive(start_msg(1, "10.0.0.2", 320, 240));
    EXPECT_TRUE(logged("[broadcast] I'm (10.0.0.1) not included in ZOZI Student list 10.0.0.2"));
    receive(start_msg(2, "10.0.0.1", 320, 240));
    EXPECT_TRUE(logged("[broadcast] I'm () not included in EClassroom Student list 10.0.0.1"));
    EXPECT_FALSE(was_sent("broadcast_start"));
    /* Lists match by substring: 10.0.0.1 is in "10.0.0.15". */
    receive(start_msg(1, "10.0.0.15", 320, 240));
    // The start reaches the sink some time after receive() returns, hence the wait.
    ASSERT_TRUE(wait_until([&] { return was_sent(R"("msg_name":"broadcast_start")"); }));
    EXPECT_TRUE(was_sent(R"("params":{"width":320,"height":240,"stream_type":0,"render_type":1})"));
    // A repeated start with the size already playing is logged and changes nothing. The next one
    // differs in size, and the log shows it is compared with the 320x240 of the last accepted
    // start.
    receive(start_msg(1, "10.0.0.15", 320, 240));
    EXPECT_TRUE(logged("[broadcast] stream width height not changed, no need resart video player"));
    receive(start_msg(1, "10.0.0.15", 640, 480));
    EXPECT_TRUE(logged("[broadcast] stream changed width 320->640, height 240->480"));
    /* A stop ends it; the teacher's stop message works the same way. */
    std::vector<uint8_t> stop = ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_STOP).bytes();
    receive(stop);
    // Checked without a wait, so the stop has to be at the sink by the time receive() returns.
    EXPECT_TRUE(was_sent(R"("msg_name":"broadcast_stop")"));
}

/* The student's heartbeat follows the classroom's own time scale when one
 * is set, whatever the session's (which scales the session's liveness
 * time-outs), and the session's otherwise. */
struct LossScales {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    double session;
    double classroom; /* 0: none of its own */
};

class StudentLossTest : public BroadcastObjectTest, public ::testing::WithParamInterface<LossScales> {};

TEST_P(StudentLossTest, StudentWithoutPongsStopsAfterTheLossTime)
{
    tavro_glib_thread_start();
    // The scales are process-wide. This one is kept so that it can be put back at the end, or
    // later tests would run with the shortened times.
    const double session_scale = tavro_session_time_scale();
    // Both scales are set before the role command, so that the heartbeat it brings about is timed
    // with them. With a scale of 0.01 the loss time of 6 seconds becomes 60 ms.
    tavro_session_set_time_scale_for_testing(GetParam().session);
    tavro_classroom_set_time_scale_for_testing(GetParam().classroom);
    /* Ticks every 30 ms, loss after 60 ms. */
    command(R"({"msg_name":"broadcast_role","params":{"role":"student","local_ip":""}})");
    // A single pong gives the student its connection id. None follows, so the loss time runs out.
    receive(ClassroomMsgWriter(MsgFamily::Broadcast, BROADCAST_MSG_PONG).u32(bf::kConnId, 5).bytes());
    EXPECT_TRUE(logged("[broadcast] teacher_connection_id 5"));
    // The default limit of 5 seconds tells the scales apart. In the OwnScale row the session's
    // scale of 100 would stretch the 6 seconds to 600, so the stop comes in time only if the
    // classroom's 0.01 is used.
    EXPECT_TRUE(wait_until([&] { return was_sent(R"("msg_name":"broadcast_stop")"); }));
    EXPECT_TRUE(logged("[broadcast] heartbeat lost!!!!!!!!!!!!!!!!!!!!"));
    // Zero removes the classroom's own scale, so later tests follow the session's again.
    tavro_classroom_set_time_scale_for_testing(0);
    tavro_session_set_time_scale_for_testing(session_scale);
}

INSTANTIATE_TEST_SUITE_P(Scales, StudentLossTest,
                         ::testing::Values(LossScales{"SessionScale", 0.01, 0},
                                           /* a session scale that alone would make the loss take 10 minutes */
                                           LossScales{"OwnScale", 100, 0.01}),
                         [](const ::testing::TestParamInfo<LossScales> &info) { return info.param.name; });

} // namespace

namespace {

// Builds the name the dump is expected to have, from the local time to the second. Two dumps begun
// within one second would share a name, and the callers have to allow for the clock moving on
// between their own reading and that of the code under test. localtime_r fills a local struct, so
// other threads can't change it meanwhile.
std::string dump_path(time_t when)
{
    char stamp[64];
    struct tm tm_when;
    localtime_r(&when, &tm_when);
    strftime(stamp, sizeof stamp, "%F_%H_%M_%S", &tm_when);
    return std::string("/tmp/") + stamp + ".h264";
}

TEST_F(BroadcastObjectTest, DumpFileTakesFramesAndNeverFollowsALink)
{
    tavro_glib_thread_start();
    command(R"({"msg_name":"broadcast_role","params":{"role":"student","scene":0,"local_ip":""}})");
    // The list does not hold this student, yet the start is accepted: scene 0 does not look at the
    // list. The stream has to be running before frames can be queued and dumped.
    receive(start_msg(0, "any", 64, 64));
    ASSERT_TRUE(wait_until([&] { return was_sent(R"("msg_name":"broadcast_start")"); }));

    /* A link planted at the file's name (for this second and the next two)
     * is refused and its target left alone. */
    char *target_dir = g_dir_make_tmp("tavro-dump-XXXXXX", nullptr);
    std::string target = std::string(target_dir) + "/victim";
    ASSERT_TRUE(g_file_set_contents(target.c_str(), "keep", -1, nullptr));
    time_t now = time(nullptr);
    std::vector<std::string> links;
    // Three names cover the case that the second changes between time() and the command. A name
    // that exists already makes symlink() fail and ends the test.
    for (int i = 0; i < 3; i++) {
        links.push_back(dump_path(now + i));
        ASSERT_EQ(symlink(target.c_str(), links.back().c_str()), 0) << links.back();
    }
    command(R"({"msg_name":"start_save_video"})");
    EXPECT_TRUE(logged_start("[broadcast] open file failed "));
    // The links have to go before the second command, which may fall in one of the same seconds
    // and would be refused again.
    for (const std::string &l : links)
        unlink(l.c_str());
    gchar *kept = nullptr;
    ASSERT_TRUE(g_file_get_contents(target.c_str(), &kept, nullptr, nullptr));
    EXPECT_STREQ(kept, "keep");
    g_free(kept);
    unlink(target.c_str());
    rmdir(target_dir);
    g_free(target_dir);

    /* Without a link: each frame queued for decoding is appended. */
    time_t before = time(nullptr);
    command(R"({"msg_name":"start_save_video"})");
    // An H.264 start code followed by a NAL unit of type 9, the access unit delimiter. The dump
    // takes the bytes as they are.
    const uint8_t frame[] = {0, 0, 0, 1, 0x09, 0xf0, 0x42};
    tavro_broadcast_recv_stream_data(broadcast, frame, sizeof frame);
    tavro_broadcast_recv_stream_data(broadcast, frame, sizeof frame);
    std::string written;
    EXPECT_TRUE(wait_until([&] {
        // The file was named at some second between the command and now, so each second from
        // before onwards is tried. Only a size of 14, two frames of 7 bytes, counts: one frame, or
        // a second one written over the first, would give 7.
        for (time_t t = before; t <= time(nullptr); t++) {
            gchar *bytes = nullptr;
            gsize size = 0;
            if (g_file_get_contents(dump_path(t).c_str(), &bytes, &size, nullptr) && size == 2 * sizeof frame) {
                written = dump_path(t);
                g_free(bytes);
                return true;
            }
            // Also reached when the file was read but still had the wrong size; g_free takes null
            // when it was not read.
            g_free(bytes);
        }
        return false;
    }));
    command(R"({"msg_name":"stop_save_video"})");
    if (!written.empty()) {
        struct stat st;
        ASSERT_EQ(stat(written.c_str(), &st), 0);
        // The dump is readable and writable by its owner alone, though it lies in a directory that
        // all users share.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        unlink(written.c_str());
    }
}

} // namespace
