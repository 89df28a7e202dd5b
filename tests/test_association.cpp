// Association set-up and the C-ECHO reachability test against real peers.
#include "dicom/SendPageErrorForm.h"
#include "dicom/SupportFunctions.h"
#include "dicom/SupportFunctionsPage.h"
#include "dicom/SupportFunctionsSend.h"
#include "query/QueryRetrieveThread.h"
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dul.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QDeadlineTimer>
#include <QImage>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads a monotonic clock, so a change of the system time cannot stretch or shrink the measured
// bounds.
double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The buffer is zero-filled and one byte longer than the 260 passed, so the name stays
// NUL-terminated even when gethostname truncates it.
std::string LocalHostName() {
    char name[261] = {};
    gethostname(name, 260);
    return name;
}

// One row of the reachability table: how to start its peer, the answer IsOnLine must give, and the
// time the call may take.
struct OnLineCase {
    const char* name;
    // Starts the peer and returns its port; the peer lives in the holder.
    std::function<int(std::shared_ptr<void>&)> start;
    // True when IsOnLine must report the peer as reachable.
    bool expected;
    // Upper bound, in seconds, for the IsOnLine call alone; the peer's start-up time is not
    // counted.
    double maxSeconds;
};

// The port is read before ownership moves into the type-erased holder. The shared_ptr<void> still
// runs Peer's own destructor when the holder lets go.
template <class Peer, class... Args> int Hold(std::shared_ptr<void>& holder, Args&&... args) {
    auto peer = std::make_shared<Peer>(std::forward<Args>(args)...);
    int port = peer->Port();
    holder = peer;
    return port;
}

// Requests an association with the archive "ARCHIVE" on this machine, as
// TALLOWBROOK, for one SOP class; true when it is established.
bool RequestFromArchive(TAssociation& assoc, int port, const char* sopClass) {
    // ok starts false, so it reads true only if RequestAssociation sets it.
    bool ok = false;
    RequestAssociation("127.0.0.1", std::to_string(port), ok, "ARCHIVE", 5, false, sopClass,
                       nullptr, assoc, "TALLOWBROOK");
    return ok;
}

// Starts from the default peer configuration and applies one change, so each table row states only
// what differs.
tbtest::TestPeerConfig Config(std::function<void(tbtest::TestPeerConfig&)> change) {
    tbtest::TestPeerConfig c;
    change(c);
    return c;
}

class IsOnLineTable : public ::testing::TestWithParam<OnLineCase> {};

