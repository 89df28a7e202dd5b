// Proves the shared test peers behave as later tests rely on. The client side
// is DCMTK itself (command-line tools or ASC_/DIMSE_ calls), never the
// program's own classes.
#include "tests/support/Peers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tbtest::TestPeer;
using tbtest::TestPeerConfig;

namespace {

using Clock = std::chrono::steady_clock;

// Fixed UIDs for the instance, study and series of the sample image, so a test can match what a
// peer recorded against what was sent.
const char* const kSopInstance = "2.25.229372094416437129301118624021312334001";
const char* const kStudy = "2.25.229372094416437129301118624021312334002";
const char* const kSeries = "2.25.229372094416437129301118624021312334003";

// Builds dump text in dump2dcm's form, one element per line as tag, VR and value, for a tiny
// image. Two rows by 2 columns at 8 bits allocated need 2 × 2 × 1 = 4 bytes, which the pixel data
// line supplies. Only the SOP instance UID varies, so callers can make several distinct instances.
std::string SecondaryCaptureDump(const std::string& sopInstance = kSopInstance) {
    return "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
           "(0008,0018) UI [" +
           sopInstance +
           "]\n"
           "(0008,0020) DA [20240102]\n"
           "(0008,0030) TM [101500]\n"
           "(0008,0050) SH [ACC001]\n"
           "(0008,0060) CS [OT]\n"
           "(0008,0064) CS [WSD]\n"
           "(0010,0010) PN [Doe^Jane]\n"
           "(0010,0020) LO [PID001]\n"
           "(0010,0030) DA [19700101]\n"
           "(0010,0040) CS [F]\n"
           "(0020,000d) UI [" +
           std::string(kStudy) +
           "]\n"
           "(0020,000e) UI [" +
           std::string(kSeries) +
           "]\n"
           "(0020,0010) SH [1]\n"
           "(0020,0011) IS [1]\n"
           "(0020,0013) IS [1]\n"
           "(0028,0002) US 1\n"
           "(0028,0004) CS [MONOCHROME2]\n"
           "(0028,0010) US 2\n"
           "(0028,0011) US 2\n"
           "(0028,0100) US 8\n"
           "(0028,0101) US 8\n"
           "(0028,0102) US 7\n"
           "(0028,0103) US 0\n"
           "(7fe0,0010) OB 00\\01\\02\\03\n";
}

// A worklist entry complete enough for wlmscpfs's default file rejection.
const char* const kWorklistDump = R"((0008,0005) CS [ISO_IR 100]
(0008,0050) SH [ACC777]
(0010,0010) PN [Mueller^Hans]
(0010,0020) LO [PID777]
(0010,0030) DA [19600203]
(0010,0040) CS [M]
(0010,2000) LO
(0010,2110) LO
(0020,000d) UI [2.25.77701]
(0032,1032) PN [Smith]
(0032,1060) LO [Hand X-ray]
(0040,0100) SQ
(fffe,e000) -
(0008,0060) CS [OT]
(0032,1070) LO
(0040,0001) AE [CAPTURE1]
(0040,0002) DA [20240102]
(0040,0003) TM [080000]
(0040,0006) PN [Jones]
(0040,0007) LO [Photo]
(0040,0009) SH [SPS777]
(0040,0010) SH [STATION1]
(0040,0011) SH [ROOM1]
(0040,0012) LO
(0040,0400) LT
(fffe,e00d) -
(fffe,e0dd) -
(0040,1001) SH [RP777]
(0040,1003) SH [LOW]
)";

// Returns all values of the element joined by backslashes, for example OT\XC for two values. The
// status is ignored, so a missing element and an empty one both give an empty string; tests use
// tagExists where the difference matters.
std::string Str(DcmItem& item, const DcmTagKey& key) {
    OFString value;
    item.findAndGetOFStringArray(key, value);
    return value.c_str();
}

// A load failure is recorded as a non-fatal failure naming the path. The object is returned
// anyway, so the caller keeps running on an empty file object.
std::unique_ptr<DcmFileFormat> Load(const std::string& path) {
    auto file = std::make_unique<DcmFileFormat>();
    EXPECT_TRUE(file->loadFile(path.c_str()).good()) << path;
    return file;
}

