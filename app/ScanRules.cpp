/*
 * Pure mappings from settings choices to scan parameters, and from a page strip to an insert
 * position; none of them touches a device or a window.
 */
#include "app/ScanRules.h"

int ResolutionForDocumentType(int itemIndex) {
    switch (itemIndex) {
    case 0:
        return 150;
    case 2:
        return 600;
    default:
        return 300;
    }
}

platform::ScanPixelType PixelTypeForDocumentColor(int itemIndex) {
    switch (itemIndex) {
    case 1:
        return platform::ScanPixelType::Gray;
    case 2:
        return platform::ScanPixelType::Rgb;
    default:
        return platform::ScanPixelType::BlackWhite;
    }
}

bool NamesAScanner(const QString& sourceName) {
    const QString name = sourceName.trimmed();
    // Surrounding spaces are ignored, so a padded placeholder still counts as naming no scanner.
    return !name.isEmpty() && name != QLatin1String("OS Source");
}

int ScanInsertPosition(const TPageStrip& strip, TPageId anchor) {
    const int at = strip.IndexOf(anchor);
    // An anchor that IndexOf does not find gives Count, which appends after the last page.
    return at < 0 ? strip.Count() : at;
}
