/*
 * Builds the DICOM header data set for a page. Header dates and times come from one clock reading,
 * and station texts from the settings are encoded in the declared character set. Patient and order
 * values are copied as given, and UIDs are generated where missing. PrepareHeader logs the
 * parameters, registers the RLE and JPEG encoders, maps the compression to a transfer syntax, has
 * CreateFillDataSet fill the set, and then checks that the set can take that syntax. The clock can
 * be replaced through SetHeaderClock, whose slot is shared under a mutex; failures give no data
 * set and, when asked, a text for the operator.
 */
#include "dicom/SupportFunctionsHeader.h"

#include "dicom/DicomTextEncoding.h"
#include "dicom/SupportFunctions.h"
#include "platform/Log.h"
#include "platform/Registry.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

// Function-local statics are constructed on first use, whatever the order of static initialisation
// across files.
std::mutex& ClockMutex() {
    static std::mutex m;
    return m;
}

THeaderClock& ClockSlot() {
    static THeaderClock clock;
    return clock;
}

// The clock is copied under the lock and called outside it, so a slow or re-entrant clock never
// holds the mutex. An empty clock means the system's current local time.
QDateTime Now() {
    THeaderClock clock;
    {
        std::lock_guard lock(ClockMutex());
        clock = ClockSlot();
    }
    return clock ? clock() : QDateTime::currentDateTime();
}

// Each value is read through its own opening of the machine-wide key;
// nullopt when the key does not open. The settings file holds UTF-8.
std::optional<QString> MachineValue(const char* name) {
    auto key = platform::RegistryKey::OpenMachineKey();
    if (!key)
        return std::nullopt;
    return QString::fromUtf8(key->Value(name));
}

// Any byte at or above 0x80 makes the text non-ASCII; empty text counts as ASCII.
bool IsAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// The texts of the station (its settings, the operator's typing, the
// program's own names), as opposed to the patient's and the order's values,
// which arrive as bytes in the declared set. Each is written in the set the
// header declares.
struct TStationText {
    // Group and element give the tag, used both for writing and for the stationBytes lookup.
    int group;
    int element;
    const char* field; // for the operator, when the set cannot hold it
    QString text;
};

// The empty root makes GenerateUID use the organisation root.
std::string NewUID() {
    std::string uid;
    GenerateUID(std::string(), uid);
    return uid;
}

void RegisterEncoders() {
    // DCMTK's own defaults differ from these (4:2:2 subsampling among
    // them), so every value is passed explicitly.
    TDcmRLEEncoderRegistration::RegisterCodecs(/*createSOPInstanceUID=*/false, /*verbose=*/false,
                                               /*fragmentSize=*/0, /*createOffsetTable=*/true,
                                               /*convertToSC=*/false);
    // Lossy YCbCr with 4:4:4 subsampling and no YBR 4:2:2 output, offset tables created, no
    // conversion to Secondary Capture.
    TDJEncoderRegistration::RegisterCodecs(
        ECC_lossyYCbCr, EUC_default, /*verbose=*/false, /*optimizeHuffman=*/false,
        /*smoothingFactor=*/0, /*forcedBitDepth=*/0, /*fragmentSize=*/0,
        /*createOffsetTable=*/true, ESS_444, /*writeYBR422=*/false, /*convertToSC=*/false,
        /*windowType=*/0, /*windowParameter=*/0, /*voiCenter=*/0.0, /*voiWidth=*/0.0,
        /*roiLeft=*/0, /*roiTop=*/0, /*roiWidth=*/0, /*roiHeight=*/0, /*usePixelValues=*/true,
        /*useModalityRescale=*/false);
}

} // namespace

// An empty clock makes Now fall back to the system's current time.
void SetHeaderClock(THeaderClock clock) {
    std::lock_guard lock(ClockMutex());
    ClockSlot() = std::move(clock);
}

