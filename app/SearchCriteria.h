#pragma once
// The search page's rules without a window: the criteria the selector is
// given, the conversions between DICOM texts and the page's fields, the
// completion of the description boxes, and which fields are locked in each
// state of the page. The page widget only copies values in and out.
#include "dicom/DicomTypes.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

// ---- Dates ------------------------------------------------------------------

// A DICOM date ("yyyymmdd") as a date at midnight; nothing unless the text
// is exactly eight digits that form a real calendar date. A shorter text
// would otherwise take its day from the month's digits.
std::optional<QDateTime> DicomdateToTDate(const std::string& value);

// A checked date box as a criterion ("yyyymmdd", four-digit year); an
// unchecked one matches every date.
QString DateCriterion(bool checked, QDate date);

// The birth date as the patient labels show it: month-day-year, "--" for an
// empty date. A text too short for its parts shows what it has.
QString BirthDateLabelText(const std::string& dicomDate);

// ---- Sex --------------------------------------------------------------------

// The sex box's items ("Male", "Female", "Other", "Unkown") as codes: "M",
// "F", "O" and the empty code. With no item chosen (any other index) the
// previous search's code stays.
QString SexCriterion(int itemIndex, const QString& previous);
// The item of a patient's sex code; exact, case-sensitive; nothing for any
// other code, which leaves the box as it was.
std::optional<int> SexItemOfCode(const std::string& code);

// ---- Names and modalities ----------------------------------------------------

// Only a to z become capitals: "müller" goes out as "MüLLER".
QString AllCapsName(const QString& name);
// The item whose text equals the code without regard to case; -1 for none.
int ModalityItemOfCode(const QStringList& items, const std::string& code);

// ---- The criteria -------------------------------------------------------------

// The page's criteria fields as the operator left them.
struct TSearchFields {
    QString PatientName;
    QString PatientId;
    bool BirthDateChecked = false;
    QDate BirthDate;
    int SexIndex = 3;
    QString AccessionNumber;
    bool StudyDateChecked = false;
    QDate StudyDate;
    QString RequestedProcedureId;
    QString ScheduledStationAET;
    bool ProcDateChecked = false;
    QDate ProcDate;
    QString ModalityText;
};

// What goes into the selector's criteria properties. The texts stay as
// typed (UTF-16): the selector picks the character set that holds them.
struct TSelectorCriteria {
    QString PatientName;
    QString PatientID;
    QString PatientBirthDate;
    QString PatientSex;
    QString AccessionNumber;
    QString StudyDate;
    QString ScheduledStationAET;
    QString SPSStartDate;
    QString Modality;
    QString RequestedProcedureId;
    bool AppendAsterixToQuery = true;

    bool operator==(const TSelectorCriteria&) const = default;
};

TSelectorCriteria MapSearchCriteria(const TSearchFields& fields, bool allCaps, bool appendStar,
                                    const QString& previousSex);

// ---- Completion of the description boxes ---------------------------------------

struct TCompletion {
    int Index;           // the item chosen
    QString Text;        // its full text
    int SelectionStart;  // after the typed part
    int SelectionLength; // the completed part
};

// The completion state the five description boxes share: the last key
// pressed in any of them. A change right after Backspace is not completed,
// so deleting the completed part leaves the typed text alone.
class TDescriptionCompleter {
  public:
    static constexpr int kBackspace = 0x01000003; // Qt::Key_Backspace

    void KeyDown(int key) { fLastKey = key; }
    int LastDescriptionKey() const { return fLastKey; }
    // A text change of a box by the operator; what to show, or nothing.
    std::optional<TCompletion> Changed(const QStringList& items, const QString& text);

  private:
    int fLastKey = 0;
};

// The first item, from the top, that begins with `typed` without regard to
// case; nothing when none does.
std::optional<TCompletion> CompleteDescription(const QStringList& items, const QString& typed);

// ---- What a pick puts into the page ------------------------------------------------

// Every field of the search page that a pick of a patient, and then of one
// of its studies, fills. Each is set from the pick or emptied: nothing of an
// earlier pick stays for the next patient. Names and IDs are shown with
// hidden characters made visible (the stored bytes come from the row).
struct TPickedFields {
    QString PatientName;
    QString PatientId;
    std::optional<QDate> BirthDate; // ticked with this date; unticked when none
    int SexItem = 3;
    QString AccessionNumber;
    std::optional<QDate> StudyDate;
    QString StudyId;
    QString StudyDescription;
    QString RefPhysician;
    QString SeriesDescription;
    // The worklist group; a pick fills it in the worklist model only.
    QString RequestedProcedureId;
    QString ScheduledStationAET;
    std::optional<QDate> ProcDate;
    int ModalityItem = -1;

    bool operator==(const TPickedFields&) const = default;
};

// The fields after a patient row was picked. `seriesItems` are the series
// description box's items (the first one wins over the worklist's text);
// `useSpsStartDate` is the setting that makes the SPS start date the study
// date.
TPickedFields PatientPickFields(const TPatientData& patient, bool worklist,
                                const QStringList& modalityItems, const QStringList& seriesItems,
                                bool useSpsStartDate, QDate today);
// The fields after one of the patient's studies was picked: the study's own
// values replace the study fields of `patientPick`.
TPickedFields StudyPickFields(TPickedFields patientPick, const TStudyData& study,
                              const std::string& characterSet);

// ---- Lock states ----------------------------------------------------------------

// Which of the page's fields are free (true) or locked (false). "Continue"
// also needs a selected row: it is never enabled while none is.
struct TSearchLocks {
    bool PatientName = true, PatientId = true, BirthDate = true, Sex = true;
    bool AccessionNumber = true, StudyDate = true;
    bool RequestedProcedureId = true, ScheduledStationAET = true, ProcDate = true;
    bool Modality = true;
    bool StudyId = false, StudyDescription = false, SeriesNumber = false;
    bool SeriesDescription = false, RefPhysician = false, OperatorName = true;
    bool StudyList = false;
    bool PatientCaptions = false; // "Patientid :", "Birthdate :", "Sex :"
    bool Continue = false;

    bool operator==(const TSearchLocks&) const = default;
};

// The state after "Clear" (and at start, and after a change of the query
// destination).
TSearchLocks ClearedLocks();
// After a patient selection; the fields not named keep `before`'s state.
// `modalityFound` tells whether the worklist's modality is among the items.
TSearchLocks PatientChosenLocks(TSearchLocks before, bool worklist, bool modalityFound);
// After a study row was chosen; `cached` when the patient's studies are in
// the row's cache, so the physician is known.
TSearchLocks StudyChosenLocks(TSearchLocks before, bool cached);
// A study ID typed or filled: "Continue" once it is not empty and a patient
// is selected; an empty text changes nothing.
TSearchLocks StudyIdChangedLocks(TSearchLocks before, const QString& studyId, bool rowSelected);
// After a new search or a sort no row is selected: "Continue" goes off.
TSearchLocks SelectionLostLocks(TSearchLocks before);
// No pick is alive (after "Search" and after "&Store"): the fields a pick
// filled are free again or locked as after "Clear", and "Continue" is off.
TSearchLocks NoSelectionLocks();
