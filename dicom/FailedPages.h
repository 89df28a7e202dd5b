#pragma once
// Pages that did not reach the archive are never just dropped: each is
// written, as it was sent, to a folder of its own, under a name that sorts
// by time and shows whose page it is, so that it can be sent again by hand
// and completes its study without a duplicate.
#include "dicom/dcmtk.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

// What names a failed page to the operator, and where it was kept.
struct TFailedPage {
    // As the page holds them, decoded from its character sets and shown as
    // the patient list shows them: hidden characters as visible tokens, so
    // that a line break never starts a line of its own.
    QString patientName;
    QString patientId;
    QString studyId;
    int instanceNumber = 0; // 0 when the page has none
    std::string sopInstanceUid;
    // The pages of one job share it: study and series.
    std::string jobKey;
    // The file the page was kept as; empty when it could not be written.
    QString path;
    // Why it could not be written, when path is empty.
    QString problem;
    // Why its line is not in the failed pages log, when it is not.
    QString logProblem;

    bool Kept() const { return !path.isEmpty(); }
};

// ${XDG_DATA_HOME:-~/.local/share}/tallowbrook/failed, read at each call.
QString FailedPagesFolder();

// Text that can stand in a file name: letters, digits, '.', and '-' for
// everything else; never empty, never starting with a dot.
QString FileNameSafe(const QString& text);

// "20261213-143005_PAT-1001_0003.dcm": local time, patient ID, instance.
QString FailedPageFileName(const QDateTime& when, const QString& patientId, int instanceNumber);

// Who and which page, read from the page itself.
TFailedPage DescribeFailedPage(const TDcmDataSet& page);

// Writes the page as a DICOM file into FailedPagesFolder() and describes
// it. An existing file is never overwritten: the name gets "-2", "-3", ...
// The page itself is not changed; the caller still releases it.
TFailedPage KeepFailedPage(const TDcmDataSet& page,
                           const QDateTime& when = QDateTime::currentDateTime());

// The lines that name failed pages to the operator: the patient and the
// study, then one line per page with the file it was kept as, or that it
// could not be kept. A new patient or study starts a new group. Last, why
// the log lacks some of the pages, when it does. No line holds a line break.
QStringList FailedPagesLines(const std::vector<TFailedPage>& pages);

// One line for the log: the page, its patient and study, and its file.
std::string FailedPageLogText(const TFailedPage& page);

// The program's log is off unless someone turns it on; a page that did not
// reach the archive is also written, with why, as exactly one line to
// FailedPagesLogPath(). That file is never followed through a symbolic link
// and must be a regular file of its own; when it is not, or cannot be
// written, the line goes to the standard error and the reason is returned
// (for TFailedPage::logProblem, which the send-error dialog shows). Empty
// when the line is in the log.
QString LogFailedPage(const TFailedPage& page, const QString& why,
                      const QDateTime& when = QDateTime::currentDateTime());
QString FailedPagesLogPath();
