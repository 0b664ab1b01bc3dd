/* An Xvfb of the test's own on a free display (picked by Xvfb itself with
 * -displayfd); stopped by the destructor. */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class TestXvfb {
public:
    /* extra: further server arguments, such as "-extension", "XFIXES". */
    explicit TestXvfb(const std::vector<std::string> &extra = {});
    ~TestXvfb();
    bool running() const { return pid_ > 0; }
    const std::string &display() const { return display_; }
    /* Stops the server now (SIGTERM, then SIGKILL) and waits for it. */
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
};

/* Runs a program with DISPLAY set and waits (10 s at most); exit status or
 * -1. */
int run_x_program(const std::string &display, const std::vector<std::string> &argv);
/* Starts a program with DISPLAY set and returns its pid (-1 on failure). */
pid_t start_x_program(const std::string &display, const std::vector<std::string> &argv);
/* SIGTERM, then SIGKILL after a second; reaps the child. */
void stop_program(pid_t pid);
/* Polls condition every 10 ms for up to timeout_ms. */
template <typename Condition> bool wait_until(Condition condition, int timeout_ms = 5000);

#include <glib.h>
#include "test-time.h"
template <typename Condition> bool wait_until(Condition condition, int timeout_ms)
{
    const int bound = tavro::test::failure_bound_ms(timeout_ms);
    for (int waited = 0; waited < bound; waited += 10) {
        if (condition())
            return true;
        g_usleep(10 * 1000);
    }
    return condition();
}
