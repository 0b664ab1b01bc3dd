/* The road from the library's threads to the front end: the texts (replies
 * and events) waiting until the front end's thread takes them, bounded in
 * count and in bytes.
 *
 * What a guest or a host can make us raise again and again is held within
 * the soft bounds: past them, an event of a kind the front end only needs
 * the latest of (a picture to pull, the cursor, the clipboard, a delay
 * figure, the agent's or a display's state, a camera's capture start or
 * stop, a classroom message of one name, a file transfer's progress of
 * one task, the playback and record start, stop, volume and mute, the
 * camera-information and camera-permission asks) replaces the one of the
 * same kind, context and key still waiting, and waits at the end
 * (folded); a message the guest or host sent (agent custom messages, data
 * messages, server messages, notices) is dropped. Either way the road
 * counts it, and one "events-dropped" event a context, {"dropped": N,
 * "folded": M}, waits in the road while the counts grow; it is printed when
 * the front end reaches it, with the counts up to then.
 *
 * Every other kind is kept past the soft bounds, up to the hard ones
 * (several times the soft ones): past those every text is dropped and
 * counted (a kind added later, or a key a peer can vary, cannot pile up
 * without end) but the vital ones: replies, the session's states
 * ("connect-state", "system-state") and the asks of local devices that the
 * front end must answer ("http-request", "device_message_connect"), which
 * are bounded by the front end's own calls, the session's life and the
 * devices plugged in, never by what a peer sends.
 *
 * Threads: push and drop may be called from any thread; take and clear
 * from the front end's thread only (clear also at module unload). Every
 * field is guarded by the road's lock; push never waits for the front end. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

/* Texts of repeatable kinds waiting, at most; past it they are folded or
 * dropped. */
constexpr size_t kEventRoadMaxEvents = 4096;
/* Bytes of waiting texts, at most (a single text larger than this still
 * goes when nothing repeatable waits). */
constexpr size_t kEventRoadMaxBytes = 8u * 1024 * 1024;
/* Texts of any kind waiting, at most, and bytes of them (the text that
 * crosses it still goes); past either, all but the vital are dropped. */
constexpr size_t kEventRoadHardMaxEvents = 4 * kEventRoadMaxEvents;
constexpr size_t kEventRoadHardMaxBytes = 4 * kEventRoadMaxBytes;

enum class TavroEventKind {
    Vital,   /* replies, session states, local devices' asks: never dropped */
    Kept,    /* anything not listed: dropped past the hard bounds only */
    Folded,  /* the latest of its kind, context and key is enough */
    Dropped, /* a message of its own: dropped past the soft bounds */
};

/* The kind of a printed reply or event text. */
TavroEventKind tavro_event_road_kind(std::string_view text);
/* The context text of a printed event ("" for a reply). */
std::string_view tavro_event_road_context(std::string_view text);

class TavroEventRoad {
public:
    /* Queues a copy of text. Returns true when a new entry waits (the text,
     * or the notice of a context whose first text was dropped or folded):
     * the caller wakes the front end's thread once for it, and each wake
     * takes one entry. False: the text was dropped or folded into one
     * already waiting. */
    bool push(std::string_view text);
    /* The same, taking the text over (a large one is not copied). */
    bool push(std::string &&text);
    /* Counts a text of context that never entered the road or could not be
     * delivered as dropped; true when it queued the context's notice (the
     * caller wakes the front end's thread once for it). */
    bool drop(std::string_view context);
    /* The next text in order, or nothing. */
    std::optional<std::string> take();
    /* Drops everything waiting and the counts. */
    void clear();

    struct Totals {
        size_t events;
        size_t bytes;
        uint64_t dropped;
        uint64_t folded;
    };
    /* For tests and logs: what waits now and the counts since the start. */
    Totals totals();

private:
    struct Entry {
        std::string text;
        TavroEventKind kind;
        std::string fold_key; /* Folded only */
        bool notice = false;  /* the "events-dropped" of context */
        std::string context;  /* notice only */
    };
    struct Counts {
        uint64_t dropped = 0;
        uint64_t folded = 0;
    };
    bool count(const std::string &context, bool folded);
    void append(std::string &&text, TavroEventKind kind);
    /* Under the lock: queues text (taking *owned, the same text, when
     * given), or folds or counts it; see push. */
    bool admit(std::string_view text, TavroEventKind kind, std::string *owned);
    bool hard_full() const;

    std::mutex lock_;
    std::list<Entry> queue_;
    std::unordered_map<std::string, std::list<Entry>::iterator> folds_; /* queued Folded entries */
    std::map<std::string, Counts> counts_;                              /* contexts with a notice queued */
    size_t repeatable_events_ = 0;
    size_t bytes_ = 0;
    uint64_t dropped_total_ = 0;
    uint64_t folded_total_ = 0;
    bool hard_logged_ = false; /* past the hard bounds since the last drain */
};
