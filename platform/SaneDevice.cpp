/*
 * Wraps SANE's C API for the scanner program: starting and ending SANE, listing devices, checking
 * a back-end's configuration, keeping one open device, turning option descriptors into
 * ScannerOption values and back, applying scan parameters, and reading pages. Options are looked
 * up by name on each use through the descriptor table, whose option 0 holds the count, so later
 * lookups see what earlier writes changed. Acquire runs pages in an outer loop and a page's frames
 * in an inner one, feeds every chunk it reads to a SaneFrameReader, checks the shared cancel flag
 * between device calls, and hands each finished page to a callback.
 */
#include "platform/SaneDevice.h"

#include "platform/Log.h"
#include "platform/SaneFrameReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <sane/saneopts.h>
#include <thread>

namespace platform::sane_device {

bool Init() {
    SANE_Int version = 0;
    // No authorization callback is given, so a device that asks for a password gets none; the
    // version SANE reports is not used.
    const SANE_Status status = sane_init(&version, nullptr);
    if (status != SANE_STATUS_GOOD)
        LOG_ERROR("sane_init failed: {}", sane_strstatus(status));
    return status == SANE_STATUS_GOOD;
}

void Exit() {
    sane_exit();
}

QString StatusText(SANE_Status status) {
    // SANE's status text is in the local 8-bit encoding.
    return QString::fromLocal8Bit(sane_strstatus(status));
}

namespace {

// The back-end names in one configuration file: a name a line, '#' comments.
void ReadBackendNames(const QString& path, QStringList& names) {
    // A file that cannot be opened adds no names.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        QString line = QString::fromLocal8Bit(file.readLine());
        // indexOf gives -1 when the line has no '#', and left(-1) keeps the whole line; "net #
        // remote" becomes "net", and a line that is only a comment is dropped.
        line = line.left(line.indexOf(QLatin1Char('#'))).trimmed();
        if (!line.isEmpty())
            names << line;
    }
}

// Where SANE looks for its configuration: the folders of SANE_CONFIG_DIR,
// and its own folder when that is not set or ends with a colon.
QStringList ConfigFolders() {
    QStringList folders;
    const QString set = qEnvironmentVariable("SANE_CONFIG_DIR");
    // Example: "/opt/sane:" gives "/opt/sane", "." and "/etc/sane.d"; "/opt/sane" alone gives only
    // that folder; unset gives "." (the working folder) and "/etc/sane.d".
    if (!set.isEmpty())
        folders = set.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (set.isEmpty() || set.endsWith(QLatin1Char(':'))) {
        folders << QStringLiteral(".") << QStringLiteral("/etc/sane.d");
    }
    return folders;
}

} // namespace

bool BackendConfigured(const QString& deviceName) {
    const qsizetype colon = deviceName.indexOf(QLatin1Char(':'));
    // A name with no colon, or one that starts with it, names no back-end, so it is reported as
    // not configured.
    if (colon <= 0)
        return false;
    // The back-end is the text before the first colon: "test:0" gives "test".
    const QString backend = deviceName.left(colon);
    QStringList names;
    const QStringList folders = ConfigFolders();
    // The first dll.conf found counts, and the first dll.d beside it.
    for (const QString& folder : folders) {
        // Only the first folder that holds a dll.conf is read.
        if (QFileInfo::exists(folder + QStringLiteral("/dll.conf"))) {
            ReadBackendNames(folder + QStringLiteral("/dll.conf"), names);
            break;
        }
    }
    // The dll.d search runs on its own: the first folder that has a dll.d is taken, whichever
    // folder gave dll.conf, and each file in it is read.
    for (const QString& folder : folders) {
        const QDir dlld(folder + QStringLiteral("/dll.d"));
        if (!dlld.exists())
            continue;
        for (const QString& entry : dlld.entryList(QDir::Files))
            ReadBackendNames(dlld.filePath(entry), names);
        break;
    }
    // The match is exact and case-sensitive.
    return names.contains(backend);
}