// Linear lookup. A compression with no row gives 0, which this file treats as uncompressed:
// ImageType ends in UNCOMPRESSED and no representation is chosen.
int CompressionTransferSyntax(COMPRESSION compression) {
    for (const auto& row : CompressionTransferSyntaxes)
        if (row.Compression == compression)
            return row.Xfer;
    return 0;
}

// p is updated in place with each default filled here (dates, times, character set, UIDs), so a
// caller that reuses the same parameters gets the same values. On an encoding failure dataSet is
// reset and nothing is written, though p.CharacterSet_0008_0005 may already be set.
void CreateFillDataSet(int xfer, INFORMATION_MODEL informationModel,
                       std::unique_ptr<TDcmDataSet>& dataSet, TDataSetParameters& p,
                       std::string* failure) {
    LOG_METHOD();
    // Taken before the study UID is generated below, so it says whether the caller supplied one;
    // it also forces the study time to now.
    const bool studyUIDWasEmpty = p.StudyInstanceUID_0020_000D.empty();
    const bool worklist = informationModel == INFORMATION_MODEL_MODALITY_WORKLIST;

    // One reading of the clock, so that all dates and times of the header
    // agree with each other.
    const QDateTime now = Now();
    std::string workingDate = now.toString(QStringLiteral("yyyyMMdd")).toStdString();
    // For 14:05:09.250 this gives "140509.250".
    std::string workingTime = now.toString(QStringLiteral("HHmmss.zzz")).toStdString();

    std::optional<QString> manufacturer = MachineValue("Manufacturer");
    // A missing key and an empty value both fall back to kDefaultManufacturer.
    if (!manufacturer || manufacturer->isEmpty())
        manufacturer = QString::fromLatin1(kDefaultManufacturer);
    // The model name is written only on a machine that has the key at all.
    std::optional<QString> modelName = MachineValue("ManufacturerModelName");
    // A present but empty value takes the default; a missing key leaves modelName unset, so tag
    // (0008,1090) is neither encoded nor written.
    if (modelName && modelName->isEmpty())
        modelName = QString::fromLatin1(kDefaultManufacturerModelName);
    // The station's own texts are 8-bit text in the default code page.
    auto latin1 = [](const std::string& s) {
        // The explicit size keeps the conversion byte for byte, embedded zero bytes included.
        return QString::fromLatin1(s.data(), qsizetype(s.size()));
    };
    // Each tag carries its field name so that a failed encoding can tell the operator which value
    // did not fit.
    std::vector<TStationText> station = {
        {0x0008, 0x0070, "Manufacturer", *manufacturer},
        {0x0008, 0x0080, "Institution Name", latin1(p.DefaultInstitutionName)},
        {0x0008, 0x1010, "Station Name", latin1(p.DefaultStationName_0008_1010)},
        {0x0008, 0x1070, "Operators' Name", latin1(p.OperatorsName_0008_1070)},
        {0x0018, 0x1010, "Secondary Capture Device ID", ProgramName},
        {0x0018, 0x1016, "Secondary Capture Device Manufacturer",
         QString::fromLatin1(kSecondaryCaptureDeviceManufacturer)},
        {0x0018, 0x1018, "Secondary Capture Device Manufacturer's Model Name", ProgramName},
    };
    if (modelName)
        station.push_back({0x0008, 0x1090, "Manufacturer's Model Name", *modelName});
    // A description already in the declared set is written later as raw bytes; otherwise it is
    // treated as station text and encoded.
    if (!p.SeriesDescriptionInDeclaredSet)
        station.push_back(
            {0x0008, 0x103E, "Series Description", latin1(p.SeriesDescription_0008_103E)});
    if (!p.StudyDescriptionInDeclaredSet)
        station.push_back(
            {0x0008, 0x1030, "Study Description", latin1(p.StudyDescription_0008_1030)});

    // Without a character set, the header names the default code page as
    // soon as any text it writes is not ASCII; the patient's bytes are then
    // in that code page too.
    const std::string patientTexts[] = {
        p.PatientName_0010_0010,
        p.PatientID_0010_0020,
        p.PatientBirthDate_0010_0030,
        p.PatientSex_0010_0040,
        p.StudyID_0020_0010,
        p.MWL_OtherPatientIDs_0010_1000,
        p.MWL_AccessionNumber_0008_0050,
        p.StudyAccessionNumber_0008_0050,
        p.MWL_ReferringPhysicianName_0008_0090,
        p.StudyReferringPhysicianName_0008_0090,
        p.MWL_Modality_0008_0060,
        p.MWL_RequestedProcedureID_0040_1001,
        p.SeriesNumber_0020_0011,
        p.SeriesDescriptionInDeclaredSet ? p.SeriesDescription_0008_103E : std::string(),
        p.StudyDescriptionInDeclaredSet ? p.StudyDescription_0008_1030 : std::string()};
    // Applies only when no set is declared. Every patient value and station text is scanned, and a
    // single non-ASCII byte switches to kDefaultCharacterSetTerm. A declared set is never changed
    // here.
    if (p.CharacterSet_0008_0005.empty()) {
        bool ascii = true;
        for (const auto& text : patientTexts)
            ascii = ascii && IsAscii(text);
        for (const auto& text : station)
            ascii = ascii && IsAscii(text.text.toStdString());
        if (!ascii)
            p.CharacterSet_0008_0005 = kDefaultCharacterSetTerm;
    }
    // All station texts are encoded before the data set is created, so a failure leaves nothing
    // half-built. encoded holds pointers into station, which is not resized after this point.
    std::vector<std::pair<const TStationText*, std::string>> encoded;
    for (const auto& text : station) {
        std::string bytes;
        if (!EncodeForCharacterSet(text.text, p.CharacterSet_0008_0005, bytes)) {
            if (failure) {
                char tag[16];
                // The tag appears as "(0008,1070)", and an empty set is named "ISO_IR 6" in the
                // text.
                std::snprintf(tag, sizeof tag, "(%04X,%04X)", text.group, text.element);
                *failure = std::string(text.field) + " " + tag +
                           " cannot be written in the character set \"" +
                           (p.CharacterSet_0008_0005.empty() ? std::string("ISO_IR 6")
                                                             : p.CharacterSet_0008_0005) +
                           "\"";
            }
            LOG_MESSAGE("Header: {} does not fit the character set {}", text.field,
                        p.CharacterSet_0008_0005);
            dataSet.reset();
            return;
        }
        encoded.emplace_back(&text, std::move(bytes));
    }
    // Returns the encoded bytes for a tag; a tag without an entry gets a shared empty string.
    auto stationBytes = [&](int group, int element) -> const std::string& {
        for (const auto& [text, bytes] : encoded)
            if (text->group == group && text->element == element)
                return bytes;
        static const std::string none;
        return none;
    };

    // Created only after every encoding has succeeded; any earlier data set held by the caller is
    // replaced.
    dataSet = TDcmDataSet::Create(xfer);
    TDcmDataSet& ds = *dataSet;

    // xfer 0 is the uncompressed case.
    DcmPutString(ds, 0x0008, 0x0008,
                 xfer != 0 ? "ORIGINAL\\SECONDARY\\COMPRESSED"
                           : "ORIGINAL\\SECONDARY\\UNCOMPRESSED");
    // Written only when a set was declared or chosen above.
    if (!p.CharacterSet_0008_0005.empty())
        DcmPutString(ds, 0x0008, 0x0005, p.CharacterSet_0008_0005);

    if (p.StudyDate_0008_0020.empty())
        p.StudyDate_0008_0020 = workingDate;
    DcmPutString(ds, 0x0008, 0x0020, p.StudyDate_0008_0020);
    // A new study starts now, whatever time was typed for it.
    if (p.StudyTime_0008_0030.empty() || studyUIDWasEmpty)
        p.StudyTime_0008_0030 = workingTime;
    DcmPutString(ds, 0x0008, 0x0030, p.StudyTime_0008_0030);

    // With SyncDates, the series date (if empty) and tags (0008,0023) and (0018,1012) take the
    // study date. The series time (if empty) and tags (0008,0033) and (0018,1014) become empty
    // instead of now.
    if (p.SyncDates) {
        workingDate = p.StudyDate_0008_0020;
        workingTime.clear();
    }

    if (p.SeriesDate_0008_0021.empty())
        p.SeriesDate_0008_0021 = workingDate;
    DcmPutString(ds, 0x0008, 0x0021, p.SeriesDate_0008_0021);
    DcmPutString(ds, 0x0008, 0x0023, workingDate);
    if (p.SeriesTime_0008_0031.empty())
        p.SeriesTime_0008_0031 = workingTime;
    DcmPutString(ds, 0x0008, 0x0031, p.SeriesTime_0008_0031);
    DcmPutString(ds, 0x0008, 0x0033, workingTime);

    // Worklist mode takes the order's accession number and referring physician; otherwise the
    // study's are used.
    DcmPutString(ds, 0x0008, 0x0050,
                 worklist ? p.MWL_AccessionNumber_0008_0050 : p.StudyAccessionNumber_0008_0050);
    // The worklist modality is used only when MWL_UseModality is set and the value is non-empty;
    // every other case writes "OT".
    if (worklist && p.MWL_UseModality && !p.MWL_Modality_0008_0060.empty())
        DcmPutString(ds, 0x0008, 0x0060, p.MWL_Modality_0008_0060);
    else
        DcmPutString(ds, 0x0008, 0x0060, "OT");
    DcmPutString(ds, 0x0008, 0x0064, "WSD");

    DcmPutString(ds, 0x0008, 0x0070, stationBytes(0x0008, 0x0070));

    DcmPutString(ds, 0x0008, 0x0080, stationBytes(0x0008, 0x0080));
    DcmPutString(ds, 0x0008, 0x0090,
                 worklist ? p.MWL_ReferringPhysicianName_0008_0090
                          : p.StudyReferringPhysicianName_0008_0090);
    DcmPutString(ds, 0x0008, 0x1010, stationBytes(0x0008, 0x1010));
    // Raw bytes when in the declared set, else the encoded station text.
    DcmPutString(ds, 0x0008, 0x103E,
                 p.SeriesDescriptionInDeclaredSet ? p.SeriesDescription_0008_103E
                                                  : stationBytes(0x0008, 0x103E));
    DcmPutString(ds, 0x0008, 0x1070, stationBytes(0x0008, 0x1070));
    DcmPutString(ds, 0x0010, 0x0010, p.PatientName_0010_0010);
    DcmPutString(ds, 0x0010, 0x0020, p.PatientID_0010_0020);
    DcmPutString(ds, 0x0020, 0x0010, p.StudyID_0020_0010);
    DcmPutString(ds, 0x0008, 0x1030,
                 p.StudyDescriptionInDeclaredSet ? p.StudyDescription_0008_1030
                                                 : stationBytes(0x0008, 0x1030));
    DcmPutString(ds, 0x0010, 0x0030, p.PatientBirthDate_0010_0030);
    DcmPutString(ds, 0x0010, 0x0040, p.PatientSex_0010_0040);
    // Other patient IDs are written only in worklist mode.
    if (worklist)
        DcmPutString(ds, 0x0010, 0x1000, p.MWL_OtherPatientIDs_0010_1000);

    DcmPutString(ds, 0x0018, 0x1010, stationBytes(0x0018, 0x1010));
    DcmPutString(ds, 0x0018, 0x1012, workingDate);
    DcmPutString(ds, 0x0018, 0x1014, workingTime);
    DcmPutString(ds, 0x0018, 0x1016, stationBytes(0x0018, 0x1016));
    DcmPutString(ds, 0x0018, 0x1018, stationBytes(0x0018, 0x1018));
    if (modelName)
        DcmPutString(ds, 0x0008, 0x1090, stationBytes(0x0008, 0x1090));
    DcmPutString(ds, 0x0018, 0x1019, kSoftwareVersions);
    DcmPutString(ds, 0x0018, 0x1020, kSoftwareVersions);

    // Generated only if the caller supplied none. In worklist mode the study tag takes
    // MWL_InstanceUID_0020_000D instead, generated if empty, while p.StudyInstanceUID_0020_000D is
    // still filled.
    if (studyUIDWasEmpty)
        p.StudyInstanceUID_0020_000D = NewUID();
    if (worklist) {
        if (p.MWL_InstanceUID_0020_000D.empty())
            p.MWL_InstanceUID_0020_000D = NewUID();
        DcmPutString(ds, 0x0020, 0x000D, p.MWL_InstanceUID_0020_000D);
    } else {
        DcmPutString(ds, 0x0020, 0x000D, p.StudyInstanceUID_0020_000D);
    }
    if (p.SeriesInstanceUID_0020_000E.empty())
        p.SeriesInstanceUID_0020_000E = NewUID();
    DcmPutString(ds, 0x0020, 0x000E, p.SeriesInstanceUID_0020_000E);
    DcmPutString(ds, 0x0020, 0x0011, p.SeriesNumber_0020_0011);
    // Type 2C in the General Image module and required here: Secondary
    // Capture has no image plane. A document has no laterality either.
    DcmPutString(ds, 0x0020, 0x0020, "");
    DcmPutString(ds, 0x0020, 0x0060, "");
    DcmPutString(ds, 0x0028, 0x0301, "NO");
    // The requested procedure ID is written only when present.
    if (!p.MWL_RequestedProcedureID_0040_1001.empty())
        DcmPutString(ds, 0x0040, 0x1001, p.MWL_RequestedProcedureID_0040_1001);
}

