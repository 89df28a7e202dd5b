/*
 * Splits a DCX file into its pages by reading the little-endian offset table after the magic
 * number and cutting the file at each offset. Each page runs from its offset to the next larger
 * offset, or to the file's end. Problems are reported through `intact` and `error` while every
 * usable page is still returned.
 */
#include "platform/DcxSplitter.h"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

constexpr std::uint32_t kMagic = 0x3ADE68B1;
constexpr int kMaxPages = 1023;

// Assembles four bytes least significant first; nothing is checked here, so the caller must leave
// four bytes at `at`.
std::uint32_t ReadLe32(const QByteArray& data, qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

DcxPages SplitDcx(const QByteArray& file) {
    DcxPages result;
    const qsizetype size = file.size();
    if (size < 8 || ReadLe32(file, 0) != kMagic) {
        result.intact = false;
        result.error = QStringLiteral("Not a DCX file.");
        return result;
    }
    std::vector<std::uint32_t> offsets;
    qsizetype at = 4;
    bool terminated = false;
    while (at + 4 <= size && int(offsets.size()) < kMaxPages) {
        const std::uint32_t offset = ReadLe32(file, at);
        at += 4;
        if (offset == 0) {
            terminated = true;
            break;
        }
        offsets.push_back(offset);
    }
    // The header ends at the terminating zero (or after the largest table).
    const qsizetype headerEnd = at;
    // A full table of kMaxPages entries needs no terminating zero; a cut-off table is reported,
    // but its pages are still returned.
    if (!terminated && int(offsets.size()) < kMaxPages) {
        result.intact = false;
        result.error = QStringLiteral("The DCX page table is cut off.");
    }

    std::vector<std::uint32_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    for (const std::uint32_t offset : offsets) {
        if (offset < headerEnd || offset >= size) {
            result.intact = false;
            result.error = QStringLiteral("A DCX page lies outside the file.");
            continue;
        }
        // For offsets 12 and 500 in a 900-byte file, the pages are bytes 12–499 and 500–899.
        const auto next = std::upper_bound(sorted.begin(), sorted.end(), offset);
        const qsizetype end = next == sorted.end() ? size : std::min<qsizetype>(*next, size);
        // fromRawData does not copy, so `file` must outlive the pages.
        result.pages.push_back(QByteArray::fromRawData(file.constData() + offset, end - offset));
    }
    if (offsets.empty()) {
        result.intact = false;
        result.error = QStringLiteral("The DCX file holds no page.");
    }
    return result;
}

} // namespace platform
