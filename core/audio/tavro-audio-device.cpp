/*
 * Counts the ALSA capture devices and watches a directory for changes on a thread of its own. The
 * thread takes a first count, then sleeps in poll on an inotify descriptor and a wake pipe; each
 * create, delete or modify event leads to a new count, which is compared with the first one.
 * Freeing the object clears the running flag, writes to the pipe and joins the thread, in that
 * order.
 */
#include "tavro-audio-device.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#define SND_DIR "/dev/snd/"
#define EVENT_BUFFER 1024
#define CREATE_SETTLE_MS 1000

struct TavroAudioDevice {
    // Written and read on the watcher's thread alone, so it needs no lock. It is not updated
    // later.
    guint initial_count;
    gpointer user_data;
    TavroAudioDeviceCallback record_cb;
    TavroAudioDeviceCallback playback_cb;
    GThread *thread;
    gint running; /* atomic */
    char *dir;
    TavroAudioDeviceCounter counter;
    int wake[2]; /* free writes, the thread polls */
};

// snd_card_next starts from -1 and gives -1 again after the last card. A card that cannot be
// opened adds nothing to the count, but still counts as found for the log line below.
guint tavro_audio_device_count_capture(void)
{
    int card = -1;
    guint count = 0;
    gboolean any = FALSE;
    while (snd_card_next(&card) == 0 && card >= 0) {
        any = TRUE;
        char name[32];
        g_snprintf(name, sizeof name, "hw:%d", card);
        snd_ctl_t *ctl = NULL;
        if (snd_ctl_open(&ctl, name, 0) < 0)
            continue;
        snd_ctl_card_info_t *info;
        snd_ctl_card_info_alloca(&info);
        if (snd_ctl_card_info(ctl, info) == 0) {
            int device = -1;
            while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
                snd_pcm_info_t *pcm;
                snd_pcm_info_alloca(&pcm);
                snd_pcm_info_set_device(pcm, static_cast<unsigned>(device));
                snd_pcm_info_set_subdevice(pcm, 0);
                snd_pcm_info_set_stream(pcm, SND_PCM_STREAM_CAPTURE);
                // The query fails for a device without a capture stream, which is how
                // playback-only devices are left out.
                if (snd_ctl_pcm_info(ctl, pcm) >= 0)
                    count++;
            }
        }
        snd_ctl_close(ctl);
    }
    if (!any)
        g_info("[tavro][tavroaudiodevice] No soundcard found");
    return count;
}

static void fire(TavroAudioDevice *d, guint count)
{
    // With a first count of 1, a count of 2 calls back, while 1 or 0 does not; with a first count
    // of 0, a count of 1 does.
    if (count == d->initial_count || count == 0)
        return;
    TavroAudioDeviceCallback cb = d->playback_cb ? d->playback_cb : d->record_cb;
    if (cb)
        cb(d->user_data);
}

/* Waits for the wake pipe up to timeout_ms (-1: for ever) or for fd; TRUE
 * when fd is readable. */
