// Sending one page: the send-error dialog, what the archive receives, and
// every way a send can fail, against storescp and the scriptable test peer.
#include "dicom/GenQueue.h"
#include "dicom/ScannerFunctions.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/StatusLed.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsHeaderFile.h"
#include "dicom/SupportFunctionsPage.h"
#include "dicom/SupportFunctionsSend.h"
#include "tests/support/Dimse.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

QApplication& App() {
    return tbtest::Application("test_send_page");
}

// Counts the CountingPage objects that are alive. SendPageTest zeroes it in SetUp and requires
// zero in TearDown. The failure cases also check it right after SendPage2Pacs returns, so a send
// that keeps its page, or never deletes it, is caught on any path.
std::atomic<int> livePages{0};
// Because the destructor is marked override, the base destructor is virtual, so deleting a
// CountingPage through a std::unique_ptr<TDcmDataSet> still decrements livePages.
struct CountingPage : TDcmDataSet {
    CountingPage() { ++livePages; }
    ~CountingPage() override { --livePages; }
};

// Put into (0033,0033) on every page and compared byte for byte after the round trip, so only its
// exact text matters.
constexpr const char* kSourceFileText = "L2hvbWUvc2Nhbi9pbXBvcnQucGRm";

// A destination on this machine; port and called AE title are the test's.
struct Destination : TDestination {
    // Only the loopback host, the calling AE title and a five-second time-out are fixed here; each
    // test sets Port and CalledAET itself.
    Destination() {
        Host = "127.0.0.1";
        CallingAET = "TALLOWBROOK";
        TimeOutSeconds = 5;
    }
};

// A small page the way the store job builds it: header attributes, the
// source-file element, the image, then the destination.
void FillPage(TDcmDataSet& page, const Destination& d, int index = 0) {
    // Each call generates fresh study and series UIDs, so no two pages built here share them.
    DcmPutString(page, 0x0010, 0x0010, "Doe^Jane");
    DcmPutString(page, 0x0010, 0x0020, "P-1");
    std::string study, series;
    GenerateUID("", study);
    GenerateUID("", series);
    DcmPutString(page, 0x0020, 0x000D, study);
    DcmPutString(page, 0x0020, 0x000E, series);
    DcmPutString(page, 0x0033, 0x0033, kSourceFileText);
    QImage image(5, 4, QImage::Format_RGB888);
    image.fill(QColor(10, 20, 30));
    std::string error;
    // ASSERT_TRUE in a void helper returns only from FillPage. The caller goes on with a page that
    // has no image, but gtest has already recorded the failure. The large-job test expects indices
    // 0 to 149 to come back as instance numbers 1 to 150.
    ASSERT_TRUE(CreateSCFile(index, page, image, error)) << error;
    // The destination goes in last, after the image. ExpectNoDestinationElements later checks that
    // none of it reached the archive.
    PutPageDestination(page, d);
}

// Typed as a plain TDcmDataSet, so SendPage2Pacs owns it as it would any other page; only
// livePages shows when it is destroyed.
std::unique_ptr<TDcmDataSet> CountedPage(const Destination& d) {
    auto page = std::unique_ptr<TDcmDataSet>(new CountingPage);
    FillPage(*page, d);
    return page;
}

// Reads (0008,0018), which CreateSCFile put on the page. Callers read it before moving the page
// into SendPage2Pacs, because the page is gone afterwards. Returns an empty string when the
// element is absent.
std::string SopInstanceUID(const TDcmDataSet& page) {
    std::string uid;
    DcmFindAndGetString(page, 0x0008, 0x0018, false, uid);
    return uid;
}

// Records what the dialog would show instead of waiting for an operator.
struct DialogRecorder {
    // The presenter can run on a thread other than the test's, so every access to shown is under
    // this mutex.
    std::mutex mutex;
    std::vector<QStringList> shown;
    // Every time the send-error dialog would be presented, its lines are appended here instead,
    // for as long as the recorder lives.
    tbtest::ScopedHook<TSendPageErrorPresenter> hook{SetSendPageErrorPresenter,
                                                     [this](const QStringList& lines) {
                                                         std::lock_guard lock(mutex);
                                                         shown.push_back(lines);
                                                     }};
    // Returns a copy taken under the lock, so callers can inspect it while more lines may still
    // arrive.
    std::vector<QStringList> Shown() {
        std::lock_guard lock(mutex);
        return shown;
    }
};

// Checks that the five elements (0033,0034) to (0033,0038) are absent in what the archive stored.
// (0033,0033) must still arrive unchanged, so only that range is taken off before sending.
void ExpectNoDestinationElements(DcmDataset& stored) {
    for (Uint16 element = 0x0034; element <= 0x0038; ++element)
        EXPECT_FALSE(stored.tagExists(DcmTagKey(0x0033, element)))
            << "(0033," << std::hex << element << ") reached the archive";
    OFString source;
    EXPECT_TRUE(stored.findAndGetOFString(DcmTagKey(0x0033, 0x0033), source).good());
    EXPECT_EQ(source, kSourceFileText);
}

