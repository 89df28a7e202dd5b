// The identifiers the patient selector sends: the keys of each information
// model, the "*" rule, the character set, and the study query of a patient,
// checked both as built and as a peer receives them.
#include "query/OrvanePatientSelectorListView.h"
#include "query/QueryIdentifiers.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The value of a key, "<absent>" when the key is not there at all.
std::string Key(DcmItem& item, const DcmTagKey& tag) {
    // The `OFFalse` argument keeps the search at this item's own level, so a key inside a sequence
    // is read by calling Key on that sequence's item, as the worklist case below does.
    DcmElement* element = nullptr;
    if (item.findAndGetElement(tag, element, OFFalse).bad() || !element)
        return "<absent>";
    // An element that is present but has no value gives "", while a missing element gives
    // "<absent>". The tests rely on this to tell a return key sent empty apart from a key never
    // sent.
    OFString value;
    element->getOFStringArray(value);
    return value.c_str();
}

// Counts only the item's direct elements by index, so copies nested in sequence items are not
// counted. The tests use it to check that a key was not added twice at the top level.
int CountOf(DcmItem& item, const DcmTagKey& tag) {
    int n = 0;
    for (unsigned long i = 0; i < item.card(); ++i)
        if (item.getElement(i)->getTag() == tag)
            ++n;
    return n;
}

// Every search field gets a distinct ASCII value, so each key the peer receives can be matched to
// its field, and the `fromLatin1` conversions in the wire test keep the bytes unchanged.
TSearchCriteria FullCriteria() {
    TSearchCriteria c;
    c.PatientName = "Doe";
    c.PatientID = "12";
    c.PatientBirthDate = "19800512";
    c.PatientSex = "M";
    c.StudyDate = "20240101";
    c.AccessionNumber = "ACC1";
    c.RequestedProcedureId = "RP1";
    c.ScheduledStationAET = "STATION1";
    c.SPSStartDate = "20240102";
    c.Modality = "CT";
    return c;
}

// The rule the cases pin down is that "*" is appended only to a non-empty patient name or ID that
// holds no "*" yet. For example, "Doe" becomes "Doe*", while "D*e" and "" stay as they are.
TEST(AsteriskRule, AppliesToNameAndIdOnly) {
    struct Case {
        const char* what;
        std::function<void(TSearchCriteria&)> set;
        DcmTagKey tag;
        std::string appended; // sent with AppendAsterixToQuery
        std::string plain;    // sent without
    };
    const std::vector<Case> cases = {
        {"plain name", [](auto& c) { c.PatientName = "Doe"; }, DCM_PatientName, "Doe*", "Doe"},
        {"star first", [](auto& c) { c.PatientName = "*oe"; }, DCM_PatientName, "*oe", "*oe"},
        {"star inside", [](auto& c) { c.PatientName = "D*e"; }, DCM_PatientName, "D*e", "D*e"},
        {"star last", [](auto& c) { c.PatientName = "Do*"; }, DCM_PatientName, "Do*", "Do*"},
        {"empty name", [](auto& c) { c.PatientName = ""; }, DCM_PatientName, "", ""},
        {"plain id", [](auto& c) { c.PatientID = "12"; }, DCM_PatientID, "12*", "12"},
        {"empty id", [](auto& c) { c.PatientID = ""; }, DCM_PatientID, "", ""},
        // Dates have no wildcard matching: a "*" would make strict peers
        // reject the whole query.
        {"birth date", [](auto& c) { c.PatientBirthDate = "19800512"; }, DCM_PatientBirthDate,
         "19800512", "19800512"},
        {"study date", [](auto& c) { c.StudyDate = "20240101"; }, DCM_StudyDate, "20240101",
         "20240101"},
        {"date range", [](auto& c) { c.StudyDate = "20240101-"; }, DCM_StudyDate, "20240101-",
         "20240101-"},
        {"sex", [](auto& c) { c.PatientSex = "M"; }, DCM_PatientSex, "M", "M"},
        {"accession", [](auto& c) { c.AccessionNumber = "A1"; }, DCM_AccessionNumber, "A1", "A1"},
    };
    // The same expectations hold under all three models and both flag values, so the 12 cases give
    // 72 checks.
    for (INFORMATION_MODEL model : {INFORMATION_MODEL_PATIENT_ROOT, INFORMATION_MODEL_STUDY_ROOT,
                                    INFORMATION_MODEL_MODALITY_WORKLIST}) {
        for (bool append : {true, false}) {
            for (const Case& c : cases) {
                TSearchCriteria criteria;
                criteria.AppendAsterixToQuery = append;
                c.set(criteria);
                auto ds = BuildSearchIdentifier(model, criteria);
                // The message names the case, model and flag, because one failing combination
                // among the 72 is otherwise hard to find.
                EXPECT_EQ(Key(ds->DataSet(), c.tag), append ? c.appended : c.plain)
                    << c.what << ", model " << int(model) << ", append " << append;
            }
        }
    }
}