TEST_P(IsOnLineTable, AnswersWithinItsBound) {
    const auto& c = GetParam();
    std::shared_ptr<void> peer;
    // The peer stays in `peer` until the test body ends, so it outlives the IsOnLine call.
    const int port = c.start(peer);
    const auto t0 = Clock::now();
    // The same final argument, 2, is used for every row. Each row's maxSeconds, from 1 to 8,
    // bounds how long the call may take.
    const bool online = IsOnLine("127.0.0.1", std::to_string(port), "ANY-SCP", "TALLOWBROOK", 2);
    EXPECT_EQ(online, c.expected);
    // The clock starts after the peer is running, so this bounds only the reachability check.
    EXPECT_LT(SecondsSince(t0), c.maxSeconds);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, IsOnLineTable,
    ::testing::Values(
        OnLineCase{"StoreScpUp",
                   [](auto& h) {
                       auto p = tbtest::DcmtkPeer::StartStoreScp("ANY-SCP");
                       // The port must be read before p is moved into the holder.
                       int port = p->Port();
                       h = std::shared_ptr<tbtest::DcmtkPeer>(std::move(p));
                       return port;
                   },
                   true, 5},
        OnLineCase{"ClosedPort", [](auto&) { return tbtest::FreeLoopbackPort(); }, false, 1},
        OnLineCase{"RejectingPeer",
                   [](auto& h) {
                       return Hold<tbtest::TestPeer>(
                           h, Config([](auto& c) {
                               c.association = tbtest::TestPeerConfig::Association::Reject;
                           }));
                   },
                   false, 5},
        OnLineCase{"NoContextAccepted",
                   [](auto& h) {
                       return Hold<tbtest::TestPeer>(
                           h, Config([](auto& c) {
                               c.association =
                                   tbtest::TestPeerConfig::Association::AcceptNoContexts;
                           }));
                   },
                   false, 5},
        OnLineCase{"SilentListener", [](auto& h) { return Hold<tbtest::SilentListener>(h); }, false,
                   8},
        OnLineCase{"NeverAnsweringPeer",
                   [](auto& h) {
                       return Hold<tbtest::TestPeer>(
                           h, Config([](auto& c) {
                               c.fault = tbtest::TestPeerConfig::Fault::NeverAnswer;
                           }));
                   },
                   false, 8},
        OnLineCase{"EchoFailureStatus",
                   [](auto& h) {
                       // The association is set up, but the echo is answered with a failure
                       // status. That must still count as not reachable.
                       return Hold<tbtest::TestPeer>(
                           h, Config([](auto& c) { c.echoStatus = 0xC000; }));
                   },
                   false, 5},
        OnLineCase{"AbortDuringEcho",
                   [](auto& h) {
                       return Hold<tbtest::TestPeer>(
                           h, Config([](auto& c) {
                               c.fault = tbtest::TestPeerConfig::Fault::AbortDuringEcho;
                           }));
                   },
                   false, 5},
        OnLineCase{"EchoSuccess", [](auto& h) { return Hold<tbtest::TestPeer>(h); }, true, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestAssociation, ProposesWhatTheArchiveExpects) {
    tbtest::TestPeer peer;
    TAssociation assoc;
    ASSERT_TRUE(RequestFromArchive(assoc, peer.Port(), kSecondaryCaptureSOPClass));
    // Exactly one presentation context is proposed and accepted, and its ID is 1.
    EXPECT_EQ(assoc.ASC_countAcceptedPresentationContexts(), 1);
    EXPECT_EQ(assoc.ASC_findAcceptedPresentationContextID(kSecondaryCaptureSOPClass), 1);
    // Presentation addresses never cross the wire; read them where they were set.
    EXPECT_EQ(std::string(assoc.Handle()->params->DULparams.callingPresentationAddress),
              LocalHostName());
    EXPECT_EQ(std::string(assoc.Handle()->params->DULparams.calledPresentationAddress),
              "127.0.0.1:" + std::to_string(peer.Port()));
    // The association is released before the peer's record is read. The checks that follow
    // therefore look at a complete association.
    EXPECT_TRUE(assoc.ASC_releaseAssociation().Good());

    // The peer records associations on its own thread, so this waits up to 10000 ms for the first
    // record.
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.Associations().empty(); }, 10000));
    const auto rec = peer.Associations().front();
    EXPECT_EQ(rec.callingAET, "TALLOWBROOK");
    EXPECT_EQ(rec.calledAET, "ARCHIVE");
    // The requester proposes a maximum PDU size of 16384 bytes.
    EXPECT_EQ(rec.maxPDU, 16384u);
    EXPECT_EQ(rec.implementationClassUID, ImplementationClassUID());
    EXPECT_EQ(rec.implementationVersionName, "REZURU_ZEZIV_353");
    ASSERT_EQ(rec.contexts.size(), 1u);
    EXPECT_EQ(rec.contexts[0].id, 1);
    EXPECT_EQ(rec.contexts[0].abstractSyntax, kSecondaryCaptureSOPClass);
    // The proposed transfer syntaxes, in order, are Explicit VR Little Endian, Explicit VR Big
    // Endian and Implicit VR Little Endian.
    EXPECT_EQ(rec.contexts[0].transferSyntaxes,
              (std::vector<std::string>{"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2",
                                        "1.2.840.10008.1.2"}));
}

TEST(CheckCondition, KeepsTheLastFailure) {
    // A failing condition makes CheckCondition return false and records both its code and its
    // text.
    EXPECT_FALSE(CheckCondition(TOFCondition(0x317, "Peer aborted Association")));
    EXPECT_EQ(LastConditionCode(), 0x317);
    EXPECT_EQ(LastConditionText(), "Peer aborted Association");
    // A success returns true and sets the code back to 0. The text stays as the last failure left
    // it.
    EXPECT_TRUE(CheckCondition(TOFCondition()));
    EXPECT_EQ(LastConditionCode(), 0);
    EXPECT_EQ(LastConditionText(), "Peer aborted Association");
}

// The shared record follows every thread; each thread's own record follows
// only that thread, so another thread's failure never passes for its own.
TEST(CheckCondition, EachThreadAlsoKeepsItsOwnRecord) {
    CheckCondition(TOFCondition(0x317, "here"));
    // join makes the other thread's write finish before the shared record is read.
    std::thread([] { CheckCondition(TOFCondition(0x319, "there")); }).join();
    EXPECT_EQ(LastConditionCode(), 0x319);
    EXPECT_EQ(LastConditionText(), "there");
    EXPECT_EQ(LastConditionCodeOnThisThread(), 0x317);
    EXPECT_EQ(LastConditionTextOnThisThread(), "here");
    // A success on another thread clears the shared code but leaves this thread's own record
    // alone.
    std::thread([] { CheckCondition(TOFCondition()); }).join();
    EXPECT_EQ(LastConditionCode(), 0);
    EXPECT_EQ(LastConditionCodeOnThisThread(), 0x317);
}

