// The driver library of the simulated USB probe: the driver's four exports,
// each a call into the simulated platform of the program that loads it (the
// simulator exports those calls). The library loads it from its own folder
// under the driver's name, as it loads the maker's.
#include <cstdint>

extern "C" {

int probelink_sim_usb_is_connected(int variant);
int probelink_sim_usb_write(const std::uint8_t* bytes, std::uint32_t count);
int probelink_sim_usb_read(std::uint8_t* buffer, std::int32_t size, std::int32_t* count);
int probelink_sim_usb_close();

__attribute__((visibility("default"))) std::int32_t IsUsbConnected(std::int32_t variant) {
    return probelink_sim_usb_is_connected(variant);
}

__attribute__((visibility("default"))) std::int32_t Write_USB(std::uint8_t* bytes, std::uint32_t count,
                                                              std::uint32_t* written) {
    const int r = probelink_sim_usb_write(bytes, count);
    if (written != nullptr) *written = r == 0 ? count : 0;
    return r;
}

__attribute__((visibility("default"))) std::int32_t Read_USB(std::uint8_t* buffer, std::int32_t size,
                                                             std::int32_t* count) {
    return probelink_sim_usb_read(buffer, size, count);
}

__attribute__((visibility("default"))) std::int32_t Close_USB() { return probelink_sim_usb_close(); }

}  // extern "C"
