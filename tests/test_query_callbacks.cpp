// C-FIND response handlers: records, fields, counting and Study Root
// grouping, fed directly with parsed identifiers.
#include "query/QueryIdentifiers.h"
#include "query/QueryRetrieveCallbacks.h"
#include "tests/support/Peers.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// One job is shared by every response of a test, so results build up as they would over one
// association; Handler is the common signature of FindPatientCallback, FindStudyCallback and
// FindSeriesCallback.
class Responses : public ::testing::Test {
  protected:
    using Handler = void (*)(TQueryRetrieveData*, T_DIMSE_C_FindRQ*, int, T_DIMSE_C_FindRSP*,
                             TDcmDataSet&);

    // The model and level decide what each handler does with a response: under the worklist model
    // a study-level response is dropped, and under Study Root studies go under patient rows.
    void Use(INFORMATION_MODEL model, QUERY_LEVEL level) {
        job.InformationModel = model;
        job.QueryLevel = level;
    }

    // One response as the association hands it over; numbers count from 1.
    void Respond(Handler handler, const std::string& dump,
                 T_DIMSE_DataSetType type = DIMSE_DATASET_PRESENT) {
        // ASSERT_TRUE inside this helper returns only from Respond; the calling test carries on.
        auto parsed = tbtest::ParseDump(dump);
        ASSERT_TRUE(parsed);
        TDcmDataSet identifiers(std::move(parsed));
        T_DIMSE_C_FindRQ request{};
        T_DIMSE_C_FindRSP response{};
        response.DataSetType = type;
        // 0xFF00 is the C-FIND Pending status that comes with each match. The number passed is 1
        // for the first response, since the counter is incremented first.
        response.DimseStatus = 0xFF00;
        handler(&job, &request, ++responseNumber, &response, identifiers);
    }

    // One dump line per attribute: Patient's Name (0010,0010) and Patient ID (0010,0020).
    static std::string Patient(const std::string& id, const std::string& name = "Doe^John") {
        return "(0010,0010) PN [" + name + "]\n(0010,0020) LO [" + id + "]\n";
    }

    // A dump line for the Study Instance UID (0020,000D).
    static std::string Study(const std::string& uid) { return "(0020,000d) UI [" + uid + "]\n"; }

    // Tests that loop reset job with a fresh TQueryRetrieveData but leave responseNumber counting
    // on.
    TQueryRetrieveData job;
    int responseNumber = 0;
};

// Under Patient Root at patient level, each response becomes a row in arrival order, even one with
// a repeated ID. Rows carry no studies, and every response counts.
TEST_F(Responses, PatientRootListsEveryResponseWithItsFields) {
    Use(INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT);
    Respond(FindPatientCallback, "(0008,0005) CS [ISO_IR 100]\n"
                                 "(0010,0010) PN [M\xFCller^J\xFCrgen]\n"
                                 "(0010,0020) LO [P1]\n"
                                 "(0010,0030) DA [19700102]\n"
                                 "(0010,0040) CS [M]\n");
    // Same ID again: still a row of its own.
    Respond(FindPatientCallback, Patient("P1", "Other^Name"));

    ASSERT_EQ(job.Results.Patients.size(), 2u);
    const auto& first = job.Results.Patients[0];
    EXPECT_EQ(first.Level, LEVEL_PATIENT);
    EXPECT_EQ(first.State, STATE_UNINITIALIZED);
    EXPECT_EQ(first.Patient.CharacterSet_0008_0005, "ISO_IR 100");
    EXPECT_EQ(first.Patient.Name_0010_0010, "M\xFCller^J\xFCrgen"); // raw bytes kept
    // The name is turned from ISO_IR 100 into UTF-8 only for display.
    EXPECT_EQ(first.Patient.UTF8DisplayName.toStdString(), "Müller^Jürgen");
    EXPECT_EQ(first.Patient.ID_0010_0020, "P1");
    EXPECT_EQ(first.Patient.BirthDate_0010_0030, "19700102");
    EXPECT_EQ(first.Patient.Sex_0010_0040, "M");
    EXPECT_FALSE(first.Studies.has_value());
    EXPECT_EQ(job.Results.Patients[1].Patient.Name_0010_0010, "Other^Name");
    EXPECT_EQ(job.NumberOfResults, 2);
}

