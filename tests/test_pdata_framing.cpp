// The P-DATA reader on byte streams made here: how it takes the parts of
// messages out of PDUs however they are packed, and how it refuses streams
// that are not sound P-DATA.
#include "dicom/PDataFraming.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmnet/cond.h>
#include <dcmtk/dcmnet/dimse.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Appends v as four bytes, most significant first, which is the order of the length fields in PDUs
// and PDV items; 22 becomes 00 00 00 16.
void PutBig32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((v >> shift) & 0xFF);
}

// One PDV as the tests lay it out: the presentation context byte, plus the two flags that PDataPdu
// packs into the control byte.
struct Pdv {
    uint8_t context;
    bool command;
    bool last;
    std::string bytes;
};

// Each item is a four-byte length, the context byte, the control byte (bit 0 for a command, bit 1
// for the last fragment) and the bytes. The length counts the two header bytes as well, so a
// 20-byte command gets length 22 and takes 26 bytes in the PDU.
std::string PDataPdu(const std::vector<Pdv>& pdvs) {
    std::string items;
    for (const Pdv& p : pdvs) {
        PutBig32(items, uint32_t(p.bytes.size() + 2));
        items += char(p.context);
        items += char((p.command ? 1 : 0) | (p.last ? 2 : 0));
        items += p.bytes;
    }
    // The six-byte PDU header is type 0x04 (P-DATA-TF), a reserved zero byte, then the length of
    // all items; for a single 20-byte command that length is 26 and the PDU is 32 bytes.
    std::string pdu{'\x04', '\0'};
    PutBig32(pdu, uint32_t(items.size()));
    return pdu + items;
}

// A stream handed out a few bytes at a time, as a socket may.
class Stream {
  public:
    // Source captures this, so the Stream must outlive every reader given its source.
    explicit Stream(std::string bytes, size_t slice) : bytes_(std::move(bytes)), slice_(slice) {}
    TPDataReader::Source Source() {
        return [this](void* buffer, size_t n) -> ssize_t {
            // take is the least of what the reader asks for, the slice and what is left, so a
            // slice of 1 returns one byte per call and the call after the last byte returns 0.
            const size_t take = std::min({n, slice_, bytes_.size() - at_});
            std::copy_n(bytes_.data() + at_, take, static_cast<char*>(buffer));
            at_ += take;
            return ssize_t(take);
        };
    }

  private:
    std::string bytes_;
    size_t slice_;
    size_t at_ = 0;
};

struct Part {
    bool command;
    std::string bytes;
};

// Messages of a command and a data set each, of many lengths.
std::vector<Part> Messages(int count) {
    // Command lengths run from 10 to 16 bytes and data-set lengths from 3 to 103; for i = 8 the
    // command is 11 bytes of 'i' and the data set is 3 + 104 % 101 = 6 bytes of 'I'.
    std::vector<Part> parts;
    for (int i = 0; i < count; ++i) {
        parts.push_back({true, std::string(size_t(10 + i % 7), char('a' + i % 26))});
        parts.push_back({false, std::string(size_t(3 + (i * 13) % 101), char('A' + i % 26))});
    }
    return parts;
}

// Every part, cut into PDVs of at most `fragment` bytes, packed `perPdu`
// PDVs to a PDU.
std::string Packed(const std::vector<Part>& parts, size_t fragment, size_t perPdu) {
    // A fragment is last when it reaches the end of its part: an 11-byte part with fragment 5
    // gives PDVs of 5, 5 and 1 bytes, and only the third is marked last. Every PDV is on context
    // 1.
    std::vector<Pdv> pdvs;
    for (const Part& p : parts)
        for (size_t at = 0; at < p.bytes.size(); at += fragment)
            pdvs.push_back(
                {1, p.command, at + fragment >= p.bytes.size(), p.bytes.substr(at, fragment)});
    std::string out;
    // PDUs take consecutive PDVs wherever parts start or end, so a part may span PDUs and one PDU
    // may end one part and begin the next; the last PDU may hold fewer than perPdu.
    for (size_t at = 0; at < pdvs.size(); at += perPdu)
        out += PDataPdu(std::vector<Pdv>(pdvs.begin() + long(at),
                                         pdvs.begin() + long(std::min(at + perPdu, pdvs.size()))));
    return out;
}