// An expected "" means the character set is sent empty, and "<absent>" means it is not sent at
// all.
TEST(SearchIdentifier, CharacterSetFollowsTheCriteria) {
    struct Case {
        const char* what;
        std::string name;
        std::string station; // worklist only
        INFORMATION_MODEL model;
        bool unicode;
        std::string expected;
    };
    // Pure ASCII criteria send an empty character set only when Unicode is set. A byte above 0x7F
    // in the name gives "ISO_IR 100" whatever the flag. The station counts only under the worklist
    // model, since the other models do not send it.
    const std::vector<Case> cases = {
        {"ascii", "Doe", "", INFORMATION_MODEL_PATIENT_ROOT, true, ""},
        {"ascii, no unicode font", "Doe", "", INFORMATION_MODEL_PATIENT_ROOT, false, "<absent>"},
        {"latin-1 name", "M\xFCller", "", INFORMATION_MODEL_PATIENT_ROOT, true, "ISO_IR 100"},
        {"latin-1, no unicode font", "M\xFCller", "", INFORMATION_MODEL_STUDY_ROOT, false,
         "ISO_IR 100"},
        {"latin-1 station", "Doe", "ST\xC9", INFORMATION_MODEL_MODALITY_WORKLIST, true,
         "ISO_IR 100"},
        {"latin-1 station not sent", "Doe", "ST\xC9", INFORMATION_MODEL_PATIENT_ROOT, true, ""},
    };
    for (const Case& c : cases) {
        TSearchCriteria criteria;
        criteria.PatientName = c.name;
        criteria.ScheduledStationAET = c.station;
        criteria.Unicode = c.unicode;
        auto ds = BuildSearchIdentifier(c.model, criteria);
        EXPECT_EQ(Key(ds->DataSet(), DCM_SpecificCharacterSet), c.expected) << c.what;
        // Whichever field triggers the character set, it must appear once, not once per non-ASCII
        // field.
        EXPECT_LE(CountOf(ds->DataSet(), DCM_SpecificCharacterSet), 1) << c.what;
    }
}

