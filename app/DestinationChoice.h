#pragma once
// How the main window takes its destinations from the destination list:
// the query destination the patient selector asks, the storage destination
// every page carries, and the query time-out. No widgets: the main window
// feeds in the list and the remembered choice, and shows what comes back.
#include "app/DestinationTable.h"
#include "dicom/DicomTypes.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// What the patient selector takes from a query destination's row.
struct TQueryTarget {
    QString host;
    uint32_t port = 0;
    QString aet;
    // No value for a type text that names no query model: the selector
    // keeps the model it has.
    std::optional<INFORMATION_MODEL> model;
};

// What the store job takes from a storage destination's row.
struct TStorageTarget {
    QString host;
    QString port;
    QString aet;
};

// "Query - MWL", "Query - StudyRoot", "Query - PatientRoot"; nothing for any
// other text.
std::optional<INFORMATION_MODEL> InformationModelOfType(const QString& typeText);

// The time-out text of the settings in seconds as the selector's
// milliseconds: 5000 when the text is not a whole number, and otherwise held
// within what the selector can hold (0 to 4294967295 ms).
uint32_t QueryTimeoutMilliseconds(const QString& secondsText);

// The row of `description`, read as a query destination. Without a value
// when there is no such row or its port is not a number; `problem` then
// says which destination cannot be used and why.
std::optional<TQueryTarget> QueryTargetFor(const TDestinationTable& table,
                                           const QString& description, QString* problem);
std::optional<TStorageTarget> StorageTargetFor(const TDestinationTable& table,
                                               const QString& description, QString* problem);

// The choice among the destinations of one kind after the list may have
// changed: the remembered description when it is still there (in the list's
// spelling); else `renamedTo`, the description the remembered destination's
// own row carries now when the rows were only edited in place (a rename
// keeps the destination in use, without a word); else the first one. `gone`
// tells that a remembered destination has vanished and the first one
// stands in for it.
struct TDestinationPick {
    QString description; // empty when the list is empty
    int index = -1;
    bool gone = false;
};
TDestinationPick PickDestination(const QStringList& descriptions, const QString& remembered,
                                 const QString& renamedTo = {});

// The messages the operator sees.
QString NoQueryDestinationMessage();
QString NoStorageDestinationMessage();
QString DestinationGoneMessage(const QString& kind, const QString& gone, const QString& used);
