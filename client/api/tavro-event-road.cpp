#include "tavro-event-road.h"

#include <algorithm>
#include <string.h>

#include <glib.h>

#include "tavro-events-build.h"

namespace {

/* Every event is printed by tavro_event_print as
 * {"type":101,"channelName":"tavro","name":NAME[,"arg":{...}],"context":TEXT}. */
constexpr std::string_view kEventHead = R"({"type":101,"channelName":"tavro","name":")";
constexpr std::string_view kContextKey = R"(,"context":")";

/* The events a guest, a host or a classroom peer can make us raise as
 * often as it sends. */
constexpr std::string_view kFoldedNames[] = {
    "image-change", "mouse-img", "mouse-state", "clipboard-update", "playback-get-data", "net-delay",
    "udp-delay", "remote-state", "display-stuck", "thread-stuck", "local-clipboard-update",
    /* States a guest or host can flip back and forth: the latest counts. */
    "vdagent-state", "display-state", "display-change", "stream-open-state",
    /* Classroom messages: the latest of each message name (a start, a stop,
     * a screen size, a custom text). */
    "broadcast_ctrl_msg", "local_broadcast_msg",
    /* The host's capture start and stop of one camera: the latest of each,
     * so the last word (a stop after a start) still arrives last. */
    "start-capture", "stop-capture",
    /* A file transfer's progress, of one task. */
    "copy-file-state",
    /* The host's raw-audio start, stop, volume and mute: the latest of
     * each (a start and a stop each keep their last, in the order of it). */
    "playback-start", "playback-stop", "playback-volume-changed", "playback-mute-changed",
    "record-start", "record-stop", "record-volume-changed", "record-mute-changed",
    /* An agent's asks that camera information may go, and for the camera. */
    "viewer-camera-info", "request-cam-permission",
};
/* Those of one display each; their arg is numbers only, or (the cursor
 * image) numbers ahead of the pixels. */
constexpr std::string_view kDisplayNames[] = {
    "image-change", "mouse-img", "mouse-state", "display-state", "display-change", "stream-open-state",
};
constexpr std::string_view kDroppedNames[] = {
    "vdagent-data", "server-data", "message-state", "scene-stat", "camera-reopen", "set-parameters",
    "service-version", "tavro-feature-state", "vm-drag-state",
};
/* The session's states, and what local devices ask the front end to answer
 * (a device plugged in, the devices' upload once a connect). */
constexpr std::string_view kVitalNames[] = {
    "connect-state", "system-state", "http-request", "device_message_connect",
};

std::string_view event_name(std::string_view text)
{
    if (text.substr(0, kEventHead.size()) != kEventHead)
        return {};
    std::string_view rest = text.substr(kEventHead.size());
    return rest.substr(0, rest.find('"'));
}

std::string_view context_of(std::string_view text)
{
    size_t at = text.rfind(kContextKey);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = text.substr(at + kContextKey.size());
    return rest.substr(0, rest.find('"'));
}

/* The number after key inside the arg object, as printed ("" without). */
std::string_view arg_number(std::string_view text, std::string_view key)
{
    size_t arg = text.find(R"("arg":{)");
    if (arg == std::string_view::npos)
        return {};
    size_t at = text.find(key, arg);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = text.substr(at + key.size());
    size_t end = 0;
    while (end < rest.size() && (rest[end] == '-' || (rest[end] >= '0' && rest[end] <= '9')))
        end++;
    return rest.substr(0, end);
}

/* The member key of the arg object as printed, read by walking the arg's
 * members from its start with every text skipped whole: a key that a text
 * (a guest's file name) holds is never found. "" without. */
