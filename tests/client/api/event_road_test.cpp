/* The road to the front end: bounded in count and bytes, repeated events
 * folded or dropped past the bound with one counted notice a context,
 * replies and state changes never dropped. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro-event-road.h"

namespace {

// Builds the text by pasting, with nothing escaped: arg must already be valid JSON, and an empty
// arg leaves the field out. event("playback-stop", "") gives
// {"type":101,"channelName":"tavro","name":"playback-stop","context":"0x1"}. The tests compare the
// road's own notices with this result for equality, so the order of the fields matters.
std::string event(const std::string &name, const std::string &arg, const std::string &context = "0x1")
{
    std::string text = R"({"type":101,"channelName":"tavro","name":")" + name + "\"";
    if (!arg.empty())
        text += R"(,"arg":)" + arg;
    return text + R"(,"context":")" + context + "\"}";
}

// The payload is JSON inside a JSON string, so n = 5 gives "data":"{\"n\":5}". A different n makes
// a different text, which lets a test tell exactly which one came out and where.
std::string agent_data(int n, const std::string &context = "0x1")
{
    return event("vdagent-data", R"({"data":"{\"n\":)" + std::to_string(n) + R"(}"})", context);
}

// Display and type decide which pictures fold together. The width only serves as a serial number
// that shows which picture of a display survived.
std::string image(int display, int width, int type = 0)
{
    return event("image-change", R"({"display_id":)" + std::to_string(display) + R"(,"width":)" +
                                     std::to_string(width) + R"(,"type":)" + std::to_string(type) + "}");
}

// Takes until the road returns an empty optional. Afterwards the waiting events and bytes are back
// at zero, while the totals of dropped and folded texts stay.
std::vector<std::string> take_all(TavroEventRoad &road)
{
    std::vector<std::string> texts;
    while (auto text = road.take())
        texts.push_back(*text);
    return texts;
}

/* Fills the road with dropped-kind texts up to its count bound. */
void fill(TavroEventRoad &road)
{
    // The road must be empty on entry, or the later pushes would already be past the bound. The
    // texts are numbered from 0, so the last one is agent_data(kEventRoadMaxEvents - 1). A failed
    // assertion leaves only this helper, not the test that called it.
    for (size_t i = 0; i < kEventRoadMaxEvents; i++)
        ASSERT_TRUE(road.push(agent_data(static_cast<int>(i))));
}

// The kind decides what happens past the bounds: Vital texts still go, Folded ones replace the
// waiting text with the same key, Kept ones go until the hard bound, and Dropped ones are only
// counted.
TEST(EventRoad, KindsOfTexts)
{
    // A reply (type 201) and a text that does not parse are both Vital, so neither can be lost to
    // a full road. An event name that no list knows is Kept rather than Dropped.
    struct Case {
        std::string text;
        TavroEventKind kind;
    } cases[] = {
        {R"({"type":201,"id":"stop","data":{}})", TavroEventKind::Vital},
        {event("connect-state", R"({"state":5})"), TavroEventKind::Vital},
        {event("system-state", R"({"state":2})"), TavroEventKind::Vital},
        {event("http-request", R"({"method":"POST","id":"a"})"), TavroEventKind::Vital},
        {event("device_message_connect", R"({"device_msg":[]})"), TavroEventKind::Vital},
        {event("vdagent-state", R"({"state":1})"), TavroEventKind::Folded},
        {event("display-change", R"({"width":8,"height":8,"display_id":0})"), TavroEventKind::Folded},
        {event("copy-file-state", R"({"taskID":1})"), TavroEventKind::Folded},
        {event("playback-volume-changed", R"({"volume":3})"), TavroEventKind::Folded},
        {event("playback-start", R"({"format":1})"), TavroEventKind::Folded},
        {event("record-mute-changed", R"({"mute":1})"), TavroEventKind::Folded},
        {event("viewer-camera-info", ""), TavroEventKind::Folded},
        {event("request-cam-permission", ""), TavroEventKind::Folded},
        {event("some-future-event", ""), TavroEventKind::Kept},
        {agent_data(1), TavroEventKind::Dropped},
        {event("server-data", R"({"data":"x"})"), TavroEventKind::Dropped},
        {event("message-state", R"({"msg":"x"})"), TavroEventKind::Dropped},
        {image(0, 1), TavroEventKind::Folded},
        {event("clipboard-update", R"({"type":1,"data":"x"})"), TavroEventKind::Folded},
        {event("mouse-img", R"({"x":1,"display_id":0,"data":"AAAA"})"), TavroEventKind::Folded},
        {event("playback-get-data", ""), TavroEventKind::Folded},
        {event("broadcast_ctrl_msg", R"({"msg_name":"broadcast_stop"})"), TavroEventKind::Folded},
        {event("stop-capture", R"({"vid":1,"pid":2})"), TavroEventKind::Folded},
        {"not json at all", TavroEventKind::Vital},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tavro_event_road_kind(c.text), c.kind) << c.text;
}