TEST(CheckCondition, RefusedAssociationLeavesTheToolkitReason) {
    tbtest::TestPeer peer(
        Config([](auto& c) { c.association = tbtest::TestPeerConfig::Association::Reject; }));
    EXPECT_FALSE(IsOnLine("127.0.0.1", std::to_string(peer.Port()), "ARCHIVE", "TALLOWBROOK", 2));
    // The toolkit's own reason for the rejection is kept, so it contains "Rejected" in some letter
    // case.
    EXPECT_TRUE(LastConditionText().contains("Rejected", Qt::CaseInsensitive))
        << LastConditionText().toStdString();
}

// Destruction is checked in four states: untouched, network only, after a failed request, and
// while established.
TEST(TAssociation, DestroyedInEveryState) {
    { TAssociation a; }
    {
        TAssociation a;
        EXPECT_TRUE(a.ASC_initializeNetwork(NET_REQUESTOR, 0, 1, 0).Good());
    }
    {
        TAssociation a;
        bool ok = true;
        // ok starts true, so the EXPECT_FALSE below proves that a failed request clears it.
        RequestAssociation("127.0.0.1", std::to_string(tbtest::FreeLoopbackPort()), ok, "X", 1,
                           false, kVerificationSOPClass, nullptr, a, "Y");
        EXPECT_FALSE(ok);
        // Releasing an association that never came up reports Bad.
        EXPECT_TRUE(a.ASC_releaseAssociation().Bad());
    }
    {
        tbtest::TestPeer peer;
        TAssociation a;
        bool ok = false;
        RequestAssociation("127.0.0.1", std::to_string(peer.Port()), ok, "X", 2, false,
                           kVerificationSOPClass, nullptr, a, "Y");
        EXPECT_TRUE(ok); // destroyed while established: aborted, not leaked
    }
}

// A PDV header goes out together with its payload, a page larger than the
// socket's buffer whole; a header with nothing behind it must not be held
// back. The kernel would release a held-back
// release or abort request only after 200 ms, so the fastest of a few
// rounds shows it on any machine.
TEST(TAssociation, ReleaseAndAbortRightAfterAPageDoNotStall) {
    // The whole check runs twice, once ending by release and once by abort.
    for (const bool release : {true, false}) {
        SCOPED_TRACE(release ? "release" : "abort");
        // Only the fastest of five rounds counts. One round slowed by scheduling cannot fail the
        // test, while a stall present every round still does.
        double fastest = 1e9;
        for (int round = 0; round < 5; ++round) {
            // A fresh peer each round makes FinishedAssociations() == 1 count only this round's
            // association.
            tbtest::TestPeer peer;
            TAssociation assoc;
            ASSERT_TRUE(RequestFromArchive(assoc, peer.Port(), kSecondaryCaptureSOPClass));
            // Some 500 PDVs of 16 KB and a short last one: more than the
            // socket takes at once, so writes come back short and must be
            // completed.
            TDcmDataSet page;
            DcmDataset& ds = page.DataSet();
            ds.putAndInsertString(DCM_SOPClassUID, kSecondaryCaptureSOPClass);
            ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.743.5.1");
            // The pixel length grows by one byte per round, from 8000001 to 8000005. The short
            // last PDV therefore has a different length in each round.
            std::vector<Uint8> pixels(8000001 + round, 0x5A);
            ds.putAndInsertUint8Array(DCM_PixelData, pixels.data(), pixels.size());
            T_DIMSE_C_StoreRQ request{};
            T_DIMSE_C_StoreRSP response{};
            request.MessageID = assoc.NextMessageID();
            // strlcpy truncates to the fixed-size UID fields and NUL-terminates them.
            OFStandard::strlcpy(request.AffectedSOPClassUID, kSecondaryCaptureSOPClass,
                                sizeof request.AffectedSOPClassUID);
            OFStandard::strlcpy(request.AffectedSOPInstanceUID, "1.2.826.0.1.3680043.10.743.5.1",
                                sizeof request.AffectedSOPInstanceUID);
            request.DataSetType = DIMSE_DATASET_PRESENT;
            // Context ID 1 is the one accepted for this SOP class, as the previous test shows.
            ASSERT_TRUE(assoc
                            .DIMSE_StoreUser(1, request, nullptr, &page, nullptr, nullptr,
                                             DIMSE_BLOCKING, 5, response)
                            .Good());
            EXPECT_EQ(response.DimseStatus, 0);
            // Timing starts only after the store response. It covers just the release or abort up
            // to the moment the peer sees the association end.
            const auto start = Clock::now();
            EXPECT_TRUE(release ? assoc.ASC_releaseAssociation().Good()
                                : assoc.ASC_abortAssociation().Good());
            // The peer counts an association as finished once it has ended, by release or by
            // abort.
            ASSERT_TRUE(peer.WaitFor([&] { return peer.FinishedAssociations() == 1; }, 5000));
            fastest = std::min(fastest, SecondsSince(start));
            if (release) {
                // Only the release path should leave the peer's record marked as released.
                EXPECT_TRUE(peer.Associations().front().released);
            }
            // The page is stored exactly once, whichever way the association ends.
            EXPECT_EQ(peer.StoredSOPInstanceUIDs().size(), 1u);
        }
        // The bound is 0.15 s, below the 200 ms that a held-back request would cost.
        EXPECT_LT(fastest, 0.15);
    }
}

