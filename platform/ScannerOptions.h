#pragma once
// A scanner's options as plain values, so that the generic options dialog and
// the tests can read and change them without knowing the scanner library, and
// the few decisions made about them (which mode, which source, which
// resolution) can be checked without a device.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <vector>

namespace platform {

struct ScannerOption {
    enum class Type { Bool, Int, Fixed, String, Button, Group };
    enum class Constraint { None, Range, WordList, StringList };

    QByteArray name{}; // empty for groups
    QString title{};
    QString description{};
    Type type = Type::Group;
    QString unit{};     // "dpi", "mm", "%" ... or empty
    int valueCount = 1; // more than 1 for arrays (gamma tables)
    bool active = true;
    bool settable = true;
    bool advanced = false;

    Constraint constraint = Constraint::None;
    double minimum = 0; // Range
    double maximum = 0;
    double quant = 0;            // 0: any value in the range
    std::vector<double> words{}; // WordList
    QStringList strings{};       // StringList

    // bool, int, double (Fixed) or QString; a QVariantList for arrays; invalid
    // when the option is inactive, a button, a group or cannot be read.
    QVariant value{};
};

struct OptionWriteResult {
    bool ok = false;
    bool reloadOptions = false; // other options changed (their set or constraints)
    bool reloadParams = false;
    bool inexact = false; // the device stored a different value
    QString error;
};

// Reads and writes the options of the selected scanner.
class ScannerOptionAccess {
  public:
    virtual ~ScannerOptionAccess() = default;
    // Every option in the device's order, groups included; empty on failure.
    virtual std::vector<ScannerOption> ReadOptions() = 0;
    // Why the last ReadOptions gave nothing; empty when it did not fail.
    virtual QString ReadError() const { return {}; }
    // value: as in ScannerOption::value; ignored for buttons (pressed).
    virtual OptionWriteResult WriteOption(const QByteArray& name, const QVariant& value) = 0;
};

// The value nearest to `wanted` that the constraint allows (ranges honour
// their quantisation; word lists give the nearest word, the larger on a tie).
double SnapToConstraint(const ScannerOption& option, double wanted);

enum class ScanPixelType { BlackWhite = 0, Gray = 1, Rgb = 2 };

// Which "mode" value gives the pixel type, and the depth to ask for with it:
// black and white is line art, or grey at depth 1 on a device without a
// line-art mode; grey and colour are 8 bits. An empty mode means the device
// offers none that fits.
struct ModeChoice {
    QString mode;
    int depth = 0; // 0: leave the depth alone
};
ModeChoice ChooseScanMode(const QStringList& modes, ScanPixelType type);

bool SourceNamesDuplex(const QString& source);
bool SourceNamesFeeder(const QString& source); // a duplex feeder counts too

// The "source" value for the wanted feeder/duplex state; `current` when no
// listed value fits better (a sheet-fed scanner with a single source).
QString ChooseSource(const QStringList& sources, bool feeder, bool duplex, const QString& current);

} // namespace platform
