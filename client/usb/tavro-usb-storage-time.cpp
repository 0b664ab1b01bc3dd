/* The storage time strategy's clock and windows (tavro-usb-storage-time.h). */
#include "tavro-usb-storage-time.h"

#include <stdlib.h>

namespace {

/* Decimal text (or number) of a member; malformed or absent reads as
 * 0, absent also sets *present false. */
int member(const cJSON *item, const char *name, bool *present = nullptr)
{
    // atoi reads decimal, so a leading zero does no harm: "083000" gives 83000, the form in which
    // inside() compares times.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(item, name);
    if (present != nullptr) {
        *present = cJSON_IsString(v) || cJSON_IsNumber(v);
    }
    if (cJSON_IsNumber(v)) {
        return v->valueint;
    }
    return cJSON_IsString(v) && v->valuestring != nullptr ? atoi(v->valuestring) : 0;
}

bool leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

} // namespace

// Example: 20240115 counts as month 13 of 2023, so k is 23, j is 20 and h is (15 + 36 + 23 + 5 + 5
// + 100) % 7 = 2; the shift gives 1, Monday.
int tavro_storage_weekday(int yyyymmdd)
{
    int year = yyyymmdd / 10000, month = yyyymmdd / 100 % 100, day = yyyymmdd % 100;
    if (month < 3) {
        month += 12;
        year -= 1;
    }
    const int k = year % 100, j = year / 100;
    const int h = (day + 13 * (month + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7; /* 0 Saturday */
    return (h + 6) % 7;
}

int tavro_storage_next_day(int yyyymmdd)
{
    int year = yyyymmdd / 10000, month = yyyymmdd / 100 % 100, day = yyyymmdd % 100;
    int days = 31;
    if (month == 4 || month == 6 || month == 9 || month == 11) {
        days = 30;
    } else if (month == 2) {
        days = leap(year) ? 29 : 28;
    }
    // 20231231 runs to day 32 and month 13 and becomes 20240101; 20240228 stays in February
    // because the leap year allows 29.
    if (++day > days) {
        day = 1;
        if (++month > 12) {
            month = 1;
            year++;
        }
    }
    return year * 10000 + month * 100 + day;
}

void TavroStorageClock::set_now(gint64 epoch_ms)
{
    GDateTime *now = g_date_time_new_from_unix_local(epoch_ms / 1000);
    // An instant GLib cannot represent leaves the old date and time in place.
    if (now == nullptr) {
        return;
    }
    date = g_date_time_get_year(now) * 10000 + g_date_time_get_month(now) * 100 + g_date_time_get_day_of_month(now);
    // Leading zeros vanish in the packed number: 09:07:30 is 90730.
    time = g_date_time_get_hour(now) * 10000 + g_date_time_get_minute(now) * 100 + g_date_time_get_second(now);
    g_date_time_unref(now);
    g_info("now is %d %d", date, time);
}

int TavroStorageClock::weekday() const
{
    return tavro_storage_weekday(date);
}

bool TavroStorageClock::inside() const
{
    const int wk = weekday();
    for (const TavroStorageWindow &w : windows) {
        g_info("[storage_manager] wk date %s", w.wk.c_str());
        // Either the date range or the weekday mask is enough for the day. The size test keeps a
        // mask shorter than seven characters from being read past its end; with "0111110" Monday,
        // index 1, matches.
        const bool day = (date >= w.start_date && date <= w.end_date) ||
                         (w.wk.size() > static_cast<size_t>(wk) && w.wk[wk] == '1');
        if (!day) {
            continue;
        }
        g_info("[storage_manager] match date");
        /* A window without both time bounds never matches (start -1). */
        if (w.start_time >= 0 && time >= w.start_time && time <= w.end_time) {
            g_info("[storage_manager] match time");
            return true;
        }
    }
    return false;
}

bool TavroStorageClock::parse(const cJSON *array)
{
    const cJSON *item;
    cJSON_ArrayForEach(item, array)
    {
        if (!cJSON_IsObject(item)) {
            continue;
        }
        TavroStorageWindow w;
        bool has_start = false, has_end = false;
        w.start_time = member(item, "start-time", &has_start);
        w.end_time = member(item, "end-time", &has_end);
        if (!has_start || !has_end) {
            w.start_time = -1;
        }
        const cJSON *wk = cJSON_GetObjectItemCaseSensitive(item, "wk");
        if (cJSON_IsString(wk) && wk->valuestring != nullptr) {
            w.wk = wk->valuestring;
        }
        bool has_sd = false, has_ed = false;
        const int sd = member(item, "start-date", &has_sd);
        const int ed = member(item, "end-date", &has_ed);
        // One date alone is ignored: both stay 0 unless both are given.
        if (has_sd && has_ed) {
            w.start_date = sd;
            w.end_date = ed;
        }
        windows.push_back(std::move(w));
    }
    // The flag records the starting state so that tick() reports only later changes. Windows from
    // earlier calls are kept and count too.
    flag = inside() ? 1 : 0;
    return flag != 0;
}

int TavroStorageClock::tick()
{
    const int old = time;
    int hour = time / 10000, minute = time / 100 % 100, second = time % 100;
    if (++minute == 60) {
        minute = 0;
        if (++hour == 24) {
            hour = 0;
        }
    }
    time = hour * 10000 + minute * 100 + second;
    // A tick adds one minute, so a smaller time means midnight has passed: 235930 becomes 30 and
    // the date advances.
    if (time < old) {
        date = tavro_storage_next_day(date);
    }
    g_info("[storage_manager] now is %d %d wk:%d", date, time, weekday());
    const bool in = inside();
    // Compares with the last reported state, so entering or leaving gives one nonzero result and
    // the ticks between give 0.
    if (in == (flag != 0)) {
        return 0;
    }
    flag = in ? 1 : 0;
    return in ? 1 : 2;
}
