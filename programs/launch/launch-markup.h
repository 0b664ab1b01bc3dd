/* Pango markup of the splash screen's labels. */
#pragma once

#include <string>

/* Font families of every label. */
#define LAUNCH_FONT_FAMILY "\"PingFang SC\",Arial,\"WenQuanYi Micro Hei\",sans-serif"

struct LaunchSpan {
    const char *font_desc;
    const char *foreground; /* nullptr: none */
    const char *weight;     /* nullptr: none */
};

/* One span with the attributes in the order font_desc, font_family,
 * foreground, weight; text is escaped, so any text shows as written. */
std::string launch_span(const LaunchSpan &span, const std::string &text);

std::string launch_welcome_markup();
std::string launch_title_markup(const std::string &product_name);
std::string launch_init_text_markup();
std::string launch_version_text_markup(const std::string &product_name, const std::string &version);