// Multi-valued strings such as the character sets are kept whole with their backslashes. The
// modality, AE title, start date and description come from the item of the Scheduled Procedure
// Step Sequence (0040,0100). (0008,103E) is read only at top level, so its copy inside the item is
// not taken.
TEST_F(Responses, WorklistReadsScheduledStepValuesInsideTheSequence) {
    Use(INFORMATION_MODEL_MODALITY_WORKLIST, QUERY_LEVEL_PATIENT);
    Respond(FindPatientCallback, "(0008,0005) CS [ISO_IR 100\\ISO_IR 144]\n"
                                 "(0008,0050) SH [ACC1]\n"
                                 "(0008,0090) PN [Ref^One\\Ref^Two]\n"
                                 "(0010,0010) PN [Doe^Jane]\n"
                                 "(0010,0020) LO [W1]\n"
                                 "(0010,1000) LO [X1\\X2]\n"
                                 "(0020,000d) UI [1.2.3]\n"
                                 "(0040,0100) SQ\n"
                                 "> (0008,0060) CS [OT]\n"
                                 "> (0040,0001) AE [SCANNER1]\n"
                                 "> (0040,0002) DA [20240102]\n"
                                 "> (0040,0007) LO [Scan documents]\n"
                                 "> (0008,103e) LO [only inside]\n"
                                 "(0040,1001) SH [RP7]\n");
    ASSERT_EQ(job.Results.Patients.size(), 1u);
    const auto& p = job.Results.Patients[0].Patient;
    EXPECT_EQ(p.CharacterSet_0008_0005, "ISO_IR 100\\ISO_IR 144"); // all values
    EXPECT_EQ(p.MWL_AccessionNumber_0008_0050, "ACC1");
    EXPECT_EQ(p.MWL_ReferringPhysicianName_0008_0090, "Ref^One\\Ref^Two");
    EXPECT_EQ(p.MWL_OtherPatientIds_0010_1000, "X1\\X2");
    EXPECT_EQ(p.MWL_StudyInstanceUID_0020_000D, "1.2.3");
    EXPECT_EQ(p.MWL_RequestedProcedureID_0040_1001, "RP7");
    EXPECT_EQ(p.MWL_SeqModality_0008_0060, "OT");
    EXPECT_EQ(p.MWL_SeqSPSAET_0040_0001, "SCANNER1");
    EXPECT_EQ(p.MWL_SeqSPSStartDate_0040_0002, "20240102");
    EXPECT_EQ(p.MWL_SeqSPSDescription_0040_0007, "Scan documents");
    EXPECT_EQ(p.MWL_SeriesDescription_0008_103E, ""); // read from the top level only
    EXPECT_FALSE(job.Results.Patients[0].Studies.has_value());
}

