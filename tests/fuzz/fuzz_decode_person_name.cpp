// Person-name decoding with arbitrary name bytes and character set values.
// Input: Specific Character Set bytes, one NUL, then the name bytes; without
// a NUL the first byte picks a character set and the rest is the name.
#include "dicom/DicomCharacterSets.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

namespace {

const char* const kCharacterSets[] = {
    "",
    "ISO_IR 100",
    "ISO_IR 192",
    "GB18030",
    "ISO_IR 13",
    "ISO_IR 166",
    "\\ISO 2022 IR 87",
    "ISO 2022 IR 13\\ISO 2022 IR 87",
    "\\ISO 2022 IR 87\\ISO 2022 IR 159",
    "\\ISO 2022 IR 149",
    "ISO 2022 IR 100\\ISO 2022 IR 126",
    "ISO_IR 144 ",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string characterSet, name;
    if (const auto nul = input.find('\0'); nul != std::string::npos) {
        characterSet = input.substr(0, nul);
        name = input.substr(nul + 1);
    } else if (!input.empty()) {
        characterSet = kCharacterSets[uint8_t(input[0]) % std::size(kCharacterSets)];
        name = input.substr(1);
    }
    const QString display = DecodePersonName(name, characterSet);
    // Every group yields at most one character per byte (escape sequences
    // yield none), plus the "=" between groups and "^" of a split group.
    if (display.size() > qsizetype(2 * name.size() + 2))
        std::abort();
    for (size_t g = 0; g < 4; ++g)
        (void)CodePageForNameGroup(characterSet, g);
    return 0;
}
