#include "app/DestinationChoice.h"

#include <limits>

std::optional<INFORMATION_MODEL> InformationModelOfType(const QString& typeText) {
    if (typeText == kTypeMWL)
        return INFORMATION_MODEL_MODALITY_WORKLIST;
    if (typeText == kTypeStudyRoot)
        return INFORMATION_MODEL_STUDY_ROOT;
    if (typeText == kTypePatientRoot)
        return INFORMATION_MODEL_PATIENT_ROOT;
    return std::nullopt;
}

uint32_t QueryTimeoutMilliseconds(const QString& secondsText) {
    bool ok = false;
    const qlonglong seconds = secondsText.trimmed().toLongLong(&ok);
    if (!ok)
        return 5000;
    constexpr qlonglong kMaxSeconds = std::numeric_limits<uint32_t>::max() / 1000;
    if (seconds <= 0)
        return 0;
    if (seconds > kMaxSeconds)
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(seconds * 1000);
}

namespace {

QString Quoted(const QString& text) {
    return QStringLiteral("\"%1\"").arg(text);
}

} // namespace

std::optional<TQueryTarget> QueryTargetFor(const TDestinationTable& table,
                                           const QString& description, QString* problem) {
    const int row = table.FindRow(description);
    if (row < 0) {
        if (problem)
            *problem = QStringLiteral("The query destination %1 is not in the destination list.")
                           .arg(Quoted(description));
        return std::nullopt;
    }
    bool ok = false;
    const QString portText = table.Cell(kColPort, row).trimmed();
    const uint port = portText.toUInt(&ok);
    if (!ok || port > 65535) {
        if (problem)
            *problem = QStringLiteral("The query destination %1 cannot be used: its port %2 is "
                                      "not a port number. The previous destination stays in use.")
                           .arg(Quoted(table.Cell(kColDescription, row)), Quoted(portText));
        return std::nullopt;
    }
    TQueryTarget target;
    target.host = table.Cell(kColHost, row);
    target.port = port;
    target.aet = table.Cell(kColAET, row);
    target.model = InformationModelOfType(table.Cell(kColType, row));
    return target;
}

std::optional<TStorageTarget> StorageTargetFor(const TDestinationTable& table,
                                               const QString& description, QString* problem) {
    const int row = table.FindRow(description);
    if (row < 0) {
        if (problem)
            *problem = QStringLiteral("The storage destination %1 is not in the destination list.")
                           .arg(Quoted(description));
        return std::nullopt;
    }
    // The sender reads the port itself and names a bad one when a page
    // fails; here it only has to be a number for the page to have a chance.
    bool ok = false;
    const QString portText = table.Cell(kColPort, row).trimmed();
    const uint port = portText.toUInt(&ok);
    if (!ok || port > 65535) {
        if (problem)
            *problem =
                QStringLiteral("The storage destination %1 cannot be used: its port %2 is not a "
                               "port number. The previous destination stays in use.")
                    .arg(Quoted(table.Cell(kColDescription, row)), Quoted(portText));
        return std::nullopt;
    }
    return TStorageTarget{table.Cell(kColHost, row), table.Cell(kColPort, row),
                          table.Cell(kColAET, row)};
}

TDestinationPick PickDestination(const QStringList& descriptions, const QString& remembered) {
    TDestinationPick pick;
    if (descriptions.isEmpty())
        return pick;
    for (int i = 0; i < descriptions.size(); ++i) {
        if (descriptions[i].compare(remembered, Qt::CaseInsensitive) == 0) {
            pick.index = i;
            pick.description = descriptions[i];
            return pick;
        }
    }
    pick.index = 0;
    pick.description = descriptions.front();
    pick.gone = !remembered.isEmpty();
    return pick;
}

QString NoQueryDestinationMessage() {
    return QStringLiteral("No query destination is set up, so no search can be made. Add one "
                          "under Options > Settings.");
}

QString NoStorageDestinationMessage() {
    return QStringLiteral("No storage destination is set up, so no page can be stored. Add one "
                          "under Options > Settings.");
}

QString DestinationGoneMessage(const QString& kind, const QString& gone, const QString& used) {
    return QStringLiteral("The %1 destination %2 is no longer in the destination list; %3 is "
                          "used instead.")
        .arg(kind, Quoted(gone), Quoted(used));
}
