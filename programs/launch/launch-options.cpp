/*
 * Fills the options from the command line, with long and short spellings arriving as the same
 * letter. Options not given keep their defaults, and a repeated one keeps its last value.
 */
#include "launch-options.h"

#include <getopt.h>

static const struct option longopts[] = {
    {"icon-path", required_argument, nullptr, 'i'},
    {"region", required_argument, nullptr, 'r'},
    {"version", required_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

bool launch_parse_options(int argc, char **argv, LaunchOptions *options)
{
    optind = 0; /* full re-initialisation, so the parser can run again */
    int c;
    while ((c = getopt_long(argc, argv, "i:r:v:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'i':
            options->has_icon_path = true;
            options->icon_path = optarg;
            break;
        case 'r':
            options->product_name = optarg;
            break;
        case 'v':
            options->version = optarg;
            break;
        default:
            // Values stored before the bad option remain in options.
            return false;
        }
    }
    // Leftover words that are not options do not fail the parse.
    return true;
}
