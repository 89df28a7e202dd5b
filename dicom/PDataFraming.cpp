/*
 * Turns DIMSE message parts into P-DATA-TF PDUs and back. TEncodedPart receives DCMTK's encoded
 * output as pieces, copying short writes and pointing at large writes inside the kept value. Frame
 * then cuts those pieces into PDUs of one PDV each, as iovec lists with headers stored beside
 * them. TPDataReader pulls PDU and PDV headers from a byte source through NextPdv, tracking only
 * the bytes left in the current PDU, and ReadPart joins PDVs until one carries the last-fragment
 * bit.
 */
#include "dicom/PDataFraming.h"

#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/dimse.h>

#include <algorithm>
#include <cstring>

namespace {

// Most significant byte first, as PDU and PDV lengths travel on the wire.
void PutBigEndian32(unsigned char* at, uint32_t v) {
    at[0] = uint8_t(v >> 24);
    at[1] = uint8_t(v >> 16);
    at[2] = uint8_t(v >> 8);
    at[3] = uint8_t(v);
}

uint32_t BigEndian32(const unsigned char* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// DcmOutputStream can only be made by a class of its own.
class TEncodingStream : public DcmOutputStream {
  public:
    explicit TEncodingStream(TEncodedPart& part) : DcmOutputStream(&part) {}
};

// PDU types (the upper layer's numbering).
constexpr unsigned char kPData = 0x04;
constexpr unsigned char kReleaseRequest = 0x05;
constexpr unsigned char kAbort = 0x07;
// A PDV item: its length (4 bytes), context and control byte.
constexpr uint32_t kPdvHeaderBytes = 6;
// A part grows by at most this much ahead of the bytes that fill it, so a
// PDV that claims more than it brings costs no more memory than it brings.
constexpr size_t kGrowBytes = size_t(1) << 20;

} // namespace

// ---- sending ----

offile_off_t TEncodedPart::write(const void* buf, offile_off_t buflen) {
    // A write of at least kKeepAtLeast bytes that lies wholly inside [keep_, keep_ + keepLength_)
    // is referenced where it lies; any other write is copied, joining the previous piece when that
    // one was also copied.
    const auto* bytes = static_cast<const Uint8*>(buf);
    const size_t n = size_t(buflen);
    const auto at = reinterpret_cast<uintptr_t>(bytes);
    const auto from = reinterpret_cast<uintptr_t>(keep_);
    if (keep_ != nullptr && n >= kKeepAtLeast && at >= from && at - from <= keepLength_ &&
        n <= keepLength_ - (at - from)) {
        pieces_.push_back({bytes, 0, n});
    } else if (!pieces_.empty() && pieces_.back().kept == nullptr) {
        pieces_.back().length += n;
        copied_.insert(copied_.end(), bytes, bytes + n);
    } else {
        pieces_.push_back({nullptr, copied_.size(), n});
        copied_.insert(copied_.end(), bytes, bytes + n);
    }
    total_ += n;
    return buflen;
}

void TEncodedPart::Frame(uint8_t presentationContextID, bool command, size_t fragment,
                         std::deque<std::array<unsigned char, 12>>& headers,
                         std::vector<iovec>& parts) const {
    size_t piece = 0;
    size_t offset = 0; // within pieces_[piece]
    // With total_ 10000 and fragment 4096 this yields PDVs of 4096, 4096 and 1808 bytes, and only
    // the last has bit 0x02. A part with total_ 0 yields no PDU.
    for (size_t done = 0; done < total_;) {
        const size_t length = std::min(fragment, total_ - done);
        const bool last = done + length == total_;
        // A deque keeps its elements in place as it grows, so the iovec pointing at h stays valid.
        std::array<unsigned char, 12>& h = headers.emplace_back();
        h[0] = kPData;
        h[1] = 0;
        // The PDU length counts the PDV's 4-byte length field and its 2 context and control bytes;
        // the PDV length counts only those 2 bytes. Of the 12-byte header, bytes 0 to 5 are the
        // PDU header and bytes 6 to 11 the PDV header.
        PutBigEndian32(&h[2], uint32_t(length + 6));
        PutBigEndian32(&h[6], uint32_t(length + 2));
        h[10] = presentationContextID;
        h[11] = uint8_t((command ? 0x01 : 0x00) | (last ? 0x02 : 0x00));
        parts.push_back({h.data(), h.size()});
        for (size_t left = length; left > 0;) {
            const Piece& p = pieces_[piece];
            const size_t n = std::min(left, p.length - offset);
            const Uint8* base = p.kept ? p.kept : copied_.data() + p.copiedAt;
            // The iovecs point into copied_ and the kept buffer, so this part and that buffer must
            // outlive the write of parts.
            parts.push_back({const_cast<Uint8*>(base + offset), n});
            left -= n;
            offset += n;
            if (offset == p.length) {
                ++piece;
                offset = 0;
            }
        }
        done += length;
    }
}

OFCondition EncodePart(DcmDataset& object, E_TransferSyntax xfer, TEncodedPart& part) {
    TEncodingStream stream(part);
    DcmWriteCache cache;
    // transferInit and transferEnd enclose the write, so a later encoding of the same object
    // starts afresh.
    object.transferInit();
    const OFCondition cond =
        object.write(stream, xfer, EET_ExplicitLength, &cache, EGL_recalcGL, EPD_withoutPadding);
    object.transferEnd();
    return cond;
}

// ---- receiving ----

bool TPDataReader::ReadExactly(void* buffer, size_t n) {
    auto* at = static_cast<char*>(buffer);
    while (n > 0) {
        // A short read is continued; 0 or below ends the read as failed.
        const ssize_t got = source_(at, n);
        if (got <= 0)
            return false;
        at += got;
        n -= size_t(got);
    }
    return true;
}

OFCondition TPDataReader::NextPdv(uint32_t& length, uint8_t& context, uint8_t& control) {
    // Only a P-DATA PDU with bytes sets pduLeft_, so an empty one leads straight to the next PDU
    // header. Other PDU types return without their body being read.
    while (pduLeft_ == 0) {
        unsigned char pdu[6];
        if (!ReadExactly(pdu, sizeof pdu))
            return DUL_PEERABORTEDASSOCIATION;
        const uint32_t pduLength = BigEndian32(pdu + 2);
        switch (pdu[0]) {
        case kPData:
            // An empty P-DATA PDU carries nothing, and is read past.
            pduLeft_ = pduLength;
            break;
        case kAbort:
            return DUL_PEERABORTEDASSOCIATION;
        case kReleaseRequest:
            return DUL_PEERREQUESTEDRELEASE;
        default:
            return DUL_UNEXPECTEDPDU;
        }
    }
    unsigned char pdv[kPdvHeaderBytes];
    // A PDV header must fit in what is left of the PDU.
    if (pduLeft_ < kPdvHeaderBytes)
        return DUL_ILLEGALPDU;
    if (!ReadExactly(pdv, sizeof pdv))
        return DUL_PEERABORTEDASSOCIATION;
    pduLeft_ -= kPdvHeaderBytes;
    const uint32_t itemLength = BigEndian32(pdv);
    // The item length counts the context and control bytes; the PDV must
    // lie within its PDU.
    if (itemLength < 2 || itemLength - 2 > pduLeft_)
        return DUL_ILLEGALPDU;
    length = itemLength - 2;
    context = pdv[4];
    control = pdv[5];
    return EC_Normal;
}

OFCondition TPDataReader::ReadPart(bool command, int& presentationContextID, std::string& bytes,
                                   size_t maxBytes) {
    bytes.clear();
    for (;;) {
        uint32_t length = 0;
        uint8_t context = 0, control = 0;
        OFCondition cond = NextPdv(length, context, control);
        if (cond.bad())
            return cond;
        // Control bit 0x01 marks a command PDV.
        if (((control & 0x01) != 0) != command)
            return DIMSE_UNEXPECTEDPDVTYPE;
        if (presentationContextID == 0)
            presentationContextID = context;
        if (context != presentationContextID)
            return makeDcmnetCondition(DIMSEC_INVALIDPRESENTATIONCONTEXTID, OF_error,
                                       "DIMSE: Presentation context changed within a message");
        // Each accepted PDV keeps bytes.size() at or below maxBytes, so this subtraction cannot
        // wrap.
        if (length > maxBytes - bytes.size())
            return makeDcmnetCondition(DIMSEC_RECEIVEFAILED, OF_error,
                                       "DIMSE: Message larger than any query response");
        for (size_t left = length; left > 0;) {
            // The string grows in steps of at most kGrowBytes, so a stream that ends early fails
            // before much memory is taken.
            const size_t take = std::min(left, kGrowBytes);
            const size_t at = bytes.size();
            bytes.resize(at + take);
            if (!ReadExactly(bytes.data() + at, take))
                return DUL_PEERABORTEDASSOCIATION;
            left -= take;
        }
        // pduLeft_ may remain above 0 here, and the next call then reads the next PDV from the
        // same PDU.
        pduLeft_ -= length;
        if (control & 0x02)
            return EC_Normal;
    }
}