// Implicit VR Little Endian element bytes, as a peer writes them raw.
void PutImplicit(std::string& out, uint16_t group, uint16_t element, const std::string& value) {
    // Writes the low byte first: group 0x0010 gives the bytes 0x10 then 0x00.
    const auto put16 = [&](uint16_t v) {
        out += char(v & 0xFF);
        out += char(v >> 8);
    };
    put16(group);
    put16(element);
    // The 32-bit value length goes out as two little-endian halves, low half first. "P-7 " gives
    // 04 00 00 00. The value is not padded, so callers must pass an even length.
    const auto length = uint32_t(value.size());
    put16(uint16_t(length & 0xFFFF));
    put16(uint16_t(length >> 16));
    out += value;
}

// Writes the most significant byte first, the order PDU and PDV length fields use: 0x00000102
// gives 00 00 01 02.
void PutBig32(std::string& out, uint32_t v) {
    out += {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
}

// Two little-endian bytes: 0x8020 gives 0x20 then 0x80.
std::string U16(uint16_t v) {
    return {char(v & 0xFF), char(v >> 8)};
}

// A C-FIND-RSP command set, group length first.
std::string FindResponseCommand(uint16_t messageID, uint16_t status, bool withDataSet) {
    std::string body;
    std::string uid = UID_FINDStudyRootQueryRetrieveInformationModel;
    // DICOM values have even length, so an odd-length UID gets one trailing NUL.
    if (uid.size() % 2 != 0)
        uid += '\0';
    PutImplicit(body, 0x0000, 0x0002, uid);
    // Command Field 0x8020 marks a C-FIND-RSP.
    PutImplicit(body, 0x0000, 0x0100, U16(0x8020));
    // (0000,0120) is the ID of the request being answered.
    PutImplicit(body, 0x0000, 0x0120, U16(messageID));
    // Command Data Set Type 0x0101 says no data set follows. 0x0000 marks a pending response whose
    // identifier follows.
    PutImplicit(body, 0x0000, 0x0800, U16(withDataSet ? 0x0000 : 0x0101));
    PutImplicit(body, 0x0000, 0x0900, U16(status));
    // The group length counts only the elements after it, so it is measured before being placed in
    // front of them.
    const auto n = uint32_t(body.size());
    std::string command;
    PutImplicit(command, 0x0000, 0x0000,
                {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24)});
    return command + body;
}

