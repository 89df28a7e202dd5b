/*
 * Runs a DICOM acceptor on a loopback port for tests. A background thread accepts one association
 * at a time through DCMTK, records what the requestor proposed, negotiates as the configuration
 * says, then answers C-ECHO, C-STORE and C-FIND or misbehaves as TestPeerConfig's fault fields
 * ask. WireLayer replaces DCMTK's transport so that each connection can split, trickle or stall
 * the PDUs it writes. All that the thread records sits in Impl behind one mutex, and the public
 * getters return copies taken under it. Destruction sets stop, which every wait checks in 20 ms
 * slices, and shuts the socket down if the thread does not finish in time.
 */
#include "tests/support/Peers.h"
#include "tests/support/QtTestSupport.h"

#include "tests/support/Dimse.h"
#include "tests/support/PeersInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/diutil.h>

using namespace std::chrono_literals;

namespace tbtest {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds handed to ASC_initializeNetwork as its association-control timeout.
constexpr int kAcseTimeoutSeconds = 3;
// Seconds a DIMSE receive may take for the rest of a message once polling has shown data waiting.
constexpr int kDimseTimeoutSeconds = 10;
// The longest any wait sleeps or polls before it checks stop and the requestor's state again, so
// destruction is noticed within about 20 ms.
constexpr auto kPollSlice = 20ms;

// Transfer syntaxes Negotiate prefers, in this order, for any context it accepts.
const char* const kUncompressed[] = {UID_LittleEndianExplicitTransferSyntax,
                                     UID_LittleEndianImplicitTransferSyntax,
                                     UID_BigEndianExplicitTransferSyntax};

// The non-storage abstract syntaxes the peer accepts: verification and three C-FIND information
// models.
bool IsQuerySyntax(const std::string& uid) {
    return uid == UID_VerificationSOPClass ||
           uid == UID_FINDPatientRootQueryRetrieveInformationModel ||
           uid == UID_FINDStudyRootQueryRetrieveInformationModel ||
           uid == UID_FINDModalityWorklistInformationModel;
}

// A linear search of DCMTK's table of storage SOP class UIDs.
bool IsStorageSyntax(const std::string& uid) {
    for (int i = 0; i < numberOfDcmAllStorageSOPClassUIDs; ++i) {
        if (uid == dcmAllStorageSOPClassUIDs[i]) {
            return true;
        }
    }
    return false;
}

// DCMTK keeps the association's socket to itself; polling it directly lets
// the thread wait in short slices and lets the destructor unblock it.
struct SocketOf : DcmTransportConnection {
    // Reaches the protected getSocket through a member pointer formed inside a derived class,
    // which the language permits, and applies it to the base object. Returns -1 when the
    // association has no transport connection.
    static int Get(T_ASC_Association* assoc) {
        DcmTransportConnection* connection = DUL_getTransportConnection(assoc->DULassociation);
        if (connection == nullptr) {
            return -1;
        }
        return static_cast<int>((connection->*(&SocketOf::getSocket))());
    }
};

// Readable means poll saw data, TimedOut that the deadline passed, Stopped that the peer is being
// destroyed.
enum class Wait { Readable, TimedOut, Stopped };
// Continue keeps the association being served; Ended tells the caller to stop serving it and
// return.
enum class Outcome { Continue, Ended };

// Loops because send may write fewer bytes than asked. EINTR retries; any other error or a zero
// return gives false. MSG_NOSIGNAL stops a closed connection from raising SIGPIPE.
bool SendAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// True once the requestor has closed or shut down its side.
bool RequestorGone(int fd) {
    // A zero timeout makes this a check that never blocks; POLLRDHUP reports the other side's
    // shutdown of writing even while unread data is still pending.
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The peer's connections write their PDUs the way the configuration asks.
class WireLayer : public DcmTransportLayer {
  public:
    // Keeps references to Impl's config and stop flag, which live as long as the layer does.
    WireLayer(const TestPeerConfig& config, const std::atomic<bool>& stop)
        : config_(config), stop_(stop) {}

    // DCMTK calls this for each accepted socket; secure connections get null. Associations are
    // counted from zero, so with wireFromAssociation 2 the first two connections write whole PDUs
    // and the third onward follow config.wire.
    DcmTransportConnection* createConnection(DcmNativeSocketType openSocket,
                                             OFBool useSecureLayer) override {
        if (useSecureLayer) {
            return nullptr;
        }
        const bool active = associations_++ >= config_.wireFromAssociation;
        return new Connection(openSocket, config_, stop_, active);
    }

  private:
    class Connection : public DcmTCPConnection {
      public:
        // mode_ is fixed at creation: a connection that is not active always writes Whole.
        Connection(DcmNativeSocketType s, const TestPeerConfig& config,
                   const std::atomic<bool>& stop, bool active)
            : DcmTCPConnection(s), config_(config), stop_(stop),
              mode_(active ? config.wire : TestPeerConfig::Wire::Whole) {}

        // Follows PDU boundaries across calls through pos_ and total_, since one PDU may arrive
        // over several writes. Each pass sends a chunk no longer than the rest of the 6-byte
        // header or of the PDU, then shortens it by mode: SplitHeaders cuts the header after 3
        // bytes and pauses 10 ms, TrickleData sends probed P-DATA one byte at a time with
        // trickleMs pauses, StallInData stops 8 bytes into the first probed P-DATA and waits.
        // Returns nbyte on success, -1 when a send fails or a pause or stall ends early.
        ssize_t write(void* buf, size_t nbyte) override {
            const auto* data = static_cast<const unsigned char*>(buf);
            const int fd = getSocket();
            size_t done = 0;
            while (done < nbyte) {
                // At the start of a PDU its first byte, the type, tells whether it is P-DATA-TF;
                // pdataSeen_ counts those PDUs on this connection.
                if (pos_ == 0) {
                    pdata_ = data[done] == 0x04;
                    if (pdata_) {
                        ++pdataSeen_;
                    }
                }
                // Up to the end of the header, or of the PDU.
                size_t chunk = nbyte - done;
                if (pos_ < 6) {
                    chunk = std::min<size_t>(chunk, 6 - pos_);
                } else {
                    chunk = std::min<uint64_t>(chunk, total_ - pos_);
                }
                // Only P-DATA PDUs after the first wireAfterPdus are altered: with wireAfterPdus
                // 1, the second P-DATA on the connection is the first probed one.
                const bool probed = pdata_ && pdataSeen_ > config_.wireAfterPdus;
                switch (mode_) {
                case TestPeerConfig::Wire::SplitHeaders:
                    if (pos_ == 0) {
                        chunk = std::min<size_t>(chunk, 3);
                    }
                    break;
                case TestPeerConfig::Wire::TrickleData:
                    if (probed) {
                        chunk = 1;
                    }
                    break;
                case TestPeerConfig::Wire::StallInData:
                    // Only the first probed PDU stalls. Its 8 bytes cover the 6-byte PDU header
                    // and the first two bytes of the PDV length, so the requestor sees a PDU begun
                    // but never finished.
                    if (probed && pdataSeen_ == config_.wireAfterPdus + 1) {
                        if (pos_ >= 8) {
                            // Returns -1 without sending the rest, whether the stall ended through
                            // stop or through the requestor leaving.
                            Stall(fd);
                            return -1;
                        }
                        chunk = std::min<size_t>(chunk, 8 - pos_);
                    }
                    break;
                case TestPeerConfig::Wire::Whole:
                    break;
                }
                if (!SendAll(fd, data + done, chunk)) {
                    return -1;
                }
                // Advance is given exactly the bytes that were sent, so pos_ stays in step with
                // the wire.
                Advance(data + done, chunk);
                done += chunk;
                // pos_ 3 means half the header is out, so the pause falls in the middle of the
                // header.
                if (mode_ == TestPeerConfig::Wire::SplitHeaders && pos_ == 3 && !Pause(10ms, fd)) {
                    return -1;
                }
                if (mode_ == TestPeerConfig::Wire::TrickleData && probed &&
                    !Pause(std::chrono::milliseconds(config_.trickleMs), fd)) {
                    return -1;
                }
            }
            return static_cast<ssize_t>(nbyte);
        }

      private:
        // Copies a PDU's first six bytes into head_ and, at six, reads the big-endian length in
        // bytes 2 to 5 to set total_; length bytes 00 00 00 0A give total_ 16. The reset to 0
        // after the loop relies on write's chunks never crossing the end of a PDU.
        void Advance(const unsigned char* bytes, size_t n) {
            for (size_t i = 0; i < n; ++i) {
                if (pos_ < 6) {
                    head_[pos_] = bytes[i];
                }
                ++pos_;
                if (pos_ == 6) {
                    total_ = 6 + ((uint64_t{head_[2]} << 24) | (uint64_t{head_[3]} << 16) |
                                  (uint64_t{head_[4]} << 8) | uint64_t{head_[5]});
                }
            }
            if (pos_ >= 6 && pos_ == total_) {
                pos_ = 0;
            }
        }

        // False when the peer is being destroyed or the requestor went away.
        bool Pause(std::chrono::milliseconds length, int fd) {
            const auto until = Clock::now() + length;
            // Sleeps in slices of at most kPollSlice and checks stop and the requestor before each
            // one.
            while (Clock::now() < until) {
                if (stop_ || RequestorGone(fd)) {
                    return false;
                }
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(kPollSlice, until - Clock::now()));
            }
            return true;
        }

        // Blocks until the peer is being destroyed or the requestor closes, checking every 20 ms;
        // nothing more is written.
        void Stall(int fd) {
            while (!stop_ && !RequestorGone(fd)) {
                std::this_thread::sleep_for(kPollSlice);
            }
        }

        const TestPeerConfig& config_;
        const std::atomic<bool>& stop_;
        const TestPeerConfig::Wire mode_;
        uint64_t pos_ = 0; // bytes of the current PDU written so far
        // Six plus the current PDU's length field, set once its header is complete.
        uint64_t total_ = 0;
        // The current PDU's header bytes as they went out.
        unsigned char head_[6] = {};
        bool pdata_ = false;
        // P-DATA-TF PDUs begun on this connection, the one being written included.
        int pdataSeen_ = 0;
    };

    const TestPeerConfig& config_;
    const std::atomic<bool>& stop_;
    // Connections created so far, counted to decide which get config.wire.
    int associations_ = 0;
};

// Little-endian, as Implicit VR Little Endian data needs.
void PutU16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// Big-endian, as PDU and PDV length fields are.
void PutBigU32(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// One element in Implicit VR Little Endian.
void PutImplicit(std::string& out, uint16_t group, uint16_t element, const std::string& value) {
    PutU16(out, group);
    PutU16(out, element);
    PutU32(out, static_cast<uint32_t>(value.size()));
    out += value;
}

// The two little-endian bytes of a 16-bit value.
std::string U16Value(uint16_t v) {
    std::string s;
    PutU16(s, v);
    return s;
}

} // namespace

// Builds a PN element, then `depth` nested sequences, each opened with undefined length and
// holding one item of undefined length, then an AE element at the innermost level, then item and
// sequence delimiters closing each level. With depth 2 the output is sequence, item, sequence,
// item, the AE element, then item end and sequence end twice. explicitVR adds the two-letter VR
// and uses 16-bit lengths; `prefix` comes first unchanged.
std::string NestedSequenceBytes(int depth, bool explicitVR, const std::string& prefix) {
    std::string out = prefix;
    auto element = [&](uint16_t group, uint16_t elem, const char* vr, const std::string& value) {
        PutU16(out, group);
        PutU16(out, elem);
        if (explicitVR) {
            out += vr;
            PutU16(out, static_cast<uint16_t>(value.size()));
        } else {
            PutU32(out, static_cast<uint32_t>(value.size()));
        }
        out += value;
    };
    element(0x0010, 0x0010, "PN", "Deep^Nest ");
    for (int i = 0; i < depth; ++i) {
        PutU16(out, 0x0040);
        PutU16(out, 0x0100);
        if (explicitVR) {
            out += "SQ";
            // In explicit VR an SQ has two reserved bytes before its 32-bit length, which here is
            // undefined.
            PutU16(out, 0);
        }
        PutU32(out, 0xFFFFFFFF);
        PutU16(out, 0xFFFE);
        PutU16(out, 0xE000);
        PutU32(out, 0xFFFFFFFF);
    }
    element(0x0040, 0x0001, "AE", "STATION ");
    for (int i = 0; i < depth; ++i) {
        PutU16(out, 0xFFFE);
        PutU16(out, 0xE00D);
        PutU32(out, 0);
        PutU16(out, 0xFFFE);
        PutU16(out, 0xE0DD);
        PutU32(out, 0);
    }
    return out;
}

namespace {

// P-DATA-TF PDUs of one message part, at most `fragment` bytes a PDV.
bool SendRawPart(int fd, uint8_t pcid, bool command, const std::string& bytes) {
    // Each PDU holds one PDV of up to 8192 bytes, so the PDU length is n + 6 (PDV length 4,
    // context 1, control 1) and the PDV length is n + 2.
    constexpr size_t fragment = 8192;
    size_t done = 0;
    // A do-while, so an empty part still goes out as one empty PDV marked last.
    do {
        const size_t n = std::min(fragment, bytes.size() - done);
        const bool last = done + n == bytes.size();
        std::string pdu;
        pdu += '\x04';
        pdu += '\0';
        PutBigU32(pdu, static_cast<uint32_t>(n + 6));
        PutBigU32(pdu, static_cast<uint32_t>(n + 2));
        pdu += static_cast<char>(pcid);
        // Control byte: bit 0 marks a command, bit 1 the last fragment of the part.
        pdu += static_cast<char>((command ? 1 : 0) | (last ? 2 : 0));
        pdu.append(bytes, done, n);
        if (!SendAll(fd, reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size())) {
            return false;
        }
        done += n;
    } while (done < bytes.size());
    return true;
}

// A data set encoded in the given transfer syntax, as it goes in PDVs.
std::string EncodeDataSet(DcmDataset& dataSet, E_TransferSyntax xfer) {
    // The buffer gets 4096 spare bytes beyond the computed length; `written` then trims it to what
    // the stream produced. A failed write is reported as a test failure, but the bytes written are
    // still returned.
    const Uint32 length = dataSet.calcElementLength(xfer, EET_ExplicitLength);
    std::string buffer(size_t(length) + 4096, '\0');
    DcmOutputBufferStream out(buffer.data(), offile_off_t(buffer.size()));
    dataSet.transferInit();
    const OFCondition cond = dataSet.write(out, xfer, EET_ExplicitLength, nullptr);
    dataSet.transferEnd();
    void* data = nullptr;
    offile_off_t written = 0;
    out.flushBuffer(data, written);
    EXPECT_TRUE(cond.good()) << cond.text();
    buffer.resize(size_t(written));
    return buffer;
}

// One PDV item: length, context, control byte (command, last) and bytes.
void PutPdv(std::string& out, uint8_t pcid, bool command, bool last, std::string_view bytes) {
    PutBigU32(out, static_cast<uint32_t>(bytes.size() + 2));
    out += static_cast<char>(pcid);
    out += static_cast<char>((command ? 1 : 0) | (last ? 2 : 0));
    out.append(bytes);
}

// A P-DATA-TF PDU around the PDV items.
std::string PDataPdu(const std::string& items) {
    // Type 0x04, a reserved byte, then the big-endian length of all the items.
    std::string pdu;
    pdu += '\x04';
    pdu += '\0';
    PutBigU32(pdu, static_cast<uint32_t>(items.size()));
    return pdu + items;
}

// A C-FIND-RSP command set, Implicit VR Little Endian, group length first.
std::string FindResponseCommand(const T_DIMSE_C_FindRQ& request, uint16_t status,
                                bool withDataSet) {
    std::string body;
    std::string uid = request.AffectedSOPClassUID;
    // UIDs are padded to an even length with a trailing NUL, as DICOM values must be.
    if (uid.size() % 2 != 0) {
        uid += '\0';
    }
    PutImplicit(body, 0x0000, 0x0002, uid);
    PutImplicit(body, 0x0000, 0x0100, U16Value(0x8020));
    PutImplicit(body, 0x0000, 0x0120, U16Value(request.MessageID));
    // The data set type announces a data set after the command only when withDataSet is true.
    PutImplicit(body, 0x0000, 0x0800, U16Value(withDataSet ? 0x0000 : 0x0101));
    PutImplicit(body, 0x0000, 0x0900, U16Value(status));
    // The group length element comes first and counts the bytes of every other element in the
    // command.
    std::string command;
    std::string length;
    PutU32(length, static_cast<uint32_t>(body.size()));
    PutImplicit(command, 0x0000, 0x0000, length);
    return command + body;
}

} // namespace

// The peer's state, shared by the test thread (getters and destructor) and the serving thread (Run
// and what it calls).
struct TestPeer::Impl {
    TestPeerConfig config;
    std::unique_ptr<WireLayer> layer; // outlives net
    // Parsed from config.findResponses in the constructor; afterwards only the serving thread
    // reads them.
    std::vector<std::unique_ptr<DcmDataset>> findResponses;
    // Stays null when listening failed, and then no thread is started.
    T_ASC_Network* net = nullptr;
    int port = 0;
    std::thread thread;
    // Set by the destructor; every wait loop and WireLayer's pauses check it.
    std::atomic<bool> stop{false};
    // Set by Run as its last step, so the destructor can tell that the thread left on its own.
    std::atomic<bool> finished{false};

