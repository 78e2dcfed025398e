/*
 * Records a driver's calls as the segments of a Conversation, in a Recording that writes on the
 * caller's thread. connected() picks the file and sets up both objects, wrote() and read() add
 * data and flush it, and closed() ends the stream and frees both. While conversation_ is null,
 * wrote() and read() do nothing.
 */
#include "usb_call_recording.h"

#include <sys/stat.h>

#include "pcapng.h"

namespace probelink::capture {
namespace {

constexpr char recorder_comment[] = "the probelink USB recorder";
constexpr int most_other_names = 99;

// Whether the recording may go into `path`: true when nothing is there, or a
// whole capture of this recorder; otherwise false, with the reason in `why`.
bool may_record_into(const std::string& path, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return true;
    CaptureFile file;
    if (!read_pcapng_file(path, file, why)) return false;
    if (!file.cut_short.empty()) {
        why = path + ": " + file.cut_short;
        return false;
    }
    for (const std::string& c : file.comments) {
        if (c == recorder_comment) return true;
    }
    why = path + " is not a capture of this recorder";
    return false;
}

// NAME-n.EXT for NAME.EXT.
std::string other_name(const std::string& path, int n) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    // After a slash, the dot must come later than the name's first character: for n = 1,
    // "dir/cap.pcapng" becomes "dir/cap-1.pcapng", but "dir/.cap" becomes "dir/.cap-1".
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = has_extension ? path.substr(0, dot) : path;
    return stem + "-" + std::to_string(n) + (has_extension ? path.substr(dot) : "");
}

}  // namespace

UsbCallRecording::UsbCallRecording(std::string path, std::string driver, std::function<void(const std::string&)> warn)
    : path_(std::move(path)), driver_(std::move(driver)), warn_(std::move(warn)) {}

UsbCallRecording::~UsbCallRecording() { closed(""); }

void UsbCallRecording::connected(std::int32_t variant) {
    closed("");
    std::string into = path_;
    std::string why;
    // Tries path_ itself, then the names with 1 to 99, so at most 100 paths are checked before it
    // gives up.
    for (int n = 1; !may_record_into(into, why); ++n) {
        if (n > most_other_names) {
            warn_(why + ", nor may any of the next " + std::to_string(most_other_names) + " names: nothing is recorded");
            return;
        }
        into = other_name(path_, n);
    }
    if (into != path_) warn_(why + ": left as it is; recording into " + into);
    recording_ = std::make_unique<Recording>();
    std::string error;
    if (!recording_->open(into, {"USB: the probe's driver " + driver_, recorder_comment}, error, true,
                          PcapngWriter::Mode::append)) {
        warn_(error);
        recording_.reset();
        return;
    }
    conversation_ = std::make_unique<Conversation>(*recording_, 50000);
    conversation_->open("IsUsbConnected " + std::to_string(variant));
    recording_->flush();
}

void UsbCallRecording::wrote(const std::uint8_t* bytes, std::size_t count) {
    if (conversation_ == nullptr) return;
    conversation_->data(true, bytes, count);
    recording_->flush();
}

void UsbCallRecording::read(const std::uint8_t* bytes, std::size_t count) {
    if (conversation_ == nullptr || count == 0) return;
    conversation_->data(false, bytes, count);
    recording_->flush();
}

void UsbCallRecording::closed(const std::string& comment) {
    if (conversation_ != nullptr) {
        // Every connection uses client port 50000. read_conversations() ends a conversation at its
        // second FIN, and only then takes a new SYN on the same ports as another one.
        conversation_->fin(true, comment);
        conversation_->fin(false);
    }
    // Goes before recording_, to which it holds a reference.
    conversation_.reset();
    if (recording_ != nullptr && !recording_->close()) warn_("writing the capture file failed");
    recording_.reset();
}

}  // namespace probelink::capture
