#pragma once
// A page file as the debug mode finds them in the data folder: an enhanced
// metafile written record by record, with no library behind it.
#include <QByteArray>
#include <QtGlobal>

#include <vector>

namespace tbtest {

namespace emfdetail {

inline void PutLe32(QByteArray& out, quint32 v) {
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}
inline void PutRecord(QByteArray& out, quint32 type, const std::vector<quint32>& params) {
    emfdetail::PutLe32(out, type);
    emfdetail::PutLe32(out, quint32(8 + 4 * params.size()));
    for (quint32 p : params)
        emfdetail::PutLe32(out, p);
}
} // namespace emfdetail

// A 40 x 20 mm page (1024 x 768 device pixels on 320 x 240 mm) filled with
// one colour, 0x00BBGGRR; drawn at 300 dpi it is 472 x 236 pixels.
inline QByteArray MakeEmf(quint32 colorref) {
    QByteArray body;
    emfdetail::PutRecord(body, 39, {1, 0 /* BS_SOLID */, colorref, 0}); // EMR_CREATEBRUSHINDIRECT
    emfdetail::PutRecord(body, 37, {1});                                // EMR_SELECTOBJECT brush
    emfdetail::PutRecord(body, 37, {0x80000008});                       // EMR_SELECTOBJECT NULL_PEN
    emfdetail::PutRecord(body, 43, {0, 0, 129, 65});                    // EMR_RECTANGLE
    emfdetail::PutRecord(body, 14, {0, 16, 20});                        // EMR_EOF
    const quint32 headerSize = 108;
    QByteArray emf;
    emfdetail::PutLe32(emf, 1); // EMR_HEADER
    emfdetail::PutLe32(emf, headerSize);
    for (quint32 v : {0u, 0u, 127u, 63u}) // bounds, device pixels
        emfdetail::PutLe32(emf, v);
    for (quint32 v : {0u, 0u, 4000u, 2000u}) // frame, hundredths of a millimetre
        emfdetail::PutLe32(emf, v);
    emfdetail::PutLe32(emf, 0x464D4520); // " EMF"
    emfdetail::PutLe32(emf, 0x10000);
    emfdetail::PutLe32(emf, quint32(headerSize + body.size()));
    emfdetail::PutLe32(emf, 6); // records
    emfdetail::PutLe32(emf, 2); // two handles (the table's 0 and the brush), no reserved bits
    emfdetail::PutLe32(emf, 0); // no description
    emfdetail::PutLe32(emf, 0);
    emfdetail::PutLe32(emf, 0); // no palette
    for (quint32 v : {1024u, 768u, 320u, 240u, 0u, 0u, 0u, 320000u, 240000u})
        emfdetail::PutLe32(emf, v);
    return emf + body;
}

} // namespace tbtest
