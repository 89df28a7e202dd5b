#pragma once
// How large a page may be, whichever way it comes: loaded from a file or
// scanned. Header only: the scanner program checks its pages by the same
// rules as the window's file loader.
#include <QtGlobal>

namespace platform {

// The most pixels a page may have (an A3 page at 600 dpi has 70 million). A
// file of a few hundred bytes can announce a picture of billions of pixels,
// gigabytes once decoded and again once stored.
constexpr qint64 kMaxPagePixels = 100'000'000;

// The most rows or columns a page may have: a stored page's Rows and Columns
// are 16-bit.
constexpr int kMaxPageSide = 65535;

// Whether a page of that size keeps within both bounds.
constexpr bool PageSizeAllowed(qint64 width, qint64 height) {
    return width > 0 && height > 0 && width <= kMaxPageSide && height <= kMaxPageSide &&
           width * height <= kMaxPagePixels;
}

} // namespace platform
