#pragma once
// What the window's process and the scanner program say to each other, as
// bytes: frames of a length, a kind, a request id and a payload. Nothing here
// reads or writes a pipe, so the framing and every payload can be checked
// (and fuzzed) on their own.
//
// A frame: its length (32 bits, little-endian; the bytes after the length),
// its kind (8 bits), the id of the request it belongs to (32 bits,
// little-endian), then the payload: a format byte and the fields written by
// QDataStream at a fixed version.
#include "platform/ScannerOptions.h"
#include "platform/ScannerSession.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace platform::scanner_protocol {

enum class Kind : quint8 {
    // Requests, window to scanner program.
    ListSources = 1,
    OpenDevice = 2,  // opens a device by name; answered by Opened
    ResetDevice = 3, // a fresh handle: the back-end's defaults; answered by Opened
    ReadAbilities = 4,
    ReadOptions = 5,
    WriteOption = 6,
    ApplyParameters = 7, // answered by Opened
    Scan = 8,
    Cancel = 9,
    Quit = 10,
    // Replies, scanner program to window.
    Sources = 64,
    Opened = 65,
    Abilities = 66,
    Options = 67,
    OptionWritten = 68,
    Alive = 69, // a scan goes on: bytes of the page came (ProgressReply)
    Page = 70,
    ScanEnded = 71,
    Failed = 72, // a request could not be served at all
};

bool IsKnownKind(quint8 kind);

struct Frame {
    Kind kind = Kind::Quit;
    quint32 id = 0;
    QByteArray payload;
};

constexpr int kHeaderBytes = 4 + 1 + 4;
// No frame carries a page (pages cross in shared memory), so anything near
// this is a program gone wrong.
constexpr qint64 kMaxFrameBytes = qint64(16) << 20;

QByteArray Encode(const Frame& frame);

// Takes the bytes of a stream as they come and hands back whole frames.
class FrameReader {
  public:
    explicit FrameReader(qint64 maxFrameBytes = kMaxFrameBytes) : max_(maxFrameBytes) {}
    void Feed(const char* data, qsizetype size);
    void Feed(const QByteArray& bytes) { Feed(bytes.constData(), bytes.size()); }
    // The next whole frame, if one has arrived. Once the stream is broken
    // (a frame too long or too short, or of no known kind) nothing more comes.
    std::optional<Frame> Next();
    bool Broken() const { return !error_.isEmpty(); }
    QString Error() const { return error_; }
    qsizetype Buffered() const { return buffer_.size() - start_; }

  private:
    QByteArray buffer_;
    qsizetype start_ = 0;
    qint64 max_;
    QString error_;
};

// ---- payloads ----

// What a test may ask of the scanner program: hold every device call of a
// kind ("list", "open", "read") until a file named "release" exists in the
// folder, after leaving a file "entered-<n>" there for each call held.
struct TestHold {
    QString kind;
    QString folder;
    bool operator==(const TestHold&) const = default;
};

// A request about a device (open, reset, abilities, options).
struct DeviceRequest {
    QString device;
    QString deviceType; // as the source list gave it, when known
    TestHold hold;
};

struct OpenedReply {
    bool ok = false;
    QString error;
};

struct AbilitiesReply {
    bool ok = false;
    bool duplexSupported = false;
    bool feederEnabled = false;
    QString error;
};

struct WriteOptionRequest {
    QString device;
    QByteArray option;
    QVariant value;
};

struct ApplyRequest {
    QString device;
    ScanParameters parameters;
};

struct ScanRequest {
    QString device;
    QString deviceType;
    ScanParameters parameters;
    bool applied = false; // the parameters are on the device already
    TestHold hold;
};

// A page waits in a shared-memory object of that name (rows of width * 3
// bytes of RGB, no padding); whoever takes it unlinks it.
struct PageReply {
    QString sharedMemory;
    qint32 width = 0;
    qint32 height = 0;
    qint32 number = 0; // from 1, in the scan
};

// How far a scan has come: the bytes of page data the device has sent in it
// so far. Only these count as a scan going on; a device that answers its
// reads with nothing does not.
struct ProgressReply {
    qint64 bytes = 0;
};

struct ScanEndedReply {
    bool success = false;
    QString error;
    AbilitiesReply abilities;
    // Why a page was refused, in the operator's words (it did not arrive
    // whole, or it is larger than a page may be); empty otherwise.
    QString refusal;
};

struct FailedReply {
    QString step;
    QString text;
};

QByteArray Pack(const std::vector<ScannerSource>& v);
QByteArray Pack(const DeviceRequest& v);
QByteArray Pack(const OpenedReply& v);
QByteArray Pack(const AbilitiesReply& v);
QByteArray Pack(const std::vector<ScannerOption>& v);
QByteArray Pack(const WriteOptionRequest& v);
QByteArray Pack(const OptionWriteResult& v);
QByteArray Pack(const ApplyRequest& v);
QByteArray Pack(const ScanRequest& v);
QByteArray Pack(const PageReply& v);
QByteArray Pack(const ProgressReply& v);
QByteArray Pack(const ScanEndedReply& v);
QByteArray Pack(const FailedReply& v);

// False when the payload is not one of that type (wrong format byte, cut
// short, or with bytes left over).
bool Unpack(const QByteArray& payload, std::vector<ScannerSource>& v);
bool Unpack(const QByteArray& payload, DeviceRequest& v);
bool Unpack(const QByteArray& payload, OpenedReply& v);
bool Unpack(const QByteArray& payload, AbilitiesReply& v);
bool Unpack(const QByteArray& payload, std::vector<ScannerOption>& v);
bool Unpack(const QByteArray& payload, WriteOptionRequest& v);
bool Unpack(const QByteArray& payload, OptionWriteResult& v);
bool Unpack(const QByteArray& payload, ApplyRequest& v);
bool Unpack(const QByteArray& payload, ScanRequest& v);
bool Unpack(const QByteArray& payload, PageReply& v);
bool Unpack(const QByteArray& payload, ProgressReply& v);
bool Unpack(const QByteArray& payload, ScanEndedReply& v);
bool Unpack(const QByteArray& payload, FailedReply& v);

// The name every page of that scanner program's shared memory begins with,
// so that the pages of a program that died can be swept up.
QString PageNamePrefix(qint64 pid);
// The scanner program whose page that shared-memory object is, by the
// object's name (with or without its leading slash); 0 when it is not a
// page's name.
qint64 PageNameOwner(const QString& name);

} // namespace platform::scanner_protocol