// Lists the entries directly in dir whose file names start with prefix; rfind at position 0 tests
// only the start, and an empty prefix matches every entry. Sorting makes the order independent of
// the directory's own order.
std::vector<std::string> Files(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0) {
            out.push_back(e.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ------------------------------------------------------- DCMTK client side

struct Proposal {
    // The presentation context ID proposed for this entry. DICOM requires odd IDs, hence 1, 3, 5
    // and so on.
    int id;
    std::string abstractSyntax;
    std::vector<std::string> transferSyntaxes;
};

// The two uncompressed little-endian transfer syntaxes, with explicit proposed before implicit.
const std::vector<std::string> kPlain = {UID_LittleEndianExplicitTransferSyntax,
                                         UID_LittleEndianImplicitTransferSyntax};

// A minimal DCMTK requester built directly on ASC_ and DIMSE_ calls. It owns the network, the
// association parameters and the association. Once an association exists it owns the parameters,
// so params_ is freed on its own only when no association was created. Messages get IDs 1, 2, 3
// and so on, in call order.
class Scu {
  public:
    // An association still open is aborted and destroyed, which also frees its parameters;
    // otherwise parameters left by a failed request are freed alone. The network goes last because
    // the association was made on it.
    ~Scu() {
        if (assoc_ != nullptr) {
            ASC_abortAssociation(assoc_);
            ASC_destroyAssociation(&assoc_);
        } else if (params_ != nullptr) {
            ASC_destroyAssociationParameters(&params_);
        }
        if (net_ != nullptr) {
            ASC_dropNetwork(&net_);
        }
    }

    OFCondition Connect(int port, const std::vector<Proposal>& proposals,
                        const std::string& called = "TESTPEER", long maxPDU = ASC_DEFAULTMAXPDU,
                        int acseTimeout = 5) {
        OFCondition cond = ASC_initializeNetwork(NET_REQUESTOR, 0, acseTimeout, &net_);
        if (cond.bad()) {
            return cond;
        }
        // maxPDU is the receive limit announced to the peer; one test checks that the peer records
        // 32768.
        ASC_createAssociationParameters(&params_, maxPDU);
        ASC_setAPTitles(params_, "HARNESSSCU", called.c_str(), nullptr);
        std::string address = "127.0.0.1:" + std::to_string(port);
        ASC_setPresentationAddresses(params_, "harness-host", address.c_str());
        for (const auto& p : proposals) {
            // ts holds pointers into the strings of proposals, which stay alive for the whole
            // call.
            std::vector<const char*> ts;
            for (const auto& t : p.transferSyntaxes) {
                ts.push_back(t.c_str());
            }
            ASC_addPresentationContext(params_, static_cast<T_ASC_PresentationContextID>(p.id),
                                       p.abstractSyntax.c_str(), ts.data(),
                                       static_cast<int>(ts.size()));
        }
        cond = ASC_requestAssociation(net_, params_, &assoc_);
        if (cond.bad() && assoc_ != nullptr) {
            ASC_destroyAssociation(&assoc_); // also frees params_
            params_ = nullptr;
        }
        return cond;
    }

    // Reads the accepted count from params_, so it is meaningful only while the association is
    // held; after Release, params_ is null.
    int AcceptedContexts() const { return ASC_countAcceptedPresentationContexts(params_); }

    // Looks up the context the peer accepted for that abstract syntax; DCMTK returns 0 when there
    // is none.
    T_ASC_PresentationContextID ContextFor(const char* abstractSyntax) {
        return ASC_findAcceptedPresentationContextID(assoc_, abstractSyntax);
    }

    // Sends a C-ECHO in non-blocking mode, so timeout seconds bound the wait for the response. The
    // status detail data set is not needed and is deleted.
    OFCondition Echo(DIC_US* status, int timeout = 5) {
        DcmDataset* detail = nullptr;
        OFCondition cond =
            DIMSE_echoUser(assoc_, ++messageId_, DIMSE_NONBLOCKING, timeout, status, &detail);
        delete detail;
        return cond;
    }

    // Sends a C-STORE of a secondary capture object on the context accepted for that SOP class.
    // rsp is zeroed first so status has a defined value even when no response arrives, and status
    // is copied out whatever cond says.
    OFCondition Store(DcmDataset& dataset, const char* sopInstance, DIC_US* status,
                      int timeout = 5) {
        T_DIMSE_C_StoreRQ req;
        std::memset(&req, 0, sizeof req);
        req.MessageID = ++messageId_;
        OFStandard::strlcpy(req.AffectedSOPClassUID, UID_SecondaryCaptureImageStorage,
                            sizeof req.AffectedSOPClassUID);
        OFStandard::strlcpy(req.AffectedSOPInstanceUID, sopInstance,
                            sizeof req.AffectedSOPInstanceUID);
        req.DataSetType = DIMSE_DATASET_PRESENT;
        req.Priority = DIMSE_PRIORITY_MEDIUM;
        T_DIMSE_C_StoreRSP rsp;
        std::memset(&rsp, 0, sizeof rsp);
        DcmDataset* detail = nullptr;
        OFCondition cond =
            DIMSE_storeUser(assoc_, ContextFor(UID_SecondaryCaptureImageStorage), &req, nullptr,
                            &dataset, nullptr, nullptr, DIMSE_NONBLOCKING, timeout, &rsp, &detail);
        delete detail;
        *status = rsp.DimseStatus;
        return cond;
    }

    // responses holds copies of the pending identifiers in arrival order. messageId lets a test
    // match the peer's record or send a later cancel for this request.
    struct FindResult {
        OFCondition cond;
        DIC_US finalStatus = 0;
        std::vector<std::unique_ptr<DcmDataset>> responses;
        DIC_US messageId = 0;
    };

    // Sends a C-FIND; with cancelAfter > 0 sends C-CANCEL after that many
    // pending responses.
    FindResult Find(const char* model, DcmDataset& identifier, int cancelAfter = 0,
                    int timeout = 5) {
        // DIMSE_findUser takes a plain function pointer with a void* argument, so the lambda
        // cannot capture; this struct carries the state it needs through that pointer.
        struct Progress {
            Scu* self;
            FindResult* result;
            int cancelAfter;
            T_ASC_PresentationContextID pcid;
        };
        FindResult result;
        T_DIMSE_C_FindRQ req;
        std::memset(&req, 0, sizeof req);
        req.MessageID = ++messageId_;
        result.messageId = req.MessageID;
        OFStandard::strlcpy(req.AffectedSOPClassUID, model, sizeof req.AffectedSOPClassUID);
        req.DataSetType = DIMSE_DATASET_PRESENT;
        req.Priority = DIMSE_PRIORITY_MEDIUM;
        T_DIMSE_C_FindRSP rsp;
        std::memset(&rsp, 0, sizeof rsp);
        DcmDataset* detail = nullptr;
        // The context ID is looked up once and used both for the request and for any cancel sent
        // from the callback.
        Progress progress{this, &result, cancelAfter, ContextFor(model)};
        int count = 0;
        result.cond = DIMSE_findUser(
            assoc_, progress.pcid, &req, &identifier, count,
            [](void* data, T_DIMSE_C_FindRQ* request, int responseCount, T_DIMSE_C_FindRSP*,
               DcmDataset* ids) {
                // The identifier is copied so the result keeps it after DIMSE_findUser returns.
                auto* p = static_cast<Progress*>(data);
                p->result->responses.push_back(std::make_unique<DcmDataset>(*ids));
                // The cancel is sent once, when the count of pending responses equals cancelAfter.
                // With cancelAfter 1 it goes out right after the first response, and the call then
                // still waits for the final response.
                if (p->cancelAfter > 0 && responseCount == p->cancelAfter) {
                    DIMSE_sendCancelRequest(p->self->assoc_, p->pcid, request->MessageID);
                }
            },
            &progress, DIMSE_NONBLOCKING, timeout, &rsp, &detail);
        delete detail;
        result.finalStatus = rsp.DimseStatus;
        return result;
    }

    // Sends a C-CANCEL outside Find, for a request whose call has already returned without a final
    // response.
    OFCondition SendCancel(const char* model, DIC_US messageId) {
        return DIMSE_sendCancelRequest(assoc_, ContextFor(model), messageId);
    }

    // Releases and then destroys the association, which also frees the parameters, so params_ is
    // cleared. assoc_ is null afterwards, so the destructor only drops the network.
    OFCondition Release() {
        OFCondition cond = ASC_releaseAssociation(assoc_);
        ASC_destroyAssociation(&assoc_);
        params_ = nullptr;
        return cond;
    }

    // Public so tests can call ASC_ functions such as acknowledge, abort or dataWaiting on it
    // directly.
    T_ASC_Association* assoc_ = nullptr;

  private:
    T_ASC_Network* net_ = nullptr;
    T_ASC_Parameters* params_ = nullptr;
    DIC_US messageId_ = 0;
};

const std::vector<Proposal> kEchoOnly = {{1, UID_VerificationSOPClass, kPlain}};
// Proposes verification on context 1 and secondary capture storage on context 3.
const std::vector<Proposal> kStoreAndEcho = {{1, UID_VerificationSOPClass, kPlain},
                                             {3, UID_SecondaryCaptureImageStorage, kPlain}};

// findscu as HARNESS with short time-outs, each response written as a file
// into `outFolder`; `model` is findscu's information model option.
tbtest::ProgramResult FindScu(const std::string& model, const std::string& calledAET,
                              const std::string& outFolder, int port,
                              const std::vector<std::string>& keys) {
    // The three option pairs give 5 s connection, ACSE and DIMSE time-outs. Each key becomes its
    // own -k pair, in order, and host and port go last as findscu expects them.
    std::vector<std::string> argv = {"findscu", model, "-to", "5", "-ta", "5", "-td", "5"};
    argv.insert(argv.end(), {"-aet", "HARNESS", "-aec", calledAET, "-X", "-od", outFolder});
    for (const std::string& key : keys)
        argv.insert(argv.end(), {"-k", key});
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port)});
    return tbtest::RunProgram(argv);
}

