/* Pieces of the platform layer shared between its files, and the parsers
 * that tests drive with fixture texts. */
#pragma once

#include <string>
#include <vector>

#include "tavro-platform-linux.h"

/* ---- Platform context ----
 * The platform threads use the stored context only between acquire and
 * release; uninit waits for a running delivery, so a released context is
 * never touched afterwards. Acquire may nest on one thread. */
TavroContext *tavro_platform_context_acquire(void);
void tavro_platform_context_release(void);
/* Acquires like tavro_platform_context_acquire and returns the context
 * that keys of the hook go to. */
TavroContext *tavro_platform_key_context_acquire(void);
void tavro_platform_set_key_context(TavroContext *context);
/* Drops every acquire the calling thread still holds (a thread that ends
 * on a lost X connection). */
void tavro_platform_context_release_all(void);

/* ---- Memory ---- */
/* kB of "MemAvailable:", 0 when absent. */
guint64 tavro_platform_parse_meminfo(const char *text);

/* ---- Commands ---- */
struct TavroCommandResult {
    bool ran = false;     /* started and exited normally */
    int status = -1;      /* exit status */
    std::string out;      /* standard output */
};
/* How long a system command may take before it is stopped and counts as
 * failed. */
constexpr int TAVRO_COMMAND_TIME_LIMIT_MS = 10000;
/* Runs argv (looked up on PATH) without a shell; extra_env entries
 * "NAME=value" are added to a copy of the environment. */
TavroCommandResult tavro_platform_run(const std::vector<std::string> &argv,
                                      const std::vector<std::string> &extra_env = {},
                                      int time_limit_ms = TAVRO_COMMAND_TIME_LIMIT_MS);

/* ---- Parsers of command output ---- */
/* Gateway ("a.b.c.d") of the first plain gateway route of iface in a
 * /proc/net/route text, or "" when none. */
std::string tavro_platform_route_gateway(const std::string &route_text, const std::string &iface);
/* Adds the modes of an xrandr text to the ordered list. */
void tavro_platform_parse_xrandr(const std::string &text, std::vector<TavroResolution> &list);
/* Object paths of the deepin "Monitors" answer. */
std::vector<std::string> tavro_platform_parse_deepin_monitors(const std::string &text);
/* Modes of one deepin "Modes" answer, duplicates of width and height dropped. */
std::vector<std::pair<int, int>> tavro_platform_parse_deepin_modes(const std::string &text);
/* Inserts keeping width, then height ascending; an equal entry goes first. */
void tavro_platform_insert_resolution(std::vector<TavroResolution> &list, int width, int height,
                                      int display_id);
/* Field 2 of "a：b" (full-width colon), as awk -F '：' prints it. */
std::string tavro_platform_lpstat_default_name(const std::string &lpstat_d);
/* Second blank-separated field of every line, as awk '{print $2}'. */
std::vector<std::string> tavro_platform_lpstat_names(const std::string &lpstat_p);
int tavro_platform_vprinter_supported_at(TavroContext *context, const char *enable_path);
/* Collects into record; the walk does not follow directory symlinks. */
void tavro_drag_files_collect(TavroDragFiles *record, const char *const *paths, int count);

/* ---- Raw mouse ---- */
/* Fills the record of one raw event; false when the event gives no record. */
bool tavro_linux_raw_mouse_record(int evtype, int detail, const unsigned char *mask,
                                  int mask_len, const double *raw_values,
                                  TavroRawMouseInput *record);

/* ---- Thread bodies on a named display (NULL: the default display) ----
 * Each returns when its waker is stopped, when the display cannot be used
 * or when the connection to it is lost. */
class TavroPlatformWaker;
void tavro_linux_keyboard_hook_run(const char *display_name, TavroPlatformWaker &waker);
void tavro_linux_mouse_run(const char *display_name, TavroPlatformWaker &waker);
void tavro_linux_clipboard_run(const char *display_name, TavroPlatformWaker &waker);
/* Test probes: the hook holds its grab; how many raw-mouse readers have
 * selected their events and how many clipboard monitors wait for owner
 * changes; the raw-mouse thread is past its start-up checks. */
bool tavro_linux_key_hook_enabled(void);
bool tavro_linux_key_hook_grabbed(void);
int tavro_linux_raw_mouse_listening(void);
bool tavro_linux_raw_mouse_checked(void);
int tavro_linux_clipboard_listening(void);
