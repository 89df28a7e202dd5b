#pragma once
// The P-DATA-TF framing of DIMSE message parts (a command set or a data
// set), both ways, apart from the sockets that carry it and the exchanges
// that use it:
// - sending: a part as DCMTK encodes it, cut into PDUs of one PDV each, its
//   large values (a page's pixel data) sent from where they lie;
// - receiving: the PDUs read from a byte stream, their PDVs taken one after
//   another, however many a PDU holds and wherever a message ends in it.
//   DCMTK's own PDV reading steps wrongly through a PDU of three or more
//   PDVs of different lengths, which an archive may send.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/ofstd/ofcond.h>

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// A message part as DCMTK encodes it, kept as pieces in order: everything
// is copied, except the bytes of the one value given, which stay where they
// lie. A page's pixel data then goes from its own buffer to the socket, with
// no copy into a PDV buffer on the way.
class TEncodedPart : public DcmConsumer {
  public:
    TEncodedPart() = default;
    TEncodedPart(const Uint8* keep, size_t keepLength) : keep_(keep), keepLength_(keepLength) {}

    OFBool good() const override { return OFTrue; }
    OFCondition status() const override { return EC_Normal; }
    OFBool isFlushed() const override { return OFTrue; }
    // Room enough that every element is written whole, in one pass.
    offile_off_t avail() const override { return offile_off_t(1) << 40; }
    offile_off_t write(const void* buf, offile_off_t buflen) override;
    void flush() override {}

    size_t Total() const { return total_; }

    // Appends the parts of P-DATA-TF PDUs, one PDV each and at most
    // `fragment` bytes of this part per PDV, to `parts`; the 12-byte PDU
    // and PDV headers are kept in `headers`, which never moves them.
    void Frame(uint8_t presentationContextID, bool command, size_t fragment,
               std::deque<std::array<unsigned char, 12>>& headers, std::vector<iovec>& parts) const;

  private:
    struct Piece {
        const Uint8* kept; // null: copied, at copiedAt
        size_t copiedAt;
        size_t length;
    };
    // Smaller writes are headers and short values: copying them is cheaper
    // than a part of their own.
    static constexpr size_t kKeepAtLeast = 4096;
    const Uint8* keep_ = nullptr;
    size_t keepLength_ = 0;
    std::vector<Piece> pieces_;
    std::vector<Uint8> copied_;
    size_t total_ = 0;
};

// Encodes `object` as DCMTK's message exchange does before it sends it.
OFCondition EncodePart(DcmDataset& object, E_TransferSyntax xfer, TEncodedPart& part);

// Reads message parts from the PDUs of an association. The source reads up
// to n bytes into its buffer: the count read, 0 at the end of the stream,
// below 0 on failure (a bound or an abort included; the caller knows which).
// The reader holds only where it is in the current PDU, so the next part may
// start in the PDU that ends this one.
class TPDataReader {
  public:
    using Source = std::function<ssize_t(void* buffer, size_t n)>;
    explicit TPDataReader(Source source) : source_(std::move(source)) {}

    // Reads one part whole, every PDV of it on one presentation context: the
    // given one or, when 0, the first PDV's, which it then holds. A part
    // longer than maxBytes fails before its bytes are taken. Fails with
    // DUL_PEERABORTEDASSOCIATION for an A-ABORT or a stream that ends,
    // DUL_PEERREQUESTEDRELEASE for an A-RELEASE-RQ, DUL_ILLEGALPDU or
    // DUL_UNEXPECTEDPDU for anything that is not a P-DATA PDU of sound PDVs,
    // DIMSE_UNEXPECTEDPDVTYPE for a data set PDV where a command belongs or
    // the other way round.
    OFCondition ReadPart(bool command, int& presentationContextID, std::string& bytes,
                         size_t maxBytes);

    // Whether the current P-DATA PDU has bytes not yet taken: a part may be
    // waiting there that the socket no longer shows.
    bool InPdu() const { return pduLeft_ > 0; }

  private:
    bool ReadExactly(void* buffer, size_t n);
    // Reads PDUs until a PDV header: its length (without the header), its
    // context and its control byte.
    OFCondition NextPdv(uint32_t& length, uint8_t& context, uint8_t& control);

    Source source_;
    uint64_t pduLeft_ = 0; // bytes of the current P-DATA PDU not yet read
};