// An archive that keeps every page and answers every request, but aborts
// instead of confirming a release: the page is stored although the release
// fails.
class AbortOnReleasePeer {
  public:
    // A port reported free can be taken before ASC_initializeNetwork binds it, so up to five ports
    // are tried. The thread starts only when one bound, and Listening() lets the test assert on
    // that.
    AbortOnReleasePeer() {
        for (int attempt = 0; attempt < 5 && net_ == nullptr; ++attempt) {
            port_ = tbtest::FreeLoopbackPort();
            if (ASC_initializeNetwork(NET_ACCEPTOR, port_, 5, &net_).bad())
                net_ = nullptr;
        }
        if (net_ != nullptr)
            thread_ = std::thread([this] { Run(); });
    }
    // stop_ is set before the join. Run and Serve test it between their timed receives, so the
    // join waits at most for one receive time-out.
    ~AbortOnReleasePeer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (net_ != nullptr)
            ASC_dropNetwork(&net_);
    }
    int Port() const { return port_; }
    bool Listening() const { return net_ != nullptr; }
    int Stored() const { return stored_; }
    int AbortedReleases() const { return abortedReleases_; }

  private:
    // Uses a non-blocking receive with a one-second time-out, so the loop comes back to test
    // stop_. The association is dropped and destroyed whenever it is non-null, whether or not it
    // was acknowledged or served.
    void Run() {
        while (!stop_) {
            T_ASC_Association* assoc = nullptr;
            OFCondition cond = ASC_receiveAssociation(net_, &assoc, 16384, nullptr, nullptr,
                                                      OFFalse, DUL_NOBLOCK, 1);
            if (cond.good()) {
                // Only verification and Secondary Capture are accepted, each in either
                // little-endian syntax. Any other proposed context is left unaccepted.
                const char* abstract[] = {UID_VerificationSOPClass,
                                          UID_SecondaryCaptureImageStorage};
                const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                                          UID_LittleEndianImplicitTransferSyntax};
                ASC_acceptContextsWithPreferredTransferSyntaxes(assoc->params, abstract, 2,
                                                                syntaxes, 2);
                if (ASC_acknowledgeAssociation(assoc).good())
                    Serve(assoc);
            }
            if (assoc != nullptr) {
                ASC_dropSCPAssociation(assoc);
                ASC_destroyAssociation(&assoc);
            }
        }
    }
    // Answers C-ECHO and C-STORE with success. On a release request it aborts instead and counts
    // it. Any other command, or any receive error, ends the association by returning to Run.
    void Serve(T_ASC_Association* assoc) {
        while (!stop_) {
            T_ASC_PresentationContextID pcid = 0;
            T_DIMSE_Message msg{};
            OFCondition cond =
                DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, 5, &pcid, &msg, nullptr);
            // DIMSE_receiveCommand reports the peer's A-RELEASE-RQ this way. Aborting here means
            // the sender sees its release fail after the store already succeeded.
            if (cond == DUL_PEERREQUESTEDRELEASE) {
                ASC_abortAssociation(assoc);
                ++abortedReleases_;
                return;
            }
            if (cond.bad())
                return;
            if (msg.CommandField == DIMSE_C_ECHO_RQ) {
                DIMSE_sendEchoResponse(assoc, pcid, &msg.msg.CEchoRQ, STATUS_Success, nullptr);
            } else if (msg.CommandField == DIMSE_C_STORE_RQ) {
                // The whole data set is received and then discarded. stored_ is counted before the
                // response goes out, so Stored() can read 1 before the sender has its answer.
                DcmDataset* received = nullptr;
                if (DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, 5, &pcid, &received,
                                                 nullptr, nullptr)
                        .bad())
                    return;
                delete received;
                ++stored_;
                const T_DIMSE_C_StoreRQ& request = msg.msg.CStoreRQ;
                T_DIMSE_C_StoreRSP response = tbtest::StoreResponse(request, STATUS_Success);
                DIMSE_sendStoreResponse(assoc, pcid, &request, &response, nullptr);
            } else {
                return;
            }
        }
    }

    // Written by the peer thread and read from the test thread, hence the atomics for the counters
    // and the stop flag.
    T_ASC_Network* net_ = nullptr;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> stored_{0};
    std::atomic<int> abortedReleases_{0};
};

class SendPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        App();
        // Zeroed here so that a page leaked in one test cannot fail the next.
        livePages = 0;
    }
    // Runs after the test body, when every page handed to SendPage2Pacs must have been destroyed.
    void TearDown() override { EXPECT_EQ(livePages, 0) << "a page was not released"; }
};

