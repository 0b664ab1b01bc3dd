/* The hand-over helper: records built on one thread reach callbacks run by a
 * loop on another intact and in an order ThreadSanitizer follows (in the
 * TSan tree any report fails the test), and the sources behave as the GLib
 * calls they stand for. */
#include <gtest/gtest.h>

#include <glib-object.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tavro-handoff.h"
#include "test-time.h"

namespace {

using namespace std::chrono_literals;

const auto kBound = tavro::test::failure_bound(10s);

/* A main loop run by a thread of its own; nullptr context: the global one.
 * GLib keeps a list per priority in a context, made by the first source
 * of that priority and freed with its last one, under the context's lock
 * where ThreadSanitizer cannot see it: a source that never fires holds
 * each priority the tests use for the loop's lifetime. */
class LoopThread {
public:
    explicit LoopThread(GMainContext *context) : context_(context), loop_(g_main_loop_new(context, FALSE))
    {
        for (gint priority : {G_PRIORITY_HIGH, G_PRIORITY_DEFAULT, G_PRIORITY_DEFAULT_IDLE}) {
            GSource *anchor = g_timeout_source_new_seconds(24 * 3600);
            g_source_set_priority(anchor, priority);
            g_source_set_callback(anchor, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
            g_source_attach(anchor, context);
            anchors_.push_back(anchor);
        }
        std::promise<void> running;
        auto started = running.get_future();
        thread_ = std::thread([this, &running] {
            tavro_handoff_idle(context_, G_PRIORITY_HIGH, [](gpointer p) -> gboolean {
                static_cast<std::promise<void> *>(p)->set_value();
                return G_SOURCE_REMOVE;
            }, &running, nullptr);
            g_main_loop_run(loop_);
        });
        started.wait();
    }
    ~LoopThread()
    {
        tavro_handoff_idle(context_, G_PRIORITY_HIGH, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        }, loop_, nullptr);
        thread_.join();
        g_main_loop_unref(loop_);
        for (GSource *anchor : anchors_) {
            g_source_destroy(anchor);
            g_source_unref(anchor);
        }
    }
    GMainContext *context() const { return context_; }
    std::thread::id id() const { return thread_.get_id(); }

private:
    GMainContext *context_;
    GMainLoop *loop_;
    std::thread thread_;
    std::vector<GSource *> anchors_;
};

/* A record as the channel code builds them: plain fields and heap blocks,
 * written by the posting thread only, with no lock of its own. */
struct Record {
    std::string name;
    std::vector<unsigned char> bytes;
    std::thread::id ran_on; /* written by the callback */
    int fd = -1;
    int runs = 0;
    int stop_after = 1;
    std::promise<void> done;
    std::atomic<int> *notified = nullptr;
};

Record *make_record(std::atomic<int> *notified, int stop_after)
{
    auto *r = new Record;
    r->name = "printer job 17";
    r->bytes.resize(64 * 1024);
    for (size_t i = 0; i < r->bytes.size(); i++)
        r->bytes[i] = static_cast<unsigned char>(i * 31 + 7);
    r->notified = notified;
    r->stop_after = stop_after;
    return r;
}

bool intact(const Record &r)
{
    if (r.name != "printer job 17" || r.bytes.size() != 64 * 1024)
        return false;
    for (size_t i = 0; i < r.bytes.size(); i++)
        if (r.bytes[i] != static_cast<unsigned char>(i * 31 + 7))
            return false;
    return true;
}

/* Counts its runs; signals done on the last one, which returns REMOVE. */
gboolean record_step(gpointer data)
{
    auto *r = static_cast<Record *>(data);
    r->ran_on = std::this_thread::get_id();
    if (++r->runs < r->stop_after)
        return G_SOURCE_CONTINUE;
    if (intact(*r))
        r->done.set_value();
    return G_SOURCE_REMOVE;
}

/* Reads (and frees) what the poster and the callback wrote. */
void record_free(gpointer data)
{
    auto *r = static_cast<Record *>(data);
    r->notified->fetch_add(r->runs == r->stop_after && intact(*r) ? 1 : 100);
    delete r;
}

struct Post {
    const char *name;
    guint (*post)(GMainContext *, gpointer);
};

const Post kPosts[] = {
    {"idle", [](GMainContext *c, gpointer r) {
         return tavro_handoff_idle(c, G_PRIORITY_DEFAULT_IDLE, record_step, r, record_free);
     }},
    {"timeout", [](GMainContext *c, gpointer r) {
         return tavro_handoff_timeout(c, G_PRIORITY_DEFAULT, 1, record_step, r, record_free);
     }},
    {"timeout_seconds", [](GMainContext *c, gpointer r) {
         return tavro_handoff_timeout_seconds(c, G_PRIORITY_DEFAULT, 0, record_step, r, record_free);
     }},
    {"invoke", [](GMainContext *c, gpointer r) {
         tavro_handoff_invoke(c, G_PRIORITY_DEFAULT, record_step, r, record_free);
         return G_MAXUINT; /* no id */
     }},
    {"attach", [](GMainContext *c, gpointer r) {
         GSource *source = g_timeout_source_new(1);
         guint id = tavro_handoff_attach(source, c, record_step, r, record_free);
         g_source_unref(source);
         return id;
     }},
};

class HandoffPost : public ::testing::TestWithParam<Post> {};

/* Built on a worker, run by the loop's thread: the record arrives whole,
 * the callback runs there, and the destroy notify runs once after it. */
TEST_P(HandoffPost, RecordFromAnotherThreadArrivesIntact)
{
    GMainContext *context = g_main_context_new();
    std::atomic<int> notified{0};
    {
        LoopThread loop(context);
        for (int stop_after : {1, 3}) {
            Record *r = make_record(&notified, stop_after);
            auto done = r->done.get_future();
            guint id = 0;
            std::thread poster([&] { id = GetParam().post(context, r); });
            poster.join();
            EXPECT_NE(id, 0u);
            ASSERT_EQ(done.wait_for(kBound), std::future_status::ready) << GetParam().name;
        }
        /* The notify runs on the loop thread just after the last run:
         * the loop's end orders it before the check below. */
    }
    EXPECT_EQ(notified.load(), 2) << GetParam().name;
    g_main_context_unref(context);
}

INSTANTIATE_TEST_SUITE_P(Handoff, HandoffPost, ::testing::ValuesIn(kPosts),
                         [](const auto &info) { return std::string(info.param.name); });

/* A repeating timeout on the global context, removed by id from a thread
 * that is neither the poster nor the loop while it keeps firing: the
 * notify runs once and sees the callback's last run. It runs on the
 * remover, or on the loop when the removal lands during a run (GLib holds
 * the callback's data until that run returns). */
TEST(Handoff, RepeatingTimeoutRemovedByIdFromAnotherThread)
{
    std::atomic<int> notified{0};
    LoopThread loop(nullptr);
    Record *r = make_record(&notified, 1 << 30);
    auto third = r->done.get_future();
    guint id = 0;
    std::thread([&] { id = tavro_handoff_timeout(nullptr, G_PRIORITY_DEFAULT, 1, [](gpointer data) -> gboolean {
        auto *rec = static_cast<Record *>(data);
        if (++rec->runs == 3)
            rec->done.set_value();
        return G_SOURCE_CONTINUE;
    }, r, [](gpointer data) {
        auto *rec = static_cast<Record *>(data);
        rec->notified->fetch_add(rec->runs >= 3 && intact(*rec) ? 1 : 100);
        delete rec;
    }); }).join();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(third.wait_for(kBound), std::future_status::ready);
    std::thread([&] { EXPECT_TRUE(g_source_remove(id)); }).join();
    tavro::test::wait_until([&] { return notified.load() != 0; }, 10s);
    EXPECT_EQ(notified.load(), 1);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, id), nullptr);
}

