/*
 * Paints the lamp as a shaded disc in its current colour, and repaints only when SetStatus
 * actually changes the state.
 */
#include "dicom/StatusLed.h"

#include <QPainter>
#include <QRadialGradient>

TStatusLed::TStatusLed(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TStatusLed::SetStatus(bool status) {
    // Setting the same state again schedules no repaint.
    if (status == status_)
        return;
    status_ = status;
    update();
}

void TStatusLed::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 17 by 17 lamp gets a 15-pixel bulb starting at 1.0, centred, leaving room for the outline
    // pen.
    const int side = qMin(width(), height()) - 2;
    const QRectF bulb((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    const QColor colour = CurrentColor();
    QRadialGradient gradient(bulb.center() - QPointF(side / 5.0, side / 5.0), side / 1.5);
    gradient.setColorAt(0, colour.lighter(170));
    gradient.setColorAt(1, colour.darker(140));
    painter.setPen(QPen(colour.darker(200), 1));
    painter.setBrush(gradient);
    painter.drawEllipse(bulb);
}
