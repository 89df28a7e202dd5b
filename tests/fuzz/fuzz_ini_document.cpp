// The settings file's parser with arbitrary file bytes: reading never fails,
// what it reads is written back and read again unchanged, and a value set
// with any bytes reads back as one value of one line.
#include "platform/IniDocument.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

void Check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    using platform::IniDocument;

    platform::IniParseOptions registry;
    registry.hashComments = true;
    registry.unquoteValues = true;
    (void)IniDocument::Parse(input, registry);

    IniDocument doc = IniDocument::Parse(input);
    Check(IniDocument::Parse(doc.Serialize()) == doc);
    for (const IniDocument::Section& section : doc.Sections()) {
        Check(doc.FindSection(section.name) == &section);
        for (const IniDocument::Entry& entry : section.entries) {
            Check(!entry.key.empty() && entry.key.find('=') == std::string::npos);
            Check(doc.Value(section.name, entry.key) == entry.value);
        }
    }

    // The first line of the input as a value of a key the dialog writes; the
    // rest of the input stays what it was.
    const std::string_view value = input.substr(0, input.find('\n'));
    IniDocument changed = doc;
    changed.SetValue("DicomOptions", "Cell_1_0", value);
    const IniDocument back = IniDocument::Parse(changed.Serialize());
    const auto read = back.Value("DicomOptions", "Cell_1_0");
    Check(read.has_value() && *read == TrimBlanks(IniDocument::CleanValue(value)));
    for (const IniDocument::Section& section : doc.Sections())
        for (const IniDocument::Entry& entry : section.entries)
            if (!(platform::IniNamesEqual(section.name, "DicomOptions") &&
                  platform::IniNamesEqual(entry.key, "Cell_1_0")))
                Check(back.Value(section.name, entry.key) == entry.value);

    // Removing the first key of the first section keeps every other key
    // where it can be found.
    if (!doc.Sections().empty() && !doc.Sections()[0].entries.empty()) {
        IniDocument removed = doc;
        const std::string section = doc.Sections()[0].name;
        Check(removed.RemoveKey(section, doc.Sections()[0].entries[0].key));
        for (const IniDocument::Section& s : doc.Sections())
            for (size_t i = 0; i < s.entries.size(); ++i)
                if (&s != &doc.Sections()[0] || i > 0)
                    Check(removed.Value(s.name, s.entries[i].key) == s.entries[i].value);
    }
    return 0;
}
