/* Test fixture: captures every text handed to the event sink and every
 * log line, in order. */
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavro-context.h"

class CaptureSinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<std::string> texts();
    std::vector<std::string> logs();
    bool logged(const std::string &line);
    std::string context_text(TavroContext *context);
    /* Replaces "CTX" in a template by the context's pointer text. */
    std::string with_context(std::string text, TavroContext *context);
};