TEST(EventRoad, WithinTheBoundEverythingGoesInOrder)
{
    TavroEventRoad road;
    // The two pictures of display 0 would fold into one past the bound. Here both must come out,
    // because nothing folds while there is room.
    std::vector<std::string> sent = {agent_data(1), image(0, 1), event("connect-state", R"({"state":2})"), image(0, 2),
                                     R"({"type":201,"id":"a","data":{}})"};
    for (const std::string &text : sent)
        EXPECT_TRUE(road.push(text));
    EXPECT_EQ(take_all(road), sent);
    EXPECT_EQ(road.totals().dropped + road.totals().folded, 0u);
}

// push() returns true when the road has grown by an entry, be it the text itself or a notice, and
// false when the text was only counted or took the place of a waiting one.
TEST(EventRoad, PastTheBoundRepeatsAreDroppedAndCountedOnceAContextStatesAndRepliesGo)
{
    TavroEventRoad road;
    fill(road);
    EXPECT_TRUE(road.push(agent_data(-1))) << "the first drop queues the notice of its context";
    EXPECT_FALSE(road.push(agent_data(-2)));
    EXPECT_TRUE(road.push(agent_data(-3, "0x2"))) << "a notice a context";
    const std::string state = event("connect-state", R"({"state":5})");
    const std::string reply = R"({"type":201,"id":"stop","data":{}})";
    EXPECT_TRUE(road.push(state));
    EXPECT_TRUE(road.push(reply));
    EXPECT_FALSE(road.push(agent_data(-4)));

    std::vector<std::string> texts = take_all(road);
    // The four extra entries are the notice of 0x1, the notice of 0x2, the state and the reply.
    // The four dropped texts left no entry of their own.
    ASSERT_EQ(texts.size(), kEventRoadMaxEvents + 4);
    EXPECT_EQ(texts[kEventRoadMaxEvents - 1], agent_data(static_cast<int>(kEventRoadMaxEvents) - 1));
    // The notice was queued at text -1 but also counts -2 and -4, although -4 came after the state
    // and the reply. Its numbers are therefore settled when it is taken, not when it is queued.
    EXPECT_EQ(texts[kEventRoadMaxEvents], event("events-dropped", R"({"dropped":3,"folded":0})"))
        << "counts up to the moment the front end reaches the notice";
    EXPECT_EQ(texts[kEventRoadMaxEvents + 1], event("events-dropped", R"({"dropped":1,"folded":0})", "0x2"));
    EXPECT_EQ(texts[kEventRoadMaxEvents + 2], state);
    EXPECT_EQ(texts[kEventRoadMaxEvents + 3], reply);
    // Draining the road does not reset this total: three drops in 0x1 and one in 0x2.
    EXPECT_EQ(road.totals().dropped, 4u);

    /* Caught up: the next overflow makes a new notice with new counts. */
    fill(road);
    // The earlier notice of 0x1 has been taken, so this drop cannot be added to it and queues a
    // new one that starts again at 1.
    EXPECT_TRUE(road.push(agent_data(-5)));
    texts = take_all(road);
    EXPECT_EQ(texts.back(), event("events-dropped", R"({"dropped":1,"folded":0})"));
    EXPECT_EQ(road.totals().events, 0u);
}

TEST(EventRoad, PastTheBoundTheLatestOfAKindAndDisplayReplacesTheOneWaiting)
{
    TavroEventRoad road;
    // The picture takes the first place and the loop starts at 1, so together they fill the road
    // exactly to its count bound with the picture at the front.
    EXPECT_TRUE(road.push(image(0, 1)));
    for (size_t i = 1; i < kEventRoadMaxEvents; i++)
        ASSERT_TRUE(road.push(agent_data(static_cast<int>(i))));
    // A fold takes the waiting picture out and puts the new one at the tail, behind the notice.
    // The road thus loses its first entry and gains two.
    EXPECT_TRUE(road.push(image(0, 2))) << "the first fold queues the notice";
    EXPECT_FALSE(road.push(image(0, 3)));
    EXPECT_TRUE(road.push(image(1, 4))) << "none of display 1 waits: it goes past the bound";
    EXPECT_FALSE(road.push(image(1, 5)));
    EXPECT_TRUE(road.push(image(0, 6, 1))) << "a stream picture is a kind of its own";

    std::vector<std::string> texts = take_all(road);
    // The original picture has left its place, so kEventRoadMaxEvents - 1 agent texts remain,
    // followed by the notice and the three pictures. The three folds are widths 2 and 3 on display
    // 0 and width 5 on display 1.
    ASSERT_EQ(texts.size(), kEventRoadMaxEvents + 3);
    EXPECT_EQ(texts[0], agent_data(1)) << "the first picture went";
    EXPECT_EQ(texts[kEventRoadMaxEvents - 1], event("events-dropped", R"({"dropped":0,"folded":3})"));
    EXPECT_EQ(texts[kEventRoadMaxEvents], image(0, 3)) << "the latest, behind what came after the first";
    EXPECT_EQ(texts[kEventRoadMaxEvents + 1], image(1, 5));
    EXPECT_EQ(texts[kEventRoadMaxEvents + 2], image(0, 6, 1));
}

