#pragma once
// What "Continue" makes of the page: the send parameters of a new job, from
// the selected patient row (and study) or from a typed-in patient, and the
// settings. No window takes part, so every rule here is tested without one.
//
// Text rules. The patient's and the order's values are written in the
// character set the header declares; every other text goes through the
// system's 8-bit code page, ISO 8859-1. A value that came with the query
// keeps the bytes it came with. A typed-in patient name or ID that ISO
// 8859-1 cannot hold is written as UTF-8 under "ISO_IR 192". Any other text
// that ISO 8859-1 cannot hold, or that the declared set cannot hold, stops
// the job with the field named: nothing is ever written as "?".
#include "dicom/DicomTypes.h"
#include "dicom/SupportFunctionsHeader.h"
#include "query/ListViewData.h"

#include <QDate>
#include <QString>

#include <optional>
#include <string>

// What the settings give every job.
struct TJobSettings {
    QString CallingAET;
    QString TimeOut;
    QString InstitutionName; // empty unless its switch is ticked
    QString StationName;     // empty unless its switch is ticked
    bool UseMwlModality = false;
    bool SyncDates = false;
    INFORMATION_MODEL InformationModel = INFORMATION_MODEL_PATIENT_ROOT;
    QString ImportFile; // full path of the imported file, empty when none
};

// The search page's fields as "Continue" reads them.
struct TSearchPageValues {
    QString AccessionNumber;        // SEAccessNr
    std::optional<QDate> StudyDate; // SDTPickStudyDate, when ticked
    QString StudyID;                // SLEStudyID
    QString StudyDescription;       // SCBStudyDescription
    QString RefPhysician;           // SLERefPhysician
    QString SeriesNumber;           // SLESeriesNumber
    QString SeriesDescription;      // SCBSeriesDescription
    QString OperatorName;           // SLEOperatorName
    // The storage destination's row (host, port, AE title), when found.
    QString StorageHost;
    QString StoragePort;
    QString StorageAet;
};

// The Add Patient page's fields.
struct TAddPatientValues {
    QString PatientName;            // AEPatientName
    QString PatientId;              // AEPatientId
    std::optional<QDate> BirthDate; // ADTPickBirthDate, when ticked
    int SexItem = -1;               // ACBSex
    QString StudyId;                // ALEStudyId
    QString StudyDescription;       // ACBStudyDescription
    QString SeriesNumber;           // ALESeriesNumber
    QString SeriesDescription;      // CBSeriesDescription
    QString RefPhysician;           // ALERefPhysician
    QString OperatorName;           // ALEOperatorname
};

struct TJobPreparation {
    TSendParameters SendParameters;
    // Why the job cannot start, for the operator; empty when it can.
    QString Failure;
    bool Ok() const { return Failure.isEmpty(); }
};

// The Add Patient page's refusal of an entry without name, ID or study ID.
inline const QString kAddPatientValidationMessage =
    QStringLiteral("The fields Patientname, PatientId  and Study Id should have valid values");
// "Continue" on the search page with no patient row selected.
inline const QString kNoPatientSelectedMessage =
    QStringLiteral("No patient is selected. Select the patient in the list (and the study, "
                   "when there is one) before \"Continue\".");
// The study list shows studies that are not the selected row's.
inline const QString kStudyListOutOfStepMessage =
    QStringLiteral("The study list does not belong to the selected patient. Select the patient "
                   "and the study again before \"Continue\".");

// Whether a text is a DICOM integer string: an optional sign and digits, at
// most twelve characters, within the range of a 32-bit integer; blanks
// around it are allowed.
bool IsIntegerString(const QString& text);
// A date box's value as "yyyymmdd", or empty when its box is not ticked.
std::string DicomDateText(const std::optional<QDate>& date);
// Sex box item 0, 1, 2 give "M", "F", "O"; any other item gives "".
std::string SexCode(int item);
// The text of (0033,0033): the path's ISO 8859-1 bytes in Base64 (MIME
// alphabet, "=" padding, no line breaks); UTF-8 bytes when ISO 8859-1
// cannot hold the path, so that no character becomes "?". Empty for none.
std::string SourceFileText(const QString& path);

// The row at the selector's selected index; null for -1 or an index outside
// the list, so a row that is not selected is never read.
const TListViewData* SelectedPatientRow(const TListTree* rows, int selectedItem);

// The study "Continue" takes from the row: only in the Patient Root and
// Study Root models, and only when the row's studies are cached and a study
// is selected in the study list (`studyIndex`, -1 for none). The study list
// must show the row's own studies (`studyListCount` of them); when it does
// not, *outOfStep is set and no study is given.
const TStudyData* SelectedStudy(const TListViewData& row, INFORMATION_MODEL model, int studyIndex,
                                int studyListCount, bool* outOfStep = nullptr);

// Whether "Continue" must look a typed Study ID up in the archive before
// it makes a new study: the model lists studies, none is picked, the ID is
// not blank, the patient's ID can be asked for, and the patient's list of
// studies is not known whole (cut short, failed, or not come yet), so the
// archive may hold a study with this ID that the list does not show.
bool StudyIdNeedsLookUp(const TListViewData& row, INFORMATION_MODEL model, const TStudyData* study,
                        const std::string& studyId);

// What "Continue" says when a typed Study ID could not be checked; the next
// "Continue" makes a new study with it.
QString StudyIdNotCheckedMessage(const QString& shownStudyId, const QString& reason);

// "Continue" on the search page, for the selected patient and its study
// (null for none).
TJobPreparation PrepareFromSearchPage(const TPatientData& patient, const TStudyData* study,
                                      const TSearchPageValues& page, const TJobSettings& settings);

// "Continue" on the Add Patient page; refused with the validation message
// when the name, the ID or the study ID is empty.
TJobPreparation PrepareFromAddPatientPage(const TAddPatientValues& page,
                                          const TJobSettings& settings);