// A value that may sit in a sequence item is the first one in document
// order at any depth, as DCMTK's search into the sequences finds it: nested
// before a later top-level one, the first item before the second, and a
// first occurrence without a value is not passed over for a later value.
TEST_F(Responses, WorklistNestedValuesAreTheFirstInDocumentOrder) {
    // Trace: (0008,1030) "top study" comes before the sequence and wins. (0020,0010) "nested id"
    // in the (0008,1110) item comes before "top id" and wins. (0040,0001) is empty in the first
    // step and stays empty although the second step has SCANNER2. (0040,0002) is absent from the
    // first step, so the second step gives 20240103. (0040,1001) appears nowhere.
    Use(INFORMATION_MODEL_MODALITY_WORKLIST, QUERY_LEVEL_PATIENT);
    const std::string dump = "(0008,1030) LO [top study]\n"
                             "(0008,1110) SQ\n"
                             "> (0020,0010) SH [nested id]\n"
                             "(0010,0020) LO [W2]\n"
                             "(0020,0010) SH [top id]\n"
                             "(0040,0100) SQ\n"
                             "> (0008,0060) CS [OT]\n"
                             "> (0008,1030) LO [item study]\n"
                             "> (0040,0001) AE\n"
                             "> (0040,0007) LO [first step]\n"
                             "> (fffe,e000)\n"
                             "> (0008,0060) CS [MR]\n"
                             "> (0040,0001) AE [SCANNER2]\n"
                             "> (0040,0002) DA [20240103]\n"
                             "> (0040,0007) LO [second step]\n";
    Respond(FindPatientCallback, dump);
    ASSERT_EQ(job.Results.Patients.size(), 1u);
    const auto& p = job.Results.Patients[0].Patient;
    const std::pair<DcmTagKey, const std::string*> cases[] = {
        {DcmTagKey(0x0008, 0x1030), &p.MWL_StudyDescription_0008_1030},
        {DcmTagKey(0x0020, 0x0010), &p.MWL_StudyId_0020_0010},
        {DcmTagKey(0x0008, 0x0060), &p.MWL_SeqModality_0008_0060},
        {DcmTagKey(0x0040, 0x0001), &p.MWL_SeqSPSAET_0040_0001},
        {DcmTagKey(0x0040, 0x0002), &p.MWL_SeqSPSStartDate_0040_0002},
        {DcmTagKey(0x0040, 0x0007), &p.MWL_SeqSPSDescription_0040_0007},
        {DcmTagKey(0x0040, 0x1001), &p.MWL_RequestedProcedureID_0040_1001},
    };
    // Each field is also checked against DCMTK's own search of the same dump with searchIntoSub
    // set, so the handler must find what that search finds.
    auto reference = tbtest::ParseDump(dump);
    ASSERT_TRUE(reference);
    for (const auto& [key, value] : cases) {
        OFString searched;
        reference->findAndGetOFString(key, searched, 0, OFTrue);
        EXPECT_EQ(*value, searched.c_str()) << key.toString();
    }
    // These pin the expected values so the test does not rest on the reference search alone.
    EXPECT_EQ(p.MWL_StudyDescription_0008_1030, "top study");
    EXPECT_EQ(p.MWL_StudyId_0020_0010, "nested id");
    EXPECT_EQ(p.MWL_SeqModality_0008_0060, "OT");
    EXPECT_EQ(p.MWL_SeqSPSAET_0040_0001, "");
    EXPECT_EQ(p.MWL_SeqSPSStartDate_0040_0002, "20240103");
    EXPECT_EQ(p.MWL_SeqSPSDescription_0040_0007, "first step");
    EXPECT_EQ(p.MWL_RequestedProcedureID_0040_1001, "");
}

TEST_F(Responses, ResponsesWithoutIdentifiersChangeNothing) {
    Use(INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT);
    // With DIMSE_DATASET_NULL the identifiers are not read at all: nothing is listed and nothing
    // is counted, at patient, study and series level.
    Respond(FindPatientCallback, Patient("P1"), DIMSE_DATASET_NULL);
    Use(INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_STUDY);
    Respond(FindStudyCallback, Study("1.2"), DIMSE_DATASET_NULL);
    Use(INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_SERIES);
    Respond(FindSeriesCallback, "(0020,000e) UI [1.2.3]\n", DIMSE_DATASET_NULL);
    EXPECT_TRUE(job.Results.Patients.empty());
    EXPECT_TRUE(job.Results.Studies.empty());
    EXPECT_TRUE(job.Results.Series.empty());
    EXPECT_EQ(job.NumberOfResults, 0);
}

// A response without any identifying patient value adds no record but is
// counted, in every model.
TEST_F(Responses, EmptyPatientsAreCountedButNotListed) {
    // Name and ID are present but have no values; a study UID alone does not make a patient
    // record.
    const std::string empty = "(0010,0010) PN\n(0010,0020) LO\n(0020,000d) UI [1.2]\n";
    for (auto [model, level, handler] :
         {std::tuple{INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_PATIENT, &FindPatientCallback},
          std::tuple{INFORMATION_MODEL_MODALITY_WORKLIST, QUERY_LEVEL_PATIENT,
                     &FindPatientCallback},
          std::tuple{INFORMATION_MODEL_STUDY_ROOT, QUERY_LEVEL_PATIENT, &FindPatientCallback},
          std::tuple{INFORMATION_MODEL_STUDY_ROOT, QUERY_LEVEL_STUDY, &FindStudyCallback}}) {
        // Each model starts from an empty job, so the count of 2 covers only the two responses of
        // that round.
        job = TQueryRetrieveData{};
        Use(model, level);
        Respond(handler, empty);
        Respond(handler, empty);
        EXPECT_TRUE(job.Results.Patients.empty()) << int(model) << "/" << int(level);
        EXPECT_EQ(job.NumberOfResults, 2) << int(model) << "/" << int(level);
    }
}