TEST(TimeOutFromText, ReadsLeadingNumberLikeStrToIntW) {
    // An optional minus sign, then digits up to the first other character. A leading space, a plus
    // sign or no digit gives 0, and too large a value clamps to 2147483647. For example, "12abc"
    // gives 12 and "1.5" gives 1.
    const std::pair<const char*, int> cases[] = {
        {"30", 30},
        {"-5", -5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {" 5", 0},
        {"+5", 0},
        {"-", 0},
        {"007", 7},
        {"1.5", 1},
        {"-0", 0},
        {"2147483647", 2147483647},
        {"99999999999", 2147483647},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(TimeOutFromText(text), expected) << '"' << text << '"';
}

TEST(SendPageErrorMemo, DestinationThenEveryReasonLine) {
    // Both line breaks, CRLF and a lone LF, split the reason into separate lines.
    const QStringList lines =
        SendPageErrorMemoLines("archive", "104", "PACS", QStringLiteral("first\r\nsecond\nthird"));
    const QStringList expected{QStringLiteral("While sending the document to the destination:"),
                               QString(),
                               QStringLiteral("Hostname: archive"),
                               QStringLiteral("Port: 104"),
                               QStringLiteral("AET: PACS"),
                               QString(),
                               QStringLiteral("The following error occurred:"),
                               QString(),
                               QStringLiteral("first"),
                               QStringLiteral("second"),
                               QStringLiteral("third")};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(SendPageErrorMemoLines("h", "1", "A", QString()).size(), 8);
}

TEST_F(SendPageTest, DialogLayoutAndModalShowing) {
    TSendPageError form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Error"));
    EXPECT_EQ(form.size(), QSize(485, 238));
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(form.font().pointSize(), 8);
    EXPECT_EQ(form.ErrorMemo->geometry(), QRect(8, 8, 469, 137));
    EXPECT_EQ(form.ErrorLabel->geometry(), QRect(75, 165, 334, 16));
    EXPECT_TRUE(form.ErrorLabel->font().bold());
    EXPECT_EQ(form.ErrorLabel->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(form.CloseButton->geometry(), QRect(205, 205, 75, 25));
    EXPECT_EQ(form.CloseButton->text(), QStringLiteral("Close"));
    // Close has the focus first; Tab goes on to the memo.
    EXPECT_EQ(form.focusWidget(), form.CloseButton);
    // Walks the focus chain from Close, skipping widgets without tab focus such as the label, to
    // find the next Tab stop. The walk stops if it wraps back to Close.
    QWidget* next = form.CloseButton->nextInFocusChain();
    while (next != form.CloseButton && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    EXPECT_EQ(next, form.ErrorMemo);

    // The real dialog: shown modally on this thread, filled, closed by Close.
    QString memo, label;
    bool closed = false;
    // Fires only once ShowSendPageError has entered its modal loop, so the dialog is the active
    // modal widget. If no modal dialog is found, the lambda returns and closed stays false.
    // Clicking Close ends the modal loop, which lets ShowSendPageError return.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<TSendPageError*>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        memo = dialog->ErrorMemo->toPlainText();
        label = dialog->ErrorLabel->text();
        dialog->CloseButton->click();
        closed = true;
    });
    ShowSendPageError({QStringLiteral("line one"), QString(), QStringLiteral("line three")});
    EXPECT_TRUE(closed);
    // The lines are joined with newlines, so the empty QString becomes an empty middle line.
    EXPECT_EQ(memo, QStringLiteral("line one\n\nline three"));
    EXPECT_EQ(label, QStringLiteral("The document might not have been stored or only partially!"));
}

TEST_F(SendPageTest, DialogFromAnotherThreadRunsOnUiThreadAndWaits) {
    // The presenter records whether it ran on the application object's thread. It sleeps 50 ms
    // before setting presenterDone, so a caller that did not wait would see false.
    std::atomic<bool> presenterOnUiThread{false};
    std::atomic<bool> presenterDone{false};
    tbtest::ScopedHook presenter(SetSendPageErrorPresenter, [&](const QStringList&) {
        presenterOnUiThread = QThread::currentThread() == App().thread();
        QThread::msleep(50);
        presenterDone = true;
    });
    std::atomic<bool> returnedAfterPresenter{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        ShowSendPageError({QStringLiteral("x")});
        // Read right after ShowSendPageError returns. True proves that the worker was blocked
        // until the presenter had finished on the other thread.
        returnedAfterPresenter = presenterDone.load();
        returned = true;
    });
    // This thread is the one the presenter must run on, so it has to keep serving events while it
    // waits for the worker.
    tbtest::WaitUntil([&] { return returned.load(); }, 5s);
    worker.join();
    EXPECT_TRUE(presenterOnUiThread);
    EXPECT_TRUE(returnedAfterPresenter);
}

// A page read back from the header file reports Implicit VR Little Endian;
// each storescp setting makes the archive accept a different syntax.
class SendPageToStoreScp : public SendPageTest,
                           public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SendPageToStoreScp, StoredWithoutDestinationElements) {
    // GetParam() holds the storescp options of this instance, which choose which transfer syntax
    // the archive accepts.
    auto peer = tbtest::DcmtkPeer::StartStoreScp("STORESCP", GetParam());
    ASSERT_NE(peer, nullptr);
    tbtest::TempDir dir;
    // Any message the header-file code reports during the write or read fails the test.
    tbtest::ScopedHook messages(SetHeaderFileMessageHook, [](const QString& text, const QString&) {
        ADD_FAILURE() << text.toStdString();
    });
    TDcmDataSet header;
    std::string uid;
    GenerateUID("", uid);
    DcmPutString(header, 0x0020, 0x000D, uid);
    GenerateUID("", uid);
    DcmPutString(header, 0x0020, 0x000E, uid);
    DcmPutString(header, 0x0033, 0x0033, kSourceFileText);
    const std::string name = dir.File("job.dcm");
    ASSERT_TRUE(WriteHeaderFile(header, name));
    // Writing and reading the header file gives a page whose original syntax is Implicit VR Little
    // Endian. Under the +xe and +xb settings the sender has to re-encode it.
    std::unique_ptr<TDcmDataSet> page = ReadHeaderFile(name);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->GetOriginalXfer()->GetXfer(), kXferLittleEndianImplicit);
    QImage image(7, 3, QImage::Format_RGB888);
    image.fill(Qt::white);
    std::string error;
    ASSERT_TRUE(CreateSCFile(0, *page, image, error)) << error;
    PutPageDestination(*page,
                       {"127.0.0.1", std::to_string(peer->Port()), peer->Aet(), "TALLOWBROOK", 10});
    // Taken before the page is moved into SendPage2Pacs.
    const std::string sopInstanceUID = SopInstanceUID(*page);

    DialogRecorder dialog;
    EXPECT_TRUE(SendPage2Pacs(std::move(page), kSecondaryCaptureSOPClass, false));
    EXPECT_TRUE(dialog.Shown().empty());

    const auto files = peer->ReceivedFiles();
    ASSERT_EQ(files.size(), 1u) << peer->Log();
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(files[0].c_str()).good());
    OFString received;
    file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, received);
    EXPECT_EQ(received, sopInstanceUID.c_str());
    ExpectNoDestinationElements(*file.getDataset());
}

