/*
 * Wires a usbredirhost instance to a scripted guest in memory, so both ends of the protocol run
 * without a socket. Guest output lands in a locked inbox that the host's read callback drains;
 * host output is fed straight to the guest. Pumping moves bytes and USB completions between them
 * on the caller's thread until a round makes no progress.
 */
#include "host-harness.h"

#include <string.h>

#include <algorithm>
#include <mutex>

namespace {

HostHarness *HH(void *priv)
{
    return static_cast<HostHarness *>(priv);
}

void log_cb(void *priv, int, const char *msg)
{
    std::lock_guard<std::mutex> g(HH(priv)->log_lock);
    HH(priv)->log.emplace_back(msg);
}

int read_cb(void *priv, uint8_t *data, int count)
{
    // Hands out at most count bytes and keeps the rest: 10 waiting bytes read 4 at a time give 4,
    // 4, 2, then 0. Clearing at the end matters, because pump tests inbox.empty() and does not
    // look at inbox_pos.
    HostHarness *h = HH(priv);
    std::lock_guard<std::mutex> g(h->inbox_lock);
    const size_t n = std::min<size_t>(count, h->inbox.size() - h->inbox_pos);
    memcpy(data, h->inbox.data() + h->inbox_pos, n);
    h->inbox_pos += n;
    if (h->inbox_pos == h->inbox.size()) {
        h->inbox.clear();
        h->inbox_pos = 0;
    }
    return static_cast<int>(n);
}

int write_cb(void *priv, uint8_t *data, int count)
{
    // Takes the whole buffer, so the host never sees a partial write.
    HH(priv)->guest.feed(std::string(reinterpret_cast<char *>(data), count));
    return count;
}

void flush_cb(void *priv)
{
    // A hook returning false holds the output back in the host.
    if (HH(priv)->flush_hook && !HH(priv)->flush_hook()) {
        return;
    }
    /* The host flushes once while it is being opened. */
    if (HH(priv)->host) {
        usbredirhost_write_guest_data(HH(priv)->host);
    }
}

void *alloc_lock()
{
    return new std::mutex;
}

void lock(void *l)
{
    static_cast<std::mutex *>(l)->lock();
}

void unlock(void *l)
{
    static_cast<std::mutex *>(l)->unlock();
}

void free_lock(void *l)
{
    delete static_cast<std::mutex *>(l);
}

} // namespace

HostHarness::HostHarness(uint32_t guest_caps, int host_flags, int verbose) : guest(false, guest_caps)
{
    guest.set_sink(&inbox, &inbox_lock);
    host = usbredirhost_open_full(&ctx, nullptr, log_cb, read_cb, write_cb, flush_cb, alloc_lock, lock, unlock,
                                  free_lock, nullptr, this, "tavro-gtk 0.34", verbose, host_flags);
}

HostHarness::~HostHarness()
{
    // Closed while the members still exist, since callbacks reach them through this.
    usbredirhost_close(host);
}

void HostHarness::pump()
{
    // The cap ends an exchange that never settles; reaching it returns without an error.
    for (int round = 0; round < 1000; round++) {
        bool moved = false;
        if (usbredirparser_has_data_to_write(guest.parser())) {
            guest.write_all();
            moved = true;
        }
        for (;;) {
            {
                // Released before the read below, as read_cb takes the same non-recursive mutex.
                std::lock_guard<std::mutex> g(inbox_lock);
                if (inbox.empty()) {
                    break;
                }
            }
            int rc = usbredirhost_read_guest_data(host);
            if (rc != 0) {
                // Nonzero results are kept for the test, and reading goes on while bytes remain.
                read_results.push_back(rc);
            }
            if (rc == 0) {
                break;
            }
            moved = true;
        }
        // Runs before the host's write step so that output queued by completions leaves in the
        // same round.
        if (ctx.run_pending() > 0) {
            moved = true;
        }
        if (usbredirhost_has_data_to_write(host)) {
            usbredirhost_write_guest_data(host);
            moved = true;
        }
        guest.read_all();
        if (!moved) {
            return;
        }
    }
}

bool HostHarness::logged(const std::string &needle) const
{
    std::lock_guard<std::mutex> g(log_lock);
    return std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.find(needle) != std::string::npos; });
}
