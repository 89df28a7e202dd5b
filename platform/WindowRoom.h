#pragma once
// The room a window may take inside its frame: with its title bar and a
// desktop panel beside it, it still fits a 1024x768 screen whole; on a
// smaller screen, what that screen leaves.
#include <QScreen>
#include <QSize>
#include <QWidget>

namespace platform {

inline constexpr QSize kWindowRoom{1000, 700};
// What a window's frame and title bar take around it.
inline constexpr QSize kFrameAllowance{16, 40};

inline QSize WindowRoom(const QWidget* window) {
    QSize room = kWindowRoom;
    if (const QScreen* screen = window ? window->screen() : nullptr)
        room = room.boundedTo(screen->availableGeometry().size() - kFrameAllowance);
    return room;
}

} // namespace platform
