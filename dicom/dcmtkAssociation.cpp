#include "dicom/dcmtkAssociation.h"

#include "dicom/PDataFraming.h"
#include "platform/DicomNesting.h"
#include "platform/Log.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcwcache.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>

#include <poll.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// DCMTK counts association and DIMSE time-outs in whole seconds; a value
// below 1 would mean "wait forever" to some of its calls.
int AtLeastOneSecond(int seconds) {
    return seconds < 1 ? 1 : seconds;
}

TOFCondition NoAssociation() {
    return TOFCondition::Failure("No association");
}

} // namespace

void ConfigureNetworkTimeouts() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Every wait that the association time-out does not cover is bounded
        // here: connecting to a black-holed host, and each socket read or
        // write (a peer that accepts and then stops reading or writing).
        dcmConnectionTimeout.set(kConnectTimeoutSeconds);
        dcmSocketReceiveTimeout.set(kSocketTimeoutSeconds);
        dcmSocketSendTimeout.set(kSocketTimeoutSeconds);
        // This DCMTK build leaves Nagle's algorithm on unless asked; every
        // small PDU then waits for a delayed acknowledgement (about 40 ms),
        // which makes a C-ECHO cost more than a page. An explicit setting
        // in the environment wins.
        setenv("TCP_NODELAY", "1", 0);
        // A peer that closes its socket mid-write must fail the write, not
        // end the process.
        signal(SIGPIPE, SIG_IGN);
    });
}

// The association's own connection. Every read waits in short slices, so
// that it ends when the association must stop: an abort during the request
// at once, an abort afterwards once the C-FIND loop has had its grace for a
// C-CANCEL, or a read deadline that the exchange set. Stopping shuts the
// socket down, so nothing DCMTK does afterwards can block on it. Writes stop
// only for an abort. A PDV header goes out with its payload.
class TAssociation::InterruptibleLayer : public DcmTransportLayer {
  public:
    explicit InterruptibleLayer(const TAssociation& owner) : owner_(owner) {}

    DcmTransportConnection* createConnection(DcmNativeSocketType openSocket,
                                             OFBool useSecureLayer) override {
        if (useSecureLayer)
            return nullptr;
        return new Connection(openSocket, owner_);
    }

    class Connection : public DcmTCPConnection {
      public:
        Connection(DcmNativeSocketType s, const TAssociation& owner)
            : DcmTCPConnection(s), owner_(owner) {}

        ssize_t read(void* buf, size_t nbyte) override {
            if (!Flush())
                return -1;
            // DUL reads every PDU in two calls, its 6-byte header and then its
            // body, and a C-FIND response is two small PDUs: a call per read
            // would cost more than the parsing. A small read takes whatever
            // has arrived along with it, one call for many PDUs; a large one
            // goes straight into the caller's buffer.
            if (readFrom_ == readTo_ && nbyte > 0 && nbyte < kReadAheadBytes) {
                if (!readAhead_)
                    readAhead_ = std::make_unique<char[]>(kReadAheadBytes);
                const ssize_t n = Transfer(POLLIN, true, [&] {
                    return ::recv(getSocket(), readAhead_.get(), kReadAheadBytes, MSG_DONTWAIT);
                });
                if (n <= 0)
                    return n;
                readFrom_ = 0;
                readTo_ = size_t(n);
            }
            if (readFrom_ < readTo_) {
                const size_t n = std::min(nbyte, readTo_ - readFrom_);
                std::memcpy(buf, readAhead_.get() + readFrom_, n);
                readFrom_ += n;
                return ssize_t(n);
            }
            return Transfer(POLLIN, true,
                            [&] { return ::recv(getSocket(), buf, nbyte, MSG_DONTWAIT); });
        }

        ssize_t write(void* buf, size_t nbyte) override {
            // DCMTK writes each PDV's 12-byte header (P-DATA-TF PDU header,
            // PDV length, context and control byte) apart from its payload,
            // which follows at once. Such a header is held back and goes out
            // with its payload in one call: one segment and one system call
            // per PDV instead of two. Anything else (a release request, a PDV
            // without payload) goes at once, with any header still held.
            const auto* bytes = static_cast<const unsigned char*>(buf);
            if (held_ == 0 && HeaderWithPayloadToFollow(bytes, nbyte)) {
                std::memcpy(header_, bytes, nbyte);
                held_ = nbyte;
                return ssize_t(nbyte);
            }
            return SendAll(bytes, nbyte) ? ssize_t(nbyte) : -1;
        }

