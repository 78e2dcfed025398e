#include "usb_service.h"

namespace probelink::serve {

struct UsbService::Impl {
    UsbServiceOptions options;
};

UsbService::UsbService(UsbServiceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}
UsbService::~UsbService() = default;
bool UsbService::start(std::string& error) {
    error = "the USB service is not built yet";
    return false;
}
std::uint16_t UsbService::port() const { return 0; }
void UsbService::stop() {}
ServeStatus UsbService::status() const { return {}; }

}  // namespace probelink::serve