std::vector<ScannerSource> ListDevices() {
    std::vector<ScannerSource> sources;
    const SANE_Device** list = nullptr;
    // SANE_FALSE lets remote devices be listed too.
    const SANE_Status status = sane_get_devices(&list, SANE_FALSE);
    // On failure the list is empty, not an error.
    if (status != SANE_STATUS_GOOD || !list) {
        LOG_MESSAGE("sane_get_devices: {}", sane_strstatus(status));
        return sources;
    }
    for (int i = 0; list[i]; ++i) {
        const SANE_Device* d = list[i];
        // The list belongs to SANE, so its strings are copied at once; a null field becomes empty
        // text.
        auto text = [](const char* s) { return QString::fromLocal8Bit(s ? s : ""); };
        sources.push_back({text(d->name), text(d->vendor), text(d->model), text(d->type)});
    }
    return sources;
}

void Device::Close() {
    if (handle_) {
        sane_close(handle_);
        handle_ = nullptr;
    }
    // The name is cleared even when nothing was open, so the next Open of any name really opens.
    name_.clear();
}

SANE_Status Device::Open(const QString& name) {
    const std::string wanted = name.toLocal8Bit().toStdString();
    // Asking again for the device that is open keeps its handle, and with it every option already
    // set; names are compared as local 8-bit bytes.
    if (handle_ && name_ == wanted)
        return SANE_STATUS_GOOD;
    // The old handle is closed before the new open; when the open fails, the device is left with
    // none and no name.
    Close();
    SANE_Handle handle = nullptr;
    const SANE_Status status = sane_open(wanted.c_str(), &handle);
    if (status != SANE_STATUS_GOOD) {
        LOG_MESSAGE("sane_open {}: {}", wanted, sane_strstatus(status));
        return status;
    }
    handle_ = handle;
    name_ = wanted;
    return SANE_STATUS_GOOD;
}

namespace {

int OptionCount(SANE_Handle h) {
    SANE_Int count = 0;
    // A count that cannot be read counts as zero, so every loop over options runs no times.
    if (sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
        return 0;
    return count;
}

// Searches from index 1 for the first option of that name; -1 when none has it, and out is then
// left as it was.
int FindOption(SANE_Handle h, const char* name, const SANE_Option_Descriptor** out = nullptr) {
    const int count = OptionCount(h);
    for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i);
        if (d && d->name && std::strcmp(d->name, name) == 0) {
            if (out)
                *out = d;
            return i;
        }
    }
    return -1;
}

QString UnitText(SANE_Unit unit) {
    switch (unit) {
    case SANE_UNIT_PIXEL:
        return QStringLiteral("px");
    case SANE_UNIT_BIT:
        return QStringLiteral("bit");
    case SANE_UNIT_MM:
        return QStringLiteral("mm");
    case SANE_UNIT_DPI:
        return QStringLiteral("dpi");
    case SANE_UNIT_PERCENT:
        return QStringLiteral("%");
    case SANE_UNIT_MICROSECOND:
        return QStringLiteral("us");
    // A unit with no short text here, such as none, gives empty text.
    default:
        return {};
    }
}