TEST(EventRoad, ClassroomMessagesFoldByTheirName)
{
    TavroEventRoad road;
    fill(road);
    // Both messages share one event name, so msg_name has to be part of the fold key. Otherwise a
    // start would replace a waiting stop. The n tells the rounds apart.
    auto ctrl = [](const std::string &name, int n) {
        return event("broadcast_ctrl_msg", R"({"msg_name":")" + name + R"(","params":{"n":)" + std::to_string(n) + "}}");
    };
    // Round 0 queues one start and one stop past the bound. Rounds 1 and 2 fold four times, and
    // the first of these folds queues the notice. Each fold moves its text to the tail, so the
    // notice ends up ahead of both.
    for (int i = 0; i < 3; i++) {
        road.push(ctrl("broadcast_start", i));
        road.push(ctrl("broadcast_stop", i));
    }
    std::vector<std::string> texts = take_all(road);
    ASSERT_EQ(texts.size(), kEventRoadMaxEvents + 3);
    EXPECT_EQ(texts[kEventRoadMaxEvents + 1], ctrl("broadcast_start", 2));
    EXPECT_EQ(texts[kEventRoadMaxEvents + 2], ctrl("broadcast_stop", 2)) << "the last stop is not lost";
}

TEST(EventRoad, AGuestsTextMakesNoFoldKeysOfItsOwn)
{
    TavroEventRoad road;
    fill(road);
    // The display_id stands inside the escaped clipboard data, which the guest chooses. If it
    // counted as a key, these 100 texts would wait as 100 entries. Instead the first one goes past
    // the bound and the other 99 fold.
    for (int i = 0; i < 100; i++)
        road.push(event("clipboard-update", R"({"type":1,"data":"{\"display_id\":)" + std::to_string(i) + R"(}"})"));
    EXPECT_EQ(road.totals().events, kEventRoadMaxEvents + 2) << "one past the bound, folded into, and the notice";
    EXPECT_EQ(road.totals().folded, 99u);
}

TEST(EventRoad, BytesAreBoundedButOneLargeTextStillGoesAlone)
{
    TavroEventRoad road;
    // The data alone is as long as the byte bound, so the whole text exceeds it. It is taken
    // because nothing else is waiting. Without that exception such a text could never be
    // delivered.
    const std::string large = event("clipboard-update", R"({"type":1,"data":")" + std::string(kEventRoadMaxBytes, 'x') + "\"}");
    EXPECT_TRUE(road.push(large));
    EXPECT_TRUE(road.push(agent_data(1))) << "past the bytes: dropped, the notice queued";
    // The notice is queued although the bytes are already past the bound, so a drop is reported
    // even when there is no room.
    EXPECT_GT(road.totals().bytes, kEventRoadMaxBytes);
    std::vector<std::string> texts = take_all(road);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], large);
    EXPECT_EQ(texts[1], event("events-dropped", R"({"dropped":1,"folded":0})"));
    EXPECT_EQ(road.totals().bytes, 0u);
}

/* A front end that fell behind still learns the last state of each task,
 * of the audio and of the camera asks, and the key of a task is the task
 * field the builder prints, never a look-alike in the guest's file name. */
