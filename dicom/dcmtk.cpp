/*
 * Wraps DCMTK's data classes in the program's own types. Each wrapper owns its DCMTK object
 * through a unique_ptr, and every OFCondition becomes a TOFCondition. A TDcmElement owns its
 * element until Insert or InsertSeq puts it into an item; only then does it let go, so a failed
 * insert still frees it. TDcmItem remembers the single item of the sequence StartSeq last opened,
 * and InsertSeq fills that item until CloseSeq. Codec registration runs under one mutex, with a
 * flag for each codec family; the file also splits person names and checks the data dictionary.
 */
#include "dicom/dcmtk.h"

#include "platform/DicomNesting.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrpn.h>
#include <dcmtk/dcmdata/dcvrpobw.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djencode.h>

#include <mutex>

// A good condition gives a default-built TOFCondition; a bad one keeps DCMTK's text.
TOFCondition TOFCondition::From(const OFCondition& cond) {
    if (cond.good())
        return {};
    // A bad condition never reports code 0: callers treat 0 as success.
    int code = cond.code() != 0 ? cond.code() : 1;
    return {code, cond.text()};
}

// ---------------------------------------------------------------------------

TDcmTagKey::TDcmTagKey(int group, int element)
    : key_(std::make_unique<DcmTagKey>(Uint16(group), Uint16(element))) {}
TDcmTagKey::~TDcmTagKey() = default;

TDcmTag::TDcmTag(int group, int element)
    : tag_(std::make_unique<DcmTag>(Uint16(group), Uint16(element))) {}
TDcmTag::~TDcmTag() = default;

// ---------------------------------------------------------------------------

TDcmElement::TDcmElement(DcmElement* owned) : element_(owned) {}
TDcmElement::~TDcmElement() = default;

// The length argument is ignored; the element starts empty.
std::unique_ptr<TDcmElement> TDcmElement::Create(const TDcmTag& tag, int /*length*/) {
    DcmElement* element = nullptr;
    // Tags outside the dictionary (the program's own group 0033 elements
    // among them) become text-capable elements; a put of text must read
    // back unchanged.
    OFCondition cond = DcmItem::newDicomElement(element, tag.Tag());
    // Anything allocated by the failed call is freed, and the tag is tried again with VR LO, so
    // that string puts and gets work on it.
    if (cond.bad() || element == nullptr) {
        delete element;
        DcmTag lo(tag.Tag());
        lo.setVR(DcmVR(EVR_LO));
        element = DcmItem::newDicomElement(lo);
    }
    return std::make_unique<TDcmElement>(element);
}

TOFCondition TDcmElement::PutString(const char* text) {
    // A null text is put as an empty string.
    return TOFCondition::From(element_->putString(text ? text : ""));
}

TOFCondition TDcmElement::PutUint16(uint16_t value) {
    return TOFCondition::From(element_->putUint16(value));
}

TOFCondition TDcmElement::PutUint8Array2(const uint8_t* values, unsigned long count) {
    OFCondition cond = element_->putUint8Array(values, count);
    // An element that may be OB or OW (pixel data) holds bytes now, as it
    // does after CreateUint8Array; left as OW, 8-bit pixels would be
    // written as 16-bit words.
    if (cond.good() && dynamic_cast<DcmPolymorphOBOW*>(element_.get()) != nullptr)
        cond = element_->setVR(EVR_OB);
    return TOFCondition::From(cond);
}

uint8_t* TDcmElement::CreateUint8Array(unsigned long count, TOFCondition& cond) {
    Uint8* bytes = nullptr;
    // 0xFFFFFFFF is the reserved undefined length, so one less is the longest value; the check
    // comes before the Uint32 cast, so a 64-bit count cannot be cut down to a small array.
    if (count > 0xFFFFFFFEul) {
        cond = TOFCondition::Failure("Value too long for a DICOM element");
        return nullptr;
    }
    cond = TOFCondition::From(element_->createUint8Array(Uint32(count), bytes));
    // On failure the caller gets null, with cond saying why; on success the bytes are the
    // element's buffer, to be filled in place.
    return cond.Good() ? bytes : nullptr;
}