/* Removed before it ever ran, by id (g_source_remove) or by its data
 * (g_source_remove_by_user_data, which must see the caller's data): the
 * callback never runs, the notify runs once, at the removal. */
TEST(Handoff, RemovalBeforeTheFirstRun)
{
    struct Counts {
        std::atomic<int> ran{0}, notified{0};
    } counts, by_data;
    LoopThread loop(nullptr);
    guint ids[2] = {};
    std::thread([&] {
        auto count = [](gpointer data) -> gboolean {
            static_cast<Counts *>(data)->ran.fetch_add(1);
            return G_SOURCE_REMOVE;
        };
        auto note = [](gpointer data) { static_cast<Counts *>(data)->notified.fetch_add(1); };
        ids[0] = tavro_handoff_timeout(nullptr, G_PRIORITY_DEFAULT, 60000, count, &counts, note);
        ids[1] = tavro_handoff_timeout_seconds(nullptr, G_PRIORITY_DEFAULT, 60, count, &counts, note);
        tavro_handoff_timeout(nullptr, G_PRIORITY_DEFAULT, 60000, count, &by_data, note);
        tavro_handoff_timeout_seconds(nullptr, G_PRIORITY_DEFAULT, 60, count, &by_data, note);
    }).join();
    for (guint id : ids) {
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(g_source_remove(id));
    }
    EXPECT_EQ(counts.ran.load(), 0);
    EXPECT_EQ(counts.notified.load(), 2);
    EXPECT_TRUE(g_source_remove_by_user_data(&by_data));
    EXPECT_TRUE(g_source_remove_by_user_data(&by_data));
    EXPECT_FALSE(g_source_remove_by_user_data(&by_data));
    EXPECT_EQ(by_data.ran.load(), 0);
    EXPECT_EQ(by_data.notified.load(), 2);
}

