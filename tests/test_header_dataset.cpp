// The header data set: which attributes a job's header carries, and with
// which values, for every information model, date mode and machine setup.
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeader.h"
#include "tests/support/DataSetContents.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace {

// Root for every UID that the code under test generates; Generated builds the exact strings that
// the expectations compare against.
const std::string kRoot = kOrganisationUIDRoot;
// The fixed GUID source below makes the n-th generated UID end in ".2.3.n".
std::string Generated(int n) {
    // With the GUID hook in SetUp, the third UID generated in one test is kRoot followed by
    // ".2.3.3". The counter starts at zero again in every test, because each test gets a fresh
    // fixture.
    return kRoot + ".2.3." + std::to_string(n);
}

// kToday and kNow are the fixed clock from SetUp as the header writes it: the date as eight
// digits, and the time as hours, minutes and seconds with the milliseconds after a dot.
const std::string kToday = "20240305";
const std::string kNow = "140709.042";

// Absent leaves no settings file at all. Full writes a manufacturer and a model name. KeyOnly
// writes the section with only an unrelated key, so the section is found but holds no machine
// values.
enum class Registry { Absent, Full, KeyOnly };

// Fixed clock, UIDs and machine settings for one test.
class HeaderTest : public ::testing::Test {
  protected:
    // The hooks are in place before any test body runs, so every UID, date and time in a header
    // can be predicted.
    void SetUp() override {
        clock_.emplace(SetHeaderClock,
                       [] { return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 42)); });
        // Each GUID request yields a zeroed GUID whose D1 counts up from 1. Generated UIDs
        // therefore differ only in their last number, and that number shows the order in which
        // they were made.
        guidHook_.emplace(SetGuidSource, [this](TGuid& g) {
            g = TGuid{};
            g.D1 = ++guids_;
            g.D2 = 2;
            g.D3 = 3;
            return true;
        });
        // The earlier registry path is kept so that TearDown can put the process environment back
        // for later tests.
        if (const char* old = std::getenv("TALLOWBROOK_REGISTRY"))
            oldRegistry_ = old;
        SetRegistry(Registry::Full);
    }
    void TearDown() override {
        // Resetting the optionals destroys the scoped hooks before the environment is restored.
        clock_.reset();
        guidHook_.reset();
        if (oldRegistry_)
            setenv("TALLOWBROOK_REGISTRY", oldRegistry_->c_str(), 1);
        else
            unsetenv("TALLOWBROOK_REGISTRY");
    }

    // Called once in SetUp and again by the parameterised tests, so it must replace any file that
    // is already there.
    void SetRegistry(Registry registry) {
        const std::string path = dir_.File("registry.ini");
        // Removing the file first matters for Absent: the variable still points at this path, but
        // no file is there.
        std::remove(path.c_str());
        if (registry != Registry::Absent) {
            std::ofstream out(path);
            out << "[Software\\Zed Ezavuzi]\n";
            if (registry == Registry::Full)
                out << "Manufacturer=Acme Imaging\nManufacturerModelName=Model X\n";
            else
                out << "DataFolder=/tmp\n";
        }
        // The variable is set in every case, Absent included, so Absent tests a missing file at a
        // known path and not an unset variable.
        setenv("TALLOWBROOK_REGISTRY", path.c_str(), 1);
    }

    tbtest::TempDir dir_;
    // Counter that the GUID hook advances; it lives in the fixture because the hook's lambda
    // captures this.
    uint32_t guids_ = 0;
    // Held in optionals so that TearDown can end each hook at a chosen point instead of at fixture
    // destruction.
    std::optional<tbtest::ScopedHook<THeaderClock>> clock_;
    std::optional<tbtest::ScopedHook<GuidSource>> guidHook_;
    std::optional<std::string> oldRegistry_;
};

