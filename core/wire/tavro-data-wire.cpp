/* Data-channel wire pieces: header, stream reader, big-data reassembly,
 * send-rate control and the throughput probe. */
#include "tavro-data-wire.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tavro-wire.h"

namespace tavro::data {

// Own types are handled by the channel, Drop types are discarded, and whatever is not listed falls
// through to Bypass. For example 49 is Own, 50 is Drop, and 12 is Bypass.
Disposition classify(uint32_t type)
{
    switch (type) {
    case kTypePrinterData:
    case kTypePrinterEnd:
    case kTypeBigData:
    case kTypeProxyControl:
    case kTypeProxyStart:
    case kTypeProxyStop:
    case kTypeProbe:
        return Disposition::Own;
    case 0:
    case 2:
    case 8:
    case 11:
    case 13:
    case 14:
    case 15:
    case 17:
    case 19:
    case 40:
    case 50:
        return Disposition::Drop;
    default:
        break;
    }
    // Type 41 lies just below the second range and 49 just above it; both are Own and have already
    // returned from the switch.
    if ((type >= 26 && type <= 30) || (type >= 42 && type <= 48))
        return Disposition::Drop;
    return Disposition::Bypass;
}

void write_header(uint8_t *out, uint32_t type, uint32_t length)
{
    tavro_wire_put_le(out, 1, 4);
    // Counts what follows the first two fields: the 20 remaining header bytes plus the payload. A
    // payload of 100 bytes gives 120 here and 100 in the last field.
    tavro_wire_put_le(out + 4, static_cast<uint64_t>(length) + 20, 4);
    tavro_wire_put_le(out + 8, 1, 4);
    tavro_wire_put_le(out + 12, type, 4);
    tavro_wire_put_le(out + 16, 0, 8);
    tavro_wire_put_le(out + 24, length, 4);
}

std::vector<uint8_t> build_message(uint32_t type, const void *payload, size_t length)
{
    std::vector<uint8_t> out(kHeaderSize + length);
    write_header(out.data(), type, static_cast<uint32_t>(length));
    // With length 0 the payload may be null, as it is then not touched.
    if (length)
        memcpy(out.data() + kHeaderSize, payload, length);
    return out;
}

/* ---- stream reader ----------------------------------------------------- */

void DataStreamReader::reset()
{
    // have_ counts header bytes or payload bytes depending on in_payload_, so both go back
    // together. Unlike the clear after a message, this also asks for the payload memory to be
    // given back.
    have_ = 0;
    in_payload_ = false;
    skipping_ = false;
    payload_.clear();
    payload_.shrink_to_fit();
}

// Keeps its state between calls, so a message may be split anywhere. With a 12-byte payload fed as
// 10 and then 30 bytes, the first call stores 10 header bytes; the second takes the other 18, then
// the 12 payload bytes, and delivers. One call can also deliver several messages.
void DataStreamReader::feed(const uint8_t *data, size_t length, const MessageFunc &on_message,
                            const SkipFunc &on_skip)
{
    TavroWireReader in(data, data + length);
    while (in.remaining() > 0 || (in_payload_ && have_ == size_)) {
        if (!in_payload_) {
            size_t n = std::min(kHeaderSize - have_, in.remaining());
            memcpy(header_ + have_, in.take(n), n);
            have_ += n;
            if (have_ < kHeaderSize)
                return;
            type_ = static_cast<uint32_t>(tavro_wire_get_le(header_ + 12, 4));
            size_ = static_cast<uint32_t>(tavro_wire_get_le(header_ + 24, 4));
            g_debug("data-channel header msg type: %u, msg size: %u", type_, size_);
            in_payload_ = true;
            have_ = 0;
            // A size equal to the limit is still kept. The skip is reported as soon as the header
            // is complete, before the payload bytes have arrived.
            skipping_ = size_ > max_payload_;
            if (skipping_) {
                g_warning("data-channel message type %u of %u bytes is over the limit of %u, dropped", type_, size_,
                          max_payload_);
                if (on_skip)
                    on_skip(type_, size_);
            } else {
                payload_.assign(size_, 0);
            }
        }
        // Reached in the same pass that completes a header, so a message of size 0 is delivered at
        // once with n = 0.
        size_t n = std::min(static_cast<size_t>(size_ - have_), in.remaining());
        const uint8_t *piece = in.take(n);
        if (!skipping_ && n)
            memcpy(payload_.data() + have_, piece, n);
        // Skipped bytes are counted as well; that is how the reader finds the next header.
        have_ += n;
        if (have_ < size_)
            return;
        // The payload pointer is valid only during the callback, since the buffer is cleared and
        // reused for the next message.
        if (!skipping_)
            on_message(type_, payload_.data(), size_);
        in_payload_ = false;
        skipping_ = false;
        have_ = 0;
        payload_.clear();
    }
}

/* ---- big data ---------------------------------------------------------- */

BigDataAssembler::Result BigDataAssembler::add(const uint8_t *payload, size_t size, std::string *text)
{
    // Pieces are appended in order of arrival. The id and total size are only logged; index 1
    // starts a text and index equal to the total count completes it.
    TavroWireReader in(payload, payload + size);
    uint64_t id = 0, total_size = 0, total_count = 0, index = 0, piece_size = 0;
    // The header is checked before the buffer is touched, so a piece refused here leaves the text
    // collected so far as it was.
    if (!in.read(4, &id) || !in.read(4, &total_size) || !in.read(4, &total_count) || !in.read(4, &index) ||
        !in.read(4, &piece_size) || !in.has(piece_size)) {
        g_warning("bigdata piece of %zu bytes is shorter than its header says, dropped", size);
        return Result::Refused;
    }
    g_info("receive vd agent agent 2 client bigdata %u curent_count:%u total_count:%u size:%u total_size:%u "
           "current_size:%u",
           static_cast<unsigned>(id), static_cast<unsigned>(index), static_cast<unsigned>(total_count),
           static_cast<unsigned>(size), static_cast<unsigned>(total_size), static_cast<unsigned>(piece_size));
    /* Bytes past offset_ are always zero: a new text clears only what the
     * one left unfinished wrote, not the whole buffer for every text. */
    if (index == 1) {
        std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), 0);
        offset_ = 0;
    }
    // Compares with the room left, which cannot underflow because offset_ stays within the buffer.
    // At offset 2999000 of 3000000, a piece of 1000 bytes fits and one of 1001 is refused, which
    // also discards the text.
    if (piece_size > buffer_.size() - offset_) {
        g_warning("bigdata %u piece %u of %u bytes past the %zu-byte buffer, dropped", static_cast<unsigned>(id),
                  static_cast<unsigned>(index), static_cast<unsigned>(piece_size), buffer_.size());
        std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), 0);
        offset_ = 0;
        return Result::Refused;
    }
    memcpy(buffer_.data() + offset_, in.take(piece_size), piece_size);
    offset_ += piece_size;
    if (index != total_count)
        return Result::Pending;
    const char *start = reinterpret_cast<const char *>(buffer_.data());
    // strnlen is bounded by offset_ because a text that fills the buffer has no zero byte after
    // it.
    text->assign(start, strnlen(start, offset_));
    std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), 0);
    offset_ = 0;
    return Result::Complete;
}

