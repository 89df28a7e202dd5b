#include "dicom/SupportFunctionsSend.h"

#include "dicom/FailedPages.h"
#include "dicom/SendPageErrorForm.h"
#include "dicom/SupportFunctions.h"
#include "platform/Log.h"

#include <dcmtk/ofstd/ofstd.h>

#include <climits>
#include <cstring>

namespace {

QString Latin1(const std::string& text) {
    return QString::fromLatin1(text);
}

constexpr int kDestinationElements[] = {kDestinationHostElement, kDestinationPortElement,
                                        kDestinationCalledAETElement, kDestinationCallingAETElement,
                                        kDestinationTimeOutElement};

// A step's line, and under it what the step itself reported.
QString WithDetail(const QString& step, const std::string& detail) {
    if (detail.empty())
        return step;
    return step + QLatin1Char('\n') + Latin1(detail);
}

// Records the sender's own failure text in LastError, for the log, and hands
// it back, so that the dialog never reads it back from shared state.
QString FailAt(const QString& step) {
    SetLastError(step);
    return step;
}

QString ConditionReason(const QString& step, const TOFCondition& condition) {
    return step + QLatin1Char('\n') + QString::fromLatin1(condition.Text());
}

QString StatusText(uint16_t status) {
    return QString::asprintf("0x%04X", unsigned(status));
}

} // namespace

void PutPageDestination(TDcmDataSet& page, const TDestination& d) {
    const std::string values[] = {d.Host, d.Port, d.CalledAET, d.CallingAET,
                                  std::to_string(d.TimeOutSeconds)};
    for (int i = 0; i < 5; ++i)
        DcmPutString(page, kDestinationGroup, kDestinationElements[i], values[i]);
}

TDestination TakeDestination(TDcmDataSet& page) {
    TDestination d;
    std::string timeOutText;
    std::string* fields[] = {&d.Host, &d.Port, &d.CalledAET, &d.CallingAET, &timeOutText};
    for (int i = 0; i < 5; ++i) {
        DcmFindAndGetString(page, kDestinationGroup, kDestinationElements[i], false, *fields[i]);
        DcmRemoveElement(page, kDestinationGroup, kDestinationElements[i]);
    }
    d.TimeOutSeconds = TimeOutFromText(timeOutText);
    return d;
}

int TimeOutFromText(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    long long value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        // Saturate rather than wrap: an absurd time-out stays absurdly long.
        if (value < INT_MAX)
            value = value * 10 + (text[i] - '0');
    }
    if (!digits)
        return 0;
    if (value > INT_MAX)
        value = INT_MAX;
    return int(negative ? -value : value);
}

bool IsStoreStatusWarning(uint16_t status) {
    return status == STATUS_STORE_Warning_CoercionOfDataElements ||
           status == STATUS_STORE_Warning_ElementsDiscarded ||
           status == STATUS_STORE_Warning_DataSetDoesNotMatchSOPClass;
}

bool IsStoreStatusStored(uint16_t status) {
    return status == STATUS_Success || IsStoreStatusWarning(status);
}

QStringList SendPageErrorMemoLines(const std::string& host, const std::string& port,
                                   const std::string& calledAET, const QString& reason) {
    QStringList lines{QStringLiteral("While sending the document to the destination:"),
                      QString(),
                      QStringLiteral("Hostname: ") + Latin1(host),
                      QStringLiteral("Port: ") + Latin1(port),
                      QStringLiteral("AET: ") + Latin1(calledAET),
                      QString(),
                      QStringLiteral("The following error occurred:"),
                      QString()};
    if (!reason.isEmpty()) {
        QString text = reason;
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        lines += text.split(QLatin1Char('\n'));
    }
    return lines;
}

void StoreProgressCallback(void* /*callbackData*/, T_DIMSE_StoreProgress* /*progress*/,
                           T_DIMSE_C_StoreRQ* /*request*/) {}

