// Plain functions that set the SRT layer up before connections: the FEC v2
// self test, the connection-state directory, the link-detection target and
// the state file's diagnostic text.
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "api_guard.h"
#include "srt.h"

void srt_start_testfecv2()
{
    CUDTUnited::instance().start_testfecv2();
}

void srt_set_state_dir(const char* dir)
{
    if (!dir)
        return;
    CUDTUnited::instance().setIniDir(dir);
}

void srt_register_detect(const char* target, int port, void* userData, void (*onSwitch)(void*))
{
    CUDTUnited::instance().registerDetect(target ? target : "", port, userData, onSwitch);
}

void srt_detect_release(void* userData)
{
    CUDTUnited::instance().releaseDetect(userData);
}

char* srt_dump_ini()
{
    const std::string text = CUDTUnited::instance().dumpIni();
    char* out = static_cast<char*>(calloc(512, 1));
    if (out)
        memcpy(out, text.data(), std::min<size_t>(text.size(), 511));
    return out;
}
