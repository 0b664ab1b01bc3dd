/* Both GStreamer engines against a real sound server: a PulseAudio daemon
 * started by the test with a null sink stands in for the sound card. In a
 * virtual-application client the engines use pulsesink and pulsesrc; the
 * sine played into the null sink comes back from its monitor source, and a
 * recording that fails is reopened until it is stopped. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro-audio-codec.h"
#include "tavro-audio-playback.h"
#include "tavro-audio-record.h"
#include "tavro-settings.h"
#include "tavro-test-host-audio.h"
#include "test-time.h"

namespace {

using namespace tavro::testhost;
using namespace std::chrono_literals;
using tavro::test::wait_until;

class PulseDaemon {
public:
    PulseDaemon()
    {
        dir_ = g_dir_make_tmp("tavro-pulse-XXXXXX", NULL);
        g_autofree char *server = g_strdup_printf("unix:%s/native", dir_);
        g_setenv("PULSE_RUNTIME_PATH", dir_, TRUE);
        g_setenv("PULSE_SERVER", server, TRUE);
        g_autofree char *socket_arg = g_strdup_printf("module-native-protocol-unix socket=%s/native", dir_);
        const char *argv[] = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                              "--load=module-null-sink sink_name=tavro_null", "--load", socket_arg, NULL};
        GError *error = NULL;
        if (!g_spawn_async(NULL, const_cast<char **>(argv), NULL,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                    G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                           NULL, NULL, &pid_, &error)) {
            why_ = error ? error->message : "spawn failed";
            g_clear_error(&error);
            pid_ = 0;
            return;
        }
        g_autofree char *path = g_build_filename(dir_, "native", NULL);
        for (int i = 0; i < 500 && !g_file_test(path, G_FILE_TEST_EXISTS); i++)
            std::this_thread::sleep_for(10ms);
        if (!g_file_test(path, G_FILE_TEST_EXISTS))
            why_ = "pulseaudio did not open its socket";
    }
    ~PulseDaemon()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, NULL, 0);
            g_spawn_close_pid(pid_);
        }
        g_unsetenv("PULSE_SERVER");
        g_unsetenv("PULSE_RUNTIME_PATH");
        g_autofree char *cmd = g_strdup_printf("%s", dir_);
        GDir *d = g_dir_open(dir_, 0, NULL);
        while (const char *name = d ? g_dir_read_name(d) : NULL) {
            g_autofree char *p = g_build_filename(dir_, name, NULL);
            g_unlink(p);
        }
        if (d)
            g_dir_close(d);
        g_rmdir(cmd);
        g_free(dir_);
    }
    const std::string &why() const { return why_; }

private:
    char *dir_ = nullptr;
    GPid pid_ = 0;
    std::string why_;
};

struct Captured {
    std::mutex mu;
    Pcm pcm;
};

TEST(PulseLoop, SinePlayedIntoTheNullSinkIsRecordedBack)
{
    PulseDaemon daemon;
    if (!daemon.why().empty())
        GTEST_SKIP() << "no PulseAudio here: " << daemon.why();
    tavro_setting_set("vapp-mode", "1", TRUE);
    TavroAudioPlayback *playback = tavro_audio_playback_new(TRUE, 3);
    TavroAudioRecord *record = tavro_audio_record_new(TRUE, 3);
    ASSERT_NE(playback, nullptr);
    ASSERT_NE(record, nullptr);
    Captured captured;
    tavro_audio_record_set_data_handler(record, &captured, [](gpointer data, const guint8 *pcm, gsize length) {
        auto *c = static_cast<Captured *>(data);
        std::lock_guard<std::mutex> lock(c->mu);
        Pcm part = bytes_pcm(pcm, length);
        c->pcm.insert(c->pcm.end(), part.begin(), part.end());
    });
    tavro_audio_record_start(record, TAVRO_AUDIO_FMT_S16, 2, 48000);
    auto captured_frames = [&] {
        std::lock_guard<std::mutex> lock(captured.mu);
        return captured.pcm.size() / 2;
    };
    for (int i = 0; i < 500 && captured_frames() == 0; i++)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(captured_frames(), 0u) << "the monitor source delivers nothing";
    size_t silent = captured_frames();
    tavro_audio_playback_start(playback, TAVRO_AUDIO_FMT_S16, 2, 48000);
    ASSERT_TRUE(tavro_audio_playback_check_ready(playback));
    ASSERT_TRUE(tavro_audio_record_check_ready(record));
    /* Two seconds of sine at the pace of the sound card. */
    for (int i = 0; i < 200; i++) {
        Bytes block = pcm_bytes(sine(kFrame, 1000, 8000, i * kFrame));
        tavro_audio_playback_queue_data(playback, static_cast<guint32>(block.size()), 0, 0, 0, block.data(), 1.5,
                                        500);
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    tavro_audio_record_stop(record);
    tavro_audio_playback_stop(playback);
    tavro_audio_record_set_data_handler(record, nullptr, nullptr);
    g_object_unref(record);
    g_object_unref(playback);
    tavro_setting_set("vapp-mode", NULL, TRUE);
    std::lock_guard<std::mutex> lock(captured.mu);
    Pcm after(captured.pcm.begin() + silent * 2, captured.pcm.end());
    ASSERT_GT(after.size() / 2, static_cast<size_t>(kRate / 2)) << "less than half a second recorded";
    /* The sine came back from the monitor. */
    EXPECT_NEAR(dominant_frequency(after), 1000, 20);
    EXPECT_GT(rms(after), 1000);
}

