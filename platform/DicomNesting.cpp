/*
 * Scans encoded DICOM element headers without recursion to learn how deeply sequences nest, and
 * finds a file's data set and transfer syntax so the scan runs in the right encoding.
 * SequenceNestingWithin keeps a stack of open sequences and items, each with its end offset or an
 * open end, and counts only the sequences on it. FileSequenceNestingWithin maps the file, lets
 * ReadFileLayout skip the preamble and meta header, and picks the encoding from the named syntax
 * or, lacking one, from LooksLikeExplicitVR. Unreadable or truncated input passes; the only
 * failure is a sequence opened past maxDepth.
 */
#include "platform/DicomNesting.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The length field value that marks a sequence, item or pixel data whose end is given by a
// delimiter rather than a byte count.
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
// End offset of a frame with undefined length: no position reaches it, so only a delimiter closes
// such a frame.
constexpr uint64_t kOpenEnd = UINT64_MAX;

// Reads 16- and 32-bit integers at a byte offset in the chosen byte order, with no bounds check:
// callers first make sure the bytes exist. For example, the bytes 08 00 give 0x0008 little-endian
// and 0x0800 big-endian.
struct TReader {
    std::string_view bytes;
    bool bigEndian;

    uint16_t U16(size_t pos) const {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    }
    uint32_t U32(size_t pos) const {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                         : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
};

// Explicit VRs whose length takes four bytes after two reserved ones.
bool HasLongLength(std::string_view vr) {
    static constexpr const char* kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                            "SV", "UC", "UN", "UR", "UT", "UV"};
    for (const char* v : kLong)
        if (vr == v)
            return true;
    return false;
}

// One open sequence or item on the scan's stack, closed when the scan reaches its end offset or
// meets a delimiter.
struct TFrame {
    uint64_t end;   // kOpenEnd for undefined length
    bool sequence;  // a sequence (else an item)
    bool fragments; // encapsulated pixel data: its items hold raw bytes
};

} // namespace

// Walks the elements in order: each sequence or item header pushes a frame, and defined-length
// values are skipped by their length. depth counts only the frames marked as sequences, so items
// between them add nothing.
bool SequenceNestingWithin(std::string_view bytes, TDicomEncoding encoding, int maxDepth) {
    const TReader in{bytes, encoding == TDicomEncoding::ExplicitBig};
    const bool explicitVR = encoding != TDicomEncoding::ImplicitLittle;
    std::vector<TFrame> open;
    int depth = 0; // open sequences
    auto pop = [&] {
        if (open.back().sequence)
            --depth;
        open.pop_back();
    };
    size_t pos = 0;
    // Every header needs at least eight bytes; fewer left means the stream is cut, and the scan
    // passes what it has seen.
    while (pos + 8 <= bytes.size()) {
        // Closes every defined-length frame whose end the scan has reached or passed, innermost
        // first, before reading the next header.
        while (!open.empty() && open.back().end != kOpenEnd && pos >= open.back().end)
            pop();
        const uint16_t group = in.U16(pos);
        const uint16_t element = in.U16(pos + 2);
        // Item and delimiter tags have no VR in any encoding: four bytes of tag, then a four-byte
        // length.
        if (group == 0xFFFE) {
            const uint32_t length = in.U32(pos + 4);
            pos += 8;
            if (element == 0xE000) {
                // Inside encapsulated pixel data an item is a raw fragment, so its bytes are
                // skipped instead of being read as elements.
                const bool raw = !open.empty() && open.back().fragments;
                if (raw) {
                    if (length == kUndefinedLength)
                        return true; // not a valid fragment; the parser refuses it
                    pos += length;
                    continue;
                }
                open.push_back(
                    {length == kUndefinedLength ? kOpenEnd : pos + length, false, false});
            } else if (element == 0xE00D) {
                // An item delimiter closes any sequences still open inside the item, then the item
                // itself.
                while (!open.empty() && open.back().sequence)
                    pop();
                if (!open.empty())
                    pop();
            } else if (element == 0xE0DD) {
                // A sequence delimiter closes any items still open inside the sequence, then the
                // sequence itself.
                while (!open.empty() && !open.back().sequence)
                    pop();
                if (!open.empty())
                    pop();
            }
            // Any other group FFFE element has only its eight-byte header read.
            continue;
        }
        uint32_t length;
        std::string_view vr;
        if (explicitVR) {
            vr = bytes.substr(pos + 4, 2);
            if (HasLongLength(vr)) {
                // The long form needs twelve bytes of header; a file cut inside it passes.
                if (pos + 12 > bytes.size())
                    return true;
                length = in.U32(pos + 8);
                pos += 12;
            } else {
                length = in.U16(pos + 6);
                pos += 8;
            }
        } else {
            length = in.U32(pos + 4);
            pos += 8;
        }
        // Without VRs a sequence shows by its undefined length or by an item
        // that starts its value; a binary value that happens to start so
        // only makes the count stricter.
        const bool pixelData = group == 0x7FE0 && element == 0x0010;
        // Peeks at the first four bytes of the value for an item tag, without moving past the
        // header.
        const bool startsWithItem = length >= 8 && pos + 4 <= bytes.size() &&
                                    in.U16(pos) == 0xFFFE && in.U16(pos + 2) == 0xE000;
        // Explicit SQ is always a sequence. Undefined length marks one unless it belongs to pixel
        // data or OB/OW. In implicit VR a value that opens with an item tag also counts, so a
        // binary value that starts with those bytes adds a level.
        const bool sequence =
            vr == "SQ" || (length == kUndefinedLength && !pixelData && vr != "OB" && vr != "OW") ||
            (!explicitVR && startsWithItem && !pixelData);
        // Undefined-length pixel data (or OB/OW) holds fragments: its frame is marked as a
        // sequence so a sequence delimiter closes it, and it adds one to depth without the check
        // below.
        if (length == kUndefinedLength && !sequence) {
            open.push_back({kOpenEnd, true, true});
            ++depth;
            continue;
        }
        if (sequence) {
            // The only failing case: this sequence would be deeper than maxDepth.
            if (++depth > maxDepth)
                return false;
            // pos stays at the start of the value, so the sequence's items are the next headers
            // read.
            open.push_back({length == kUndefinedLength ? kOpenEnd : pos + length, true, false});
            continue;
        }
        // The value is skipped whole; a length running past the end ends the loop.
        pos += length;
    }
    return true;
}

