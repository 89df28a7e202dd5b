/*
 * Wraps DCMTK-style data set calls, UID generation, a few operating-system lookups, condition
 * recording and association set-up for the DICOM sender. Each put helper builds a fresh element
 * from a group and element number and inserts it. Sequence items go through DcmStartSequence,
 * DcmPutStringInSequence and DcmCloseSequence, in that order. UIDs are formatted under a root from
 * a GUID, which comes from a replaceable source or from getrandom, with DCMTK's own generator as
 * the fallback. CheckCondition records each toolkit outcome per thread and in mutex-guarded shared
 * state. OpenAssociation runs the set-up steps in a fixed order and stops at the first one that
 * fails or that its judge rejects.
 */
#include "dicom/SupportFunctions.h"

#include "platform/Log.h"
#include "platform/Registry.h"

#include <QFontDatabase>
#include <QStringList>
#include <QWidget>

#include <dcmtk/dcmdata/dcuid.h>

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

// ---- Data element helpers ------------------------------------------------

namespace {

// Every put helper goes through here, so each call creates a new element rather than editing one
// already held by the data set.
std::unique_ptr<TDcmElement> NewElement(int group, int element) {
    auto tag = TDcmTag::Create(group, element);
    return TDcmElement::Create(*tag, 0);
}

} // namespace

// A null value is written as empty text, so the element is still created, with a zero-length
// value.
void DcmPutString(TDcmDataSet& dataSet, int group, int element, const char* value) {
    auto e = NewElement(group, element);
    e->PutString(value ? value : "");
    dataSet.Insert(std::move(e), true);
}

void DcmPutString(TDcmDataSet& dataSet, int group, int element, const std::string& value) {
    DcmPutString(dataSet, group, element, value.c_str());
}

void DcmPutUint16(TDcmDataSet& dataSet, int group, int element, uint16_t value) {
    auto e = NewElement(group, element);
    e->PutUint16(value);
    dataSet.Insert(std::move(e), true);
}

void DcmPutUint8Array(TDcmDataSet& dataSet, int group, int element, const uint8_t* values,
                      uint32_t count) {
    auto e = NewElement(group, element);
    e->PutUint8Array2(values, count);
    dataSet.Insert(std::move(e), true);
}

void DcmStartSequence(TDcmDataSet& dataSet, int group, int element) {
    dataSet.StartSeq(group, element);
}

// Unlike DcmPutString, this inserts through InsertSeq into the open sequence, so DcmStartSequence
// must come first and DcmCloseSequence after the last item element.
void DcmPutStringInSequence(TDcmDataSet& dataSet, int group, int element, const char* value) {
    auto e = NewElement(group, element);
    e->PutString(value ? value : "");
    dataSet.InsertSeq(std::move(e), false);
}

void DcmPutStringInSequence(TDcmDataSet& dataSet, int group, int element,
                            const std::string& value) {
    DcmPutStringInSequence(dataSet, group, element, value.c_str());
}

void DcmCloseSequence(TDcmDataSet& dataSet) {
    dataSet.CloseSeq();
}

void DcmRemoveElement(TDcmDataSet& dataSet, int group, int element) {
    auto key = TDcmTagKey::Create(group, element);
    dataSet.Remove(*key); // the removed element is released here
}

// The read value is taken only on a Good status; any failure, including an absent tag, clears
// value rather than leaving it unchanged.
void DcmFindAndGetString(const TDcmDataSet& dataSet, int group, int element, bool searchIntoSub,
                         std::string& value) {
    auto key = TDcmTagKey::Create(group, element);
    std::string read;
    if (dataSet.FindAndGetString(*key, read, kMaxValueLength, 0, searchIntoSub).Good())
        value = std::move(read);
    else
        value.clear();
}

// Same contract as DcmFindAndGetString, read through FindAndGetStringArray with no value index;
// value is cleared on failure.
void DcmFindAndGetStringArray(const TDcmDataSet& dataSet, int group, int element,
                              bool searchIntoSub, std::string& value) {
    auto key = TDcmTagKey::Create(group, element);
    std::string read;
    if (dataSet.FindAndGetStringArray(*key, read, kMaxValueLength, searchIntoSub).Good())
        value = std::move(read);
    else
        value.clear();
}

// ---- UIDs ------------------------------------------------------------------

