/*
 * Turns plain text into Pango markup for the splash labels. Each label function only picks a style
 * and a text; launch_span does the repairing, escaping and wrapping, so callers must not escape
 * beforehand.
 */
#include "launch-markup.h"

#include <glib.h>

std::string launch_span(const LaunchSpan &span, const std::string &text)
{
    /* Texts from the command line need not be UTF-8. */
    g_autofree char *valid = g_utf8_make_valid(text.c_str(), (gssize)text.size());
    // Escaping comes after the UTF-8 repair because it expects valid text; a product named A&B
    // then shows its ampersand instead of breaking the markup.
    g_autofree char *escaped = g_markup_escape_text(valid, -1);
    // Attribute values stand in single quotes because the font family list contains double quotes.
    std::string out = "<span font_desc='";
    out += span.font_desc;
    out += "' font_family='" LAUNCH_FONT_FAMILY "'";
    if (span.foreground)
        out += std::string(" foreground='") + span.foreground + "'";
    if (span.weight)
        out += std::string(" weight='") + span.weight + "'";
    out += ">";
    out += escaped;
    out += "</span>";
    return out;
}

static const LaunchSpan small_black = {"normal 8", "black", "light"};

std::string launch_welcome_markup()
{
    return launch_span({"normal 26", nullptr, "500"}, "欢迎使用");
}

std::string launch_title_markup(const std::string &product_name)
{
    return launch_span({"normal 13", nullptr, nullptr}, product_name);
}

std::string launch_init_text_markup()
{
    return launch_span(small_black, "正在初始化...");
}

std::string launch_version_text_markup(const std::string &product_name, const std::string &version)
{
    return launch_span(small_black, product_name + " " + version);
}
