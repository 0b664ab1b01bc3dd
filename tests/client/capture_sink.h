/* Test fixture: captures every text handed to the event sink and every
 * log line, in order. */
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavro-context.h"

/* Polls pred until it holds or the time-out passes. */
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

class CaptureSinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<std::string> texts();
    std::vector<std::string> logs();
    bool logged(const std::string &line);
    /* Whether a sent text contains the fragment. */
    bool was_sent(const std::string &fragment);
    std::string context_text(TavroContext *context);
    /* Replaces "CTX" in a template by the context's pointer text. */
    std::string with_context(std::string text, TavroContext *context);
};
