/* Debugging WAV dumps of the PCM seen at fixed points of the playback and
 * record roads. A process-wide table of slots; each slot's file holds up to
 * 36 MiB of PCM behind a fixed 48-byte header, then the whole set of its mode
 * is closed. Slots: 0 playback after decoding (mode 0); 2 record before
 * encoding, 4 record before processing, 5 far-end reference (mode 1).
 * Threads: any; the table is under one process-wide lock. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define TAVRO_AUDIO_DUMP_SLOTS 6
#define TAVRO_AUDIO_DUMP_LIMIT 37748736u /* bytes of PCM a file holds */
#define TAVRO_AUDIO_DUMP_HEADER_SIZE 48

/* Closes any open file of the mode's slots and clears their counts. */
void audio_dump_init(int mode);
/* Flushes and closes the mode's open files and clears their counts. */
void audio_dump_deinit(int mode);
/* Appends PCM to the slot's file in dir (opened with its header on first
 * use); FALSE once dumping stopped (no dir, open failure, size limit). */
gboolean audio_dump(int slot, const guint8 *pcm, gsize length, const char *dir);
/* The slot's file name, NULL for an unused slot. */
const char *audio_dump_file_name(int slot);

G_END_DECLS