/* Counts the log lines holding a text while alive and keeps what follows
 * the text in each; any thread. */
class LogCount {
public:
    explicit LogCount(std::string text) : text_(std::move(text))
    {
        id_ = g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), &LogCount::handler, this);
    }
    ~LogCount() { g_log_remove_handler(nullptr, id_); }
    int count() const { return count_.load(); }
    std::vector<std::string> tails() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return tails_;
    }

private:
    static void handler(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
    {
        auto *c = static_cast<LogCount *>(self);
        const char *at = message ? strstr(message, c->text_.c_str()) : nullptr;
        if (at) {
            std::lock_guard<std::mutex> hold(c->lock_);
            c->tails_.emplace_back(at + c->text_.size());
            c->count_++;
        }
    }
    std::string text_;
    guint id_ = 0;
    std::atomic<int> count_{0};
    mutable std::mutex lock_;
    std::vector<std::string> tails_; /* lock_ */
};

/* The default main context on a thread of its own while alive. */
class DefaultContextThread {
public:
    DefaultContextThread() : loop_(g_main_loop_new(NULL, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
    ~DefaultContextThread()
    {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }

private:
    GMainLoop *loop_;
    std::thread thread_;
};

/* A virtual-app recording whose source fails reopens after each error, on
 * the default main context's thread, while the record channel's thread may
 * stop it; once stopped it is not reopened again. */
TEST(VappRecord, AnErrorReopensThePipelineUntilStopped)
{
    g_setenv("TAVRO_GST_AUDIOSRC", "filesrc location=/nonexistent/tavro-record-source", TRUE);
    tavro_setting_set("vapp-mode", "1", TRUE);
    LogCount reopens("record reopen in vapp client");
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    std::thread main_context([loop] { g_main_loop_run(loop); });
    TavroAudioRecord *record = tavro_audio_record_new(TRUE, 3);
    ASSERT_NE(record, nullptr);
    tavro_audio_record_start(record, TAVRO_AUDIO_FMT_S16, 2, 48000);
    EXPECT_TRUE(wait_until([&] { return reopens.count() >= 3; }, 5000ms)) << "each error reopens the source";
    tavro_audio_record_stop(record);
    const int at_stop = reopens.count();
    /* the main context takes what the bus still holds: an error of the
     * stopped pipeline finds it stopped and reopens nothing */
    for (int round = 0; round < 2; round++) {
        std::atomic<bool> passed{false};
        g_main_context_invoke(
            NULL, [](gpointer data) -> gboolean {
                static_cast<std::atomic<bool> *>(data)->store(true);
                return G_SOURCE_REMOVE;
            },
            &passed);
        ASSERT_TRUE(wait_until([&] { return passed.load(); }, 5000ms));
    }
    EXPECT_LE(reopens.count(), at_stop + 1) << "at most the reopen that was under way";
    g_main_loop_quit(loop);
    main_context.join();
    g_main_loop_unref(loop);
    g_object_unref(record);
    tavro_setting_set("vapp-mode", NULL, TRUE);
    g_unsetenv("TAVRO_GST_AUDIOSRC");
}

/* A virtual-app source that keeps failing is reopened after pauses that
 * double (100 ms, 200 ms, ...), not at once on every error: no busy loop on
 * the default main context. A source that delivers again brings the pause
 * back to the first: the file the source reads appears, plays a few
 * buffers at the pace of the clock and then fails. */
TEST(VappRecord, AFailingSourceIsReopenedAfterPausesThatGrowUntilItDelivers)
{
    g_autofree char *dir = g_dir_make_tmp("tavro-record-XXXXXX", NULL);
    g_autofree char *file = g_build_filename(dir, "pcm", NULL);
    g_autofree char *source = g_strdup_printf(
        "filesrc location=%s ! rawaudioparse use-sink-caps=false format=pcm pcm-format=s16le sample-rate=48000 "
        "num-channels=2 ! identity sync=true ! identity error-after=3",
        file);
    g_setenv("TAVRO_GST_AUDIOSRC", source, TRUE);
    tavro_setting_set("vapp-mode", "1", TRUE);
    /* One handler sees both lines: "... reopen in 200 ms" at an error and
     * "... reopen in vapp client" at each reopen. */
    LogCount lines("gstaudiorecord record reopen in ");
    auto reopens = [&] {
        const std::vector<std::string> t = lines.tails();
        return std::count(t.begin(), t.end(), std::string("vapp client"));
    };
    auto pause_ms = [&] {
        std::vector<int> ms;
        for (const std::string &t : lines.tails()) {
            int v = 0;
            if (sscanf(t.c_str(), "%d ms", &v) == 1)
                ms.push_back(v);
        }
        return ms;
    };
    TavroAudioRecord *record = nullptr;
    {
        DefaultContextThread main_context;
        record = tavro_audio_record_new(TRUE, 3);
        ASSERT_NE(record, nullptr);
        tavro_audio_record_start(record, TAVRO_AUDIO_FMT_S16, 2, 48000);
        std::this_thread::sleep_for(2s); /* the rate is what is measured */
        const int in_two_seconds = static_cast<int>(reopens());
        printf("%d reopens in 2 s of a failing source\n", in_two_seconds);
        EXPECT_LE(in_two_seconds, 8) << "at most a few reopens a second";
        /* A loaded machine gets through fewer in that time: the pauses that
         * follow are waited for. */
        EXPECT_TRUE(wait_until([&] { return reopens() >= 2 && pause_ms().size() >= 3; }, 10000ms))
            << "an error still reopens the source";
        const std::vector<int> grown = pause_ms();
        ASSERT_GE(grown.size(), 3u);
        for (size_t i = 0; i < grown.size(); i++)
            EXPECT_EQ(grown[i], std::min(100 << i, 3200)) << "pause " << i;

        std::string pcm(200000, '\0'); /* about a second; the source fails after its second buffer */
        ASSERT_TRUE(g_file_set_contents(file, pcm.data(), static_cast<gssize>(pcm.size()), NULL));
        EXPECT_TRUE(wait_until(
            [&] {
                const std::vector<int> ms = pause_ms();
                return ms.size() > grown.size() && ms.back() == 100;
            },
            10000ms))
            << "the first good buffer brings the pause back to the first";
        tavro_audio_record_stop(record);
    }
    g_object_unref(record);
    tavro_setting_set("vapp-mode", NULL, TRUE);
    g_unsetenv("TAVRO_GST_AUDIOSRC");
    g_unlink(file);
    g_rmdir(dir);
}

} // namespace