ScannerOption Describe(SANE_Handle h, int index, const SANE_Option_Descriptor& d) {
    ScannerOption o;
    o.name = d.name ? QByteArray(d.name) : QByteArray();
    // The title falls back to the option's name, then to empty text.
    o.title = QString::fromLocal8Bit(d.title ? d.title : d.name ? d.name : "");
    o.description = QString::fromLocal8Bit(d.desc ? d.desc : "");
    o.unit = UnitText(d.unit);
    o.active = SANE_OPTION_IS_ACTIVE(d.cap);
    o.settable = SANE_OPTION_IS_SETTABLE(d.cap);
    o.advanced = (d.cap & SANE_CAP_ADVANCED) != 0;
    const bool fixed = d.type == SANE_TYPE_FIXED;
    // A fixed value is 16.16 fixed point: SANE_UNFIX turns 65536 into 1.0 and 98304 into 1.5.
    auto number = [fixed](SANE_Word w) { return fixed ? SANE_UNFIX(w) : double(w); };
    switch (d.type) {
    case SANE_TYPE_BOOL:
        o.type = ScannerOption::Type::Bool;
        break;
    case SANE_TYPE_INT:
        o.type = ScannerOption::Type::Int;
        break;
    case SANE_TYPE_FIXED:
        o.type = ScannerOption::Type::Fixed;
        break;
    case SANE_TYPE_STRING:
        o.type = ScannerOption::Type::String;
        break;
    case SANE_TYPE_BUTTON:
        o.type = ScannerOption::Type::Button;
        break;
    // Group options and any type not known here become Group.
    default:
        o.type = ScannerOption::Type::Group;
        break;
    }
    if ((d.type == SANE_TYPE_INT || d.type == SANE_TYPE_FIXED) && d.size > 0)
        o.valueCount = std::max<int>(1, d.size / int(sizeof(SANE_Word)));
    switch (d.constraint_type) {
    case SANE_CONSTRAINT_RANGE:
        if (d.constraint.range) {
            o.constraint = ScannerOption::Constraint::Range;
            o.minimum = number(d.constraint.range->min);
            o.maximum = number(d.constraint.range->max);
            o.quant = number(d.constraint.range->quant);
        }
        break;
    case SANE_CONSTRAINT_WORD_LIST:
        if (d.constraint.word_list) {
            o.constraint = ScannerOption::Constraint::WordList;
            // Word lists keep their length in element 0 and their values from element 1.
            for (SANE_Int i = 1; i <= d.constraint.word_list[0]; ++i)
                o.words.push_back(number(d.constraint.word_list[i]));
        }
        break;
    case SANE_CONSTRAINT_STRING_LIST:
        if (d.constraint.string_list) {
            o.constraint = ScannerOption::Constraint::StringList;
            // String lists end at a null pointer.
            for (int i = 0; d.constraint.string_list[i]; ++i)
                o.strings << QString::fromLocal8Bit(d.constraint.string_list[i]);
        }
        break;
    default:
        break;
    }

    // Only active values the software can read, of nonzero size and of a value-holding type, are
    // read; any other option, or one whose read fails, leaves o.value empty.
    const bool readable = o.active && (d.cap & SANE_CAP_SOFT_DETECT) && d.size > 0 &&
                          d.type != SANE_TYPE_BUTTON && d.type != SANE_TYPE_GROUP;
    if (readable) {
        // The buffer is zero-filled, with two spare words beyond the option's size.
        std::vector<SANE_Word> buffer(std::size_t(d.size) / sizeof(SANE_Word) + 2, 0);
        if (sane_control_option(h, index, SANE_ACTION_GET_VALUE, buffer.data(), nullptr) ==
            SANE_STATUS_GOOD) {
            if (d.type == SANE_TYPE_BOOL) {
                o.value = buffer[0] != SANE_FALSE;
            } else if (d.type == SANE_TYPE_STRING) {
                const char* text = reinterpret_cast<const char*>(buffer.data());
                // strnlen stops at the option's size, so a string that fills its buffer without a
                // terminating zero ends there.
                o.value = QString::fromLocal8Bit(text, int(strnlen(text, std::size_t(d.size))));
            } else if (o.valueCount == 1) {
                o.value = d.type == SANE_TYPE_INT ? QVariant(int(buffer[0]))
                                                  : QVariant(number(buffer[0]));
            } else {
                QVariantList values;
                for (int i = 0; i < o.valueCount; ++i)
                    values << (d.type == SANE_TYPE_INT ? QVariant(int(buffer[std::size_t(i)]))
                                                       : QVariant(number(buffer[std::size_t(i)])));
                o.value = values;
            }
        }
    }
    return o;
}

} // namespace

std::vector<ScannerOption> ReadAll(SANE_Handle h) {
    std::vector<ScannerOption> options;
    const int count = OptionCount(h);
    for (int i = 1; i < count; ++i)
        if (const SANE_Option_Descriptor* d = sane_get_option_descriptor(h, i))
            options.push_back(Describe(h, i, *d));
    return options;
}

