#pragma once
// How the scanner settings become the parameters of a scan, and where the
// pages of a scan go in the strip. No window or device is needed.
#include "app/PageStrip.h"
#include "platform/ScannerOptions.h"

#include <QString>

// "&Document Type": "Text" 150 dpi, "Graphics" 600 dpi, anything else 300.
int ResolutionForDocumentType(int itemIndex);
// "D&ocument color": black and white, grey, colour; anything else black and
// white.
platform::ScanPixelType PixelTypeForDocumentColor(int itemIndex);
// The settings' placeholder names no scanner: the selected one is used.
bool NamesAScanner(const QString& sourceName);

// The pages of one scan go in one after the other before the page that was
// selected when it started (the anchor), so the first new page takes the
// anchor's place; at the end when none was selected or the anchor is gone.
int ScanInsertPosition(const TPageStrip& strip, TPageId anchor);
