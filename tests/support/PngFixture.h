#pragma once
// A small PNG whose header claims a picture of any size: a real 8 x 8 image
// with its header rewritten (and its checksum made again, which libpng
// checks), so that only the claimed size is false.
#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace tbtest {

inline quint32 PngCrc32(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline QByteArray PngClaiming(quint32 width, quint32 height) {
    QImage image(8, 8, QImage::Format_RGB888);
    image.fill(Qt::gray);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The signature, then IHDR: its length, its type, width, height, ...
    const auto be = [](quint32 v) {
        const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(b, 4);
    };
    png.replace(16, 4, be(width));
    png.replace(20, 4, be(height));
    png.replace(29, 4, be(PngCrc32(png.mid(12, 17))));
    return png;
}

} // namespace tbtest
