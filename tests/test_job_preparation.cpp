// What "Continue" makes of a page, without a window: the send parameters of
// both pages field by field, the row and study lookups, the date, sex and
// source-file rules, and which texts reach the header in which character set.
#include "app/JobPreparation.h"
#include "dicom/SupportFunctionsHeader.h"
#include "tests/support/DataSetContents.h"

#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

TPatientData Patient() {
    TPatientData p;
    p.CharacterSet_0008_0005 = "ISO_IR 100";
    // The stored name is the declared set's bytes, not the display text below it; every later
    // expectation compares these bytes exactly.
    p.Name_0010_0010 = "M\xFCller^Anna";
    p.UTF8DisplayName = QStringLiteral("Müller^Anna");
    p.ID_0010_0020 = "PID7";
    p.BirthDate_0010_0030 = "19800512";
    p.Sex_0010_0040 = "F";
    p.MWL_AccessionNumber_0008_0050 = "MWLACC";
    p.MWL_ReferringPhysicianName_0008_0090 = "Mwl^Ref";
    p.MWL_OtherPatientIds_0010_1000 = "OTHER";
    p.MWL_StudyInstanceUID_0020_000D = "1.2.3.MWL";
    p.MWL_RequestedProcedureID_0040_1001 = "RP1";
    p.MWL_SeqSPSAET_0040_0001 = "SCANNER";
    p.MWL_SeqSPSStartDate_0040_0002 = "20240301";
    p.MWL_SeqSPSDescription_0040_0007 = "SPS desc";
    p.MWL_SeqModality_0008_0060 = "XC";
    p.MWL_StudyDescription_0008_1030 = "Mwl study";
    p.MWL_StudyId_0020_0010 = "MWLSID";
    p.MWL_SeriesDescription_0008_103E = "Mwl series";
    return p;
}

// Fixture study as a cached study list holds it. Its values differ from the page's and the
// worklist's, so each expectation shows which source a field was taken from.
TStudyData Study() {
    TStudyData s;
    s.Date_0008_0020 = "20230102";
    s.Time_0008_0030 = "101500";
    s.AccessionNumber_0008_0050 = "STACC";
    s.ReferringPhysicianName_0008_0090 = "Study^Ref";
    s.ID_0020_0010 = "STID";
    s.InstanceUID_0020_000D = "1.2.3.STUDY";
    s.Description_0008_1030 = "Cached study";
    return s;
}

// Fixture of the search page's typed values. The study date is 29 February 2024, so the expected
// "20240229" also shows that a leap day is written as it stands.
TSearchPageValues SearchPage() {
    TSearchPageValues v;
    v.AccessionNumber = QStringLiteral("PAGEACC");
    v.StudyDate = QDate(2024, 2, 29);
    v.StudyID = QStringLiteral("PAGESID");
    v.StudyDescription = QStringLiteral("Page study");
    v.RefPhysician = QStringLiteral("Page^Ref");
    v.SeriesNumber = QStringLiteral("3");
    v.SeriesDescription = QStringLiteral("Page series");
    v.OperatorName = QStringLiteral("Op^Erator");
    v.StorageHost = QStringLiteral("archive.example");
    v.StoragePort = QStringLiteral("4242");
    v.StorageAet = QStringLiteral("ARCHIVE");
    return v;
}

// Fixture settings; only the model varies between tests. The search page carries UseMwlModality
// and SyncDates into the data set, while the add-patient expectation leaves SyncDates false.
TJobSettings Settings(INFORMATION_MODEL model) {
    TJobSettings s;
    s.CallingAET = QStringLiteral("TALLOWBROOK");
    s.TimeOut = QStringLiteral("30");
    s.InstitutionName = QStringLiteral("St. Elsewhere");
    s.StationName = QStringLiteral("SCAN1");
    s.UseMwlModality = true;
    s.SyncDates = true;
    s.InformationModel = model;
    return s;
}

// One row of the search-page table: the query model, and whether a cached study is passed or a
// null pointer.
struct SearchCase {
    const char* name;
    INFORMATION_MODEL model;
    bool withStudy;
};

// gtest calls PrintTo to name a parameter in failure output; printing only the name keeps the
// messages short.
void PrintTo(const SearchCase& c, std::ostream* os) {
    *os << c.name;
}

class SearchPageTable : public ::testing::TestWithParam<SearchCase> {};

