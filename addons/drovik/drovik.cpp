// drovik: takes the Super and Tab keys away from the local X desktop while a
// remote desktop has the focus, and gives them back. The change is made to
// the X server's keyboard mapping, so it holds for every client of the
// display until it is undone.
#include <napi.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>

#include "tavro-platform-x11.h"

namespace {

struct KeyMap {
    int keycode;
    unsigned long keysym;
};

// The keycodes are those of the usual evdev keymap; they are not looked up.
const KeyMap keyMaps[] = {
    {133, XK_Super_L},
    {134, XK_Super_R},
    {23, XK_Tab},
    {0, 0},
};

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Gives `keycode` the single keysym `keysym` on every level (NoSymbol when 0).
void change_key_mapping(Display *display, int keycode, unsigned long keysym)
{
    KeySym sym = keysym;
    XChangeKeyboardMapping(display, keycode, 1, &sym, 1);
}

struct Remap {
    Display *display;
    bool restore;
};

// Maps every table keycode to its own keysym (restore) or to NoSymbol, then
// closes the display; the round trip of the close shows a server that went
// away.
void remap_body(void *data)
{
    auto *job = static_cast<Remap *>(data);
    // A keycode outside the server's range would draw a BadValue, whose
    // default handling ends the whole process.
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(job->display, &min_keycode, &max_keycode);
    for (const KeyMap *k = keyMaps; k->keysym != 0; ++k) {
        if (k->keycode < min_keycode || k->keycode > max_keycode)
            continue;
        change_key_mapping(job->display, k->keycode, job->restore ? k->keysym : 0);
    }
    tavro_x11_close(job->display);
}

// An X server that goes away inside the calls ends this call with false,
// not the process.
bool remap_keys(const char *banner, bool restore)
{
    say(banner);
    Display *display = tavro_x11_open(nullptr);
    if (!display) {
        say("open display failed");
        return false;
    }
    Remap job = {display, restore};
    if (!tavro_x11_guarded(remap_body, &job)) {
        say("X connection lost");
        return false;
    }
    return true;
}

Napi::Value setKeyboardHook(const Napi::CallbackInfo &info)
{
    return Napi::Boolean::New(info.Env(), remap_keys("[hook] setKeyboardHook", false));
}

Napi::Value unsetKeyboardHook(const Napi::CallbackInfo &info)
{
    return Napi::Boolean::New(info.Env(), remap_keys("[hook] unsetKeyboardHook", true));
}

Napi::Object Init(Napi::Env env, Napi::Object exports)
{
    exports.Set("setKeyboardHook", Napi::Function::New(env, setKeyboardHook, "setKeyboardHook"));
    exports.Set("unsetKeyboardHook", Napi::Function::New(env, unsetKeyboardHook, "unsetKeyboardHook"));
    return exports;
}

}  // namespace

NODE_API_MODULE(drovik, Init)