// A parse failure shows up as a non-fatal failure and a null result.
std::unique_ptr<DcmDataset> ScDataset(const std::string& uid = kSopInstance) {
    auto ds = tbtest::ParseDump(SecondaryCaptureDump(uid));
    EXPECT_NE(ds, nullptr);
    return ds;
}

} // namespace

// ================================================================ helpers

TEST(HarnessUtilities, TempDirExistsUntilDestroyed) {
    // The path is kept outside the scope so its removal can be checked once the TempDir is
    // destroyed.
    std::string path;
    {
        tbtest::TempDir dir;
        path = dir.Path();
        ASSERT_FALSE(path.empty());
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(dir.File("a.txt"), path + "/a.txt");
        // A file and a subdirectory with its own file let the later check show that removal covers
        // nested content.
        std::ofstream(dir.File("a.txt")) << "x";
        fs::create_directory(dir.File("sub"));
        std::ofstream(dir.File("sub/b.txt")) << "y";
        tbtest::TempDir other;
        // Two live TempDirs must not share a path.
        EXPECT_NE(other.Path(), path);
    }
    EXPECT_FALSE(fs::exists(path));
}

// Runs three rounds; each port must be bindable straight away, so the helper must not keep it
// open.
TEST(HarnessUtilities, FreeLoopbackPortCanBeBound) {
    for (int i = 0; i < 3; ++i) {
        int port = tbtest::FreeLoopbackPort();
        ASSERT_GT(port, 0);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
        close(fd);
    }
}

// The angle form marks depth with leading > signs and starts a further item with a bare
// (fffe,e000) line. The delimited form uses item, item delimitation and sequence delimitation tags
// instead. Both texts also cover a trailing # comment, an element with no value, an unbracketed
// value and a backslash between two values.
TEST(HarnessUtilities, ParseDumpBuildsFlatAndNestedDataSets) {
    // Both nesting notations must give the same structure.
    const char* const angle = R"(# comment line
(0008,0005) CS [ISO_IR 100]
(0010,0010) PN [Doe^John]          # 8, 1 PatientName
(0010,0020) LO
(0028,0010) US 512
(0008,0061) CS [OT\XC]
(0040,0100) SQ
> (0040,0001) AE [STATION1]
> (0040,0009) SH [SPS1]
> (fffe,e000)
> (0040,0001) AE [STATION2]
> (0040,0008) SQ
>> (0008,0100) SH [CODE1]
(0040,1001) SH [RP1]
)";
    const char* const delimited = R"((0008,0005) CS [ISO_IR 100]
(0010,0010) PN [Doe^John]
(0010,0020) LO
(0028,0010) US 512
(0008,0061) CS [OT\XC]
(0040,0100) SQ
(fffe,e000) -
(0040,0001) AE [STATION1]
(0040,0009) SH [SPS1]
(fffe,e00d) -
(fffe,e000) -
(0040,0001) AE STATION2
(0040,0008) SQ
(fffe,e000) -
(0008,0100) SH [CODE1]
(fffe,e00d) -
(fffe,e0dd) -
(fffe,e00d) -
(fffe,e0dd) -
(0040,1001) SH [RP1]
)";
    for (const char* text : {angle, delimited}) {
        SCOPED_TRACE(text);
        auto ds = tbtest::ParseDump(text);
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(Str(*ds, DCM_SpecificCharacterSet), "ISO_IR 100");
        EXPECT_EQ(Str(*ds, DCM_PatientName), "Doe^John");
        EXPECT_TRUE(ds->tagExists(DCM_PatientID));
        // An element with no value still exists; Str alone could not tell it apart from a missing
        // one.
        EXPECT_EQ(Str(*ds, DCM_PatientID), "");
        Uint16 rows = 0;
        EXPECT_TRUE(ds->findAndGetUint16(DCM_Rows, rows).good());
        EXPECT_EQ(rows, 512);
        EXPECT_EQ(Str(*ds, DCM_ModalitiesInStudy), "OT\\XC");
        EXPECT_EQ(Str(*ds, DCM_RequestedProcedureID), "RP1");
        DcmSequenceOfItems* sps = nullptr;
        ASSERT_TRUE(ds->findAndGetSequence(DCM_ScheduledProcedureStepSequence, sps).good());
        // There are two items: the bare (fffe,e000) in the first form and the second item tag in
        // the other both start a new item.
        ASSERT_EQ(sps->card(), 2u);
        EXPECT_EQ(Str(*sps->getItem(0), DCM_ScheduledStationAETitle), "STATION1");
        EXPECT_EQ(Str(*sps->getItem(0), DCM_ScheduledProcedureStepID), "SPS1");
        EXPECT_EQ(Str(*sps->getItem(1), DCM_ScheduledStationAETitle), "STATION2");
        // The second item does not inherit the first item's elements.
        EXPECT_FALSE(sps->getItem(1)->tagExists(DCM_ScheduledProcedureStepID));
        DcmSequenceOfItems* codes = nullptr;
        ASSERT_TRUE(
            sps->getItem(1)->findAndGetSequence(DCM_ScheduledProtocolCodeSequence, codes).good());
        ASSERT_EQ(codes->card(), 1u);
        EXPECT_EQ(Str(*codes->getItem(0), DCM_CodeValue), "CODE1");
        // Nested items must not leak to the top level.
        EXPECT_FALSE(ds->tagExists(DCM_ScheduledStationAETitle));
        EXPECT_FALSE(ds->tagExists(DCM_CodeValue));
    }
}

// Each line is malformed in one way: an unclosed tag, a missing opening parenthesis, an unclosed
// value bracket, an unknown VR, a nested line with no open sequence, and a non-number for US. Each
// must raise a non-fatal failure mentioning ParseDump and return null.
TEST(HarnessUtilities, ParseDumpRejectsMalformedLines) {
    const char* const bad[] = {"(0010,0010 PN [x]",    "0010,0010 PN [x]",
                               "(0010,0010) PN [x",    "(0010,0010) QQ [x]",
                               "> (0040,0001) AE [X]", "(0028,0010) US [notanumber]"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::unique_ptr<DcmDataset> ds;
        // EXPECT_NONFATAL_FAILURE, unlike its fatal counterpart, may use local variables, so the
        // result is assigned inside it.
        EXPECT_NONFATAL_FAILURE(ds = tbtest::ParseDump(text), "ParseDump");
        EXPECT_EQ(ds, nullptr);
    }
}