std::string_view arg_member(std::string_view text, std::string_view key)
{
    constexpr std::string_view kArg = R"("arg":{)";
    size_t at = text.find(kArg);
    if (at == std::string_view::npos)
        return {};
    size_t i = at + kArg.size();
    auto skip_string = [&text](size_t from) { /* from: just past the opening quote */
        while (from < text.size() && text[from] != '"')
            from += text[from] == '\\' ? 2 : 1;
        return from + 1;
    };
    while (i < text.size() && text[i] == '"') {
        size_t key_end = skip_string(i + 1);
        if (key_end >= text.size() || text[key_end] != ':')
            return {};
        std::string_view name = text.substr(i + 1, key_end - i - 2);
        size_t value = key_end + 1, end = value;
        int depth = 0;
        while (end < text.size()) {
            char c = text[end];
            if (c == '"') {
                end = skip_string(end + 1);
                continue;
            }
            if (depth == 0 && (c == ',' || c == '}'))
                break;
            if (c == '{' || c == '[')
                depth++;
            else if (c == '}' || c == ']')
                depth--;
            end++;
        }
        if (end >= text.size())
            return {};
        if (name == key)
            return text.substr(value, end - value);
        if (text[end] != ',')
            return {};
        i = end + 1;
    }
    return {};
}

/* Kind, context and, for the display events, display and picture type.
 * Only keys the builder prints ahead of any text it carries are read, so
 * that a guest's text cannot make keys of its own (and so escape the
 * bound one key at a time). */
std::string fold_key(std::string_view text)
{
    std::string_view name = event_name(text);
    std::string key(name);
    key += '\n';
    key += context_of(text);
    if (std::find(std::begin(kDisplayNames), std::end(kDisplayNames), name) != std::end(kDisplayNames)) {
        key += '\n';
        key += arg_number(text, R"("display_id":)");
    }
    if (name == "image-change") {
        key += '\n';
        key += arg_number(text, R"("type":)");
    }
    if (name == "start-capture" || name == "stop-capture") {
        for (std::string_view id : {R"("vid":)", R"("pid":)"}) {
            key += '\n';
            key += arg_number(text, id);
        }
    }
    if (name == "copy-file-state") {
        key += '\n';
        key += arg_member(text, "taskID");
    }
    if (name == "broadcast_ctrl_msg" || name == "local_broadcast_msg") {
        /* The builder's own name, the first key of the arg. */
        constexpr std::string_view kMsgName = R"("arg":{"msg_name":")";
        size_t at = text.find(kMsgName);
        if (at != std::string_view::npos) {
            std::string_view rest = text.substr(at + kMsgName.size());
            key += '\n';
            key += rest.substr(0, rest.find('"'));
        }
    }
    return key;
}

std::string notice_text(const std::string &context, uint64_t dropped, uint64_t folded)
{
    char *printed = tavro_event_print(context.c_str(), nullptr, "events-dropped",
                                      tavro_event_numbers({{"dropped", static_cast<double>(dropped)},
                                                           {"folded", static_cast<double>(folded)}}));
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    return text;
}

} // namespace

std::string_view tavro_event_road_context(std::string_view text)
{
    return event_name(text).empty() ? std::string_view() : context_of(text);
}

TavroEventKind tavro_event_road_kind(std::string_view text)
{
    std::string_view name = event_name(text);
    if (name.empty())
        return TavroEventKind::Vital;
    auto listed = [name](const auto &names) { return std::find(std::begin(names), std::end(names), name) != std::end(names); };
    if (listed(kVitalNames))
        return TavroEventKind::Vital;
    if (listed(kFoldedNames))
        return TavroEventKind::Folded;
    if (listed(kDroppedNames))
        return TavroEventKind::Dropped;
    return TavroEventKind::Kept;
}

bool TavroEventRoad::count(const std::string &context, bool folded)
{
    auto [at, added] = counts_.try_emplace(context);
    if (folded) {
        at->second.folded++;
        folded_total_++;
    } else {
        at->second.dropped++;
        dropped_total_++;
    }
    if (added) {
        g_info("[tavro] events wait for the front end past %zu events or %zu bytes, context %s: repeated ones "
               "are folded or dropped until it catches up",
               kEventRoadMaxEvents, kEventRoadMaxBytes, context.c_str());
        queue_.push_back(Entry{{}, TavroEventKind::Kept, {}, true, context});
    }
    return added;
}

bool TavroEventRoad::hard_full() const
{
    return queue_.size() >= kEventRoadHardMaxEvents || bytes_ >= kEventRoadHardMaxBytes;
}

bool TavroEventRoad::push(std::string_view text)
{
    TavroEventKind kind = tavro_event_road_kind(text);
    std::lock_guard<std::mutex> guard(lock_);
    return admit(text, kind, nullptr);
}