// ---------------------------------------------------------------------------

const char* TDcmXfer::GetXferID() const {
    // A negative code gives empty text rather than being cast to a transfer syntax.
    if (code_ < 0)
        return "";
    return DcmXfer(E_TransferSyntax(code_)).getXferID();
}

// ---------------------------------------------------------------------------

TDcmItem::~TDcmItem() = default;

// Builds a sequence holding one empty item and puts it into this item, replacing any sequence with
// the same tag. Each object leaves its unique_ptr only after its new owner accepted it, so a
// failed step frees whatever nothing else owns yet. openSeqItem_ then points into the tree the
// item owns.
TOFCondition TDcmItem::StartSeq(int group, int element) {
    auto seq = std::make_unique<DcmSequenceOfItems>(DcmTag(Uint16(group), Uint16(element)));
    auto item = std::make_unique<DcmItem>();
    DcmItem* itemPtr = item.get();
    OFCondition cond = seq->append(item.get());
    if (cond.good())
        item.release();
    else
        return TOFCondition::From(cond);
    cond = Item().insert(seq.get(), OFTrue);
    if (cond.bad())
        return TOFCondition::From(cond);
    seq.release();
    openSeqItem_ = itemPtr;
    return {};
}

// Needs StartSeq first. The element is released only when the insert succeeded; otherwise the
// wrapper still deletes it.
TOFCondition TDcmItem::InsertSeq(std::unique_ptr<TDcmElement> element, bool replace) {
    if (!element)
        return TOFCondition::Failure("No element");
    if (openSeqItem_ == nullptr)
        return TOFCondition::Failure("No sequence is open");
    OFCondition cond = openSeqItem_->insert(element->Element(), replace);
    if (cond.good())
        element->Release();
    return TOFCondition::From(cond);
}

TOFCondition TDcmItem::CloseSeq() {
    // Only forgets the open item; the sequence and what was put into it stay in the data set.
    openSeqItem_ = nullptr;
    return {};
}

TOFCondition TDcmItem::Insert(std::unique_ptr<TDcmElement> element, bool replace) {
    if (!element)
        return TOFCondition::Failure("No element");
    OFCondition cond = Item().insert(element->Element(), replace);
    if (cond.good())
        element->Release(); // now the item's
    return TOFCondition::From(cond);
}

std::unique_ptr<TDcmElement> TDcmItem::Remove(const TDcmTagKey& key) {
    // The removed element now belongs to the caller through the returned wrapper; an absent tag
    // gives null.
    DcmElement* removed = Item().remove(key.Key());
    if (removed == nullptr)
        return nullptr;
    return std::make_unique<TDcmElement>(removed);
}

TOFCondition TDcmItem::FindAndGetString(const TDcmTagKey& key, std::string& value, size_t size,
                                        unsigned long pos, bool searchIntoSub) const {
    OFString s;
    OFCondition cond = Item().findAndGetOFString(key.Key(), s, pos, searchIntoSub);
    // value keeps at most size characters of what was read, so with size 64 a 70-character value
    // keeps its first 64.
    value.assign(s.c_str(), std::min<size_t>(s.length(), size));
    return TOFCondition::From(cond);
}

TOFCondition TDcmItem::FindAndGetStringArray(const TDcmTagKey& key, std::string& value, size_t size,
                                             bool searchIntoSub) const {
    OFString s;
    // All values of a multi-valued element come back as one text, joined by backslashes, and are
    // then cut to size like a single value.
    OFCondition cond = Item().findAndGetOFStringArray(key.Key(), s, searchIntoSub);
    value.assign(s.c_str(), std::min<size_t>(s.length(), size));
    return TOFCondition::From(cond);
}

bool TDcmItem::CanWriteXfer(int newXfer, int oldXfer) const {
    return Item().canWriteXfer(E_TransferSyntax(newXfer), E_TransferSyntax(oldXfer));
}

// ---------------------------------------------------------------------------

TDcmDataSet::TDcmDataSet() : dataset_(std::make_unique<DcmDataset>()) {}
TDcmDataSet::TDcmDataSet(std::unique_ptr<DcmDataset> owned) : dataset_(std::move(owned)) {}
TDcmDataSet::~TDcmDataSet() = default;