// The file must get a meta header whose media storage SOP instance UID comes from the data set,
// and only the result may be left in the directory.
TEST(HarnessUtilities, MakeDicomFileWritesReadableFileWithMetaHeader) {
    tbtest::TempDir dir;
    std::string path = tbtest::MakeDicomFile(dir.Path(), "sc.dcm", SecondaryCaptureDump());
    ASSERT_EQ(path, dir.File("sc.dcm"));
    auto file = Load(path);
    EXPECT_EQ(Str(*file->getDataset(), DCM_PatientName), "Doe^Jane");
    EXPECT_EQ(Str(*static_cast<DcmItem*>(file->getMetaInfo()), DCM_MediaStorageSOPInstanceUID),
              kSopInstance);
    // The temporary dump input must not be left beside the result.
    EXPECT_EQ(Files(dir.Path(), "").size(), 1u);

    // Extra arguments go to dump2dcm, where -F writes the data set without file meta information,
    // so the loaded file's meta header lacks that element.
    std::string noMeta =
        tbtest::MakeDicomFile(dir.Path(), "plain.dcm", SecondaryCaptureDump(), {"-F"});
    ASSERT_FALSE(noMeta.empty());
    auto plain = Load(noMeta);
    EXPECT_FALSE(plain->getMetaInfo()->tagExists(DCM_MediaStorageSOPInstanceUID));

    std::string failed;
    // Unparsable input gives an empty path and a non-fatal failure naming dump2dcm.
    EXPECT_NONFATAL_FAILURE(failed = tbtest::MakeDicomFile(dir.Path(), "x.dcm", "garbage here\n"),
                            "dump2dcm");
    EXPECT_EQ(failed, "");
}

// The result carries the exit code and the combined standard output and error; the third argument
// is a time-out in milliseconds, after which finished is false.
TEST(HarnessUtilities, RunProgramReportsExitCodeOutputAndTimeout) {
    auto ok = tbtest::RunProgram({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(ok.finished);
    EXPECT_EQ(ok.exitCode, 3);
    EXPECT_NE(ok.output.find("out"), std::string::npos);
    EXPECT_NE(ok.output.find("err"), std::string::npos);

    auto start = Clock::now();
    auto slow = tbtest::RunProgram({"sleep", "30"}, "", 200);
    EXPECT_FALSE(slow.finished);
    // The 5 s bound shows the 30 s sleep was cut off rather than waited out.
    EXPECT_LT(Clock::now() - start, 5s);

    auto missing = tbtest::RunProgram({"no-such-program-tbtest"});
    // A program that cannot be started may show up either as unfinished or as a non-zero exit, and
    // both are accepted.
    EXPECT_FALSE(missing.finished && missing.exitCode == 0);
}

// ========================================================== process peers

TEST(HarnessDcmtkPeer, StoreScpReceivesFileFromStorescuAndStops) {
    tbtest::TempDir dir;
    std::string file = tbtest::MakeDicomFile(dir.Path(), "sc.dcm", SecondaryCaptureDump());
    auto peer = tbtest::DcmtkPeer::StartStoreScp("STOREAE");
    ASSERT_NE(peer, nullptr);
    // A fresh peer must report its AE title, a live process ID and no received files.
    EXPECT_EQ(peer->Aet(), "STOREAE");
    EXPECT_GT(peer->Pid(), 0);
    EXPECT_TRUE(peer->Running());
    EXPECT_TRUE(peer->ReceivedFiles().empty());
    // The peer must answer C-ECHO before anything is sent, so the store does not race its
    // start-up.
    EXPECT_TRUE(tbtest::EchoSucceeds(peer->Port(), "STOREAE"));

    // storescu runs as HARNESS with 5 s time-outs and sends the one file to the peer's AE title on
    // loopback.
    auto sent =
        tbtest::RunProgram({"storescu", "-to", "5", "-ta", "5", "-td", "5", "-aet", "HARNESS",
                            "-aec", "STOREAE", "127.0.0.1", std::to_string(peer->Port()), file});
    ASSERT_TRUE(sent.finished);
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    auto received = peer->ReceivedFiles();
    ASSERT_EQ(received.size(), 1u) << peer->Log();
    // Received files must land in the peer's own folder.
    EXPECT_EQ(fs::path(received[0]).parent_path(), fs::path(peer->Folder()));
    auto copy = Load(received[0]);
    EXPECT_EQ(Str(*copy->getDataset(), DCM_SOPInstanceUID), kSopInstance);
    EXPECT_EQ(Str(*copy->getDataset(), DCM_PatientName), "Doe^Jane");

    // The process ID and port are kept because Stop resets them on the peer. Afterwards an echo
    // with a 1 s time-out must fail, and kill with signal 0 must find no process.
    pid_t pid = peer->Pid();
    int port = peer->Port();
    peer->Stop();
    EXPECT_EQ(peer->Pid(), 0);
    EXPECT_FALSE(peer->Running());
    EXPECT_FALSE(tbtest::EchoSucceeds(port, "STOREAE", 1));
    EXPECT_NE(kill(pid, 0), 0); // reaped, not a zombie of ours
    peer->Stop();               // idempotent
}

TEST(HarnessDcmtkPeer, StoreScpPassesExtraArgumentsAndLogsOutput) {
    // -v makes storescp report the association; the log must capture it.
    auto peer = tbtest::DcmtkPeer::StartStoreScp("STORELOG", {"-v"});
    ASSERT_NE(peer, nullptr);
    // The log must also name storescp itself.
    EXPECT_NE(peer->Log().find("storescp"), std::string::npos);
    EXPECT_NE(peer->Log().find("Association Received"), std::string::npos) << peer->Log();
}

// Leaving the scope must stop the process and delete its folder; kill with signal 0 only tests
// whether the process exists.
TEST(HarnessDcmtkPeer, DestructorStopsProcessAndRemovesFolder) {
    pid_t pid = 0;
    std::string folder;
    {
        auto peer = tbtest::DcmtkPeer::StartStoreScp();
        ASSERT_NE(peer, nullptr);
        pid = peer->Pid();
        folder = peer->Folder();
        EXPECT_EQ(kill(pid, 0), 0);
    }
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(fs::exists(folder));
}

TEST(HarnessDcmtkPeer, FailedStartIsReportedWithLogAndLeavesNothingRunning) {
    // storescp exits at once on an unknown option; every retry does too.
    std::unique_ptr<tbtest::DcmtkPeer> peer;
    // The 10 s bound keeps the retries short. The failure message must say the process exited
    // during start-up, and no storescp with that option may be left behind.
    auto start = Clock::now();
    EXPECT_NONFATAL_FAILURE(peer = tbtest::DcmtkPeer::StartStoreScp("BROKEN", {"--no-such-option"}),
                            "exited during start-up");
    EXPECT_EQ(peer, nullptr);
    EXPECT_LT(Clock::now() - start, 10s);
    auto stray = tbtest::RunProgram({"pgrep", "-f", "storescp.*--no-such-option"});
    EXPECT_EQ(stray.exitCode, 1) << stray.output; // 1: no process matched
}

// The peer starts with the file indexed, so a patient-level query for PID001 finds exactly one
// response file and one for NOBODY finds none.
TEST(HarnessDcmtkPeer, QrScpAnswersPatientRootQueryForIndexedFile) {
    tbtest::TempDir dir;
    std::string file = tbtest::MakeDicomFile(dir.Path(), "sc.dcm", SecondaryCaptureDump());
    auto peer = tbtest::DcmtkPeer::StartQrScp("QRAE", {file});
    ASSERT_NE(peer, nullptr);

    struct Case {
        std::string patientId;
        size_t matches;
    };
    for (const Case& c : {Case{"PID001", 1}, Case{"NOBODY", 0}}) {
        SCOPED_TRACE(c.patientId);
        tbtest::TempDir out;
        auto found =
            FindScu("-P", "QRAE", out.Path(), peer->Port(),
                    {"QueryRetrieveLevel=PATIENT", "PatientID=" + c.patientId, "PatientName"});
        ASSERT_TRUE(found.finished);
        EXPECT_EQ(found.exitCode, 0) << found.output << peer->Log();
        // findscu -X names its response files with an rsp prefix.
        auto responses = Files(out.Path(), "rsp");
        ASSERT_EQ(responses.size(), c.matches) << found.output;
        if (c.matches == 1) {
            auto rsp = Load(responses[0]);
            EXPECT_EQ(Str(*rsp->getDataset(), DCM_PatientName), "Doe^Jane");
            EXPECT_EQ(Str(*rsp->getDataset(), DCM_PatientID), "PID001");
        }
    }
}

// The peer writes each worklist dump as a numbered .wl file in a folder named after its AE title,
// beside a lockfile. RequestFiles starts empty and gains one file per query received.
TEST(HarnessDcmtkPeer, WlmScpAnswersWorklistQueryAndKeepsRequests) {
    auto peer = tbtest::DcmtkPeer::StartWlmScp("WLMAE", {kWorklistDump}, {"-csk"});
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(fs::exists(peer->Folder() + "/WLMAE/1.wl"));
    EXPECT_TRUE(fs::exists(peer->Folder() + "/WLMAE/lockfile"));
    EXPECT_TRUE(peer->RequestFiles().empty());

    tbtest::TempDir out;
    auto found = FindScu("-W", "WLMAE", out.Path(), peer->Port(),
                         {"PatientName", "PatientID=PID777", "SpecificCharacterSet",
                          "ScheduledProcedureStepSequence[0].ScheduledStationAETitle",
                          "ScheduledProcedureStepSequence[0].Modality"});
    ASSERT_TRUE(found.finished);
    EXPECT_EQ(found.exitCode, 0) << found.output << peer->Log();
    auto responses = Files(out.Path(), "rsp");
    ASSERT_EQ(responses.size(), 1u) << found.output << peer->Log();
    auto rsp = Load(responses[0]);
    DcmDataset& ds = *rsp->getDataset();
    EXPECT_EQ(Str(ds, DCM_PatientName), "Mueller^Hans");
    EXPECT_EQ(Str(ds, DCM_SpecificCharacterSet), "ISO_IR 100"); // kept by -csk
    DcmItem* sps = nullptr;
    ASSERT_TRUE(ds.findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, sps, 0).good());
    EXPECT_EQ(Str(*sps, DCM_ScheduledStationAETitle), "CAPTURE1");

    // The stored request must contain the patient ID that was asked for.
    auto requests = peer->RequestFiles();
    ASSERT_EQ(requests.size(), 1u) << peer->Log();
    std::ifstream in(requests[0]);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("PID777"), std::string::npos) << text.str();
}

