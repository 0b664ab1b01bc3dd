/* Synthetic cameras for the registry: GstDevice objects with the class,
 * caps and udev-like properties a Video4Linux2 provider reports, fed to
 * the device monitor through its provider seam. Not thread-safe: tests add
 * cameras before the registry reads them. */
#pragma once

#include <gst/gst.h>

#include <vector>

namespace tavro::test {

class FakeCameras {
public:
    FakeCameras() = default;
    ~FakeCameras();
    FakeCameras(const FakeCameras &) = delete;
    FakeCameras &operator=(const FakeCameras &) = delete;

    /* vid/pid as hexadecimal texts (NULL leaves the property out). */
    void add(const char *name, const char *vid, const char *pid, const char *path, const char *caps,
             const char *klass = "Video/Source");
    void clear();
    static void install(FakeCameras *cams);
    static void uninstall();

private:
    static GList *provide(gpointer data);
    std::vector<GstDevice *> devices_;
};

} // namespace tavro::test
