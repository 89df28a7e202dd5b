#pragma once
// The header data set of a job: every attribute that all pages of the job
// share (patient, study, series, equipment, dates and UIDs), built from the
// values the main window collects when the operator continues to the scan
// page.
#include "dicom/DicomTextEncoding.h"
#include "dicom/DicomTypes.h"
#include "dicom/dcmtk.h"

#include <QDateTime>

#include <array>
#include <functional>
#include <memory>
#include <string>

// The patient's and the order's values (names, IDs, dates, sex, accession
// numbers, referring physician, modality, procedure ID, UIDs) are 8-bit, in
// the character set that CharacterSet_0008_0005 names: the bytes a query
// gave, written as they are. The station's texts (institution, station
// name, operator, study and series descriptions) are 8-bit text in the
// system's default code page (ISO 8859-1); the header writes them in the
// declared set. A description that came from the query is flagged below and
// then holds the query's bytes.
struct TDataSetParameters {
    std::string StudyInstanceUID_0020_000D; // empty for a new study
    std::string StudyDate_0008_0020;
    std::string StudyTime_0008_0030;
    std::string StudyID_0020_0010;
    std::string StudyDescription_0008_1030;
    std::string StudyAccessionNumber_0008_0050;
    std::string StudyReferringPhysicianName_0008_0090;
    std::string SeriesDate_0008_0021;
    std::string SeriesTime_0008_0031;
    std::string SeriesDescription_0008_103E;
    std::string SeriesInstanceUID_0020_000E;
    std::string SeriesNumber_0020_0011;
    std::string CharacterSet_0008_0005;
    std::string DefaultInstitutionName;
    std::string DefaultStationName_0008_1010;
    std::string OperatorsName_0008_1070;
    std::string MWL_AccessionNumber_0008_0050;
    std::string MWL_ReferringPhysicianName_0008_0090;
    std::string MWL_OtherPatientIDs_0010_1000;
    std::string MWL_InstanceUID_0020_000D;
    std::string MWL_RequestedProcedureID_0040_1001;
    std::string MWL_Modality_0008_0060;
    bool MWL_UseModality = false;
    std::string MWL_StudyDescription_0008_1030;
    std::string MWL_StudyId_0020_0010;
    std::string MWL_SeriesDescription_0008_103E;
    std::string PatientName_0010_0010;
    std::string PatientID_0010_0020;
    std::string PatientBirthDate_0010_0030;
    std::string PatientSex_0010_0040;
    std::string ImageNumber_0020_0013;
    // Series, content and capture dates follow the study date; the times
    // that would say when the page was captured are left empty.
    bool SyncDates = false;
    std::string PDFFile;
    // A description taken from the query (a cached study, a worklist entry)
    // is the query's own bytes in the declared set, written as it came; a
    // typed one is station text in the default code page.
    bool StudyDescriptionInDeclaredSet = false;
    bool SeriesDescriptionInDeclaredSet = false;

    bool operator==(const TDataSetParameters&) const = default;
};

struct TSendParameters {
    std::string StoragePacsHost;
    std::string StoragePacsAet;
    std::string StoragePacsPort;
    std::string CallingAET;
    COMPRESSION Compression = COMPRESSION_NONE;
    std::string TimeOut;
    INFORMATION_MODEL InformationModel = INFORMATION_MODEL_PATIENT_ROOT;
    std::string SourceFile; // Base64 text of the imported file's path, or empty
    TDataSetParameters DataSetParameters;

    bool operator==(const TSendParameters&) const = default;
};

struct TCompressionTransferSyntax {
    COMPRESSION Compression;
    int Xfer; // DCMTK's transfer-syntax code
    const char* TransferSyntaxUID;
};

inline constexpr std::array<TCompressionTransferSyntax, 8> CompressionTransferSyntaxes{{
    {COMPRESSION_NONE, 0, "1.2.840.10008.1.2"},
    {COMPRESSION_RLE, 22, "1.2.840.10008.1.2.5"},
    {COMPRESSION_BASELINE_PROCESS_1, 4, "1.2.840.10008.1.2.4.50"},
    {COMPRESSION_EXTENDED_PROCESS_2_4, 5, "1.2.840.10008.1.2.4.51"},
    {COMPRESSION_SPECTRAL_SELECTION_NON_HIERARCHICAL_PROCESS_6_8, 7, "1.2.840.10008.1.2.4.53"},
    {COMPRESSION_FULL_PROGRESSION_NON_HIERARCHICAL_PROCESS_10_12, 9, "1.2.840.10008.1.2.4.55"},
    {COMPRESSION_LOSSLESS_NON_HIERARCHICAL_PROCESS_14, 11, "1.2.840.10008.1.2.4.57"},
    {COMPRESSION_LOSSLESS_HIERARCHICAL_FIRST_ORDER_PREDICTION_PROCESS_14, 21,
     "1.2.840.10008.1.2.4.70"},
}};

// The toolkit code for a compression; 0 (uncompressed) for a value that has
// no row.
int CompressionTransferSyntax(COMPRESSION compression);

// Equipment values used when the machine-wide settings give none.
constexpr const char* kDefaultManufacturer = "Orvane Solutions B.V.";
constexpr const char* kDefaultManufacturerModelName = "Quillharbor";
constexpr const char* kSecondaryCaptureDeviceManufacturer = "Orvane Solutions bv.";
constexpr const char* kSoftwareVersions = "3.0";

// The local clock the header reads its working date and time from. Tests
// fix it; an empty source restores the system clock.
using THeaderClock = std::function<QDateTime()>;
void SetHeaderClock(THeaderClock clock);

// Registers the encoders and builds the job's header. The record is taken by
// value: the dates, times and UIDs generated for the header reach only the
// header. Null when the header cannot take the chosen compression, or when
// the declared character set cannot hold a station text; *failure (when
// given) then says why, naming the field. Nothing is ever written as "?".
std::unique_ptr<TDcmDataSet> PrepareHeader(TSendParameters sendParameters,
                                           std::string* failure = nullptr);

// Creates dataSet for the transfer syntax xfer and writes the header
// attributes into it; the generated dates, times and UIDs, and the
// character set declared, are written back into parameters. dataSet is
// null when a station text does not fit the character set (*failure says
// which).
void CreateFillDataSet(int xfer, INFORMATION_MODEL informationModel,
                       std::unique_ptr<TDcmDataSet>& dataSet, TDataSetParameters& parameters,
                       std::string* failure = nullptr);

void LogDataSetParameters(const TDataSetParameters& parameters);
