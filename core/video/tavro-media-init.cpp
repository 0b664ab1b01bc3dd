/*
 * Initialises GStreamer and checks a fixed table of plugin names against its registry, first as
 * plugins and then as elements of the same name. A name found neither way is logged and counted,
 * but start-up goes on.
 */
#include "tavro-media-init.h"

#include <gst/gst.h>

#include <array>
#include <string_view>

namespace {

/* The plugins every pipeline of the process may use, in registration order. */
constexpr std::array<const char *, 29> kPlugins = {
    "coreelements", "app",          "playback",     "deinterlace",   "typefindfunctions", "isomp4",
    "ximagesink",   "autodetect",   "autoconvert",  "videomixer",    "videofilter",       "videoconvert",
    "videoscale",   "videorate",    "videoparsersbad", "video4linux2", "audiorate",       "audiomixer",
    "audioresample", "audioconvert", "pulseaudio",  "volume",        "alsa",              "openh264",
    "jpeg",         "de265",        "opus",         "vaapi",         "libav",
};

/* Since GStreamer 1.22 "videoconvert" and "videoscale" live in the plugin
 * "videoconvertscale"; their elements keep their names. */
bool provided_as_element(const char *name)
{
    // The lookup returns a reference of its own, dropped below because only the existence matters.
    GstPluginFeature *feature = gst_registry_lookup_feature(gst_registry_get(), name);
    if (feature == NULL)
        return false;
    gst_object_unref(feature);
    return true;
}

} // namespace

size_t tavro_gst_find_plugins(const char *const *names, size_t count)
{
    size_t missing = 0;
    GstRegistry *registry = gst_registry_get();
    for (size_t i = 0; i < count; i++) {
        GstPlugin *plugin = gst_registry_find_plugin(registry, names[i]);
        if (plugin != NULL) {
            gst_object_unref(plugin);
            continue;
        }
        // With "videoconvert" merged into another plugin, the plugin lookup fails but the element
        // of that name is found, so it is not counted as missing.
        if (provided_as_element(names[i]))
            continue;
        g_warning("[tavro] gstreamer plugin %s not found", names[i]);
        missing++;
    }
    return missing;
}

char *tavro_gst_version_text(void)
{
    // Both branches return newly allocated text, so the caller can g_free either one.
    return gst_is_initialized() ? gst_version_string() : g_strdup("(not loaded)");
}

void tavro_platform_gst_init(void)
{
    gst_init(NULL, NULL);
    tavro_gst_find_plugins(kPlugins.data(), kPlugins.size());
}