// sendParameters is taken by value, so the defaults and UIDs that CreateFillDataSet fills into its
// DataSetParameters stay in this copy and do not reach the caller.
std::unique_ptr<TDcmDataSet> PrepareHeader(TSendParameters sendParameters, std::string* failure) {
    LOG_METHOD();
    // Logged before any defaults are filled, so the log shows the caller's input.
    LogDataSetParameters(sendParameters.DataSetParameters);
    RegisterEncoders();

    const int xfer = CompressionTransferSyntax(sendParameters.Compression);
    LOG_VALUE("Transfer syntax", xfer);

    std::unique_ptr<TDcmDataSet> header;
    CreateFillDataSet(xfer, sendParameters.InformationModel, header,
                      sendParameters.DataSetParameters, failure);
    if (!header)
        return nullptr;
    if (!sendParameters.SourceFile.empty())
        DcmPutString(*header, 0x0033, 0x0033, sendParameters.SourceFile);

    if (xfer != 0) {
        // The set must first choose the representation, recorded by CheckCondition, and then
        // report that it can write the syntax; || skips the second check when the first fails. Any
        // refusal discards the header.
        if (!CheckCondition(header->ChooseRepresentation(xfer)) ||
            !header->CanWriteXfer(xfer, kXferUnknown)) {
            LOG_MESSAGE("Header cannot be written in transfer syntax {}", xfer);
            if (failure)
                *failure = "The header cannot be written in the chosen compression";
            return nullptr;
        }
    }
    return header;
}