// The bytes of a received file's data set: what came over the wire, as
// storescp writes it with --bit-preserving, without its meta header.
std::string DataSetBytes(const std::string& file) {
    // The whole received file is read into memory.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 128-byte preamble, "DICM", then (0002,0000) UL with the meta group's length.
    if (bytes.size() < 144 || bytes.compare(128, 4, "DICM") != 0)
        return {};
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // The group length is a little-endian 32-bit value in bytes 140 to 143. If those bytes are C4
    // 00 00 00, the meta group is 196 bytes and the data set starts at offset 340.
    const size_t metaLength =
        size_t(b[140]) | size_t(b[141]) << 8 | size_t(b[142]) << 16 | size_t(b[143]) << 24;
    // Returns empty when the stated meta length runs past the end of the file. A short file, or
    // one without "DICM", also gives empty.
    return 144 + metaLength <= bytes.size() ? bytes.substr(144 + metaLength) : std::string();
}

// A page goes out in PDUs of the program's own making: the archive must
// receive exactly the bytes that DCMTK's storescu sends for the same page,
// in every syntax, over many PDUs with a short last one.
TEST_P(SendPageToStoreScp, ArchiveReceivesWhatStorescuSends) {
    std::vector<std::string> args = GetParam();
    // +B makes storescp write the received bytes as they came. --max-pdu 16384 caps the PDU size,
    // so the roughly 87 KB of pixel data spans several PDUs.
    args.insert(args.end(), {"+B", "--max-pdu", "16384"});
    auto peer = tbtest::DcmtkPeer::StartStoreScp("STORESCP", args);
    ASSERT_NE(peer, nullptr);
    tbtest::TempDir dir;
    auto page = std::make_unique<TDcmDataSet>();
    DcmPutString(*page, 0x0010, 0x0010, "Doe^Jane");
    DcmPutString(*page, 0x0010, 0x0020, "P-1");
    std::string uid;
    GenerateUID("", uid);
    DcmPutString(*page, 0x0020, 0x000D, uid);
    GenerateUID("", uid);
    DcmPutString(*page, 0x0020, 0x000E, uid);
    DcmPutString(*page, 0x0033, 0x0033, kSourceFileText);
    // 301 x 97 x 3 bytes: odd, so padded, and not a whole number of PDVs.
    QImage image(301, 97, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x & 0xFF, (y * 3) & 0xFF, (x * y) & 0xFF));
    std::string error;
    ASSERT_TRUE(CreateSCFile(0, *page, image, error)) << error;
    // Padding the page carries goes out as it is, as with storescu.
    const Uint8 padding[6] = {};
    ASSERT_TRUE(
        page->DataSet().putAndInsertUint8Array(DCM_DataSetTrailingPadding, padding, 6).good());
    // The copy is taken before the destination elements are added, so storescu sends the same page
    // without them, just as the archive should receive it from our send.
    DcmDataset copy(page->DataSet());
    PutPageDestination(*page,
                       {"127.0.0.1", std::to_string(peer->Port()), peer->Aet(), "TALLOWBROOK", 10});

    DialogRecorder dialog;
    ASSERT_TRUE(SendPage2Pacs(std::move(page), kSecondaryCaptureSOPClass, false));
    auto files = peer->ReceivedFiles();
    ASSERT_EQ(files.size(), 1u) << peer->Log();
    const std::string ours = DataSetBytes(files[0]);
    // storescu sends a file in the syntax it is stored in, when the archive
    // accepts that: the page goes to it in the syntax the archive chose.
    DcmFileFormat received;
    ASSERT_TRUE(received.loadFile(files[0].c_str()).good());
    // Our file is removed, so the next ReceivedFiles call should list only storescu's file.
    std::filesystem::remove(files[0]);
    const std::string file = dir.File("page.dcm");
    {
        DcmFileFormat format(&copy);
        // Saved in the syntax the archive chose for our send, read from the received file.
        // storescu then sends the page in that same syntax.
        ASSERT_TRUE(format.saveFile(file.c_str(), received.getDataset()->getOriginalXfer()).good());
    }

    const tbtest::ProgramResult storescu =
        tbtest::RunProgram({"storescu", "--aetitle", "TALLOWBROOK", "--call", peer->Aet(),
                            "127.0.0.1", std::to_string(peer->Port()), file});
    ASSERT_TRUE(storescu.finished && storescu.exitCode == 0) << storescu.output;
    files = peer->ReceivedFiles();
    ASSERT_EQ(files.size(), 1u) << peer->Log();
    const std::string theirs = DataSetBytes(files[0]);
    // Their data set must be larger than the raw pixel bytes. This also rules out two empty
    // results comparing equal.
    ASSERT_GT(theirs.size(), size_t(301 * 97 * 3));
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs);
}