// Every field, by the table of the search page: what comes from the row,
// from the study, from the page and from the settings.
TEST_P(SearchPageTable, FillsEveryFieldFromRowStudyPageAndSettings) {
    const SearchCase& c = GetParam();
    const TStudyData study = Study();
    // Without a study a null pointer goes in, so the page's typed study fields must fill the study
    // part.
    const TJobPreparation job = PrepareFromSearchPage(Patient(), c.withStudy ? &study : nullptr,
                                                      SearchPage(), Settings(c.model));
    // Streaming Failure shows the refusal's reason if preparation does not succeed.
    ASSERT_TRUE(job.Ok()) << job.Failure.toStdString();

    // The expectation starts from default-constructed parameters, so any field the job fills but
    // this list leaves out makes the whole comparison below fail.
    TSendParameters e;
    e.StoragePacsHost = "archive.example";
    e.StoragePacsPort = "4242";
    e.StoragePacsAet = "ARCHIVE";
    e.CallingAET = "TALLOWBROOK";
    // The search page's job must carry COMPRESSION_NONE; the add-patient expectation leaves
    // Compression at its default instead.
    e.Compression = COMPRESSION_NONE;
    e.TimeOut = "30";
    e.InformationModel = c.model;
    TDataSetParameters& d = e.DataSetParameters;
    // Patient fields are the row's bytes unchanged, together with the row's declared character
    // set.
    d.PatientName_0010_0010 = "M\xFCller^Anna";
    d.PatientID_0010_0020 = "PID7";
    d.PatientBirthDate_0010_0030 = "19800512";
    d.PatientSex_0010_0040 = "F";
    d.CharacterSet_0008_0005 = "ISO_IR 100";
    // The worklist model changes where the typed referring physician is put.
    const bool worklist = c.model == INFORMATION_MODEL_MODALITY_WORKLIST;
    // With a cached study every study field comes from it, and StudyDescriptionInDeclaredSet marks
    // the description as already in the row's set; the page's study fields are ignored.
    if (c.withStudy) {
        d.StudyInstanceUID_0020_000D = "1.2.3.STUDY";
        d.StudyDate_0008_0020 = "20230102";
        d.StudyTime_0008_0030 = "101500";
        d.StudyID_0020_0010 = "STID";
        d.StudyDescription_0008_1030 = "Cached study";
        d.StudyDescriptionInDeclaredSet = true;
        d.StudyAccessionNumber_0008_0050 = "STACC";
        d.StudyReferringPhysicianName_0008_0090 = "Study^Ref";
    } else {
        // Without a study the page's values are used: the date is the DICOM text of the page's
        // QDate, and no study UID or study time is set.
        d.StudyDate_0008_0020 = "20240229";
        d.StudyID_0020_0010 = "PAGESID";
        d.StudyDescription_0008_1030 = "Page study";
        d.StudyAccessionNumber_0008_0050 = "PAGEACC";
        // Under the worklist model the typed physician is kept out of the study field and goes
        // only into the worklist field below.
        if (!worklist)
            d.StudyReferringPhysicianName_0008_0090 = "Page^Ref";
    }
    if (worklist)
        d.MWL_ReferringPhysicianName_0008_0090 = "Page^Ref";
    // The row's worklist values are carried in all four cases, whatever the model and whether a
    // study is given.
    d.MWL_AccessionNumber_0008_0050 = "MWLACC";
    d.MWL_OtherPatientIDs_0010_1000 = "OTHER";
    d.MWL_InstanceUID_0020_000D = "1.2.3.MWL";
    d.MWL_RequestedProcedureID_0040_1001 = "RP1";
    d.MWL_Modality_0008_0060 = "XC";
    d.MWL_UseModality = true;
    d.SyncDates = true;
    // Series number, series description and operator come from the page; institution and station
    // come from the settings.
    d.SeriesNumber_0020_0011 = "3";
    d.SeriesDescription_0008_103E = "Page series";
    d.OperatorsName_0008_1070 = "Op^Erator";
    d.DefaultInstitutionName = "St. Elsewhere";
    d.DefaultStationName_0008_1010 = "SCAN1";
    // Image number "1" is expected although neither the page nor the settings give one.
    d.ImageNumber_0020_0013 = "1";
    // Whole-struct equality also catches fields the job sets but the expectation leaves at their
    // default.
    EXPECT_TRUE(job.SendParameters == e);
    // The fields one by one, so that a difference is named.
    const TDataSetParameters& a = job.SendParameters.DataSetParameters;
    EXPECT_EQ(a.StudyInstanceUID_0020_000D, d.StudyInstanceUID_0020_000D);
    EXPECT_EQ(a.StudyDate_0008_0020, d.StudyDate_0008_0020);
    EXPECT_EQ(a.StudyID_0020_0010, d.StudyID_0020_0010);
    EXPECT_EQ(a.StudyDescription_0008_1030, d.StudyDescription_0008_1030);
    EXPECT_EQ(a.StudyAccessionNumber_0008_0050, d.StudyAccessionNumber_0008_0050);
    EXPECT_EQ(a.StudyReferringPhysicianName_0008_0090, d.StudyReferringPhysicianName_0008_0090);
    EXPECT_EQ(a.MWL_ReferringPhysicianName_0008_0090, d.MWL_ReferringPhysicianName_0008_0090);
    EXPECT_EQ(a.PatientName_0010_0010, d.PatientName_0010_0010);
}

