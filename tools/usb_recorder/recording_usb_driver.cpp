// A recording USB driver library: the probe maker's four exports, each
// forwarded unchanged to the real driver, which it loads by the full path in
// PROBELINK_USB_RECORD_DRIVER; every request written and every reply read is
// recorded into the capture file PROBELINK_USB_RECORD, one TCP conversation
// from each IsUsbConnected to its Close_USB. The front-end's library loads it
// in the real driver's place (beside it under the driver's file name, or by
// PROBELINK_USB_DRIVER).
//
// What becomes of a file already there is UsbCallRecording's rule (it never
// destroys one).
//
// The library unloads its driver at each disconnect, so this one keeps no
// thread: it writes on the caller's thread and flushes after every call it
// records (a process that is killed leaves what was recorded, cut at most
// inside its last block), and closes the file at Close_USB; it unloads the
// real driver there too, unless a call is still inside it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "usb_call_recording.h"
#include "links/usb.h"
#include "platform/dynamic_library.h"
#include "platform/system.h"

namespace {

using probelink::CloseUsbFn;
using probelink::IsUsbConnectedFn;
using probelink::ReadUsbFn;
using probelink::WriteUsbFn;

constexpr char driver_variable[] = "PROBELINK_USB_RECORD_DRIVER";
constexpr char capture_variable[] = "PROBELINK_USB_RECORD";
constexpr std::int32_t failed = 1;  // what the driver's calls give for a failure
std::string environment(const char* name) { return probelink::environment_variable(name).value_or(""); }

void warn(const std::string& text) { std::fprintf(stderr, "probelink USB recorder: %s\n", text.c_str()); }

struct Recorder {
    std::mutex mutex;
    void* module = nullptr;
    IsUsbConnectedFn is_connected = nullptr;
    WriteUsbFn write = nullptr;
    ReadUsbFn read = nullptr;
    CloseUsbFn close = nullptr;
    std::unique_ptr<probelink::capture::UsbCallRecording> recording;
    bool warned = false;
    int inside = 0;  // calls in the real driver now
    std::condition_variable left;

    // Loads the real driver once; false (said once) when it cannot.
    bool load() {
        if (module != nullptr) return true;
        const std::string path = environment(driver_variable);
        std::string why;
        if (path.empty()) {
            why = std::string(driver_variable) + " does not name the real driver";
        } else {
            // By its full path alone: never a file that happens to be in the
            // current directory.
            std::string error;
            module = probelink::library_load_safely(path, error);
            auto find = [&](const char* name) { return probelink::library_symbol(module, name); };
            if (module == nullptr) {
                why = "cannot load the real driver " + path + ": " + error;
            } else {
                is_connected = reinterpret_cast<IsUsbConnectedFn>(find("IsUsbConnected"));
                write = reinterpret_cast<WriteUsbFn>(find("Write_USB"));
                read = reinterpret_cast<ReadUsbFn>(find("Read_USB"));
                close = reinterpret_cast<CloseUsbFn>(find("Close_USB"));
                // A missing export stays missing: its call fails, as the
                // library would find it missing in the real driver.
            }
        }
        if (module == nullptr && !warned) {
            warn(why);
            warned = true;
        }
        return module != nullptr;
    }

    // After Close_USB: the real driver is unloaded once no call is inside it
    // (waiting at most 2 s for one to come out); otherwise it stays loaded.
    void unload(std::unique_lock<std::mutex>& lock) {
        if (module == nullptr || !left.wait_for(lock, std::chrono::seconds(2), [this] { return inside == 0; })) return;
        probelink::library_unload(module);
        module = nullptr;
        is_connected = nullptr;
        write = nullptr;
        read = nullptr;
        close = nullptr;
    }

    void start_conversation(std::int32_t variant) {
        // Each connect takes the file named now.
        end_conversation("");
        recording.reset();
        const std::string path = environment(capture_variable);
        if (path.empty()) {
            warn(std::string(capture_variable) + " names no capture file: nothing is recorded");
            return;
        }
        recording = std::make_unique<probelink::capture::UsbCallRecording>(path, environment(driver_variable), warn);
        recording->connected(variant);
    }

    void end_conversation(const std::string& comment) {
        if (recording != nullptr) recording->closed(comment);
    }
};

// Never destroyed: a call may still be inside the real driver when the
// process ends.
Recorder& recorder() {
    static Recorder* r = new Recorder;
    return *r;
}

// Calls the real driver's `Recorder::*function` through `call` outside the
// lock (counted as inside the driver meanwhile), then, under the lock, has
// `record` record what it moved; `failed` where the driver has no such call.
template <typename Fn, typename Call, typename Record>
std::int32_t pass_through(Fn Recorder::*function, Call call, Record record) {
    Recorder& r = recorder();
    Fn fn;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        fn = r.load() ? r.*function : nullptr;
        if (fn == nullptr) return failed;
        ++r.inside;
    }
    const std::int32_t result = call(fn);
    std::lock_guard<std::mutex> lock(r.mutex);
    if (result == 0 && r.recording != nullptr) record(*r.recording);
    --r.inside;
    r.left.notify_all();
    return result;
}

}  // namespace

PROBELINK_DRIVER_EXPORT std::int32_t PROBELINK_DRIVER_CALL IsUsbConnected(std::int32_t variant) {
    Recorder& r = recorder();
    IsUsbConnectedFn call;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (!r.load() || r.is_connected == nullptr) return 0;
        r.start_conversation(variant);
        call = r.is_connected;
    }
    return call(variant);
}

PROBELINK_DRIVER_EXPORT std::int32_t PROBELINK_DRIVER_CALL Write_USB(std::uint8_t* bytes, std::uint32_t count, std::uint32_t* written) {
    return pass_through(
        &Recorder::write, [&](WriteUsbFn fn) { return fn(bytes, count, written); },
        [&](probelink::capture::UsbCallRecording& c) {
            if (written != nullptr) c.wrote(bytes, std::min(*written, count));
        });
}

PROBELINK_DRIVER_EXPORT std::int32_t PROBELINK_DRIVER_CALL Read_USB(std::uint8_t* buffer, std::int32_t size, std::int32_t* count) {
    return pass_through(
        &Recorder::read, [&](ReadUsbFn fn) { return fn(buffer, size, count); },
        [&](probelink::capture::UsbCallRecording& c) {
            if (count != nullptr && *count > 0) c.read(buffer, static_cast<std::size_t>(std::min(*count, size)));
        });
}

PROBELINK_DRIVER_EXPORT std::int32_t PROBELINK_DRIVER_CALL Close_USB() {
    Recorder& r = recorder();
    CloseUsbFn call;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        call = r.load() ? r.close : nullptr;
    }
    const std::int32_t result = call != nullptr ? call() : failed;
    std::unique_lock<std::mutex> lock(r.mutex);
    r.end_conversation("Close_USB");
    r.unload(lock);
    return result;
}