        OFBool networkDataAvailable(int timeout) override {
            if (!Flush())
                return OFFalse;
            // Bytes read ahead are data waiting, unless the association must
            // stop: then the wait below ends it, as for bytes in the socket.
            if (readFrom_ < readTo_ && owner_.StopNow(true) == TStop::None)
                return OFTrue;
            return WaitFor(POLLIN, timeout < 0 ? kSocketTimeoutSeconds : timeout, true);
        }

        void close() override {
            // A header still held at close belongs to a PDV that was never
            // completed: sending it alone would only put a broken PDU on the
            // wire, and could wait on a peer that no longer reads.
            held_ = 0;
            DcmTCPConnection::close();
        }

        // Writes every byte the parts name, in as few calls as the socket
        // allows; the parts are used up as they go out.
        bool SendGather(iovec* parts, size_t count) {
            if (!Flush())
                return false;
            while (count > 0) {
                msghdr message{};
                message.msg_iov = parts;
                size_t take = 0, bytes = 0;
                while (take < count && take < kMaxGatherParts && bytes < kChunkBytes)
                    bytes += parts[take++].iov_len;
                message.msg_iovlen = take;
                const ssize_t n = Transfer(POLLOUT, false, [&] {
                    return ::sendmsg(getSocket(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
                });
                if (n < 0)
                    return false;
                size_t sent = size_t(n);
                while (count > 0 && sent >= parts->iov_len) {
                    sent -= parts->iov_len;
                    ++parts;
                    --count;
                }
                if (count > 0) {
                    parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
                    parts->iov_len -= sent;
                }
            }
            return true;
        }

      private:
        static constexpr size_t kMaxGatherParts = IOV_MAX;
        // Bytes handed to the kernel per call. The peer starts on each piece
        // while the next is copied; a whole page in one call left it waiting
        // and sent a page about a fifth slower over loopback.
        static constexpr size_t kChunkBytes = 256 * 1024;

        // A held header that nothing followed goes out on its own before
        // the connection reads, so that it is never late.
        bool Flush() { return held_ == 0 || SendAll(nullptr, 0); }

        // Sends the held header, if any, then `nbyte` bytes. DCMTK takes a
        // short write for a broken connection, as a blocking socket never
        // gives one: everything is written.
        bool SendAll(const unsigned char* bytes, size_t nbyte) {
            size_t done = 0; // counts the held header's bytes first
            const size_t total = held_ + nbyte;
            while (done < total) {
                iovec parts[2];
                int count = 0;
                if (done < held_)
                    parts[count++] = {header_ + done, held_ - done};
                const size_t offset = done < held_ ? 0 : done - held_;
                if (offset < nbyte)
                    parts[count++] = {const_cast<unsigned char*>(bytes) + offset, nbyte - offset};
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = size_t(count);
                const ssize_t n = Transfer(POLLOUT, false, [&] {
                    return ::sendmsg(getSocket(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
                });
                if (n < 0) {
                    held_ = 0;
                    return false;
                }
                done += size_t(n);
            }
            held_ = 0;
            return true;
        }

        // One non-blocking call, retried once the socket is ready; a wait
        // that times out or is stopped fails it.
        template <typename Call> ssize_t Transfer(short events, bool reading, Call call) {
            for (;;) {
                const ssize_t n = call();
                if (n >= 0)
                    return n;
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return -1;
                if (!WaitFor(events, WaitSeconds(reading), reading)) {
                    errno = ETIMEDOUT;
                    return -1;
                }
            }
        }

        // A read that the exchange bounds itself (a store's response, the
        // time-out of a C-ECHO) waits out that bound, which may be longer
        // than the socket's own time-out: the bound ends it, and says so.
        int WaitSeconds(bool reading) const {
            const Clock::time_point deadline = owner_.readDeadline_;
            if (!reading || deadline == Clock::time_point{})
                return kSocketTimeoutSeconds;
            const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
            return std::max(kSocketTimeoutSeconds, int(left.count()) + 1);
        }

        static bool HeaderWithPayloadToFollow(const unsigned char* b, size_t n) {
            if (n != 12 || b[0] != 0x04)
                return false;
            const uint32_t pduLength =
                uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | uint32_t(b[5]);
            const uint32_t pdvLength =
                uint32_t(b[6]) << 24 | uint32_t(b[7]) << 16 | uint32_t(b[8]) << 8 | uint32_t(b[9]);
            return pdvLength > 2 && pduLength == pdvLength + 4;
        }

        // Polls in short slices up to `seconds`; false on time-out or stop.
        bool WaitFor(short events, int seconds, bool reading) {
            const auto deadline = Clock::now() + std::chrono::seconds(seconds);
            for (;;) {
                if (owner_.StopNow(reading) != TStop::None) {
                    ::shutdown(getSocket(), SHUT_RDWR);
                    return false;
                }
                pollfd pfd{};
                pfd.fd = getSocket();
                pfd.events = events;
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                const int slice =
                    int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kPollMs));
                const int ready = ::poll(&pfd, 1, slice);
                if (ready > 0)
                    return true; // ready, closed or failed: the call tells which
                if (ready < 0 && errno != EINTR)
                    return true;
                if (Clock::now() >= deadline)
                    return false;
            }
        }

        static constexpr size_t kReadAheadBytes = 64 * 1024;
        const TAssociation& owner_;
        unsigned char header_[12] = {};
        size_t held_ = 0;
        std::unique_ptr<char[]> readAhead_;
        size_t readFrom_ = 0; // bytes read ahead and not yet taken: [readFrom_, readTo_)
        size_t readTo_ = 0;
    };

  private:
    const TAssociation& owner_;
};

TAssociation::TStop TAssociation::StopNow(bool reading) const {
    if (stopped_ != TStop::None)
        return stopped_;
    const auto now = Clock::now();
    if (abort_ && abort_->load()) {
        if (abortSeen_ == Clock::time_point{})
            abortSeen_ = now;
        if (requesting_ || now - abortSeen_ > std::chrono::milliseconds(kCancelGraceMs + kPollMs)) {
            stopped_ = TStop::Aborted;
            return stopped_;
        }
    }
    if (reading && readDeadline_ != Clock::time_point{} && now >= readDeadline_) {
        stopped_ = TStop::Deadline;
        return stopped_;
    }
    return TStop::None;
}

void TAssociation::SetReadDeadline(Clock::time_point deadline) {
    readDeadline_ = deadline;
}

TOFCondition TAssociation::Interrupted(const OFCondition& cond, int boundSeconds) {
    switch (stopped_) {
    case TStop::Aborted:
        established_ = false;
        return {kCodePeerAbortedAssociation, "C-FIND cancelled; association aborted"};
    case TStop::Deadline:
        established_ = false;
        return {kCodeNoResponse, "no response within " + std::to_string(boundSeconds) + " s"};
    case TStop::None:
        break;
    }
    NoteLostAssociation(cond);
    return TOFCondition::From(cond);
}

TAssociation::TAssociation() : layer_(std::make_unique<InterruptibleLayer>(*this)) {
    ConfigureNetworkTimeouts();
}

TAssociation::~TAssociation() {
    if (assoc_) {
        if (established_)
            ::ASC_abortAssociation(assoc_);
        ::ASC_destroyAssociation(&assoc_); // frees the parameters it holds
    }
    if (params_)
        ::ASC_destroyAssociationParameters(&params_);
    if (net_)
        ::ASC_dropNetwork(&net_);
}

TOFCondition TAssociation::ASC_createAssociationParameters(uint32_t maxReceivePDUSize,
                                                           const char* implementationClassUID,
                                                           const char* implementationVersionName) {
    if (params_ || assoc_)
        return TOFCondition::Failure("Association parameters exist already");
    OFCondition cond = ::ASC_createAssociationParameters(&params_, long(maxReceivePDUSize));
    if (cond.bad())
        return TOFCondition::From(cond);
    OFStandard::strlcpy(params_->ourImplementationClassUID, implementationClassUID,
                        sizeof(params_->ourImplementationClassUID));
    OFStandard::strlcpy(params_->ourImplementationVersionName, implementationVersionName,
                        sizeof(params_->ourImplementationVersionName));
    return {};
}

TOFCondition TAssociation::ASC_setAPTitles(const char* callingAPTitle, const char* calledAPTitle,
                                           const char* respondingAPTitle) {
    if (!params_)
        return NoAssociation();
    return TOFCondition::From(
        ::ASC_setAPTitles(params_, callingAPTitle, calledAPTitle, respondingAPTitle));
}

TOFCondition TAssociation::ASC_initializeNetwork(T_ASC_NetworkRole role, int acceptorPort,
                                                 int timeout, unsigned long options) {
    if (net_)
        return TOFCondition::Failure("Network initialised already");
    OFCondition cond =
        ::ASC_initializeNetwork(role, acceptorPort, AtLeastOneSecond(timeout), &net_, options);
    if (cond.good())
        cond = ::ASC_setTransportLayer(net_, layer_.get(), 0);
    return TOFCondition::From(cond);
}

TOFCondition TAssociation::ASC_setTransportLayerType(bool useSecureLayer) {
    if (!params_)
        return NoAssociation();
    return TOFCondition::From(::ASC_setTransportLayerType(params_, useSecureLayer));
}

TOFCondition TAssociation::ASC_setPresentationAddresses(const char* callingPresentationAddress,
                                                        const char* calledPresentationAddress) {
    if (!params_)
        return NoAssociation();
    return TOFCondition::From(::ASC_setPresentationAddresses(params_, callingPresentationAddress,
                                                             calledPresentationAddress));
}

TOFCondition TAssociation::ASC_addPresentationContext(int presentationContextID,
                                                      const char* abstractSyntax,
                                                      const char* const* transferSyntaxes,
                                                      int count, T_ASC_SC_ROLE proposedRole) {
    if (!params_)
        return NoAssociation();
    return TOFCondition::From(::ASC_addPresentationContext(
        params_, T_ASC_PresentationContextID(presentationContextID), abstractSyntax,
        const_cast<const char**>(transferSyntaxes), count, proposedRole));
}

TOFCondition TAssociation::ASC_requestAssociation() {
    if (!net_ || !params_ || assoc_)
        return NoAssociation();
    requesting_ = true;
    OFCondition cond = ::ASC_requestAssociation(net_, params_, &assoc_);
    requesting_ = false;
    if (assoc_)
        params_ = nullptr; // the association holds them now
    established_ = cond.good();
    if (cond.bad() && cond == DUL_ASSOCIATIONREJECTED && assoc_) {
        T_ASC_RejectParameters rej;
        ::ASC_getRejectParameters(assoc_->params, &rej);
        OFString reason;
        ASC_printRejectParameters(reason, &rej);
        return {cond.code() ? int(cond.code()) : 1,
                std::string(cond.text()) + ": " + reason.c_str()};
    }
    return TOFCondition::From(cond);
}

TOFCondition TAssociation::ASC_abortAssociation() {
    if (!assoc_ || !established_)
        return established_ ? TOFCondition() : NoAssociation();
    established_ = false;
    return TOFCondition::From(::ASC_abortAssociation(assoc_));
}

TOFCondition TAssociation::ASC_releaseAssociation() {
    if (!assoc_ || !established_)
        return NoAssociation();
    OFCondition cond = ::ASC_releaseAssociation(assoc_);
    established_ = false;
    if (cond.bad())
        ::ASC_abortAssociation(assoc_); // leave nothing half-open
    return TOFCondition::From(cond);
}

int TAssociation::ASC_countAcceptedPresentationContexts() const {
    return assoc_ ? ::ASC_countAcceptedPresentationContexts(assoc_->params) : 0;
}

int TAssociation::ASC_findAcceptedPresentationContextID(const char* abstractSyntax) const {
    return assoc_ ? ::ASC_findAcceptedPresentationContextID(assoc_, abstractSyntax) : 0;
}

int TAssociation::ASC_findAcceptedPresentationContextID(const char* abstractSyntax,
                                                        const char* transferSyntax) const {
    return assoc_ ? ::ASC_findAcceptedPresentationContextID(assoc_, abstractSyntax, transferSyntax)
                  : 0;
}

void TAssociation::NoteLostAssociation(const OFCondition& cond) {
    // The peer's abort leaves nothing to release or abort.
    if (cond == DUL_PEERABORTEDASSOCIATION)
        established_ = false;
}

uint16_t TAssociation::NextMessageID() {
    if (assoc_)
        return assoc_->nextMsgID++;
    return nextMessageID_++;
}

TOFCondition TAssociation::DIMSE_EchoUser(T_DIMSE_BlockingMode blockMode, int timeout,
                                          uint16_t& status) {
    status = 0xFFFF;
    if (!assoc_ || !established_)
        return NoAssociation();
    DcmDataset* statusDetail = nullptr;
    DIC_US dimseStatus = 0xFFFF;
    // A time-out given with a blocking call still bounds the wait.
    if (timeout > 0) {
        blockMode = DIMSE_NONBLOCKING;
        // A response begun must also be complete in time.
        SetReadDeadline(Clock::now() + std::chrono::seconds(timeout));
    }
    OFCondition cond =
        ::DIMSE_echoUser(assoc_, NextMessageID(), blockMode, timeout, &dimseStatus, &statusDetail);
    delete statusDetail;
    ClearReadDeadline();
    status = dimseStatus;
    if (cond.bad() && stopped_ != TStop::None)
        return Interrupted(cond, timeout);
    NoteLostAssociation(cond);
    return TOFCondition::From(cond);
}

OFCondition TAssociation::StoreDirect(int presentationContextID, T_DIMSE_C_StoreRQ& request,
                                      DcmDataset& dataSet, T_DIMSE_C_StoreRSP& response,
                                      bool& handled) {
    handled = false;
    // Only what is certain to encode the same as DCMTK's own sending takes
    // this path; everything else goes the usual way, with nothing sent yet.
    auto* connection = dynamic_cast<InterruptibleLayer::Connection*>(
        ::DUL_getTransportConnection(assoc_->DULassociation));
    T_ASC_PresentationContext context;
    if (connection == nullptr || request.opts != 0 || presentationContextID < 1 ||
        presentationContextID > 255 ||
        ::ASC_findAcceptedPresentationContext(
            assoc_->params, T_ASC_PresentationContextID(presentationContextID), &context)
            .bad())
        return EC_Normal;
    const E_TransferSyntax xfer = DcmXfer(context.acceptedTransferSyntax).getXfer();
    if (xfer != EXS_LittleEndianImplicit && xfer != EXS_LittleEndianExplicit &&
        xfer != EXS_BigEndianExplicit)
        return EC_Normal;
    DcmElement* pixelData = nullptr;
    Uint8* pixels = nullptr;
    if (dataSet.isEmpty() || !dataSet.canWriteXfer(xfer) ||
        dataSet.findAndGetElement(DCM_PixelData, pixelData).bad() ||
        pixelData->getUint8Array(pixels).bad() || pixels == nullptr)
        return EC_Normal;
    const size_t fragment = size_t(assoc_->sendPDVLength) & ~size_t(1);
    if (fragment < 2)
        return EC_Normal;

    request.DataSetType = DIMSE_DATASET_PRESENT;
    DcmDataset commandSet;
    commandSet.putAndInsertUint32(DCM_CommandGroupLength, 0);
    commandSet.putAndInsertString(DCM_AffectedSOPClassUID, request.AffectedSOPClassUID);
    commandSet.putAndInsertUint16(DCM_CommandField, DIMSE_C_STORE_RQ);
    commandSet.putAndInsertUint16(DCM_MessageID, request.MessageID);
    commandSet.putAndInsertUint16(DCM_Priority, Uint16(request.Priority));
    commandSet.putAndInsertUint16(DCM_CommandDataSetType, Uint16(request.DataSetType));
    commandSet.putAndInsertString(DCM_AffectedSOPInstanceUID, request.AffectedSOPInstanceUID);
    TEncodedPart command;
    TEncodedPart data(pixels, pixelData->getLengthField());
    if (EncodePart(commandSet, EXS_LittleEndianImplicit, command).bad() ||
        EncodePart(dataSet, xfer, data).bad() || command.Total() == 0 || data.Total() % 2 != 0)
        return EC_Normal;

    handled = true;
    const auto id = uint8_t(presentationContextID);
    std::deque<std::array<unsigned char, 12>> headers;
    std::vector<iovec> parts;
    command.Frame(id, true, fragment, headers, parts);
    data.Frame(id, false, fragment, headers, parts);
    T_DIMSE_StoreProgress progress{};
    progress.totalBytes = long(data.Total());
    progress.state = DIMSE_StoreBegin;
    StoreProgress(this, &progress, &request);
    if (!connection->SendGather(parts.data(), parts.size()))
        return DIMSE_SENDFAILED;
    progress.state = DIMSE_StoreEnd;
    progress.progressBytes = progress.totalBytes;
    StoreProgress(this, &progress, &request);

    T_ASC_PresentationContextID answeredOn = 0;
    T_DIMSE_Message answer{};
    DcmDataset* statusDetail = nullptr;
    const OFCondition cond =
        ::DIMSE_receiveCommand(assoc_, DIMSE_BLOCKING, 0, &answeredOn, &answer, &statusDetail);
    delete statusDetail;
    if (cond.bad())
        return cond;
    if (answer.CommandField != DIMSE_C_STORE_RSP ||
        answer.msg.CStoreRSP.MessageIDBeingRespondedTo != request.MessageID)
        return makeDcmnetCondition(DIMSEC_UNEXPECTEDRESPONSE, OF_error,
                                   "DIMSE: Unexpected Response");
    response = answer.msg.CStoreRSP;
    return EC_Normal;
}

void TAssociation::StoreProgress(void* data, T_DIMSE_StoreProgress* progress,
                                 T_DIMSE_C_StoreRQ* request) {
    auto* self = static_cast<TAssociation*>(data);
    // The response bound counts from the end of the data set: sending a
    // large page may take longer than the archive needs to answer.
    if (progress && progress->state == DIMSE_StoreEnd)
        self->SetReadDeadline(Clock::now() + std::chrono::seconds(self->storeResponseSeconds_));
    if (self->storeCallback_)
        self->storeCallback_(self->storeCallbackData_, progress, request);
}

TOFCondition TAssociation::DIMSE_StoreUser(int presentationContextID, T_DIMSE_C_StoreRQ& request,
                                           const char* imageFileName, TDcmDataSet* imageDataSet,
                                           StoreProgressCallback callback, void* data,
                                           T_DIMSE_BlockingMode /*blockMode*/, int timeout,
                                           T_DIMSE_C_StoreRSP& response) {
    if (!assoc_ || !established_)
        return NoAssociation();
    DcmDataset* statusDetail = nullptr;
    storeResponseSeconds_ = std::max(timeout, kMinStoreResponseSeconds);
    storeCallback_ = callback;
    storeCallbackData_ = data;
    // Blocking: the response is read as it comes, split or not, and the
    // read deadline set at the end of the data set bounds it.
    bool handled = false;
    OFCondition cond;
    if (imageDataSet != nullptr && imageFileName == nullptr)
        cond =
            StoreDirect(presentationContextID, request, imageDataSet->DataSet(), response, handled);
    if (!handled)
        cond = ::DIMSE_storeUser(
            assoc_, T_ASC_PresentationContextID(presentationContextID), &request, imageFileName,
            imageDataSet ? &imageDataSet->DataSet() : nullptr, &TAssociation::StoreProgress, this,
            DIMSE_BLOCKING, 0, &response, &statusDetail);
    delete statusDetail;
    ClearReadDeadline();
    storeCallback_ = nullptr;
    storeCallbackData_ = nullptr;
    if (cond.bad())
        return Interrupted(cond, storeResponseSeconds_);
    return {};
}

TOFCondition TAssociation::DIMSE_SendCancelRequest(int presentationContextID, int messageID) {
    if (!assoc_ || !established_)
        return NoAssociation();
    return TOFCondition::From(::DIMSE_sendCancelRequest(
        assoc_, T_ASC_PresentationContextID(presentationContextID), DIC_US(messageID)));
}

namespace {

// DCMTK keeps the socket of a connection to itself; the accessor is only
// protected, so a derived name reaches it.
struct SocketAccess : DcmTransportConnection {
    using DcmTransportConnection::getSocket;
};

TOFCondition UnexpectedResponse() {
    return {DIMSEC_UNEXPECTEDRESPONSE, "DIMSE: Unexpected Response"};
}

// Waits up to ms milliseconds for the peer to send something. DCMTK's own
// waits count whole seconds, too coarse for a prompt cancel.
void WaitForData(T_ASC_Association* assoc, int ms) {
    DcmTransportConnection* conn = DUL_getTransportConnection(assoc->DULassociation);
    if (conn == nullptr) {
        return;
    }
    pollfd pfd{};
    pfd.fd = (conn->*(&SocketAccess::getSocket))();
    pfd.events = POLLIN;
    ::poll(&pfd, 1, ms);
}

// No identifier or command of a C-FIND comes near this; a peer that sends
// more is not answering a query.
constexpr size_t kMaxMessagePartBytes = size_t(256) << 20;

// Reads a command set or identifier from its bytes.
OFCondition ParseDataSet(const std::string& bytes, E_TransferSyntax xfer, DcmDataset& dataSet) {
    DcmInputBufferStream stream;
    stream.setBuffer(bytes.data(), offile_off_t(bytes.size()));
    stream.setEos();
    dataSet.transferInit();
    OFCondition cond = dataSet.read(stream, xfer);
    dataSet.transferEnd();
    return cond;
}

TDicomEncoding EncodingOf(E_TransferSyntax xfer) {
    const DcmXfer x(xfer);
    if (!x.isExplicitVR())
        return TDicomEncoding::ImplicitLittle;
    return x.isBigEndian() ? TDicomEncoding::ExplicitBig : TDicomEncoding::ExplicitLittle;
}

template <typename T> bool GetUint16(DcmDataset& ds, const DcmTagKey& key, T& value) {
    Uint16 v = 0;
    if (ds.findAndGetUint16(key, v).bad())
        return false;
    value = T(v);
    return true;
}

} // namespace

TPDataReader& TAssociation::Reader() {
    if (!reader_) {
        DcmTransportConnection* connection = ::DUL_getTransportConnection(assoc_->DULassociation);
        reader_ = std::make_unique<TPDataReader>([connection](void* buffer, size_t n) -> ssize_t {
            return connection ? connection->read(buffer, n) : -1;
        });
    }
    return *reader_;
}

OFCondition TAssociation::ReceivePart(bool command, int& presentationContextID,
                                      std::string& bytes) {
    return Reader().ReadPart(command, presentationContextID, bytes, kMaxMessagePartBytes);
}

TOFCondition TAssociation::ReceiveDataSet(int presentationContextID,
                                          std::unique_ptr<DcmDataset>& dataSet) {
    std::string bytes;
    OFCondition cond = ReceivePart(false, presentationContextID, bytes);
    if (cond.bad())
        return TOFCondition::From(cond);
    T_ASC_PresentationContext pc;
    if (::ASC_findAcceptedPresentationContext(
            assoc_->params, T_ASC_PresentationContextID(presentationContextID), &pc)
            .bad())
        return {DIMSEC_INVALIDPRESENTATIONCONTEXTID, "DIMSE: No accepted presentation context"};
    const E_TransferSyntax xfer = DcmXfer(pc.acceptedTransferSyntax).getXfer();
    if (!SequenceNestingWithin(bytes, EncodingOf(xfer)))
        return {kCodeNestedTooDeep, "the identifier nests sequences deeper than " +
                                        std::to_string(kMaxSequenceNesting) + " levels"};
    dataSet = std::make_unique<DcmDataset>();
    cond = ParseDataSet(bytes, xfer, *dataSet);
    if (cond.bad())
        return TOFCondition::From(cond);
    return {};
}

TOFCondition TAssociation::DIMSE_FindUser(int presentationContextID, T_DIMSE_C_FindRQ& request,
                                          TDcmDataSet& dataSet, const FindCallback& callback,
                                          T_DIMSE_BlockingMode /*blockMode*/, int timeout,
                                          T_DIMSE_C_FindRSP& response,
                                          const std::atomic<bool>* abort) {
    if (!assoc_ || !established_)
        return NoAssociation();
    const auto presID = T_ASC_PresentationContextID(presentationContextID);

    T_DIMSE_Message req{};
    req.CommandField = DIMSE_C_FIND_RQ;
    request.DataSetType = DIMSE_DATASET_PRESENT;
    req.msg.CFindRQ = request;
    OFCondition cond = DIMSE_sendMessageUsingMemoryData(assoc_, presID, &req, nullptr,
                                                        &dataSet.DataSet(), nullptr, nullptr);
    if (cond.bad())
        return Interrupted(cond, timeout);

    // The deadline must not outlive the exchange: a release that follows
    // has bounds of its own.
    struct TDeadlineReset {
        TAssociation* self;
        ~TDeadlineReset() { self->ClearReadDeadline(); }
    } reset{this};

    int responseCount = 0;
    bool cancelSent = false;
    Clock::time_point cancelAt{};
    // A read cut at a bound: after a C-CANCEL the association is over; a
    // response that did not come in time is one that did not come at all.
    auto ended = [&](const OFCondition& c) -> TOFCondition {
        if (stopped_ != TStop::None && (cancelSent || stopped_ == TStop::Aborted)) {
            established_ = false;
            return {kCodePeerAbortedAssociation, "C-FIND cancelled; association aborted"};
        }
        if (stopped_ == TStop::Deadline) {
            established_ = false;
            return TOFCondition::From(DIMSE_NODATAAVAILABLE);
        }
        return Interrupted(c, timeout);
    };
    auto lastActivity = Clock::now();
    const auto waitLimit = std::chrono::seconds(timeout > 0 ? timeout : 0);

    for (;;) {
        if (abort && abort->load() && !cancelSent) {
            // The C-CANCEL names the C-FIND it cancels by its own message ID.
            ::DIMSE_sendCancelRequest(assoc_, presID, request.MessageID);
            cancelSent = true;
            cancelAt = Clock::now();
            LOG_MESSAGE("C-FIND cancelled, message ID {}", request.MessageID);
        }
        const auto grace = std::chrono::milliseconds(kCancelGraceMs);
        if (cancelSent && Clock::now() - cancelAt > grace) {
            ::ASC_abortAssociation(assoc_);
            established_ = false;
            return {kCodePeerAbortedAssociation, "C-FIND cancelled; association aborted"};
        }
        if (!cancelSent && timeout > 0 && Clock::now() - lastActivity > waitLimit)
            return TOFCondition::From(DIMSE_NODATAAVAILABLE);
        // A response begun must be complete by the same bound: a peer that
        // stalls or trickles in the middle of a PDU cannot hold the query.
        if (cancelSent)
            SetReadDeadline(cancelAt + grace);
        else if (timeout > 0)
            SetReadDeadline(lastActivity + waitLimit);

        // Only once something has come is the next message read, and then
        // blocking: a PDU header split across segments is read whole. The
        // rest of a PDU begun has come too: a peer may start the next
        // response, or many, in the PDU that ends this one.
        if (!Reader().InPdu() && !::ASC_dataWaiting(assoc_, 0)) {
            WaitForData(assoc_, kPollMs);
            continue;
        }
        std::string bytes;
        int commandPresID = 0; // the data set must follow on the command's context
        cond = ReceivePart(true, commandPresID, bytes);
        if (cond.bad())
            return ended(cond);
        if (!SequenceNestingWithin(bytes, TDicomEncoding::ImplicitLittle))
            return {kCodeNestedTooDeep, "the response nests sequences deeper than " +
                                            std::to_string(kMaxSequenceNesting) + " levels"};
        DcmDataset command;
        cond = ParseDataSet(bytes, EXS_LittleEndianImplicit, command);
        if (cond.bad())
            return TOFCondition::From(cond);
        Uint16 commandField = 0;
        T_DIMSE_C_FindRSP rsp{};
        if (!GetUint16(command, DCM_CommandField, commandField) ||
            commandField != DIMSE_C_FIND_RSP ||
            !GetUint16(command, DCM_MessageIDBeingRespondedTo, rsp.MessageIDBeingRespondedTo) ||
            !GetUint16(command, DCM_Status, rsp.DimseStatus))
            return UnexpectedResponse();
        Uint16 dataSetType = DIMSE_DATASET_NULL;
        GetUint16(command, DCM_CommandDataSetType, dataSetType);
        rsp.DataSetType =
            dataSetType == DIMSE_DATASET_NULL ? DIMSE_DATASET_NULL : DIMSE_DATASET_PRESENT;
        OFString sopClass;
        if (command.findAndGetOFString(DCM_AffectedSOPClassUID, sopClass).good()) {
            OFStandard::strlcpy(rsp.AffectedSOPClassUID, sopClass.c_str(),
                                sizeof rsp.AffectedSOPClassUID);
            rsp.opts |= O_FIND_AFFECTEDSOPCLASSUID;
        }
        response = rsp;
        if (response.MessageIDBeingRespondedTo != request.MessageID)
            return UnexpectedResponse();

        std::unique_ptr<DcmDataset> identifiers;
        if (response.DataSetType != DIMSE_DATASET_NULL) {
            const TOFCondition received = ReceiveDataSet(commandPresID, identifiers);
            if (received.Bad())
                return stopped_ != TStop::None ? ended(OFCondition(EC_Normal)) : received;
        }
        lastActivity = Clock::now();
        if (!DICOM_PENDING_STATUS(response.DimseStatus))
            return {}; // the final response; its status is the caller's to judge
        ++responseCount;
        if (identifiers && callback) {
            TDcmDataSet wrapped(std::move(identifiers));
            callback(&request, responseCount, &response, wrapped);
        }
    }
}