    // The open association's socket, so that the destructor can unblock a
    // DCMTK call that waits on it; guarded so it is never used after close.
    std::mutex socketMutex;
    // -1 while no association is open.
    int socket = -1;

    mutable std::mutex mutex; // guards everything below
    std::vector<AssociationRecord> associations;
    // storedUIDs, storedSyntaxes and stored grow together, one entry for each C-STORE-RQ whose
    // data set arrived.
    std::vector<std::string> storedUIDs;
    std::vector<std::string> storedSyntaxes;
    std::vector<std::unique_ptr<DcmDataset>> stored;
    // Parallel to findMessageIDs: one identifier and one message ID for each C-FIND-RQ whose
    // identifier arrived.
    std::vector<std::unique_ptr<DcmDataset>> findIdentifiers;
    std::vector<uint16_t> findMessageIDs;
    std::vector<uint16_t> cancelMessageIDs;
    int echoCount = 0;
    int findResponsesSent = 0;
    // Associations received, handled and dropped, rejected ones included.
    int finishedAssociations = 0;

    void Run();
    void Handle(T_ASC_Association* assoc);
    bool Negotiate(T_ASC_Association* assoc, std::vector<int>& acceptedIds);
    void Serve(T_ASC_Association* assoc);
    void Drain(T_ASC_Association* assoc);
    Wait WaitReadable(T_ASC_Association* assoc, Clock::time_point deadline);
    Outcome HandleEcho(T_ASC_Association* assoc, T_ASC_PresentationContextID pcid,
                       T_DIMSE_C_EchoRQ& request);
    Outcome HandleStore(T_ASC_Association* assoc, T_ASC_PresentationContextID pcid,
                        T_DIMSE_C_StoreRQ& request);
    Outcome HandleFind(T_ASC_Association* assoc, T_ASC_PresentationContextID pcid,
                       T_DIMSE_C_FindRQ& request);
    // Sends one C-FIND-RSP: a pending one carries its `match`, a final one
    // has none.
    Outcome RespondToFind(T_ASC_Association* assoc, T_ASC_PresentationContextID pcid,
                          T_DIMSE_C_FindRQ& request, uint16_t status, DcmDataset* match = nullptr);
    // Waits `delay` while watching for C-CANCEL; Continue = delay over,
    // Ended = association over; *cancelled = a C-CANCEL-RQ arrived.
    Outcome DelayWatchingCancel(T_ASC_Association* assoc, std::chrono::milliseconds delay,
                                bool* cancelled);
    // Reads the next command; Ended when the association ended meanwhile.
    Outcome ReceiveCommand(T_ASC_Association* assoc, T_DIMSE_Message& msg,
                           T_ASC_PresentationContextID& pcid);
    // Reads the data set that follows a command; `pcid` becomes the context it
    // came on. Ended when the association ended meanwhile.
    Outcome ReceiveDataSet(T_ASC_Association* assoc, T_ASC_PresentationContextID& pcid,
                           std::unique_ptr<DcmDataset>& dataset);
    // Sends A-ABORT and closes at once. DCMTK's ASC_abortAssociation would
    // then wait for the requestor to close the connection, which a stalled
    // requestor never does.
    void AbortNow(T_ASC_Association* assoc);
    // Handle pushes a record before serving, so back() is the current association's.
    void MarkReleased() {
        std::lock_guard lock(mutex);
        associations.back().released = true;
    }
};

// ------------------------------------------------------------ public API

TestPeer::TestPeer(TestPeerConfig config) : impl_(std::make_unique<Impl>()) {
    // DCMTK is set up before ParseDump and the network use it.
    detail::EnsureDcmtkReady();
    impl_->config = std::move(config);
    for (const auto& text : impl_->config.findResponses) {
        auto ds = ParseDump(text);
        // A bad response text ends construction with no network and no thread; Port() then stays 0
        // and the destructor has nothing to join or drop.
        if (!ds) {
            return; // ParseDump reported it
        }
        impl_->findResponses.push_back(std::move(ds));
    }
    // Binding is DCMTK's; a port taken since FreeLoopbackPort() is retried.
    std::string lastError;
    // Up to five tries, since another process can take the port between FreeLoopbackPort and the
    // bind.
    for (int attempt = 0; attempt < 5 && impl_->net == nullptr; ++attempt) {
        int port = FreeLoopbackPort();
        OFCondition cond =
            ASC_initializeNetwork(NET_ACCEPTOR, port, kAcseTimeoutSeconds, &impl_->net);
        if (cond.good()) {
            impl_->port = port;
            // The layer is installed before the thread accepts anything, so every connection goes
            // through WireLayer.
            impl_->layer = std::make_unique<WireLayer>(impl_->config, impl_->stop);
            ASC_setTransportLayer(impl_->net, impl_->layer.get(), 0);
        } else {
            lastError = cond.text();
            impl_->net = nullptr;
        }
    }
    if (impl_->net == nullptr) {
        ADD_FAILURE() << "TestPeer cannot listen: " << lastError;
        return;
    }
    // The thread gets the raw Impl pointer; impl_ outlives the thread because the destructor joins
    // it first.
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

// Gives Run 1.5 s to notice stop by itself; if it has not finished, shutting down the
// association's socket makes a DCMTK call blocked on it return. The network is dropped only after
// the join.
TestPeer::~TestPeer() {
    impl_->stop = true;
    if (impl_->thread.joinable()) {
        auto deadline = Clock::now() + 1500ms;
        while (!impl_->finished && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        if (!impl_->finished) {
            // Something blocks inside DCMTK on the association's socket.
            std::lock_guard lock(impl_->socketMutex);
            if (impl_->socket >= 0) {
                shutdown(impl_->socket, SHUT_RDWR);
            }
        }
        impl_->thread.join();
    }
    if (impl_->net != nullptr) {
        ASC_dropNetwork(&impl_->net);
    }
}

int TestPeer::Port() const {
    return impl_->port;
}

// Copied under the mutex, so the caller's vector never changes while it is read.
std::vector<AssociationRecord> TestPeer::Associations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->associations;
}

std::vector<std::string> TestPeer::StoredSOPInstanceUIDs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->storedUIDs;
}

namespace {
// Deep copies through DcmDataset's copy constructor, so tests can keep them while the peer's
// thread goes on adding more.
std::vector<std::unique_ptr<DcmDataset>>
CopyAll(const std::vector<std::unique_ptr<DcmDataset>>& sets) {
    std::vector<std::unique_ptr<DcmDataset>> copies;
    for (const auto& ds : sets) {
        copies.push_back(std::make_unique<DcmDataset>(*ds));
    }
    return copies;
}
} // namespace

std::vector<std::unique_ptr<DcmDataset>> TestPeer::StoredDataSets() const {
    std::lock_guard lock(impl_->mutex);
    return CopyAll(impl_->stored);
}

std::vector<std::unique_ptr<DcmDataset>> TestPeer::FindIdentifiers() const {
    std::lock_guard lock(impl_->mutex);
    return CopyAll(impl_->findIdentifiers);
}

std::vector<uint16_t> TestPeer::FindMessageIDs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->findMessageIDs;
}

