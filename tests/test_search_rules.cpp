// The search page's rules without a window: DICOM dates, the sex mapping
// both ways, the criteria the selector is given, the completion of the
// description boxes key by key, the lock states, and the saved queries in
// the settings file.
#include "app/SavedQueries.h"
#include "app/SearchCriteria.h"
#include "platform/FormStorage.h"
#include "tests/support/Peers.h"
#include "tests/test_settings_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

// ---- Dates ------------------------------------------------------------------

struct DateCase {
    const char* text;
    std::optional<QDate> expected;
};

TEST(SearchRules, DicomdateToTDateTakesOnlyEightDigitsThatFormARealDate) {
    const DateCase cases[] = {
        {"19800512", QDate(1980, 5, 12)},
        {"20000229", QDate(2000, 2, 29)}, // a leap year by the 400 rule
        {"18991230", QDate(1899, 12, 30)},
        {"", std::nullopt},
        {"1980051", std::nullopt},    // seven characters: the day would overlap the month
        {"1980121", std::nullopt},    // seven characters that would misread as 12 December
        {"20000230", std::nullopt},   // no such day
        {"19000229", std::nullopt},   // 1900 is no leap year
        {"19801301", std::nullopt},   // no such month
        {"00000101", std::nullopt},   // no year 0
        {"1980-05-12", std::nullopt}, // the old ACR-NEMA form
        {"1980051 ", std::nullopt},
        {"+1980512", std::nullopt},
        {"198005123", std::nullopt},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = DicomdateToTDate(c.text);
        ASSERT_EQ(result.has_value(), c.expected.has_value());
        if (result) {
            EXPECT_EQ(result->date(), *c.expected);
            EXPECT_EQ(result->time(), QTime(0, 0));
        }
    }
}

TEST(SearchRules, DatesGoOutWithFourDigitYearsAndShowMonthFirst) {
    EXPECT_EQ(DateCriterion(true, QDate(2024, 3, 1)), "20240301");
    EXPECT_EQ(DateCriterion(true, QDate(999, 1, 2)), "09990102");
    EXPECT_EQ(DateCriterion(false, QDate(2024, 3, 1)), "");
    EXPECT_EQ(BirthDateLabelText("19800512"), "05-12-1980");
    EXPECT_EQ(BirthDateLabelText(""), "--");
}

// ---- Sex ----------------------------------------------------------------------

TEST(SearchRules, SexMapsBothWays) {
    const struct {
        int index;
        const char* code;
    } items[] = {{0, "M"}, {1, "F"}, {2, "O"}, {3, ""}};
    for (const auto& item : items) {
        EXPECT_EQ(SexCriterion(item.index, "previous"), item.code) << item.index;
        EXPECT_EQ(SexItemOfCode(item.code), item.index) << item.code;
    }
    // No item chosen: the previous search's criterion stays.
    EXPECT_EQ(SexCriterion(-1, "F"), "F");
    EXPECT_EQ(SexCriterion(4, "M"), "M");
    // Any other code leaves the box alone: exact, case-sensitive.
    for (const char* code : {"U", "m", "f", "MALE", " M"})
        EXPECT_FALSE(SexItemOfCode(code).has_value()) << code;
}

// ---- Criteria -----------------------------------------------------------------