/* A watch keeps its own callback signature: the fd source's callback gets
 * its descriptor and condition, and the record from the posting thread. */
TEST(Handoff, FdWatchGetsItsArgumentsAndTheRecord)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    GMainContext *context = g_main_context_new();
    std::atomic<int> notified{0};
    {
        LoopThread loop(context);
        Record *r = make_record(&notified, 3);
        r->fd = fds[0];
        auto done = r->done.get_future();
        std::thread([&] {
            GSource *watch = g_unix_fd_source_new(fds[0], G_IO_IN);
            GUnixFDSourceFunc step = [](gint fd, GIOCondition condition, gpointer data) -> gboolean {
                auto *rec = static_cast<Record *>(data);
                if (fd != rec->fd || !(condition & G_IO_IN))
                    return G_SOURCE_REMOVE; /* never signals done */
                return record_step(data);
            };
            EXPECT_NE(tavro_handoff_attach(watch, context, G_SOURCE_FUNC(step), r, record_free), 0u);
            g_source_unref(watch);
        }).join();
        ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    }
    EXPECT_EQ(notified.load(), 1);
    g_main_context_unref(context);
    close(fds[0]);
    close(fds[1]);
}

/* As g_main_context_invoke: on the caller's thread-default context, free
 * to acquire, the callback runs at once, as often as it asks, then the
 * notify. */