namespace {

// The meta header's transfer syntax and where the data set starts.
struct TFileLayout {
    size_t dataSetStart = 0;
    std::string transferSyntax; // empty: none named
};

// A 128-byte preamble followed by "DICM" is skipped when present; the group 0002 elements that
// follow are read in Explicit VR Little Endian until another group, an undefined length or a value
// past the end stops them. The transfer syntax value loses its trailing NUL and space padding, so
// "1.2.840.10008.1.2\0" compares equal to the implicit syntax's UID.
TFileLayout ReadFileLayout(std::string_view file) {
    TFileLayout layout;
    size_t pos = 0;
    if (file.size() >= 132 && file.substr(128, 4) == "DICM")
        pos = 132;
    const TReader in{file, false};
    // The meta header is group 0002 in Explicit VR Little Endian.
    while (pos + 8 <= file.size() && in.U16(pos) == 0x0002) {
        const uint16_t element = in.U16(pos + 2);
        const std::string_view vr = file.substr(pos + 4, 2);
        uint32_t length;
        size_t header = 8;
        if (HasLongLength(vr)) {
            if (pos + 12 > file.size())
                break;
            length = in.U32(pos + 8);
            header = 12;
        } else {
            length = in.U16(pos + 6);
        }
        // Stopping here leaves dataSetStart at this element, which the data set scan then reads.
        if (length == kUndefinedLength || pos + header + length > file.size())
            break;
        if (element == 0x0010) {
            std::string uid(file.substr(pos + header, length));
            while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' '))
                uid.pop_back();
            layout.transferSyntax = uid;
        }
        pos += header + length;
    }
    // At most the file's size, so the caller's substr at this offset cannot throw.
    layout.dataSetStart = pos;
    return layout;
}

// Guesses Explicit VR when bytes four and five, where a VR would sit after the first tag, are two
// uppercase letters.
bool LooksLikeExplicitVR(std::string_view bytes) {
    if (bytes.size() < 6)
        return false;
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    return upper(bytes[4]) && upper(bytes[5]);
}

} // namespace

// Any failure to open, stat or map the file, a file that is not regular and an empty file all pass
// without a scan. The descriptor is closed right after mmap, as the mapping stays valid without
// it.
bool FileSequenceNestingWithin(const std::string& path, int maxDepth, bool* deflated) {
    if (deflated)
        *deflated = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        ::close(fd);
        return true;
    }
    // Mapped, so that only the pages holding element headers are read.
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return true;
    const std::string_view file(static_cast<const char*>(map), size_t(st.st_size));
    const TFileLayout layout = ReadFileLayout(file);
    const std::string_view dataSet = file.substr(layout.dataSetStart);
    bool within = true;
    // Implicit Little and Explicit Big get their own encodings; deflated data passes unscanned and
    // sets *deflated. Any other named syntax is read as Explicit Little, and without a named one
    // the first element's shape decides.
    if (layout.transferSyntax == "1.2.840.10008.1.2")
        within = SequenceNestingWithin(dataSet, TDicomEncoding::ImplicitLittle, maxDepth);
    else if (layout.transferSyntax == "1.2.840.10008.1.2.2")
        within = SequenceNestingWithin(dataSet, TDicomEncoding::ExplicitBig, maxDepth);
    else if (layout.transferSyntax == "1.2.840.10008.1.2.1.99") {
        within = true;
        if (deflated)
            *deflated = true;
    } else if (!layout.transferSyntax.empty() || LooksLikeExplicitVR(dataSet))
        within = SequenceNestingWithin(dataSet, TDicomEncoding::ExplicitLittle, maxDepth);
    else
        within = SequenceNestingWithin(dataSet, TDicomEncoding::ImplicitLittle, maxDepth);
    ::munmap(map, size_t(st.st_size));
    return within;
}
