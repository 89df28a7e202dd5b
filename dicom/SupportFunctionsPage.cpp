#include "dicom/SupportFunctionsPage.h"

#include "dicom/SupportFunctions.h"
#include "platform/Log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Rows converted at a time on the general path: enough to keep Qt's
// per-call overhead small, few enough that the scratch image stays tiny
// next to the page itself.
constexpr int kRowsPerChunk = 64;

// Row converters. A page at 300 dpi is some nine million pixels, so the
// common formats get paths that run at about the speed of a plain copy: on
// x86 with SSSE3 the bytes are shuffled sixteen pixels at a time and stored
// past the cache (the page is far larger than any cache, and nothing reads
// it again before it is sent). Every path writes exactly width x 3 bytes.

inline void PutPixel(QRgb p, uint8_t* out) {
    out[0] = uint8_t(qRed(p));
    out[1] = uint8_t(qGreen(p));
    out[2] = uint8_t(qBlue(p));
}

// Colour of 32-bit pixels; the alpha channel is dropped, not blended, so a
// transparent area keeps the colour it has.
void PutRowRgb32Plain(const uchar* line, int width, uint8_t* out) {
    const QRgb* px = reinterpret_cast<const QRgb*>(line);
    for (int x = 0; x < width; ++x, out += 3)
        PutPixel(px[x], out);
}

void PutRowGreyPlain(const uchar* line, int width, uint8_t* out) {
    for (int x = 0; x < width; ++x, out += 3)
        out[0] = out[1] = out[2] = line[x];
}

#if defined(__x86_64__) || defined(__i386__)
#define TB_PAGE_SSSE3 1

bool HaveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

// Pixels up to the first 16-byte boundary of out; the stream stores below
// need aligned addresses. Since 3 and 16 share no factor, at most 15.
int PixelsToAlignment(const uint8_t* out, int width) {
    int n = 0;
    while (n < width && ((reinterpret_cast<uintptr_t>(out) + 3u * unsigned(n)) & 15u) != 0)
        ++n;
    return n;
}

__attribute__((target("ssse3"))) void PutRowRgb32Ssse3(const uchar* line, int width, uint8_t* out) {
    const QRgb* px = reinterpret_cast<const QRgb*>(line);
    int x = PixelsToAlignment(out, width);
    PutRowRgb32Plain(line, x, out);
    out += 3 * x;
    // In memory a QRgb is B, G, R, A on little-endian machines.
    const __m128i toRGB = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    for (; x + 16 <= width; x += 16, out += 48) {
        const __m128i* src = reinterpret_cast<const __m128i*>(px + x);
        const __m128i a0 = _mm_shuffle_epi8(_mm_loadu_si128(src), toRGB);
        const __m128i a1 = _mm_shuffle_epi8(_mm_loadu_si128(src + 1), toRGB);
        const __m128i a2 = _mm_shuffle_epi8(_mm_loadu_si128(src + 2), toRGB);
        const __m128i a3 = _mm_shuffle_epi8(_mm_loadu_si128(src + 3), toRGB);
        __m128i* dst = reinterpret_cast<__m128i*>(out);
        _mm_stream_si128(dst, _mm_or_si128(a0, _mm_slli_si128(a1, 12)));
        _mm_stream_si128(dst + 1, _mm_or_si128(_mm_srli_si128(a1, 4), _mm_slli_si128(a2, 8)));
        _mm_stream_si128(dst + 2, _mm_or_si128(_mm_srli_si128(a2, 8), _mm_slli_si128(a3, 4)));
    }
    PutRowRgb32Plain(reinterpret_cast<const uchar*>(px + x), width - x, out);
}

__attribute__((target("ssse3"))) void PutRowGreySsse3(const uchar* line, int width, uint8_t* out) {
    int x = PixelsToAlignment(out, width);
    PutRowGreyPlain(line, x, out);
    out += 3 * x;
    const __m128i m0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m128i m1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m128i m2 =
        _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    for (; x + 16 <= width; x += 16, out += 48) {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x));
        __m128i* dst = reinterpret_cast<__m128i*>(out);
        _mm_stream_si128(dst, _mm_shuffle_epi8(g, m0));
        _mm_stream_si128(dst + 1, _mm_shuffle_epi8(g, m1));
        _mm_stream_si128(dst + 2, _mm_shuffle_epi8(g, m2));
    }
    PutRowGreyPlain(line + x, width - x, out);
}
#endif