OptionWriteResult Write(SANE_Handle h, const QByteArray& name, const QVariant& value) {
    OptionWriteResult result;
    const SANE_Option_Descriptor* d = nullptr;
    const int index = FindOption(h, name.constData(), &d);
    // Unknown, inactive or not settable options are refused with a text naming them, and SANE is
    // not called.
    if (index < 0) {
        result.error = QStringLiteral("no option %1").arg(QString::fromLatin1(name));
        return result;
    }
    if (!SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap)) {
        result.error = QStringLiteral("option %1 cannot be set now").arg(QString::fromLatin1(name));
        return result;
    }
    std::vector<SANE_Word> buffer(
        std::size_t(std::max<SANE_Int>(d->size, 0)) / sizeof(SANE_Word) + 2, 0);
    void* data = buffer.data();
    auto word = [d](const QVariant& v) {
        // Integers are rounded and fixed values converted: 2.5 becomes 3 as an integer, and 163840
        // as a fixed value.
        return d->type == SANE_TYPE_FIXED ? SANE_FIX(v.toDouble())
                                          : SANE_Word(qRound(v.toDouble()));
    };
    switch (d->type) {
    case SANE_TYPE_BOOL:
        buffer[0] = value.toBool() ? SANE_TRUE : SANE_FALSE;
        break;
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
        const std::size_t count = std::size_t(std::max<SANE_Int>(d->size, 0)) / sizeof(SANE_Word);
        if (value.typeId() == QMetaType::QVariantList) {
            const QVariantList list = value.toList();
            // A list fills as many words as both it and the option have; further words stay zero.
            for (std::size_t i = 0; i < count && i < std::size_t(list.size()); ++i)
                buffer[i] = word(list[qsizetype(i)]);
        } else {
            // A single value fills every word: an option of three words given 7 gets 7, 7, 7.
            for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
                buffer[i] = word(value);
        }
        break;
    }
    case SANE_TYPE_STRING: {
        const QByteArray text = value.toString().toLocal8Bit();
        // One byte is kept for the terminating zero: a size of 8 takes at most 7 bytes of text,
        // longer text is cut, and a size of 0 takes none.
        const std::size_t room = std::size_t(std::max<SANE_Int>(d->size, 1)) - 1;
        std::memcpy(buffer.data(), text.constData(), std::min<std::size_t>(room, text.size()));
        break;
    }
    case SANE_TYPE_BUTTON:
        // A button is pressed by passing no value.
        data = nullptr;
        break;
    default:
        result.error = QStringLiteral("option %1 holds no value").arg(QString::fromLatin1(name));
        return result;
    }
    SANE_Int info = 0;
    const SANE_Status status = sane_control_option(h, index, SANE_ACTION_SET_VALUE, data, &info);
    result.ok = status == SANE_STATUS_GOOD;
    if (!result.ok)
        result.error = QString::fromLocal8Bit(sane_strstatus(status));
    // SANE's info flags say the device adjusted the value, or that other options or the scan
    // parameters changed and must be read again.
    result.inexact = info & SANE_INFO_INEXACT;
    result.reloadOptions = info & SANE_INFO_RELOAD_OPTIONS;
    result.reloadParams = info & SANE_INFO_RELOAD_PARAMS;
    LOG_MESSAGE("set option {}: {}", name.constData(), sane_strstatus(status));
    return result;
}

namespace {

// The option's description when it exists and can be set now.
std::optional<ScannerOption> Settable(SANE_Handle h, const char* name) {
    const SANE_Option_Descriptor* d = nullptr;
    // Describe also reads the current value, which callers compare against before writing.
    const int index = FindOption(h, name, &d);
    if (index < 0 || !SANE_OPTION_IS_ACTIVE(d->cap) || !SANE_OPTION_IS_SETTABLE(d->cap))
        return std::nullopt;
    return Describe(h, index, *d);
}

void SetIfOffered(SANE_Handle h, const char* name, bool on) {
    if (auto o = Settable(h, name);
        o && o->type == ScannerOption::Type::Bool && o->value.toBool() != on)
        Write(h, name, on);
}

void SetResolution(SANE_Handle h, const char* name, int dpi) {
    if (auto o = Settable(h, name);
        o && (o->type == ScannerOption::Type::Int || o->type == ScannerOption::Type::Fixed))
        Write(h, name, SnapToConstraint(*o, dpi));
}

} // namespace

