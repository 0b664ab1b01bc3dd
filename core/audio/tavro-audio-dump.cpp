/*
 * Writes raw PCM blocks into WAV files, one per slot, for listening to the stages of the audio
 * path. A file is opened by the first block of its slot and closed by init, deinit or the size
 * limit, each of which closes all files of a mode: slot 0 for playback, slots 2 and up for
 * recording. One lock guards all slots.
 */
#include "tavro-audio-dump.h"

#include <stdio.h>
#include <string.h>

namespace {

struct Slot {
    // NULL until the slot's first block arrives.
    FILE *file;
    guint64 written;
};

GMutex g_dump_lock;
Slot g_slots[TAVRO_AUDIO_DUMP_SLOTS];

// Slots with a NULL name have no file, and audio_dump refuses them.
const char *const kNames[TAVRO_AUDIO_DUMP_SLOTS] = {
    "audio_playback_after_dec.wav", NULL, "audio_record_before_enc.wav", NULL,
    "audio_record_before_apm_process.wav", "audio_record_ref_far_samples.wav",
};

void put_le(guint8 *p, guint32 v, int n)
{
    // Lowest byte first: 48000 is 0xBB80 and is stored as 80 BB 00 00.
    for (int i = 0; i < n; i++)
        p[i] = static_cast<guint8>(v >> (8 * i));
}

/* The fixed header: RIFF size and data size are the maxima. */
void wav_header(guint8 h[TAVRO_AUDIO_DUMP_HEADER_SIZE])
{
    memset(h, 0, TAVRO_AUDIO_DUMP_HEADER_SIZE);
    memcpy(h, "RIFF", 4);
    put_le(h + 4, 0x2400028, 4);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    // The format chunk has 20 bytes, the usual 16 and four zero bytes, so "data" stands at offset
    // 40.
    put_le(h + 16, 20, 4);
    put_le(h + 20, 1, 2);
    put_le(h + 22, 2, 2);
    put_le(h + 24, 48000, 4);
    put_le(h + 28, 192000, 4);
    put_le(h + 32, 4, 2);
    put_le(h + 34, 16, 2);
    put_le(h + 36, 0, 4);
    memcpy(h + 40, "data", 4);
    put_le(h + 44, TAVRO_AUDIO_DUMP_LIMIT, 4);
}

gboolean slot_in_mode(int slot, int mode)
{
    return mode == 0 ? slot == 0 : slot >= 2;
}

// The caller must hold g_dump_lock. Setting written to 0 also clears the mark of a failed open.
void close_mode_locked(int mode)
{
    for (int i = 0; i < TAVRO_AUDIO_DUMP_SLOTS; i++) {
        if (!slot_in_mode(i, mode))
            continue;
        if (g_slots[i].file) {
            fflush(g_slots[i].file);
            fclose(g_slots[i].file);
            g_slots[i].file = NULL;
        }
        g_slots[i].written = 0;
    }
}

} // namespace

const char *audio_dump_file_name(int slot)
{
    return slot >= 0 && slot < TAVRO_AUDIO_DUMP_SLOTS ? kNames[slot] : NULL;
}

void audio_dump_init(int mode)
{
    g_mutex_lock(&g_dump_lock);
    close_mode_locked(mode);
    g_mutex_unlock(&g_dump_lock);
    g_info("[tavro][audio] %s , mode [%d] 0-playback 1-record init finish! ", __func__, mode);
}

void audio_dump_deinit(int mode)
{
    g_mutex_lock(&g_dump_lock);
    close_mode_locked(mode);
    g_mutex_unlock(&g_dump_lock);
    g_info("[tavro][audio] %s , mode [%d] 0-playback 1-record deinit finish! ", __func__, mode);
}

gboolean audio_dump(int slot, const guint8 *pcm, gsize length, const char *dir)
{
    if (!dir) {
        g_warning("[tavro][audio] dump path is null!");
        return FALSE;
    }
    if (!audio_dump_file_name(slot) || (!pcm && length)) {
        g_warning("[tavro][audio] %s: no dump slot %d", __func__, slot);
        return FALSE;
    }
    g_mutex_lock(&g_dump_lock);
    Slot *s = &g_slots[slot];
    // Checked before writing, so the last block may pass the limit. The block that finds the slot
    // full is not written.
    if (s->written > TAVRO_AUDIO_DUMP_LIMIT - 1) {
        int mode = slot == 0 ? 0 : 1;
        close_mode_locked(mode);
        g_mutex_unlock(&g_dump_lock);
        g_info("[tavro][audio] %s , mode [%d] 0-playback 1-record deinit finish! ", __func__, mode);
        return FALSE;
    }
    if (!s->file) {
        g_autofree char *path = g_build_filename(dir, kNames[slot], NULL);
        // This mode empties an existing file, so a slot opened again loses its earlier recording.
        s->file = fopen(path, "wb+");
        if (!s->file) {
            // Marks the slot as full, so the next call takes the limit branch above instead of
            // trying to open again.
            s->written = TAVRO_AUDIO_DUMP_LIMIT;
            g_mutex_unlock(&g_dump_lock);
            g_warning("[tavro][audio] %s: open %s fail ", __func__, path);
            return FALSE;
        }
        g_info("[tavro][audio] %s: audio save in %s ", __func__, path);
        guint8 header[TAVRO_AUDIO_DUMP_HEADER_SIZE];
        wav_header(header);
        fwrite(header, 1, sizeof header, s->file);
    }
    if (length)
        fwrite(pcm, 1, length, s->file);
    s->written += length;
    g_mutex_unlock(&g_dump_lock);
    return TRUE;
}
