#include "dicom/dcmtkAssociation.h"

#include "platform/Log.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/dul.h>

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <chrono>
#include <mutex>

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

// Connections that stop waiting for the peer once the association's abort
// flag is up, but only while the association is being requested: afterwards
// the C-FIND loop answers an abort with a C-CANCEL and needs to read on.
class TAssociation::InterruptibleLayer : public DcmTransportLayer {
  public:
    explicit InterruptibleLayer(const TAssociation& owner) : owner_(owner) {}

    DcmTransportConnection* createConnection(DcmNativeSocketType openSocket,
                                             OFBool useSecureLayer) override {
        if (useSecureLayer)
            return nullptr;
        return new Connection(openSocket, owner_);
    }

  private:
    class Connection : public DcmTCPConnection {
      public:
        Connection(DcmNativeSocketType s, const TAssociation& owner)
            : DcmTCPConnection(s), owner_(owner) {}

        OFBool networkDataAvailable(int timeout) override {
            if (!owner_.requesting_)
                return DcmTCPConnection::networkDataAvailable(timeout);
            return WaitReadable(timeout < 0 ? kSocketTimeoutSeconds : timeout);
        }

        ssize_t read(void* buf, size_t nbyte) override {
            if (owner_.requesting_ && !WaitReadable(kSocketTimeoutSeconds)) {
                errno = ECONNABORTED;
                return -1;
            }
            return DcmTCPConnection::read(buf, nbyte);
        }

      private:
        bool Stopped() const { return owner_.abort_ && owner_.abort_->load(); }

        // Polls in short slices so that an abort is seen within one slice.
        bool WaitReadable(int seconds) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            for (;;) {
                if (Stopped())
                    return false;
                pollfd pfd{};
                pfd.fd = getSocket();
                pfd.events = POLLIN;
                if (::poll(&pfd, 1, 100) != 0)
                    return true; // readable, closed or failed: the read tells which
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
            }
        }

        const TAssociation& owner_;
    };

    const TAssociation& owner_;
};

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
    if (timeout > 0)
        blockMode = DIMSE_NONBLOCKING;
    OFCondition cond =
        ::DIMSE_echoUser(assoc_, NextMessageID(), blockMode, timeout, &dimseStatus, &statusDetail);
    delete statusDetail;
    status = dimseStatus;
    NoteLostAssociation(cond);
    return TOFCondition::From(cond);
}

TOFCondition TAssociation::DIMSE_StoreUser(int presentationContextID, T_DIMSE_C_StoreRQ& request,
                                           const char* imageFileName, TDcmDataSet* imageDataSet,
                                           StoreProgressCallback callback, void* data,
                                           T_DIMSE_BlockingMode blockMode, int timeout,
                                           T_DIMSE_C_StoreRSP& response) {
    if (!assoc_ || !established_)
        return NoAssociation();
    DcmDataset* statusDetail = nullptr;
    if (timeout > 0)
        blockMode = DIMSE_NONBLOCKING;
    OFCondition cond =
        ::DIMSE_storeUser(assoc_, T_ASC_PresentationContextID(presentationContextID), &request,
                          imageFileName, imageDataSet ? &imageDataSet->DataSet() : nullptr,
                          callback, data, blockMode, timeout, &response, &statusDetail);
    delete statusDetail;
    NoteLostAssociation(cond);
    return TOFCondition::From(cond);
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

} // namespace

TOFCondition TAssociation::DIMSE_FindUser(int presentationContextID, T_DIMSE_C_FindRQ& request,
                                          TDcmDataSet& dataSet, const FindCallback& callback,
                                          T_DIMSE_BlockingMode /*blockMode*/, int timeout,
                                          T_DIMSE_C_FindRSP& response,
                                          const std::atomic<bool>* abort) {
    using Clock = std::chrono::steady_clock;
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
        return TOFCondition::From(cond);

    int responseCount = 0;
    bool cancelSent = false;
    Clock::time_point cancelAt{};
    auto lastActivity = Clock::now();
    const auto silenceLimit = std::chrono::seconds(timeout > 0 ? timeout : 0);

    for (;;) {
        if (abort && abort->load() && !cancelSent) {
            // The C-CANCEL names the C-FIND it cancels by its own message ID.
            ::DIMSE_sendCancelRequest(assoc_, presID, request.MessageID);
            cancelSent = true;
            cancelAt = Clock::now();
            LOG_MESSAGE("C-FIND cancelled, message ID {}", request.MessageID);
        }
        if (cancelSent && Clock::now() - cancelAt > std::chrono::milliseconds(kCancelGraceMs)) {
            ::ASC_abortAssociation(assoc_);
            established_ = false;
            return {kCodePeerAbortedAssociation, "C-FIND cancelled; association aborted"};
        }
        if (!cancelSent && timeout > 0 && Clock::now() - lastActivity > silenceLimit)
            return TOFCondition::From(DIMSE_NODATAAVAILABLE);

        T_DIMSE_Message rsp{};
        T_ASC_PresentationContextID rspPresID = 0;
        DcmDataset* statusDetail = nullptr;
        cond =
            ::DIMSE_receiveCommand(assoc_, DIMSE_NONBLOCKING, 0, &rspPresID, &rsp, &statusDetail);
        delete statusDetail;
        if (cond == DIMSE_NODATAAVAILABLE) {
            WaitForData(assoc_, kPollMs);
            continue;
        }
        if (cond.bad()) {
            NoteLostAssociation(cond);
            return TOFCondition::From(cond);
        }
        lastActivity = Clock::now();
        if (rsp.CommandField != DIMSE_C_FIND_RSP)
            return UnexpectedResponse();
        response = rsp.msg.CFindRSP;
        if (response.MessageIDBeingRespondedTo != request.MessageID)
            return UnexpectedResponse();

        std::unique_ptr<DcmDataset> identifiers;
        if (response.DataSetType != DIMSE_DATASET_NULL) {
            DcmDataset* ids = nullptr;
            cond = ::DIMSE_receiveDataSetInMemory(assoc_, DIMSE_NONBLOCKING,
                                                  AtLeastOneSecond(timeout ? timeout : 30),
                                                  &rspPresID, &ids, nullptr, nullptr);
            identifiers.reset(ids);
            if (cond.bad())
                return TOFCondition::From(cond);
        }
        if (!DICOM_PENDING_STATUS(response.DimseStatus))
            return {}; // the final response; its status is the caller's to judge
        ++responseCount;
        if (identifiers && callback) {
            TDcmDataSet wrapped(std::move(identifiers));
            callback(&request, responseCount, &response, wrapped);
        }
    }
}