// Every field carries a distinct value, so a field mapped to the wrong tag shows up as a wrong
// value. Each case's adjust then clears or changes only what it tests.
TDataSetParameters FullParameters() {
    TDataSetParameters p;
    p.StudyInstanceUID_0020_000D = "1.2.3.4.STUDY";
    p.StudyDate_0008_0020 = "20200101";
    p.StudyTime_0008_0030 = "101010";
    p.StudyID_0020_0010 = "S1";
    p.StudyDescription_0008_1030 = "Referral letters";
    p.StudyAccessionNumber_0008_0050 = "ACC-S";
    p.StudyReferringPhysicianName_0008_0090 = "Ref^Study";
    p.SeriesDescription_0008_103E = "Scans";
    p.SeriesInstanceUID_0020_000E = "1.2.3.4.SERIES";
    p.SeriesNumber_0020_0011 = "7";
    p.CharacterSet_0008_0005 = "ISO_IR 100";
    p.DefaultInstitutionName = "St. Elsewhere";
    p.DefaultStationName_0008_1010 = "SCAN1";
    p.OperatorsName_0008_1070 = "Op^One";
    p.MWL_AccessionNumber_0008_0050 = "ACC-W";
    p.MWL_ReferringPhysicianName_0008_0090 = "Ref^Worklist";
    p.MWL_OtherPatientIDs_0010_1000 = "OTHER1";
    p.MWL_InstanceUID_0020_000D = "1.2.3.4.MWL";
    p.MWL_RequestedProcedureID_0040_1001 = "RP9";
    p.MWL_Modality_0008_0060 = "XC";
    p.MWL_UseModality = true;
    // These values must never reach the header. Any tag outside the expected set fails the test,
    // so a leak of them would be caught.
    p.MWL_StudyDescription_0008_1030 = "not in the header";
    p.MWL_StudyId_0020_0010 = "not in the header";
    p.MWL_SeriesDescription_0008_103E = "not in the header";
    p.PatientName_0010_0010 = "Doe^Jane";
    p.PatientID_0010_0020 = "P1";
    p.PatientBirthDate_0010_0030 = "19700101";
    p.PatientSex_0010_0040 = "F";
    p.ImageNumber_0020_0013 = "99";
    p.PDFFile = "not in the header";
    return p;
}

using Expected = std::map<DcmTagKey, std::string>;

// The rows whose value never depends on the case.
Expected FixedRows() {
    // Case rows are written over these defaults and absent tags are erased from them. The empty
    // strings mean the element is present with no value, not missing.
    return {
        {{0x0008, 0x0008}, "ORIGINAL\\SECONDARY\\UNCOMPRESSED"},
        {{0x0008, 0x0064}, "WSD"},
        {{0x0008, 0x0080}, "St. Elsewhere"},
        {{0x0008, 0x1010}, "SCAN1"},
        {{0x0008, 0x103E}, "Scans"},
        {{0x0008, 0x1070}, "Op^One"},
        {{0x0010, 0x0010}, "Doe^Jane"},
        {{0x0010, 0x0020}, "P1"},
        {{0x0020, 0x0010}, "S1"},
        {{0x0008, 0x1030}, "Referral letters"},
        {{0x0010, 0x0030}, "19700101"},
        {{0x0010, 0x0040}, "F"},
        {{0x0018, 0x1010}, "Tallowbrook"},
        {{0x0018, 0x1016}, "Orvane Solutions bv."},
        {{0x0018, 0x1018}, "Tallowbrook"},
        {{0x0018, 0x1019}, "3.0"},
        {{0x0018, 0x1020}, "3.0"},
        {{0x0020, 0x0011}, "7"},
        {{0x0020, 0x0020}, ""},
        {{0x0020, 0x0060}, ""},
        {{0x0028, 0x0301}, "NO"},
        {{0x0040, 0x1001}, "RP9"},
        {{0x0008, 0x0005}, "ISO_IR 100"},
    };
}

