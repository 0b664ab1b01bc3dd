/* The storage time strategy's clock and windows: a clock of its own started
 * from the server's time, advanced one minute a tick, and the time windows
 * in which mass storage may be redirected. Plain values; the context's
 * USB state holds one under its lock. */
#pragma once

#include <cjson/cJSON.h>
#include <glib.h>

#include <string>
#include <vector>

struct TavroStorageWindow {
    int start_time = 0, end_time = 0; /* HHMMSS, inclusive */
    int start_date = 0, end_date = 0; /* YYYYMMDD, inclusive; 0 absent */
    std::string wk;                   /* Sunday..Saturday, "1" allowed; "" absent */
};

struct TavroStorageClock {
    int time = 0; /* HHMMSS */
    int date = 0; /* YYYYMMDD */
    int flag = 0; /* inside a window */
    std::vector<TavroStorageWindow> windows;

    /* Local time of an instant in milliseconds since the epoch. */
    void set_now(gint64 epoch_ms);
    /* 0 Sunday ... 6 Saturday of the current date. */
    int weekday() const;
    /* Adds the windows of a "time_strategy" array; returns whether any
     * holds now (the parse's verdict). */
    bool parse(const cJSON *array);
    /* One minute on; returns the new redirect type (1 entering, 2 leaving)
     * or 0 when nothing changes. */
    int tick();
    /* The window scan of a tick: whether some window holds now. */
    bool inside() const;
};

/* Zeller's congruence shifted so that 0 is Sunday. */
int tavro_storage_weekday(int yyyymmdd);
/* The next day of a YYYYMMDD date. */
int tavro_storage_next_day(int yyyymmdd);
