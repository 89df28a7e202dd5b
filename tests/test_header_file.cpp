// The header file: written once per store job, read back once per page.
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeader.h"
#include "dicom/SupportFunctionsHeaderFile.h"
#include "dicom/SupportFunctionsPage.h"
#include "tests/support/DataSetContents.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <gtest/gtest.h>

#include <optional>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// One captured message, as text and caption.
struct Message {
    std::string text, caption;
};

// Records every message instead of showing a box.
class HeaderFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hook_.emplace(SetHeaderFileMessageHook,
                      [this](const QString& text, const QString& caption) {
                          messages_.push_back({text.toStdString(), caption.toStdString()});
                      });
        // name_ is the base name; the header itself goes to name_ + ".hdr", as the tests check.
        name_ = dir_.File("tallowbrook.dcm");
    }
    void TearDown() override { hook_.reset(); }

    // Builds a header from a patient name alone, with an ID derived from it, so headers made from
    // different names can be told apart by their patient rows.
    static std::unique_ptr<TDcmDataSet> Header(const std::string& patient,
                                               const std::string& sourceFile = {}) {
        TSendParameters sp;
        sp.DataSetParameters.PatientName_0010_0010 = patient;
        sp.DataSetParameters.PatientID_0010_0020 = patient + "-ID";
        sp.SourceFile = sourceFile;
        return PrepareHeader(sp);
    }

    // v starts empty and the call's result is ignored, so tests that must tell a missing element
    // from an empty one use tagExists instead.
    static std::string Value(const TDcmDataSet& ds, int group, int element) {
        std::string v;
        DcmFindAndGetString(ds, group, element, false, v);
        return v;
    }

    // Requires exactly one message, with caption Warning and a text that starts with prefix and
    // continues with a reason. Clearing afterwards lets the next step of a test start from a count
    // of zero.
    void ExpectOneMessage(const std::string& prefix) {
        ASSERT_EQ(messages_.size(), 1u);
        const Message& m = messages_.front();
        EXPECT_EQ(m.caption, "Warning");
        // rfind with position 0 only tries a match at the start, so a result of 0 means the text
        // begins with prefix.
        ASSERT_EQ(m.text.rfind(prefix, 0), 0u) << m.text;
        EXPECT_GT(m.text.size(), prefix.size()) << "no reason given";
        messages_.clear();
    }

    tbtest::TempDir dir_;
    std::string name_;
    std::vector<Message> messages_;
    std::optional<tbtest::ScopedHook<THeaderFileMessage>> hook_;
};

// A Base64 text of some 200 characters, as an imported file's long path
// gives it; odd length, so it is padded on disk.
const std::string kLongSource =
    "L2hvbWUvc2Nhbm5pbmcvYXJjaGl2ZS8yMDI0LzAzL3JlZmVycmFsIGxldHRlcnMvRG9lIEphbmUv"
    "aW1wb3J0ZWQgc2NhbnMvZm9sbG93LXVwIG5vdGUgYW5kIGRpc2NoYXJnZSBzdW1tYXJ5IHBhZ2Vz"
    "LWZpbmFsLXNpZ25lZC12ZXJzaW9uLTMucGRmXw";

TEST_F(HeaderFileTest, RoundTripKeepsEveryElementAndThePrivateText) {
    auto header = Header("Doe^Jane", kLongSource);
    ASSERT_TRUE(header);
    // Destination elements as the store job writes them, odd and even lengths.
    const std::pair<int, std::string> destination[] = {
        {0x0034, "archive.hospital.example"},
        {0x0035, "11112"},
        {0x0036, "ARCHIVE_AE"},
        {0x0037, "TALLOWBROOK"},
        {0x0038, "30"},
    };
    for (const auto& [element, value] : destination)
        DcmPutString(*header, 0x0033, element, value);
    // A snapshot taken before writing proves the writer left the caller's header alone, and is the
    // value the read-back header must equal.
    const auto before = tbtest::ElementValues(*header);

    ASSERT_TRUE(WriteHeaderFile(*header, name_));
    EXPECT_TRUE(fs::exists(name_ + ".hdr"));
    EXPECT_EQ(tbtest::ElementValues(*header), before) << "the writer changed the caller's header";

    auto back = ReadHeaderFile(name_);
    ASSERT_TRUE(back);
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(tbtest::ElementValues(*back), before);
    EXPECT_EQ(Value(*back, 0x0033, 0x0033), kLongSource);
    for (const auto& [element, value] : destination)
        EXPECT_EQ(Value(*back, 0x0033, element), value) << std::hex << element;
    // The file is expected in implicit VR little endian.
    EXPECT_EQ(back->GetOriginalXfer()->GetXfer(), kXferLittleEndianImplicit);
    // Empty patient values come back as present, empty elements.
    EXPECT_TRUE(back->DataSet().tagExists(DCM_StudyDescription));
    EXPECT_EQ(Value(*back, 0x0008, 0x1030), "");
}