// One parameterised run: a model and a settings file are chosen, and adjust is applied to
// FullParameters. The header must then equal FixedRows overridden by rows, minus absent.
struct HeaderCase {
    const char* name;
    INFORMATION_MODEL model;
    Registry registry;
    // A plain function pointer: the captureless lambdas in kCases convert to it, so cases hold no
    // state.
    void (*adjust)(TDataSetParameters&);
    // Rows that depend on the case; absent tags are listed in `absent`.
    Expected rows;
    // Erasing a tag that no row names changes nothing, but it records that the header must not
    // carry that tag; the extra-tag loop in the test enforces this.
    std::vector<DcmTagKey> absent;
};

const DcmTagKey kOtherPatientIDs(0x0010, 0x1000);
const DcmTagKey kModelName(0x0008, 0x1090);

// Row groups several cases share; a case joins the groups it needs and adds
// its own rows. No two groups of one case name the same tag.
const Expected kTypedStudyDateTime = {
    {{0x0008, 0x0020}, "20200101"},
    {{0x0008, 0x0030}, "101010"},
};
// Series, content and acquisition date and time all follow the clock.
const Expected kCapturedNow = {
    {{0x0008, 0x0021}, kToday}, {{0x0008, 0x0023}, kToday}, {{0x0008, 0x0031}, kNow},
    {{0x0008, 0x0033}, kNow},   {{0x0018, 0x1012}, kToday}, {{0x0018, 0x1014}, kNow},
};
// Accession number and referring physician as typed for the study. Worklist cases use
// kWorklistReferral for the same two tags instead.
const Expected kStudyReferral = {
    {{0x0008, 0x0050}, "ACC-S"},
    {{0x0008, 0x0090}, "Ref^Study"},
};
// Worklist values replace the study's values, and other patient IDs appear only in the worklist
// cases.
const Expected kWorklistReferral = {
    {{0x0008, 0x0050}, "ACC-W"},
    {{0x0008, 0x0090}, "Ref^Worklist"},
    {{0x0010, 0x1000}, "OTHER1"},
};
// Values read from a Full settings file. Cases with Absent or KeyOnly list the built-in
// manufacturer instead.
const Expected kMachineFromSettings = {
    {{0x0008, 0x0070}, "Acme Imaging"},
    {{0x0008, 0x1090}, "Model X"},
};

// std::map::insert skips keys that are already present, so a tag named by two groups would quietly
// keep the first value. That is why the groups of one case never overlap.
Expected Rows(std::initializer_list<Expected> groups) {
    Expected out;
    for (const Expected& group : groups)
        out.insert(group.begin(), group.end());
    return out;
}

