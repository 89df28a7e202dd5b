#pragma once
// The program's picture: 150 by 77 pixels, on a transparent background. The
// Search, Add Patient and Scan pages and the about box show it; the window
// icon is drawn from the same shapes.
#include <QIcon>
#include <QPixmap>

QPixmap ProgramLogo();
QIcon ProgramIcon();