// 3 fragment sizes, 4 packings and 3 read sizes make 36 streams of 120 parts each. A fragment of
// 1000 keeps every part (at most 103 bytes) in one PDV, 100000 PDVs a PDU puts the whole stream in
// one PDU, and a slice of 1 makes each read return a single byte.
TEST(PDataReader, PartsComeOutWholeHoweverThePdusPackThem) {
    const std::vector<Part> parts = Messages(60);
    for (const size_t fragment : {size_t(1000), size_t(5), size_t(2)}) {
        for (const size_t perPdu : {size_t(1), size_t(3), size_t(100), size_t(100000)}) {
            for (const size_t slice : {size_t(1), size_t(7), size_t(65536)}) {
                SCOPED_TRACE("fragment " + std::to_string(fragment) + ", " +
                             std::to_string(perPdu) + " PDVs a PDU, read " + std::to_string(slice) +
                             " bytes at a time");
                Stream stream(Packed(parts, fragment, perPdu), slice);
                TPDataReader reader(stream.Source());
                // Parts are read in the order written, each with the command flag it was written
                // with; the bound of 1 << 20 is far above any part here.
                for (size_t i = 0; i < parts.size(); ++i) {
                    int context = 0;
                    std::string bytes;
                    const OFCondition cond =
                        reader.ReadPart(parts[i].command, context, bytes, 1 << 20);
                    ASSERT_TRUE(cond.good()) << "part " << i << ": " << cond.text();
                    ASSERT_EQ(bytes, parts[i].bytes) << "part " << i;
                    EXPECT_EQ(context, 1);
                }
                // After the last part the reader must have consumed its PDU to the end, not
                // stopped partway through one.
                EXPECT_FALSE(reader.InPdu());
            }
        }
    }
}

TEST(PDataReader, StreamsThatAreNotSoundPDataAreRefused) {
    const std::string command(20, 'c');
    std::string pdvPastItsPdu = PDataPdu({{1, true, true, command}});
    // Byte 5 is the low byte of the PDU length, so 26 becomes 22 while the PDV item still needs 4
    // + 22 = 26 bytes.
    pdvPastItsPdu[5] = char(pdvPastItsPdu[5] - 4); // the PDU ends inside its PDV
    std::string pdvTooShort = PDataPdu({{1, true, true, ""}});
    // Bytes 6 to 9 hold the PDV length; an empty PDV has length 2, and its low byte becomes 1.
    pdvTooShort[9] = 1; // a PDV length below its own two header bytes
    // Three PDUs that are not P-DATA, of types 5 (release request), 7 (abort) and 1 (associate
    // request), each with a four-byte body of zeros.
    std::string release{'\x05', '\0'};
    PutBig32(release, 4);
    release += std::string(4, '\0');
    std::string abort{'\x07', '\0'};
    PutBig32(abort, 4);
    abort += std::string(4, '\0');
    std::string associate{'\x01', '\0'};
    PutBig32(associate, 4);
    associate += std::string(4, '\0');
    // Conditions are compared by code only, so the ones built here with empty text match whatever
    // text the reader gives.
    const struct {
        const char* name;
        std::string stream;
        size_t maxBytes;
        OFCondition expected;
    } cases[] = {
        {"PDV past the end of its PDU", pdvPastItsPdu, 1024, DUL_ILLEGALPDU},
        {"PDV shorter than its header", pdvTooShort, 1024, DUL_ILLEGALPDU},
        {"data set where the command belongs", PDataPdu({{1, false, true, command}}), 1024,
         DIMSE_UNEXPECTEDPDVTYPE},
        {"context changed within the part",
         PDataPdu({{1, true, false, command}, {3, true, true, command}}), 1024,
         OFCondition(makeDcmnetCondition(DIMSEC_INVALIDPRESENTATIONCONTEXTID, OF_error, ""))},
        {"part past the bound", PDataPdu({{1, true, false, command}, {1, true, true, command}}), 30,
         OFCondition(makeDcmnetCondition(DIMSEC_RECEIVEFAILED, OF_error, ""))},
        {"release request", release, 1024, DUL_PEERREQUESTEDRELEASE},
        {"abort", abort, 1024, DUL_PEERABORTEDASSOCIATION},
        {"association request", associate, 1024, DUL_UNEXPECTEDPDU},
        {"stream ends in a PDU", PDataPdu({{1, true, true, command}}).substr(0, 15), 1024,
         DUL_PEERABORTEDASSOCIATION},
        {"stream ends", "", 1024, DUL_PEERABORTEDASSOCIATION},
    };
    // Each case reads one command part. A data set first is the wrong type, two 20-byte command
    // fragments make 40 bytes against a bound of 30, and the stream cut at 15 bytes ends 3 bytes
    // into the command, after the 6-byte PDU header and the 6-byte item header.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream(c.stream, 1024);
        TPDataReader reader(stream.Source());
        int context = 0;
        std::string bytes;
        const OFCondition cond = reader.ReadPart(true, context, bytes, c.maxBytes);
        EXPECT_TRUE(cond.bad());
        EXPECT_EQ(cond.code(), c.expected.code()) << cond.text();
        // Even when it refuses a stream, the reader must not have gathered more than the bound.
        EXPECT_LE(bytes.size(), c.maxBytes);
    }
}

} // namespace