std::string ImplementationClassUID() {
    // OpenAssociation sends this in the association parameters.
    return std::string(kOrganisationUIDRoot) + ".0.3.5.3";
}

namespace {

std::mutex guidMutex;
// MakeGuid copies this under the lock and calls the copy outside it, so a slow or re-entrant
// source never holds guidMutex.
GuidSource guidSource; // guarded by guidMutex; empty means the platform's

// An empty std::function falls through to NewPlatformGuid; the result is false when the chosen
// source fails.
bool MakeGuid(TGuid& guid) {
    GuidSource source;
    {
        std::lock_guard lock(guidMutex);
        source = guidSource;
    }
    return source ? source(guid) : NewPlatformGuid(guid);
}

// Appends up to five decimal components to the root: the first and second four-byte groups of D4,
// read big-endian as signed numbers, then D2, D3 and D1. A group that reads as zero or negative is
// left out, as is any group the caller disables. Example: root "1.2", D4 {0,0,0,5,0,0,0,0}, D2 7,
// D3 16385 and D1 9 give a=5 and b=0, so the result is "1.2.5.7.16385.9".
std::string BuildUID(std::string s, const TGuid& g, bool withA, bool withB) {
    // The '.' is added only when missing, so a root given with or without it yields the same UID.
    if (s.empty() || s.back() != '.')
        s += '.';
    auto part = [&](int i) {
        return int32_t(uint32_t(g.D4[i]) << 24 | uint32_t(g.D4[i + 1]) << 16 |
                       uint32_t(g.D4[i + 2]) << 8 | uint32_t(g.D4[i + 3]));
    };
    // With NewPlatformGuid, D4[0] always has its top bit set, so a is negative and is never
    // appended.
    const int32_t a = part(0);
    const int32_t b = part(4);
    if (withA && a > 0)
        s += std::to_string(a) + '.';
    if (withB && b > 0)
        s += std::to_string(b) + '.';
    s += std::to_string(g.D2) + '.' + std::to_string(g.D3) + '.' + std::to_string(g.D1);
    return s;
}

constexpr size_t kMaxUIDLength = 64;

// What DCMTK's generator appends to the root: host ID (up to 10 digits),
// process ID (up to 7 on Linux), seconds (10) and a counter (7 digits for its
// first nine million UIDs), each after a ".". It silently cuts whatever goes
// past 64 characters, the counter first, and then repeats itself; a root that
// leaves too little room gives way to the organisation's, which leaves just
// enough.
constexpr size_t kDcmtkSuffixLength = 11 + 8 + 11 + 8;
static_assert(std::char_traits<char>::length(kOrganisationUIDRoot) + kDcmtkSuffixLength <=
              kMaxUIDLength);

// Trailing dots are trimmed because the generator adds its own separator. A prefix longer than 64
// - 38 = 26 characters is swapped for the organisation root, which the static_assert proves fits.
std::string DcmtkUID(const std::string& root) {
    std::string prefix = root;
    while (!prefix.empty() && prefix.back() == '.')
        prefix.pop_back();
    if (prefix.size() + kDcmtkSuffixLength > kMaxUIDLength)
        prefix = kOrganisationUIDRoot;
    // Leaves room beyond 64 characters plus the terminator.
    char buf[100];
    dcmGenerateUniqueIdentifier(buf, prefix.c_str());
    return buf;
}

} // namespace

void SetGuidSource(GuidSource source) {
    std::lock_guard lock(guidMutex);
    guidSource = std::move(source);
}

// Loops because getrandom may return fewer bytes than asked. Any error or zero return, an
// interrupted call included, gives false with guid untouched. The bytes are then packed big-endian
// into D1, D2, D3 and D4.
bool NewPlatformGuid(TGuid& guid) {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    guid.D1 =
        uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.D2 = uint16_t(bytes[4] << 8 | bytes[5]);
    // A random (version 4) GUID with the variant bits 10 in the top of D4[0].
    guid.D3 = uint16_t(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i)
        guid.D4[i] = bytes[8 + i];
    guid.D4[0] = uint8_t((guid.D4[0] & 0x3F) | 0x80);
    return true;
}

