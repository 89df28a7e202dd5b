#pragma once
// A multi-page TIFF made here, byte by byte, so the tests that load one do
// not depend on a writer that might share the reader's faults.
#include <QByteArray>
#include <QDataStream>
#include <QImage>

#include <array>
#include <cstring>
#include <vector>

namespace tbtest {

// An uncompressed RGB TIFF with one page per image.
inline QByteArray MultiPageTiff(const std::vector<QImage>& pages) {
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s.writeRawData("II", 2);
    s << quint16(42) << quint32(0);
    qint64 patch = 4; // where the offset of the next IFD goes
    for (const QImage& image : pages) {
        const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
        const quint32 dataAt = quint32(out.size());
        for (int y = 0; y < rgb.height(); ++y)
            s.writeRawData(reinterpret_cast<const char*>(rgb.constScanLine(y)), rgb.width() * 3);
        if (out.size() % 2)
            s << quint8(0);
        const quint32 bpsAt = quint32(out.size());
        s << quint16(8) << quint16(8) << quint16(8);
        const quint32 ifdAt = quint32(out.size());
        const quint32 bytes = quint32(rgb.width() * rgb.height() * 3);
        const std::vector<std::array<quint32, 3>> entries = {
            {256, 4, quint32(rgb.width())},
            {257, 4, quint32(rgb.height())},
            {258, 3, bpsAt},
            {259, 3, 1},
            {262, 3, 2},
            {273, 4, dataAt},
            {277, 3, 3},
            {278, 4, quint32(rgb.height())},
            {279, 4, bytes},
            {284, 3, 1},
        };
        s << quint16(entries.size());
        for (const auto& [tag, type, value] : entries) {
            const quint32 count = tag == 258 ? 3 : 1;
            s << quint16(tag) << quint16(type) << count;
            if (type == 3 && count == 1)
                s << quint16(value) << quint16(0);
            else
                s << value;
        }
        const qint64 next = out.size();
        s << quint32(0);
        // Link the previous IFD (or the header) to this one.
        std::memcpy(out.data() + patch, &ifdAt, 4);
        patch = next;
    }
    return out;
}

// A TIFF whose pages claim a size but hold no pixels.
inline QByteArray TiffHeaders(int pages, quint32 width, quint32 height) {
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s.writeRawData("II", 2);
    s << quint16(42) << quint32(8);
    for (int page = 0; page < pages; ++page) {
        const std::vector<std::array<quint32, 3>> entries = {
            {256, 4, width}, {257, 4, height}, {258, 3, 8},      {259, 3, 1}, {262, 3, 1},
            {273, 4, 8},     {277, 3, 1},      {278, 4, height}, {279, 4, 1},
        };
        s << quint16(entries.size());
        for (const auto& [tag, type, value] : entries) {
            s << quint16(tag) << quint16(type) << quint32(1);
            if (type == 3)
                s << quint16(value) << quint16(0);
            else
                s << value;
        }
        const bool last = page + 1 == pages;
        s << quint32(last ? 0 : out.size() + 4);
    }
    return out;
}

} // namespace tbtest
