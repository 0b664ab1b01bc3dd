// Receive-buffer sizing for a live source: the receiver holds rate x
// latency of data until its play time, plus room for retransmissions. The
// default buffer of 8192 packets holds about 90 MB/s x 120 ms; a faster or
// later stream needs a bigger one, set before connecting.
#pragma once

#include <algorithm>

#include "srt.h"

inline void sizeLiveReceiver(SRTSOCKET s, double bytesPerSecond, int latencyMs)
{
    const double secs = (latencyMs >= 0 ? latencyMs : 120) / 1000.0 + 0.1;
    const int pkts = int(bytesPerSecond * secs / SRT_LIVE_DEF_PLSIZE) + 1;
    if (pkts <= 8192)
        return;
    const int fc = std::max(pkts, 25600);
    srt_setsockflag(s, SRTO_FC, &fc, sizeof fc);
    const int bytes = pkts * (CUDT::HS_DEFAULT_MSS - 28);
    srt_setsockflag(s, SRTO_RCVBUF, &bytes, sizeof bytes);
}
