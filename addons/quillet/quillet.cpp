// quillet: named shared-memory segments for the front end's processes.
// SetShareMemory writes a message into a segment, GetShareMemory views the
// message of a segment without copying it, ClearShareMemory unmaps and
// removes every segment this process touched.
#include "share_memory.h"

#include <napi.h>

#include <algorithm>
#include <limits>
#include <map>

namespace {

using quillet::ShareMemoryInfo;

// Process-wide, used on the JavaScript thread only.
std::map<std::string, ShareMemoryInfo> _ShareMemorySetMap;
std::map<std::string, ShareMemoryInfo> _ShareMemoryGetMap;

Napi::Value SetShareMemory(const Napi::CallbackInfo &info)
{
    Napi::Env env = info.Env();
    Napi::Boolean refused = Napi::Boolean::New(env, false);
    if (info.Length() < 4 || !info[0].IsString() || !info[1].IsNumber() || !info[2].IsNumber() ||
        !info[3].IsArrayBuffer())
        return refused;

    std::string name = info[0].As<Napi::String>().Utf8Value();
    int32_t size = info[1].As<Napi::Number>().Int32Value();
    double length = info[2].As<Napi::Number>().DoubleValue();
    Napi::ArrayBuffer data = info[3].As<Napi::ArrayBuffer>();

    auto known = _ShareMemorySetMap.find(name);
    int64_t room = (known == _ShareMemorySetMap.end() ? int64_t(size) : known->second.size) -
                   quillet::kMessageOffset;
    if (!(length >= 0) || length > double(data.ByteLength()) || length > double(room))
        return refused;
    auto bytes = uint32_t(length);

    if (known != _ShareMemorySetMap.end()) {
        // A writer already at work keeps the segment: this message is dropped.
        quillet::share_memory_write(known->second, data.Data(), bytes);
        return Napi::Boolean::New(env, true);
    }

    ShareMemoryInfo segment;
    int64_t segment_size = 0;
    if (!quillet::share_memory_open_writer(name, size, segment, segment_size))
        return refused;
    _ShareMemorySetMap.emplace(name, segment);
    auto size_field = uint32_t(std::min<int64_t>(segment_size, std::numeric_limits<uint32_t>::max()));
    quillet::share_memory_write_first(segment, size_field, data.Data(), bytes);
    return Napi::Boolean::New(env, true);
}

Napi::Value GetShareMemory(const Napi::CallbackInfo &info)
{
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString())
        return Napi::ArrayBuffer::New(env, 0);
    std::string name = info[0].As<Napi::String>().Utf8Value();

    auto known = _ShareMemoryGetMap.find(name);
    if (known == _ShareMemoryGetMap.end()) {
        int fd = quillet::share_memory_open_existing(name);
        if (fd < 0)
            return Napi::ArrayBuffer::New(env, 0);
        // A size that is no number raises the conversion's error; the
        // mapping of size 0 then fails.
        int32_t size = info[1].As<Napi::Number>().Int32Value();
        ShareMemoryInfo segment;
        if (!quillet::share_memory_map_reader(name, fd, env.IsExceptionPending() ? 0 : size, segment))
            return env.IsExceptionPending() ? env.Undefined() : Napi::ArrayBuffer::New(env, 0);
        known = _ShareMemoryGetMap.emplace(name, segment).first;
    }

    uint32_t length = 0;
    const uint8_t *message = quillet::share_memory_message(known->second, length);
    if (!message)
        return Napi::ArrayBuffer::New(env, 0);
    // A view of the mapping, with no finaliser: the mapping outlives it
    // until ClearShareMemory.
    return Napi::ArrayBuffer::New(env, const_cast<uint8_t *>(message), length);
}

Napi::Value ClearShareMemory(const Napi::CallbackInfo &info)
{
    for (auto *segments : {&_ShareMemorySetMap, &_ShareMemoryGetMap}) {
        for (auto &[name, segment] : *segments)
            quillet::share_memory_release(segment);
        segments->clear();
    }
    return Napi::Boolean::New(info.Env(), true);
}

Napi::Object Init(Napi::Env env, Napi::Object exports)
{
    exports.Set("SetShareMemory", Napi::Function::New(env, SetShareMemory, "SetShareMemory"));
    exports.Set("GetShareMemory", Napi::Function::New(env, GetShareMemory, "GetShareMemory"));
    exports.Set("ClearShareMemory", Napi::Function::New(env, ClearShareMemory, "ClearShareMemory"));
    return exports;
}

}  // namespace

NODE_API_MODULE(quillet, Init)