// Builds the follow-up query for one chosen patient from that patient's data rather than from
// search criteria.
TEST(StudyIdentifier, AsksForThePatientsStudiesByExactId) {
    TPatientData patient;
    patient.ID_0010_0020 = "ID12";
    patient.Name_0010_0010 = "Doe^John";
    auto ds = BuildStudyIdentifier(patient);
    DcmDataset& d = ds->DataSet();
    // The ID is matched exactly, with no "*" appended, so only this patient's studies come back.
    EXPECT_EQ(Key(d, DCM_QueryRetrieveLevel), "STUDY");
    EXPECT_EQ(Key(d, DCM_PatientID), "ID12");
    // Each study return key is asked for with an empty value, which means "send it back".
    for (const DcmTagKey& tag :
         {DCM_StudyDate, DCM_StudyTime, DCM_AccessionNumber, DCM_ReferringPhysicianName,
          DCM_StudyID, DCM_StudyInstanceUID, DCM_StudyDescription})
        EXPECT_EQ(Key(d, tag), "") << tag.toString();
    // The name is left out, so matching rests on the ID alone, and an ASCII ID sends no character
    // set.
    EXPECT_EQ(Key(d, DCM_PatientName), "<absent>");
    EXPECT_EQ(Key(d, DCM_SpecificCharacterSet), "<absent>");

    // An ID in another character set keeps the set it was received in.
    patient.ID_0010_0020 = "\xE5\xB1\xB1";
    // The patient's received character set is copied into the identifier, so the peer reads the
    // non-ASCII ID bytes in the same set it sent them in.
    patient.CharacterSet_0008_0005 = "ISO_IR 192";
    auto utf8 = BuildStudyIdentifier(patient);
    EXPECT_EQ(Key(utf8->DataSet(), DCM_SpecificCharacterSet), "ISO_IR 192");
}

// IDs that are empty or hold "*" or "?" are refused, since they could match other patients'
// studies. A space inside an ID, as in "12 34", is still allowed.
TEST(StudyIdentifier, NoStudyQueryForEmptyOrWildcardIds) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false}, {"*", false}, {"AB*", false}, {"A?C", false}, {"ABC", true}, {"12 34", true}};
    for (const auto& [id, allowed] : cases)
        EXPECT_EQ(CanQueryStudiesOf(id), allowed) << "'" << id << "'";
}

// ---- On the wire ---------------------------------------------------------------

class WireTest : public ::testing::TestWithParam<INFORMATION_MODEL> {
  protected:
    // Each run first makes sure the test application exists, because the view below is a Qt object
    // whose completion signal arrives through the event loop.
    void SetUp() override { tbtest::Application("test_query_identifiers"); }
};

