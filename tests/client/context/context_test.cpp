/*
 * Checks how a context is turned into text and found again from that text. The registry list
 * decides: a text resolves while its context is listed and stops resolving once it is removed,
 * even if the object still lives. Registry length is compared with a starting value, so contexts
 * left by other tests do not matter.
 */
#include "capture_sink.h"

using ContextTest = CaptureSinkTest;

TEST_F(ContextTest, NullIsNotValidAndNotLogged)
{
    EXPECT_FALSE(tavro_context_valid(nullptr));
    for (const std::string &line : logs())
        EXPECT_EQ(line.find("tavro_context_valid"), std::string::npos) << line;
}

TEST_F(ContextTest, PointerTextResolvesOnlyWhileListed)
{
    guint before = tavro_context_registry_length();
    TavroContext *first = tavro_new();
    TavroContext *second = tavro_new();
    EXPECT_NE(first, second);
    EXPECT_EQ(tavro_context_registry_length(), before + 2);

    std::string first_text = context_text(first);
    std::string second_text = context_text(second);
    EXPECT_EQ(first_text.rfind("0x", 0), 0u);
    EXPECT_EQ(tavro_context_from_string(first_text.c_str()), first);
    EXPECT_EQ(tavro_context_from_string(second_text.c_str()), second);
    EXPECT_TRUE(logged("[tavro] tavro_new context = " + first_text));

    // The extra reference keeps the object alive after its removal, so the failed lookup below
    // comes from the list and not from freed memory.
    g_object_ref(first);
    EXPECT_TRUE(tavro_context_registry_remove(first));
    EXPECT_FALSE(tavro_context_registry_remove(first));
    EXPECT_EQ(tavro_context_from_string(first_text.c_str()), nullptr);
    // Of the two contexts added only the second is still listed, hence before + 1.
    EXPECT_TRUE(logged("[tavro] tavro_context_valid check failed, context = " + first_text +
                       ", list length = " + std::to_string(before + 1)));
    EXPECT_EQ(tavro_context_from_string(second_text.c_str()), second);
    g_object_unref(first);
    EXPECT_TRUE(tavro_context_registry_remove(second));
}

TEST_F(ContextTest, TextsThatNameNoContext)
{
    // Covers text without a number, a number too wide for a pointer, a negative one and a prefix
    // without digits.
    const char *cases[] = {"", "garbage", "0x1", "0xffffffffffffffffffffffff", "-1",
                           "(nil)", "0x"};
    for (const char *text : cases)
        EXPECT_EQ(tavro_context_from_string(text), nullptr) << text;
    EXPECT_EQ(tavro_context_from_string(nullptr), nullptr);
}