std::vector<uint16_t> TestPeer::CancelMessageIDs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->cancelMessageIDs;
}

int TestPeer::FindResponsesSent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->findResponsesSent;
}

int TestPeer::EchoCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->echoCount;
}

// The predicate is evaluated on the caller's thread; WaitUntil serves Qt events meanwhile only
// when that thread is the application's.
bool TestPeer::WaitFor(std::function<bool()> predicate, int timeoutMs) const {
    return WaitUntil(predicate, timeoutMs);
}

int TestPeer::FinishedAssociations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->finishedAssociations;
}

std::vector<std::string> TestPeer::StoredTransferSyntaxes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->storedSyntaxes;
}

// ------------------------------------------------------------ the thread

void TestPeer::Impl::Run() {
    // Polls the listening socket in 20 ms slices instead of blocking in ASC_receiveAssociation, so
    // stop is seen promptly.
    const int listenFd = static_cast<int>(DUL_networkSocket(net->network));
    while (!stop) {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kPollSlice.count())) <= 0) {
            continue;
        }
        T_ASC_Association* assoc = nullptr;
        // DUL_NOBLOCK with a one-second timeout, since poll has already found a connection
        // pending. On failure assoc may still be set; it is then dropped below but not counted.
        OFCondition cond = ASC_receiveAssociation(net, &assoc, ASC_DEFAULTMAXPDU, nullptr, nullptr,
                                                  OFFalse, DUL_NOBLOCK, 1);
        if (cond.good()) {
            {
                std::lock_guard lock(socketMutex);
                // Published under socketMutex so that the destructor can shut it down while Handle
                // blocks.
                socket = SocketOf::Get(assoc);
            }
            // This DCMTK build leaves Nagle on; without these a requestor's
            // split writes meet delayed ACKs and every message costs ~40 ms.
            int on = 1;
            setsockopt(SocketOf::Get(assoc), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Handle(assoc);
        }
        {
            // Cleared before the association is dropped, so the destructor never shuts down a
            // descriptor that has been closed or reused.
            std::lock_guard lock(socketMutex);
            socket = -1;
        }
        if (assoc != nullptr) {
            // Normally the requestor closes first (no TIME_WAIT here); a
            // requestor that lingers is not waited for beyond a second, and
            // not at all once the peer is being destroyed.
            if (stop) {
                ASC_dropAssociation(assoc);
            } else {
                ASC_dropSCPAssociation(assoc, 1);
            }
            ASC_destroyAssociation(&assoc);
        }
        // Counted only after the handle is destroyed, so a test waiting for this count finds the
        // connection already closed on this side.
        if (cond.good()) {
            std::lock_guard lock(mutex);
            ++finishedAssociations;
        }
    }
    finished = true;
}