// A peer may put PDVs of more than one message into one P-DATA PDU. Here
// the identifier of the pending response and the final response share a
// PDU: the query must take both from it, and not wait on the socket for a
// final response that has come already. (DCMTK itself misreads a PDU of
// three PDVs of different lengths, so two is what a peer can rely on.)
TEST(TAssociation, FindResponsesPackedInOnePduAreAllRead) {
    // A raw toolkit acceptor plays the peer, so the exact bytes of each PDU can be chosen.
    const int port = tbtest::FreeLoopbackPort();
    T_ASC_Network* net = nullptr;
    ASSERT_TRUE(ASC_initializeNetwork(NET_ACCEPTOR, port, 5, &net).good());
    std::thread peer([net] {
        T_ASC_Association* assoc = nullptr;
        // Waits up to 10 for an association request. On failure the thread cleans up and ends, and
        // the requester side then fails its own checks.
        if (ASC_receiveAssociation(net, &assoc, ASC_DEFAULTMAXPDU, nullptr, nullptr, OFFalse,
                                   DUL_NOBLOCK, 10)
                .bad()) {
            ASC_destroyAssociation(&assoc);
            return;
        }
        const char* abstract[] = {UID_FINDStudyRootQueryRetrieveInformationModel};
        const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
        // Only the study-root FIND class is accepted, and only with Implicit VR Little Endian, the
        // encoding the hand-built elements use.
        ASC_acceptContextsWithPreferredTransferSyntaxes(assoc->params, abstract, 1, syntaxes, 1);
        T_ASC_PresentationContextID pcid = 0;
        T_DIMSE_Message request{};
        DcmDataset* query = nullptr;
        // The responses are written only if the association, the request command and the query
        // data set all succeed.
        if (ASC_acknowledgeAssociation(assoc).good() &&
            DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, 10, &pcid, &request, nullptr).good() &&
            DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, 10, &pcid, &query, nullptr,
                                         nullptr)
                .good()) {
            // Each response must answer this message ID.
            const uint16_t id = request.msg.CFindRQ.MessageID;
            std::string identifier;
            // The patient ID is padded to even length. The requester must read it back as "P-7",
            // without the space.
            PutImplicit(identifier, 0x0010, 0x0020, "P-7 ");
            // One PDV a part, every one the last of its part.
            const auto pdu = [&](std::initializer_list<std::pair<std::string, bool>> parts) {
                // The first six bytes are the PDU header: type 0x04 (P-DATA-TF), a reserved byte,
                // and a length written in at the end.
                std::string out(6, '\0');
                out[0] = 0x04;
                for (const auto& [bytes, command] : parts) {
                    // The PDV item length also counts the context ID byte and the control header
                    // byte, hence + 2.
                    PutBig32(out, uint32_t(bytes.size() + 2));
                    out += char(pcid);
                    // Control header: bit 0 marks a command and bit 1 the last fragment. A command
                    // PDV gets 3 and a data set PDV gets 2.
                    out += char((command ? 1 : 0) | 2);
                    out += bytes;
                }
                std::string length;
                // The PDU length excludes its own six-byte header and replaces bytes 2 to 5.
                PutBig32(length, uint32_t(out.size() - 6));
                return out.replace(2, 4, length);
            };
            // The first PDU holds only the pending response, status 0xFF00, whose identifier
            // follows.
            std::string wire = pdu({{FindResponseCommand(id, 0xFF00, true), true}});
            // The second PDU carries the identifier and the final success response together, as
            // two PDVs.
            wire += pdu({{identifier, false}, {FindResponseCommand(id, 0x0000, false), true}});
            // The bytes go straight onto the transport connection, so the toolkit cannot split or
            // regroup them.
            DUL_getTransportConnection(assoc->DULassociation)->write(wire.data(), wire.size());
            T_DIMSE_Message next{};
            // Acknowledging the requester's release lets its ASC_releaseAssociation succeed.
            if (DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, 10, &pcid, &next, nullptr) ==
                DUL_PEERREQUESTEDRELEASE)
                ASC_acknowledgeRelease(assoc);
        }
        // Cleanup runs whether or not the exchange got as far as sending the responses.
        delete query;
        ASC_dropSCPAssociation(assoc);
        ASC_destroyAssociation(&assoc);
    });

    {
        // The requester lives in its own block, so its association ends before the peer thread is
        // joined.
        TAssociation assoc;
        const bool ok =
            RequestFromArchive(assoc, port, UID_FINDStudyRootQueryRetrieveInformationModel);
        EXPECT_TRUE(ok);
        if (ok) {
            T_DIMSE_C_FindRQ request{};
            request.MessageID = assoc.NextMessageID();
            OFStandard::strlcpy(request.AffectedSOPClassUID,
                                UID_FINDStudyRootQueryRetrieveInformationModel,
                                sizeof request.AffectedSOPClassUID);
            TDcmDataSet query;
            DcmPutString(query, 0x0008, 0x0052, "STUDY");
            // An empty patient ID asks for it as a return key.
            DcmPutString(query, 0x0010, 0x0020, "");
            std::vector<std::string> ids;
            T_DIMSE_C_FindRSP response{};
            const auto start = Clock::now();
            // The callback runs once per pending response and collects the patient ID of each
            // identifier.
            const TOFCondition cond = assoc.DIMSE_FindUser(
                1, request, query,
                [&](T_DIMSE_C_FindRQ*, int, T_DIMSE_C_FindRSP*, TDcmDataSet& found) {
                    std::string id;
                    DcmFindAndGetString(found, 0x0010, 0x0020, false, id);
                    ids.push_back(id);
                },
                DIMSE_BLOCKING, 5, response, nullptr);
            EXPECT_TRUE(cond.Good()) << cond.Text();
            // The timeout is 5. If the already-read final response were missed, the call would
            // wait on the socket until the timeout, beyond 4 seconds.
            EXPECT_LT(SecondsSince(start), 4.0);
            EXPECT_EQ(response.DimseStatus, 0);
            // Exactly one identifier must be delivered, with its padding removed.
            EXPECT_EQ(ids, std::vector<std::string>{"P-7"});
            EXPECT_TRUE(assoc.ASC_releaseAssociation().Good());
        }
    }
    // The thread uses net, so it must end before the network is dropped.
    peer.join();
    ASC_dropNetwork(&net);
}

