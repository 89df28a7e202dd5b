// The nesting scan that guards DCMTK's recursive reader: exact at the limit,
// in every encoding, and not fooled by values that only look like items.
#include "platform/DicomNesting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

namespace {

// Writes element headers in one encoding.
struct Writer {
    TDicomEncoding encoding;
    std::string out;

    void U16(uint16_t v) {
        if (encoding == TDicomEncoding::ExplicitBig) {
            out += char(v >> 8);
            out += char(v & 0xFF);
        } else {
            out += char(v & 0xFF);
            out += char(v >> 8);
        }
    }
    void U32(uint32_t v) {
        if (encoding == TDicomEncoding::ExplicitBig) {
            U16(uint16_t(v >> 16));
            U16(uint16_t(v & 0xFFFF));
        } else {
            U16(uint16_t(v & 0xFFFF));
            U16(uint16_t(v >> 16));
        }
    }
    void Tag(uint16_t group, uint16_t element) {
        U16(group);
        U16(element);
    }
    // A sequence or OB header with a four-byte length.
    void Long(uint16_t group, uint16_t element, const char* vr, uint32_t length) {
        Tag(group, element);
        if (encoding != TDicomEncoding::ImplicitLittle) {
            out += vr;
            U16(0);
        }
        U32(length);
    }
    void Short(uint16_t group, uint16_t element, const char* vr, const std::string& value) {
        Tag(group, element);
        if (encoding != TDicomEncoding::ImplicitLittle) {
            out += vr;
            U16(uint16_t(value.size()));
        } else {
            U32(uint32_t(value.size()));
        }
        out += value;
    }
    void Item(uint32_t length) {
        Tag(0xFFFE, 0xE000);
        U32(length);
    }
    void Delimiters() {
        Tag(0xFFFE, 0xE00D);
        U32(0);
        Tag(0xFFFE, 0xE0DD);
        U32(0);
    }
};

// `depth` nested sequences of one item each, undefined lengths.
std::string Undefined(TDicomEncoding encoding, int depth) {
    Writer w{encoding, {}};
    for (int i = 0; i < depth; ++i) {
        w.Long(0x0040, 0x0100, "SQ", 0xFFFFFFFF);
        w.Item(0xFFFFFFFF);
    }
    w.Short(0x0010, 0x0010, "PN", "A^B ");
    for (int i = 0; i < depth; ++i)
        w.Delimiters();
    return w.out;
}

// The same with defined lengths, built from the inside out.
std::string Defined(TDicomEncoding encoding, int depth) {
    Writer inner{encoding, {}};
    inner.Short(0x0010, 0x0010, "PN", "A^B ");
    std::string body = inner.out;
    for (int i = 0; i < depth; ++i) {
        Writer w{encoding, {}};
        w.Item(uint32_t(body.size()));
        const std::string item = w.out + body;
        Writer s{encoding, {}};
        s.Long(0x0040, 0x0100, "SQ", uint32_t(item.size()));
        body = s.out + item;
    }
    // Something after the sequences, so that closing them is checked too.
    Writer tail{encoding, {}};
    tail.Long(0x0040, 0x0100, "SQ", 0xFFFFFFFF);
    tail.Item(0xFFFFFFFF);
    tail.Delimiters();
    return body + tail.out;
}

// Encapsulated pixel data whose fragments hold bytes that look like nested
// sequences: they are pixels, not elements.
std::string Fragments(TDicomEncoding encoding) {
    const std::string lookalike = Undefined(encoding, 100);
    Writer w{encoding, {}};
    w.Long(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
    w.Item(0);
    w.Item(uint32_t(lookalike.size()));
    w.out += lookalike;
    w.Tag(0xFFFE, 0xE0DD);
    w.U32(0);
    return w.out;
}

struct NestingCase {
    const char* name;
    std::function<std::string(TDicomEncoding)> bytes;
    bool within;
};

void PrintTo(const NestingCase& c, std::ostream* os) {
    *os << c.name;
}

const NestingCase kCases[] = {
    {"UndefinedAtTheLimit", [](TDicomEncoding e) { return Undefined(e, kMaxSequenceNesting); },
     true},
    {"UndefinedOneDeeper", [](TDicomEncoding e) { return Undefined(e, kMaxSequenceNesting + 1); },
     false},
    {"DefinedAtTheLimit", [](TDicomEncoding e) { return Defined(e, kMaxSequenceNesting); }, true},
    {"DefinedOneDeeper", [](TDicomEncoding e) { return Defined(e, kMaxSequenceNesting + 1); },
     false},
    // Sequences side by side do not add up.
    {"ManyShallowSequences",
     [](TDicomEncoding e) {
         std::string s;
         for (int i = 0; i < 100; ++i)
             s += Undefined(e, 2);
         return s;
     },
     true},
    {"PixelFragmentsThatLookNested", [](TDicomEncoding e) { return Fragments(e); }, true},
    // A stream cut in the middle is the parser's to refuse.
    {"CutShort",
     [](TDicomEncoding e) {
         const std::string s = Undefined(e, 5);
         return s.substr(0, s.size() / 2 + 3);
     },
     true},
};

class Nesting : public ::testing::TestWithParam<std::tuple<NestingCase, TDicomEncoding>> {};

TEST_P(Nesting, CountsSequencesNotBytes) {
    const auto& [c, encoding] = GetParam();
    EXPECT_EQ(SequenceNestingWithin(c.bytes(encoding), encoding), c.within);
}

std::string
CaseName(const ::testing::TestParamInfo<std::tuple<NestingCase, TDicomEncoding>>& info) {
    static const char* const names[] = {"Implicit", "ExplicitLittle", "ExplicitBig"};
    return std::string(std::get<0>(info.param).name) + names[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Encodings, Nesting,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(TDicomEncoding::ImplicitLittle,
                                                              TDicomEncoding::ExplicitLittle,
                                                              TDicomEncoding::ExplicitBig)),
                         CaseName);

} // namespace