// Records what the requestor proposed before deciding anything, so rejected associations are
// recorded too; then rejects, negotiates, and serves or drains as config says.
void TestPeer::Impl::Handle(T_ASC_Association* assoc) {
    T_ASC_Parameters* params = assoc->params;
    AssociationRecord record;
    record.callingAET = params->DULparams.callingAPTitle;
    record.calledAET = params->DULparams.calledAPTitle;
    record.callingPresentationAddress = params->DULparams.callingPresentationAddress;
    record.calledPresentationAddress = params->DULparams.calledPresentationAddress;
    record.maxPDU = static_cast<uint32_t>(params->DULparams.peerMaxPDU);
    record.implementationClassUID = params->theirImplementationClassUID;
    record.implementationVersionName = params->theirImplementationVersionName;
    const int count = ASC_countPresentationContexts(params);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext pc;
        if (ASC_getPresentationContext(params, i, &pc).bad()) {
            continue;
        }
        // Each context keeps its ID, its abstract syntax and every proposed transfer syntax, in
        // the order proposed.
        AssociationRecord::Context context{pc.presentationContextID, pc.abstractSyntax, {}};
        for (int t = 0; t < pc.transferSyntaxCount; ++t) {
            context.transferSyntaxes.push_back(pc.proposedTransferSyntaxes[t]);
        }
        record.contexts.push_back(std::move(context));
    }
    {
        std::lock_guard lock(mutex);
        associations.push_back(record);
    }

    // Verification counts if any one context proposes it.
    bool verification = false;
    for (const auto& context : record.contexts)
        verification = verification || context.abstractSyntax == UID_VerificationSOPClass;
    if (config.association == TestPeerConfig::Association::Reject ||
        (config.association == TestPeerConfig::Association::RejectUnlessVerification &&
         !verification)) {
        T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                         ASC_REASON_SU_NOREASON};
        // The record keeps no accepted IDs; Run drops the association after this return.
        ASC_rejectAssociation(assoc, &reject);
        return;
    }
    std::vector<int> acceptedIds;
    // A failed acknowledgement leaves the record without accepted IDs and skips serving.
    if (!Negotiate(assoc, acceptedIds)) {
        return;
    }
    {
        std::lock_guard lock(mutex);
        // back() is this association's record, since only this thread appends to the list.
        associations.back().acceptedContextIds = acceptedIds;
    }
    // NeverAnswer reads and throws away everything that follows acceptance.
    if (config.fault == TestPeerConfig::Fault::NeverAnswer) {
        Drain(assoc);
    } else {
        Serve(assoc);
    }
}