struct GroupingCase {
    const char* label;
    // One response (one study) each: a patient ID and a name.
    std::vector<std::pair<std::string, std::string>> patients;
    // Per patient row: the indices of its studies' responses.
    std::vector<std::vector<int>> rows;
};

// Lets gtest print a case as its label in failure messages.
void PrintTo(const GroupingCase& c, std::ostream* os) {
    *os << c.label;
}

class StudyRootGrouping : public Responses, public ::testing::WithParamInterface<GroupingCase> {};

// Under Study Root, the study-level and the patient-level handler must group in the same way; each
// response carries a patient and study 1.2.i. A response joins the first row whose ID and name
// both match exactly. Rows follow first appearance and studies follow response order:
// "interleaved" P1, P2, P3, P2, P1, P3, P2 gives rows P1 {0, 4}, P2 {1, 3, 6} and P3 {2, 5}.
TEST_P(StudyRootGrouping, GroupsStudiesUnderTheFirstSamePatient) {
    const auto& c = GetParam();
    for (auto [level, handler] : {std::pair{QUERY_LEVEL_STUDY, &FindStudyCallback},
                                  std::pair{QUERY_LEVEL_PATIENT, &FindPatientCallback}}) {
        job = TQueryRetrieveData{};
        Use(INFORMATION_MODEL_STUDY_ROOT, level);
        for (size_t i = 0; i < c.patients.size(); ++i)
            Respond(handler, Patient(c.patients[i].first, c.patients[i].second) +
                                 Study("1.2." + std::to_string(i)));
        // Every response counts, merged or not.
        EXPECT_EQ(job.NumberOfResults, int(c.patients.size())) << c.label;
        ASSERT_EQ(job.Results.Patients.size(), c.rows.size()) << c.label;
        for (size_t r = 0; r < c.rows.size(); ++r) {
            const auto& row = job.Results.Patients[r];
            // The row is the first response's patient.
            EXPECT_EQ(row.Patient.Name_0010_0010, c.patients[size_t(c.rows[r][0])].second);
            EXPECT_EQ(row.Patient.ID_0010_0020, c.patients[size_t(c.rows[r][0])].first);
            ASSERT_TRUE(row.Studies.has_value()) << c.label;
            ASSERT_EQ(row.Studies->size(), c.rows[r].size()) << c.label << " row " << r;
            for (size_t s = 0; s < c.rows[r].size(); ++s) {
                EXPECT_EQ((*row.Studies)[s].Level, LEVEL_STUDY);
                EXPECT_EQ((*row.Studies)[s].Study.InstanceUID_0020_000D,
                          "1.2." + std::to_string(c.rows[r][s]))
                    << c.label;
            }
        }
    }
}

// Comparisons are byte-exact. IDs or names that differ in case, in a non-ASCII byte or in length
// stay apart. One ID under two names gives two rows, and an empty ID never matches, not even
// another empty ID with the same name.
INSTANTIATE_TEST_SUITE_P(
    Table, StudyRootGrouping,
    ::testing::Values(
        GroupingCase{
            "same ID and name", {{"P1", "A^B"}, {"P2", "C^D"}, {"P1", "A^B"}}, {{0, 2}, {1}}},
        GroupingCase{"interleaved",
                     {{"P1", "A"},
                      {"P2", "B"},
                      {"P3", "C"},
                      {"P2", "B"},
                      {"P1", "A"},
                      {"P3", "C"},
                      {"P2", "B"}},
                     {{0, 4}, {1, 3, 6}, {2, 5}}},
        // DICOM compares IDs exactly: two patients, each seen.
        GroupingCase{
            "IDs differing in case", {{"ab123", "Doe^Jane"}, {"AB123", "Roe^Richard"}}, {{0}, {1}}},
        GroupingCase{"IDs differing in case, same name", {{"abc", "A"}, {"ABC", "A"}}, {{0}, {1}}},
        // One ID under two names is a conflict shown as two rows.
        GroupingCase{"same ID, other name",
                     {{"P1", "Doe^Jane"}, {"P1", "Roe^Richard"}, {"P1", "Doe^Jane"}},
                     {{0, 2}, {1}}},
        GroupingCase{
            "names differing in case", {{"P1", "Doe^Jane"}, {"P1", "DOE^JANE"}}, {{0}, {1}}},
        GroupingCase{"non-ASCII case kept",
                     {{"\xC4"
                       "1",
                       "A"},
                      {"\xE4"
                       "1",
                       "A"}},
                     {{0}, {1}}},
        GroupingCase{"different length", {{"P1", "A"}, {"P1 2", "A"}}, {{0}, {1}}},
        // Without IDs nothing says two responses are one patient.
        GroupingCase{"empty IDs never merge",
                     {{"", "A"}, {"", "A"}, {"P1", "A"}, {"", "A"}},
                     {{0}, {1}, {2}, {3}}}));