bool TavroEventRoad::push(std::string &&text)
{
    TavroEventKind kind = tavro_event_road_kind(text);
    std::lock_guard<std::mutex> guard(lock_);
    return admit(text, kind, &text);
}

bool TavroEventRoad::drop(std::string_view context)
{
    std::lock_guard<std::mutex> guard(lock_);
    return count(std::string(context), false);
}

bool TavroEventRoad::admit(std::string_view text, TavroEventKind kind, std::string *owned)
{
    auto keep = [&] { append(owned != nullptr ? std::move(*owned) : std::string(text), kind); };
    if (kind == TavroEventKind::Vital) {
        keep();
        return true;
    }
    if (hard_full()) {
        if (!hard_logged_) {
            hard_logged_ = true;
            g_warning("[tavro] events wait for the front end past %zu events or %zu bytes: every event but "
                      "replies, session states and local devices' asks is dropped until it catches up",
                      kEventRoadHardMaxEvents, kEventRoadHardMaxBytes);
        }
        return count(std::string(context_of(text)), false);
    }
    if (kind != TavroEventKind::Kept) {
        bool within = repeatable_events_ < kEventRoadMaxEvents &&
                      (repeatable_events_ == 0 || bytes_ + text.size() <= kEventRoadMaxBytes);
        if (!within) {
            std::string context(context_of(text));
            if (kind == TavroEventKind::Dropped)
                return count(context, false);
            auto found = folds_.find(fold_key(text));
            if (found != folds_.end()) {
                /* The older one goes; the latest waits at the end, behind
                 * what came after the older one (a new display size
                 * before the pictures of the old one never). */
                bytes_ -= found->second->text.size();
                repeatable_events_--;
                queue_.erase(found->second);
                folds_.erase(found);
                bool notice = count(context, true);
                keep();
                return notice;
            }
            /* None of its key waits: it goes past the bound, at most one
             * a key. */
        }
    }
    keep();
    return true;
}

void TavroEventRoad::append(std::string &&text, TavroEventKind kind)
{
    size_t size = text.size();
    queue_.push_back(Entry{std::move(text), kind, {}, false, {}});
    if (kind == TavroEventKind::Dropped || kind == TavroEventKind::Folded)
        repeatable_events_++;
    if (kind == TavroEventKind::Folded) {
        queue_.back().fold_key = fold_key(queue_.back().text);
        folds_[queue_.back().fold_key] = std::prev(queue_.end());
    }
    bytes_ += size;
}

std::optional<std::string> TavroEventRoad::take()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty())
        return std::nullopt;
    Entry entry = std::move(queue_.front());
    if (entry.kind == TavroEventKind::Folded) {
        auto found = folds_.find(entry.fold_key);
        if (found != folds_.end() && found->second == queue_.begin())
            folds_.erase(found);
    }
    queue_.pop_front();
    if (entry.notice) {
        auto at = counts_.find(entry.context);
        Counts counts = at != counts_.end() ? at->second : Counts{};
        if (at != counts_.end())
            counts_.erase(at);
        g_info("[tavro] events-dropped context %s: %llu dropped, %llu folded", entry.context.c_str(),
               static_cast<unsigned long long>(counts.dropped), static_cast<unsigned long long>(counts.folded));
        return notice_text(entry.context, counts.dropped, counts.folded);
    }
    if (entry.kind == TavroEventKind::Dropped || entry.kind == TavroEventKind::Folded)
        repeatable_events_--;
    bytes_ -= entry.text.size();
    if (queue_.size() < kEventRoadMaxEvents && bytes_ < kEventRoadMaxBytes)
        hard_logged_ = false;
    return std::move(entry.text);
}

void TavroEventRoad::clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    queue_.clear();
    folds_.clear();
    counts_.clear();
    repeatable_events_ = 0;
    bytes_ = 0;
    hard_logged_ = false;
}

TavroEventRoad::Totals TavroEventRoad::totals()
{
    std::lock_guard<std::mutex> guard(lock_);
    return Totals{queue_.size(), bytes_, dropped_total_, folded_total_};
}
