#pragma once
// Runs a decoding library that is not hardened against hostile files
// (libemf2svg, libwmf, jxrlib, LibRaw) in a child process, so that a crash,
// a hang or a runaway allocation inside it costs one aborted load instead of
// the program. The child only runs the library and writes its result bytes
// back; everything Qt does with them happens here.
#include "platform/FrameSink.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TALLOWBROOK_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TALLOWBROOK_SANITIZED_BUILD 1
#endif
#endif

namespace platform {

// Whether the child's address space is limited: the sanitizers reserve
// terabytes of it for themselves, so their builds go without the limit.
#ifdef TALLOWBROOK_SANITIZED_BUILD
constexpr bool kChildMemoryIsLimited = false;
#else
constexpr bool kChildMemoryIsLimited = true;
#endif

struct IsolatedResult {
    bool ok = false;
    QByteArray output; // what the work wrote, when ok
    QString error;     // why not, when not ok
};

// Calls `work` in a forked child. `work` fills its string and returns true,
// or returns false with the string holding the reason. The child may map at
// most `extraMemoryBytes` beyond what this process has mapped at the fork
// (where the build allows a limit), may hand back at most `maxOutputBytes`
// and is killed after `timeoutMs`. It dies with the thread that called (a
// killed or crashed program leaves no decoder behind) and has a CPU-time
// limit of its own.
// `work` must not use Qt or anything else that takes locks other threads of
// this process might hold at the fork; plain C libraries are fine.
IsolatedResult RunIsolated(const std::function<bool(std::string& out)>& work,
                           qint64 extraMemoryBytes, qint64 maxOutputBytes, int timeoutMs);

// While one lives on a thread, a decoder child that thread runs (RunIsolated)
// is killed as soon as `stop` returns true, asked every few milliseconds, and
// its decode fails with kDecodeStopped: a decode nobody waits for any more
// ends at once instead of in the child's own time, which for a hostile file
// is the whole time-out. Scopes nest; the innermost one counts.
class ScopedDecodeStop {
  public:
    explicit ScopedDecodeStop(std::function<bool()> stop);
    ~ScopedDecodeStop();
    ScopedDecodeStop(const ScopedDecodeStop&) = delete;
    ScopedDecodeStop& operator=(const ScopedDecodeStop&) = delete;

  private:
    std::function<bool()> outer_;
};

inline constexpr char kDecodeStopped[] = "The decode was stopped.";

// What a child says when its decoder cannot have the memory it asks for
// under the child's cap.
inline constexpr char kNeedsMoreMemory[] = "The file needs more memory than a load may take.";

// How long a decoder child may take; a camera raw file of many megapixels
// develops in seconds, a hang never ends.
constexpr int kIsolatedDecodeTimeoutMs = 120000;

// A picture as the children hand it back: width and height (32 bits each),
// then rows of width * 3 bytes of RGB.
void AppendRgbHeader(std::string& out, qint32 width, qint32 height);

// Takes such a picture as a page, within the sink's budget.
void AddPackedRgb(const QByteArray& packed, FrameSink& sink);

// Runs `decode` in a child with room for a picture of up to `maxPixels`
// pixels (the sink's pixel limit, which it is given) and its work buffers,
// and takes the picture it hands back (AppendRgbHeader, then the rows) as a
// page; a failure of any kind aborts the load with its reason.
void DecodePictureIsolated(const std::function<bool(qint64 maxPixels, std::string& out)>& decode,
                           FrameSink& sink);

} // namespace platform