// Each case spells out every date and time row, through a shared group or by hand, because which
// rows follow the clock is what the cases tell apart.
const HeaderCase kCases[] = {
    {"ExistingStudyPatientRoot",
     INFORMATION_MODEL_PATIENT_ROOT,
     Registry::Full,
     [](TDataSetParameters&) {},
     Rows({kTypedStudyDateTime,
           kCapturedNow,
           kStudyReferral,
           kMachineFromSettings,
           {{{0x0008, 0x0060}, "OT"},
            {{0x0020, 0x000D}, "1.2.3.4.STUDY"},
            {{0x0020, 0x000E}, "1.2.3.4.SERIES"}}}),
     {kOtherPatientIDs}},
    // A new study starts now even when a time was typed; the machine has no
    // settings key at all.
    {"NewStudyStudyRootNoKey",
     INFORMATION_MODEL_STUDY_ROOT,
     Registry::Absent,
     [](TDataSetParameters& p) {
         // Both UIDs come out generated, study first: the study gets Generated(1) and the series
         // Generated(2). With no settings file there is no model name, and the manufacturer falls
         // back to the built-in one.
         p.StudyInstanceUID_0020_000D.clear();
         p.SeriesInstanceUID_0020_000E.clear();
         // With the study date empty, both the study date and the study time follow the clock and
         // replace the typed time. The series date and time typed below are kept.
         p.StudyDate_0008_0020.clear();
         p.SeriesDate_0008_0021 = "20231231";
         p.SeriesTime_0008_0031 = "235959";
     },
     Rows({kStudyReferral,
           {{{0x0008, 0x0020}, kToday},
            {{0x0008, 0x0030}, kNow},
            {{0x0008, 0x0021}, "20231231"},
            {{0x0008, 0x0023}, kToday},
            {{0x0008, 0x0031}, "235959"},
            {{0x0008, 0x0033}, kNow},
            {{0x0018, 0x1012}, kToday},
            {{0x0018, 0x1014}, kNow},
            {{0x0008, 0x0060}, "OT"},
            {{0x0008, 0x0070}, "Orvane Solutions B.V."},
            {{0x0020, 0x000D}, Generated(1)},
            {{0x0020, 0x000E}, Generated(2)}}}),
     {kOtherPatientIDs, kModelName}},
    {"WorklistNewStudyKeyWithoutValues",
     INFORMATION_MODEL_MODALITY_WORKLIST,
     Registry::KeyOnly,
     [](TDataSetParameters& p) { p.MWL_InstanceUID_0020_000D.clear(); },
     Rows({kTypedStudyDateTime,
           kCapturedNow,
           kWorklistReferral,
           {{{0x0008, 0x0060}, "XC"},
            {{0x0008, 0x0070}, "Orvane Solutions B.V."},
            {{0x0008, 0x1090}, "Quillharbor"},
            {{0x0020, 0x000D}, Generated(1)},
            {{0x0020, 0x000E}, "1.2.3.4.SERIES"}}}),
     {}},
    // The worklist's study UID wins over a generated one; the worklist gave
    // no modality, so the page is "OT".
    {"WorklistSyncDatesGivenStudyDate",
     INFORMATION_MODEL_MODALITY_WORKLIST,
     Registry::Full,
     [](TDataSetParameters& p) {
         // With SyncDates and a typed study date, the series, content and acquisition dates copy
         // the study date and their times stay empty. Only the study time follows the clock.
         p.SyncDates = true;
         p.StudyInstanceUID_0020_000D.clear();
         // Clearing the worklist modality while MWL_UseModality stays true gives "OT", the same
         // result as not using it.
         p.MWL_Modality_0008_0060.clear();
     },
     Rows({kWorklistReferral,
           kMachineFromSettings,
           {{{0x0008, 0x0020}, "20200101"},
            {{0x0008, 0x0030}, kNow},
            {{0x0008, 0x0021}, "20200101"},
            {{0x0008, 0x0023}, "20200101"},
            {{0x0008, 0x0031}, ""},
            {{0x0008, 0x0033}, ""},
            {{0x0018, 0x1012}, "20200101"},
            {{0x0018, 0x1014}, ""},
            {{0x0008, 0x0060}, "OT"},
            {{0x0020, 0x000D}, "1.2.3.4.MWL"},
            {{0x0020, 0x000E}, "1.2.3.4.SERIES"}}}),
     {}},
    // Worklist modality is taken only when asked for.
    {"WorklistModalityNotWanted",
     INFORMATION_MODEL_MODALITY_WORKLIST,
     Registry::Full,
     [](TDataSetParameters& p) { p.MWL_UseModality = false; },
     Rows({kTypedStudyDateTime,
           kCapturedNow,
           kWorklistReferral,
           kMachineFromSettings,
           {{{0x0008, 0x0060}, "OT"},
            {{0x0020, 0x000D}, "1.2.3.4.MWL"},
            {{0x0020, 0x000E}, "1.2.3.4.SERIES"}}}),
     {}},
    // Everything follows an empty study date to today; a series date and
    // time given by hand stay; capture times are empty.
    {"SyncDatesEmptyStudyDate",
     INFORMATION_MODEL_PATIENT_ROOT,
     Registry::Full,
     [](TDataSetParameters& p) {
         // Here SyncDates fills the empty study date with today but keeps the typed study time,
         // unlike NewStudyStudyRootNoKey, where the study time also follows the clock.
         p.SyncDates = true;
         p.StudyDate_0008_0020.clear();
         // A series time typed by hand survives SyncDates, while the series date follows the study
         // date.
         p.SeriesTime_0008_0031 = "080000";
     },
     Rows({kStudyReferral,
           kMachineFromSettings,
           {{{0x0008, 0x0020}, kToday},
            {{0x0008, 0x0030}, "101010"},
            {{0x0008, 0x0021}, kToday},
            {{0x0008, 0x0023}, kToday},
            {{0x0008, 0x0031}, "080000"},
            {{0x0008, 0x0033}, ""},
            {{0x0018, 0x1012}, kToday},
            {{0x0018, 0x1014}, ""},
            {{0x0008, 0x0060}, "OT"},
            {{0x0020, 0x000D}, "1.2.3.4.STUDY"},
            {{0x0020, 0x000E}, "1.2.3.4.SERIES"}}}),
     {kOtherPatientIDs}},
};