// The transfer syntax argument is ignored; the result is always a new empty data set.
std::unique_ptr<TDcmDataSet> TDcmDataSet::Create(int /*xfer*/) {
    return std::make_unique<TDcmDataSet>();
}

std::unique_ptr<TDcmXfer> TDcmDataSet::GetOriginalXfer() const {
    E_TransferSyntax xfer = dataset_->getOriginalXfer();
    // EXS_Unknown is mapped to the program's own kXferUnknown code.
    return std::make_unique<TDcmXfer>(xfer == EXS_Unknown ? kXferUnknown : int(xfer));
}

TOFCondition TDcmDataSet::ChooseRepresentation(int xfer) {
    // No representation parameters are passed, so the registered codecs' defaults apply.
    return TOFCondition::From(dataset_->chooseRepresentation(E_TransferSyntax(xfer), nullptr));
}

DcmItem& TDcmDataSet::Item() const {
    return *dataset_;
}

// ---------------------------------------------------------------------------

TDcmFileFormat::TDcmFileFormat() : file_(std::make_unique<DcmFileFormat>()) {}

// A null data set gives an empty file format.
TDcmFileFormat::TDcmFileFormat(const TDcmDataSet* dataSet)
    : file_(dataSet ? std::make_unique<DcmFileFormat>(&dataSet->DataSet())
                    : std::make_unique<DcmFileFormat>()) {}

TDcmFileFormat::~TDcmFileFormat() = default;

TOFCondition TDcmFileFormat::LoadFile(const char* fileName, int readXfer, int groupLength,
                                      uint32_t maxReadLength, int readMode) {
    // DCMTK reads nested sequences by recursion; a file nested some
    // thousand levels deep would overflow the reading thread's stack.
    if (fileName != nullptr && !FileSequenceNestingWithin(fileName))
        return TOFCondition::Failure("the file nests sequences deeper than " +
                                     std::to_string(kMaxSequenceNesting) + " levels");
    // The enum arguments are the program's ints cast straight to DCMTK's enum types.
    return TOFCondition::From(file_->loadFile(OFFilename(fileName), E_TransferSyntax(readXfer),
                                              E_GrpLenEncoding(groupLength), maxReadLength,
                                              E_FileReadMode(readMode)));
}

TOFCondition TDcmFileFormat::SaveFile(const char* fileName, int writeXfer, int encodingType,
                                      int groupLength, int padEncoding, uint32_t padLength,
                                      uint32_t subPadLength, bool /*groupLengthsValid*/) {
    // groupLengthsValid is ignored, and EWM_createNewMeta writes a fresh meta header on every
    // save.
    return TOFCondition::From(file_->saveFile(
        OFFilename(fileName), E_TransferSyntax(writeXfer), E_EncodingType(encodingType),
        E_GrpLenEncoding(groupLength), E_PaddingEncoding(padEncoding), padLength, subPadLength,
        EWM_createNewMeta));
}

std::unique_ptr<TDcmDataSet> TDcmFileFormat::GetDataSet() {
    // Load the whole data set before detaching it: values longer than the
    // maximum read length are otherwise still read from the file later.
    file_->loadAllDataIntoMemory();
    return std::make_unique<TDcmDataSet>(std::unique_ptr<DcmDataset>(file_->getAndRemoveDataset()));
}

// ---------------------------------------------------------------------------

namespace {
// A function-local static, so the mutex is built on first use, whatever order static objects are
// set up in.
std::mutex& CodecMutex() {
    static std::mutex m;
    return m;
}
bool rleRegistered = false; // guarded by CodecMutex()
bool jpegRegistered = false;
} // namespace

void TDcmRLEEncoderRegistration::RegisterCodecs(bool createSOPInstanceUID, bool verbose,
                                                uint32_t fragmentSize, bool createOffsetTable,
                                                bool convertToSC) {
    (void)verbose; // DCMTK 3.6 logs through its own logger
    // The registration and its flag change under one lock, so IsRegistered never sees one without
    // the other.
    std::lock_guard lock(CodecMutex());
    DcmRLEEncoderRegistration::registerCodecs(createSOPInstanceUID, fragmentSize, createOffsetTable,
                                              convertToSC);
    rleRegistered = true;
}

