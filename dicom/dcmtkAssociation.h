#pragma once
// RAII binding over DCMTK's association control (ASC) and message exchange
// (DIMSE) for one association as service user. The object can be destroyed
// in any state; it releases the association, its parameters and the network
// exactly once. Time-outs are in seconds, as DCMTK counts them.
#include "dicom/dcmtk.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dimse.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Condition codes the callers compare (DCMTK's own numbering).
constexpr int kCodePeerAbortedAssociation = 0x317;
constexpr int kCodePeerRequestedRelease = 0x319;
// Our own codes, outside DCMTK's numbering: the peer sent no response
// within the bound, or sent data nested deeper than kMaxSequenceNesting.
constexpr int kCodeNoResponse = 0x10001;
constexpr int kCodeNestedTooDeep = 0x10002;

// The least time a store waits for its response once the page is sent,
// whatever shorter time-out the destination has: an archive may need that
// long to file a large page.
constexpr int kMinStoreResponseSeconds = 30;

// How the program's time-outs reach DCMTK (all in seconds):
// - connecting to the peer: kConnectTimeoutSeconds, process-wide;
// - every socket read or write: kSocketTimeoutSeconds, process-wide;
// - association negotiation and release: the time-out given to
//   ASC_initializeNetwork, per association (at least 1 s);
// - waiting for a DIMSE response: the time-out given to the DIMSE call.
// The C-ECHO test uses the destination's time-out for both, or
// kDefaultEchoTimeoutSeconds; the store association the destination's
// time-out; the query the selector's milliseconds turned into seconds.
//
// Process-wide network settings, made once before the first association:
// DCMTK's connect time-out, its socket read and write time-outs, no Nagle
// delay, and SIGPIPE ignored. The program calls it at start-up, before any
// thread runs; every association calls it too.
constexpr int kConnectTimeoutSeconds = 15;
constexpr int kSocketTimeoutSeconds = 30;
void ConfigureNetworkTimeouts();

class TPDataReader;

class TAssociation {
  public:
    TAssociation();
    ~TAssociation();
    TAssociation(const TAssociation&) = delete;
    TAssociation& operator=(const TAssociation&) = delete;
    static std::unique_ptr<TAssociation> Create() { return std::make_unique<TAssociation>(); }

    TOFCondition ASC_createAssociationParameters(uint32_t maxReceivePDUSize,
                                                 const char* implementationClassUID,
                                                 const char* implementationVersionName);
    TOFCondition ASC_setAPTitles(const char* callingAPTitle, const char* calledAPTitle,
                                 const char* respondingAPTitle);
    // timeout: seconds for association negotiation and release (at least 1).
    TOFCondition ASC_initializeNetwork(T_ASC_NetworkRole role, int acceptorPort, int timeout,
                                       unsigned long options);
    TOFCondition ASC_setTransportLayerType(bool useSecureLayer);
    TOFCondition ASC_setPresentationAddresses(const char* callingPresentationAddress,
                                              const char* calledPresentationAddress);
    // Proposes the first `count` entries of transferSyntaxes.
    TOFCondition ASC_addPresentationContext(int presentationContextID, const char* abstractSyntax,
                                            const char* const* transferSyntaxes, int count,
                                            T_ASC_SC_ROLE proposedRole = ASC_SC_ROLE_DEFAULT);
    TOFCondition ASC_requestAssociation();
    TOFCondition ASC_abortAssociation();
    TOFCondition ASC_releaseAssociation();
    int ASC_countAcceptedPresentationContexts() const;
    int ASC_findAcceptedPresentationContextID(const char* abstractSyntax) const;
    int ASC_findAcceptedPresentationContextID(const char* abstractSyntax,
                                              const char* transferSyntax) const;
    uint16_t NextMessageID();

    // status receives the response's DIMSE status (0xFFFF when none came).
    TOFCondition DIMSE_EchoUser(T_DIMSE_BlockingMode blockMode, int timeout, uint16_t& status);

    // Called once per response that carries identifiers, on the calling
    // thread; responseCount counts the responses of this request from 1.
    using FindCallback = std::function<void(T_DIMSE_C_FindRQ* request, int responseCount,
                                            T_DIMSE_C_FindRSP* response, TDcmDataSet& identifiers)>;
    // Sends the C-FIND and receives responses until the final one. The wait
    // is polled in short slices: when *abort becomes true, a C-CANCEL with
    // the request's own message ID goes out; if the final response has not
    // arrived within kCancelGraceMs, the association is aborted and the code
    // kCodePeerAbortedAssociation is returned (nothing more to tear down).
    // timeout (seconds, 0 = none) bounds the wait for each response, from
    // the end of the previous one to the end of this one, so a peer that
    // trickles a response or stalls in the middle of one is bounded too.
    // The association fails with kCodeNoResponse then; nothing more to tear
    // down. Identifiers and responses nested deeper than
    // kMaxSequenceNesting fail with kCodeNestedTooDeep before DCMTK parses
    // them. response holds the final response, its DimseStatus included.
    static constexpr int kCancelGraceMs = 1000;
    static constexpr int kPollMs = 100;
    TOFCondition DIMSE_FindUser(int presentationContextID, T_DIMSE_C_FindRQ& request,
                                TDcmDataSet& dataSet, const FindCallback& callback,
                                T_DIMSE_BlockingMode blockMode, int timeout,
                                T_DIMSE_C_FindRSP& response,
                                const std::atomic<bool>* abort = nullptr);