// Four instances: the storescp defaults, then the +xi, +xe and +xb preferences.
INSTANTIATE_TEST_SUITE_P(Syntaxes, SendPageToStoreScp,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"+xi"},
                                           std::vector<std::string>{"+xe"},
                                           std::vector<std::string>{"+xb"}));

struct FailureCase {
    const char* name;
    tbtest::TestPeerConfig config;
    // The peer is still created in this case; only the destination port is changed to another free
    // one.
    bool peerDown;     // send to a port where nothing listens
    bool expectStored; // SendPage2Pacs's result
    // When empty, whether the peer received the page is not checked, because it depends on timing
    // in the abort cases.
    std::optional<bool> peerReceived;
    // Used only when expectStored is false; the stored rows leave it null.
    const char* reasonContains;
};

// Starts from the default configuration and applies one change, so each case reads as a single
// deviation from a working peer.
tbtest::TestPeerConfig Config(std::function<void(tbtest::TestPeerConfig&)> change) {
    tbtest::TestPeerConfig config;
    change(config);
    return config;
}

TEST_F(SendPageTest, OutcomeAgainstEveryKindOfPeer) {
    using Fault = tbtest::TestPeerConfig::Fault;
    using Assoc = tbtest::TestPeerConfig::Association;
    // Warning statuses still count as stored. Rejection, no accepted contexts, a failed echo and
    // silence all fail before any store, so the peer receives nothing. Refusal and failure
    // statuses fail after the peer already has the page.
    const FailureCase cases[] = {
        {"stored", {}, false, true, true, nullptr},
        {"stored with warning 0xB000", Config([](auto& c) { c.storeStatus = 0xB000; }), false, true,
         true, nullptr},
        {"stored with warning 0xB007", Config([](auto& c) { c.storeStatus = 0xB007; }), false, true,
         true, nullptr},
        {"peer down", {}, true, false, std::nullopt, "did not answer the verification request"},
        {"association rejected", Config([](auto& c) { c.association = Assoc::Reject; }), false,
         false, false, "Rejected"},
        {"no contexts accepted", Config([](auto& c) { c.association = Assoc::AcceptNoContexts; }),
         false, false, false, "did not answer the verification request"},
        {"Secondary Capture refused", Config([](auto& c) { c.refuseSecondaryCapture = true; }),
         false, false, false, "Number of accepted associations is 0"},
        {"echo answered with failure", Config([](auto& c) { c.echoStatus = 0xC000; }), false, false,
         false, "did not answer the verification request"},
        {"store refused 0xA700", Config([](auto& c) { c.storeStatus = 0xA700; }), false, false,
         true, "status 0xA700"},
        {"store failed 0xC000", Config([](auto& c) { c.storeStatus = 0xC000; }), false, false, true,
         "status 0xC000"},
        {"store failed 0xA900", Config([](auto& c) { c.storeStatus = 0xA900; }), false, false, true,
         "status 0xA900"},
        {"abort during store", Config([](auto& c) { c.fault = Fault::AbortDuringStore; }), false,
         false, std::nullopt, "C-STORE failed"},
        {"release requested during store",
         Config([](auto& c) { c.fault = Fault::ReleaseDuringStore; }), false, false, std::nullopt,
         "C-STORE failed"},
        {"peer never answers", Config([](auto& c) { c.fault = Fault::NeverAnswer; }), false, false,
         false, "did not answer the verification request"},
        {"every PDU header split",
         Config([](auto& c) { c.wire = tbtest::TestPeerConfig::Wire::SplitHeaders; }), false, true,
         true, nullptr},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Another page's or the settings dialog's failure must not show up.
        CheckCondition(TOFCondition(1, "STALE TEXT FROM AN EARLIER FAILURE"));
        auto peer = std::make_unique<tbtest::TestPeer>(c.config);
        Destination d;
        d.Port = std::to_string(c.peerDown ? tbtest::FreeLoopbackPort() : peer->Port());
        d.CalledAET = "TESTPEER";
        // With a two-second time-out per wait, the 15-second limit below catches a send that waits
        // too long or hangs.
        d.TimeOutSeconds = 2;
        auto page = CountedPage(d);
        const std::string uid = SopInstanceUID(*page);

        DialogRecorder dialog;
        const auto start = Clock::now();
        const bool stored = SendPage2Pacs(std::move(page), kSecondaryCaptureSOPClass, false);
        EXPECT_LT(Clock::now() - start, 15s);
        EXPECT_EQ(stored, c.expectStored);
        // Checked straight after the call: the page must be destroyed by the time SendPage2Pacs
        // returns, whatever the outcome.
        EXPECT_EQ(livePages, 0) << "page not released";

        const auto shown = dialog.Shown();
        if (c.expectStored) {
            EXPECT_TRUE(shown.empty());
        } else {
            ASSERT_EQ(shown.size(), 1u);
            const QStringList& lines = shown.front();
            // More than the eight fixed lines, so at least one reason line follows.
            ASSERT_GT(lines.size(), 8);
            EXPECT_EQ(lines[2], QStringLiteral("Hostname: 127.0.0.1"));
            EXPECT_EQ(lines[3], QStringLiteral("Port: ") + QString::fromStdString(d.Port));
            EXPECT_EQ(lines[4], QStringLiteral("AET: TESTPEER"));
            const QString reason = lines.mid(8).join(QLatin1Char('\n'));
            EXPECT_TRUE(reason.contains(QLatin1String(c.reasonContains))) << reason.toStdString();
            EXPECT_FALSE(reason.contains(QLatin1String("STALE"))) << reason.toStdString();
        }
        if (c.peerReceived.has_value()) {
            const auto received = peer->StoredSOPInstanceUIDs();
            EXPECT_EQ(!received.empty(), *c.peerReceived);
            if (!received.empty()) {
                EXPECT_EQ(received.front(), uid);
            }
        }
        if (c.expectStored) {
            auto dataSets = peer->StoredDataSets();
            ASSERT_EQ(dataSets.size(), 1u);
            ExpectNoDestinationElements(*dataSets.front());
            // Both associations of a stored page end by release.
            EXPECT_TRUE(peer->WaitFor([&] { return peer->FinishedAssociations() == 2; }, 10000));
            for (const auto& a : peer->Associations())
                EXPECT_TRUE(a.released);
        }
    }
}