TEST(SearchRules, CriteriaGoToTheSelectorAsTyped) {
    TSearchFields f;
    f.PatientName = QStringLiteral("müller^ß");
    f.PatientId = QStringLiteral("id-7");
    f.BirthDateChecked = true;
    f.BirthDate = QDate(1980, 5, 12);
    f.SexIndex = 1;
    f.AccessionNumber = QStringLiteral("acc");
    f.StudyDateChecked = false;
    f.StudyDate = QDate(2024, 1, 1);
    f.RequestedProcedureId = QStringLiteral("rp");
    f.ScheduledStationAET = QStringLiteral("SCANNER");
    f.ProcDateChecked = true;
    f.ProcDate = QDate(2024, 3, 1);
    f.ModalityText = QStringLiteral("XYZ"); // typed, not in the list

    TSelectorCriteria expected;
    expected.PatientName = QStringLiteral("MüLLER^ß");
    expected.PatientID = QStringLiteral("id-7");
    expected.PatientBirthDate = QStringLiteral("19800512");
    expected.PatientSex = QStringLiteral("F");
    expected.AccessionNumber = QStringLiteral("acc");
    expected.StudyDate = QString();
    expected.ScheduledStationAET = QStringLiteral("SCANNER");
    expected.SPSStartDate = QStringLiteral("20240301");
    expected.Modality = QStringLiteral("XYZ");
    expected.RequestedProcedureId = QStringLiteral("rp");
    expected.AppendAsterixToQuery = false;
    EXPECT_EQ(MapSearchCriteria(f, true, false, QStringLiteral("M")), expected);

    // Without "All CAPS Search" the name stays; a Cyrillic name is never
    // narrowed to Latin-1, where it would become "?" wildcards.
    f.PatientName = QStringLiteral("Иванов");
    f.SexIndex = -1;
    const TSelectorCriteria c = MapSearchCriteria(f, false, true, QStringLiteral("O"));
    EXPECT_EQ(c.PatientName, QStringLiteral("Иванов"));
    EXPECT_EQ(c.PatientSex, "O");
    EXPECT_TRUE(c.AppendAsterixToQuery);
    EXPECT_EQ(AllCapsName(QStringLiteral("Иванов abz")), QStringLiteral("Иванов ABZ"));
}

TEST(SearchRules, ModalityIsFoundWithoutRegardToCase) {
    const QStringList items = {"CR", "CT", "OT"};
    EXPECT_EQ(ModalityItemOfCode(items, "ct"), 1);
    EXPECT_EQ(ModalityItemOfCode(items, "OT"), 2);
    EXPECT_EQ(ModalityItemOfCode(items, "XX"), -1);
    EXPECT_EQ(ModalityItemOfCode(items, ""), -1);
}

// ---- Completion -------------------------------------------------------------------

// One step of the operator: a key pressed, or the box's text after a change
// with what the completion shows then (nothing when not completed).
struct Key {
    int key;
};
struct Change {
    const char* text;
    const char* shown = nullptr; // the completed text, or none
    int selectionStart = 0;
    int selectionLength = 0;
};
using Step = std::variant<Key, Change>;

struct CompletionCase {
    const char* name;
    std::vector<Step> steps;
};

constexpr int kBackspace = TDescriptionCompleter::kBackspace;
constexpr int kLetter = 0x41;

TEST(SearchRules, CompletionFollowsTheKeysAndTheChanges) {
    const QStringList items = {"Abdomen", "CT abdomen", "CT", "Knee"};
    const CompletionCase cases[] = {
        {"typing completes with the rest selected",
         {Key{kLetter}, Change{"a", "Abdomen", 1, 6}, Key{kLetter}, Change{"ab", "Abdomen", 2, 5}}},
        {"backspace deletes the completed part and stays",
         {Key{kLetter}, Change{"ab", "Abdomen", 2, 5}, Key{kBackspace}, Change{"ab"}, Key{kLetter},
          Change{"abd", "Abdomen", 3, 4}}},
        {"a backspace that changed nothing still holds back the next change",
         {Key{kBackspace}, Change{"kn"}, Change{"kne", "Knee", 3, 1}}},
        {"choosing an item that begins a higher one completes to the higher",
         {Change{"CT", "CT abdomen", 2, 8}}},
        {"no item begins with the text", {Key{kLetter}, Change{"x"}}},
        {"an emptied box stays empty", {Key{0x01000007}, Change{""}}},
        {"case is ignored", {Key{kLetter}, Change{"KN", "Knee", 2, 2}}},
    };
    for (const CompletionCase& c : cases) {
        SCOPED_TRACE(c.name);
        TDescriptionCompleter completer;
        for (const Step& step : c.steps) {
            if (const Key* key = std::get_if<Key>(&step)) {
                completer.KeyDown(key->key);
                continue;
            }
            const Change& change = std::get<Change>(step);
            SCOPED_TRACE(change.text);
            const auto shown = completer.Changed(items, QString::fromUtf8(change.text));
            ASSERT_EQ(shown.has_value(), change.shown != nullptr);
            EXPECT_EQ(completer.LastDescriptionKey(), 0);
            if (!shown)
                continue;
            EXPECT_EQ(shown->Text, QString::fromUtf8(change.shown));
            EXPECT_EQ(items[shown->Index], shown->Text);
            EXPECT_EQ(shown->SelectionStart, change.selectionStart);
            EXPECT_EQ(shown->SelectionLength, change.selectionLength);
        }
    }
}

