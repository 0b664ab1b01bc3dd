/* The splash window of launch. */
#pragma once

#include "launch-options.h"

#include <gtk/gtk.h>

#define LAUNCH_WIDTH 520
#define LAUNCH_HEIGHT 315
#define LAUNCH_ICON_SIZE 50
#define LAUNCH_LIFETIME_MS 10000

/* Picture from compiled-in PNG data, through an incremental loader; nullptr
 * when the data cannot be read. */
GdkPixbuf *launch_pixbuf_from_png(const unsigned char *data, unsigned int size);

/* The icon: the file of icon_path when it can be read, else the built-in
 * one, scaled to 50 x 50. */
GdkPixbuf *launch_icon_pixbuf(const LaunchOptions &options);

/* Builds the borderless popup window, centred, with every widget shown. */
GtkWidget *launch_window_new(const LaunchOptions &options);