// The settings dialog's "Verify" runs on the user-interface thread while the
// worker sends: a failure it records meanwhile is never a page's reason.
TEST_F(SendPageTest, ReasonIsNeverAnotherThreadsFailure) {
    using Assoc = tbtest::TestPeerConfig::Association;
    const struct {
        const char* name;
        tbtest::TestPeerConfig config;
        const char* reasonContains;
    } cases[] = {
        {"echo answered with failure", Config([](auto& c) { c.echoStatus = 0xC000; }),
         "did not answer the verification request"},
        {"association rejected", Config([](auto& c) { c.association = Assoc::Reject; }),
         "Rejected"},
    };
    std::atomic<bool> stop{false};
    // Records a failing condition over and over on another thread for the whole test. Each page's
    // reason must still come from that page's own send.
    std::thread verify([&] {
        while (!stop)
            CheckCondition(TOFCondition(7, "VERIFY FAILURE ON ANOTHER THREAD"));
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tbtest::TestPeer peer(c.config);
        Destination d;
        d.Port = std::to_string(peer.Port());
        d.CalledAET = "TESTPEER";
        d.TimeOutSeconds = 2;
        DialogRecorder dialog;
        constexpr int kPages = 5;
        // Five failing pages per case. Every one of them must show one dialog, with its own reason
        // and never the other thread's text.
        for (int i = 0; i < kPages; ++i)
            EXPECT_FALSE(SendPage2Pacs(CountedPage(d), kSecondaryCaptureSOPClass, false));
        const auto shown = dialog.Shown();
        ASSERT_EQ(shown.size(), size_t(kPages));
        for (const QStringList& lines : shown) {
            const QString reason = lines.mid(8).join(QLatin1Char('\n'));
            EXPECT_TRUE(reason.contains(QLatin1String(c.reasonContains))) << reason.toStdString();
            EXPECT_FALSE(reason.contains(QLatin1String("VERIFY"))) << reason.toStdString();
        }
    }
    stop = true;
    verify.join();
}

// The archive takes the page, then answers one byte every two seconds. The
// page fails once the response bound (the destination's 3 s, raised to the
// least store bound of 30 s) has passed, not after the minutes the trickle
// would take, and says so.
TEST_F(SendPageTest, TrickledStoreResponseFailsAtItsBound) {
    tbtest::TestPeerConfig config;
    config.wire = tbtest::TestPeerConfig::Wire::TrickleData;
    // Association 0 is the verification association and arrives whole. The trickle starts with
    // association 1, the store, at one byte every 2000 ms.
    config.wireFromAssociation = 1; // the C-ECHO association goes whole
    config.trickleMs = 2000;
    tbtest::TestPeer peer(config);
    Destination d;
    d.Port = std::to_string(peer.Port());
    d.CalledAET = "TESTPEER";
    d.TimeOutSeconds = 3;
    DialogRecorder dialog;
    const auto start = Clock::now();
    EXPECT_FALSE(SendPage2Pacs(CountedPage(d), kSecondaryCaptureSOPClass, false));
    const auto took = Clock::now() - start;
    // The bound is the larger of 3 s and 30 s, so 30 s. The window from 29 s to 50 s allows for
    // scheduling without allowing the full trickle.
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 50s);
    // The peer did store the page; the failure is only the late response, so the reason must name
    // the time-out and not an abort.
    EXPECT_EQ(peer.StoredSOPInstanceUIDs().size(), 1u);
    const auto shown = dialog.Shown();
    ASSERT_EQ(shown.size(), 1u);
    const QString reason = shown.front().mid(8).join(QLatin1Char('\n'));
    EXPECT_TRUE(reason.contains(QLatin1String("no response within 30 s"))) << reason.toStdString();
    EXPECT_FALSE(reason.contains(QLatin1String("aborted"))) << reason.toStdString();
}