// ---- Lock states --------------------------------------------------------------------

// Every field a pick fills, for each information model: from the picked
// patient (and study) or empty, whatever the patient before it filled.
struct PickCase {
    const char* label;
    INFORMATION_MODEL model;
};

void PrintTo(const PickCase& c, std::ostream* os) {
    *os << c.label;
}

class PickFields : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickFields, EachFieldIsThePicksOrEmpty) {
    const bool worklist = GetParam().model == INFORMATION_MODEL_MODALITY_WORKLIST;
    const QStringList modalities = {"CT", "OT"};
    const QDate today(2026, 12, 13);
    TPatientData full;
    full.UTF8DisplayName = QStringLiteral("Doe^Jane");
    full.ID_0010_0020 = "P1";
    full.BirthDate_0010_0030 = "19700102";
    full.Sex_0010_0040 = "F";
    full.MWL_AccessionNumber_0008_0050 = "ACC1";
    full.MWL_ReferringPhysicianName_0008_0090 = "Ref^Doc";
    full.MWL_RequestedProcedureID_0040_1001 = "RP1";
    full.MWL_SeqSPSAET_0040_0001 = "SCANNER";
    full.MWL_SeqSPSStartDate_0040_0002 = "20240301";
    full.MWL_SeqModality_0008_0060 = "ot";
    full.MWL_StudyDescription_0008_1030 = "Chest";
    full.MWL_StudyId_0020_0010 = "S1";
    full.MWL_SeqSPSDescription_0040_0007 = "Scan";
    TPatientData bare;
    bare.UTF8DisplayName = QStringLiteral("Roe^Ann");
    bare.ID_0010_0020 = "P2";
    bare.Sex_0010_0040 = "X"; // no item of the box: back to "Unkown"

    const TPickedFields a = PatientPickFields(full, worklist, modalities, {}, true, today);
    const TPickedFields b = PatientPickFields(bare, worklist, modalities, {}, true, today);
    TPickedFields expected;
    expected.PatientName = QStringLiteral("Roe^Ann");
    expected.PatientId = QStringLiteral("P2");
    expected.StudyDate = today;
    EXPECT_EQ(b, expected) << "nothing but the bare patient's own values";

    TPickedFields fromFull;
    fromFull.PatientName = QStringLiteral("Doe^Jane");
    fromFull.PatientId = QStringLiteral("P1");
    fromFull.BirthDate = QDate(1970, 1, 2);
    fromFull.SexItem = 1;
    fromFull.StudyDate = today;
    if (worklist) {
        fromFull.AccessionNumber = QStringLiteral("ACC1");
        fromFull.RefPhysician = QStringLiteral("Ref^Doc");
        fromFull.RequestedProcedureId = QStringLiteral("RP1");
        fromFull.ScheduledStationAET = QStringLiteral("SCANNER");
        fromFull.StudyDate = QDate(2024, 3, 1);
        fromFull.ProcDate = QDate(2024, 3, 1);
        fromFull.ModalityItem = 1;
        fromFull.StudyDescription = QStringLiteral("Chest");
        fromFull.StudyId = QStringLiteral("S1");
        fromFull.SeriesDescription = QStringLiteral("Scan");
    }
    EXPECT_EQ(a, fromFull);
    // The default series description wins over the worklist's.
    EXPECT_EQ(
        PatientPickFields(full, worklist, modalities, {"Default"}, true, today).SeriesDescription,
        "Default");

    // A study picked replaces every study field, also with empty values.
    TStudyData study;
    study.ID_0020_0010 = "S9";
    study.Date_0008_0020 = "2024";
    const TPickedFields withStudy = StudyPickFields(a, study, "");
    EXPECT_EQ(withStudy.StudyId, "S9");
    EXPECT_EQ(withStudy.StudyDescription, "");
    EXPECT_EQ(withStudy.AccessionNumber, "");
    EXPECT_EQ(withStudy.RefPhysician, "");
    EXPECT_FALSE(withStudy.StudyDate.has_value()) << "a date that is none leaves the box unticked";
    EXPECT_EQ(withStudy.PatientId, a.PatientId);
}