BigDataAssembler &BigDataAssembler::process()
{
    /* Never destroyed: a data channel's worker may still add a piece while
     * the process exits (a front end that exits with a session up), after
     * the exit handlers would have freed a static's buffer. */
    static BigDataAssembler *assembler = new BigDataAssembler();
    return *assembler;
}

std::mutex &BigDataAssembler::process_lock()
{
    static std::mutex mu;
    return mu;
}

/* ---- rate control ------------------------------------------------------ */

DataRateControl::DataRateControl(Clock clock) : clock_(std::move(clock))
{
    window_start_.store(clock_());
}

// Judges the bytes sent since the window began. A window of 500 ms or more yields a rate, may move
// the maximum, and starts a new window.
bool DataRateControl::evaluate()
{
    int64_t now = clock_();
    int64_t elapsed = (now - window_start_.load()) / 1000;
    int64_t sent = sent_.load();
    int64_t max = max_rate_.load();
    // Too short for a rate: the window stays open and half a second's worth is allowed, 250000
    // bytes at the initial maximum of 500000. Returning here also keeps the division below away
    // from zero.
    if (elapsed < 500) {
        bool ok = sent < max / 2;
        can_send_.store(ok);
        return ok;
    }
    int64_t rate = sent * 1000 / elapsed;
    rate_.store(rate);
    bool ok = true;
    // At 2000 bytes per second or less the link is nearly idle, so the maximum is left alone and
    // sending is allowed.
    if (rate > 2000) {
        int64_t d = delay_.load();
        if (d > 400) {
            max = kInitialMaxRate;
            g_info("delay %ld more than %d, reduce max rate to %lld", static_cast<long>(d), 400,
                   static_cast<long long>(max));
        } else if (d > 150) {
            // Half the measured rate is below that rate, so this branch answers false: a rate of
            // 600000 at delay 200 sets the maximum to 300000.
            max = rate / 2;
            g_info("delay %ld more than %d, set max rate to %lld", static_cast<long>(d), 150,
                   static_cast<long long>(max));
        } else if (d < 40 && rate >= max * 8 / 10) {
            max += max > 2000001 ? 1000000 : max / 2;
            g_info("delay %ld add max rate to %lld.", static_cast<long>(d), static_cast<long long>(max));
        }
        max_rate_.store(max);
        g_info("send rate per sec %lld, max send rate %lld", static_cast<long long>(rate),
               static_cast<long long>(max));
        ok = rate < max;
    }
    can_send_.store(ok);
    // The count restarts even after a refusal, so the next check measures from zero.
    window_start_.store(now);
    sent_.store(0);
    g_debug("calc result, can send: %s, max rate: %lld, send rate per sec %lld, diff time: %lld", ok ? "true" : "false",
            static_cast<long long>(max), static_cast<long long>(rate), static_cast<long long>(elapsed));
    return ok;
}