// Every identifier a C-FIND of the peer gives, printed in full, in order;
// the final status in `status`.
std::vector<std::string> FindRows(const tbtest::TestPeerConfig& config, uint16_t& status,
                                  std::string& failure) {
    // Every call gets a fresh peer with the given configuration, so the plain and packed runs
    // start alike.
    tbtest::TestPeer peer(config);
    TAssociation assoc;
    std::vector<std::string> rows;
    // The marker "no association" sets this case apart from a failed find or release.
    if (!RequestFromArchive(assoc, peer.Port(), UID_FINDStudyRootQueryRetrieveInformationModel)) {
        failure = "no association";
        return rows;
    }
    T_DIMSE_C_FindRQ request{};
    request.MessageID = assoc.NextMessageID();
    OFStandard::strlcpy(request.AffectedSOPClassUID, UID_FINDStudyRootQueryRetrieveInformationModel,
                        sizeof request.AffectedSOPClassUID);
    TDcmDataSet query;
    DcmPutString(query, 0x0008, 0x0052, "STUDY");
    DcmPutString(query, 0x0010, 0x0010, "");
    T_DIMSE_C_FindRSP response{};
    // The context ID is taken from the accepted contexts rather than assumed.
    const TOFCondition cond = assoc.DIMSE_FindUser(
        assoc.ASC_findAcceptedPresentationContextID(UID_FINDStudyRootQueryRetrieveInformationModel),
        request, query,
        [&](T_DIMSE_C_FindRQ*, int count, T_DIMSE_C_FindRSP* rsp, TDcmDataSet& found) {
            std::ostringstream row;
            // Each row holds the response count, the status and the full identifier dump. Any
            // difference in values or in order then shows as a string mismatch.
            row << count << ' ' << rsp->DimseStatus << '\n';
            found.DataSet().print(row);
            rows.push_back(row.str());
        },
        DIMSE_BLOCKING, 10, response, nullptr);
    // A failed find is reported first; the release is tried only after a successful find.
    if (cond.Bad())
        failure = cond.Text();
    else if (!assoc.ASC_releaseAssociation().Good())
        failure = "release failed";
    // The status is handed back even when the find failed.
    status = response.DimseStatus;
    return rows;
}

// Archives may pack the pieces of many responses into one P-DATA PDU, the
// end of one and the start of the next in the same PDU. Every row read from
// such a stream is the row read when each response comes by itself.
TEST(TAssociation, FindResponsesPackedManyToAPduReadAsSentPlainly) {
    tbtest::TestPeerConfig config;
    for (int i = 0; i < 1000; ++i) {
        // Names and IDs of many lengths, so that no two PDVs in a row are
        // alike.
        const std::string n = std::to_string(i);
        // The run of x's has i % 37 characters, so i = 40 gives "Name^xxx40". The ID also grows
        // with the digits of i.
        config.findResponses.push_back("(0008,0052) CS [STUDY]\n(0010,0010) PN [Name^" +
                                       std::string(size_t(i % 37), 'x') + n +
                                       "]\n(0010,0020) LO [ID-" + n + "]\n");
    }
    // 0xFFFF is preset, so a status that is never written cannot pass as success.
    uint16_t plainStatus = 0xFFFF;
    std::string failure;
    // The baseline run leaves findResponsesPerPdu at its default.
    const std::vector<std::string> plain = FindRows(config, plainStatus, failure);
    ASSERT_EQ(failure, "");
    ASSERT_EQ(plain.size(), 1000u);
    EXPECT_EQ(plainStatus, 0);
    // With 3 per PDU, 1000 responses make 333 full PDUs and a last one holding a single response.
    // With 100 per PDU they make 10 full ones.
    for (const int perPdu : {1, 3, 100}) {
        SCOPED_TRACE(std::to_string(perPdu) + " responses per PDU");
        config.findResponsesPerPdu = perPdu;
        uint16_t status = 0xFFFF;
        failure.clear();
        const std::vector<std::string> packed = FindRows(config, status, failure);
        EXPECT_EQ(failure, "");
        EXPECT_EQ(status, 0);
        ASSERT_EQ(packed.size(), plain.size());
        // ASSERT stops at the first row that differs and names its index.
        for (size_t i = 0; i < plain.size(); ++i)
            ASSERT_EQ(packed[i], plain[i]) << "row " << i;
    }
}

} // namespace