// gtest prints a parameter through this overload, found in the same namespace, so failures show
// the case name instead of the struct's bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class HeaderRows : public HeaderTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderRows, HoldExactlyTheExpectedValues) {
    const HeaderCase& c = GetParam();
    // The settings file must be in place before CreateFillDataSet reads it; SetUp's Full file is
    // replaced here for each case.
    SetRegistry(c.registry);
    TDataSetParameters p = FullParameters();
    c.adjust(p);

    std::unique_ptr<TDcmDataSet> ds;
    // The data set comes back through ds.
    CreateFillDataSet(0, c.model, ds, p);
    ASSERT_TRUE(ds);

    // First the defaults, then the case rows overwrite them, then absent tags are erased. In this
    // order, an absent entry wins over a row for the same tag.
    Expected expected = FixedRows();
    for (const auto& [tag, value] : c.rows)
        expected[tag] = value;
    for (const auto& tag : c.absent)
        expected.erase(tag);

    const Expected actual = tbtest::ElementValues(*ds);
    // This loop catches missing or wrong tags and the next one catches extra tags; together they
    // require the header to hold exactly the expected tags.
    for (const auto& [tag, value] : expected) {
        auto it = actual.find(tag);
        if (it == actual.end())
            ADD_FAILURE() << tag.toString() << " missing, expected \"" << value << "\"";
        else
            EXPECT_EQ(it->second, value) << tag.toString();
    }
    for (const auto& [tag, value] : actual)
        EXPECT_TRUE(expected.count(tag)) << "unexpected " << tag.toString() << " = " << value;
    // The header never names a SOP class or instance: those are per page.
    EXPECT_FALSE(ds->DataSet().tagExists(DcmTagKey(0x0008, 0x0016)));
    EXPECT_FALSE(ds->DataSet().tagExists(DcmTagKey(0x0008, 0x0018)));
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderRows, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeaderTest, EmptyValuesArePresentEmptyAndCharacterSetIsLeftOut) {
    TDataSetParameters p = FullParameters();
    // In the study root model, an empty character set leaves (0008,0005) out and an empty
    // requested procedure ID leaves (0040,1001) out, while an empty patient name and ID stay as
    // empty elements.
    p.CharacterSet_0008_0005.clear();
    p.PatientName_0010_0010.clear();
    p.PatientID_0010_0020.clear();
    p.MWL_RequestedProcedureID_0040_1001.clear();
    std::unique_ptr<TDcmDataSet> ds;
    CreateFillDataSet(0, INFORMATION_MODEL_STUDY_ROOT, ds, p);
    ASSERT_TRUE(ds);
    const Expected actual = tbtest::ElementValues(*ds);
    EXPECT_FALSE(actual.count({0x0008, 0x0005}));
    EXPECT_FALSE(actual.count({0x0040, 0x1001}));
    // ASSERT comes before at(), so a missing tag fails the test instead of throwing
    // std::out_of_range.
    ASSERT_TRUE(actual.count({0x0010, 0x0010}));
    ASSERT_TRUE(actual.count({0x0010, 0x0020}));
    EXPECT_EQ(actual.at({0x0010, 0x0010}), "");
    EXPECT_EQ(actual.at({0x0010, 0x0020}), "");
}

