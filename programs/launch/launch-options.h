/* Command line of launch: -i/--icon-path, -r/--region, -v/--version. */
#pragma once

#include <string>

struct LaunchOptions {
    bool has_icon_path = false;
    std::string icon_path;
    std::string product_name = "Pellan云桌面";
    std::string version = "v1.24";
};

/* Parses argv with getopt_long (option string "i:r:v:"). False for an
 * unknown option or a missing argument. */
bool launch_parse_options(int argc, char **argv, LaunchOptions *options);
