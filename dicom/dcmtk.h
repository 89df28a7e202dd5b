#pragma once
// Thin C++ binding over DCMTK for data sets, elements, tags, files, codec
// registration and person-name splitting. Objects are owned by value or by
// std::unique_ptr; conditions are plain values that outlive whatever made
// them.
#include <cstdint>
#include <memory>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmjpeg/djutils.h>

class DcmDataset;
class DcmElement;
class DcmFileFormat;
class DcmItem;
class DcmTag;
class DcmTagKey;
class OFCondition;

// Transfer-syntax codes follow DCMTK's E_TransferSyntax numbering.
constexpr int kXferUnknown = -1;
constexpr int kXferLittleEndianImplicit = 0;

class TOFCondition {
  public:
    TOFCondition() = default; // a good condition
    TOFCondition(int code, std::string text) : code_(code), text_(std::move(text)) {}
    static TOFCondition From(const OFCondition& cond);
    static TOFCondition Failure(std::string text) { return {1, std::move(text)}; }

    bool Good() const { return code_ == 0; }
    bool Bad() const { return code_ != 0; }
    int Code() const { return code_; }
    const char* Text() const { return text_.c_str(); }

  private:
    int code_ = 0;
    std::string text_ = "Normal";
};

class TDcmTagKey {
  public:
    TDcmTagKey(int group, int element);
    ~TDcmTagKey();
    static std::unique_ptr<TDcmTagKey> Create(int group, int element) {
        return std::make_unique<TDcmTagKey>(group, element);
    }
    const DcmTagKey& Key() const { return *key_; }

  private:
    std::unique_ptr<DcmTagKey> key_;
};

class TDcmTag {
  public:
    TDcmTag(int group, int element);
    ~TDcmTag();
    static std::unique_ptr<TDcmTag> Create(int group, int element) {
        return std::make_unique<TDcmTag>(group, element);
    }
    const DcmTag& Tag() const { return *tag_; }

  private:
    std::unique_ptr<DcmTag> tag_;
};

class TDcmElement {
  public:
    explicit TDcmElement(DcmElement* owned);
    ~TDcmElement();
    // The element takes the value representation the data dictionary gives
    // its tag; the length is always 0.
    static std::unique_ptr<TDcmElement> Create(const TDcmTag& tag, int length = 0);

    TOFCondition PutString(const char* text);
    TOFCondition PutUint16(uint16_t value);
    TOFCondition PutUint8Array2(const uint8_t* values, unsigned long count);
    // Sets the length of an OB value and hands back its own buffer, so that
    // large pixel data can be written in place without an extra copy.
    uint8_t* CreateUint8Array(unsigned long count, TOFCondition& cond);

    DcmElement* Element() const { return element_.get(); }
    DcmElement* Release() { return element_.release(); }

  private:
    std::unique_ptr<DcmElement> element_;
};

class TDcmXfer {
  public:
    explicit TDcmXfer(int code) : code_(code) {}
    int GetXfer() const { return code_; }
    const char* GetXferID() const;

  private:
    int code_;
};

class TDcmItem {
  public:
    virtual ~TDcmItem();

    TOFCondition StartSeq(int group, int element);
    TOFCondition InsertSeq(std::unique_ptr<TDcmElement> element, bool replace);
    TOFCondition CloseSeq();
    // Takes the element over whatever the outcome.
    TOFCondition Insert(std::unique_ptr<TDcmElement> element, bool replace);
    // The removed element, or null when there is none.
    std::unique_ptr<TDcmElement> Remove(const TDcmTagKey& key);
    // The value at position pos, cut to at most size characters.
    TOFCondition FindAndGetString(const TDcmTagKey& key, std::string& value, size_t size,
                                  unsigned long pos, bool searchIntoSub) const;
    // All values separated by "\", cut to at most size characters.
    TOFCondition FindAndGetStringArray(const TDcmTagKey& key, std::string& value, size_t size,
                                       bool searchIntoSub) const;
    bool CanWriteXfer(int newXfer, int oldXfer) const;