// The flag is cleared even if nothing was registered; SendPage2Pacs calls this after every page.
void TDcmRLEEncoderRegistration::Cleanup() {
    std::lock_guard lock(CodecMutex());
    DcmRLEEncoderRegistration::cleanup();
    rleRegistered = false;
}

bool TDcmRLEEncoderRegistration::IsRegistered() {
    std::lock_guard lock(CodecMutex());
    return rleRegistered;
}

void TDJEncoderRegistration::RegisterCodecs(
    E_CompressionColorSpaceConversion compressionCSConversion, E_UIDCreation createSOPInstanceUID,
    bool verbose, bool optimizeHuffman, int smoothingFactor, int forcedBitDepth,
    uint32_t fragmentSize, bool createOffsetTable, E_SubSampling sampleFactors, bool writeYBR422,
    bool convertToSC, uint32_t windowType, uint32_t windowParameter, double voiCenter,
    double voiWidth, uint32_t roiLeft, uint32_t roiTop, uint32_t roiWidth, uint32_t roiHeight,
    bool usePixelValues, bool useModalityRescale) {
    (void)verbose;
    std::lock_guard lock(CodecMutex());
    // Every argument but verbose is passed through in its own order.
    DJEncoderRegistration::registerCodecs(
        compressionCSConversion, createSOPInstanceUID, optimizeHuffman, smoothingFactor,
        forcedBitDepth, fragmentSize, createOffsetTable, sampleFactors, writeYBR422, convertToSC,
        windowType, windowParameter, voiCenter, voiWidth, roiLeft, roiTop, roiWidth, roiHeight,
        usePixelValues, useModalityRescale);
    jpegRegistered = true;
}

void TDJEncoderRegistration::Cleanup() {
    std::lock_guard lock(CodecMutex());
    DJEncoderRegistration::cleanup();
    jpegRegistered = false;
}

bool TDJEncoderRegistration::IsRegistered() {
    std::lock_guard lock(CodecMutex());
    return jpegRegistered;
}

// ---------------------------------------------------------------------------

bool GetNameComponentsFromString(const std::string& name, std::string* lastName,
                                 std::string* firstName, std::string* middleName,
                                 std::string* namePrefix, std::string* nameSuffix, int group) {
    // group picks one of the three component groups of a person name, 0 to 2; any other value
    // returns false before any output is touched.
    if (group < 0 || group > 2)
        return false;
    OFString last, first, middle, prefix, suffix;
    OFCondition cond = DcmPersonName::getNameComponentsFromString(
        OFString(name.data(), name.size()), last, first, middle, prefix, suffix,
        static_cast<unsigned int>(group));
    if (cond.bad())
        return false;
    // A null output skips that component, so a caller can ask for the last name alone.
    auto put = [](std::string* out, const OFString& v) {
        if (out)
            out->assign(v.c_str(), v.length());
    };
    put(lastName, last);
    put(firstName, first);
    put(middleName, middle);
    put(namePrefix, prefix);
    put(nameSuffix, suffix);
    return true;
}

// Besides loading, checks that Patient's Name resolves to VR PN, which catches a dictionary that
// is loaded but lacks the standard entries; an empty result means the check passed.
std::string CheckDataDictionary() {
    if (!dcmDataDict.isDictionaryLoaded())
        return "DCMTK's data dictionary is not loaded (set DCMDICTPATH to dicom.dic)";
    const DcmDataDictionary& dict = dcmDataDict.rdlock();
    const DcmDictEntry* e = dict.findEntry(DCM_PatientName, nullptr);
    bool ok = e != nullptr && e->getEVR() == EVR_PN;
    // The read lock is released before either outcome is returned, so no path leaves the
    // dictionary locked.
    dcmDataDict.rdunlock();
    return ok ? std::string() : "DCMTK's data dictionary lacks Patient's Name";
}
