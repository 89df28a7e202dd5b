/*
 * Turns the scanner program's requests and replies into frames and reads them back. A frame is a
 * 4-byte little-endian length, a kind byte and a 4-byte id, then a payload that Pack writes as a
 * format byte followed by QDataStream fields. Unpack refuses a payload whose format byte differs,
 * whose stream fails, or that leaves bytes unread. FrameReader gathers bytes through Feed and
 * hands out whole frames through Next, which stops at the first bad header. Every count read from
 * a payload is checked against the bytes left before anything is reserved, and page names carry
 * the owning process id, which PageNameOwner recovers.
 */
#include "platform/ScannerProtocol.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

namespace platform::scanner_protocol {

namespace {

// The payload's layout; a program of another layout is refused, not misread.
constexpr quint8 kFormat = 3;
// Both ends pin the stream version, so each field's encoding does not depend on the Qt build's
// default.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;
// No list a device offers comes near this; a payload that claims more is
// damaged, and must not make the reader allocate it.
constexpr quint32 kMaxItems = 100000;

// Lists and option values are written and read here rather than by Qt's own
// container and QVariant operators: those trust a damaged count (reserving
// gigabytes before a byte is read) and build any type a stream names.

// A count that the bytes left in the stream could not hold (each item takes
// at least `itemBytes`) is damaged, and is refused before anything is
// reserved.
bool ReadCount(QDataStream& s, quint32& count, qint64 itemBytes) {
    s >> count;
    if (s.status() != QDataStream::Ok)
        return false;
    // A stream without a device counts as empty, so any count above zero is refused.
    const qint64 left = s.device() ? s.device()->bytesAvailable() : 0;
    // The product is taken in 64 bits so it cannot overflow; e.g. 10 strings need at least 40
    // bytes, and with 30 left the count is refused.
    if (count > kMaxItems || qint64(count) * itemBytes > left) {
        s.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    return true;
}

void WriteStrings(QDataStream& s, const QStringList& list) {
    s << quint32(list.size());
    for (const QString& text : list)
        s << text;
}
void ReadStrings(QDataStream& s, QStringList& list) {
    list.clear();
    quint32 count = 0;
    if (!ReadCount(s, count, 4)) // a string's length alone takes 4 bytes
        return;
    // The loop stops at the first failed read: a truncated list ends short and the stream's status
    // holds the failure.
    for (quint32 i = 0; i < count && s.status() == QDataStream::Ok; ++i) {
        QString text;
        s >> text;
        list.push_back(std::move(text));
    }
}

// An option's value: nothing, a bool, an int, a double, a string, or a list
// of those (an array option); no deeper.
enum class ValueTag : quint8 { None, Bool, Int, Double, String, List };

// Writes a one-byte tag, then the value; inList limits nesting to one level, so a list inside a
// list goes as None.
void WriteValue(QDataStream& s, const QVariant& v, bool inList = false) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        s << quint8(ValueTag::Bool) << v.toBool();
        return;
    case QMetaType::Int:
        s << quint8(ValueTag::Int) << qint32(v.toInt());
        return;
    case QMetaType::Double:
        s << quint8(ValueTag::Double) << v.toDouble();
        return;
    case QMetaType::QString:
        s << quint8(ValueTag::String) << v.toString();
        return;
    case QMetaType::QVariantList:
        if (!inList) {
            const QVariantList items = v.toList();
            s << quint8(ValueTag::List) << quint32(items.size());
            for (const QVariant& item : items)
                WriteValue(s, item, true);
            return;
        }
        // A nested list falls through to None.
        break;
    // Unsigned, 64-bit and float values go as Double, so the reader gets a double, not their own
    // type.
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
        s << quint8(ValueTag::Double) << v.toDouble();
        return;
    default:
        // Any other text-like value (a QByteArray, say) goes as its text.
        if (v.isValid() && v.canConvert<QString>()) {
            s << quint8(ValueTag::String) << v.toString();
            return;
        }
        break;
    }
    s << quint8(ValueTag::None);
}
// A None tag reads back as an invalid QVariant; an unknown tag, or a list inside a list, marks the
// stream corrupt.
void ReadValue(QDataStream& s, QVariant& v, bool inList = false) {
    v = QVariant();
    quint8 tag = 0;
    s >> tag;
    switch (ValueTag(tag)) {
    case ValueTag::None:
        return;
    case ValueTag::Bool: {
        bool b = false;
        s >> b;
        v = b;
        return;
    }
    case ValueTag::Int: {
        qint32 i = 0;
        s >> i;
        v = int(i);
        return;
    }
    case ValueTag::Double: {
        double d = 0;
        s >> d;
        v = d;
        return;
    }
    case ValueTag::String: {
        QString text;
        s >> text;
        v = text;
        return;
    }
    case ValueTag::List:
        if (!inList) {
            quint32 count = 0;
            // Each item takes at least its tag byte.
            if (!ReadCount(s, count, 1)) // each item has its tag
                return;
            QVariantList items;
            for (quint32 i = 0; i < count && s.status() == QDataStream::Ok; ++i) {
                QVariant item;
                ReadValue(s, item, true);
                items.push_back(std::move(item));
            }
            v = items;
            return;
        }
        break;
    }
    s.setStatus(QDataStream::ReadCorruptData);
}

QDataStream& operator<<(QDataStream& s, const TestHold& v) {
    return s << v.kind << v.folder;
}
QDataStream& operator>>(QDataStream& s, TestHold& v) {
    return s >> v.kind >> v.folder;
}

QDataStream& operator<<(QDataStream& s, const ScanParameters& p) {
    return s << qint32(p.pixelType) << qint32(p.xResolution) << qint32(p.yResolution)
             << p.autoBorderDetection << p.autoBright << p.autoFeed << p.autoDeskew << p.autoRotate
             << p.duplexEnabled << p.feederEnabled << p.visibleDialog;
}
QDataStream& operator>>(QDataStream& s, ScanParameters& p) {
    qint32 type = 0, x = 0, y = 0;
    s >> type >> x >> y >> p.autoBorderDetection >> p.autoBright >> p.autoFeed >> p.autoDeskew >>
        p.autoRotate >> p.duplexEnabled >> p.feederEnabled >> p.visibleDialog;
    // The fields are still assigned; the corrupt status makes Unpack refuse the whole payload.
    if (type < 0 || type > int(ScanPixelType::Rgb))
        s.setStatus(QDataStream::ReadCorruptData);
    p.pixelType = ScanPixelType(type);
    p.xResolution = x;
    p.yResolution = y;
    return s;
}

QDataStream& operator<<(QDataStream& s, const ScannerSource& v) {
    return s << v.name << v.vendor << v.model << v.type;
}
QDataStream& operator>>(QDataStream& s, ScannerSource& v) {
    return s >> v.name >> v.vendor >> v.model >> v.type;
}

QDataStream& operator<<(QDataStream& s, const ScannerOption& o) {
    // The field order here must match operator>> exactly; the words go as a count followed by that
    // many doubles.
    s << o.name << o.title << o.description << qint32(o.type) << o.unit << qint32(o.valueCount)
      << o.active << o.settable << o.advanced << qint32(o.constraint) << o.minimum << o.maximum
      << o.quant << quint32(o.words.size());
    for (double w : o.words)
        s << w;
    WriteStrings(s, o.strings);
    WriteValue(s, o.value);
    return s;
}
QDataStream& operator>>(QDataStream& s, ScannerOption& o) {
    qint32 type = 0, count = 0, constraint = 0;
    quint32 words = 0;
    s >> o.name >> o.title >> o.description >> type >> o.unit >> count >> o.active >> o.settable >>
        o.advanced >> constraint >> o.minimum >> o.maximum >> o.quant;
    // The words' count is checked before the kind and constraint, with 8 bytes per double.
    if (!ReadCount(s, words, 8)) // each word is a double
        return s;
    // Out-of-range kinds and constraints are refused before they are cast to the enums.
    if (type < 0 || type > int(ScannerOption::Type::Group) || constraint < 0 ||
        constraint > int(ScannerOption::Constraint::StringList)) {
        s.setStatus(QDataStream::ReadCorruptData);
        return s;
    }
    o.type = ScannerOption::Type(type);
    o.constraint = ScannerOption::Constraint(constraint);
    o.valueCount = count;
    o.words.clear();
    for (quint32 i = 0; i < words && s.status() == QDataStream::Ok; ++i) {
        double w = 0;
        s >> w;
        o.words.push_back(w);
    }
    ReadStrings(s, o.strings);
    ReadValue(s, o.value);
    return s;
}

QDataStream& operator<<(QDataStream& s, const AbilitiesReply& v) {
    return s << v.ok << v.duplexSupported << v.feederEnabled << v.error;
}
QDataStream& operator>>(QDataStream& s, AbilitiesReply& v) {
    return s >> v.ok >> v.duplexSupported >> v.feederEnabled >> v.error;
}

// Used for the source and option lists; on reading, each item is taken to need at least one byte.
template <class T> QDataStream& operator<<(QDataStream& s, const std::vector<T>& list) {
    s << quint32(list.size());
    for (const T& item : list)
        s << item;
    return s;
}
template <class T> QDataStream& operator>>(QDataStream& s, std::vector<T>& list) {
    quint32 count = 0;
    list.clear();
    if (!ReadCount(s, count, 1))
        return s;
    for (quint32 i = 0; i < count && s.status() == QDataStream::Ok; ++i) {
        T item;
        s >> item;
        list.push_back(std::move(item));
    }
    return s;
}

// Every payload starts with the format byte, which Unpacked checks first.
template <class Write> QByteArray Packed(Write write) {
    QByteArray bytes;
    QDataStream s(&bytes, QIODevice::WriteOnly);
    s.setVersion(kStreamVersion);
    s << kFormat;
    write(s);
    return bytes;
}

template <class Read> bool Unpacked(const QByteArray& payload, Read read) {
    QDataStream s(payload);
    s.setVersion(kStreamVersion);
    quint8 format = 0;
    s >> format;
    if (s.status() != QDataStream::Ok || format != kFormat)
        return false;
    read(s);
    // Bytes left over mean another layout, and the payload is refused.
    return s.status() == QDataStream::Ok && s.atEnd();
}

quint32 ReadLe32(const char* p) {
    return qFromLittleEndian<quint32>(p);
}

} // namespace