// ISO_IR 192 is UTF-8, so the display name is the stored name unchanged. Under Study Root the
// study sits under its patient row, and the flat Studies list stays empty.
TEST_F(Responses, StudyRootReadsStudyFieldsAndDecodesTheName) {
    Use(INFORMATION_MODEL_STUDY_ROOT, QUERY_LEVEL_STUDY);
    Respond(FindStudyCallback, "(0008,0005) CS [ISO_IR 192]\n"
                               "(0008,0020) DA [20240105]\n"
                               "(0008,0030) TM [101500]\n"
                               "(0008,0050) SH [A7]\n"
                               "(0008,0090) PN [Ref^A\\Ref^B]\n"
                               "(0008,1030) LO [Chest]\n"
                               "(0010,0010) PN [Wang^XiaoDong=王^小东]\n"
                               "(0010,0020) LO [C1]\n"
                               "(0020,000d) UI [1.2.9]\n"
                               "(0020,0010) SH [S9]\n");
    ASSERT_EQ(job.Results.Patients.size(), 1u);
    const auto& row = job.Results.Patients[0];
    EXPECT_EQ(row.Patient.UTF8DisplayName.toStdString(), "Wang^XiaoDong=王^小东");
    ASSERT_EQ(row.Studies->size(), 1u);
    const auto& s = (*row.Studies)[0].Study;
    EXPECT_EQ(s.Date_0008_0020, "20240105");
    EXPECT_EQ(s.Time_0008_0030, "101500");
    EXPECT_EQ(s.AccessionNumber_0008_0050, "A7");
    EXPECT_EQ(s.ReferringPhysicianName_0008_0090, "Ref^A\\Ref^B");
    EXPECT_EQ(s.Description_0008_1030, "Chest");
    EXPECT_EQ(s.ID_0020_0010, "S9");
    EXPECT_EQ(s.InstanceUID_0020_000D, "1.2.9");
    EXPECT_TRUE(job.Results.Studies.empty());
}

// Under Patient Root each study response is its own entry in the flat Studies list. None is merged
// on UID, none is left out for lacking one, and no patient rows are made.
TEST_F(Responses, PatientRootStudiesAreListedAsTheyCome) {
    Use(INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_STUDY);
    Respond(FindStudyCallback, Study("1.1") + "(0008,1030) LO [First]\n");
    Respond(FindStudyCallback, Study("1.1"));                  // no grouping of studies
    Respond(FindStudyCallback, "(0008,0020) DA [20240101]\n"); // no identity test either
    ASSERT_EQ(job.Results.Studies.size(), 3u);
    EXPECT_EQ(job.Results.Studies[0].Level, LEVEL_STUDY);
    EXPECT_EQ(job.Results.Studies[0].Study.Description_0008_1030, "First");
    EXPECT_EQ(job.Results.Studies[2].Study.Date_0008_0020, "20240101");
    EXPECT_TRUE(job.Results.Patients.empty());
    EXPECT_EQ(job.NumberOfResults, 3);
}

// The studies of the patient asked for: an answer that names another
// patient ID is not this patient's study and is dropped; one without an ID
// is kept.
struct ForeignStudyCase {
    const char* label;
    const char* askedId;
    std::vector<std::string> answeredIds; // "" for an answer without (0010,0020)
    std::vector<int> kept;                // indices of the answers listed
};

