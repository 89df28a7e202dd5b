#pragma once
// Records, enumerations and constants shared by the query side and the
// capture side. 8-bit text is std::string holding the bytes exactly as the
// data set holds them; UTF-16 text is QString.
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline const QString ProgramName = QStringLiteral("Tallowbrook");

enum LEVEL : uint8_t {
    LEVEL_NONE,
    LEVEL_ROOT,
    LEVEL_PATIENT,
    LEVEL_STUDY,
    LEVEL_SERIES,
    LEVEL_IMAGE
};

enum STATE : uint8_t {
    STATE_UNINITIALIZED,
    STATE_INITIALIZING,
    STATE_INITIALIZING_SILENTLY,
    STATE_INITIALIZED,
    STATE_ERROR
};

// The settings file stores these by name: keep the names.
enum INFORMATION_MODEL : uint8_t {
    INFORMATION_MODEL_PATIENT_ROOT,
    INFORMATION_MODEL_STUDY_ROOT,
    INFORMATION_MODEL_MODALITY_WORKLIST
};

enum COMPRESSION : uint8_t {
    COMPRESSION_NONE,
    COMPRESSION_RLE,
    COMPRESSION_BASELINE_PROCESS_1,
    COMPRESSION_EXTENDED_PROCESS_2_4,
    COMPRESSION_SPECTRAL_SELECTION_NON_HIERARCHICAL_PROCESS_6_8,
    COMPRESSION_FULL_PROGRESSION_NON_HIERARCHICAL_PROCESS_10_12,
    COMPRESSION_LOSSLESS_NON_HIERARCHICAL_PROCESS_14,
    COMPRESSION_LOSSLESS_HIERARCHICAL_FIRST_ORDER_PREDICTION_PROCESS_14
};

enum INPUT_CHECK : uint8_t {
    INPUT_CHECK_NONE,
    INPUT_CHECK_STUDIES,
    INPUT_CHECK_SERIES,
    INPUT_CHECK_STUDIES_AND_SERIES
};

// Names of the information models as the settings file writes them.
std::string_view InformationModelName(INFORMATION_MODEL model);
std::optional<INFORMATION_MODEL> InformationModelFromName(std::string_view name);

struct TPatientData {
    std::string CharacterSet_0008_0005;
    std::string Name_0010_0010;
    QString UTF8DisplayName;
    std::string ID_0010_0020;
    std::string BirthDate_0010_0030;
    std::string Sex_0010_0040;
    std::string MWL_AccessionNumber_0008_0050;
    std::string MWL_ReferringPhysicianName_0008_0090;
    std::string MWL_OtherPatientIds_0010_1000;
    std::string MWL_StudyInstanceUID_0020_000D;
    std::string MWL_RequestedProcedureID_0040_1001;
    std::string MWL_SeqSPSAET_0040_0001;
    std::string MWL_SeqSPSStartDate_0040_0002;
    std::string MWL_SeqSPSDescription_0040_0007;
    std::string MWL_SeqModality_0008_0060;
    std::string MWL_StudyDescription_0008_1030;
    std::string MWL_StudyId_0020_0010;
    std::string MWL_SeriesDescription_0008_103E;
};

struct TStudyData {
    std::string Date_0008_0020;
    std::string Time_0008_0030;
    std::string AccessionNumber_0008_0050;
    std::string ReferringPhysicianName_0008_0090;
    std::string ID_0020_0010;
    std::string InstanceUID_0020_000D;
    std::string Description_0008_1030;
};

struct TSeriesData {
    std::string InstanceUID_0020_000E;
    std::string Number_0020_0011;
    std::string Description_0008_103E;
};

struct TStudyNodeData {
    LEVEL Level = LEVEL_NONE;
    STATE State = STATE_UNINITIALIZED;
    TStudyData Study;
};

// A patient's studies; absent while they have not been fetched.
using TStudyList = std::vector<TStudyNodeData>;

struct TPatientNodeData {
    LEVEL Level = LEVEL_NONE;
    STATE State = STATE_UNINITIALIZED;
    TPatientData Patient;
    std::optional<TStudyList> Studies;
};

struct TSeriesNodeData {
    LEVEL Level = LEVEL_NONE;
    STATE State = STATE_UNINITIALIZED;
    TSeriesData Series;
};