// Two ranges: requests from ListSources to Quit, replies from Sources to Failed; any value between
// or beyond them is unknown.
bool IsKnownKind(quint8 kind) {
    return (kind >= quint8(Kind::ListSources) && kind <= quint8(Kind::Quit)) ||
           (kind >= quint8(Kind::Sources) && kind <= quint8(Kind::Failed));
}

QByteArray Encode(const Frame& frame) {
    QByteArray bytes(kHeaderBytes, Qt::Uninitialized);
    // The length counts the kind byte, the id and the payload, not its own 4 bytes: a payload of
    // 10 bytes gives 15, and a frame of 19 bytes.
    qToLittleEndian<quint32>(quint32(1 + 4 + frame.payload.size()), bytes.data());
    bytes[4] = char(frame.kind);
    qToLittleEndian<quint32>(frame.id, bytes.data() + 5);
    bytes.append(frame.payload);
    return bytes;
}

void FrameReader::Feed(const char* data, qsizetype size) {
    if (Broken() || size <= 0)
        return;
    // What was taken already goes before the buffer grows much.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.remove(0, start_);
        start_ = 0;
    }
    buffer_.append(data, size);
}

std::optional<Frame> FrameReader::Next() {
    // Fewer than 4 bytes do not yet hold a length: wait for more, no error.
    if (Broken() || Buffered() < 4)
        return std::nullopt;
    const char* at = buffer_.constData() + start_;
    const quint32 length = ReadLe32(at);
    // A length under 5 cannot hold the kind and id; setting error_ stops the reader for good.
    if (length < 5) {
        error_ = QStringLiteral("a frame of %1 bytes is too short").arg(length);
        return std::nullopt;
    }
    // Checked before waiting for the body, so a huge claimed length is refused without buffering
    // it.
    if (qint64(length) > max_) {
        error_ = QStringLiteral("a frame of %1 bytes is longer than the %2 allowed")
                     .arg(length)
                     .arg(max_);
        return std::nullopt;
    }
    // Part of a frame: wait for the rest, no error.
    if (Buffered() < 4 + qsizetype(length))
        return std::nullopt;
    const quint8 kind = quint8(at[4]);
    if (!IsKnownKind(kind)) {
        error_ = QStringLiteral("a frame of unknown kind %1").arg(kind);
        return std::nullopt;
    }
    Frame frame;
    frame.kind = Kind(kind);
    frame.id = ReadLe32(at + 5);
    frame.payload = QByteArray(at + kHeaderBytes, qsizetype(length) - 5);
    start_ += 4 + qsizetype(length);
    // Once everything is taken, the buffer starts over empty.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return frame;
}