// An archive that takes the page and never answers. The store waits for the
// destination's time-out, or 30 s when that is shorter, and then says that
// no response came in that time. Both run at once, to keep the wait short.
TEST_F(SendPageTest, SilentArchiveFailsAtTheLargerOfItsTimeOutAnd30s) {
    const struct {
        int timeOutSeconds;
        int boundSeconds;
    } cases[] = {{3, 30}, {45, 45}};
    tbtest::TestPeerConfig config;
    config.fault = tbtest::TestPeerConfig::Fault::SilentAfterStore;
    DialogRecorder dialog;
    std::vector<std::unique_ptr<tbtest::TestPeer>> peers;
    std::vector<std::thread> stores;
    std::vector<double> took(std::size(cases));
    // Both vectors are sized before the threads start, so each thread writes only its own element
    // without a lock. A -1 left in stored means that send never finished.
    std::vector<int> stored(std::size(cases), -1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        peers.push_back(std::make_unique<tbtest::TestPeer>(config));
        Destination d;
        d.Port = std::to_string(peers.back()->Port());
        d.CalledAET = "TESTPEER";
        d.TimeOutSeconds = cases[i].timeOutSeconds;
        // d is captured by value because it is local to the loop iteration and goes out of scope
        // before the thread ends.
        stores.emplace_back([&, i, d] {
            const auto start = Clock::now();
            stored[i] = SendPage2Pacs(CountedPage(d), kSecondaryCaptureSOPClass, false) ? 1 : 0;
            took[i] = std::chrono::duration<double>(Clock::now() - start).count();
        });
    }
    // The failure dialog is shown on this thread: it keeps serving events.
    EXPECT_TRUE(
        tbtest::WaitUntil([&] { return dialog.Shown().size() == std::size(cases); }, 120000));
    for (std::thread& t : stores)
        t.join();
    const auto shown = dialog.Shown();
    ASSERT_EQ(shown.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const int bound = cases[i].boundSeconds;
        SCOPED_TRACE("time-out " + std::to_string(cases[i].timeOutSeconds) + " s");
        EXPECT_EQ(stored[i], 0);
        EXPECT_EQ(peers[i]->StoredSOPInstanceUIDs().size(), 1u);
        EXPECT_GE(took[i], bound - 0.5);
        EXPECT_LT(took[i], bound + 10.0);
        const QString port = QStringLiteral("Port: %1").arg(peers[i]->Port());
        // The two dialogs can come in either order, so each case finds its own by the port line.
        const auto lines = std::find_if(shown.begin(), shown.end(), [&](const QStringList& l) {
            return l.size() > 8 && l[3] == port;
        });
        ASSERT_NE(lines, shown.end());
        const QString reason = lines->mid(8).join(QLatin1Char('\n'));
        EXPECT_TRUE(reason.contains(QStringLiteral("no response within %1 s").arg(bound)))
            << reason.toStdString();
        EXPECT_FALSE(reason.contains(QLatin1String("aborted"))) << reason.toStdString();
    }
}

