/* Scripted USB devices for the device layer: descriptors built from plain
 * tables, transfers completed through a fake context, and three devices:
 * a bulk-only mass-storage stick serving an in-memory disk image, an HID
 * mouse with an interrupt endpoint and an isochronous camera.
 *
 * Threads: completions are queued by any thread and run inside
 * FakeUsbContext::handle_events_timeout on its caller's thread; a device is
 * driven by one test thread plus that event thread (guarded by its lock). */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro-usb-device-layer.h"

class FakeUsbContext final : public UsbContext {
public:
    int handle_events_timeout(int timeout_us) override;
    void set_debug(int) override {}
    /* Queues a finished transfer; its callback runs in handle_events. */
    void complete(UsbTransfer *t);
    /* Runs every queued completion without waiting; returns how many. */
    int run_pending();
    /* Makes a waiting handle_events_timeout return at once. */
    void wake();

private:
    std::mutex lock_;
    std::condition_variable cond_;
    std::deque<UsbTransfer *> done_;
    bool woken_ = false; /* lock_ */
};

struct FakeEndpoint {
    uint8_t address;
    uint8_t attributes; /* transfer type in the low two bits */
    uint16_t max_packet;
    uint8_t interval;
    std::string extra;
};

struct FakeAltSetting {
    uint8_t number;
    uint8_t alt;
    uint8_t cls, subclass, protocol;
    std::vector<FakeEndpoint> endpoints;
    std::string extra;
};

struct FakeConfig {
    uint8_t value;
    std::vector<std::vector<FakeAltSetting>> interfaces; /* per interface, its settings */
};

class FakeUsbDevice : public UsbDeviceHandle {
public:
    FakeUsbDevice(FakeUsbContext *ctx, uint16_t vid, uint16_t pid, std::vector<FakeConfig> configs);

    /* Test controls and observations (guarded by lock). */
    std::mutex lock;
    libusb_device_descriptor desc{};
    int speed = LIBUSB_SPEED_HIGH;
    int active_config = 0; /* index + 1 of the active configuration, 0 none */
    int reset_result = 0;
    int claim_result = 0;
    int resets = 0;
    int claims = 0;
    int releases = 0;
    int set_configs = 0;
    int attaches = 0;
    int clear_halts = 0;
    std::map<int, int> alt_of;  /* interface number -> alternate setting */
    std::vector<std::string> control_setups; /* setups that reached the device */
    bool closed = false;
    bool *closed_flag = nullptr; /* set when the handle is destroyed */

    ~FakeUsbDevice() override;

    int get_device_descriptor(libusb_device_descriptor *d) override;
    int get_active_config_descriptor(UsbConfigPtr *config) override;
    int get_config_descriptor(uint8_t index, UsbConfigPtr *config) override;
    int get_speed() override { return speed; }
    int bus = 1;
    int address = 4;
    int port = 2; /* the hub port it is plugged into */
    int get_bus_number() override { return bus; }
    int get_device_address() override { return address; }
    int get_port_number() override { return port; }
    int set_auto_detach_kernel_driver(bool) override { return 0; }
    int claim_interface(int) override;
    int release_interface(int) override;
    int attach_kernel_driver(int) override;
    int reset_device() override;
    int set_configuration(int configuration) override;
    int set_interface_alt_setting(int interface, int alt) override;
    int clear_halt(uint8_t) override;
    int alloc_streams(uint32_t num_streams, uint8_t *, int) override { return static_cast<int>(num_streams); }
    int free_streams(uint8_t *, int) override { return 0; }
    int bulk_transfer(uint8_t endpoint, uint8_t *data, int length, int *transferred, unsigned timeout_ms) override;
    int control_transfer(uint8_t requesttype, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                         uint16_t length, unsigned timeout_ms) override;
    int submit_transfer(UsbTransfer *t) override;
    int cancel_transfer(UsbTransfer *t) override;

    /* Completes the oldest pending IN transfer of an endpoint with data
     * (iso: one packet of each slot); false when none is pending. */
    bool feed_in(uint8_t endpoint, const std::string &data);
    int pending_on(uint8_t endpoint);
    /* OUT transfers the device took, in order. */
    std::vector<std::string> out_data;
    int submitted_out_iso = 0;

protected:
    /* Handles an OUT bulk payload / produces IN bulk data; returns a libusb
     * error or 0. Called with lock held. */
    virtual int bulk_out(uint8_t endpoint, const uint8_t *data, int length);
    virtual int bulk_in(uint8_t endpoint, uint8_t *data, int length, int *transferred);
    /* Answers a control IN request / takes a control OUT request; returns
     * the length done, or below 0 for a stall. */
    virtual int control_in(const uint8_t *setup, uint8_t *data, int length);
    virtual int control_out(const uint8_t *setup, const uint8_t *data, int length);

    FakeUsbContext *ctx_;
    std::vector<FakeConfig> configs_;
    std::vector<UsbTransfer *> pending_;
    /* Serves waiting bulk IN transfers once data is there (lock held). */
    void serve_pending_bulk();

private:
    UsbConfigPtr build(int index);
};

/* Bulk-only mass storage (bulk OUT 0x02, bulk IN 0x81) over a disk image
 * of 512-byte blocks. */
