/*
 * Checks the launcher's option parsing and the Pango markup it builds. The option tests pass short
 * argument lists through a helper that shapes them like main's argv, then read the filled
 * LaunchOptions. The markup tests compare whole strings, so the order of attributes and the
 * quoting count too.
 */
#include "launch-markup.h"
#include "launch-options.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Takes args by value, so adding the program name leaves the caller's list alone. The count leaves
// out the closing null pointer, as main's argc does. Repeated calls in one process must each start
// parsing afresh.
bool parse(std::vector<const char *> args, LaunchOptions *options)
{
    args.insert(args.begin(), "launch");
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    return launch_parse_options((int)args.size(), argv.data(), options);
}

TEST(LaunchOptions, DefaultsAndEveryForm)
{
    LaunchOptions none;
    ASSERT_TRUE(parse({}, &none));
    EXPECT_FALSE(none.has_icon_path);
    EXPECT_EQ(none.product_name, "Pellan云桌面");
    EXPECT_EQ(none.version, "v1.24");

    LaunchOptions shortForm;
    // The region option, short or long, fills product_name.
    ASSERT_TRUE(parse({"-i", "/x.png", "-r", "Name", "-v", "v2"}, &shortForm));
    EXPECT_TRUE(shortForm.has_icon_path);
    EXPECT_EQ(shortForm.icon_path, "/x.png");
    EXPECT_EQ(shortForm.product_name, "Name");
    EXPECT_EQ(shortForm.version, "v2");

    LaunchOptions longForm;
    // Long options take their value after an equals sign or as the next argument.
    ASSERT_TRUE(parse({"--icon-path=/y.png", "--region", "R", "--version=v3"}, &longForm));
    EXPECT_EQ(longForm.icon_path, "/y.png");
    EXPECT_EQ(longForm.product_name, "R");
    EXPECT_EQ(longForm.version, "v3");
}

TEST(LaunchOptions, UnknownOptionOrMissingArgumentFails)
{
    // The first two lack their argument; the last two are unknown.
    for (auto args : std::vector<std::vector<const char *>>{{"-r"}, {"--version"}, {"-x"}, {"--bogus"}}) {
        LaunchOptions options;
        EXPECT_FALSE(parse(args, &options)) << args[0];
    }
}

TEST(LaunchMarkup, AttributesInOrderAndTextEscaped)
{
    EXPECT_EQ(launch_welcome_markup(),
              "<span font_desc='normal 26' font_family='\"PingFang SC\",Arial,\"WenQuanYi Micro Hei\","
              "sans-serif' weight='500'>欢迎使用</span>");
    // The font list uses double quotes inside single-quoted attributes, so an apostrophe in the
    // text is escaped as well.
    EXPECT_EQ(launch_title_markup("A<b>&'"),
              "<span font_desc='normal 13' font_family='\"PingFang SC\",Arial,\"WenQuanYi Micro Hei\","
              "sans-serif'>A&lt;b&gt;&amp;&apos;</span>");
    EXPECT_EQ(launch_init_text_markup(),
              "<span font_desc='normal 8' font_family='\"PingFang SC\",Arial,\"WenQuanYi Micro Hei\","
              "sans-serif' foreground='black' weight='light'>正在初始化...</span>");
    EXPECT_EQ(launch_version_text_markup("P", "v1"),
              "<span font_desc='normal 8' font_family='\"PingFang SC\",Arial,\"WenQuanYi Micro Hei\","
              "sans-serif' foreground='black' weight='light'>P v1</span>");
    /* Bytes that are not UTF-8 cannot break the markup. */
    std::string markup = launch_title_markup("\xff\xfeX");
    // The length -1 makes the check run up to the terminating zero byte.
    EXPECT_TRUE(g_utf8_validate(markup.c_str(), -1, nullptr));
}

} // namespace