void Apply(SANE_Handle h, const ScanParameters& p) {
    LOG_METHOD();
    // The source is set first; each later option is looked up afresh, so what the device changed
    // after that write is seen.
    if (auto source = Settable(h, SANE_NAME_SCAN_SOURCE);
        source && source->constraint == ScannerOption::Constraint::StringList) {
        const QString current = source->value.toString();
        const QString wanted =
            ChooseSource(source->strings, p.feederEnabled, p.duplexEnabled, current);
        // An empty choice means nothing offered fits, and the device keeps its current source.
        if (!wanted.isEmpty() && wanted != current)
            Write(h, SANE_NAME_SCAN_SOURCE, wanted);
    }
    SetIfOffered(h, "duplex", p.duplexEnabled);

    if (auto mode = Settable(h, SANE_NAME_SCAN_MODE);
        mode && mode->constraint == ScannerOption::Constraint::StringList) {
        const ModeChoice choice = ChooseScanMode(mode->strings, p.pixelType);
        if (!choice.mode.isEmpty() && choice.mode != mode->value.toString())
            Write(h, SANE_NAME_SCAN_MODE, choice.mode);
        if (choice.depth != 0) {
            if (auto depth = Settable(h, SANE_NAME_BIT_DEPTH); depth) {
                const double snapped = SnapToConstraint(*depth, choice.depth);
                // The depth is written only when the constraint takes it exactly; otherwise the
                // device keeps its own depth.
                if (snapped == choice.depth)
                    Write(h, SANE_NAME_BIT_DEPTH, choice.depth);
            }
        }
    }

    // Each of the three is written only when the device offers it as a settable number, so a
    // device with only the common resolution gets xResolution.
    SetResolution(h, SANE_NAME_SCAN_RESOLUTION, p.xResolution);
    SetResolution(h, SANE_NAME_SCAN_X_RESOLUTION, p.xResolution);
    SetResolution(h, SANE_NAME_SCAN_Y_RESOLUTION, p.yResolution);

    // Deskew, crop and derotate are set only when the device offers them as settable switches.
    SetIfOffered(h, "swdeskew", p.autoDeskew);
    SetIfOffered(h, "swcrop", p.autoBorderDetection);
    SetIfOffered(h, "swderotate", p.autoRotate);
}

AbilityRead ReadAbilities(SANE_Handle h, const QString& deviceType) {
    AbilityRead a;
    const SANE_Option_Descriptor* d = nullptr;
    const int index = FindOption(h, SANE_NAME_SCAN_SOURCE, &d);
    // With a source option, duplex comes from any source name the device lists, and the feeder
    // from the current source, counted only while that option is active.
    if (index >= 0) {
        const ScannerOption source = Describe(h, index, *d);
        for (const QString& s : source.strings)
            a.duplexSupported = a.duplexSupported || SourceNamesDuplex(s);
        a.feederEnabled = source.active && SourceNamesFeeder(source.value.toString());
    } else {
        // With no source option, the feeder is judged by the device type alone.
        a.feederEnabled = deviceType.contains(QLatin1String("sheetfed"), Qt::CaseInsensitive);
    }
    // A separate "duplex" option also marks duplex as supported.
    if (FindOption(h, "duplex") >= 0)
        a.duplexSupported = true;
    return a;
}

