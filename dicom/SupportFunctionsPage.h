#pragma once
// The Secondary Capture part of a page data set: the image attributes and
// the page's pixels as uncompressed, interleaved 24-bit RGB.
#include "dicom/dcmtk.h"
#include "platform/PageLimits.h"

#include <QImage>

#include <cstdint>
#include <string>

// Rows and Columns are 16-bit (the bound a scanned page is held to from its
// start), and a value's length is 32-bit with 0xFFFFFFFF reserved for
// undefined length.
using platform::kMaxPageSide;
constexpr uint64_t kMaxPixelDataLength = 0xFFFFFFFEull;

// True when a page of this size can be stored as one RGB image; otherwise
// error says why.
bool PageSizeFits(int width, int height, std::string& error);

// Adds the image attributes and the pixel data of page (instance number
// pageIndex + 1) to dataSet. On failure dataSet is left as it was, so that a
// page without its pixels can never be produced, and error says why.
bool CreateSCFile(int pageIndex, TDcmDataSet& dataSet, const QImage& page, std::string& error);

// The same with the page's size given; it must be the image's own size.
bool CreateSCDataSet(TDcmDataSet& dataSet, int width, int height, const QImage& page, int pageIndex,
                     std::string& error);