bool DataRateControl::busy(int pending)
{
    // Exactly 2000 pending requests still go on to the rate check.
    if (pending > kPendingLimit)
        return true;
    return !evaluate();
}

void DataRateControl::rate_tick()
{
    evaluate();
    wake();
}

void DataRateControl::clear_tick()
{
    g_debug("clear current speed");
    for (auto &c : module_cur_)
        c.store(0);
    wake();
}

void DataRateControl::update_delay(int64_t ms)
{
    int64_t old = delay_.load();
    // The first report is taken as it is, later ones are averaged with the old value: 100 and then
    // 300 gives 200.
    delay_.store(old <= 0 ? ms : (ms + old) / 2);
}

void DataRateControl::set_module_limit(int module, uint32_t bytes_per_second)
{
    if (module < 0 || module >= kSpeedModules)
        return;
    module_max_[module].store(bytes_per_second);
    wake();
}

uint32_t DataRateControl::module_limit(int module) const
{
    return module >= 0 && module < kSpeedModules ? module_max_[module].load() : 0;
}

void DataRateControl::add_module(int module, uint32_t length)
{
    if (module >= 0 && module < kSpeedModules)
        module_cur_[module].fetch_add(length);
}

bool DataRateControl::module_over(int module) const
{
    if (module < 0 || module >= kSpeedModules)
        return false;
    uint32_t max = module_max_[module].load();
    // A limit of 0 means no budget. With a limit of 1000, a counter of 1000 is not over and 1001
    // is.
    return max > 0 && max < module_cur_[module].load();
}

void DataRateControl::wait(int ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    // A wake-up is a change of generation_, so a spurious return goes back to sleep. A wake()
    // before this point is not remembered and the wait then runs to its timeout, whereas stop()
    // ends it at once.
    uint64_t seen = generation_;
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return generation_ != seen || stopped_.load(); });
}

void DataRateControl::wake()
{
    /* Notified under the lock: the last unref takes the lock before the
     * delete, so a timer's wake-up is over before the condition goes. */
    std::lock_guard<std::mutex> lock(mu_);
    generation_++;
    cv_.notify_all();
}

void DataRateControl::stop()
{
    // Set before wake() takes the lock, so a waiter either sees the flag in its check or is
    // already asleep and gets the notification.
    stopped_.store(true);
    wake();
}

/* ---- throughput probe -------------------------------------------------- */

int64_t ThroughputProbe::add(int64_t now_us, uint32_t size)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The first probe opens the window and returns no rate.
    if (!started_) {
        started_ = true;
        start_ = now_us;
        count_ = size;
        return -1;
    }
    // In microseconds: the window closes once 5001 whole milliseconds have passed. 10000000
    // counted bytes give 10000000 / 5000 = 2000, that is bytes per millisecond.
    if (now_us - start_ > 5000999) {
        int64_t rate = count_ / 5000;
        start_ = now_us;
        count_ = 0;
        return rate;
    }
    count_ += size;
    return -1;
}

ThroughputProbe &ThroughputProbe::process()
{
    static ThroughputProbe probe;
    return probe;
}

/* ---- proxy header ------------------------------------------------------ */

bool read_proxy_header(const uint8_t *payload, size_t size, ProxyHeader *out)
{
    TavroWireReader in(payload, payload + size);
    // The order of the pointers is the wire order and must match write_proxy_header.
    uint32_t *fields[] = {&out->connection_id, &out->operation, &out->protocol,    &out->address,
                          &out->port,          &out->source_ip, &out->source_port, &out->data_length};
    for (uint32_t *f : fields) {
        uint64_t v = 0;
        // On a short payload the fields read so far are already stored in out, so its contents
        // count only when true is returned.
        if (!in.read(4, &v))
            return false;
        *f = static_cast<uint32_t>(v);
    }
    return true;
}

// The caller provides kProxyHeaderSize bytes, eight fields of four; the data that follows is not
// written here.
void write_proxy_header(uint8_t *out, const ProxyHeader &h)
{
    const uint32_t fields[] = {h.connection_id, h.operation, h.protocol,    h.address,
                               h.port,          h.source_ip, h.source_port, h.data_length};
    for (size_t i = 0; i < G_N_ELEMENTS(fields); i++)
        tavro_wire_put_le(out + 4 * i, fields[i], 4);
}

} // namespace tavro::data