TEST(Handoff, InvokeRunsInlineOnTheCallersFreeContext)
{
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::atomic<int> notified{0};
    Record *r = make_record(&notified, 3);
    auto done = r->done.get_future();
    tavro_handoff_invoke(context, G_PRIORITY_DEFAULT, record_step, r, record_free);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(notified.load(), 1);
    EXPECT_FALSE(g_main_context_pending(context));
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

/* Objects shared between threads: each holder writes to the object, then
 * drops its reference; the last one, on whichever thread, finalises it once
 * and sees every write (in the TSan tree, where reference drops go through
 * its GLib layer, a missed ordering is a report). A toggle reference still
 * hears the count go from 2 to 1. */
struct SharedThing {
    GObject parent;
    int writes[8];
    std::atomic<int> *finalised;
    int seen;
};
struct SharedThingClass {
    GObjectClass parent;
};
G_DEFINE_TYPE(SharedThing, shared_thing, G_TYPE_OBJECT)

void shared_thing_init(SharedThing *) {}

void shared_thing_finalize(GObject *o)
{
    auto *t = reinterpret_cast<SharedThing *>(o);
    t->seen = 0;
    for (int w : t->writes) {
        t->seen += w;
    }
    *t->finalised += 1;
    if (t->seen != 8) {
        ADD_FAILURE() << "finalised before every holder's write: " << t->seen;
    }
    G_OBJECT_CLASS(shared_thing_parent_class)->finalize(o);
}

void shared_thing_class_init(SharedThingClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = shared_thing_finalize;
}

TEST(Handoff, ObjectsDroppedOnManyThreadsFinaliseOnceAfterEveryWrite)
{
    std::atomic<int> finalised{0};
    for (int round = 0; round < 200; round++) {
        auto *t = static_cast<SharedThing *>(g_object_new(shared_thing_get_type(), nullptr));
        t->finalised = &finalised;
        for (int i = 1; i < 8; i++) {
            g_object_ref(t);
        }
        std::vector<std::thread> holders;
        for (int i = 0; i < 8; i++) {
            holders.emplace_back([t, i] {
                t->writes[i] = 1;
                g_object_unref(t);
            });
        }
        for (auto &h : holders) {
            h.join();
        }
        ASSERT_EQ(finalised.load(), round + 1);
    }

    int toggles = 0;
    auto toggled = [](gpointer data, GObject *, gboolean is_last) {
        *static_cast<int *>(data) += is_last ? 1 : 100;
    };
    GObject *o = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_add_toggle_ref(o, toggled, &toggles);
    g_object_unref(o); /* the toggle reference is now the only one */
    EXPECT_EQ(toggles, 1);
    g_object_ref(o);
    g_object_ref(o);
    g_object_unref(o); /* 3 -> 2: no notification */
    EXPECT_EQ(toggles, 101);
    g_object_unref(o);
    EXPECT_EQ(toggles, 102);
    g_object_remove_toggle_ref(o, toggled, &toggles);
}

/* Data attached to one object from many threads at once: every key keeps
 * its last value, each replaced or removed value's destroy notify runs
 * once, and a key set to NULL is gone. */
TEST(Handoff, ObjectDataSetOnManyThreadsKeepsEveryKey)
{
    GObject *o = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    static std::atomic<int> destroyed{0};
    auto destroy = [](gpointer p) {
        destroyed++;
        g_free(p);
    };
    std::vector<std::thread> setters;
    for (int t = 0; t < 8; t++) {
        setters.emplace_back([o, t, destroy] {
            std::string key = "key-" + std::to_string(t);
            for (int i = 0; i < 50; i++) {
                g_object_set_data_full(o, key.c_str(), g_strdup_printf("%d", i), destroy);
            }
        });
    }
    for (auto &s : setters) {
        s.join();
    }
    EXPECT_EQ(destroyed.load(), 8 * 49);
    for (int t = 0; t < 8; t++) {
        std::string key = "key-" + std::to_string(t);
        EXPECT_STREQ(static_cast<const char *>(g_object_get_data(o, key.c_str())), "49");
    }
    g_object_set_data(o, "key-0", nullptr);
    EXPECT_EQ(destroyed.load(), 8 * 49 + 1);
    EXPECT_EQ(g_object_get_data(o, "key-0"), nullptr);
    g_object_unref(o);
    EXPECT_EQ(destroyed.load(), 8 * 50);
}

/* New strings interned on two threads in turn, ordered only by a relaxed
 * flag that ThreadSanitizer does not count: GLib copies them next to each
 * other into one block, under a lock of its own. */
TEST(Handoff, StringsInternedOnTwoThreadsInTurn)
{
    std::atomic<int> turn{0};
    const int rounds = 16;
    auto intern = [&turn](int side) {
        for (int i = 0; i < rounds; i++) {
            while (turn.load(std::memory_order_relaxed) != 2 * i + side)
                std::this_thread::yield();
            std::string name = "interned-" + std::to_string(side) + "-" + std::to_string(i);
            GQuark q = g_quark_from_string(name.c_str());
            EXPECT_STREQ(g_quark_to_string(q), name.c_str());
            EXPECT_EQ(g_intern_string(name.c_str()), g_quark_to_string(q));
            turn.store(2 * i + side + 1, std::memory_order_relaxed);
        }
    };
    std::thread other(intern, 1);
    intern(0);
    other.join();
}

} // namespace