void PrintTo(const ForeignStudyCase& c, std::ostream* os) {
    *os << c.label;
}

class PatientRootStudyIdentity : public Responses,
                                 public ::testing::WithParamInterface<ForeignStudyCase> {};

// BuildStudyIdentifier puts the asked ID into job.DataSet, and the handler compares each answer's
// ID with it byte for byte. "another ID" keeps 1.9.0 and 1.9.2, a case difference drops AB123,
// three extra trailing bytes drop the first answer, and an answer without (0010,0020) is kept.
TEST_P(PatientRootStudyIdentity, StudiesOfAnotherPatientIdAreDropped) {
    const auto& c = GetParam();
    Use(INFORMATION_MODEL_PATIENT_ROOT, QUERY_LEVEL_STUDY);
    TPatientData patient;
    patient.ID_0010_0020 = c.askedId;
    job.DataSet = BuildStudyIdentifier(patient);
    for (size_t i = 0; i < c.answeredIds.size(); ++i) {
        std::string dump = Study("1.9." + std::to_string(i));
        if (!c.answeredIds[i].empty())
            dump += "(0010,0020) LO [" + c.answeredIds[i] + "]\n";
        Respond(FindStudyCallback, dump);
    }
    ASSERT_EQ(job.Results.Studies.size(), c.kept.size());
    for (size_t k = 0; k < c.kept.size(); ++k)
        EXPECT_EQ(job.Results.Studies[k].Study.InstanceUID_0020_000D,
                  "1.9." + std::to_string(c.kept[k]));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatientRootStudyIdentity,
    ::testing::Values(ForeignStudyCase{"own ID", "PAT-1", {"PAT-1", "PAT-1"}, {0, 1}},
                      ForeignStudyCase{"no ID in the answer", "PAT-1", {"", "PAT-1"}, {0, 1}},
                      ForeignStudyCase{"another ID", "PAT-1", {"PAT-1", "PAT-2", "PAT-1"}, {0, 2}},
                      ForeignStudyCase{"ID differing in case", "ab123", {"AB123", "ab123"}, {1}},
                      ForeignStudyCase{"ID with a hidden character",
                                       "PAT-1",
                                       {"PAT-1\xE2\x80\x8B", "PAT-1"},
                                       {1}}));

// Under the worklist model a study-level response adds nothing and is not counted, even with
// patient and study values present.
TEST_F(Responses, WorklistStudyLevelIsIgnoredAndNotCounted) {
    Use(INFORMATION_MODEL_MODALITY_WORKLIST, QUERY_LEVEL_STUDY);
    Respond(FindStudyCallback, Patient("P1") + Study("1.2"));
    EXPECT_TRUE(job.Results.Patients.empty());
    EXPECT_TRUE(job.Results.Studies.empty());
    EXPECT_EQ(job.NumberOfResults, 0);
}

// Series go to the flat Series list in response order; the second, with only a UID, is still
// listed and counted.
TEST_F(Responses, SeriesAreListedWithTheirFields) {
    Use(INFORMATION_MODEL_STUDY_ROOT, QUERY_LEVEL_SERIES);
    Respond(FindSeriesCallback, "(0008,103e) LO [Scans]\n"
                                "(0020,000e) UI [1.2.3.4]\n"
                                "(0020,0011) IS [7]\n");
    Respond(FindSeriesCallback, "(0020,000e) UI [1.2.3.5]\n");
    ASSERT_EQ(job.Results.Series.size(), 2u);
    EXPECT_EQ(job.Results.Series[0].Level, LEVEL_SERIES);
    EXPECT_EQ(job.Results.Series[0].Series.Description_0008_103E, "Scans");
    EXPECT_EQ(job.Results.Series[0].Series.InstanceUID_0020_000E, "1.2.3.4");
    EXPECT_EQ(job.Results.Series[0].Series.Number_0020_0011, "7");
    EXPECT_EQ(job.Results.Series[1].Series.InstanceUID_0020_000E, "1.2.3.5");
    EXPECT_EQ(job.NumberOfResults, 2);
}

} // namespace
