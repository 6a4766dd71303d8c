// The tables the Linux hardware inventory reads before it maps any class:
// the PCI table (lspci -vn), the sound-codec table (/proc/asound), the USB
// table (lsusb -v) and the DMI table (dmidecode). Each reader takes the
// tool's output lines, so that it can be fed recorded output.
//
// Table shapes (all insertion-ordered maps):
//   PCI:   bus id ("00:1f.3") -> {vendorId, deviceId, subsystemVendorId,
//          subsystemDeviceId, revision}
//   codec: card and codec name ("card0codec#0") -> {codec, address, vendorId,
//          deviceId, subsystemVendorId, subsystemDeviceId, revision}, each
//          only when its line was read
//   USB:   "bus:device" ("001:004") -> {device, configuration, interface,
//          hid device, hub, qualifier: key -> list of texts; endpoint: list
//          of such maps; status: list of texts once a device status was read}
//   DMI:   type name ("System Information") -> list of records, option ->
//          removeUnit value or list of them
#pragma once

#include <string>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::linux_hardware {

/// Throws the coercion's error for a vendor or device id that is no id.
Map readPciTable(const std::vector<std::string>& lines);

/// Reads the codec files of the "card<digit>" directories under
/// "/proc/asound" (through the system root); an empty map when it is
/// missing. Throws for an id that fails its coercion.
Map readSoundCodecs();

/// Fills `table` from lsusb's lines; an error (thrown) leaves what was read.
void readUsbTable(const std::vector<std::string>& lines, Map& table);

/// Reads dmidecode's lines; a line that fails is logged and skipped.
Map readDmiTable(const std::vector<std::string>& lines);

}  // namespace zuvo::legacy::linux_hardware