// A second entry differs only in patient ID. The query asks for Mueller* and PID888, so only the
// second entry matches even though both names fit. With -rfp the request file goes to the caller's
// folder, so the peer's own list stays empty.
TEST(HarnessDcmtkPeer, WlmScpHonoursCallersRequestFolderAndSkipsOtherEntries) {
    tbtest::TempDir requests;
    std::string other = kWorklistDump;
    other.replace(other.find("PID777"), 6, "PID888");
    auto peer =
        tbtest::DcmtkPeer::StartWlmScp("WLMAE", {kWorklistDump, other}, {"-rfp", requests.Path()});
    ASSERT_NE(peer, nullptr);
    tbtest::TempDir out;
    // No -aet is given here, so findscu uses its default calling AE title.
    auto found =
        tbtest::RunProgram({"findscu", "-W", "-to", "5", "-ta", "5", "-td", "5", "-aec", "WLMAE",
                            "-X", "-od", out.Path(), "-k", "PatientName=Mueller*", "-k",
                            "PatientID=PID888", "127.0.0.1", std::to_string(peer->Port())});
    ASSERT_TRUE(found.finished);
    EXPECT_EQ(found.exitCode, 0) << found.output;
    auto responses = Files(out.Path(), "rsp");
    ASSERT_EQ(responses.size(), 1u) << found.output << peer->Log();
    EXPECT_EQ(Str(*Load(responses[0])->getDataset(), DCM_PatientID), "PID888");
    EXPECT_TRUE(peer->RequestFiles().empty());
    auto written = Files(requests.Path(), "");
    ASSERT_EQ(written.size(), 1u) << peer->Log();
    std::ifstream in(written[0]);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Mueller*"), std::string::npos) << text.str();
}

// ============================================================== TestPeer

