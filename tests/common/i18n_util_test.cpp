/*
 * Checks text translation, small formatting helpers, scan codes and cursor conversion against
 * literal expected values. The chosen language is shared state: lookups take only the text, so the
 * first test must run before anything else in the process selects a language. The cursor tests go
 * through a helper that turns pixels into rows of characters, so a failed comparison shows the
 * shape.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tavro-i18n.h"
#include "tavro-util.h"

namespace {

TEST(I18n, LanguagesAndUnknownTexts)
{
    const char *row5 = "文件复制异常";
    const char *row7 = "文件传输异常";
    /* English until a language is chosen. */
    EXPECT_STREQ(i18n_tr(row7), "File transfer exception");
    EXPECT_NE(i18n_set_lang("zh"), nullptr);
    EXPECT_STREQ(i18n_tr(row5), "文件复制异常");
    i18n_select_lang("en");
    EXPECT_STREQ(i18n_tr(row7), "File transfer exception");
    EXPECT_STREQ(i18n_tr("文件已超200MB，请使用Ctrl+C/V快捷方式"),
                 "The file is over 200MB, please use Ctrl+C/V shortcut");
    i18n_select_lang("fr");
    EXPECT_STREQ(i18n_tr(row7), row7);
    const char *other = "not in the table";
    for (const char *lang : {"zh", "en", "fr"}) {
        i18n_select_lang(lang);
        // This compares pointers, not characters: an unknown text must come back as the very
        // pointer passed in.
        EXPECT_EQ(i18n_tr(other), other);
    }
}

TEST(I18n, LookupsDuringLanguageChangesStayValid)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            const char *t = i18n_tr("文件复制已取消");
            // Either language is right at this moment; only a third value counts as bad.
            if (strcmp(t, "File copy has been canceled") != 0 && strcmp(t, "文件复制已取消") != 0) {
                bad++;
            }
        }
    });
    for (int i = 0; i < 200; i++) {
        // The last round, i = 199, leaves English selected.
        i18n_select_lang(i % 2 ? "en" : "zh");
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

TEST(Util, UuidAndBoolTexts)
{
    uint8_t uuid[16];
    for (int i = 0; i < 16; i++) {
        // Gives 0x00, 0x11 up to 0xff, so two swapped bytes would show in the text.
        uuid[i] = uint8_t(i * 0x11);
    }
    char *text = tavro_uuid_to_string(uuid);
    EXPECT_STREQ(text, "00112233-4455-6677-8899-aabbccddeeff");
    g_free(text);
    EXPECT_STREQ(tavro_bool_to_string(0), "no");
    EXPECT_STREQ(tavro_bool_to_string(-3), "yes");
}

TEST(Util, ScanCodes)
{
    struct {
        unsigned code;
        int release;
        uint16_t wire;
    } cases[] = {
        {0x1E, 0, 0x001E},  {0x1E, 1, 0x009E},  {0x11C, 0, 0x1CE0},
        {0x11C, 1, 0x9CE0}, {0x145, 0, 0x45E0}, {0x21D, 0, 0x1DE1},
    };
    // Release adds 0x80 to the code byte: 0x1E becomes 0x9E, and 0x11C, sent as 0x1CE0 with the
    // prefix in the low byte, becomes 0x9CE0.
    for (const auto &c : cases) {
        EXPECT_EQ(tavro_make_scancode(c.code, c.release), c.wire) << std::hex << c.code;
    }
}

/* Pixels of a converted cursor as a picture: ' ' transparent, 'W' white, 'B' black. */
std::vector<std::string> cursor_picture(int w, int h, const std::vector<uint8_t> &and_mask,
                                        const std::vector<uint8_t> &xor_mask)
{
    // The 0xAA fill makes a pixel that was never written show up as 'B', since its alpha is not 0
    // and its red is not 255.
    std::vector<uint8_t> out(size_t(w) * h * 4, 0xAA);
    tavro_cursor_mono_to_rgba(w, h, and_mask.data(), xor_mask.data(), out.data());
    std::vector<std::string> rows;
    for (int y = 0; y < h; y++) {
        std::string row;
        for (int x = 0; x < w; x++) {
            const uint8_t *p = &out[(size_t(y) * w + x) * 4];
            EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
            row += p[3] == 0 ? ' ' : (p[0] == 255 ? 'W' : 'B');
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(Util, MonoCursorOutline)
{
    /* 5x5, AND all ones, XOR draws a vertical line in column 2. */
    std::vector<uint8_t> and_mask(5, 0xFF), xor_mask(5, 0x20);
    // 0x20 is 00100000, so with the top bit leftmost it sets column 2.
    EXPECT_EQ(cursor_picture(5, 5, and_mask, xor_mask),
              (std::vector<std::string>{"  W  ", " BWB ", " BWB ", " BWB ", "  W  "}));
    /* Any AND byte other than 0xFF: no outline; AND 0 and XOR 0 is black. */
    and_mask[0] = 0x7F;
    // 0x7F clears only the top bit of row 0, which gives the single black pixel at the left.
    EXPECT_EQ(cursor_picture(5, 5, and_mask, xor_mask),
              (std::vector<std::string>{"B W  ", "  W  ", "  W  ", "  W  ", "  W  "}));
}

} // namespace