// Refuses every context under AcceptNoContexts, a refused Secondary Capture, and any syntax that
// is neither query nor storage. Otherwise takes the first entry of kUncompressed that the
// requestor offers, in kUncompressed's order, not the requestor's: offered implicit then explicit,
// explicit is chosen. Storage contexts with no uncompressed offer take the first syntax offered;
// query contexts without one are refused. Returns whether the acknowledgement went out.
bool TestPeer::Impl::Negotiate(T_ASC_Association* assoc, std::vector<int>& acceptedIds) {
    T_ASC_Parameters* params = assoc->params;
    const int count = ASC_countPresentationContexts(params);
    for (int i = 0; i < count; ++i) {
        T_ASC_PresentationContext pc;
        if (ASC_getPresentationContext(params, i, &pc).bad()) {
            continue;
        }
        const std::string abstract = pc.abstractSyntax;
        const bool refusedSC =
            config.refuseSecondaryCapture && abstract == UID_SecondaryCaptureImageStorage;
        const bool query = IsQuerySyntax(abstract);
        const bool storage = IsStorageSyntax(abstract);
        if (config.association == TestPeerConfig::Association::AcceptNoContexts || refusedSC ||
            (!query && !storage)) {
            ASC_refusePresentationContext(params, pc.presentationContextID,
                                          ASC_P_ABSTRACTSYNTAXNOTSUPPORTED);
            continue;
        }
        const char* chosen = nullptr;
        for (const char* preferred : kUncompressed) {
            for (int t = 0; t < pc.transferSyntaxCount && chosen == nullptr; ++t) {
                if (std::strcmp(pc.proposedTransferSyntaxes[t], preferred) == 0) {
                    chosen = preferred;
                }
            }
        }
        // Stored objects are only recorded, never decoded, so any encoding
        // the requestor offers for them will do.
        if (chosen == nullptr && storage && pc.transferSyntaxCount > 0) {
            chosen = pc.proposedTransferSyntaxes[0];
        }
        if (chosen == nullptr) {
            ASC_refusePresentationContext(params, pc.presentationContextID,
                                          ASC_P_TRANSFERSYNTAXESNOTSUPPORTED);
            continue;
        }
        // IDs whose accept call fails are left out of acceptedIds.
        if (ASC_acceptPresentationContext(params, pc.presentationContextID, chosen).good()) {
            acceptedIds.push_back(pc.presentationContextID);
        }
    }
    return ASC_acknowledgeAssociation(assoc).good();
}