TEST(HarnessTestPeer, RecordsAssociationRequestInDetail) {
    // Six contexts are proposed, and the default peer accepts all but the MOVE one with ID 7,
    // leaving 5. For context 3, offered JPEG, explicit big endian and explicit little endian, it
    // picks explicit little endian. The identity values equal DCMTK's own constants because the
    // requester is DCMTK.
    TestPeer peer;
    ASSERT_GT(peer.Port(), 0);
    const std::vector<Proposal> proposals = {
        {1, UID_VerificationSOPClass, {UID_LittleEndianImplicitTransferSyntax}},
        {3,
         UID_SecondaryCaptureImageStorage,
         {UID_JPEGProcess1TransferSyntax, UID_BigEndianExplicitTransferSyntax,
          UID_LittleEndianExplicitTransferSyntax}},
        {5, UID_FINDPatientRootQueryRetrieveInformationModel, kPlain},
        {7, UID_MOVEPatientRootQueryRetrieveInformationModel, kPlain},
        {9, UID_FINDStudyRootQueryRetrieveInformationModel, kPlain},
        {11, UID_FINDModalityWorklistInformationModel, kPlain},
    };
    {
        Scu scu;
        ASSERT_TRUE(scu.Connect(peer.Port(), proposals, "TESTPEER", 32768).good());
        EXPECT_EQ(scu.AcceptedContexts(), 5);
        T_ASC_PresentationContext pc;
        ASSERT_TRUE(ASC_findAcceptedPresentationContext(scu.assoc_->params, 3, &pc).good());
        EXPECT_STREQ(pc.acceptedTransferSyntax, UID_LittleEndianExplicitTransferSyntax);
        EXPECT_TRUE(scu.Release().good());
    }
    // The record is complete only after the peer has finished the association, hence the wait of
    // up to 5 s.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 1; }, 5000));
    auto records = peer.Associations();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.callingAET, "HARNESSSCU");
    EXPECT_EQ(r.calledAET, "TESTPEER");
    EXPECT_EQ(r.callingPresentationAddress, "127.0.0.1");
    EXPECT_EQ(r.maxPDU, 32768u);
    EXPECT_EQ(r.implementationClassUID, OFFIS_IMPLEMENTATION_CLASS_UID);
    EXPECT_EQ(r.implementationVersionName, OFFIS_DTK_IMPLEMENTATION_VERSION_NAME);
    ASSERT_EQ(r.contexts.size(), proposals.size());
    for (size_t i = 0; i < proposals.size(); ++i) {
        EXPECT_EQ(r.contexts[i].id, proposals[i].id);
        EXPECT_EQ(r.contexts[i].abstractSyntax, proposals[i].abstractSyntax);
        // Contexts must be recorded in the order proposed, each with its transfer syntaxes in
        // proposed order too.
        EXPECT_EQ(r.contexts[i].transferSyntaxes, proposals[i].transferSyntaxes);
    }
    EXPECT_EQ(r.acceptedContextIds, (std::vector<int>{1, 3, 5, 9, 11}));
    EXPECT_TRUE(r.released);
}

TEST(HarnessTestPeer, AssociationOutcomesFollowConfiguration) {
    struct Case {
        const char* name;
        TestPeerConfig::Association association;
        bool refuseSC;
        bool accepted;
        std::vector<int> acceptedIds;
    };
    // Reject makes the request fail with DUL_ASSOCIATIONREJECTED, and AcceptNoContexts accepts
    // none of the two contexts. refuseSecondaryCapture drops only context 3. In every case the
    // record still lists both proposed contexts.
    const Case cases[] = {
        {"accept", TestPeerConfig::Association::Accept, false, true, {1, 3}},
        {"reject", TestPeerConfig::Association::Reject, false, false, {}},
        {"no contexts", TestPeerConfig::Association::AcceptNoContexts, false, true, {}},
        {"refuse SC", TestPeerConfig::Association::Accept, true, true, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeerConfig config;
        config.association = c.association;
        config.refuseSecondaryCapture = c.refuseSC;
        TestPeer peer(config);
        {
            Scu scu;
            OFCondition cond = scu.Connect(peer.Port(), kStoreAndEcho);
            EXPECT_EQ(cond.good(), c.accepted) << cond.text();
            if (!c.accepted) {
                EXPECT_TRUE(cond == DUL_ASSOCIATIONREJECTED) << cond.text();
            } else {
                EXPECT_EQ(scu.AcceptedContexts(), static_cast<int>(c.acceptedIds.size()));
                EXPECT_TRUE(scu.Release().good());
            }
        }
        ASSERT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 1; }, 5000));
        auto records = peer.Associations();
        ASSERT_EQ(records.size(), 1u); // rejected requests are recorded too
        EXPECT_EQ(records[0].contexts.size(), 2u);
        EXPECT_EQ(records[0].acceptedContextIds, c.acceptedIds);
    }
}

TEST(HarnessTestPeer, AnswersEchoAndStoreWithConfiguredStatus) {
    // A success status and three others; the peer must send each one as given, for both echo and
    // store.
    const uint16_t statuses[] = {0x0000, 0xB000, 0xA700, 0x0122};
    for (uint16_t status : statuses) {
        // SCOPED_TRACE prints the status in decimal.
        SCOPED_TRACE(status);
        TestPeerConfig config;
        config.echoStatus = status;
        config.storeStatus = status;
        TestPeer peer(config);
        auto dataset = ScDataset();
        {
            Scu scu;
            ASSERT_TRUE(scu.Connect(peer.Port(), kStoreAndEcho).good());
            DIC_US echoStatus = 0xFFFF, storeStatus = 0xFFFF;
            EXPECT_TRUE(scu.Echo(&echoStatus).good());
            EXPECT_EQ(echoStatus, status);
            EXPECT_TRUE(scu.Store(*dataset, kSopInstance, &storeStatus).good());
            EXPECT_EQ(storeStatus, status);
            EXPECT_TRUE(scu.Echo(&echoStatus).good()); // association still usable
            EXPECT_TRUE(scu.Release().good());
        }
        // Two echoes were sent, one before and one after the store.
        EXPECT_EQ(peer.EchoCount(), 2);
        EXPECT_EQ(peer.StoredSOPInstanceUIDs(), std::vector<std::string>{kSopInstance});
        // The peer recorded the data set as arriving in explicit little endian.
        EXPECT_EQ(peer.StoredTransferSyntaxes(),
                  std::vector<std::string>{UID_LittleEndianExplicitTransferSyntax});
        auto stored = peer.StoredDataSets();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(Str(*stored[0], DCM_PatientName), "Doe^Jane");
        EXPECT_EQ(Str(*stored[0], DCM_SOPInstanceUID), kSopInstance);
        // Copies: changing one must not change the recorded data set.
        stored[0]->putAndInsertString(DCM_PatientName, "Changed");
        EXPECT_EQ(Str(*peer.StoredDataSets()[0], DCM_PatientName), "Doe^Jane");
    }
}

// Three associations, each released before the next opens, all use one port, and the peer still
// answers an echo afterwards.
TEST(HarnessTestPeer, ServesSeveralAssociationsOneAfterAnother) {
    TestPeer peer;
    for (int i = 0; i < 3; ++i) {
        Scu scu;
        ASSERT_TRUE(scu.Connect(peer.Port(), kEchoOnly).good());
        DIC_US status = 0xFFFF;
        EXPECT_TRUE(scu.Echo(&status).good());
        EXPECT_EQ(status, 0x0000);
        EXPECT_TRUE(scu.Release().good());
    }
    // The peer finishes associations on its own side, so the count of three is waited for.
    EXPECT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 3; }, 5000));
    EXPECT_EQ(peer.Associations().size(), 3u);
    EXPECT_EQ(peer.EchoCount(), 3);
    EXPECT_TRUE(tbtest::EchoSucceeds(peer.Port(), "TESTPEER"));
}