INSTANTIATE_TEST_SUITE_P(Models, PickFields,
                         ::testing::Values(PickCase{"PatientRoot", INFORMATION_MODEL_PATIENT_ROOT},
                                           PickCase{"StudyRoot", INFORMATION_MODEL_STUDY_ROOT},
                                           PickCase{"Worklist",
                                                    INFORMATION_MODEL_MODALITY_WORKLIST}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SearchRules, LockStatesFollowTheSteps) {
    const TSearchLocks cleared = ClearedLocks();
    // Criteria free, the study and series fields and "Continue" locked.
    EXPECT_TRUE(cleared.PatientName && cleared.PatientId && cleared.BirthDate && cleared.Sex &&
                cleared.AccessionNumber && cleared.StudyDate && cleared.RequestedProcedureId &&
                cleared.ScheduledStationAET && cleared.ProcDate && cleared.Modality &&
                cleared.OperatorName);
    EXPECT_FALSE(cleared.StudyId || cleared.StudyDescription || cleared.SeriesNumber ||
                 cleared.SeriesDescription || cleared.RefPhysician || cleared.StudyList ||
                 cleared.PatientCaptions || cleared.Continue);

    // Outside the worklist: the patient locked, the study fields free.
    const TSearchLocks patient = PatientChosenLocks(cleared, false, false);
    EXPECT_FALSE(patient.PatientName || patient.PatientId || patient.BirthDate || patient.Sex);
    EXPECT_TRUE(patient.AccessionNumber && patient.StudyDate && patient.StudyId &&
                patient.StudyDescription && patient.SeriesNumber && patient.SeriesDescription &&
                patient.RefPhysician && patient.StudyList && patient.PatientCaptions);
    EXPECT_FALSE(patient.Continue);
    // A study ID without a selected row never frees "Continue"; an empty one
    // changes nothing.
    EXPECT_FALSE(StudyIdChangedLocks(patient, "S1", false).Continue);
    EXPECT_TRUE(StudyIdChangedLocks(patient, "S1", true).Continue);
    EXPECT_TRUE(StudyIdChangedLocks(StudyIdChangedLocks(patient, "S1", true), "", true).Continue);

    // The worklist locks what it filled; the modality only when it was found,
    // else its earlier lock stays.
    const TSearchLocks worklist = PatientChosenLocks(cleared, true, true);
    EXPECT_FALSE(worklist.AccessionNumber || worklist.RequestedProcedureId ||
                 worklist.ScheduledStationAET || worklist.ProcDate || worklist.Modality);
    EXPECT_TRUE(PatientChosenLocks(cleared, true, false).Modality);
    EXPECT_FALSE(PatientChosenLocks(worklist, true, false).Modality);
    // A second selection of the same row ends in the same state.
    EXPECT_EQ(PatientChosenLocks(worklist, true, true), worklist);
    // A new selection takes "Continue" back.
    EXPECT_FALSE(PatientChosenLocks(StudyIdChangedLocks(worklist, "S", true), true, true).Continue);

    // A study row: its fields locked; with the studies cached also the
    // physician, and the series fields free.
    const TSearchLocks cached = StudyChosenLocks(patient, true);
    EXPECT_FALSE(cached.StudyId || cached.AccessionNumber || cached.StudyDate ||
                 cached.StudyDescription || cached.RefPhysician);
    EXPECT_TRUE(cached.OperatorName && cached.SeriesNumber && cached.SeriesDescription);
    TSearchLocks beforeStudy = patient;
    beforeStudy.SeriesNumber = false;
    const TSearchLocks uncached = StudyChosenLocks(beforeStudy, false);
    EXPECT_TRUE(uncached.RefPhysician);
    EXPECT_FALSE(uncached.SeriesNumber) << "left as it was";

    // A new result set or a sort: no row, no "Continue".
    EXPECT_FALSE(SelectionLostLocks(StudyIdChangedLocks(cached, "S1", true)).Continue);
}

// ---- Saved queries -------------------------------------------------------------------

class SavedQueriesFile : public ::testing::Test {
  protected:
    void SetUp() override { storage.AttachFile(QString::fromStdString(Path())); }
    std::string Path() const { return dir.File("Tallowbrook.ini"); }
    std::string Text() const { return tbtest::ReadBytes(Path()); }

    tbtest::TempDir dir;
    platform::TFormStorage storage{QStringLiteral("SavedQueries")};
};

TEST_F(SavedQueriesFile, ASlotComesBackAsSavedUnderItsOwnKeys) {
    TSavedQuery q;
    q.PatientName = QStringLiteral("Doe*");
    q.PatientId = QStringLiteral("P1");
    q.PatientDob = QDateTime(QDate(1980, 5, 12), QTime(0, 0));
    q.PatientDobEnabled = true;
    q.PatientSex = 3;
    q.AccesionNumber = QStringLiteral("ACC1");
    q.StudyDate = QDateTime(QDate(1999, 12, 31), QTime(0, 0));
    q.StudyDateEnabled = false;
    q.RequestedProcedureId = QStringLiteral("RP1");
    q.ScheduledStationAET = QStringLiteral("SCANNER");
    q.ProcedureStartDate = QDateTime(QDate(2024, 3, 1), QTime(0, 0));
    q.ProcedureStartDateEnabled = true;
    q.ProcedureModality = -1;
    const auto written = WriteSavedQuery(storage, 1, q);
    EXPECT_TRUE(written.ok()) << written.error.toStdString();

    // Read back from the file, by a storage of its own.
    platform::TFormStorage again(QStringLiteral("SavedQueries"));
    again.AttachFile(QString::fromStdString(Path()));
    EXPECT_EQ(ReadSavedQuery(again, 1), q);

    const std::string text = Text();
    EXPECT_NE(text.find("[SavedQueries]"), std::string::npos);
    for (const QString& prefix : SavedQueryKeyPrefixes())
        EXPECT_NE(text.find((prefix + "1=").toStdString()), std::string::npos) << text;
    EXPECT_NE(text.find("AccesionNumber_1=ACC1"), std::string::npos) << text;
    // Four-digit years, so 1999 and 2024 never read back as each other.
    EXPECT_NE(text.find("1999"), std::string::npos) << text;
    EXPECT_NE(text.find("2024"), std::string::npos) << text;
    EXPECT_EQ(text.find("_0="), std::string::npos) << "no other slot written";
}

TEST_F(SavedQueriesFile, ASlotNeverSavedLoadsTheDefaults) {
    const TSavedQuery q = ReadSavedQuery(storage, 2);
    EXPECT_EQ(q, TSavedQuery{});
    EXPECT_EQ(q.PatientDob, QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
    EXPECT_FALSE(q.PatientDobEnabled || q.StudyDateEnabled || q.ProcedureStartDateEnabled);
    EXPECT_EQ(q.PatientSex, 4);
    EXPECT_EQ(q.ProcedureModality, 4);
    EXPECT_EQ(EmptySlotTexts(),
              (QStringList{"-- empty slot 1 --", "-- empty slot 2 --", "-- empty slot 3 --",
                           "-- empty slot 4 --", "-- empty slot 5 --"}));
}

TEST_F(SavedQueriesFile, OnlySlotsZeroToFourAreEverReadOrWritten) {
    tbtest::WriteBytes(Path(), "[SavedQueries]\r\nPatientName_-1=Stale\r\nPatientName_5=Over\r\n");
    storage.AttachFile(QString::fromStdString(Path()));
    for (int slot : {-1, 5}) {
        EXPECT_EQ(ReadSavedQuery(storage, slot).PatientName, "") << slot;
        TSavedQuery q;
        q.PatientName = QStringLiteral("New");
        EXPECT_FALSE(WriteSavedQuery(storage, slot, q).ok()) << slot;
    }
    EXPECT_EQ(Text().find("New"), std::string::npos);
}

TEST(SearchRules, TheSlotBoxNamesASlotOnlyByItsText) {
    const QStringList items = {"Mine", "-- empty slot 2 --", "Ward 3", "Mine", "x"};
    const struct {
        int current;
        const char* text;
        int slot;
    } cases[] = {
        {2, "Ward 3", 2}, // the chosen item as shown
        {2, "Ward", -1},  // typed, names no slot
        {0, "Ward 3", 2}, // typed the whole name of another slot
        {3, "Mine", 3},   // the chosen one of two equal names
        {1, "Mine", 0},   // typed: the first of them
        {-1, "", -1},     // nothing chosen
        {-1, "x", 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SlotOfBox(items, c.current, c.text), c.slot) << c.current << " " << c.text;
    // A sixth item, should a file hold one, is no slot.
    EXPECT_EQ(SlotOfBox(items + QStringList{"six"}, 5, "six"), -1);
}

} // namespace