// Polls in slices of at most 20 ms so stop is checked between them; left is rounded up so a
// deadline a fraction of a millisecond away still gets a poll. Stop wins over data waiting to be
// read.
Wait TestPeer::Impl::WaitReadable(T_ASC_Association* assoc, Clock::time_point deadline) {
    const int fd = SocketOf::Get(assoc);
    for (;;) {
        if (stop) {
            return Wait::Stopped;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) {
            left = 0ms;
        }
        int on = 1;
        // TCP_QUICKACK does not stay set, so it is set again before each poll to acknowledge the
        // requestor's segments at once.
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
        if (n > 0) {
            return Wait::Readable;
        }
        // A poll that returned nothing or failed before the deadline simply tries again.
        if (Clock::now() >= deadline) {
            return Wait::TimedOut;
        }
    }
}

// Only sends and shuts down, ignoring a failed send; the descriptor stays open until Run drops the
// association.
void TestPeer::Impl::AbortNow(T_ASC_Association* assoc) {
    // A-ABORT PDU: type 7, length 4, source 0 (service user), reason 0.
    const unsigned char pdu[10] = {0x07, 0, 0, 0, 0, 4, 0, 0, 0, 0};
    const int fd = SocketOf::Get(assoc);
    if (fd >= 0) {
        send(fd, pdu, sizeof pdu, MSG_NOSIGNAL);
        shutdown(fd, SHUT_RDWR);
    }
}

// Each 6-byte PDU header may arrive split across reads, so headerBytes carries over between them;
// after a header, bodyLeft bytes are skipped. A header 04 00 00 00 00 0C skips the next 12 bytes
// and then expects a new header.
void TestPeer::Impl::Drain(T_ASC_Association* assoc) {
    const int fd = SocketOf::Get(assoc);
    // Follows PDU boundaries only to spot an A-ABORT: a requestor that gives
    // up should not also have to wait out its own time-out for our close.
    unsigned char header[6];
    size_t headerBytes = 0;
    uint64_t bodyLeft = 0;
    unsigned char buffer[4096];
    for (;;) {
        // An hour-long deadline: only stop or data ends this wait, and TimedOut just waits again.
        Wait w = WaitReadable(assoc, Clock::now() + std::chrono::hours(1));
        if (w == Wait::Stopped) {
            AbortNow(assoc);
            return;
        }
        if (w != Wait::Readable) {
            continue;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // EINTR and EAGAIN read nothing; n is then negative, the loop below does not run, and the
        // wait starts again.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return; // requestor gone
        }
        for (ssize_t i = 0; i < n;) {
            if (bodyLeft > 0) {
                uint64_t take = std::min<uint64_t>(bodyLeft, static_cast<uint64_t>(n - i));
                bodyLeft -= take;
                i += static_cast<ssize_t>(take);
                continue;
            }
            header[headerBytes++] = buffer[i++];
            if (headerBytes == sizeof header) {
                headerBytes = 0;
                if (header[0] == 0x07) {
                    // On A-ABORT the connection is shut down at once instead of waiting for the
                    // requestor to close.
                    shutdown(fd, SHUT_RDWR);
                    return;
                }
                bodyLeft = (uint64_t{header[2]} << 24) | (uint64_t{header[3]} << 16) |
                           (uint64_t{header[4]} << 8) | uint64_t{header[5]};
            }
        }
    }
}

// Called only after WaitReadable saw data, then waits at most kDimseTimeoutSeconds for the whole
// command; the status detail is freed unused. A release request is acknowledged and recorded, an
// abort or closed network needs nothing more, and any other failure, a timeout included, aborts.
Outcome TestPeer::Impl::ReceiveCommand(T_ASC_Association* assoc, T_DIMSE_Message& msg,
                                       T_ASC_PresentationContextID& pcid) {
    DcmDataset* statusDetail = nullptr;
    std::memset(&msg, 0, sizeof msg);
    OFCondition cond = DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, kDimseTimeoutSeconds, &pcid,
                                            &msg, &statusDetail);
    delete statusDetail;
    if (cond.good()) {
        return Outcome::Continue;
    }
    if (cond == DUL_PEERREQUESTEDRELEASE) {
        ASC_acknowledgeRelease(assoc);
        MarkReleased();
    } else if (cond != DUL_PEERABORTEDASSOCIATION && cond != DUL_NETWORKCLOSED) {
        AbortNow(assoc);
    }
    return Outcome::Ended;
}

// Serves one command at a time until the association ends or stop is set.
void TestPeer::Impl::Serve(T_ASC_Association* assoc) {
    for (;;) {
        Wait w = WaitReadable(assoc, Clock::now() + std::chrono::hours(1));
        if (w == Wait::Stopped) {
            AbortNow(assoc);
            return;
        }
        if (w != Wait::Readable) {
            continue;
        }
        T_DIMSE_Message msg;
        T_ASC_PresentationContextID pcid = 0;
        if (ReceiveCommand(assoc, msg, pcid) == Outcome::Ended) {
            return;
        }
        Outcome outcome = Outcome::Continue;
        switch (msg.CommandField) {
        case DIMSE_C_ECHO_RQ:
            outcome = HandleEcho(assoc, pcid, msg.msg.CEchoRQ);
            break;
        case DIMSE_C_STORE_RQ:
            outcome = HandleStore(assoc, pcid, msg.msg.CStoreRQ);
            break;
        case DIMSE_C_FIND_RQ:
            outcome = HandleFind(assoc, pcid, msg.msg.CFindRQ);
            break;
        case DIMSE_C_CANCEL_RQ: {
            // Late cancel after the final response: recorded, nothing to stop.
            std::lock_guard lock(mutex);
            cancelMessageIDs.push_back(msg.msg.CCancelRQ.MessageIDBeingRespondedTo);
            break;
        }
        // Any command the peer does not serve aborts the association.
        default:
            AbortNow(assoc);
            outcome = Outcome::Ended;
            break;
        }
        if (outcome == Outcome::Ended) {
            return;
        }
    }
}