bool SendPage2Pacs(std::unique_ptr<TDcmDataSet> page, const char* SOPClassUID,
                   bool spoolWhenOffline) {
    LOG_METHOD();
    // Spooling to a buffer folder for a separate spooler program is not
    // offered: no caller asks for it and no spooler exists on this platform.
    (void)spoolWhenOffline;
    if (!page) {
        LOG_ERROR("SendPage2Pacs: no page");
        return false;
    }

    const TDestination dest = TakeDestination(*page);
    const int timeOut = dest.TimeOutSeconds;
    LOG_VALUE("Host", dest.Host);
    LOG_VALUE("Port", dest.Port);
    LOG_VALUE("AET", dest.CalledAET);
    LOG_VALUE("CallingAET", dest.CallingAET);
    LOG_VALUE("TimeOut", timeOut);

    bool ok = false;
    QString reason; // this page's own reason; never another page's text

    // The page's time-out bounds the echo test as well; 0 or less leaves the
    // test its own default bound. The reasons come from this page's own
    // steps, never from the shared last-condition state, which may hold
    // another page's or the settings dialog's text by now.
    TDestination echoDestination = dest;
    echoDestination.TimeOutSeconds = timeOut > 0 ? timeOut : 0;
    std::string failure;
    const bool online = IsOnLine(echoDestination, &failure);
    if (!online) {
        reason = WithDetail(
            QStringLiteral("The destination did not answer the verification request."), failure);
    } else {
        auto association = TAssociation::Create();
        // DCMTK counts in whole seconds and takes 0 as "no limit" in some of
        // its waits; a time-out below 1 s therefore becomes 1 s.
        RequestAssociation(dest.Host, dest.Port, ok, dest.CalledAET, timeOut < 1 ? 1 : timeOut,
                           false, SOPClassUID, nullptr, *association, dest.CallingAET, &failure);
        if (!ok) {
            reason = WithDetail(FailAt(QStringLiteral("Failed to request association")), failure);
        }
        if (ok) {
            ok = association->ASC_countAcceptedPresentationContexts() > 0;
            if (!ok) {
                reason = FailAt(QStringLiteral("Number of accepted associations is 0"));
            }
        }
        int presentationContextID = 0;
        if (ok) {
            // Looked up by the SOP class alone: every transfer syntax we
            // propose is uncompressed, and DCMTK encodes the page in
            // whichever of them the archive accepted. A page read back from
            // the header file reports Implicit VR Little Endian, which a
            // lookup that also named it would miss whenever the archive chose
            // an explicit syntax.
            presentationContextID = association->ASC_findAcceptedPresentationContextID(SOPClassUID);
            ok = presentationContextID != 0;
            if (!ok) {
                reason = FailAt(QStringLiteral("No presentation context"));
            }
        }
        std::string sopInstanceUID;
        if (ok) {
            DcmFindAndGetString(*page, 0x0008, 0x0018, false, sopInstanceUID);
            T_DIMSE_C_StoreRQ probe{};
            // A UID that does not fit the request would be cut and no longer
            // name the instance being sent.
            ok = sopInstanceUID.size() < sizeof(probe.AffectedSOPInstanceUID);
            if (!ok)
                reason =
                    QStringLiteral("The SOP Instance UID is too long: ") + Latin1(sopInstanceUID);
        }
        if (ok) {
            T_DIMSE_C_StoreRQ request{};
            T_DIMSE_C_StoreRSP response{};
            request.MessageID = association->NextMessageID();
            OFStandard::strlcpy(request.AffectedSOPClassUID, SOPClassUID,
                                sizeof(request.AffectedSOPClassUID));
            request.Priority = DIMSE_PRIORITY_LOW;
            request.DataSetType = DIMSE_DATASET_PRESENT;
            OFStandard::strlcpy(request.AffectedSOPInstanceUID, sopInstanceUID.c_str(),
                                sizeof(request.AffectedSOPInstanceUID));
            // The response must be complete within the destination's
            // time-out, but never less than kMinStoreResponseSeconds: the
            // association time-out can be shorter than an archive needs to
            // file a large page. A peer that trickles its answer is cut off
            // there too.
            const TOFCondition store = association->DIMSE_StoreUser(
                presentationContextID, request, nullptr, page.get(), StoreProgressCallback, nullptr,
                DIMSE_BLOCKING, timeOut, response);
            const bool sent = CheckCondition(store);
            if (sent) {
                const uint16_t status = response.DimseStatus;
                LOG_VALUE("DimseStatus", status);
                ok = IsStoreStatusStored(status);
                if (!ok) {
                    reason = QStringLiteral("The archive refused the document with status ") +
                             StatusText(status);
                } else if (IsStoreStatusWarning(status)) {
                    LOG_ERROR("C-STORE stored with warning status 0x{:04X}", status);
                }
                // The page is judged by the store alone: a release that
                // fails after the archive kept it is only logged.
                const TOFCondition release = association->ASC_releaseAssociation();
                if (!CheckCondition(release))
                    LOG_ERROR("Release after C-STORE failed: {}", release.Text());
            } else {
                ok = false;
                reason = ConditionReason(QStringLiteral("C-STORE failed"), store);
                if (store.Code() != kCodePeerAbortedAssociation &&
                    store.Code() != kCodeNoResponse) {
                    const TOFCondition abort = association->ASC_abortAssociation();
                    if (!CheckCondition(abort))
                        LOG_ERROR("Abort after C-STORE failed: {}", abort.Text());
                }
            }
        }
        // The association goes here, its network with it, before the page.
    }
    // A page that did not arrive is kept as it was sent, before it goes:
    // nothing resends it, and the operator is told where it is.
    TFailedPage kept;
    if (!ok) {
        kept = KeepFailedPage(*page);
        kept.logProblem = LogFailedPage(kept, reason.section(QLatin1Char('\n'), 0, 0));
    }
    page.reset();

    // Released after every page, as registered for every job; releasing
    // what is not registered does nothing.
    TDJEncoderRegistration::Cleanup();
    TDcmRLEEncoderRegistration::Cleanup();

    if (!ok) {
        LOG_ERROR("Page not stored on {}:{} ({}): {}", dest.Host, dest.Port, dest.CalledAET,
                  reason.toStdString());
        ReportSendFailure(SendPageErrorMemoLines(dest.Host, dest.Port, dest.CalledAET, reason),
                          kept);
    }
    return ok;
}
