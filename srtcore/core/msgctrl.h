// Message-control record passed with each message sent or received.
#pragma once

#include <cstddef>
#include <cstdint>

struct SRT_MSGCTRL {
    int32_t flags = 0;
    int32_t msgttl = -1;
    int32_t inorder = 0;
    int32_t boundary = 0;
    int64_t srctime = 0;
    int32_t pktseq = -1;
    int32_t msgno = -1;
    void* grpdata = nullptr;
    size_t grpdata_size = 0;
};

inline void srt_msgctrl_init(SRT_MSGCTRL* mctrl)
{
    *mctrl = SRT_MSGCTRL();
}
