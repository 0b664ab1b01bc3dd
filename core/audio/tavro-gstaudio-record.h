/* GStreamer record back end: "alsasrc name=audiosrc ! queue ! audioconvert !
 * audioresample ! appsink" (pulsesrc once "vapp-mode" has been seen; the
 * source description in TAVRO_GST_AUDIOSRC when set). The
 * pipeline is kept across stop and start. Threads as in
 * tavro-audio-record.h; the appsink's "new-sample" runs on the streaming
 * thread and reads the started flag (atomic); the bus watch runs on the
 * thread that runs the default main context. In a virtual-app session an
 * error reopens the pipeline from there after a pause that doubles while
 * the source keeps failing (100 ms up to 3.2 s) and starts again at 100 ms
 * once a buffer came. */
#pragma once

#include "tavro-audio-record.h"

G_BEGIN_DECLS

#define TAVRO_TYPE_GSTAUDIO_RECORD (tavro_gstaudio_record_get_type())
G_DECLARE_FINAL_TYPE(TavroGstaudioRecord, tavro_gstaudio_record, TAVRO, GSTAUDIO_RECORD, TavroAudioRecord)

/* Initialises GStreamer when needed; NULL when it cannot start. */
TavroAudioRecord *tavro_gstaudio_record_new(void);

G_END_DECLS