// Each case passes a 1 s DIMSE time-out, so NeverAnswer ends in DIMSE_NODATAAVAILABLE after about
// a second, and the 8 s bound catches a call that waits far longer. The two abort and release
// store faults still record the data set, so it arrived before the peer broke the exchange.
TEST(HarnessTestPeer, FaultsBreakTheExchangeAsConfigured) {
    using Fault = TestPeerConfig::Fault;
    struct Case {
        const char* name;
        Fault fault;
        bool store; // otherwise echo
        OFConditionConst expected;
        size_t stored;
    };
    const Case cases[] = {
        {"abort during echo", Fault::AbortDuringEcho, false, DUL_PEERABORTEDASSOCIATION, 0},
        {"abort during store", Fault::AbortDuringStore, true, DUL_PEERABORTEDASSOCIATION, 1},
        {"release during store", Fault::ReleaseDuringStore, true, DUL_PEERREQUESTEDRELEASE, 1},
        {"never answer echo", Fault::NeverAnswer, false, DIMSE_NODATAAVAILABLE, 0},
        {"never answer store", Fault::NeverAnswer, true, DIMSE_NODATAAVAILABLE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeerConfig config;
        config.fault = c.fault;
        TestPeer peer(config);
        auto dataset = ScDataset();
        // Scu's destructor aborts whatever association a case leaves open.
        Scu scu;
        ASSERT_TRUE(scu.Connect(peer.Port(), kStoreAndEcho).good());
        DIC_US status = 0;
        auto start = Clock::now();
        OFCondition cond =
            c.store ? scu.Store(*dataset, kSopInstance, &status, 1) : scu.Echo(&status, 1);
        EXPECT_TRUE(cond == OFCondition(c.expected)) << cond.text();
        EXPECT_LT(Clock::now() - start, 8s);
        EXPECT_EQ(peer.StoredSOPInstanceUIDs().size(), c.stored);
        // The echo is counted before the peer aborts, while under NeverAnswer nothing is counted.
        if (c.fault == Fault::AbortDuringEcho) {
            EXPECT_EQ(peer.EchoCount(), 1);
        }
        if (c.fault == Fault::NeverAnswer) {
            EXPECT_EQ(peer.EchoCount(), 0);
        }
        if (c.fault == Fault::ReleaseDuringStore) {
            // The peer asked for release in the middle of the store, so the requester must
            // acknowledge before the peer's association can finish.
            EXPECT_TRUE(ASC_acknowledgeRelease(scu.assoc_).good());
            EXPECT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 1; }, 5000));
        }
    }
}

// Both records must show released as false: the swallowed release never completes, and the abort
// is not a release.
TEST(HarnessTestPeer, NeverAnswerIgnoresReleaseButHonoursAbort) {
    TestPeerConfig config;
    config.fault = TestPeerConfig::Fault::NeverAnswer;
    TestPeer peer(config);
    {
        // The release request is swallowed: DCMTK gives up after its ACSE
        // time-out (1 s here) without an A-RELEASE-RP.
        Scu scu;
        ASSERT_TRUE(scu.Connect(peer.Port(), kEchoOnly, "TESTPEER", ASC_DEFAULTMAXPDU, 1).good());
        auto start = Clock::now();
        EXPECT_TRUE(ASC_releaseAssociation(scu.assoc_).bad());
        // At least 900 ms shows the 1 s time-out was waited out, and under 5 s shows the wait
        // ended there.
        EXPECT_GE(Clock::now() - start, 900ms);
        EXPECT_LT(Clock::now() - start, 5s);
    }
    {
        // An abort is not waited out: the peer closes at once.
        Scu scu;
        // The ACSE time-out is 5 s this time, so an abort that returns within 1 s cannot be the
        // time-out.
        ASSERT_TRUE(scu.Connect(peer.Port(), kEchoOnly, "TESTPEER", ASC_DEFAULTMAXPDU, 5).good());
        auto start = Clock::now();
        EXPECT_TRUE(ASC_abortAssociation(scu.assoc_).good());
        EXPECT_LT(Clock::now() - start, 1s);
    }
    EXPECT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 2; }, 5000));
    EXPECT_EQ(peer.EchoCount(), 0);
    for (const auto& record : peer.Associations()) {
        EXPECT_FALSE(record.released);
    }
}

// With or without NeverAnswer, destroying the peer must end its open association within 2.5 s,
// after which an echo with a 2 s time-out fails.
TEST(HarnessTestPeer, DestructorEndsOpenAssociationWithinTwoSeconds) {
    for (auto fault : {TestPeerConfig::Fault::None, TestPeerConfig::Fault::NeverAnswer}) {
        TestPeerConfig config;
        config.fault = fault;
        auto peer = std::make_unique<TestPeer>(config);
        Scu scu;
        ASSERT_TRUE(scu.Connect(peer->Port(), kEchoOnly).good());
        auto start = Clock::now();
        peer.reset();
        EXPECT_LT(Clock::now() - start, 2500ms);
        // The open association was aborted by the peer.
        DIC_US status = 0;
        OFCondition cond = scu.Echo(&status, 2);
        EXPECT_TRUE(cond.bad());
    }
}