    using StoreProgressCallback = void (*)(void* data, T_DIMSE_StoreProgress* progress,
                                           T_DIMSE_C_StoreRQ* request);
    // Once the data set is sent, the response must be complete within
    // timeout seconds, at least kMinStoreResponseSeconds, or the store fails
    // with kCodeNoResponse ("no response within N s") and the association
    // is cut. response.DimseStatus holds the store's status. A data set in
    // memory with pixel data, on an uncompressed syntax, is encoded by DCMTK
    // but framed into PDUs here, its pixel data sent from where it lies;
    // the archive receives the same bytes as from DCMTK's own sending.
    TOFCondition DIMSE_StoreUser(int presentationContextID, T_DIMSE_C_StoreRQ& request,
                                 const char* imageFileName, TDcmDataSet* imageDataSet,
                                 StoreProgressCallback callback, void* data,
                                 T_DIMSE_BlockingMode blockMode, int timeout,
                                 T_DIMSE_C_StoreRSP& response);
    TOFCondition DIMSE_SendCancelRequest(int presentationContextID, int messageID);

    // While the association is being requested, reads give up as soon as
    // *abort becomes true, so a peer that never answers the request cannot
    // hold an aborted query. Once it is established, an abort first leaves
    // the C-FIND loop kCancelGraceMs for its C-CANCEL; then any read or
    // write still blocked, in the middle of a PDU too, ends: the socket is
    // shut down and the association is over. The TCP connect itself stays
    // bounded by kConnectTimeoutSeconds.
    void SetAbortFlag(const std::atomic<bool>* abort) { abort_ = abort; }

    // What was negotiated, for tests and logs.
    bool IsEstablished() const { return established_; }
    T_ASC_Association* Handle() const { return assoc_; }

  private:
    class InterruptibleLayer;
    using Clock = std::chrono::steady_clock;
    enum class TStop : int { None, Deadline, Aborted };
    void NoteLostAssociation(const OFCondition& cond);
    // Whether the connection must give up now; called by the connection
    // on the association's own thread.
    TStop StopNow(bool reading) const;
    void SetReadDeadline(Clock::time_point deadline);
    void ClearReadDeadline() { SetReadDeadline(Clock::time_point{}); }
    // After a failed DCMTK call: what ended it, as the caller reports it.
    TOFCondition Interrupted(const OFCondition& cond, int boundSeconds);
    // The reader of the association's incoming PDUs, made on first use.
    // Responses are read by it, not by DCMTK, whose PDV state misreads a PDU
    // that packs many PDVs.
    TPDataReader& Reader();
    // Receives one message part (command or data set) as bytes, all of it
    // on one presentation context: the given one, or (0) the first PDV's,
    // which it then holds.
    OFCondition ReceivePart(bool command, int& presentationContextID, std::string& bytes);
    // Receives one data set and parses it after a nesting check.
    TOFCondition ReceiveDataSet(int presentationContextID, std::unique_ptr<DcmDataset>& dataSet);
    static void StoreProgress(void* data, T_DIMSE_StoreProgress* progress,
                              T_DIMSE_C_StoreRQ* request);
    // Sends the C-STORE request and its data set, the data set's pixel data
    // straight from its own buffer, and reads the response. `handled` false:
    // this page cannot go this way and nothing was sent.
    OFCondition StoreDirect(int presentationContextID, T_DIMSE_C_StoreRQ& request,
                            DcmDataset& dataSet, T_DIMSE_C_StoreRSP& response, bool& handled);

    const std::atomic<bool>* abort_ = nullptr;
    std::atomic<bool> requesting_{false};
    // Reads past this point fail (the epoch: no deadline).
    Clock::time_point readDeadline_{};
    // When the connection first saw the abort flag; connection only.
    mutable Clock::time_point abortSeen_{};
    // What cut the connection, once it is cut.
    mutable TStop stopped_ = TStop::None;
    // The store's response bound and the caller's progress callback.
    int storeResponseSeconds_ = 0;
    StoreProgressCallback storeCallback_ = nullptr;
    void* storeCallbackData_ = nullptr;
    std::unique_ptr<DcmTransportLayer> layer_; // outlives net_
    std::unique_ptr<TPDataReader> reader_;
    T_ASC_Network* net_ = nullptr;
    T_ASC_Parameters* params_ = nullptr; // owned until the request hands it over
    T_ASC_Association* assoc_ = nullptr;
    bool established_ = false;
    uint16_t nextMessageID_ = 1;
};
