// Plain functions of the SRT interface for errors, version and logging.
#pragma once

#include <cstddef>

#include "logging.h"

int srt_getlasterror(int* errno_loc);
const char* srt_getlasterror_str();
// Text of an error code; the record behind it belongs to the calling thread.
const char* srt_strerror(int code, int errnoval);
void srt_clearlasterror();
int srt_getversion();

void srt_setloglevel(int level);
void srt_setlogarealevel(int area, int level);
void srt_addlogfa(int area);
void srt_dellogfa(int area);
void srt_resetlogfa(const int* areas, size_t count);
void srt_setloghandler(void* opaque, SRT_LOG_HANDLER_FN* handler);
void srt_setlogflags(int flags);
void srt_setlogfile(const char* path);
