#include "fake-camera-device.h"

#include "tavro-video-device.h"

namespace {

struct FakeDevice {
    GstDevice parent;
};
struct FakeDeviceClass {
    GstDeviceClass parent;
};

GType fake_device_get_type();
G_DEFINE_TYPE(FakeDevice, fake_device, GST_TYPE_DEVICE)
void fake_device_init(FakeDevice *) {}
void fake_device_class_init(FakeDeviceClass *) {}

} // namespace

namespace tavro::test {

FakeCameras::~FakeCameras()
{
    clear();
}

void FakeCameras::add(const char *name, const char *vid, const char *pid, const char *path, const char *caps,
                      const char *klass)
{
    if (!gst_is_initialized())
        gst_init(NULL, NULL);
    GstStructure *props = gst_structure_new_empty("v4l2deviceprovider");
    if (vid)
        gst_structure_set(props, "device.vendor.id", G_TYPE_STRING, vid, NULL);
    if (pid)
        gst_structure_set(props, "device.product.id", G_TYPE_STRING, pid, NULL);
    if (path)
        gst_structure_set(props, "device.path", G_TYPE_STRING, path, NULL);
    GstCaps *c = gst_caps_from_string(caps);
    auto *dev = static_cast<GstDevice *>(g_object_new(fake_device_get_type(), "display-name", name, "caps", c,
                                                      "device-class", klass, "properties", props, NULL));
    gst_object_ref_sink(dev);
    gst_caps_unref(c);
    gst_structure_free(props);
    devices_.push_back(dev);
}

void FakeCameras::clear()
{
    for (GstDevice *d : devices_)
        gst_object_unref(d);
    devices_.clear();
}

GList *FakeCameras::provide(gpointer data)
{
    auto *self = static_cast<FakeCameras *>(data);
    GList *list = NULL;
    for (GstDevice *d : self->devices_)
        list = g_list_append(list, gst_object_ref(d));
    return list;
}

void FakeCameras::install(FakeCameras *cams)
{
    tavro_device_monitor_set_provider(provide, cams);
}

void FakeCameras::uninstall()
{
    tavro_device_monitor_set_provider(NULL, NULL);
}

} // namespace tavro::test
