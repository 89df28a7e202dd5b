#pragma once
// Sending one page data set to the archive: C-ECHO test of the destination
// the page carries, then C-STORE on an association of its own.
#include "dicom/SupportFunctions.h"
#include "dicom/dcmtk.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Private elements of group 0033 that carry the storage destination from the
// store job through the send queue to the sender; removed before sending.
constexpr int kDestinationGroup = 0x0033;
constexpr int kDestinationHostElement = 0x0034;
constexpr int kDestinationPortElement = 0x0035;
constexpr int kDestinationCalledAETElement = 0x0036;
constexpr int kDestinationCallingAETElement = 0x0037;
constexpr int kDestinationTimeOutElement = 0x0038;

// The storage destination a page carries, as the store job's
// AddDicomDestination writes it. The time-out travels as decimal text.
void PutPageDestination(TDcmDataSet& page, const TDestination& destination);
// Reads the destination of a page and removes its elements, so that they
// never reach the archive. A missing element gives empty text (time-out 0).
TDestination TakeDestination(TDcmDataSet& page);

// Leading decimal digits, optionally after a minus sign, like the Windows
// shell's StrToIntW; a text that does not begin with a number gives 0.
int TimeOutFromText(const std::string& text);

// Whether a C-STORE response status means the archive kept the page.
// Success and the three storage warnings do; everything else does not.
bool IsStoreStatusStored(uint16_t status);
bool IsStoreStatusWarning(uint16_t status);

// The send-error dialog's memo lines for one failed page; reason may hold
// several lines.
QStringList SendPageErrorMemoLines(const std::string& host, const std::string& port,
                                   const std::string& calledAET, const QString& reason);

// Stores one page. The page is taken over and released in every case; true
// when the archive kept it. A page that was not stored is first kept as a
// file (KeepFailedPage) and then reported in the send-error dialog; on the
// user-interface thread this returns once the operator has closed it, on
// any other thread at once (ReportSendFailure). spoolWhenOffline is
// accepted for the callers' sake and has no effect: nothing spools.
bool SendPage2Pacs(std::unique_ptr<TDcmDataSet> page, const char* SOPClassUID,
                   bool spoolWhenOffline);

// The progress callback handed to the C-STORE; it does nothing.
void StoreProgressCallback(void* callbackData, T_DIMSE_StoreProgress* progress,
                           T_DIMSE_C_StoreRQ* request);

// What the send worker and the shut-down drain call per page.
using TPageSender =
    std::function<bool(std::unique_ptr<TDcmDataSet> page, const char* SOPClassUID, bool spool)>;