    virtual DcmItem& Item() const = 0;

  private:
    DcmItem* openSeqItem_ = nullptr;
};

class TDcmDataSet : public TDcmItem {
  public:
    TDcmDataSet();
    explicit TDcmDataSet(std::unique_ptr<DcmDataset> owned);
    ~TDcmDataSet() override;
    static std::unique_ptr<TDcmDataSet> Create() { return std::make_unique<TDcmDataSet>(); }
    // An empty data set meant for the transfer syntax with this code. Data
    // sets built in memory report no original transfer syntax.
    static std::unique_ptr<TDcmDataSet> Create(int xfer);

    std::unique_ptr<TDcmXfer> GetOriginalXfer() const;
    TOFCondition ChooseRepresentation(int xfer);

    DcmItem& Item() const override;
    DcmDataset& DataSet() const { return *dataset_; }

  private:
    std::unique_ptr<DcmDataset> dataset_;
};

class TDcmMetaInfo; // the program never needs one

class TDcmFileFormat {
  public:
    TDcmFileFormat();
    // Holds its own copy of the data set; the caller keeps its own.
    explicit TDcmFileFormat(const TDcmDataSet* dataSet);
    ~TDcmFileFormat();
    static std::unique_ptr<TDcmFileFormat> Create(const TDcmDataSet* dataSet) {
        return std::make_unique<TDcmFileFormat>(dataSet);
    }

    TOFCondition LoadFile(const char* fileName, int readXfer, int groupLength,
                          uint32_t maxReadLength, int readMode);
    TOFCondition SaveFile(const char* fileName, int writeXfer, int encodingType, int groupLength,
                          int padEncoding, uint32_t padLength, uint32_t subPadLength,
                          bool groupLengthsValid);
    // Detaches the data set, which then lives on its own; the file format
    // keeps a new empty one.
    std::unique_ptr<TDcmDataSet> GetDataSet();

  private:
    std::unique_ptr<DcmFileFormat> file_;
};

// E_CompressionColorSpaceConversion, E_UIDCreation and E_SubSampling are
// DCMTK's own enumerations, in the same order of values.

// Codec registration is process-wide. Registration and clean-up are
// serialised by a lock of our own: DCMTK does not guard them against each
// other. Registering twice, or cleaning up twice, is harmless.
class TDcmRLEEncoderRegistration {
  public:
    static void RegisterCodecs(bool createSOPInstanceUID, bool verbose, uint32_t fragmentSize,
                               bool createOffsetTable, bool convertToSC);
    static void Cleanup();
    static bool IsRegistered();
};

class TDJEncoderRegistration {
  public:
    static void RegisterCodecs(E_CompressionColorSpaceConversion compressionCSConversion,
                               E_UIDCreation createSOPInstanceUID, bool verbose,
                               bool optimizeHuffman, int smoothingFactor, int forcedBitDepth,
                               uint32_t fragmentSize, bool createOffsetTable,
                               E_SubSampling sampleFactors, bool writeYBR422, bool convertToSC,
                               uint32_t windowType, uint32_t windowParameter, double voiCenter,
                               double voiWidth, uint32_t roiLeft, uint32_t roiTop,
                               uint32_t roiWidth, uint32_t roiHeight, bool usePixelValues,
                               bool useModalityRescale);
    static void Cleanup();
    static bool IsRegistered();
};

// Splits component group `group` of a DICOM person name into its parts.
// Any output may be null. True when the value could be split.
bool GetNameComponentsFromString(const std::string& name, std::string* lastName,
                                 std::string* firstName, std::string* middleName,
                                 std::string* namePrefix, std::string* nameSuffix, int group);

// Fails loudly when DCMTK's data dictionary is not loaded: without it every
// tag would read as UN. Returns the reason, empty when the dictionary is fine.
std::string CheckDataDictionary();