TEST_F(HeaderFileTest, NameWithoutFolderLandsInTheCurrentFolder) {
    auto header = Header("Doe^Jane");
    ASSERT_TRUE(header);
    const fs::path old = fs::current_path();
    // The working folder is switched so that the bare kHeaderFileName lands in the temporary
    // folder. Results are only captured here and checked after the old folder is restored, so a
    // failing assertion cannot leave the process in the temporary folder.
    fs::current_path(dir_.Path());
    const bool written = WriteHeaderFile(*header, kHeaderFileName);
    const bool there = fs::exists("tallowbrook.dcm.hdr");
    auto back = ReadHeaderFile(kHeaderFileName);
    fs::current_path(old);
    EXPECT_TRUE(written);
    EXPECT_TRUE(there);
    ASSERT_TRUE(back);
    EXPECT_EQ(Value(*back, 0x0010, 0x0010), "Doe^Jane");
}

TEST_F(HeaderFileTest, TwoReadsAreIndependentAndOutliveTheFile) {
    // Longer than the 4096 bytes read up front: it must still be there once
    // the file is gone.
    const std::string longSource(6001, 'A');
    auto header = Header("Doe^Jane", longSource);
    ASSERT_TRUE(header);
    ASSERT_TRUE(WriteHeaderFile(*header, name_));
    auto one = ReadHeaderFile(name_);
    auto two = ReadHeaderFile(name_);
    ASSERT_TRUE(one && two);
    // With the file gone, both data sets must already hold all their data in memory.
    fs::remove(name_ + ".hdr");

    QImage page(5, 3, QImage::Format_RGB32);
    page.fill(Qt::red);
    std::string error;
    // CreateSCFile adds pixel data to one, and one's patient name is changed. two must see neither
    // change, which shows the two reads share nothing.
    ASSERT_TRUE(CreateSCFile(0, *one, page, error)) << error;
    DcmPutString(*one, 0x0010, 0x0010, "Changed^Name");

    EXPECT_TRUE(one->DataSet().tagExists(DCM_PixelData));
    EXPECT_FALSE(two->DataSet().tagExists(DCM_PixelData));
    EXPECT_FALSE(two->DataSet().tagExists(DCM_SOPInstanceUID));
    EXPECT_EQ(Value(*two, 0x0010, 0x0010), "Doe^Jane");
    for (const auto* ds : {one.get(), two.get()}) {
        OFString full;
        ASSERT_TRUE(ds->DataSet().findAndGetOFString(DcmTagKey(0x0033, 0x0033), full).good());
        EXPECT_EQ(std::string(full.c_str()), longSource);
    }
}

TEST_F(HeaderFileTest, FolderThatDoesNotExist) {
    auto header = Header("Doe^Jane");
    ASSERT_TRUE(header);
    const std::string name = dir_.File("no/such/folder/tallowbrook.dcm");
    EXPECT_FALSE(WriteHeaderFile(*header, name));
    // A write that fails and the read that follows each give their own message.
    ExpectOneMessage("Error storing spool file :");
    EXPECT_EQ(ReadHeaderFile(name), nullptr);
    ExpectOneMessage("Error retrieving spool file :");
}

TEST_F(HeaderFileTest, UnwritableFolder) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder";
    // An earlier job's header is there and cannot be removed either.
    auto first = Header("First^Patient");
    auto second = Header("Second^Patient");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(WriteHeaderFile(*first, name_));
    // Read and execute only: the folder can be listed and read, but no file can be created,
    // replaced or removed in it.
    fs::permissions(dir_.Path(), fs::perms::owner_read | fs::perms::owner_exec);
    const bool written = WriteHeaderFile(*second, name_);
    auto back = ReadHeaderFile(name_);
    // Permissions are restored before any expectation, so the temporary folder can be cleaned up
    // even when a check fails.
    fs::permissions(dir_.Path(), fs::perms::owner_all);
    EXPECT_FALSE(written);
    // The read must fail even though the first job's header may still be on disk, so that the
    // second job's pages never get the first patient.
    EXPECT_EQ(back, nullptr) << "read " << Value(*back, 0x0010, 0x0010);
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_EQ(messages_[0].text.rfind("Error storing spool file :", 0), 0u) << messages_[0].text;
    EXPECT_EQ(messages_[1].text.rfind("Error retrieving spool file :", 0), 0u) << messages_[1].text;
}