class FakeMassStorage final : public FakeUsbDevice {
public:
    FakeMassStorage(FakeUsbContext *ctx, uint16_t vid, uint16_t pid, std::vector<uint8_t> image);
    std::vector<uint8_t> image;
    int commands = 0;
    bool hang = false; /* synchronous transfers time out */
    /* READ CAPACITY answers: from the image unless last_lba >= 0; READ
     * CAPACITY (16) is refused unless capacity16 is set. */
    int64_t last_lba = -1;
    uint32_t block_size = 512;
    bool capacity16 = false;
    uint64_t last_lba16 = 0;
    uint8_t max_lun = 0;
    bool inquiry_fails = false; /* INQUIRY ends with status 1; sense follows */
    int status_stalls = 0;      /* status reads answered with a stall */
    /* Ways a command goes wrong on the bulk IN side. A stall halts the
     * endpoint until the halt is cleared; a time-out leaves what the device
     * still had to send queued, as a real device goes on sending. */
    int command_timeouts = 0; /* command blocks taken whole whose transfer still times out */
    int cut_data_after = -1;  /* the next data read stops after this many bytes with a time-out */
    int status_timeouts = 0;  /* status reads that time out */
    int data_stalls = 0;      /* data phases the device ends with a stall (its status then says failed) */
    bool in_halted = false;
    /* Bulk-Only Mass Storage Resets taken: each drops what the device had
     * still to send. */
    int bot_resets = 0;
    std::vector<std::string> cbws; /* command block wrappers, in order */

    int clear_halt(uint8_t endpoint) override;
    int bulk_transfer(uint8_t endpoint, uint8_t *data, int length, int *transferred, unsigned timeout_ms) override;

protected:
    int bulk_out(uint8_t endpoint, const uint8_t *data, int length) override;
    int bulk_in(uint8_t endpoint, uint8_t *data, int length, int *transferred) override;
    int control_in(const uint8_t *setup, uint8_t *data, int length) override;
    int control_out(const uint8_t *setup, const uint8_t *data, int length) override;

private:
    std::deque<std::string> replies_;
};

/* HID mouse: interrupt IN 0x81 (4 bytes, interval 0 to exercise the
 * announced-interval rule) and an interrupt OUT 0x01 of 8 bytes. */
std::unique_ptr<FakeUsbDevice> fake_mouse(FakeUsbContext *ctx, uint16_t vid = 0x046d, uint16_t pid = 0xc077);

/* UVC camera: control interface 0, streaming interface 1 whose alternate
 * setting 1 has iso IN 0x81 (512 bytes) and iso OUT 0x02
 * (192 bytes). */
std::unique_ptr<FakeUsbDevice> fake_camera(FakeUsbContext *ctx, uint16_t vid = 0x055C, uint16_t pid = 0xB3AB);

/* A UVC camera that plays scripted frames: control interface 0 and
 * streaming interface 1 with one format (4 uncompressed YUY2, 6 MJPEG) of
 * one frame size (index 1 of format 1); alternate setting 1 has iso IN 0x81
 * of `packet` bytes. A frame goes out as UVC packets: a 12-byte payload
 * header (frame id toggling per frame, end of frame on the last packet, one
 * time stamp per frame) and up to packet - 12 payload bytes. A pending iso
 * IN transfer is completed once enough packets wait to fill all its slots,
 * or, on a schedule as a real camera does, every period with what waits and
 * idle packets in the other slots. */
class FakeUvcCamera final : public FakeUsbDevice {
public:
    FakeUvcCamera(FakeUsbContext *ctx, uint16_t vid, uint16_t pid, uint8_t format, uint16_t width, uint16_t height,
                  uint16_t packet = 1024);
    /* Queues one frame's packets and serves waiting transfers. */
    void send_frame(const std::string &frame);
    /* Queues raw packets as they are. */
    void send_packets(const std::vector<std::string> &packets);
    /* Films on its own: sends the frame every period (while fewer than
     * two frames' packets wait) until the device goes. */
    void film(const std::string &frame, std::chrono::milliseconds period);
    /* The same with frames taken in turn. */
    void film(const std::vector<std::string> &frames, std::chrono::milliseconds period);
    /* While filming: from the next period on, films these frames (of the
     * first ones' size) instead. */
    void film_next(const std::vector<std::string> &frames);
    /* From now on the oldest pending iso IN transfer completes every
     * period, full or not: slots without frame data get idle packets, in
     * turn an empty one and a header-only one (the last frame's id and time
     * stamp, no end of frame). */
    void run_on_schedule(std::chrono::microseconds period);
    int idle_packets_sent(); /* idle packets completed so far */
    int packets_sent();      /* packets of a header or more completed so far */
    ~FakeUvcCamera() override;
    int submit_transfer(UsbTransfer *t) override;

private:
    void serve(); /* lock held */
    void complete_on_schedule(); /* lock held */
    std::thread filming_;
    std::thread clock_;
    bool scheduled_ = false; /* lock */
    int idle_sent_ = 0;      /* lock */
    int packets_sent_ = 0;   /* lock */
    uint8_t last_fid_ = 0;   /* lock: of the last frame queued */
    uint32_t last_pts_ = 0;  /* lock */
    std::mutex film_lock_;
    std::condition_variable film_cond_;
    bool film_stop_ = false; /* film_lock_ */
    std::vector<std::string> film_frames_; /* film_lock_ */
    std::deque<std::string> packets_;
    uint16_t packet_;
    uint8_t fid_ = 0;
    uint32_t pts_ = 1000;
};

/* A configuration of n single-setting interfaces of the given class. */
FakeConfig fake_config_with_interfaces(int n, uint8_t cls);