TEST_F(HeaderTest, FilledInValuesComeBackInTheParameters) {
    TDataSetParameters p = FullParameters();
    // p is passed by non-const reference, and the values filled in for these cleared fields are
    // expected back in it.
    p.StudyInstanceUID_0020_000D.clear();
    p.MWL_InstanceUID_0020_000D.clear();
    p.SeriesInstanceUID_0020_000E.clear();
    p.StudyDate_0008_0020.clear();
    std::unique_ptr<TDcmDataSet> ds;
    CreateFillDataSet(0, INFORMATION_MODEL_MODALITY_WORKLIST, ds, p);
    ASSERT_TRUE(ds);
    // Study, then worklist study, then series: one new UID each.
    EXPECT_EQ(p.StudyInstanceUID_0020_000D, Generated(1));
    EXPECT_EQ(p.MWL_InstanceUID_0020_000D, Generated(2));
    EXPECT_EQ(p.SeriesInstanceUID_0020_000E, Generated(3));
    // The cleared study date comes back as today, and the typed study time is replaced by the
    // clock. The series date and time, never set in FullParameters, are filled the same way.
    EXPECT_EQ(p.StudyDate_0008_0020, kToday);
    EXPECT_EQ(p.StudyTime_0008_0030, kNow);
    EXPECT_EQ(p.SeriesDate_0008_0021, kToday);
    EXPECT_EQ(p.SeriesTime_0008_0031, kNow);
    std::string studyUID;
    // In the worklist model the header's study UID is the worklist one, Generated(2), not the
    // study's Generated(1).
    DcmFindAndGetString(*ds, 0x0020, 0x000D, false, studyUID);
    EXPECT_EQ(studyUID, Generated(2));
}

TEST_F(HeaderTest, PrepareHeaderLeavesTheCallersRecordAlone) {
    TSendParameters sp;
    sp.InformationModel = INFORMATION_MODEL_MODALITY_WORKLIST;
    sp.DataSetParameters = FullParameters();
    sp.DataSetParameters.StudyInstanceUID_0020_000D.clear();
    sp.DataSetParameters.MWL_InstanceUID_0020_000D.clear();
    sp.DataSetParameters.SeriesInstanceUID_0020_000E.clear();
    sp.DataSetParameters.StudyDate_0008_0020.clear();
    sp.SourceFile = "L2hvbWUvc2Nhbi9sZXR0ZXIucGRm";
    // PrepareHeader must leave sp equal to this copy, even though the same empty fields get values
    // in the header.
    const TSendParameters before = sp;

    // The registrations are cleared first, so the checks below show that PrepareHeader registers
    // both encoders itself.
    TDcmRLEEncoderRegistration::Cleanup();
    TDJEncoderRegistration::Cleanup();
    auto header = PrepareHeader(sp);
    ASSERT_TRUE(header);
    EXPECT_TRUE(sp == before);
    EXPECT_TRUE(TDcmRLEEncoderRegistration::IsRegistered());
    EXPECT_TRUE(TDJEncoderRegistration::IsRegistered());

    std::string source, imageType, seriesUID;
    DcmFindAndGetString(*header, 0x0033, 0x0033, false, source);
    DcmFindAndGetStringArray(*header, 0x0008, 0x0008, false, imageType);
    DcmFindAndGetString(*header, 0x0020, 0x000E, false, seriesUID);
    EXPECT_EQ(source, sp.SourceFile);
    EXPECT_EQ(imageType, "ORIGINAL\\SECONDARY\\UNCOMPRESSED");
    // The series UID is the third one generated, so PrepareHeader generates the study, worklist
    // and series UIDs in the same order as the direct CreateFillDataSet call above.
    EXPECT_EQ(seriesUID, Generated(3));
}