using RowConverter = void (*)(const uchar*, int, uint8_t*);

RowConverter Rgb32Rows() {
#ifdef TB_PAGE_SSSE3
    if (HaveSsse3())
        return PutRowRgb32Ssse3;
#endif
    return PutRowRgb32Plain;
}

RowConverter GreyRows() {
#ifdef TB_PAGE_SSSE3
    if (HaveSsse3())
        return PutRowGreySsse3;
#endif
    return PutRowGreyPlain;
}

// Stream stores are weakly ordered: fence them before the page is handed
// to another thread.
void FinishStores() {
#ifdef TB_PAGE_SSSE3
    _mm_sfence();
#endif
}

// Black-and-white pages, eight pixels per byte: one look-up of 24 bytes per
// source byte, built from the page's own two colours.
class MonoRows {
  public:
    MonoRows(QRgb colour0, QRgb colour1, bool lsbFirst) {
        for (int byte = 0; byte < 256; ++byte)
            for (int bit = 0; bit < 8; ++bit) {
                const int shift = lsbFirst ? bit : 7 - bit;
                PutPixel(((byte >> shift) & 1) ? colour1 : colour0, &table_[byte][bit * 3]);
            }
    }
    void Put(const uchar* line, int width, uint8_t* out) const {
        const int whole = width / 8;
        for (int i = 0; i < whole; ++i, out += 24)
            std::memcpy(out, table_[line[i]], 24);
        const int rest = width % 8;
        if (rest > 0)
            std::memcpy(out, table_[line[whole]], size_t(rest) * 3);
    }

  private:
    uint8_t table_[256][24];
};

// Writes the page as rows of width x 3 bytes, top row first and without the
// padding Qt keeps at the end of each scan line, straight into out. Formats
// without a direct path are converted a few rows at a time, so no second
// copy of the whole page is ever made. False when Qt cannot convert.
bool PutPageRows(const QImage& page, uint8_t* out) {
    const int width = page.width();
    const int height = page.height();
    const size_t rowBytes = size_t(width) * 3;

    switch (page.format()) {
    case QImage::Format_RGB888:
        for (int y = 0; y < height; ++y, out += rowBytes)
            std::memcpy(out, page.constScanLine(y), rowBytes);
        return true;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32: {
        const RowConverter put = Rgb32Rows();
        for (int y = 0; y < height; ++y, out += rowBytes)
            put(page.constScanLine(y), width, out);
        FinishStores();
        return true;
    }
    case QImage::Format_Grayscale8: {
        const RowConverter put = GreyRows();
        for (int y = 0; y < height; ++y, out += rowBytes)
            put(page.constScanLine(y), width, out);
        FinishStores();
        return true;
    }
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        if (page.colorCount() >= 2) {
            // The 6 KB table lives on the heap, not the stack.
            const auto rows = std::make_unique<MonoRows>(page.color(0), page.color(1),
                                                         page.format() == QImage::Format_MonoLSB);
            for (int y = 0; y < height; ++y, out += rowBytes)
                rows->Put(page.constScanLine(y), width, out);
            return true;
        }
        break;
    default:
        break;
    }

    // Everything else (indexed, 16-bit, premultiplied, ...) goes through
    // Qt's own conversion to unpremultiplied ARGB32.
    const RowConverter put = Rgb32Rows();
    for (int y = 0; y < height; y += kRowsPerChunk) {
        const int rows = std::min(kRowsPerChunk, height - y);
        QImage chunk(page.constScanLine(y), width, rows, page.bytesPerLine(), page.format());
        if (chunk.isNull())
            return false;
        if (!page.colorTable().isEmpty())
            chunk.setColorTable(page.colorTable());
        const QImage argb = chunk.convertToFormat(QImage::Format_ARGB32);
        if (argb.isNull())
            return false;
        for (int r = 0; r < rows; ++r, out += rowBytes)
            put(argb.constScanLine(r), width, out);
    }
    FinishStores();
    return true;
}

} // namespace

