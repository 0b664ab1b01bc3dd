/*
 * Builds the splash window in layers: an overlay holds the background picture, and a fixed
 * container above it places the icon and labels at pixel positions. Pictures travel as owned
 * references: the pixbuf functions return one, and image_from_pixbuf gives it up once the widget
 * holds its own. A picture that cannot be loaded leaves an empty image, so the window still
 * appears. GTK must be initialised before the window is built.
 */
#include "launch-window.h"

#include "launch-images.h"
#include "launch-markup.h"

GdkPixbuf *launch_pixbuf_from_png(const unsigned char *data, unsigned int size)
{
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
    gboolean ok = gdk_pixbuf_loader_write(loader, data, size, nullptr);
    // The close stands first in the expression so that it runs even after a failed write; a loader
    // must be closed before its last reference goes.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf *pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf, so a reference of our own is needed before the loader is
    // released.
    if (pixbuf)
        g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

GdkPixbuf *launch_icon_pixbuf(const LaunchOptions &options)
{
    GdkPixbuf *icon = nullptr;
    if (options.has_icon_path)
        icon = gdk_pixbuf_new_from_file(options.icon_path.c_str(), nullptr);
    if (!icon)
        icon = launch_pixbuf_from_png(img_icon_png, img_icon_png_len);
    if (!icon)
        return nullptr;
    // Proportions are not kept: a 100 x 50 icon is squeezed to 50 x 50. The result is a new
    // pixbuf, so the source is released here.
    GdkPixbuf *scaled = gdk_pixbuf_scale_simple(icon, LAUNCH_ICON_SIZE, LAUNCH_ICON_SIZE, GDK_INTERP_HYPER);
    g_object_unref(icon);
    return scaled;
}

static GtkWidget *markup_label(const std::string &markup)
{
    GtkWidget *label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    return label;
}

static GtkWidget *image_from_pixbuf(GdkPixbuf *pixbuf)
{
    GtkWidget *image = pixbuf ? gtk_image_new_from_pixbuf(pixbuf) : gtk_image_new();
    if (pixbuf)
        g_object_unref(pixbuf);
    return image;
}

GtkWidget *launch_window_new(const LaunchOptions &options)
{
    GtkWidget *window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_set_size_request(window, LAUNCH_WIDTH, LAUNCH_HEIGHT);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);

    GtkWidget *overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    // A plain add makes the background the overlay's main child; layers added as overlays are
    // drawn above it.
    gtk_container_add(GTK_CONTAINER(overlay),
                      image_from_pixbuf(launch_pixbuf_from_png(img_bg_png, img_bg_png_len)));
    GtkWidget *fixed = gtk_fixed_new();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), fixed);

    gtk_fixed_put(GTK_FIXED(fixed), image_from_pixbuf(launch_icon_pixbuf(options)), 44, 60);

    GtkWidget *welcome = markup_label(launch_welcome_markup());
    gtk_fixed_put(GTK_FIXED(fixed), welcome, 40, 120);
    GtkWidget *title = markup_label(launch_title_markup(options.product_name));
    gtk_fixed_put(GTK_FIXED(fixed), title, 40, 180);

    GtkWidget *bottom_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(bottom_box, 500, -1);
    GtkWidget *init_text = markup_label(launch_init_text_markup());
    GtkWidget *version_text = markup_label(launch_version_text_markup(options.product_name, options.version));
    gtk_widget_set_margin_end(version_text, 15);
    // The version label takes the width left over in the row and sits at its end. The row starts
    // at 20 and is 500 wide, so it ends at the window's edge, 520, and the margin of 15 stops the
    // text at 505.
    gtk_widget_set_hexpand(version_text, TRUE);
    gtk_widget_set_halign(version_text, GTK_ALIGN_END);
    gtk_container_add(GTK_CONTAINER(bottom_box), init_text);
    gtk_container_add(GTK_CONTAINER(bottom_box), version_text);
    gtk_fixed_put(GTK_FIXED(fixed), bottom_box, 20, 290);

    gtk_widget_show_all(window);
    return window;
}
