#pragma once
// Data element helpers, UID generation, system helpers, condition checking
// and association set-up.
#include "dicom/dcmtk.h"
#include "dicom/dcmtkAssociation.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

class QWidget;

// ---- Data element helpers ------------------------------------------------
// A tag is addressed by its group and element numbers. None of these report
// an outcome; a value that cannot be read is empty text.

void DcmPutString(TDcmDataSet& dataSet, int group, int element, const std::string& value);
void DcmPutString(TDcmDataSet& dataSet, int group, int element, const char* value);
void DcmPutUint16(TDcmDataSet& dataSet, int group, int element, uint16_t value);
void DcmPutUint8Array(TDcmDataSet& dataSet, int group, int element, const uint8_t* values,
                      uint32_t count);
void DcmStartSequence(TDcmDataSet& dataSet, int group, int element);
void DcmPutStringInSequence(TDcmDataSet& dataSet, int group, int element, const std::string& value);
void DcmPutStringInSequence(TDcmDataSet& dataSet, int group, int element, const char* value);
void DcmCloseSequence(TDcmDataSet& dataSet);
void DcmRemoveElement(TDcmDataSet& dataSet, int group, int element);
// Reads at most kMaxValueLength characters.
constexpr size_t kMaxValueLength = 1024;
void DcmFindAndGetString(const TDcmDataSet& dataSet, int group, int element, bool searchIntoSub,
                         std::string& value);
void DcmFindAndGetStringArray(const TDcmDataSet& dataSet, int group, int element,
                              bool searchIntoSub, std::string& value);

// ---- UIDs ------------------------------------------------------------------

// The organisation's registered UID root.
constexpr const char* kOrganisationUIDRoot = "1.2.826.0.1.3680043.10.743";
std::string ImplementationClassUID(); // the root followed by ".0.3.5.3"
constexpr const char* kImplementationVersionName = "REZURU_ZEZIV_353";

struct TGuid {
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    uint8_t D4[8] = {};
};
// Makes a GUID; false when none can be made. Tests replace it.
using GuidSource = std::function<bool(TGuid&)>;
void SetGuidSource(GuidSource source); // an empty source restores the platform's
bool NewPlatformGuid(TGuid& guid);

// A new UID below Root, or below the organisation's root when Root is empty.
// Always valid and at most 64 characters.
void GenerateUID(const std::string& root, std::string& uid);

// ---- System helpers --------------------------------------------------------

QString GetFileVersionText(const QString& fileName, const QString& format);
QString GetCOMMON_APPDATAFolderPath(); // TALLOWBROOK_COMMON_APPDATA overrides it
QString GetApplicationFolder();        // ends with "/"
QString GetCurrentUserName();
// Leaves value unchanged when the machine-wide key cannot be opened; an
// absent value gives empty text.
void GetRegistryParameter(const QString& name, QString& value);
void StandardizeFormFont(QWidget* form);

// ---- Condition checking ----------------------------------------------------
// The last condition's code and the last failure's text are shared by the
// send worker and the user-interface thread; read them through these.

int LastConditionCode();
QString LastConditionText();
QString LastError();
void SetLastError(const QString& text);
// True when the condition is good; records its code, and its text when bad.
bool CheckCondition(const TOFCondition& condition);
// The same record kept for the calling thread alone: a sender that must name
// its own failure reads these, since the shared state may meanwhile hold
// another thread's (the settings dialog's "Verify", for one).
int LastConditionCodeOnThisThread();
QString LastConditionTextOnThisThread();

// ---- Association set-up ------------------------------------------------------

// A DICOM peer as this program calls it: for the C-ECHO test, the C-STORE of
// a page and the C-FIND of a search alike.
struct TDestination {
    std::string Host;
    std::string Port; // text, passed on unchanged in the called address
    std::string CalledAET;
    std::string CallingAET;
    int TimeOutSeconds = 0;
};

constexpr uint32_t kMaxReceivePDUSize = 16384;
constexpr const char* kVerificationSOPClass = "1.2.840.10008.1.1";
constexpr const char* kSecondaryCaptureSOPClass = "1.2.840.10008.5.1.4.1.1.7";
// Bound of every wait of the C-ECHO test when no time-out is set.
constexpr int kDefaultEchoTimeoutSeconds = 20;

// The steps of setting an association up, in their order.
enum class TAssociationStep : uint8_t {
    None, // every step succeeded
    InitializeNetwork,
    CreateParameters,
    SetAPTitles,
    SetTransportLayer,
    GetHostName,
    SetPresentationAddresses,
    AddPresentationContext,
    RequestAssociation,
};
// The call the step makes, as logs and failure texts name it
// ("ASC_requestAssociation").
const char* AssociationStepName(TAssociationStep step);
// The peer as failure texts name it: called AE title, host and port.
std::string PeerText(const TDestination& destination);

struct TAssociationOutcome {
    TAssociationStep failedStep = TAssociationStep::None;
    TOFCondition condition; // the failed step's; good when none failed
    bool Ok() const { return failedStep == TAssociationStep::None; }
    // "<step> failed for <peer>: <condition text>"; empty when Ok.
    std::string FailureText(const TDestination& destination) const;
};

// Hears every step's condition, good or bad, in order, and says whether to
// go on; each caller logs and records its steps its own way. A step that
// fails ends the set-up whatever the answer.
using TAssociationStepJudge = std::function<bool(TAssociationStep step, const TOFCondition&)>;

// The one way an association is set up and requested, for the C-ECHO, the
// C-STORE and the C-FIND: the network with the destination's time-out (at
// least 1 s), the parameters and titles, the local host name as calling
// address and "host:port" as called address, one presentation context (ID
// 1) with the given transfer syntaxes in their order, and the request.
TAssociationOutcome OpenAssociation(TAssociation& association, const TDestination& destination,
                                    const char* abstractSyntax, const char* const* transferSyntaxes,
                                    int count, const TAssociationStepJudge& judge = {});

// Sets the association up and requests it; ok tells whether every step
// succeeded. timeout is in seconds (values below 1 count as 1). Each toolkit
// step is judged by CheckCondition. failure, when given, receives the failed
// step's text naming the peer.
void RequestAssociation(const std::string& host, const std::string& port, bool& ok,
                        const std::string& calledAET, int timeout, bool singleSyntax,
                        const char* abstractSyntax, const char* transferSyntax,
                        TAssociation& association, const std::string& callingAET,
                        std::string* failure = nullptr);

// True when the destination accepts a Verification association and answers
// the C-ECHO with status Success. timeoutSeconds 0 means the default bound.
bool IsOnLine(const std::string& host, const std::string& port, const std::string& calledAET,
              const std::string& callingAET, int timeoutSeconds = 0);
// The same for a destination record (its time-out, 0 for the default bound);
// failure, when given, receives why not: the failed step or the echo's
// outcome, naming the peer.
bool IsOnLine(const TDestination& destination, std::string* failure = nullptr);