QByteArray Pack(const std::vector<ScannerSource>& v) {
    return Packed([&](QDataStream& s) { s << v; });
}
QByteArray Pack(const DeviceRequest& v) {
    return Packed([&](QDataStream& s) { s << v.device << v.deviceType << v.hold; });
}
QByteArray Pack(const OpenedReply& v) {
    return Packed([&](QDataStream& s) { s << v.ok << v.error; });
}
QByteArray Pack(const AbilitiesReply& v) {
    return Packed([&](QDataStream& s) { s << v; });
}
QByteArray Pack(const std::vector<ScannerOption>& v) {
    return Packed([&](QDataStream& s) { s << v; });
}
QByteArray Pack(const WriteOptionRequest& v) {
    return Packed([&](QDataStream& s) {
        s << v.device << v.option;
        // The value goes through WriteValue, like an option's value.
        WriteValue(s, v.value);
    });
}
QByteArray Pack(const OptionWriteResult& v) {
    return Packed([&](QDataStream& s) {
        s << v.ok << v.reloadOptions << v.reloadParams << v.inexact << v.error;
    });
}
QByteArray Pack(const ApplyRequest& v) {
    return Packed([&](QDataStream& s) { s << v.device << v.parameters; });
}
QByteArray Pack(const ScanRequest& v) {
    return Packed([&](QDataStream& s) {
        s << v.device << v.deviceType << v.parameters << v.applied << v.hold;
    });
}
QByteArray Pack(const PageReply& v) {
    return Packed([&](QDataStream& s) { s << v.sharedMemory << v.width << v.height << v.number; });
}
QByteArray Pack(const ProgressReply& v) {
    return Packed([&](QDataStream& s) { s << v.bytes; });
}
QByteArray Pack(const ScanEndedReply& v) {
    return Packed([&](QDataStream& s) { s << v.success << v.error << v.abilities << v.refusal; });
}
QByteArray Pack(const FailedReply& v) {
    return Packed([&](QDataStream& s) { s << v.step << v.text; });
}

