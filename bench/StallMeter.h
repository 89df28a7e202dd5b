#pragma once
// The longest stall of the user-interface thread: a 5 ms timer ticks on it
// while something runs, and the largest gap between two ticks (or from the
// last tick to the stop) is how long the window could not have painted.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace bench {

class StallMeter {
  public:
    StallMeter() {
        ticker_.setTimerType(Qt::PreciseTimer);
        ticker_.setInterval(5);
        QObject::connect(&ticker_, &QTimer::timeout, [this] { Tick(); });
    }

    void Start() {
        largestMs_ = 0;
        sinceTick_.start();
        ticker_.start();
    }

    // Stops the ticks and returns the largest gap in milliseconds.
    double StopMs() {
        Tick();
        ticker_.stop();
        return largestMs_;
    }

  private:
    void Tick() {
        largestMs_ = std::max(largestMs_, double(sinceTick_.nsecsElapsed()) / 1e6);
        sinceTick_.restart();
    }

    QTimer ticker_;
    QElapsedTimer sinceTick_;
    double largestMs_ = 0;
};

} // namespace bench
