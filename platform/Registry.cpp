/*
 * Reads the machine-wide settings once, when the key is opened, from an ini file into a map of
 * names to values. The path comes from an environment variable when that is set, else from the
 * build. Every section whose name matches the key (trailing backslashes aside) adds its entries,
 * and Value matches names by the same comparison the sections use.
 */
#include "platform/Registry.h"

#include "platform/IniDocument.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace platform {
namespace {

constexpr std::string_view kKeySection = "Software\\Zed Ezavuzi";

// Section names may be written with or without the trailing separator.
bool IsKeySection(std::string_view name) {
    // A section written with one or more trailing backslashes still counts as the key's section.
    while (!name.empty() && name.back() == '\\')
        name.remove_suffix(1);
    return IniNamesEqual(name, kKeySection);
}

} // namespace

std::string RegistryKey::FilePath() {
    if (const char* p = std::getenv("TALLOWBROOK_REGISTRY"))
        return p;
    return TALLOWBROOK_REGISTRY_FILE;
}

std::optional<RegistryKey> RegistryKey::OpenMachineKey() {
    std::ifstream in(FilePath(), std::ios::binary);
    if (!in)
        return std::nullopt;
    // The whole file is read as raw bytes and handed to the parser in one piece.
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    IniParseOptions options;
    options.hashComments = true;
    options.unquoteValues = true;
    const IniDocument doc = IniDocument::Parse(bytes, options);
    RegistryKey key;
    bool sawKey = false;
    for (const IniDocument::Section& section : doc.Sections()) {
        if (!IsKeySection(section.name))
            continue;
        sawKey = true;
        // Several matching sections merge; for a key written exactly alike, emplace keeps the
        // first value.
        for (const IniDocument::Entry& e : section.entries)
            key.values_.emplace(e.key, e.value);
    }
    // A file that reads but has no matching section opens no key.
    if (!sawKey)
        return std::nullopt;
    return key;
}

std::string RegistryKey::Value(const std::string& name) const {
    // A linear search, since the map keeps keys as written while IniNamesEqual decides the match.
    for (const auto& [key, value] : values_)
        if (IniNamesEqual(key, name))
            return value;
    return {};
}

} // namespace platform