// The one association path serves the C-ECHO test, the C-STORE of a page and
// the C-FIND of a search. Whichever of them fails to set its association up
// says which step failed and for which peer, beside its own line.
enum class PathCaller { Echo, Store, Find };

// One failure case: which caller, whether any peer listens, how the peer treats associations, its
// echo status, and the text parts that must appear.
struct PathFailureCase {
    const char* name;
    PathCaller caller;
    // When true, a free port is used and no peer is started.
    bool peerDown; // nothing listens on the port
    tbtest::TestPeerConfig::Association association;
    uint16_t echoStatus;
    std::vector<const char*> expected; // every one is part of the text
};

// Ignores every result and only notes when the query has finished.
class RecordingReceiver : public TQueryResultReceiver {
  public:
    void WMPatientResults(TQueryRetrieveData*) override {}
    void WMStudyResults(TQueryRetrieveData*) override {}
    void WMSeriesResults(TQueryRetrieveData*) override {}
    void WMQueryFinished(TQueryRetrieveData*) override { finished = true; }
    bool finished = false;
};

// The failure text each caller gives the operator for this destination.
std::string FailureTextOf(PathCaller caller, const TDestination& d) {
    switch (caller) {
    case PathCaller::Echo: {
        std::string failure;
        // The IsOnLine overload that takes a destination writes the failure text into `failure`.
        EXPECT_FALSE(IsOnLine(d, &failure));
        return failure;
    }
    case PathCaller::Store: {
        QStringList shown;
        // Captures the lines the failed send presents to the operator, for the span of this case.
        tbtest::ScopedHook presenter(SetSendPageErrorPresenter,
                                     [&](const QStringList& lines) { shown = lines; });
        auto page = std::make_unique<TDcmDataSet>();
        DcmPutString(*page, 0x0008, 0x0016, kSecondaryCaptureSOPClass);
        DcmPutString(*page, 0x0008, 0x0018, "1.2.826.0.1.3680043.10.743.99");
        // The destination is written into the page itself, and SendPage2Pacs reads it from there.
        PutPageDestination(*page, d);
        EXPECT_FALSE(SendPage2Pacs(std::move(page), kSecondaryCaptureSOPClass, false));
        return shown.join(QLatin1Char('\n')).toStdString();
    }
    case PathCaller::Find: {
        RecordingReceiver receiver;
        TQueryRetrieveData job;
        job.ClientHandle = &receiver;
        job.HostName = d.Host;
        // The port string becomes a number, and the timeout goes from seconds to milliseconds: 5
        // gives 5000.
        job.Port = uint32_t(std::stoul(d.Port));
        job.CalledAET = d.CalledAET;
        job.CallingAET = d.CallingAET;
        job.Timeout = uint32_t(d.TimeOutSeconds) * 1000;
        job.InformationModel = INFORMATION_MODEL_STUDY_ROOT;
        job.QueryLevel = QUERY_LEVEL_STUDY;
        job.DataSet = std::make_unique<TDcmDataSet>();
        DcmPutString(*job.DataSet, 0x0008, 0x0052, "STUDY");
        // Waits up to 20000 ms for the receiver to see the query finish, then up to 5000 ms more
        // for the worker thread to end.
        TQueryRetrieveThread worker(&job);
        EXPECT_TRUE(tbtest::WaitUntil([&] { return receiver.finished; }, 20000));
        EXPECT_TRUE(worker.wait(QDeadlineTimer(5000)));
        // The query's failure text is left in the job's ErrorMessage.
        return job.ErrorMessage.toStdString();
    }
    }
    // Reached only for a value outside the three enum cases.
    return {};
}