// An empty root selects the organisation root. If no GUID can be made, DCMTK's generator is used
// under base. If no layout fits, it is used under the organisation root.
void GenerateUID(const std::string& root, std::string& uid) {
    LOG_METHOD();
    const std::string base = root.empty() ? std::string(kOrganisationUIDRoot) : root;
    TGuid g;
    if (!MakeGuid(g)) {
        // Never the bare root: every page would then carry the same UID.
        uid = DcmtkUID(base);
        return;
    }
    // Components are dropped, least random first, until the UID fits.
    for (auto [withA, withB] : {std::pair{true, true}, {false, true}, {false, false}}) {
        // The layouts are tried in order: both D4 groups, then only b, then neither. The first
        // candidate of at most 64 characters wins.
        std::string s = BuildUID(base, g, withA, withB);
        if (s.size() <= kMaxUIDLength) {
            uid = std::move(s);
            return;
        }
    }
    // Reached only when even the shortest layout is too long, meaning the root alone leaves no
    // room for D2, D3 and D1.
    uid = DcmtkUID(kOrganisationUIDRoot);
}

// ---- System helpers --------------------------------------------------------

namespace {

// An unreadable link gives an empty path. GetApplicationFolder then yields "/", and
// GetFileVersionText never matches the program.
std::filesystem::path ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

} // namespace

// A blank name means this program. Other names are compared by filesystem equivalence; any error
// there, such as a missing file or an empty executable path, counts as not the program and gives
// empty text.
QString GetFileVersionText(const QString& fileName, const QString& format) {
    const QString name = fileName.trimmed();
    const auto exe = ExecutablePath();
    std::error_code ec;
    const bool ownProgram =
        name.isEmpty() ||
        std::filesystem::equivalent(std::filesystem::path(name.toStdString()), exe, ec);
    // Only the program itself carries a version: it comes from the build.
    if (!ownProgram)
        return {};
    const QStringList parts = QString::fromLatin1(TALLOWBROOK_VERSION).split('.');
    QString result = format;
    for (int i = 0; i < 4; ++i) {
        int pos = result.indexOf(QLatin1String("%d"));
        if (pos < 0)
            break;
        result.replace(pos, 2, i < parts.size() ? parts[i] : QStringLiteral("0"));
    }
    return result;
}

