#pragma once
// Read-only machine-wide settings that stand for the registry key
// HKEY_LOCAL_MACHINE\Software\Zed Ezavuzi\. They live in an ini file whose
// path is fixed by the build; TALLOWBROOK_REGISTRY overrides it (tests).
//
//   [Software\Zed Ezavuzi]
//   Manufacturer=...
//   ManufacturerModelName=...
//   DataFolder=...
//
// A missing or unreadable file is a key that does not open.
#include <map>
#include <optional>
#include <string>

namespace platform {

class RegistryKey {
  public:
    // Opens the machine-wide key read-only; nullopt when it cannot be opened.
    static std::optional<RegistryKey> OpenMachineKey();

    // The text value, empty when the key holds no such value.
    std::string Value(const std::string& name) const;

    static std::string FilePath();

  private:
    std::map<std::string, std::string> values_;
};

} // namespace platform