TEST_F(HeaderTest, NoSourceFileMeansNoPrivateElement) {
    TSendParameters sp;
    sp.DataSetParameters = FullParameters();
    auto header = PrepareHeader(sp);
    ASSERT_TRUE(header);
    // With SourceFile never set, (0033,0033) must not appear at all, not even as an empty element.
    EXPECT_FALSE(header->DataSet().tagExists(DcmTagKey(0x0033, 0x0033)));
}

// The patient's bytes stay as the query gave them; the station's Latin-1
// texts are written in the declared set, or the header is refused with the
// field named. Never "?" or mixed bytes.
struct CharsetCase {
    const char* name;
    std::string characterSet;
    std::string patientName;       // bytes in characterSet
    std::string institution;       // Latin-1
    std::string seriesDescription; // Latin-1
    std::string expectedSet;       // (0008,0005) written; "-" for none
    std::string expectedInstitution;
    std::string expectedSeries;
    std::string refusal; // part of the failure text; empty when it builds
};

void PrintTo(const CharsetCase& c, std::ostream* os) {
    *os << c.name;
}

// Byte escapes are split across literals because a hex escape would otherwise take a following hex
// letter such as d as part of the escape. The UTF-8 case expects the Latin-1 station texts
// converted to UTF-8 and the patient bytes unchanged. A station text that the declared set cannot
// hold is refused with its field named.
const CharsetCase kCharsetCases[] = {
    {"NoSetAsciiDeclaresNothing", "", "Doe^Jane", "Klinikum Nord", "Scans", "-", "Klinikum Nord",
     "Scans", ""},
    {"NoSetLatin1DeclaresTheDefault", "", "M\xFCller^J\xFCrgen",
     "Klinikum S\xFC"
     "d",
     "Scans", "ISO_IR 100",
     "Klinikum S\xFC"
     "d",
     "Scans", ""},
    {"NoSetOnlyAStationTextIsLatin1", "", "Doe^Jane",
     "Klinikum S\xFC"
     "d",
     "Scans", "ISO_IR 100",
     "Klinikum S\xFC"
     "d",
     "Scans", ""},
    {"Utf8RowGetsUtf8StationTexts", "ISO_IR 192",
     "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2",
     "Klinikum S\xFC"
     "d",
     "R\xF6ntgen", "ISO_IR 192",
     "Klinikum S\xC3\xBC"
     "d",
     "R\xC3\xB6ntgen", ""},
    {"CyrillicSetCannotHoldLatin1", "ISO_IR 144", "\xB8\xD2\xD0\xDD\xDE\xD2",
     "Klinikum S\xFC"
     "d",
     "Scans", "", "", "", "Institution Name (0008,0080)"},
    {"Iso2022JapaneseWithAscii", "ISO 2022 IR 87", "Yamada^Taro", "Klinikum Nord", "Scans",
     "ISO 2022 IR 87", "Klinikum Nord", "Scans", ""},
    {"Iso2022JapaneseWithLatin1", "ISO 2022 IR 87", "Yamada^Taro", "Klinikum Nord", "R\xF6ntgen",
     "", "", "", "Series Description (0008,103E)"},
};

class HeaderCharacterSets : public HeaderTest, public ::testing::WithParamInterface<CharsetCase> {};