static gboolean wait_events(TavroAudioDevice *d, int fd, int timeout_ms)
{
    // The byte written to the pipe is never read, so once free has run, each later poll returns at
    // once, including the settle wait. Timeout, wake-up and error all give FALSE; callers check
    // running to tell a stop.
    struct pollfd fds[2] = {{d->wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    return n > 0 && fd >= 0 && (fds[1].revents & POLLIN);
}

static gpointer device_thread(gpointer data)
{
    auto *d = static_cast<TavroAudioDevice *>(data);
    d->initial_count = d->counter();
    g_info("[tavro][tavroaudiodevice] initial audio devices count: %u", d->initial_count);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || fd > 1024) {
        g_warning("[tavro][tavroaudiodevice] inotify fd invalid: %d", fd);
        if (fd >= 0)
            close(fd);
        // The thread ends early here, but d->thread stays set and tavro_audio_device_free still
        // joins it.
        return NULL;
    }
    int wd = inotify_add_watch(fd, d->dir, IN_MODIFY | IN_CREATE | IN_DELETE);
    if (wd < 0) {
        g_warning("[tavro][tavroaudiodevice] inotify wd invalid: %d", wd);
        close(fd);
        return NULL;
    }
    // Events are read through a cast pointer, hence the alignment. The size holds several events
    // even with the longest file names.
    alignas(struct inotify_event) char buffer[EVENT_BUFFER];
    while (g_atomic_int_get(&d->running)) {
        if (!wait_events(d, fd, -1))
            continue;
        ssize_t n;
        do {
            n = read(fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        // One read can return several events of different length. A name such as "pcmC1D0c" is
        // padded to 16 bytes, so with the 16-byte header the next event starts 32 bytes on. A
        // failed read gives n < 0 and skips the loop.
        for (ssize_t off = 0; n > 0 && off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(buffer + off);
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            if (off > n)
                break;
            const char *name = ev->len ? ev->name : "";
            if (ev->mask & IN_CREATE) {
                g_info("[tavro][tavroaudiodevice] event->name: %s", name);
                // A new node may appear before the card can be queried, so the count waits a
                // second. Each create event waits and counts by itself, so one card can cause
                // several callbacks.
                wait_events(d, -1, CREATE_SETTLE_MS);
                if (!g_atomic_int_get(&d->running))
                    break;
                fire(d, d->counter());
            } else if (ev->mask & (IN_DELETE | IN_MODIFY)) {
                g_info("[tavro][tavroaudiodevice] event->name: %s", name);
                fire(d, d->counter());
            }
        }
    }
    inotify_rm_watch(fd, wd);
    close(fd);
    g_info("[tavro][tavroaudiodevice] stop");
    return NULL;
}

TavroAudioDevice *tavro_audio_device_new_full(gpointer user_data, TavroAudioDeviceCallback callback, int kind,
                                              const char *dir, TavroAudioDeviceCounter counter)
{
    g_info("[tavro][tavroaudiodevice] %s", __func__);
    auto *d = g_new0(TavroAudioDevice, 1);
    d->user_data = user_data;
    if (kind == TAVRO_AUDIO_DEVICE_PLAYBACK)
        d->playback_cb = callback;
    else
        d->record_cb = callback;
    d->dir = g_strdup(dir ? dir : SND_DIR);
    d->counter = counter ? counter : tavro_audio_device_count_capture;
    if (pipe2(d->wake, O_CLOEXEC) != 0) {
        g_warning("[tavro][tavroaudiodevice] %s: no wake pipe: %s", __func__, g_strerror(errno));
        // g_new0 left zeros here, and 0 is a valid descriptor; -1 keeps free from writing to it or
        // closing it. The object is still returned, without a thread.
        d->wake[0] = d->wake[1] = -1;
        return d;
    }
    // Set before the thread starts, as its loop would otherwise end at once.
    g_atomic_int_set(&d->running, TRUE);
    d->thread = g_thread_new("AudioDeviceThread", device_thread, d);
    return d;
}

TavroAudioDevice *tavro_audio_device_new(gpointer user_data, TavroAudioDeviceCallback callback, int kind)
{
    return tavro_audio_device_new_full(user_data, callback, kind, NULL, NULL);
}

void tavro_audio_device_free(TavroAudioDevice *d)
{
    g_info("[tavro][tavroaudiodevice] %s", __func__);
    if (!d)
        return;
    // The flag is cleared before the wake-up, so the woken thread sees it. The join also waits for
    // a running callback, so free must not be called from the callback.
    g_atomic_int_set(&d->running, FALSE);
    if (d->wake[1] >= 0) {
        char b = 1;
        ssize_t w = write(d->wake[1], &b, 1);
        (void)w;
    }
    if (d->thread)
        g_thread_join(d->thread);
    // The pipe is closed only after the join, because the thread polls it.
    if (d->wake[0] >= 0)
        close(d->wake[0]);
    if (d->wake[1] >= 0)
        close(d->wake[1]);
    g_free(d->dir);
    g_free(d);
}
