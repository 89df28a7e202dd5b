#include "platform/Registry.h"

#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

constexpr const char* kKeySection = "Software\\Zed Ezavuzi";

std::string Trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return {};
    auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::string Unquote(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

// Section names may be written with or without the trailing separator.
bool IsKeySection(std::string name) {
    while (!name.empty() && name.back() == '\\')
        name.pop_back();
    return name == kKeySection;
}

} // namespace

std::string RegistryKey::FilePath() {
    if (const char* p = std::getenv("TALLOWBROOK_REGISTRY"))
        return p;
    return TALLOWBROOK_REGISTRY_FILE;
}

std::optional<RegistryKey> RegistryKey::OpenMachineKey() {
    std::ifstream in(FilePath());
    if (!in)
        return std::nullopt;
    RegistryKey key;
    bool inKey = false;
    bool sawKey = false;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            inKey = IsKeySection(Trim(line.substr(1, line.size() - 2)));
            sawKey = sawKey || inKey;
            continue;
        }
        auto eq = line.find('=');
        if (!inKey || eq == std::string::npos)
            continue;
        key.values_[Trim(line.substr(0, eq))] = Unquote(Trim(line.substr(eq + 1)));
    }
    if (!sawKey)
        return std::nullopt;
    return key;
}

std::string RegistryKey::Value(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

} // namespace platform