// Four cases. The worklist model is run only without a study, as its case name says.
INSTANTIATE_TEST_SUITE_P(
    Models, SearchPageTable,
    ::testing::Values(SearchCase{"PatientRootWithStudy", INFORMATION_MODEL_PATIENT_ROOT, true},
                      SearchCase{"PatientRootWithoutStudy", INFORMATION_MODEL_PATIENT_ROOT, false},
                      SearchCase{"StudyRootWithStudy", INFORMATION_MODEL_STUDY_ROOT, true},
                      SearchCase{"WorklistNeverHasAStudy", INFORMATION_MODEL_MODALITY_WORKLIST,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SearchPage, EmptySeriesNumberBecomesOneAndUncheckedStudyDateStaysEmpty) {
    TSearchPageValues page = SearchPage();
    // An empty series number is replaced by "1" on this page.
    page.SeriesNumber.clear();
    // reset() stands for an unchecked date: nullopt gives an empty study date, not some default
    // date.
    page.StudyDate.reset();
    const TJobPreparation job =
        PrepareFromSearchPage(Patient(), nullptr, page, Settings(INFORMATION_MODEL_PATIENT_ROOT));
    ASSERT_TRUE(job.Ok());
    EXPECT_EQ(job.SendParameters.DataSetParameters.SeriesNumber_0020_0011, "1");
    EXPECT_EQ(job.SendParameters.DataSetParameters.StudyDate_0008_0020, "");
}

// The add-patient page has no row. No storage host, no worklist values and, for an all-ASCII
// entry, no character set are expected.
TEST(AddPatientPage, FillsTheTypedPatientAndNothingOfAQuery) {
    TAddPatientValues page;
    page.PatientName = QStringLiteral("Doe^John");
    page.PatientId = QStringLiteral("NEW1");
    page.BirthDate = QDate(1970, 1, 2);
    // SexItem 0 maps to "M", as the table in the Rules test shows.
    page.SexItem = 0;
    page.StudyId = QStringLiteral("SID1");
    page.StudyDescription = QStringLiteral("Letters");
    page.SeriesNumber = QString(); // stays empty on this page
    page.SeriesDescription = QStringLiteral("Scans");
    page.RefPhysician = QStringLiteral("Who^Sent");
    page.OperatorName = QStringLiteral("Op");
    TJobSettings settings = Settings(INFORMATION_MODEL_MODALITY_WORKLIST);
    // The import path reaches SourceFile as Base64 text; the Rules test checks that encoding.
    settings.ImportFile = QStringLiteral("/tmp/scan.pdf");
    const TJobPreparation job = PrepareFromAddPatientPage(page, settings);
    ASSERT_TRUE(job.Ok()) << job.Failure.toStdString();

    TSendParameters e;
    e.CallingAET = "TALLOWBROOK";
    e.TimeOut = "30";
    e.InformationModel = INFORMATION_MODEL_MODALITY_WORKLIST;
    e.SourceFile = "L3RtcC9zY2FuLnBkZg==";
    TDataSetParameters& d = e.DataSetParameters;
    d.PatientName_0010_0010 = "Doe^John";
    d.PatientID_0010_0020 = "NEW1";
    // QDate(1970, 1, 2) is written as YYYYMMDD.
    d.PatientBirthDate_0010_0030 = "19700102";
    d.PatientSex_0010_0040 = "M";
    d.StudyID_0020_0010 = "SID1";
    d.StudyDescription_0008_1030 = "Letters";
    // The worklist model's header reads the worklist field: the typed name
    // must be there too.
    d.StudyReferringPhysicianName_0008_0090 = "Who^Sent";
    d.MWL_ReferringPhysicianName_0008_0090 = "Who^Sent";
    d.SeriesDescription_0008_103E = "Scans";
    d.OperatorsName_0008_1070 = "Op";
    d.DefaultInstitutionName = "St. Elsewhere";
    d.DefaultStationName_0008_1010 = "SCAN1";
    d.ImageNumber_0020_0013 = "1";
    EXPECT_TRUE(job.SendParameters == e);
    // The empty series number stays empty here, unlike on the search page where it becomes "1".
    EXPECT_EQ(job.SendParameters.DataSetParameters.SeriesNumber_0020_0011, "");
    // An all-ASCII entry leaves the character set empty in the parameters.
    EXPECT_EQ(job.SendParameters.DataSetParameters.CharacterSet_0008_0005, "");
    EXPECT_EQ(job.SendParameters.StoragePacsHost, "");
    // SyncDates stays false on this page even though the settings say true.
    EXPECT_FALSE(job.SendParameters.DataSetParameters.SyncDates);
}

// Each entry of breaks spoils one required field of an otherwise valid entry. A name of blanks
// counts as missing, so the check looks past whitespace.
TEST(AddPatientPage, RefusesAnEntryWithoutNameIdOrStudyId) {
    const auto valid = [] {
        TAddPatientValues v;
        v.PatientName = QStringLiteral("Doe^John");
        v.PatientId = QStringLiteral("NEW1");
        v.StudyId = QStringLiteral("SID1");
        return v;
    };
    const std::function<void(TAddPatientValues&)> breaks[] = {
        [](TAddPatientValues& v) { v.PatientName.clear(); },
        [](TAddPatientValues& v) { v.PatientId.clear(); },
        [](TAddPatientValues& v) { v.StudyId.clear(); },
        [](TAddPatientValues& v) { v.PatientName = QStringLiteral("   "); },
    };
    for (const auto& breakIt : breaks) {
        TAddPatientValues v = valid();
        breakIt(v);
        const TJobPreparation job =
            PrepareFromAddPatientPage(v, Settings(INFORMATION_MODEL_PATIENT_ROOT));
        // The failure text is compared exactly, double space included, and it is the same for
        // every missing field.
        EXPECT_EQ(job.Failure.toStdString(),
                  "The fields Patientname, PatientId  and Study Id should have valid values");
    }
    // The untouched entry passes, so each refusal above comes from its one spoiled field.
    EXPECT_TRUE(PrepareFromAddPatientPage(valid(), Settings(INFORMATION_MODEL_PATIENT_ROOT)).Ok());
}

TEST(Rules, DatesSexAndSourceFile) {
    // Dates are written as YYYYMMDD; nullopt gives the empty string.
    EXPECT_EQ(DicomDateText(QDate(2024, 3, 5)), "20240305");
    EXPECT_EQ(DicomDateText(std::nullopt), "");
    // Sex items 0, 1 and 2 map to M, F and O. Any other item, negative ones included, gives an
    // empty code.
    const std::pair<int, std::string> sexes[] = {{0, "M"}, {1, "F"}, {2, "O"}, {3, ""}, {-1, ""}};
    for (const auto& [item, code] : sexes)
        EXPECT_EQ(SexCode(item), code) << item;
    EXPECT_EQ(SourceFileText(QString()), "");
    // Base64 of the path's ISO 8859-1 bytes, "=" padding, no line break.
    EXPECT_EQ(SourceFileText(QStringLiteral("/tmp/scan.pdf")), "L3RtcC9zY2FuLnBkZg==");
    // The ö is encoded as its single ISO 8859-1 byte, not as two UTF-8 bytes.
    EXPECT_EQ(SourceFileText(QStringLiteral("/r\u00F6/a")), "L3L2L2E=");
    // A path ISO 8859-1 cannot hold keeps its characters (UTF-8), never "?".
    const std::string cyrillic = SourceFileText(QStringLiteral("/\u0418.pdf"));
    // The result is decoded back, so the check is on the UTF-8 bytes of the path rather than on
    // Base64 text.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(cyrillic)),
              QByteArray("/\xD0\x98.pdf"));
}

// Series Number is an integer string: both pages refuse any other text,
// naming the field, and never store it as some number.
struct SeriesNumberCase {
    // The text as typed, turned into a QString with fromUtf8 before it reaches both pages.
    const char* text;
    const char* stored; // nullptr: refused
};

class SeriesNumbers : public ::testing::TestWithParam<SeriesNumberCase> {};

TEST_P(SeriesNumbers, OnlyIntegersAreTaken) {
    const SeriesNumberCase& c = GetParam();
    // IsIntegerString must accept a text exactly when the table gives it a stored value.
    EXPECT_EQ(IsIntegerString(QString::fromUtf8(c.text)), c.stored != nullptr) << c.text;

    // The same text goes through both pages, and both must treat it alike.
    TSearchPageValues search = SearchPage();
    search.SeriesNumber = QString::fromUtf8(c.text);
    const TJobPreparation fromSearch =
        PrepareFromSearchPage(Patient(), nullptr, search, Settings(INFORMATION_MODEL_PATIENT_ROOT));

    TAddPatientValues add;
    add.PatientName = QStringLiteral("Doe^John");
    add.PatientId = QStringLiteral("NEW1");
    add.StudyId = QStringLiteral("SID1");
    add.SeriesNumber = QString::fromUtf8(c.text);
    const TJobPreparation fromAdd =
        PrepareFromAddPatientPage(add, Settings(INFORMATION_MODEL_PATIENT_ROOT));

    // Both jobs are checked by the same rules. ASSERT inside the loop stops the test at the first
    // page that refuses a valid text.
    for (const TJobPreparation* job : {&fromSearch, &fromAdd}) {
        if (c.stored) {
            ASSERT_TRUE(job->Ok()) << c.text << ": " << job->Failure.toStdString();
            EXPECT_EQ(job->SendParameters.DataSetParameters.SeriesNumber_0020_0011, c.stored);
        } else {
            EXPECT_FALSE(job->Ok()) << c.text;
            // The refusal must name the field in double quotes.
            EXPECT_TRUE(job->Failure.contains(QStringLiteral("\"Series number\"")))
                << job->Failure.toStdString();
        }
    }
}

// Surrounding blanks are trimmed (" 7 " is stored as "7"), while a sign is kept as typed ("+3"
// stays "+3"). 2147483647 passes and 2147483648 is refused. A 13-character "0000000000001" is
// refused though its value is 1, and the non-ASCII text is refused too.
INSTANTIATE_TEST_SUITE_P(
    Table, SeriesNumbers,
    ::testing::Values(SeriesNumberCase{"1", "1"}, SeriesNumberCase{"42", "42"},
                      SeriesNumberCase{" 7 ", "7"}, SeriesNumberCase{"+3", "+3"},
                      SeriesNumberCase{"-2", "-2"}, SeriesNumberCase{"2147483647", "2147483647"},
                      SeriesNumberCase{"abc", nullptr}, SeriesNumberCase{"1a", nullptr},
                      SeriesNumberCase{"1.5", nullptr}, SeriesNumberCase{"1 2", nullptr},
                      SeriesNumberCase{"+", nullptr}, SeriesNumberCase{"2147483648", nullptr},
                      SeriesNumberCase{"0000000000001", nullptr},
                      SeriesNumberCase{"\xD9\xA3", nullptr}));

// A study list cut short is kept in the row: a study shown and selected
// from it is the study used, exactly.
TEST(Lookups, AStudyOfAListCutShortIsUsedExactly) {
    TListViewData row;
    TStudyNodeData a, b;
    a.Study.ID_0020_0010 = "A";
    b.Study.ID_0020_0010 = "B";
    b.Study.InstanceUID_0020_000D = "1.2.3.4";
    b.Study.Description_0008_1030 = "Knee";
    b.Study.AccessionNumber_0008_0050 = "ACC-B";
    b.Study.Date_0008_0020 = "20240302";
    b.Study.Time_0008_0030 = "101500";
    b.Study.ReferringPhysicianName_0008_0090 = "Ref^Doc";
    // Two studies, and the second is the one selected.
    row.fStudies = TStudyList{a, b};
    // A failure text in fStudiesIncomplete marks the list as cut short; selecting from it must
    // still work.
    row.fStudiesIncomplete = QStringLiteral("The query failed with status 0xFE00");
    // Index 1 of a view showing 2 studies. The count matches the row's list, so the study is taken
    // from that list.
    const TStudyData* study = SelectedStudy(row, INFORMATION_MODEL_PATIENT_ROOT, 1, 2);
    ASSERT_NE(study, nullptr);
    const TJobPreparation job = PrepareFromSearchPage(Patient(), study, SearchPage(),
                                                      Settings(INFORMATION_MODEL_PATIENT_ROOT));
    ASSERT_TRUE(job.Ok()) << job.Failure.toStdString();
    const TDataSetParameters& d = job.SendParameters.DataSetParameters;
    // Every study field comes from study B; none comes from the page.
    EXPECT_EQ(d.StudyInstanceUID_0020_000D, "1.2.3.4");
    EXPECT_EQ(d.StudyID_0020_0010, "B");
    EXPECT_EQ(d.StudyDescription_0008_1030, "Knee");
    EXPECT_EQ(d.StudyAccessionNumber_0008_0050, "ACC-B");
    EXPECT_EQ(d.StudyDate_0008_0020, "20240302");
    EXPECT_EQ(d.StudyTime_0008_0030, "101500");
    EXPECT_EQ(d.StudyReferringPhysicianName_0008_0090, "Ref^Doc");
}

// A typed Study ID is looked up in the archive exactly when the patient's
// list of studies is not known whole and no study of it is picked.
TEST(Lookups, ATypedStudyIdIsLookedUpOnlyWhenTheStudyListIsNotWhole) {
    TStudyNodeData listed;
    listed.Study.ID_0020_0010 = "S1";
    // One row of the lookup table: the row's list (nullopt when none came), the incompleteness
    // text, the model, whether a study is picked, the two IDs, and the expected answer.
    struct Case {
        const char* label;
        std::optional<TStudyList> studies;
        QString incomplete;
        INFORMATION_MODEL model;
        bool picked;
        std::string patientId, studyId;
        bool lookUp;
    };
    // A whole list needs no lookup. A list cut short, failed, or not yet arrived needs one, under
    // Study Root too. A picked study, the worklist model, a blank Study ID, or a patient ID with
    // "*" never leads to a lookup.
    const Case cases[] = {
        {"list whole",
         TStudyList{listed},
         {},
         INFORMATION_MODEL_PATIENT_ROOT,
         false,
         "P-1",
         "S9",
         false},
        {"list cut short", TStudyList{listed}, "ended early", INFORMATION_MODEL_PATIENT_ROOT, false,
         "P-1", "S9", true},
        {"list failed", std::nullopt, "did not answer", INFORMATION_MODEL_PATIENT_ROOT, false,
         "P-1", "S9", true},
        {"list not come yet",
         std::nullopt,
         {},
         INFORMATION_MODEL_PATIENT_ROOT,
         false,
         "P-1",
         "S9",
         true},
        {"Study Root, search cut short", TStudyList{listed}, "ended early",
         INFORMATION_MODEL_STUDY_ROOT, false, "P-1", "S9", true},
        {"a study picked", TStudyList{listed}, "ended early", INFORMATION_MODEL_PATIENT_ROOT, true,
         "P-1", "S9", false},
        {"worklist",
         std::nullopt,
         {},
         INFORMATION_MODEL_MODALITY_WORKLIST,
         false,
         "P-1",
         "S9",
         false},
        {"blank ID", std::nullopt, {}, INFORMATION_MODEL_PATIENT_ROOT, false, "P-1", "  ", false},
        {"wildcard patient ID",
         std::nullopt,
         {},
         INFORMATION_MODEL_PATIENT_ROOT,
         false,
         "P*",
         "S9",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TListViewData row;
        // The row's patient ID takes part: "P*" stops the lookup.
        row.fPatientData.ID_0010_0020 = c.patientId;
        row.fStudies = c.studies;
        row.fStudiesIncomplete = c.incomplete;
        // When a study is picked, the listed study's own data is passed as the selection.
        EXPECT_EQ(StudyIdNeedsLookUp(row, c.model, c.picked ? &listed.Study : nullptr, c.studyId),
                  c.lookUp);
    }
}

TEST(Lookups, NoRowForMinusOneOrOutsideTheListAndNoStaleStudy) {
    TListTree rows;
    rows.push_back(std::make_unique<TListViewData>());
    // A selection of -1, an index past the end, or a null tree gives no row.
    EXPECT_EQ(SelectedPatientRow(&rows, -1), nullptr);
    EXPECT_EQ(SelectedPatientRow(&rows, 1), nullptr);
    EXPECT_EQ(SelectedPatientRow(nullptr, 0), nullptr);
    EXPECT_EQ(SelectedPatientRow(&rows, 0), rows[0].get());

    TListViewData& row = *rows[0];
    // The row has no study list at all.
    row.fStudies.reset();
    // outOfStep starts true so the test can see that the call clears it.
    bool outOfStep = true;
    EXPECT_EQ(SelectedStudy(row, INFORMATION_MODEL_PATIENT_ROOT, 0, 1, &outOfStep), nullptr)
        << "no cache, no study";
    EXPECT_FALSE(outOfStep);
    TStudyNodeData a, b;
    a.Study.ID_0020_0010 = "A";
    b.Study.ID_0020_0010 = "B";
    row.fStudies = TStudyList{a, b};
    // Study Root also selects from the row's own list.
    EXPECT_EQ(SelectedStudy(row, INFORMATION_MODEL_STUDY_ROOT, 1, 2)->ID_0020_0010, "B");
    // A study selection of -1 gives no study.
    EXPECT_EQ(SelectedStudy(row, INFORMATION_MODEL_STUDY_ROOT, -1, 2), nullptr);
    // The worklist model never yields a study, even with a list present.
    EXPECT_EQ(SelectedStudy(row, INFORMATION_MODEL_MODALITY_WORKLIST, 0, 2), nullptr);
    // A study list that is not the row's own: never a study of it.
    EXPECT_EQ(SelectedStudy(row, INFORMATION_MODEL_PATIENT_ROOT, 0, 3, &outOfStep), nullptr);
    EXPECT_TRUE(outOfStep);
    // Index 2 of a count of 2 lies outside the list and also reports being out of step.
    EXPECT_EQ(SelectedStudy(row, INFORMATION_MODEL_PATIENT_ROOT, 2, 2, &outOfStep), nullptr);
    EXPECT_TRUE(outOfStep);
}

// ---- Character sets, through the header ------------------------------------

const std::string kJapaneseSet = "\\ISO 2022 IR 87";
// Yamada^Taro=山田^太郎 with the ideographic group in JIS X 0208.
const std::string kJapaneseName = "Yamada^Taro=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B";
// A row name already in UTF-8 bytes, used with the ISO_IR 192 set.
const std::string kUtf8Name = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2^\xD0\x98";

// One header case: the row's set and name, the typed description, and the set and description the
// header must carry, or part of the refusal reason.
struct CharsetCase {
    const char* name;
    std::string rowSet;
    std::string rowName;
    QString description; // typed study description
    std::string expectedSet;
    std::string expectedDescription;
    std::string refusal; // part of the reason; empty when the header is built
};

void PrintTo(const CharsetCase& c, std::ostream* os) {
    *os << c.name;
}

class SearchCharsets : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(SearchCharsets, RowBytesStayTypedTextsFollowTheDeclaredSet) {
    const CharsetCase& c = GetParam();
    TPatientData patient = Patient();
    patient.CharacterSet_0008_0005 = c.rowSet;
    patient.Name_0010_0010 = c.rowName;
    TSearchPageValues page = SearchPage();
    page.StudyDescription = c.description;
    // Preparation succeeds even in the refusal case; the character-set refusal comes only from
    // PrepareHeader.
    const TJobPreparation job =
        PrepareFromSearchPage(patient, nullptr, page, Settings(INFORMATION_MODEL_PATIENT_ROOT));
    ASSERT_TRUE(job.Ok()) << job.Failure.toStdString();
    std::string failure;
    // On refusal the header is empty and the reason is written to failure.
    auto header = PrepareHeader(job.SendParameters, &failure);
    if (!c.refusal.empty()) {
        EXPECT_FALSE(header);
        EXPECT_NE(failure.find(c.refusal), std::string::npos) << failure;
        return;
    }
    ASSERT_TRUE(header) << failure;
    const auto values = tbtest::ElementValues(*header);
    // A missing (0008,0005) reads as "-", so a failure message tells absence apart from an empty
    // value.
    EXPECT_EQ(values.count(DcmTagKey(0x0008, 0x0005)) ? values.at(DcmTagKey(0x0008, 0x0005))
                                                      : std::string("-"),
              c.expectedSet);
    // The row's name bytes reach the header untouched in every case.
    EXPECT_EQ(values.at(DcmTagKey(0x0010, 0x0010)), c.rowName);
    EXPECT_EQ(values.at(DcmTagKey(0x0008, 0x1030)), c.expectedDescription);
}

// With no declared set, a Latin-1 description makes the header declare ISO_IR 100 and write one
// byte for ö. The Japanese set keeps an ASCII description, but a Latin-1 one is refused naming the
// element. Under ISO_IR 192 the description is written as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Sets, SearchCharsets,
    ::testing::Values(CharsetCase{"Latin1DescriptionUnderNoDeclaredSet", "", "Doe^Jane",
                                  QStringLiteral("Röntgen"), "ISO_IR 100", "R\xF6ntgen", ""},
                      CharsetCase{"JapaneseRowWithAsciiDescription", kJapaneseSet, kJapaneseName,
                                  QStringLiteral("Letters"), kJapaneseSet, "Letters", ""},
                      CharsetCase{"JapaneseRowWithLatin1DescriptionIsRefused", kJapaneseSet,
                                  kJapaneseName, QStringLiteral("Röntgen"), "", "",
                                  "Study Description (0008,1030)"},
                      CharsetCase{"Utf8Row", "ISO_IR 192", kUtf8Name, QStringLiteral("Röntgen"),
                                  "ISO_IR 192", "R\xC3\xB6ntgen", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts the page shows as the query gave them keep their bytes, whatever
// set holds them; texts typed beyond ISO 8859-1 stop "Continue" by name.
TEST(SearchCharsetsFields, QueryValuesKeepTheirBytesTypedOnesAreChecked) {
    TPatientData patient = Patient();
    patient.CharacterSet_0008_0005 = kJapaneseSet;
    patient.Name_0010_0010 = kJapaneseName;
    patient.MWL_StudyDescription_0008_1030 = "\x1B$B;3ED\x1B(B";            // 山田
    patient.MWL_ReferringPhysicianName_0008_0090 = "Sato=\x1B$B:4F#\x1B(B"; // Sato=佐藤
    TSearchPageValues page = SearchPage();
    // The typed texts equal what the row holds, so they are taken as the row's bytes instead of
    // being encoded again.
    page.StudyDescription = QStringLiteral("山田");
    page.RefPhysician = QStringLiteral("Sato=佐藤");
    TJobPreparation job = PrepareFromSearchPage(patient, nullptr, page,
                                                Settings(INFORMATION_MODEL_MODALITY_WORKLIST));
    ASSERT_TRUE(job.Ok()) << job.Failure.toStdString();
    auto header = PrepareHeader(job.SendParameters);
    ASSERT_TRUE(header);
    const auto values = tbtest::ElementValues(*header);
    // The header holds the row's own bytes for both fields.
    EXPECT_EQ(values.at(DcmTagKey(0x0008, 0x1030)), patient.MWL_StudyDescription_0008_1030);
    EXPECT_EQ(values.at(DcmTagKey(0x0008, 0x0090)), patient.MWL_ReferringPhysicianName_0008_0090);

    // The same physician typed by hand into a set that cannot take it.
    page.RefPhysician = QStringLiteral("Suzuki=鈴木");
    // A typed text that differs from the row's value is checked against the set, and it is
    // refused.
    job = PrepareFromSearchPage(patient, nullptr, page,
                                Settings(INFORMATION_MODEL_MODALITY_WORKLIST));
    EXPECT_NE(job.Failure.indexOf(QStringLiteral("\"Ref.Physician\"")), -1)
        << job.Failure.toStdString();

    // Typed Latin-1 goes into a declared Latin-1 set as its bytes.
    patient.CharacterSet_0008_0005 = "ISO_IR 100";
    // The page is reset so the Japanese texts above do not stay in it.
    page = SearchPage();
    page.AccessionNumber = QStringLiteral("Ä1");
    job = PrepareFromSearchPage(patient, nullptr, page, Settings(INFORMATION_MODEL_PATIENT_ROOT));
    ASSERT_TRUE(job.Ok());
    // The literal is split so that the hex escape does not take in the '1'; Ä is one byte.
    EXPECT_EQ(job.SendParameters.DataSetParameters.StudyAccessionNumber_0008_0050, "\xC4"
                                                                                   "1");
    // Beyond ISO 8859-1 a typed text is refused by name, even under UTF-8.
    patient.CharacterSet_0008_0005 = "ISO_IR 192";
    page.SeriesDescription = QStringLiteral("Снимки");
    job = PrepareFromSearchPage(patient, nullptr, page, Settings(INFORMATION_MODEL_PATIENT_ROOT));
    // The refusal names the field in double quotes.
    EXPECT_NE(job.Failure.indexOf(QStringLiteral("\"Series Description\"")), -1)
        << job.Failure.toStdString();
}

TEST(AddPatientCharsets, TypedNameBeyondLatin1IsWrittenAsUtf8UnderIsoIr192) {
    TAddPatientValues page;
    // A name beyond ISO 8859-1 makes the header declare ISO_IR 192.
    page.PatientName = QStringLiteral("Иванов^Иван");
    page.PatientId = QStringLiteral("NEW1");
    page.StudyId = QStringLiteral("SID1");
    page.StudyDescription = QStringLiteral("Röntgen");
    page.RefPhysician = QStringLiteral("Müller");
    TJobPreparation job = PrepareFromAddPatientPage(page, Settings(INFORMATION_MODEL_PATIENT_ROOT));
    ASSERT_TRUE(job.Ok()) << job.Failure.toStdString();
    auto header = PrepareHeader(job.SendParameters);
    ASSERT_TRUE(header);
    const auto values = tbtest::ElementValues(*header);
    EXPECT_EQ(values.at(DcmTagKey(0x0008, 0x0005)), "ISO_IR 192");
    EXPECT_EQ(values.at(DcmTagKey(0x0010, 0x0010)),
              "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2^\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");
    // Under ISO_IR 192 the Latin-1 texts are written as UTF-8 too, with two bytes each for ö and
    // ü.
    EXPECT_EQ(values.at(DcmTagKey(0x0008, 0x1030)), "R\xC3\xB6ntgen");
    EXPECT_EQ(values.at(DcmTagKey(0x0008, 0x0090)), "M\xC3\xBCller");

    // A Latin-1 name declares the default set, in Latin-1 bytes.
    page.PatientName = QStringLiteral("Müller^Jürgen");
    // The job is prepared again; the description is still "Röntgen".
    job = PrepareFromAddPatientPage(page, Settings(INFORMATION_MODEL_PATIENT_ROOT));
    header = PrepareHeader(job.SendParameters);
    ASSERT_TRUE(header);
    EXPECT_EQ(tbtest::ElementValues(*header).at(DcmTagKey(0x0008, 0x0005)), "ISO_IR 100");
    // One byte per character for the Latin-1 name.
    EXPECT_EQ(tbtest::ElementValues(*header).at(DcmTagKey(0x0010, 0x0010)), "M\xFCller^J\xFCrgen");

    // Any other typed text beyond ISO 8859-1 is refused with its field.
    page.StudyDescription = QStringLiteral("Рентген");
    // The name is Latin-1 now, so the Cyrillic description is the one field beyond ISO 8859-1.
    job = PrepareFromAddPatientPage(page, Settings(INFORMATION_MODEL_PATIENT_ROOT));
    EXPECT_NE(job.Failure.indexOf(QStringLiteral("\"Study Description\"")), -1)
        << job.Failure.toStdString();
}

} // namespace
