#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_commands: one well-formed argument for
every command of the fuzzer, plus whole command texts."""
import json
import os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")

# Every key the handlers read, with a value of the expected type.
every_key = {
    "addr": 3, "bus": 1, "button": 1, "btn_data": 0, "btn_flag": 0, "cam_allowed": 1,
    "data": "hello", "display_id": 0, "dx": 4, "dy": -4, "enabled": 1, "height": 1080,
    "id": "12345678901234567890", "is_read_only": 0, "items": ["/tmp/a", "/tmp/b"], "key": 30,
    "len": 5, "level": 3, "localPort": "8080", "mode": 2, "opType": "start", "pid": "5678",
    "portrait": 1, "protocol": "udp", "remoteHost": "127.0.0.1", "remotePort": 443,
    "response": "{}", "screenSharingRole": "screenViewer", "state": 1, "task_id": 7, "type": 1,
    "vid": "1234", "width": 1920, "x": 10, "y": 20,
}

specific = {
    "mouse-input": {"type": 1, "x": 100, "y": 200, "button": 1},
    "key-input": {"type": 0, "key": 30},
    "clipboard-change": {"type": 1, "data": "copied text"},
    "dragdrop-file": {"items": ["/tmp/x", 5, None, "/tmp/y"]},
    "create-tree": {"id": "18446744073709551615", "tree_name": "share", "tree_name_size": 99,
                    "base_dir_path": "/home", "base_dir_path_size": -1, "is_read_only": 1},
    "free-tree": {"id": "42"},
    "screen-change": {"items": [{"width": 1920, "height": 1080, "display_id": 0},
                                {"width": 0, "height": -1, "display_id": 99}]},
    "screen-sharing": {"type": 2, "canRecord": 1, "canPlayback": 0, "canUsbredir": 1,
                       "canUseCamera": 0},
    "tavro-debug-interact": {"type": 0},
    "net-reverse-direct-proxy": {"opType": "stop", "protocol": "tcp", "localPort": 70000},
}

commands = [
    "stop", "echo-heart", "test-async", "open-debug-log", "set-log-level", "tavro-debug-interact",
    "broadcast_ctrl_msg", "local_broadcast_msg", "app-state", "screen-sharing",
    "get-can-all-peripherals", "mouse-input", "mouse-raw-input", "touch-input", "general-input",
    "key-input", "key-hook", "clipboard-change", "set-mouse-pos", "dragdrop-file",
    "init-mouse-mode", "update-mouse-mode", "vdagent-send", "server-send", "vdagent-text",
    "cancel-file-transfer", "vm-drag-end", "sensor-data", "create-tree", "free-tree",
    "usb-redir", "device-change", "redir-device", "disconnect-device", "share-device-connect",
    "share-device-disconnect", "get-devices", "get-device-rules", "device-rule",
    "device-rules-update", "http-response", "cam-permission", "camera-ch-pending",
    "set-camera-info", "remove-camera", "mjpeg-data", "media-data-resend",
    "audio-playback-state", "audio-dump", "audio-setting", "portrait-layout", "screen-change",
    "add-display", "remove-display", "tavro-pause", "tavro-resume", "display-invalidate",
    "display-flush", "set-win-pos", "display-setting", "stuck-set-params", "capture-video", "duration-dump",
    "network-speed", "tavro-kd-check-param", "network-packet-loss", "adb-proxy-server",
    "adb-proxy-server-addr", "get-real-conn-type", "net-proxy-daemon",
    "net-reverse-direct-proxy",
]

os.makedirs(out, exist_ok=True)
for name in commands:
    arg = specific.get(name, every_key)
    with open(os.path.join(out, name), "w") as f:
        f.write(name + "\n" + json.dumps(arg, separators=(",", ":")))

whole = {
    "whole_echo": {"type": 100, "name": "echo-heart", "id": "e"},
    "whole_no_context": {"type": 101, "name": "mouse-input", "context": "0x1", "arg": {}},
    "whole_bad_type": {"type": 102, "name": "stop"},
}
for name, command in whole.items():
    with open(os.path.join(out, name), "w") as f:
        f.write("*\n" + json.dumps(command, separators=(",", ":")))