// Counts the echo before any fault applies, so AbortDuringEcho still shows in EchoCount().
Outcome TestPeer::Impl::HandleEcho(T_ASC_Association* assoc, T_ASC_PresentationContextID pcid,
                                   T_DIMSE_C_EchoRQ& request) {
    {
        std::lock_guard lock(mutex);
        ++echoCount;
    }
    if (config.fault == TestPeerConfig::Fault::AbortDuringEcho) {
        AbortNow(assoc);
        return Outcome::Ended;
    }
    // Answers with config.echoStatus; a failed send aborts.
    if (DIMSE_sendEchoResponse(assoc, pcid, &request, config.echoStatus, nullptr).bad()) {
        AbortNow(assoc);
        return Outcome::Ended;
    }
    return Outcome::Continue;
}

// On Ended, dataset is left untouched and anything received is deleted.
Outcome TestPeer::Impl::ReceiveDataSet(T_ASC_Association* assoc, T_ASC_PresentationContextID& pcid,
                                       std::unique_ptr<DcmDataset>& dataset) {
    DcmDataset* received = nullptr;
    // The whole data set is read into memory; pcid becomes the context it arrived on, which may
    // differ from the command's.
    OFCondition cond = DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, kDimseTimeoutSeconds,
                                                    &pcid, &received, nullptr, nullptr);
    if (cond.bad()) {
        delete received;
        if (cond != DUL_PEERABORTEDASSOCIATION && cond != DUL_NETWORKCLOSED) {
            AbortNow(assoc);
        }
        return Outcome::Ended;
    }
    dataset.reset(received);
    return Outcome::Continue;
}

// The data set is recorded before any fault applies, so each fault still leaves the object in
// StoredDataSets(). The recorded syntax is the one accepted on the data set's context, or empty
// when that lookup fails.
Outcome TestPeer::Impl::HandleStore(T_ASC_Association* assoc, T_ASC_PresentationContextID pcid,
                                    T_DIMSE_C_StoreRQ& request) {
    std::unique_ptr<DcmDataset> dataset;
    T_ASC_PresentationContextID dataPcid = pcid;
    if (ReceiveDataSet(assoc, dataPcid, dataset) == Outcome::Ended) {
        return Outcome::Ended;
    }
    T_ASC_PresentationContext pc;
    std::string syntax;
    if (ASC_findAcceptedPresentationContext(assoc->params, dataPcid, &pc).good()) {
        syntax = pc.acceptedTransferSyntax;
    }
    {
        std::lock_guard lock(mutex);
        storedUIDs.push_back(request.AffectedSOPInstanceUID);
        storedSyntaxes.push_back(syntax);
        stored.push_back(std::move(dataset));
    }
    switch (config.fault) {
    case TestPeerConfig::Fault::AbortDuringStore:
        AbortNow(assoc);
        return Outcome::Ended;
    case TestPeerConfig::Fault::SilentAfterStore:
        Drain(assoc);
        return Outcome::Ended;
    case TestPeerConfig::Fault::ReleaseDuringStore:
        // The requestor is waiting for C-STORE-RSP and gets A-RELEASE-RQ;
        // whatever it answers (RP, abort, close) ends the association.
        ASC_releaseAssociation(assoc);
        return Outcome::Ended;
    default:
        break;
    }
    // The response goes on the command's context, not the data set's.
    T_DIMSE_C_StoreRSP response = StoreResponse(request, config.storeStatus);
    if (DIMSE_sendStoreResponse(assoc, pcid, &request, &response, nullptr).bad()) {
        AbortNow(assoc);
        return Outcome::Ended;
    }
    return Outcome::Continue;
}

// TimedOut from WaitReadable is the delay running out. A command arriving ends the wait early: a
// C-CANCEL returns Continue with *cancelled set, anything else aborts. With a zero delay one poll
// is still made, so a cancel already waiting is seen.
Outcome TestPeer::Impl::DelayWatchingCancel(T_ASC_Association* assoc,
                                            std::chrono::milliseconds delay, bool* cancelled) {
    *cancelled = false;
    auto deadline = Clock::now() + delay;
    for (;;) {
        Wait w = WaitReadable(assoc, deadline);
        if (w == Wait::Stopped) {
            AbortNow(assoc);
            return Outcome::Ended;
        }
        if (w == Wait::TimedOut) {
            return Outcome::Continue;
        }
        T_DIMSE_Message msg;
        T_ASC_PresentationContextID pcid = 0;
        if (ReceiveCommand(assoc, msg, pcid) == Outcome::Ended) {
            return Outcome::Ended;
        }
        if (msg.CommandField == DIMSE_C_CANCEL_RQ) {
            std::lock_guard lock(mutex);
            cancelMessageIDs.push_back(msg.msg.CCancelRQ.MessageIDBeingRespondedTo);
            *cancelled = true;
            return Outcome::Continue;
        }
        // Anything else in the middle of a C-FIND breaks the protocol.
        AbortNow(assoc);
        return Outcome::Ended;
    }
}

// Zeroed first so that unset fields and options stay empty; only the affected SOP class UID option
// is set, and strlcpy truncates a UID too long for the field.
Outcome TestPeer::Impl::RespondToFind(T_ASC_Association* assoc, T_ASC_PresentationContextID pcid,
                                      T_DIMSE_C_FindRQ& request, uint16_t status,
                                      DcmDataset* match) {
    T_DIMSE_C_FindRSP response;
    std::memset(&response, 0, sizeof response);
    response.MessageIDBeingRespondedTo = request.MessageID;
    response.DimseStatus = status;
    response.DataSetType = match ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
    OFStandard::strlcpy(response.AffectedSOPClassUID, request.AffectedSOPClassUID,
                        sizeof response.AffectedSOPClassUID);
    response.opts = O_FIND_AFFECTEDSOPCLASSUID;
    if (DIMSE_sendFindResponse(assoc, pcid, &request, &response, match, nullptr).bad()) {
        AbortNow(assoc);
        return Outcome::Ended;
    }
    return Outcome::Continue;
}