TEST(EventRoad, PeersRepeatsFoldByTaskAndByContext)
{
    // The name is pasted in as it is, so a caller must pass it already escaped. The percentage
    // marks the round, and the id is what should separate one task from another.
    auto task = [](const std::string &name, int id, int percent) {
        return event("copy-file-state", R"({"fileName":")" + name + R"(","taskID":)" + std::to_string(id) +
                                            R"(,"percent":)" + std::to_string(percent) + "}");
    };
    auto volume = [](int v, const std::string &context = "0x1") {
        return event("playback-volume-changed", R"({"volume":)" + std::to_string(v) + "}", context);
    };
    TavroEventRoad road;
    fill(road);
    // There are 101 rounds, so each key is queued once and folded 100 times. Context 0x1 has four
    // keys (task 7, task 8, volume, camera), which makes 400 folds. Context 0x2 has only its
    // volume, which makes 100.
    for (int i = 0; i <= 100; i++) {
        road.push(task("a.txt", 7, i));
        /* A name that prints a task field of its own, escaped as printed. */
        road.push(task(R"(x\",\"taskID\":)" + std::to_string(1000 + i) + R"(,\"y)", 8, i));
        // The same volume goes to both contexts. If the key left out the context, one would
        // replace the other and a front end would miss its last volume.
        road.push(volume(i));
        road.push(volume(i, "0x2"));
        road.push(event("viewer-camera-info", ""));
    }
    // Nothing of this name is waiting, so it goes to the tail without being counted as a fold.
    road.push(event("playback-stop", ""));
    std::vector<std::string> texts = take_all(road);
    // The texts of fill() stay untouched at the front, so what follows them is the result. Both
    // notices come first because each later fold moves its text to the tail, behind them.
    std::vector<std::string> tail(texts.begin() + kEventRoadMaxEvents, texts.end());
    const std::vector<std::string> expected = {
        event("events-dropped", R"({"dropped":0,"folded":400})"),
        event("events-dropped", R"({"dropped":0,"folded":100})", "0x2"),
        task("a.txt", 7, 100),
        task(R"(x\",\"taskID\":1100,\"y)", 8, 100),
        volume(100),
        volume(100, "0x2"),
        event("viewer-camera-info", ""),
        event("playback-stop", ""),
    };
    EXPECT_EQ(tail, expected);
}

/* Past the hard bound a kind no list names (one added later) is dropped
 * and counted like any other; replies, states and local devices' asks
 * still go, in order, and the road's memory stays near its bounds. */
TEST(EventRoad, PastTheHardBoundOnlyVitalTextsGo)
{
    TavroEventRoad road;
    const std::string state = event("connect-state", R"({"state":4})");
    const std::string ask = event("http-request", R"({"method":"POST","id":"k"})");
    const std::string reply = R"({"type":201,"id":"stop","data":{}})";
    // The first kEventRoadHardMaxEvents texts are kept and the remaining two thirds are dropped.
    for (size_t i = 0; i < 3 * kEventRoadHardMaxEvents; i++) {
        road.push(event("some-future-event", R"({"n":)" + std::to_string(i) + "}"));
        // The road is long past the hard bound here and the notice is already waiting, so the
        // three vital texts line up behind it. The drops that follow are still added to that
        // notice.
        if (i == 2 * kEventRoadHardMaxEvents) {
            EXPECT_TRUE(road.push(state));
            EXPECT_TRUE(road.push(ask));
            EXPECT_TRUE(road.push(reply));
        }
    }
    // Read before the road is drained, because taking the texts brings the event count back to
    // zero.
    TavroEventRoad::Totals totals = road.totals();
    EXPECT_EQ(totals.events, kEventRoadHardMaxEvents + 4) << "the bound, the notice and the three vital texts";
    EXPECT_EQ(totals.dropped, 2 * kEventRoadHardMaxEvents);
    std::vector<std::string> texts = take_all(road);
    std::vector<std::string> tail(texts.end() - 4, texts.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        event("events-dropped", R"({"dropped":)" + std::to_string(2 * kEventRoadHardMaxEvents) +
                                                    R"(,"folded":0})"),
                        state, ask, reply}));

    /* In bytes: one large text crosses it, the next small one is dropped. */
    road.push(event("some-future-event", R"({"data":")" + std::string(kEventRoadHardMaxBytes, 'x') + "\"}"));
    // True stands for the notice here, not for the text. The road had been emptied, so the large
    // text was taken alone and this one is over the byte bound.
    EXPECT_TRUE(road.push(event("some-future-event", "")));
    EXPECT_EQ(road.totals().events, 2u) << "the large text and the notice";
}

/* A text the front end could not take is counted with its context. */
TEST(EventRoad, ADropCountsWithItsContext)
{
    TavroEventRoad road;
    // The context is read from the event's own field. A reply has none, and a "context" inside its
    // data must not be mistaken for it, so the result is empty.
    EXPECT_EQ(tavro_event_road_context(agent_data(1, "0x9")), "0x9");
    EXPECT_EQ(tavro_event_road_context(R"({"type":201,"id":"a","data":{"context":"0x9"}})"), "");
    // drop() counts a loss without being given the text. As with push(), the first call for a
    // context queues the notice and returns true, and the second only raises its count to 2.
    EXPECT_TRUE(road.drop("0x9"));
    EXPECT_FALSE(road.drop("0x9"));
    EXPECT_EQ(take_all(road), (std::vector<std::string>{event("events-dropped", R"({"dropped":2,"folded":0})", "0x9")}));
}

} // namespace
