// The frames and payloads the window reads from the scanner program, with
// arbitrary bytes cut at arbitrary places: the reader never hands back a
// frame beyond its budget or of an unknown kind, a frame it hands back
// encodes to the very bytes it came from, and no payload reader crashes or
// allocates on a count it was merely told.
#include "platform/ScannerProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace platform;
using namespace platform::scanner_protocol;

void Check(bool condition) {
    if (!condition)
        std::abort();
}

template <class T> void TryUnpack(const QByteArray& payload) {
    T value{};
    if (Unpack(payload, value)) {
        // What reads also writes back to a payload that reads the same.
        T again{};
        Check(Unpack(Pack(value), again));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr qint64 kBudget = 4096;
    FrameReader reader(kBudget);
    // The first byte cuts the rest into pieces of that size (at least 1).
    const size_t piece = size > 0 ? size_t(data[0] % 17) + 1 : 1;
    QByteArray seen;
    for (size_t at = size > 0 ? 1 : 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        reader.Feed(reinterpret_cast<const char*>(data + at), qsizetype(n));
        seen.append(reinterpret_cast<const char*>(data + at), qsizetype(n));
        while (auto frame = reader.Next()) {
            Check(IsKnownKind(quint8(frame->kind)));
            Check(frame->payload.size() + 5 <= kBudget);
            const QByteArray encoded = Encode(*frame);
            Check(seen.startsWith(encoded));
            seen.remove(0, encoded.size());
            TryUnpack<std::vector<ScannerSource>>(frame->payload);
            TryUnpack<DeviceRequest>(frame->payload);
            TryUnpack<OpenedReply>(frame->payload);
            TryUnpack<AbilitiesReply>(frame->payload);
            TryUnpack<std::vector<ScannerOption>>(frame->payload);
            TryUnpack<WriteOptionRequest>(frame->payload);
            TryUnpack<OptionWriteResult>(frame->payload);
            TryUnpack<ApplyRequest>(frame->payload);
            TryUnpack<ScanRequest>(frame->payload);
            TryUnpack<PageReply>(frame->payload);
            TryUnpack<ProgressReply>(frame->payload);
            TryUnpack<ScanEndedReply>(frame->payload);
            TryUnpack<FailedReply>(frame->payload);
        }
        if (reader.Broken())
            break;
    }
    return 0;
}