// For each model the peer sends two pending responses in configured order, the first with a nested
// sequence item, and then the case's final status. It records the request's message ID and a copy
// of its identifier, and no cancel.
TEST(HarnessTestPeer, FindSendsPendingResponsesThenFinalStatus) {
    struct Case {
        const char* model;
        uint16_t finalStatus;
    };
    const Case cases[] = {{UID_FINDModalityWorklistInformationModel, 0x0000},
                          {UID_FINDPatientRootQueryRetrieveInformationModel, 0xA700},
                          {UID_FINDStudyRootQueryRetrieveInformationModel, 0xC001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        TestPeerConfig config;
        // Each string is dump text parsed into one pending response.
        config.findResponses = {"(0010,0010) PN [First^One]\n(0040,0100) SQ\n"
                                "> (0040,0001) AE [STATION1]\n",
                                "(0010,0010) PN [Second^Two]\n"};
        config.findFinalStatus = c.finalStatus;
        TestPeer peer(config);
        // The identifier asks for any name and an empty patient ID, and the recorded copy must
        // keep the empty element.
        auto query = tbtest::ParseDump("(0010,0010) PN [*]\n(0010,0020) LO\n");
        ASSERT_NE(query, nullptr);
        Scu scu;
        ASSERT_TRUE(scu.Connect(peer.Port(), {{1, c.model, kPlain}}).good());
        auto result = scu.Find(c.model, *query);
        EXPECT_TRUE(result.cond.good()) << result.cond.text();
        EXPECT_EQ(result.finalStatus, c.finalStatus);
        ASSERT_EQ(result.responses.size(), 2u);
        EXPECT_EQ(Str(*result.responses[0], DCM_PatientName), "First^One");
        DcmItem* sps = nullptr;
        ASSERT_TRUE(result.responses[0]
                        ->findAndGetSequenceItem(DCM_ScheduledProcedureStepSequence, sps, 0)
                        .good());
        EXPECT_EQ(Str(*sps, DCM_ScheduledStationAETitle), "STATION1");
        EXPECT_EQ(Str(*result.responses[1], DCM_PatientName), "Second^Two");
        EXPECT_TRUE(scu.Release().good());

        EXPECT_EQ(peer.FindMessageIDs(), std::vector<uint16_t>{result.messageId});
        auto identifiers = peer.FindIdentifiers();
        ASSERT_EQ(identifiers.size(), 1u);
        EXPECT_EQ(Str(*identifiers[0], DCM_PatientName), "*");
        EXPECT_TRUE(identifiers[0]->tagExists(DCM_PatientID));
        EXPECT_TRUE(peer.CancelMessageIDs().empty());
    }
}

// findDelayMs is spent before every response; three pending responses plus the final one make
// four, so the find takes at least 600 ms.
TEST(HarnessTestPeer, FindDelayIsObservedAndCancelEndsMatching) {
    const char* model = UID_FINDModalityWorklistInformationModel;
    TestPeerConfig config;
    config.findResponses = {"(0010,0010) PN [A]\n", "(0010,0010) PN [B]\n", "(0010,0010) PN [C]\n"};
    config.findDelayMs = 150;
    TestPeer peer(config);
    auto query = tbtest::ParseDump("(0010,0010) PN\n");
    Scu scu;
    ASSERT_TRUE(scu.Connect(peer.Port(), {{1, model, kPlain}}).good());

    auto start = Clock::now();
    auto all = scu.Find(model, *query);
    auto elapsed = Clock::now() - start;
    EXPECT_TRUE(all.cond.good());
    EXPECT_EQ(all.responses.size(), 3u);
    EXPECT_EQ(all.finalStatus, 0x0000);
    EXPECT_GE(elapsed, 4 * 150ms); // a delay before each of the four responses

    // With cancelAfter 1 the cancel follows the first pending response. The peer stops matching
    // and ends with 0xFE00, so one response arrives instead of three.
    auto cancelled = scu.Find(model, *query, 1);
    EXPECT_TRUE(cancelled.cond.good()) << cancelled.cond.text();
    EXPECT_EQ(cancelled.finalStatus, 0xFE00);
    EXPECT_EQ(cancelled.responses.size(), 1u);
    EXPECT_TRUE(scu.Release().good());
    // Each find used its own message ID, and the recorded cancel refers to the second one.
    EXPECT_EQ(peer.CancelMessageIDs(), std::vector<uint16_t>{cancelled.messageId});
    EXPECT_EQ(peer.FindMessageIDs(), (std::vector<uint16_t>{all.messageId, cancelled.messageId}));
}

// A silent peer records the request but sends no response, so Find with a 1 s time-out ends in
// DIMSE_NODATAAVAILABLE. The cancel is then sent on its own and may reach the peer's record only
// later, hence the wait of up to 3 s.
TEST(HarnessTestPeer, SilentFindRecordsRequestAndCancelButAnswersNothing) {
    const char* model = UID_FINDPatientRootQueryRetrieveInformationModel;
    TestPeerConfig config;
    config.findSilent = true;
    config.findResponses = {"(0010,0010) PN [Never^Sent]\n"};
    auto peer = std::make_unique<TestPeer>(config);
    auto query = tbtest::ParseDump("(0008,0052) CS [PATIENT]\n(0010,0020) LO [X]\n");
    Scu scu;
    ASSERT_TRUE(scu.Connect(peer->Port(), {{1, model, kPlain}}).good());
    auto result = scu.Find(model, *query, 0, 1);
    EXPECT_TRUE(result.cond == DIMSE_NODATAAVAILABLE) << result.cond.text();
    EXPECT_TRUE(result.responses.empty());
    EXPECT_TRUE(scu.SendCancel(model, result.messageId).good());
    EXPECT_TRUE(peer->WaitFor(
        [&] { return peer->CancelMessageIDs() == std::vector<uint16_t>{result.messageId}; }, 3000));
    EXPECT_EQ(peer->FindMessageIDs(), std::vector<uint16_t>{result.messageId});
    ASSERT_EQ(peer->FindIdentifiers().size(), 1u);
    EXPECT_EQ(Str(*peer->FindIdentifiers()[0], DCM_PatientID), "X");
    // Still nothing after the cancel.
    EXPECT_FALSE(ASC_dataWaiting(scu.assoc_, 1));
    // The peer must also shut down quickly while this association is still open.
    auto start = Clock::now();
    peer.reset();
    EXPECT_LT(Clock::now() - start, 2500ms);
}

// A configured response that is not dump text fails when the peer is constructed. The temporary
// peer is built and destroyed inside the macro.
TEST(HarnessTestPeer, RejectsUnparsableFindResponseText) {
    TestPeerConfig config;
    config.findResponses = {"(0010,0010) PN [ok]\n", "not a dump line\n"};
    EXPECT_NONFATAL_FAILURE(TestPeer{config}, "ParseDump");
}

// ======================================================== SilentListener

TEST(HarnessSilentListener, AcceptsConnectionsAndNeverSpeaks) {
    // Uses plain TCP on loopback, with no DICOM exchange.
    tbtest::SilentListener listener;
    ASSERT_GT(listener.Port(), 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(listener.Port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char hello[] = "hello";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE. sizeof
    // hello is 6 because the terminating NUL is included.
    EXPECT_EQ(send(fd, hello, sizeof hello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0); // neither data nor a close
    // Accepted connections are counted on the listener's side, so the count is polled for up to 10
    // s.
    auto deadline = Clock::now() + 10s;
    while (listener.AcceptedCount() < 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(listener.AcceptedCount(), 1);
    close(fd);
}

// The listener never answers, so with a 1 s ACSE time-out the request fails quickly. Destroying
// the listener afterwards must take under 1 s.
TEST(HarnessSilentListener, AssociationRequestTimesOut) {
    auto listener = std::make_unique<tbtest::SilentListener>();
    Scu scu;
    auto start = Clock::now();
    OFCondition cond = scu.Connect(listener->Port(), kEchoOnly, "SILENT", ASC_DEFAULTMAXPDU, 1);
    EXPECT_TRUE(cond.bad());
    EXPECT_LT(Clock::now() - start, 5s);
    start = Clock::now();
    listener.reset();
    EXPECT_LT(Clock::now() - start, 1s);
}
