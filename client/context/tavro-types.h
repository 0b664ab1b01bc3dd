/* Forward declarations of the objects a client context refers to. Each
 * object is defined by the code that owns it; the context only keeps
 * pointers. */
#pragma once

typedef struct _TavroSession TavroSession;
typedef struct _TavroChannel TavroChannel;
typedef struct _TavroMainChannel TavroMainChannel;
typedef struct _TavroDisplayChannel TavroDisplayChannel;
typedef struct _TavroPlaybackChannel TavroPlaybackChannel;
typedef struct _TavroRecordChannel TavroRecordChannel;
typedef struct _TavroDataChannel TavroDataChannel;
typedef struct _TavroDisplay TavroDisplay;
typedef struct _TavroBroadcast TavroBroadcast;
typedef struct _TavroStat TavroStat;
typedef struct _TavroFeatureData TavroFeatureData;
typedef struct _TavroContext TavroContext;