// Drives the real selector view against a scripted test peer on loopback, so the identifier is
// checked as the peer decodes it, not as it was built.
TEST_P(WireTest, PeerReceivesTheModelsKeys) {
    const INFORMATION_MODEL model = GetParam();
    tbtest::TestPeer peer;
    TListTree rows;
    TOrvanePatientSelectorListView view;
    view.SetListTree(&rows);
    view.SetPacsHostName("127.0.0.1");
    view.SetPacsPort(uint32_t(peer.Port()));
    view.SetPacsAET("TESTPEER");
    view.SetCallingAET("SELECTOR");
    view.SetTimeout(5000);
    view.SetInformationModel(model);
    const TSearchCriteria c = FullCriteria();
    view.SetPatientName(QString::fromLatin1(c.PatientName));
    view.SetPatientID(QString::fromLatin1(c.PatientID));
    view.SetPatientBirthDate(QString::fromLatin1(c.PatientBirthDate));
    view.SetPatientSex(QString::fromLatin1(c.PatientSex));
    view.SetStudyDate(QString::fromLatin1(c.StudyDate));
    view.SetAccessionNumber(QString::fromLatin1(c.AccessionNumber));
    view.SetRequestedProcedureId(QString::fromLatin1(c.RequestedProcedureId));
    view.SetScheduledStationAET(QString::fromLatin1(c.ScheduledStationAET));
    view.SetSPSStartDate(QString::fromLatin1(c.SPSStartDate));
    view.SetModality(QString::fromLatin1(c.Modality));
    int completed = 0;
    // The view reports the end of a search through this signal. WaitUntil then waits up to 15 s
    // for it, and a timeout fails the test before any keys are read.
    QObject::connect(&view, &TOrvanePatientSelectorListView::OnSearchCompleted,
                     [&] { ++completed; });
    view.Search();
    ASSERT_TRUE(tbtest::WaitUntil([&] { return completed > 0; }, 15000));

    // A single search must produce exactly one C-FIND request.
    const auto identifiers = peer.FindIdentifiers();
    ASSERT_EQ(identifiers.size(), 1u);
    DcmDataset& d = *identifiers[0];

    // The view's defaults append "*" to the name and ID only, matching the rule tested above.
    EXPECT_EQ(Key(d, DCM_PatientName), "Doe*");
    EXPECT_EQ(Key(d, DCM_PatientID), "12*");
    EXPECT_EQ(Key(d, DCM_PatientBirthDate), "19800512");
    EXPECT_EQ(Key(d, DCM_PatientSex), "M");
    EXPECT_EQ(Key(d, DCM_StudyDate), "20240101");
    EXPECT_EQ(Key(d, DCM_AccessionNumber), "ACC1");
    // Accession Number is checked for a single top-level copy under every model.
    EXPECT_EQ(CountOf(d, DCM_AccessionNumber), 1);
    // With all-ASCII criteria the character set is still sent, but empty.
    EXPECT_EQ(Key(d, DCM_SpecificCharacterSet), "");

    // These study keys are sent empty under study root and left out entirely under patient root.
    const std::vector<DcmTagKey> studyRootKeys = {DCM_StudyTime, DCM_ReferringPhysicianName,
                                                  DCM_StudyID, DCM_StudyInstanceUID,
                                                  DCM_StudyDescription};
    switch (model) {
    case INFORMATION_MODEL_PATIENT_ROOT:
        EXPECT_EQ(Key(d, DCM_QueryRetrieveLevel), "PATIENT");
        for (const DcmTagKey& tag : studyRootKeys)
            EXPECT_EQ(Key(d, tag), "<absent>") << tag.toString();
        EXPECT_EQ(Key(d, DCM_ScheduledProcedureStepSequence), "<absent>");
        break;
    case INFORMATION_MODEL_STUDY_ROOT:
        EXPECT_EQ(Key(d, DCM_QueryRetrieveLevel), "STUDY");
        for (const DcmTagKey& tag : studyRootKeys)
            EXPECT_EQ(Key(d, tag), "") << tag.toString();
        break;
    case INFORMATION_MODEL_MODALITY_WORKLIST: {
        // A worklist query has no query/retrieve level. Instead it sends the requested procedure
        // ID at the top level, and the station, start date and modality inside one scheduled step
        // item, with the step description asked for empty.
        EXPECT_EQ(Key(d, DCM_QueryRetrieveLevel), "<absent>");
        for (const DcmTagKey& tag :
             {DCM_ReferringPhysicianName, DCM_RETIRED_OtherPatientIDs, DCM_StudyInstanceUID,
              DCM_StudyDescription, DCM_SeriesDescription, DCM_StudyID})
            EXPECT_EQ(Key(d, tag), "") << tag.toString();
        EXPECT_EQ(Key(d, DCM_RequestedProcedureID), "RP1");
        DcmSequenceOfItems* sequence = nullptr;
        // A failed ASSERT here returns from the test, so the sequence is never dereferenced when
        // it is missing.
        ASSERT_TRUE(d.findAndGetSequence(DCM_ScheduledProcedureStepSequence, sequence).good());
        ASSERT_EQ(sequence->card(), 1u);
        DcmItem& item = *sequence->getItem(0);
        EXPECT_EQ(Key(item, DCM_ScheduledStationAETitle), "STATION1");
        EXPECT_EQ(Key(item, DCM_ScheduledProcedureStepStartDate), "20240102");
        EXPECT_EQ(Key(item, DCM_ScheduledProcedureStepDescription), "");
        EXPECT_EQ(Key(item, DCM_Modality), "CT");
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, WireTest,
                         ::testing::Values(INFORMATION_MODEL_PATIENT_ROOT,
                                           INFORMATION_MODEL_STUDY_ROOT,
                                           INFORMATION_MODEL_MODALITY_WORKLIST),
                         [](const auto& info) {
                             // Each instance is named after its model, so a failure report shows
                             // which model broke.
                             return std::string(InformationModelName(info.param));
                         });

} // namespace
