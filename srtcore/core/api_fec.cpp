// The socket manager's FEC services: the Cauchy codec self test that decides
// whether FEC v2 is available, and the "FEC:RESET" thread that asks each
// connection's peer for FEC sized to the loss it saw.
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <vector>

#include "api.h"
#include "api_guard.h"
#include "cauchy_codec.h"
#include "logging.h"

using namespace srt::sync;
using namespace srt_logging;
using srt::guardedStep;

namespace {
// Encodes k random blocks, loses m data blocks at random, decodes from the
// rest and compares. True when every block comes back.
bool testCauchyCodec()
{
    constexpr int k = 20, m = 8, size = 1296;
    if (cauchy_codec_init(2) != 0)
        return false;
    std::vector<uint8_t> data(size_t(k) * size), recovery(size_t(m) * size);
    // A generator of our own: the self test must not reseed the process's.
    std::minstd_rand rng(uint32_t(time(nullptr)));
    for (auto& b : data)
        b = uint8_t('a' + rng() % 26);
    const uint8_t* blocks[k];
    for (int i = 0; i < k; ++i)
        blocks[i] = data.data() + size_t(i) * size;
    if (cauchy_codec_encode(k, m, blocks, recovery.data(), size) != 0)
        return false;
    // The decoder overwrites the records it rebuilds into: work on a copy.
    std::vector<uint8_t> work = data;
    CauchyBlock list[k];
    for (int i = 0; i < k; ++i)
        list[i] = CauchyBlock{work.data() + size_t(i) * size, uint8_t(i)};
    for (int j = 0; j < m; ++j) {
        const int n = k - j;
        const int r = int(rng() % uint32_t(n));
        memmove(&list[r], &list[r + 1], sizeof(CauchyBlock) * size_t(n - 1 - r));
        list[n - 1] = CauchyBlock{recovery.data() + size_t(j) * size, uint8_t(k + j)};
    }
    if (cauchy_codec_decode(k, m, list, size) != 0)
        return false;
    for (const CauchyBlock& b : list) {
        if (b.row >= k || memcmp(b.data, data.data() + size_t(b.row) * size, size) != 0)
            return false;
    }
    return true;
}
} // namespace

int CUDTUnited::start_testfecv2()
{
    const bool ok = testCauchyCodec();
    m_bFecV2Available = ok;
    if (ok)
        LOGC(pflog.Error, "fec v2 init ok");
    else
        LOGC(pflog.Error, "fec v2 init fail,not support");
    return 0;
}

void* CUDTUnited::resetFecConfigFun(void* param)
{
    auto* self = static_cast<CUDTUnited*>(param);
    LOGC(smlog.Error, "alter fec thread");
    UniqueLock lk(self->m_FecResetLock);
    while (self->m_bFecResetRunning) {
        self->m_FecResetCond.waitFor(lk, self->m_tdFecResetPeriod);
        std::map<SRTSOCKET, int> strength;
        ScopedLock gl(self->m_GlobControlLock);
        for (auto& [id, s] : self->m_Sockets) {
            CUDT& u = s->core();
            if (s->m_Status == SRTS_CLOSED || u.broken() || u.closing() || !u.connected() || s->m_bDetectSocket)
                continue;
#ifdef TAVRO_TEST_HOOKS
            if (const FecSampleHook hook = self->m_FecSampleHook.load())
                hook(u);
#endif
            // The connection may have broken since the checks: such a one is
            // skipped, it does not end the pass.
            CBytePerfMon perf;
            bool sampled = false;
            guardedStep("FEC:RESET", [&] { sampled = u.tryCollectStats(perf, true, false); });
            if (!sampled || perf.pktRecv == 0)
                continue;
            strength.emplace(id, CUDT::fecLossPercent(float(perf.pktRcvLoss), float(perf.pktRecv)));
        }
        for (auto& [id, s] : self->m_Sockets) {
            auto it = strength.find(id);
            if (it == strength.end())
                continue;
            const int n = it->second;
            const int cols = 90 / n;
            CUDT& u = s->core();
            guardedStep("FEC:RESET", [&u, cols, n] { u.sendFecAlterMsg(cols, cols / 2, "always", "staircase", n); });
        }
    }
    return nullptr;
}