TEST(AssociationPath, FailureTextsNameTheStepAndThePeer) {
    tbtest::Application("test_association");
    using Assoc = tbtest::TestPeerConfig::Association;
    // Store cases go through a verification echo first. Reject stops them at the echo, while
    // RejectUnlessVerification lets the echo pass and refuses the store's own association.
    const PathFailureCase cases[] = {
        {"echo, rejected", PathCaller::Echo, false, Assoc::Reject, 0, {"ASC_requestAssociation"}},
        {"echo, nobody listening",
         PathCaller::Echo,
         true,
         Assoc::Accept,
         0,
         {"ASC_requestAssociation"}},
        {"echo, failure status",
         PathCaller::Echo,
         false,
         Assoc::Accept,
         0xC000,
         {"C-ECHO", "status 0xC000"}},
        {"store, echo rejected",
         PathCaller::Store,
         false,
         Assoc::Reject,
         0,
         {"did not answer the verification request", "ASC_requestAssociation"}},
        {"store, store association rejected",
         PathCaller::Store,
         false,
         Assoc::RejectUnlessVerification,
         0,
         {"Failed to request association", "ASC_requestAssociation", "Rejected"}},
        {"find, rejected",
         PathCaller::Find,
         false,
         Assoc::Reject,
         0,
         {"ASC_requestAssociation", "Rejected"}},
        {"find, nobody listening",
         PathCaller::Find,
         true,
         Assoc::Accept,
         0,
         {"ASC_requestAssociation"}},
    };
    for (const PathFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<tbtest::TestPeer> peer;
        int port = 0;
        // A peer-down case leaves `peer` empty, so nothing listens on the chosen port.
        if (c.peerDown) {
            port = tbtest::FreeLoopbackPort();
        } else {
            tbtest::TestPeerConfig config;
            config.association = c.association;
            config.echoStatus = c.echoStatus;
            peer = std::make_unique<tbtest::TestPeer>(config);
            port = peer->Port();
        }
        // Host, port, called AE, calling AE and timeout, in that order.
        const TDestination d{"127.0.0.1", std::to_string(port), "TESTPEER", "TALLOWBROOK", 5};
        const std::string text = FailureTextOf(c.caller, d);
        EXPECT_NE(text.find("TESTPEER at 127.0.0.1:" + std::to_string(port)), std::string::npos)
            << text;
        for (const char* part : c.expected)
            EXPECT_NE(text.find(part), std::string::npos) << "\"" << part << "\" in: " << text;
    }
}

// A page far larger than the socket's send buffer, in 16 KB PDUs: every
// write that the buffer cuts short must still go out whole.
TEST(AssociationPath, LargePageGoesOutWholeIn16KPdus) {
    // The store peer accepts PDUs of at most 16384 bytes, so the page needs hundreds of them.
    auto peer = tbtest::DcmtkPeer::StartStoreScp("STORESCP", {"--max-pdu", "16384"});
    ASSERT_NE(peer, nullptr);
    QStringList shown;
    // The captured lines are printed if the send fails.
    tbtest::ScopedHook presenter(SetSendPageErrorPresenter,
                                 [&](const QStringList& lines) { shown = lines; });
    auto page = std::make_unique<TDcmDataSet>();
    std::string uid;
    // Each page gets fresh study and series UIDs.
    GenerateUID("", uid);
    DcmPutString(*page, 0x0020, 0x000D, uid);
    GenerateUID("", uid);
    DcmPutString(*page, 0x0020, 0x000E, uid);
    // 1600 × 1200 × 3 bytes come to 5,760,000 bytes of pixels.
    QImage image(1600, 1200, QImage::Format_RGB888); // 5.8 MB of pixels
    image.fill(QColor(10, 20, 30));
    std::string error;
    ASSERT_TRUE(CreateSCFile(0, *page, image, error)) << error;
    PutPageDestination(*page,
                       {"127.0.0.1", std::to_string(peer->Port()), "STORESCP", "TALLOWBROOK", 10});
    EXPECT_TRUE(SendPage2Pacs(std::move(page), kSecondaryCaptureSOPClass, false))
        << shown.join(QLatin1Char('\n')).toStdString();
    const auto files = peer->ReceivedFiles();
    ASSERT_EQ(files.size(), 1u) << peer->Log();
    // The stored file must be larger than the 5,760,000 raw pixel bytes, so no short write lost
    // part of the page.
    EXPECT_GT(std::filesystem::file_size(files[0]), 1600u * 1200u * 3u);
}