QString GetCOMMON_APPDATAFolderPath() {
    QString path;
    if (const char* env = std::getenv("TALLOWBROOK_COMMON_APPDATA"))
        path = QString::fromLocal8Bit(env);
    else
        path = QStringLiteral(TALLOWBROOK_COMMON_APPDATA);
    // Trailing slashes are chopped but a lone "/" is kept: "/data//" gives "/data".
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

QString GetApplicationFolder() {
    // When the executable link cannot be read, parent_path is empty and the result is just "/".
    QString folder = QString::fromStdString(ExecutablePath().parent_path().string());
    if (!folder.endsWith('/'))
        folder += '/';
    return folder;
}

QString GetCurrentUserName() {
    // The password entry of the effective user comes first, the USER variable second, and empty
    // text when neither exists.
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    if (const char* user = std::getenv("USER"))
        return QString::fromLocal8Bit(user);
    return {};
}

void GetRegistryParameter(const QString& name, QString& value) {
    // The machine key is opened anew on every call.
    auto key = platform::RegistryKey::OpenMachineKey();
    if (!key)
        return;
    value = QString::fromUtf8(key->Value(name.toStdString()));
}

void StandardizeFormFont(QWidget* form) {
    // A null form is ignored.
    if (form)
        form->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
}

// ---- Condition checking ----------------------------------------------------

namespace {

std::mutex conditionMutex;
int lastConditionCode = 0; // guarded by conditionMutex
QString lastConditionText; // guarded by conditionMutex
QString lastError;         // guarded by conditionMutex

// Only the owning thread touches these, so they need no lock.
thread_local int threadConditionCode = 0;
thread_local QString threadConditionText;

} // namespace

int LastConditionCode() {
    std::lock_guard lock(conditionMutex);
    return lastConditionCode;
}

QString LastConditionText() {
    std::lock_guard lock(conditionMutex);
    return lastConditionText;
}

QString LastError() {
    std::lock_guard lock(conditionMutex);
    return lastError;
}

void SetLastError(const QString& text) {
    LOG_VALUE("LastError", text.toStdString());
    std::lock_guard lock(conditionMutex);
    lastError = text;
}

int LastConditionCodeOnThisThread() {
    return threadConditionCode;
}

QString LastConditionTextOnThisThread() {
    return threadConditionText;
}

// The code is recorded on every call and the text only on failure, so after a good condition the
// text still holds the last failure's. The thread-local record is written before the lock is
// taken, and the error is logged while the lock is held.
bool CheckCondition(const TOFCondition& condition) {
    const bool good = condition.Good();
    threadConditionCode = condition.Code();
    if (!good)
        threadConditionText = QString::fromLatin1(condition.Text());
    std::lock_guard lock(conditionMutex);
    lastConditionCode = condition.Code();
    if (!good) {
        lastConditionText = QString::fromLatin1(condition.Text());
        LOG_ERROR("{}", condition.Text());
    }
    return good;
}

// ---- Association set-up ------------------------------------------------------

const char* AssociationStepName(TAssociationStep step) {
    switch (step) {
    case TAssociationStep::None:
        return "none";
    case TAssociationStep::InitializeNetwork:
        return "ASC_initializeNetwork";
    case TAssociationStep::CreateParameters:
        return "ASC_createAssociationParameters";
    case TAssociationStep::SetAPTitles:
        return "ASC_setAPTitles";
    case TAssociationStep::SetTransportLayer:
        return "ASC_setTransportLayerType";
    case TAssociationStep::GetHostName:
        return "GetHostName";
    case TAssociationStep::SetPresentationAddresses:
        return "ASC_setPresentationAddresses";
    case TAssociationStep::AddPresentationContext:
        return "ASC_addPresentationContext";
    case TAssociationStep::RequestAssociation:
        return "ASC_requestAssociation";
    }
    // Covers values outside the enumeration.
    return "unknown";
}

std::string PeerText(const TDestination& d) {
    // Port is text and appended as given: "STORESCP", "pacs", "104" gives "STORESCP at pacs:104".
    return d.CalledAET + " at " + d.Host + ":" + d.Port;
}

std::string TAssociationOutcome::FailureText(const TDestination& destination) const {
    if (Ok())
        return {};
    return std::string(AssociationStepName(failedStep)) + " failed for " + PeerText(destination) +
           ": " + condition.Text();
}

// Each step runs only while no earlier step has failed, so the first failure is the one kept.
// Without a judge, a step goes on exactly when its condition is Good. With a judge, a false answer
// stops the set-up even on a good condition, and the outcome then records that good condition with
// the step.
TAssociationOutcome OpenAssociation(TAssociation& association, const TDestination& destination,
                                    const char* abstractSyntax, const char* const* transferSyntaxes,
                                    int count, const TAssociationStepJudge& judge) {
    LOG_METHOD();
    TAssociationOutcome outcome;
    // Runs one step unless an earlier one ended the set-up.
    auto step = [&](TAssociationStep which, auto&& call) {
        if (!outcome.Ok())
            return;
        TOFCondition condition = call();
        const bool goOn = judge ? judge(which, condition) : condition.Good();
        if (condition.Bad() || !goOn) {
            outcome.failedStep = which;
            outcome.condition = std::move(condition);
        }
    };
    step(TAssociationStep::InitializeNetwork, [&] {
        return association.ASC_initializeNetwork(NET_REQUESTOR, 0, destination.TimeOutSeconds, 0);
    });
    const std::string classUID = ImplementationClassUID();
    step(TAssociationStep::CreateParameters, [&] {
        return association.ASC_createAssociationParameters(kMaxReceivePDUSize, classUID.c_str(),
                                                           kImplementationVersionName);
    });
    step(TAssociationStep::SetAPTitles, [&] {
        return association.ASC_setAPTitles(destination.CallingAET.c_str(),
                                           destination.CalledAET.c_str(), nullptr);
    });
    step(TAssociationStep::SetTransportLayer,
         [&] { return association.ASC_setTransportLayerType(false); });
    // Zeroed and given one byte less than its size, so a truncated name still ends in a
    // terminator. It lives outside the lambdas because SetPresentationAddresses reads it later.
    char localHost[261] = {};
    step(TAssociationStep::GetHostName, [&] {
        if (::gethostname(localHost, 260) != 0)
            return TOFCondition::Failure(std::string("gethostname: ") + std::strerror(errno));
        return TOFCondition();
    });
    step(TAssociationStep::SetPresentationAddresses, [&] {
        const std::string called = destination.Host + ":" + destination.Port;
        return association.ASC_setPresentationAddresses(localHost, called.c_str());
    });
    step(TAssociationStep::AddPresentationContext, [&] {
        // Presentation context ID 1 offers count syntaxes from transferSyntaxes, in their order.
        return association.ASC_addPresentationContext(1, abstractSyntax, transferSyntaxes, count);
    });
    step(TAssociationStep::RequestAssociation,
         [&] { return association.ASC_requestAssociation(); });
    return outcome;
}

namespace {

// The echo and the store judge every toolkit step by CheckCondition; the
// host name is no toolkit call and records nothing.
bool JudgeByCheckCondition(TAssociationStep step, const TOFCondition& condition) {
    if (step == TAssociationStep::GetHostName)
        return condition.Good();
    return CheckCondition(condition);
}

} // namespace

void RequestAssociation(const std::string& host, const std::string& port, bool& ok,
                        const std::string& calledAET, int timeout, bool singleSyntax,
                        const char* abstractSyntax, const char* transferSyntax,
                        TAssociation& association, const std::string& callingAET,
                        std::string* failure) {
    // The three uncompressed syntaxes in preference order, null-terminated. With singleSyntax only
    // the given one is offered, and count 1 keeps the rest unread.
    const char* syntaxes[4] = {UID_LittleEndianExplicitTransferSyntax,
                               UID_BigEndianExplicitTransferSyntax,
                               UID_LittleEndianImplicitTransferSyntax, nullptr};
    int count = 3;
    if (singleSyntax) {
        syntaxes[0] = transferSyntax;
        count = 1;
    }
    const TDestination destination{host, port, calledAET, callingAET, timeout};
    const TAssociationOutcome outcome = OpenAssociation(association, destination, abstractSyntax,
                                                        syntaxes, count, JudgeByCheckCondition);
    ok = outcome.Ok();
    if (!ok) {
        // Besides ok being false, the text is logged and also copied to failure when a pointer is
        // given.
        LOG_ERROR("{}", outcome.FailureText(destination));
        if (failure)
            *failure = outcome.FailureText(destination);
    }
}

bool IsOnLine(const TDestination& destination, std::string* failure) {
    LOG_METHOD();
    // Zero or negative falls back to kDefaultEchoTimeoutSeconds, which bounds both the association
    // and the echo wait.
    const int timeout =
        destination.TimeOutSeconds > 0 ? destination.TimeOutSeconds : kDefaultEchoTimeoutSeconds;
    auto association = TAssociation::Create();
    bool ok = false;
    RequestAssociation(destination.Host, destination.Port, ok, destination.CalledAET, timeout,
                       false, kVerificationSOPClass, nullptr, *association, destination.CallingAET,
                       failure);
    if (!ok)
        return false;
    // Starts away from STATUS_Success, so an echo that never sets status cannot pass.
    uint16_t status = 0xFFFF;
    const TOFCondition echo = association->DIMSE_EchoUser(DIMSE_BLOCKING, timeout, status);
    LOG_VALUE("C-ECHO status", status);
    // Only a Success status counts: a peer that refuses the echo is not a
    // destination to send pages to.
    const bool online = echo.Good() && status == STATUS_Success;
    if (!online && failure) {
        // Holds "0x", four hex digits and the terminator.
        char statusText[8];
        std::snprintf(statusText, sizeof statusText, "0x%04X", unsigned(status));
        *failure = "C-ECHO failed for " + PeerText(destination) + ": " +
                   (echo.Good() ? std::string("status ") + statusText : std::string(echo.Text()));
    }
    // A good echo ends with an orderly release; a failed one is aborted, unless the peer already
    // aborted.
    if (echo.Good())
        association->ASC_releaseAssociation();
    else if (echo.Code() != kCodePeerAbortedAssociation)
        association->ASC_abortAssociation(); // a silent peer would stall a release
    return online;
}

bool IsOnLine(const std::string& host, const std::string& port, const std::string& calledAET,
              const std::string& callingAET, int timeoutSeconds) {
    // Wraps the fields in a TDestination and discards the failure text.
    return IsOnLine(TDestination{host, port, calledAET, callingAET, timeoutSeconds});
}
