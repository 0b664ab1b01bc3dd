/* The cloud printer's test mode: with "test_mode" set in the "cloudprinter"
 * group of config.ini, a context whose printer mode is cloud printing asks
 * the guest's cloud printer for test prints ({"print":1}, level 1, subtype
 * 122) over and over, once the guest said its test printer exists
 * (subtype 121), and stops the connection itself after a number of
 * finished test jobs.
 *
 * Threads: cp_test_mode_start runs where the device strategy is parsed
 * (the JS thread, at connect); the test thread "wait_for_created_msg_thread"
 * sends the test prints; the receivers (created message, finished job) run
 * on the data channel's dispatch thread. The record is shared by them: its
 * settings are fixed before the thread starts, its flag and counters are
 * atomic. cp_test_mode_stop (teardown, or the context's end) stops and
 * joins the thread; the stop command after the last job is posted to the
 * GLib default main context, never run on the thread that counted it. */
#pragma once

#include "tavro-context.h"

/* The settings read from config.ini. */
struct CpTestModeConfig {
    int test_mode = 0;
    int interval_time_sec = 0;
    int times_to_reconnect = 0;
    int rand_mode = 0;
    int rand_time_min_sec = 1;
    int rand_time_max_sec = 100;
};

/* Reads the "cloudprinter" group of config.ini, logging each value read. */
CpTestModeConfig cp_get_test_mode_from_config(TavroContext *context);
/* The printer mode became cloud printing: with test mode on, makes the
 * context's test record and starts its thread (once per context). */
void cp_test_mode_start(TavroContext *context);
/* Subtype 121: the guest's test printer exists. */
void cp_test_mode_printer_created(TavroContext *context);
/* A job on the test printer finished: counted, and the connection is
 * stopped when the count reaches "times_to_reconnect". */
void cp_test_mode_job_finished(TavroContext *context);
/* Stops and joins the context's test thread, if any. */
void cp_test_mode_stop(TavroContext *context);
/* Tests: the jobs the test thread started and that finished. */
int cp_test_mode_jobs(TavroContext *context, bool finished);
