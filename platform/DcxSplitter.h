#pragma once
// A DCX file is a header of PCX page offsets followed by the pages:
//   uint32 magic 0x3ADE68B1, then up to 1023 uint32 offsets ending with 0,
// all little-endian. Each page runs from its offset to the next larger one, or
// to the end of the file.
#include <QByteArray>
#include <QString>
#include <vector>

namespace platform {

struct DcxPages {
    // The PCX data of each usable page, in order. They point into the file's
    // bytes, which must outlive them: a page table may name one offset many
    // times, and copies would multiply the file.
    std::vector<QByteArray> pages;
    bool intact = true; // false: not a DCX file, or offsets out of bounds
    QString error;
};

DcxPages SplitDcx(const QByteArray& file);

} // namespace platform
