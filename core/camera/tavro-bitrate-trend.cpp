/*
 * Samples a backlog, keeps its recent trends and picks the next bitrate from them. The owner calls
 * sample first and passes its sudden result to adjust_due and then to choose, which reads the
 * stored trends but takes the current backlog as an argument.
 */
#include "tavro-bitrate-trend.h"

namespace {

void push_front(std::deque<int64_t> *d, int64_t v, size_t keep)
{
    d->push_front(v);
    if (d->size() > keep)
        d->pop_back();
}

} // namespace

bool TavroBacklogTrend::sample(int64_t backlog, int64_t now_us, bool *sudden)
{
    *sudden = false;
    if (now_us - sample_us_ <= kSampleUs)
        return false;
    sample_us_ = now_us;
    const int64_t newest = backlog_.front();
    // A backlog going from 200 to 500 gives a trend of 3000.
    const int64_t trend = (backlog - newest) * 10;
    *sudden = trend > 0 && newest == 0;
    push_front(&backlog_, backlog, kHistory);
    push_front(&trend_, trend, kHistory);
    return true;
}

bool TavroBacklogTrend::adjust_due(int64_t now_us, bool sudden)
{
    if (!(now_us - adjust_us_ > kAdjustUs || sudden))
        return false;
    adjust_us_ = now_us;
    return true;
}

int TavroBacklogTrend::count_rises() const
{
    int64_t t[5];
    // Five trends give four comparisons, so the count runs from 0 to 4; slots not yet filled count
    // as 0.
    for (size_t i = 0; i < 5; i++)
        t[i] = i < trend_.size() ? trend_[i] : 0;
    int rises = 0;
    for (size_t i = 0; i < 4; i++)
        if (t[i] > t[i + 1])
            rises++;
    return rises;
}

TavroBacklogTrend::Choice TavroBacklogTrend::choose(int c, int64_t p, bool sudden) const
{
    // Dividing first rounds down: 50009 gives 30000.
    if (sudden)
        return {0, 0, c / 10 * 6};
    const int rises = count_rises();
    if (rises > 2)
        return {1, rises, c / 10 * 6};
    if (rises == 2 && p > 10000)
        return {2, rises, c / 10 * 6};
    if (rises == 2 && p < 10000)
        return {3, rises, c / 10 * 7};
    if (rises < 2 && p > 10000)
        return {4, rises, c / 10 * 7};
    if (rises < 2 && p > 0 && p < 10000)
        return {5, rises, c / 10 * 8};
    if (rises < 2 && p == 0)
        return {6, rises, c / 100 * 108};
    return {-1, rises, c};
}
