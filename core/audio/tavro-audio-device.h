/* Sound-card watcher: a thread "AudioDeviceThread" that watches the ALSA
 * device directory and calls back when the number of capture devices
 * differs from the count taken when it started (and is above 0), so that
 * the owner can reopen its audio pipeline.
 *
 * Threads: new and free on the owner's thread; the callback runs on the
 * watcher's thread and must only post work elsewhere. Free wakes the thread
 * and joins it. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct TavroAudioDevice TavroAudioDevice;
typedef void (*TavroAudioDeviceCallback)(gpointer user_data);
/* Counts the capture devices; the default walks the ALSA cards. */
typedef guint (*TavroAudioDeviceCounter)(void);

typedef enum {
    TAVRO_AUDIO_DEVICE_PLAYBACK = 0,
    TAVRO_AUDIO_DEVICE_RECORD = 1,
} TavroAudioDeviceKind;

TavroAudioDevice *tavro_audio_device_new(gpointer user_data, TavroAudioDeviceCallback callback, int kind);
/* The same watching dir with the given counter (tests). */
TavroAudioDevice *tavro_audio_device_new_full(gpointer user_data, TavroAudioDeviceCallback callback, int kind,
                                              const char *dir, TavroAudioDeviceCounter counter);
void tavro_audio_device_free(TavroAudioDevice *device);
/* Capture devices of all ALSA cards (0 without a card). */
guint tavro_audio_device_count_capture(void);

G_END_DECLS