// The earlier job's header must never be read for the pages of a job whose
// header could not be written.
TEST_F(HeaderFileTest, FailedWriteLeavesNoEarlierHeaderBehind) {
    auto first = Header("First^Patient");
    auto second = Header("Second^Patient");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(WriteHeaderFile(*first, name_));

    // A file size limit makes the next save fail part-way (EFBIG instead of
    // the signal).
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tiny = old;
    // A 200-byte limit makes the save stop part-way through.
    tiny.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool written = WriteHeaderFile(*second, name_);
    // The limit and the handler are restored right after the write, so later file work in the
    // process is not cut short.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    ExpectOneMessage("Error storing spool file :");
    auto back = ReadHeaderFile(name_);
    // Neither the partial file nor the first job's header may be read back.
    EXPECT_EQ(back, nullptr) << "read " << Value(*back, 0x0010, 0x0010);
}

TEST_F(HeaderFileTest, HeaderPathTakenByAFolder) {
    auto first = Header("First^Patient");
    ASSERT_TRUE(first);
    // A non-empty folder at the .hdr path can neither be opened as a file nor be removed by a
    // plain remove.
    fs::create_directories(name_ + ".hdr/inside");
    EXPECT_FALSE(WriteHeaderFile(*first, name_));
    ExpectOneMessage("Error storing spool file :");
    EXPECT_EQ(ReadHeaderFile(name_), nullptr);
    ExpectOneMessage("Error retrieving spool file :");
}

TEST_F(HeaderFileTest, MissingFile) {
    EXPECT_EQ(ReadHeaderFile(name_), nullptr);
    ExpectOneMessage("Error retrieving spool file :");
}

TEST_F(HeaderFileTest, NonDicomFiles) {
    const std::string path = name_ + ".hdr";
    const std::pair<const char*, std::string> contents[] = {
        {"text", "hello, this is not a DICOM file\n"},
        {"empty", ""},
        // DCMTK reads zeros as a data set of (0000,0000) elements.
        {"zeros", std::string(512, '\0')},
    };
    for (const auto& [label, bytes] : contents) {
        SCOPED_TRACE(label);
        // Each content overwrites the same .hdr path, so every read sees only that content.
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_EQ(ReadHeaderFile(name_), nullptr);
        ExpectOneMessage("Error retrieving spool file :");
    }
}

// A header nested some thousand levels deep would overflow the stack inside
// DCMTK's recursive reader; it is refused before DCMTK reads it. Nesting of
// a real header's depth still reads.
TEST_F(HeaderFileTest, DeepNestingIsRefusedBeforeParsing) {
    // Builds one group 0020 UI element in little endian: the group, the element's low and then
    // high byte, then "UI" and a two-byte length for explicit VR, or a four-byte length for
    // implicit VR. Only one length byte is set, so values must stay under 256 bytes.
    auto uid = [](bool explicitVR, uint16_t element, const std::string& value) {
        std::string out;
        out += '\x20';
        out += '\x00';
        out += char(element & 0xFF);
        out += char(element >> 8);
        if (explicitVR) {
            out += "UI";
            out += char(value.size());
            out += '\0';
        } else {
            out += char(value.size());
            out += std::string(3, '\0');
        }
        return out + value;
    };
    // Preamble, "DICM" and a meta header naming Explicit VR Little Endian.
    const std::string explicitUid("1.2.840.10008.1.2.1\0", 20);
    std::string meta = std::string(128, '\0') + "DICM";
    // The group length value 0x1c is 28: the 8 bytes of tag, VR and length of the next element
    // plus its 20-byte UID.
    meta += std::string("\x02\x00\x00\x00UL\x04\x00\x1c\x00\x00\x00", 12);
    meta += std::string("\x02\x00\x10\x00UI\x14\x00", 8) + explicitUid;

    // Implicit files carry no meta header; explicit files start with the meta header built above.
    for (const bool explicitVR : {false, true}) {
        for (const int depth : {3, 20000}) {
            SCOPED_TRACE((explicitVR ? "explicit, depth " : "implicit, depth ") +
                         std::to_string(depth));
            // Two UID elements come before the nesting, as in a header with study and series UIDs.
            const std::string prefix =
                uid(explicitVR, 0x000D, "1.2.3.4.5.6\0") + uid(explicitVR, 0x000E, "1.2.3.4.5.7\0");
            std::ofstream(name_ + ".hdr", std::ios::binary)
                << (explicitVR ? meta : std::string())
                << tbtest::NestedSequenceBytes(depth, explicitVR, prefix);
            auto back = ReadHeaderFile(name_);
            // The shallow file must read fully, with its patient name and without any message.
            if (depth == 3) {
                ASSERT_TRUE(back);
                EXPECT_EQ(Value(*back, 0x0010, 0x0010), "Deep^Nest");
                EXPECT_TRUE(messages_.empty());
            } else {
                EXPECT_EQ(back, nullptr);
                ASSERT_EQ(messages_.size(), 1u);
                // The refusal must name the limit of 32 levels; the messages are cleared so the
                // next round starts from a count of zero.
                EXPECT_NE(messages_.front().text.find("nests sequences deeper than 32"),
                          std::string::npos)
                    << messages_.front().text;
                messages_.clear();
            }
        }
    }
}

} // namespace
