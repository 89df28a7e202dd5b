#pragma once
// A small round status lamp: the on colour (green) while Status is true,
// the off colour (red) otherwise. A new lamp is on.
#include <QColor>
#include <QWidget>

class TStatusLed : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool Status READ Status WRITE SetStatus)

  public:
    explicit TStatusLed(QWidget* parent = nullptr);

    bool Status() const { return status_; }
    QColor ColorOn() const { return colorOn_; }
    QColor ColorOff() const { return colorOff_; }
    QColor CurrentColor() const { return status_ ? colorOn_ : colorOff_; }

    QSize sizeHint() const override { return {17, 17}; }

  public slots:
    void SetStatus(bool status);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool status_ = true;
    QColor colorOn_ = Qt::green;
    QColor colorOff_ = Qt::red;
};