// Records the identifier, then answers in one of four ways chosen by config and checked in this
// order: findSilent, findNestingDepth, findResponsesPerPdu, and otherwise one DIMSE response per
// match with delays.
Outcome TestPeer::Impl::HandleFind(T_ASC_Association* assoc, T_ASC_PresentationContextID pcid,
                                   T_DIMSE_C_FindRQ& request) {
    std::unique_ptr<DcmDataset> received;
    T_ASC_PresentationContextID dataPcid = pcid;
    if (ReceiveDataSet(assoc, dataPcid, received) == Outcome::Ended) {
        return Outcome::Ended;
    }
    {
        std::lock_guard lock(mutex);
        findIdentifiers.push_back(std::move(received));
        findMessageIDs.push_back(request.MessageID);
    }

    // Silent mode never answers; it records C-CANCELs until the association ends, stop is set or
    // another command aborts it.
    if (config.findSilent) {
        for (;;) {
            bool cancelled = false;
            if (DelayWatchingCancel(assoc, std::chrono::hours(1), &cancelled) == Outcome::Ended) {
                return Outcome::Ended;
            }
        }
    }

    // Bypasses DCMTK's encoder to send one pending response whose identifier is findNestingDepth
    // sequences deep, in implicit VR, then a final Success without watching for a cancel.
    // findResponses and findResponsesSent are not used here.
    if (config.findNestingDepth > 0) {
        const int fd = SocketOf::Get(assoc);
        const std::string identifier = NestedSequenceBytes(config.findNestingDepth, false);
        if (!SendRawPart(
                fd, pcid, true,
                FindResponseCommand(request, STATUS_FIND_Pending_MatchesAreContinuing, true)) ||
            !SendRawPart(fd, pcid, false, identifier) ||
            !SendRawPart(fd, pcid, true, FindResponseCommand(request, STATUS_Success, false))) {
            AbortNow(assoc);
            return Outcome::Ended;
        }
        return Outcome::Continue;
    }

    // Packs several DIMSE responses into each P-DATA-TF PDU. Each match becomes three PDVs: its
    // command, then its data set cut in two. A PDU is sent after every findResponsesPerPdu matches
    // unless the last match filled it; the final response goes in the last PDU, with the last
    // matches when there are any.
    if (config.findResponsesPerPdu > 0) {
        T_ASC_PresentationContext pc;
        if (ASC_findAcceptedPresentationContext(assoc->params, pcid, &pc).bad()) {
            AbortNow(assoc);
            return Outcome::Ended;
        }
        // Identifiers are encoded in the syntax accepted on the request's context, since these
        // bytes go out raw.
        const E_TransferSyntax xfer = DcmXfer(pc.acceptedTransferSyntax).getXfer();
        const int fd = SocketOf::Get(assoc);
        std::string items;
        int inPdu = 0;
        for (const auto& identifier : findResponses) {
            PutPdv(items, pcid, true, true,
                   FindResponseCommand(request, STATUS_FIND_Pending_MatchesAreContinuing, true));
            const std::string bytes = EncodeDataSet(*identifier, xfer);
            // The division binds before &, so this is size / 3 with its low bit cleared: 100 bytes
            // split into 32 and 68.
            const size_t split = bytes.size() / 3 & ~size_t(1);
            PutPdv(items, pcid, false, false, std::string_view(bytes).substr(0, split));
            PutPdv(items, pcid, false, true, std::string_view(bytes).substr(split));
            {
                std::lock_guard lock(mutex);
                // Counted when packed, before the PDU holding it is sent.
                ++findResponsesSent;
            }
            // The address comparison spots the last match, whose PDU is left for the final
            // response.
            if (++inPdu == config.findResponsesPerPdu && &identifier != &findResponses.back()) {
                const std::string pdu = PDataPdu(items);
                if (!SendAll(fd, reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size())) {
                    AbortNow(assoc);
                    return Outcome::Ended;
                }
                items.clear();
                inPdu = 0;
            }
        }
        PutPdv(items, pcid, true, true,
               FindResponseCommand(request, config.findFinalStatus, false));
        const std::string pdu = PDataPdu(items);
        if (!SendAll(fd, reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size())) {
            AbortNow(assoc);
            return Outcome::Ended;
        }
        return Outcome::Continue;
    }

    // A negative delay counts as none.
    const auto delay = std::chrono::milliseconds(std::max(config.findDelayMs, 0));
    for (const auto& identifier : findResponses) {
        bool cancelled = false;
        if (DelayWatchingCancel(assoc, delay, &cancelled) == Outcome::Ended) {
            return Outcome::Ended;
        }
        if (cancelled) {
            // A cancel during the wait before a match ends the query: no more matches, and the
            // cancel status becomes the final response.
            return RespondToFind(assoc, pcid, request,
                                 STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest);
        }
        // A copy goes to DCMTK; the parsed originals in findResponses are never handed over.
        DcmDataset copy(*identifier);
        if (RespondToFind(assoc, pcid, request, STATUS_FIND_Pending_MatchesAreContinuing, &copy) ==
            Outcome::Ended) {
            return Outcome::Ended;
        }
        std::lock_guard lock(mutex);
        ++findResponsesSent;
    }
    // Aborts after the last match instead of sending a final response.
    if (config.findAbortAfterMatches) {
        AbortNow(assoc);
        return Outcome::Ended;
    }
    // One more delay before the final response gives the requestor time to cancel, which turns the
    // final status into the cancel status.
    bool cancelled = false;
    if (DelayWatchingCancel(assoc, delay, &cancelled) == Outcome::Ended) {
        return Outcome::Ended;
    }
    return RespondToFind(assoc, pcid, request,
                         cancelled ? STATUS_FIND_Cancel_MatchingTerminatedDueToCancelRequest
                                   : config.findFinalStatus);
}

} // namespace tbtest
