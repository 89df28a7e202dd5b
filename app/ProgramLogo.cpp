/*
 * Paints the program's logo and window icon with QPainter rather than loading image files.
 * DrawSheet draws the shared motif, a folded sheet with text lines and a scanner beam, into any
 * rectangle it is given. ProgramLogo places it at 40 by 54 pixels beside the two-line name, and
 * ProgramIcon scales it into each of four square sizes. Both start from a transparent pixmap and
 * end the painter before returning the pixmap.
 */
#include "app/ProgramLogo.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kLogoWidth = 150;
constexpr int kLogoHeight = 77;

const QColor kSheet(250, 250, 246);
const QColor kSheetEdge(96, 110, 128);
const QColor kBeamTop(38, 120, 196);
const QColor kBeamBottom(22, 78, 150);
const QColor kLetters(30, 54, 88);

// A sheet of paper with a folded corner, crossed by the scanner's beam.
void DrawSheet(QPainter& p, const QRectF& r) {
    // The fold is 28% of the width: 11.2 pixels for the logo's 40-pixel sheet. It sets both the
    // cut off the top-right corner and the drop before the first text line.
    const qreal fold = r.width() * 0.28;
    QPainterPath sheet;
    sheet.moveTo(r.left(), r.top());
    sheet.lineTo(r.right() - fold, r.top());
    sheet.lineTo(r.right(), r.top() + fold);
    sheet.lineTo(r.right(), r.bottom());
    sheet.lineTo(r.left(), r.bottom());
    sheet.closeSubpath();
    p.setPen(QPen(kSheetEdge, 1.2));
    p.setBrush(kSheet);
    p.drawPath(sheet);

    QPainterPath corner;
    corner.moveTo(r.right() - fold, r.top());
    corner.lineTo(r.right() - fold, r.top() + fold);
    corner.lineTo(r.right(), r.top() + fold);
    corner.closeSubpath();
    p.setBrush(QColor(214, 220, 228));
    p.drawPath(corner);

    // Lines of text on the page.
    p.setPen(QPen(QColor(150, 160, 174), 1.0));
    const qreal inset = r.width() * 0.16;
    for (int i = 0; i < 5; ++i) {
        // Five lines share the height below the fold, 4 pixels in at each end. For the logo's
        // sheet (top 8, height 54, fold 11.2) they fall at y = 23.2, then in steps of 6.96. The
        // fifth line stops at the centre, like the short last line of a paragraph.
        const qreal y = r.top() + fold + 4 + i * (r.height() - fold - 8) / 5.0;
        const qreal right = (i == 4) ? r.center().x() : r.right() - inset;
        p.drawLine(QPointF(r.left() + inset, y), QPointF(right, y));
    }

    // The beam, with a soft glow.
    const qreal beamY = r.top() + r.height() * 0.58;
    // The glow is a vertical gradient 10 pixels tall, clear at both edges and most opaque on the
    // beam line. Like the beam, it overhangs the sheet by 4 pixels on each side.
    QLinearGradient glow(0, beamY - 5, 0, beamY + 5);
    glow.setColorAt(0.0, QColor(38, 120, 196, 0));
    glow.setColorAt(0.5, QColor(38, 120, 196, 110));
    glow.setColorAt(1.0, QColor(38, 120, 196, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawRect(QRectF(r.left() - 4, beamY - 5, r.width() + 8, 10));
    p.setPen(QPen(kBeamTop, 2.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(r.left() - 4, beamY), QPointF(r.right() + 4, beamY));
}

} // namespace

QPixmap ProgramLogo() {
    QPixmap logo(kLogoWidth, kLogoHeight);
    logo.fill(Qt::transparent);
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);

    DrawSheet(p, QRectF(8, 8, 40, 54));

    // The name, with an underline that picks up the beam's colour.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(17);
    font.setBold(true);
    p.setFont(font);
    p.setPen(kLetters);
    // Both rows of the name start at x = 54, just right of the sheet, which ends at 48. The second
    // row is stroked with a left-to-right gradient that runs from the darker to the lighter beam
    // colour.
    const QRectF nameBox(54, 14, kLogoWidth - 56, 26);
    p.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Tallow"));
    const QRectF nameBox2(54, 36, kLogoWidth - 56, 26);
    QLinearGradient ink(54, 0, kLogoWidth, 0);
    ink.setColorAt(0.0, kBeamBottom);
    ink.setColorAt(1.0, kBeamTop);
    p.setPen(QPen(QBrush(ink), 1.0));
    p.drawText(nameBox2, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("brook"));

    p.setPen(QPen(kBeamTop, 2.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(56, 66), QPointF(kLogoWidth - 8, 66));
    p.end();
    return logo;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // The margin is 12% of the side, and the sheet is narrowed by another 10% on each side so
        // that it stands upright. At 32 pixels, m = 3.84 and the rectangle starts at x 7.04 with
        // width 17.92 and height 24.32.
        const qreal m = size * 0.12;
        DrawSheet(p, QRectF(m + size * 0.1, m, size - 2 * m - size * 0.2, size - 2 * m));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