bool PageSizeFits(int width, int height, std::string& error) {
    if (width <= 0 || height <= 0) {
        error = "The page has no pixels (" + std::to_string(width) + " x " +
                std::to_string(height) + ")";
        return false;
    }
    if (width > kMaxPageSide || height > kMaxPageSide) {
        error = "The page is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels; a DICOM image can have at most " + std::to_string(kMaxPageSide) +
                " rows and columns";
        return false;
    }
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 3u;
    if (bytes > kMaxPixelDataLength) {
        error = "The page is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels; its " + std::to_string(bytes) +
                " bytes of pixel data do not fit in one DICOM element";
        return false;
    }
    return true;
}

bool CreateSCFile(int pageIndex, TDcmDataSet& dataSet, const QImage& page, std::string& error) {
    LOG_METHOD();
    return CreateSCDataSet(dataSet, page.width(), page.height(), page, pageIndex, error);
}

bool CreateSCDataSet(TDcmDataSet& dataSet, int width, int height, const QImage& page, int pageIndex,
                     std::string& error) {
    LOG_METHOD();
    LOG_VALUE("Page", pageIndex);
    LOG_VALUE("Width", width);
    LOG_VALUE("Height", height);
    error.clear();

    if (page.isNull()) {
        error = "The page has no image";
        return false;
    }
    if (width != page.width() || height != page.height()) {
        error = "The page's size " + std::to_string(width) + " x " + std::to_string(height) +
                " does not match its image (" + std::to_string(page.width()) + " x " +
                std::to_string(page.height()) + ")";
        return false;
    }
    if (!PageSizeFits(width, height, error))
        return false;
    if (pageIndex < 0) {
        error = "Invalid page index " + std::to_string(pageIndex);
        return false;
    }

    // The pixels are written straight into the element's own buffer: a page
    // at 300 dpi is some 26 MB, and every extra copy would cost as much.
    const size_t rowBytes = size_t(width) * 3u;
    const unsigned long length = static_cast<unsigned long>(uint64_t(width) * height * 3u);
    try {
        auto tag = TDcmTag::Create(0x7FE0, 0x0010);
        auto pixelData = TDcmElement::Create(*tag);
        TOFCondition cond;
        uint8_t* pixels = nullptr;
        if (page.format() == QImage::Format_RGB888 && size_t(page.bytesPerLine()) == rowBytes)
            // Already the element's layout: one copy into a buffer that is
            // not cleared first, one pass over the page fewer.
            cond = pixelData->PutUint8Array2(page.constBits(), length);
        else if ((pixels = pixelData->CreateUint8Array(length, cond)) == nullptr && cond.Good())
            cond = TOFCondition::Failure("no buffer");
        if (cond.Bad()) {
            error = std::string("No room for the page's pixel data: ") + cond.Text();
            return false;
        }
        if (pixels != nullptr && !PutPageRows(page, pixels)) {
            error = "The page's image could not be converted to RGB";
            return false;
        }
        // The pixel data goes in first: if it cannot be inserted, the data
        // set has not been touched yet.
        cond = dataSet.Insert(std::move(pixelData), true);
        if (cond.Bad()) {
            error = std::string("The page's pixel data could not be added: ") + cond.Text();
            return false;
        }
    } catch (const std::bad_alloc&) {
        error = "Out of memory while converting the page";
        return false;
    }

    DcmPutUint16(dataSet, 0x0028, 0x0002, 3);
    DcmPutString(dataSet, 0x0028, 0x0004, "RGB");
    DcmPutUint16(dataSet, 0x0028, 0x0006, 0);
    DcmPutString(dataSet, 0x0028, 0x0008, "1");
    DcmPutUint16(dataSet, 0x0028, 0x0010, uint16_t(height));
    DcmPutUint16(dataSet, 0x0028, 0x0011, uint16_t(width));
    DcmPutUint16(dataSet, 0x0028, 0x0100, 8);
    DcmPutUint16(dataSet, 0x0028, 0x0101, 8);
    DcmPutUint16(dataSet, 0x0028, 0x0102, 7);
    DcmPutUint16(dataSet, 0x0028, 0x0103, 0);
    DcmPutString(dataSet, 0x0020, 0x0013, std::to_string(int64_t(pageIndex) + 1));
    DcmPutString(dataSet, 0x0008, 0x0016, kSecondaryCaptureSOPClass);
    std::string sopInstanceUID;
    GenerateUID(std::string(), sopInstanceUID);
    DcmPutString(dataSet, 0x0008, 0x0018, sopInstanceUID);
    return true;
}