AcquireOutcome Acquire(SANE_Handle h, bool batch, ScanControl& control, const AcquireCalls& calls) {
    LOG_METHOD();
    AcquireOutcome outcome;
    // Reads of 32 KB into a buffer that stays in the cache, each copied once
    // into the page: measured faster on the test backend than reads straight
    // into the page's fresh memory (which the kernel then faults in page by
    // page during the read) and than smaller or larger reads.
    std::vector<std::uint8_t> buffer(32 * 1024);
    int pages = 0;
    // The byte count runs across all pages of the scan, for progress.
    std::uint64_t bytes = 0;
    SaneFrameReader reader;
    if (calls.pageName)
        reader.SetSharedPageNames(calls.pageName);
    const std::atomic<bool>& cancel = control.cancel;
    // The handle is given to the control so a cancel from another thread can reach the device; it
    // is taken back before sane_cancel below.
    control.SetHandle(h);
    // A page the reader refused (not whole, or too large) is the operator's
    // to hear of, by its number in the scan.
    const auto readerFailed = [&](const QString& otherwise) {
        if (reader.Refused()) {
            // Example: after two delivered pages, a refused page is named "Page 3 of the scan",
            // then the reader's error text.
            outcome.refusal =
                QStringLiteral("Page %1 of the scan %2").arg(pages + 1).arg(reader.Error());
            outcome.error = outcome.refusal;
        } else {
            outcome.error = reader.Error().isEmpty() ? otherwise : reader.Error();
        }
    };
    for (;;) {
        bool feederEmpty = false;
        bool failed = false;
        bool firstFrame = true;
        for (;;) { // the frames of one page
            if (cancel) {
                outcome.error = StatusText(SANE_STATUS_CANCELLED);
                failed = true;
                break;
            }
            SANE_Status status = sane_start(h);
            // An empty feeder at the start of a page, after at least one page, ends the scan as a
            // success; on the first page it is an error.
            if (status == SANE_STATUS_NO_DOCS && pages > 0 && firstFrame) {
                feederEmpty = true;
                break;
            }
            if (status != SANE_STATUS_GOOD) {
                outcome.error = StatusText(status);
                failed = true;
                break;
            }
            firstFrame = false;
            // Only now are the parameters exact; before sane_start they may
            // be an estimate.
            SANE_Parameters parameters;
            status = sane_get_parameters(h, &parameters);
            if (status != SANE_STATUS_GOOD) {
                outcome.error = StatusText(status);
                failed = true;
                break;
            }
            LOG_MESSAGE("frame format {} depth {} {}x{} bpl {}", int(parameters.format),
                        parameters.depth, parameters.pixels_per_line, parameters.lines,
                        parameters.bytes_per_line);
            // A frame whose parameters the reader refuses ends the scan.
            if (!reader.BeginFrame(parameters)) {
                readerFailed(StatusText(SANE_STATUS_INVAL));
                failed = true;
                break;
            }
            // A device that answers its reads with nothing, again and again,
            // is given a moment between them rather than a processor of its
            // own; the window's bound on a scan without data ends it.
            int emptyReads = 0;
            for (;;) {
                if (cancel) {
                    status = SANE_STATUS_CANCELLED;
                    break;
                }
                if (calls.hook)
                    calls.hook("read");
                SANE_Int length = 0;
                status = sane_read(h, buffer.data(), SANE_Int(buffer.size()), &length);
                if (status != SANE_STATUS_GOOD)
                    break;
                if (length <= 0) {
                    // After 100 empty reads in a row, each further one waits 1 ms; any data resets
                    // the count.
                    if (++emptyReads > 100)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                emptyReads = 0;
                // Bytes beyond the lines the frame announced are dropped:
                // a device that sends them without end is as silent as one
                // that sends nothing.
                const bool overrun = reader.FrameFull();
                // A chunk the reader cannot take is reported as out of memory, through the
                // reader's error text.
                if (!reader.Append(buffer.data(), std::size_t(length))) {
                    status = SANE_STATUS_NO_MEM;
                    break;
                }
                // Bytes beyond a full frame add no progress; the chunk that fills the frame still
                // counts, since FrameFull is asked before Append.
                if (overrun)
                    continue;
                bytes += std::uint64_t(length);
                if (calls.progress)
                    calls.progress(bytes);
            }
            // The feeder running empty while a frame is read also ends the scan as a success, once
            // a page has come.
            if (status == SANE_STATUS_NO_DOCS && pages > 0) {
                feederEmpty = true;
                break;
            }
            // Any status but end of file ends the scan; a cancel gives SANE's cancelled text.
            if (status != SANE_STATUS_EOF) {
                if (status == SANE_STATUS_NO_MEM)
                    readerFailed(StatusText(status));
                else
                    outcome.error = StatusText(status);
                failed = true;
                break;
            }
            // A frame the reader finds not whole at its end fails the scan.
            if (!reader.EndFrame()) {
                readerFailed(StatusText(SANE_STATUS_IO_ERROR));
                failed = true;
                break;
            }
            // A page sent in several frames starts the device again for the next frame.
            if (reader.PageComplete())
                break;
        }
        if (failed)
            break;
        if (feederEmpty) {
            outcome.success = true;
            break;
        }
        QImage page = reader.TakePage();
        if (page.isNull()) {
            outcome.error = reader.Error().isEmpty() ? QStringLiteral("the page holds no line")
                                                     : reader.Error();
            break;
        }
        ++pages;
        // Each finished page goes out with the name the reader gave it; deliver is called without
        // a check, so it has to be set.
        calls.deliver(std::move(page), reader.TakenPageName());
        // Without batch, the first page ends the scan.
        if (!batch) {
            outcome.success = true;
            break;
        }
    }
    // Not while a cancel from the session is inside the backend.
    control.SetHandle(nullptr);
    // The device is cancelled on every way out, success included.
    sane_cancel(h);
    LOG_VALUE("pages", pages);
    // Pages counts the pages delivered, even when the scan failed later.
    outcome.pages = pages;
    return outcome;
}

} // namespace platform::sane_device
