// The DCMTK binding and the element helpers: what the callers rely on.
#include "dicom/SupportFunctions.h"
#include "dicom/dcmtk.h"
#include "tests/support/Peers.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

// The "<untouched>" preset shows whether the call wrote its output. An absent element must
// overwrite it with "".
std::string Get(const TDcmDataSet& ds, int g, int e, bool sub = false) {
    std::string v = "<untouched>";
    DcmFindAndGetString(ds, g, e, sub, v);
    return v;
}

// Like Get, but returns every value of a multi-valued element, joined by backslashes.
std::string GetAll(const TDcmDataSet& ds, int g, int e, bool sub = false) {
    std::string v = "<untouched>";
    DcmFindAndGetStringArray(ds, g, e, sub, v);
    return v;
}

TEST(Binding, DataDictionaryIsLoaded) {
    // An empty string from CheckDataDictionary means the dictionary is loaded.
    EXPECT_EQ(CheckDataDictionary(), "");
}

// One round trip: the text put, the first value read back, and all values read back.
struct PutGetCase {
    const char* name;
    int group, element;
    std::string put;
    std::string first; // DcmFindAndGetString
    std::string all;   // DcmFindAndGetStringArray
};

class PutGet : public ::testing::TestWithParam<PutGetCase> {};

TEST_P(PutGet, ReadsBackWhatWasPut) {
    const auto& c = GetParam();
    auto ds = TDcmDataSet::Create(-1);
    DcmPutString(*ds, c.group, c.element, c.put);
    EXPECT_EQ(Get(*ds, c.group, c.element), c.first);
    EXPECT_EQ(GetAll(*ds, c.group, c.element), c.all);
}

