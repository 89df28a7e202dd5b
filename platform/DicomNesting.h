#pragma once
// A bounded look at encoded DICOM data before DCMTK parses it. DCMTK reads
// nested sequences by recursion, so a data set nested some thousand levels
// deep (a few hundred kilobytes from a hostile peer or file) overflows the
// reading thread's stack. These scans follow only the element headers,
// iteratively, and tell how deep the sequences go.
#include <cstddef>
#include <string>
#include <string_view>

// Deeper than any real identifier or header: worklist entries nest two or
// three levels.
constexpr int kMaxSequenceNesting = 32;

enum class TDicomEncoding { ImplicitLittle, ExplicitLittle, ExplicitBig };

// True when no sequence in the encoded data set lies deeper than maxDepth
// (a top-level sequence is depth 1). A stream cut short counts as far as it
// goes: the parser that follows reports the cut.
bool SequenceNestingWithin(std::string_view bytes, TDicomEncoding encoding,
                           int maxDepth = kMaxSequenceNesting);

// The same for a DICOM file: with or without preamble and meta header, its
// data set in the transfer syntax that the meta header names or, without
// one, in the encoding its first element shows. A file that cannot be read
// passes: loading it reports why. Deflated data sets cannot be scanned
// without inflating them and pass as well; *deflated (when given) tells so.
bool FileSequenceNestingWithin(const std::string& path, int maxDepth = kMaxSequenceNesting,
                               bool* deflated = nullptr);