bool Unpack(const QByteArray& payload, std::vector<ScannerSource>& v) {
    return Unpacked(payload, [&](QDataStream& s) { s >> v; });
}
bool Unpack(const QByteArray& payload, DeviceRequest& v) {
    return Unpacked(payload, [&](QDataStream& s) { s >> v.device >> v.deviceType >> v.hold; });
}
bool Unpack(const QByteArray& payload, OpenedReply& v) {
    return Unpacked(payload, [&](QDataStream& s) { s >> v.ok >> v.error; });
}
bool Unpack(const QByteArray& payload, AbilitiesReply& v) {
    return Unpacked(payload, [&](QDataStream& s) { s >> v; });
}
bool Unpack(const QByteArray& payload, std::vector<ScannerOption>& v) {
    return Unpacked(payload, [&](QDataStream& s) { s >> v; });
}
bool Unpack(const QByteArray& payload, WriteOptionRequest& v) {
    return Unpacked(payload, [&](QDataStream& s) {
        s >> v.device >> v.option;
        ReadValue(s, v.value);
    });
}
bool Unpack(const QByteArray& payload, OptionWriteResult& v) {
    return Unpacked(payload, [&](QDataStream& s) {
        s >> v.ok >> v.reloadOptions >> v.reloadParams >> v.inexact >> v.error;
    });
}
bool Unpack(const QByteArray& payload, ApplyRequest& v) {
    return Unpacked(payload, [&](QDataStream& s) { s >> v.device >> v.parameters; });
}
bool Unpack(const QByteArray& payload, ScanRequest& v) {
    return Unpacked(payload, [&](QDataStream& s) {
        s >> v.device >> v.deviceType >> v.parameters >> v.applied >> v.hold;
    });
}
bool Unpack(const QByteArray& payload, PageReply& v) {
    const bool ok = Unpacked(
        payload, [&](QDataStream& s) { s >> v.sharedMemory >> v.width >> v.height >> v.number; });
    // A well-formed page of no width or height is still refused.
    return ok && v.width > 0 && v.height > 0;
}
bool Unpack(const QByteArray& payload, ProgressReply& v) {
    const bool ok = Unpacked(payload, [&](QDataStream& s) { s >> v.bytes; });
    // A negative byte count is refused.
    return ok && v.bytes >= 0;
}
bool Unpack(const QByteArray& payload, ScanEndedReply& v) {
    return Unpacked(payload,
                    [&](QDataStream& s) { s >> v.success >> v.error >> v.abilities >> v.refusal; });
}
bool Unpack(const QByteArray& payload, FailedReply& v) {
    return Unpacked(payload, [&](QDataStream& s) { s >> v.step >> v.text; });
}

namespace {
// The leading slash is the form shm_open takes.
const QString kPageNameStem = QStringLiteral("/tallowbrook-scan-");
}

QString PageNamePrefix(qint64 pid) {
    return kPageNameStem + QString::number(pid) + QLatin1Char('-');
}

// Gives the process id in a page name, with or without its leading slash, and 0 for any other
// name; e.g. "/tallowbrook-scan-4242-7" gives 4242. The id's text must read back as the number
// itself, so "042" or "+42" gives 0.
qint64 PageNameOwner(const QString& name) {
    // Without a leading slash on the name, the stem is matched from its second character.
    const QStringView stem =
        QStringView(kPageNameStem).mid(name.startsWith(QLatin1Char('/')) ? 0 : 1);
    if (!name.startsWith(stem))
        return 0;
    const QStringView rest = QStringView(name).mid(stem.size());
    const qsizetype dash = rest.indexOf(QLatin1Char('-'));
    bool ok = false;
    // A dash at position 0 means no id, and gives 0.
    const qint64 pid = dash > 0 ? rest.left(dash).toLongLong(&ok) : 0;
    return ok && pid > 0 && QString::number(pid) == rest.left(dash) ? pid : 0;
}

} // namespace platform::scanner_protocol