// 2000 characters, well above the 1024 at which reads cut off.
const std::string kLong(2000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Values, PutGet,
    ::testing::Values(
        PutGetCase{"SingleValue", 0x0010, 0x0020, "PID-1", "PID-1", "PID-1"},
        PutGetCase{"MultiValued", 0x0008, 0x0008, "ORIGINAL\\SECONDARY\\UNCOMPRESSED", "ORIGINAL",
                   "ORIGINAL\\SECONDARY\\UNCOMPRESSED"},
        PutGetCase{"CutAt1024", 0x0020, 0x4000, kLong, kLong.substr(0, 1024),
                   kLong.substr(0, 1024)},
        PutGetCase{"PersonNameGroups", 0x0010, 0x0010, "Yamada^Tarou=Y^T", "Yamada^Tarou=Y^T",
                   "Yamada^Tarou=Y^T"},
        // The program's private destination elements: no dictionary entry,
        // no private creator, yet the text must come back unchanged.
        PutGetCase{"Private33", 0x0033, 0x0033, "L3Vzci9zaGFyZS9kb2NzL3NjYW4ucGRm",
                   "L3Vzci9zaGFyZS9kb2NzL3NjYW4ucGRm", "L3Vzci9zaGFyZS9kb2NzL3NjYW4ucGRm"},
        PutGetCase{"Private34Host", 0x0033, 0x0034, "archive.example.org", "archive.example.org",
                   "archive.example.org"},
        PutGetCase{"Private35Port", 0x0033, 0x0035, "104", "104", "104"},
        PutGetCase{"Private36Called", 0x0033, 0x0036, "ARCHIVE", "ARCHIVE", "ARCHIVE"},
        PutGetCase{"Private37Calling", 0x0033, 0x0037, "TALLOWBROOK", "TALLOWBROOK", "TALLOWBROOK"},
        PutGetCase{"Private38Timeout", 0x0033, 0x0038, "30", "30", "30"},
        PutGetCase{"Private33Long", 0x0033, 0x0033, std::string(300, 'Q'), std::string(300, 'Q'),
                   std::string(300, 'Q')}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty put creates the element with length zero rather than leaving it out.
TEST(Binding, EmptyTextGivesPresentElementOfLengthZero) {
    auto ds = TDcmDataSet::Create(-1);
    DcmPutString(*ds, 0x0010, 0x0010, "");
    DcmElement* e = nullptr;
    ASSERT_TRUE(ds->DataSet().findAndGetElement(DCM_PatientName, e).good());
    EXPECT_EQ(e->getLength(), 0u);
    EXPECT_EQ(Get(*ds, 0x0010, 0x0010), "");
}

TEST(Binding, AbsentElementReadsEmpty) {
    auto ds = TDcmDataSet::Create(-1);
    EXPECT_EQ(Get(*ds, 0x0010, 0x0020), "");
    EXPECT_EQ(GetAll(*ds, 0x0010, 0x0020), "");
}

TEST(Binding, SecondPutReplacesFirst) {
    auto ds = TDcmDataSet::Create(-1);
    DcmPutString(*ds, 0x0010, 0x0020, "first");
    DcmPutString(*ds, 0x0010, 0x0020, "second");
    // card() == 1 shows the second put replaced the element and did not add another.
    EXPECT_EQ(ds->DataSet().card(), 1u);
    EXPECT_EQ(Get(*ds, 0x0010, 0x0020), "second");
}

TEST(Binding, SearchIntoSequenceItems) {
    auto ds = TDcmDataSet::Create(-1);
    // Puts made after DcmStartSequence go into one item of the sequence until DcmCloseSequence.
    DcmStartSequence(*ds, 0x0040, 0x0100);
    DcmPutStringInSequence(*ds, 0x0040, 0x0001, "SCANNER1");
    DcmPutStringInSequence(*ds, 0x0008, 0x0060, "OT");
    DcmCloseSequence(*ds);
    DcmPutString(*ds, 0x0040, 0x1001, "RP-7");

    // With sub true the search goes into sequence items; with false it sees only the top level.
    EXPECT_EQ(Get(*ds, 0x0040, 0x0001, true), "SCANNER1");
    EXPECT_EQ(Get(*ds, 0x0040, 0x0001, false), "");
    EXPECT_EQ(Get(*ds, 0x0008, 0x0060, true), "OT");
    // After CloseSeq, puts land at the top level again.
    EXPECT_EQ(Get(*ds, 0x0040, 0x1001, false), "RP-7");
    DcmSequenceOfItems* seq = nullptr;
    ASSERT_TRUE(ds->DataSet().findAndGetSequence(DCM_ScheduledProcedureStepSequence, seq).good());
    // Both puts landed in a single item.
    EXPECT_EQ(seq->card(), 1u);
}

TEST(Binding, RemoveTakesTheElementOutAndHandsItBack) {
    auto ds = TDcmDataSet::Create(-1);
    DcmPutString(*ds, 0x0033, 0x0034, "host");
    auto key = TDcmTagKey::Create(0x0033, 0x0034);
    // Remove hands the element back to the caller. A second Remove finds nothing and returns
    // nullptr.
    auto removed = ds->Remove(*key);
    ASSERT_NE(removed, nullptr);
    OFString value;
    removed->Element()->getOFString(value, 0);
    EXPECT_EQ(value, "host");
    EXPECT_EQ(ds->Remove(*key), nullptr);
    EXPECT_EQ(Get(*ds, 0x0033, 0x0034), "");
}

TEST(Binding, Uint16AndByteArrays) {
    auto ds = TDcmDataSet::Create(-1);
    // 3508 must come back as a Uint16, and the six bytes must come back unchanged.
    DcmPutUint16(*ds, 0x0028, 0x0010, 3508);
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    DcmPutUint8Array(*ds, 0x7FE0, 0x0010, bytes, sizeof bytes);
    Uint16 rows = 0;
    ASSERT_TRUE(ds->DataSet().findAndGetUint16(DCM_Rows, rows).good());
    EXPECT_EQ(rows, 3508);
    const Uint8* px = nullptr;
    unsigned long n = 0;
    ASSERT_TRUE(ds->DataSet().findAndGetUint8Array(DCM_PixelData, px, &n).good());
    ASSERT_EQ(n, sizeof bytes);
    EXPECT_EQ(std::vector<uint8_t>(px, px + n), std::vector<uint8_t>(bytes, bytes + n));
}

TEST(Binding, ConditionOutlivesItsProducer) {
    TOFCondition cond;
    {
        TDcmFileFormat file;
        // The condition is copied out before the file object is destroyed, yet its code and text
        // remain readable.
        cond = file.LoadFile("/nonexistent/folder/file.dcm", -1, 0, 4096, 0);
    }
    EXPECT_TRUE(cond.Bad());
    EXPECT_FALSE(cond.Good());
    EXPECT_NE(cond.Code(), 0);
    EXPECT_NE(std::string(cond.Text()), "");
    // A default condition is Good with code 0.
    EXPECT_TRUE(TOFCondition().Good());
    EXPECT_EQ(TOFCondition().Code(), 0);
}

TEST(Binding, DataSetTakenFromFileOutlivesFileAndFile) {
    tbtest::TempDir dir;
    const std::string path = dir.File("round.dcm");
    auto ds = TDcmDataSet::Create(0);
    // A data set made with Create(0) has no original transfer syntax yet, so it reports -1.
    EXPECT_EQ(ds->GetOriginalXfer()->GetXfer(), -1);
    DcmPutString(*ds, 0x0010, 0x0010, "Doe^Jane");
    // Get returns only the first 1024 of these 5000 characters.
    DcmPutString(*ds, 0x0033, 0x0033, std::string(5000, 'Z')); // above the read limit
    // An empty element must survive saving and loading as a present element of length zero.
    DcmPutString(*ds, 0x0008, 0x0060, "");
    {
        auto file = TDcmFileFormat::Create(ds.get());
        ASSERT_TRUE(file->SaveFile(path.c_str(), 0, 0, 3, 0, 0, 0, false).Good());
    }
    // The caller's data set is untouched by the file format's copy.
    EXPECT_EQ(Get(*ds, 0x0010, 0x0010), "Doe^Jane");

    std::unique_ptr<TDcmDataSet> loaded;
    {
        TDcmFileFormat file;
        ASSERT_TRUE(file.LoadFile(path.c_str(), -1, 0, 4096, 0).Good());
        // GetDataSet hands the data set out of the file object. It then outlives both that object
        // and the file on disk, which is removed next.
        loaded = file.GetDataSet();
    }
    std::filesystem::remove(path);
    // The loaded set records the syntax it was read in, Implicit VR Little Endian, with the UID
    // "1.2.840.10008.1.2".
    EXPECT_EQ(loaded->GetOriginalXfer()->GetXfer(), kXferLittleEndianImplicit);
    EXPECT_STREQ(loaded->GetOriginalXfer()->GetXferID(), "1.2.840.10008.1.2");
    EXPECT_EQ(Get(*loaded, 0x0010, 0x0010), "Doe^Jane");
    EXPECT_EQ(Get(*loaded, 0x0033, 0x0033), std::string(1024, 'Z'));
    DcmElement* e = nullptr;
    ASSERT_TRUE(loaded->DataSet().findAndGetElement(DCM_Modality, e).good());
    EXPECT_EQ(e->getLength(), 0u);
}

TEST(Binding, CodecRegistrationIsIdempotent) {
    // Cleanup without any registration, done twice, must leave nothing registered. Registering
    // twice and cleaning up once must leave nothing either, so registrations are not counted.
    TDcmRLEEncoderRegistration::Cleanup();
    TDcmRLEEncoderRegistration::Cleanup();
    EXPECT_FALSE(TDcmRLEEncoderRegistration::IsRegistered());
    TDcmRLEEncoderRegistration::RegisterCodecs(false, false, 0, true, false);
    TDcmRLEEncoderRegistration::RegisterCodecs(false, false, 0, true, false);
    EXPECT_TRUE(TDcmRLEEncoderRegistration::IsRegistered());
    TDcmRLEEncoderRegistration::Cleanup();
    EXPECT_FALSE(TDcmRLEEncoderRegistration::IsRegistered());
}

TEST(Binding, CodecRegisterAndCleanupFromTwoThreads) {
    // One thread keeps registering both codecs while this one cleans them up 2000 times. Neither
    // may crash or leave a registration behind.
    std::atomic<bool> stop{false};
    auto registering = std::thread([&] {
        while (!stop) {
            TDcmRLEEncoderRegistration::RegisterCodecs(false, false, 0, true, false);
            TDJEncoderRegistration::RegisterCodecs(ECC_lossyYCbCr, EUC_default, false, false, 0, 0,
                                                   0, true, ESS_444, false, false, 0, 0, 0.0, 0.0,
                                                   0, 0, 0, 0, true, false);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        TDJEncoderRegistration::Cleanup();
        TDcmRLEEncoderRegistration::Cleanup();
    }
    stop = true;
    registering.join();
    // The final cleanups run after the join, so no late registration survives the checks.
    TDJEncoderRegistration::Cleanup();
    TDcmRLEEncoderRegistration::Cleanup();
    EXPECT_FALSE(TDJEncoderRegistration::IsRegistered());
    EXPECT_FALSE(TDcmRLEEncoderRegistration::IsRegistered());
}

TEST(Binding, NameComponentsHaveNoLengthLimit) {
    const std::string family(100, 'F');
    const std::string given(80, 'G');
    std::string last, first;
    // Group 0 gives the first, alphabetic group of a 100-character family name and an 80-character
    // given name, with no cut.
    ASSERT_TRUE(GetNameComponentsFromString(family + "^" + given + "=Ideo^Graph", &last, &first,
                                            nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(last, family);
    EXPECT_EQ(first, given);
    // Group 1 gives the components after the first "=".
    ASSERT_TRUE(GetNameComponentsFromString(family + "^" + given + "=Ideo^Graph", &last, &first,
                                            nullptr, nullptr, nullptr, 1));
    EXPECT_EQ(last, "Ideo");
    EXPECT_EQ(first, "Graph");
    // "A^B" has only one group, so asking for group 5 returns false.
    EXPECT_FALSE(GetNameComponentsFromString("A^B", &last, &first, nullptr, nullptr, nullptr, 5));
}

} // namespace