void LogDataSetParameters(const TDataSetParameters& p) {
    LOG_METHOD();
    // Returns at once when logging is off, skipping the per-field formatting.
    if (!tb::log::Enabled())
        return;
    const char* separator = "----------------------------------------";
    LOG_MESSAGE("{}", separator);
    LOG_VALUE("StudyInstanceUID_0020_000D", p.StudyInstanceUID_0020_000D);
    LOG_VALUE("StudyDate_0008_0020", p.StudyDate_0008_0020);
    LOG_VALUE("StudyTime_0008_0030", p.StudyTime_0008_0030);
    LOG_VALUE("StudyID_0020_0010", p.StudyID_0020_0010);
    LOG_VALUE("StudyDescription_0008_1030", p.StudyDescription_0008_1030);
    LOG_VALUE("StudyAccessionNumber_0008_0050", p.StudyAccessionNumber_0008_0050);
    LOG_VALUE("StudyReferringPhysicianName_0008_0090", p.StudyReferringPhysicianName_0008_0090);
    LOG_MESSAGE("{}", separator);
    LOG_VALUE("SeriesDate_0008_0021", p.SeriesDate_0008_0021);
    LOG_VALUE("SeriesTime_0008_0031", p.SeriesTime_0008_0031);
    LOG_VALUE("SeriesDescription_0008_103E", p.SeriesDescription_0008_103E);
    LOG_VALUE("SeriesInstanceUID_0020_000E", p.SeriesInstanceUID_0020_000E);
    LOG_VALUE("SeriesNumber_0020_0011", p.SeriesNumber_0020_0011);
    LOG_MESSAGE("{}", separator);
    LOG_VALUE("CharacterSet_0008_0005", p.CharacterSet_0008_0005);
    LOG_VALUE("DefaultInstitutionName", p.DefaultInstitutionName);
    LOG_VALUE("DefaultStationName_0008_1010", p.DefaultStationName_0008_1010);
    LOG_VALUE("OperatorsName_0008_1070", p.OperatorsName_0008_1070);
    LOG_MESSAGE("{}", separator);
    LOG_VALUE("MWL_AccessionNumber_0008_0050", p.MWL_AccessionNumber_0008_0050);
    LOG_VALUE("MWL_ReferringPhysicianName_0008_0090", p.MWL_ReferringPhysicianName_0008_0090);
    LOG_VALUE("MWL_OtherPatientIDs_0010_1000", p.MWL_OtherPatientIDs_0010_1000);
    LOG_VALUE("MWL_InstanceUID_0020_000D", p.MWL_InstanceUID_0020_000D);
    LOG_VALUE("MWL_RequestedProcedureID_0040_1001", p.MWL_RequestedProcedureID_0040_1001);
    LOG_VALUE("MWL_Modality_0008_0060", p.MWL_Modality_0008_0060);
    LOG_VALUE("MWL_UseModality", p.MWL_UseModality);
    LOG_VALUE("MWL_StudyDescription_0008_1030", p.MWL_StudyDescription_0008_1030);
    LOG_VALUE("MWL_StudyId_0020_0010", p.MWL_StudyId_0020_0010);
    LOG_VALUE("MWL_SeriesDescription_0008_103E", p.MWL_SeriesDescription_0008_103E);
    LOG_MESSAGE("{}", separator);
    LOG_VALUE("PatientName_0010_0010", p.PatientName_0010_0010);
    LOG_VALUE("PatientID_0010_0020", p.PatientID_0010_0020);
    LOG_VALUE("PatientBirthDate_0010_0030", p.PatientBirthDate_0010_0030);
    LOG_VALUE("PatientSex_0010_0040", p.PatientSex_0010_0040);
    LOG_MESSAGE("{}", separator);
    LOG_VALUE("ImageNumber_0020_0013", p.ImageNumber_0020_0013);
    LOG_VALUE("SyncDates", p.SyncDates);
    LOG_VALUE("PDFFile", p.PDFFile);
    LOG_VALUE("StudyDescriptionInDeclaredSet", p.StudyDescriptionInDeclaredSet);
    LOG_VALUE("SeriesDescriptionInDeclaredSet", p.SeriesDescriptionInDeclaredSet);
    LOG_MESSAGE("{}", separator);
}