TEST_P(HeaderCharacterSets, PatientBytesStayStationTextsFollowTheSet) {
    const CharsetCase& c = GetParam();
    TSendParameters sp;
    sp.DataSetParameters = FullParameters();
    auto& p = sp.DataSetParameters;
    p.CharacterSet_0008_0005 = c.characterSet;
    p.PatientName_0010_0010 = c.patientName;
    p.DefaultInstitutionName = c.institution;
    p.SeriesDescription_0008_103E = c.seriesDescription;
    std::string failure;
    // Given a failure text pointer, PrepareHeader reports why it refused; a null header is the
    // refusal.
    auto header = PrepareHeader(sp, &failure);
    if (!c.refusal.empty()) {
        EXPECT_FALSE(header);
        EXPECT_NE(failure.find(c.refusal), std::string::npos) << failure;
        // The refusal must name both the field and the declared set, so the text shows which value
        // did not fit which set.
        EXPECT_NE(failure.find(c.characterSet), std::string::npos) << failure;
        return;
    }
    // Streaming failure shows the reason if a case that should build is refused.
    ASSERT_TRUE(header) << failure;
    const Expected actual = tbtest::ElementValues(*header);
    // "-" stands for no (0008,0005) element at all, because the empty string is used by refused
    // cases, where these columns are ignored.
    if (c.expectedSet == "-")
        EXPECT_FALSE(actual.count(DcmTagKey(0x0008, 0x0005)));
    else
        EXPECT_EQ(actual.at(DcmTagKey(0x0008, 0x0005)), c.expectedSet);
    // The patient name must come back byte for byte whatever set was declared; only station texts
    // are converted.
    EXPECT_EQ(actual.at(DcmTagKey(0x0010, 0x0010)), c.patientName);
    EXPECT_EQ(actual.at(DcmTagKey(0x0008, 0x0080)), c.expectedInstitution);
    EXPECT_EQ(actual.at(DcmTagKey(0x0008, 0x103E)), c.expectedSeries);
}

INSTANTIATE_TEST_SUITE_P(Sets, HeaderCharacterSets, ::testing::ValuesIn(kCharsetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompressionTable, CodesFollowTheEnumerationAndUnknownMeansUncompressed) {
    // Each enum value with the code that CompressionTransferSyntax must return for it.
    const std::pair<COMPRESSION, int> codes[] = {
        {COMPRESSION_NONE, 0},
        {COMPRESSION_RLE, 22},
        {COMPRESSION_BASELINE_PROCESS_1, 4},
        {COMPRESSION_EXTENDED_PROCESS_2_4, 5},
        {COMPRESSION_SPECTRAL_SELECTION_NON_HIERARCHICAL_PROCESS_6_8, 7},
        {COMPRESSION_FULL_PROGRESSION_NON_HIERARCHICAL_PROCESS_10_12, 9},
        {COMPRESSION_LOSSLESS_NON_HIERARCHICAL_PROCESS_14, 11},
        {COMPRESSION_LOSSLESS_HIERARCHICAL_FIRST_ORDER_PREDICTION_PROCESS_14, 21},
    };
    for (const auto& [compression, code] : codes) {
        EXPECT_EQ(CompressionTransferSyntax(compression), code) << int(compression);
        // The table's UID column must name the transfer syntax of its code.
        EXPECT_STREQ(TDcmXfer(code).GetXferID(),
                     CompressionTransferSyntaxes[compression].TransferSyntaxUID);
    }
    // An enum value outside the table falls back to 0, the code listed for COMPRESSION_NONE.
    EXPECT_EQ(CompressionTransferSyntax(COMPRESSION(200)), 0);
}

TEST_F(HeaderTest, CompressedHeaderIsMarkedCompressed) {
    TSendParameters sp;
    sp.Compression = COMPRESSION_RLE;
    sp.DataSetParameters = FullParameters();
    auto header = PrepareHeader(sp);
    ASSERT_TRUE(header);
    std::string imageType;
    DcmFindAndGetStringArray(*header, 0x0008, 0x0008, false, imageType);
    // Only the third value of the image type changes with compression.
    EXPECT_EQ(imageType, "ORIGINAL\\SECONDARY\\COMPRESSED");
}

} // namespace
