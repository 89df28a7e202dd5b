/*
 * Turns a scanner's option values into decisions without a device: snapping a wanted number to an
 * option's constraint, and picking the "mode" value with its depth and the "source" value for a
 * feeder or duplex state. Mode and source names are matched by lower-case substrings, so a
 * device's own wording only needs to contain a known word.
 */
#include "platform/ScannerOptions.h"

#include <algorithm>
#include <cmath>

namespace platform {

double SnapToConstraint(const ScannerOption& option, double wanted) {
    switch (option.constraint) {
    case ScannerOption::Constraint::Range: {
        double v = std::clamp(wanted, option.minimum, option.maximum);
        if (option.quant > 0) {
            // Steps are counted from the minimum; rounding can overshoot, e.g. minimum 0, maximum
            // 100, quant 40, wanted 100 gives 2.5 rounded to 3 steps, 120, taken back to 80.
            v = option.minimum + std::round((v - option.minimum) / option.quant) * option.quant;
            if (v > option.maximum)
                v -= option.quant;
        }
        return v;
    }
    case ScannerOption::Constraint::WordList: {
        if (option.words.empty())
            return wanted;
        double best = option.words.front();
        for (double w : option.words) {
            const double d = std::fabs(w - wanted);
            const double bestD = std::fabs(best - wanted);
            // Ties go to the larger word: words 100 and 200 with 150 wanted give 200.
            if (d < bestD || (d == bestD && w > best))
                best = w;
        }
        return best;
    }
    default:
        return wanted;
    }
}

namespace {

// The first value equal to `exact` (ignoring case), else the first that holds
// one of the words.
QString FindValue(const QStringList& values, const QString& exact, const QStringList& words,
                  const QStringList& excluded = {}) {
    // An exact match wins even when a later value would hold a word; `excluded` only filters the
    // substring pass, and both it and `words` must be lower case to match.
    for (const QString& v : values)
        if (v.trimmed().compare(exact, Qt::CaseInsensitive) == 0)
            return v;
    for (const QString& v : values) {
        const QString lower = v.toLower();
        bool skip = false;
        for (const QString& x : excluded)
            skip = skip || lower.contains(x);
        if (skip)
            continue;
        for (const QString& w : words)
            if (lower.contains(w))
                return v;
    }
    return {};
}

bool IsFlatbed(const QString& source) {
    const QString lower = source.toLower();
    return lower.contains(QLatin1String("flatbed")) || lower.contains(QLatin1String("normal")) ||
           lower.contains(QLatin1String("platen"));
}

} // namespace

ModeChoice ChooseScanMode(const QStringList& modes, ScanPixelType type) {
    const QString gray =
        FindValue(modes, QStringLiteral("Gray"), {QStringLiteral("gray"), QStringLiteral("grey")});
    switch (type) {
    case ScanPixelType::BlackWhite: {
        const QString lineart = FindValue(
            modes, QStringLiteral("Lineart"),
            {QStringLiteral("lineart"), QStringLiteral("line art"), QStringLiteral("binary"),
             QStringLiteral("black & white"), QStringLiteral("black and white"),
             QStringLiteral("b/w"), QStringLiteral("b&w")});
        if (!lineart.isEmpty())
            return {lineart, 0};
        // Grey at depth 1 when no line-art mode exists; with neither, the mode is empty and the
        // depth 0.
        return {gray, gray.isEmpty() ? 0 : 1};
    }
    case ScanPixelType::Gray:
        return {gray, gray.isEmpty() ? 0 : 8};
    case ScanPixelType::Rgb: {
        const QString color = FindValue(modes, QStringLiteral("Color"),
                                        {QStringLiteral("color"), QStringLiteral("colour")});
        return {color, color.isEmpty() ? 0 : 8};
    }
    }
    // Reached only for a type outside the enum; gives an empty mode.
    return {};
}

bool SourceNamesDuplex(const QString& source) {
    return source.contains(QLatin1String("duplex"), Qt::CaseInsensitive);
}

bool SourceNamesFeeder(const QString& source) {
    const QString lower = source.toLower();
    return lower.contains(QLatin1String("adf")) || lower.contains(QLatin1String("feeder")) ||
           lower.contains(QLatin1String("sheetfed")) || SourceNamesDuplex(source);
}

QString ChooseSource(const QStringList& sources, bool feeder, bool duplex, const QString& current) {
    if (duplex) {
        for (const QString& s : sources)
            if (SourceNamesDuplex(s))
                return s;
    }
    // A plain feeder beats a duplex one, so a duplex request with no duplex source, or a feeder
    // request, takes "ADF Front" before "ADF Duplex".
    if (feeder || duplex) {
        for (const QString& s : sources)
            if (SourceNamesFeeder(s) && !SourceNamesDuplex(s))
                return s;
        // Only a feeder request where every feeder is duplex gets here, and it takes the duplex
        // source.
        for (const QString& s : sources)
            if (SourceNamesFeeder(s))
                return s;
        return current;
    }
    for (const QString& s : sources)
        if (IsFlatbed(s))
            return s;
    // Without a named flatbed, a current non-feeder source is kept; else the first non-feeder, and
    // on a sheet-fed-only device the current source stays.
    if (!SourceNamesFeeder(current))
        return current;
    for (const QString& s : sources)
        if (!SourceNamesFeeder(s))
            return s;
    return current;
}

} // namespace platform