TEST_F(SendPageTest, StoredPageCountsAsStoredWhenOnlyTheReleaseFails) {
    AbortOnReleasePeer peer;
    ASSERT_TRUE(peer.Listening());
    Destination d;
    d.Port = std::to_string(peer.Port());
    // This peer does not check the called AE title, so any title works.
    d.CalledAET = "ANY";
    // Leaves a failure text behind, so a dialog caused by a leftover condition would show up here.
    CheckCondition(TOFCondition(1, "STALE TEXT"));
    DialogRecorder dialog;
    EXPECT_TRUE(SendPage2Pacs(CountedPage(d), kSecondaryCaptureSOPClass, false));
    EXPECT_TRUE(dialog.Shown().empty());
    EXPECT_EQ(peer.Stored(), 1);
    // Both the echo association and the store association met the abort.
    const auto end = Clock::now() + 10s;
    while (peer.AbortedReleases() < 2 && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peer.AbortedReleases(), 2);
}

TEST_F(SendPageTest, StoreAssociationProposesSecondaryCaptureInThreeSyntaxes) {
    tbtest::TestPeer peer;
    Destination d;
    d.Port = std::to_string(peer.Port());
    d.CalledAET = "TESTPEER";
    DialogRecorder dialog;
    ASSERT_TRUE(SendPage2Pacs(CountedPage(d), kSecondaryCaptureSOPClass, false));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 2; }, 10000));
    const auto associations = peer.Associations();
    ASSERT_EQ(associations.size(), 2u);
    // Association 0 is the verification association; association 1 carries the store.
    const auto& store = associations[1];
    EXPECT_EQ(store.callingAET, "TALLOWBROOK");
    EXPECT_EQ(store.calledAET, "TESTPEER");
    EXPECT_EQ(store.maxPDU, 16384u);
    ASSERT_EQ(store.contexts.size(), 1u);
    EXPECT_EQ(store.contexts[0].abstractSyntax, kSecondaryCaptureSOPClass);
    // The order is part of the expectation: explicit little endian, then explicit big endian, then
    // implicit little endian.
    EXPECT_EQ(store.contexts[0].transferSyntaxes,
              (std::vector<std::string>{UID_LittleEndianExplicitTransferSyntax,
                                        UID_BigEndianExplicitTransferSyntax,
                                        UID_LittleEndianImplicitTransferSyntax}));
}

TEST_F(SendPageTest, LargeJobThroughQueueArrivesCompleteAtStoreScp) {
    auto peer = tbtest::DcmtkPeer::StartStoreScp();
    ASSERT_NE(peer, nullptr);
    DialogRecorder dialog;
    TGeneralQueue queue(100);
    TStatusLed led;
    // The worker thread reads pages from the queue and sends them, and reports through the status
    // LED.
    TDicomThread worker(false, &queue, &led);
    Destination d;
    d.Port = std::to_string(peer->Port());
    d.CalledAET = peer->Aet();
    constexpr int kPages = 150;
    // The store job: every page written with INFINITE, no events served.
    for (int i = 0; i < kPages; ++i) {
        auto page = std::make_unique<TDcmDataSet>();
        FillPage(*page, d, i);
        ASSERT_EQ(queue.WriteItem(page, TGeneralQueue::INFINITE), kQueueOk);
    }
    tbtest::WaitUntil(
        [&] { return peer->ReceivedFiles().size() >= size_t(kPages) && led.Status(); }, 120s);
    // A null result from ShutDown is the expected outcome.
    EXPECT_EQ(worker.ShutDown(), nullptr);
    EXPECT_TRUE(dialog.Shown().empty());
    EXPECT_TRUE(led.Status());

    const auto files = peer->ReceivedFiles();
    ASSERT_EQ(files.size(), size_t(kPages));
    std::vector<bool> seen(kPages, false);
    for (const auto& path : files) {
        DcmFileFormat file;
        ASSERT_TRUE(file.loadFile(path.c_str()).good()) << path;
        ExpectNoDestinationElements(*file.getDataset());
        Sint32 number = 0;
        file.getDataset()->findAndGetSint32(DCM_InstanceNumber, number);
        ASSERT_GE(number, 1);
        ASSERT_LE(number, kPages);
        // Instance numbers must lie between 1 and 150, and with exactly 150 files each slot set
        // once proves that no page was lost or sent twice.
        seen[size_t(number - 1)] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kPages);
}

} // namespace
