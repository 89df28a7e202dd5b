/*
 * Turns rows of the destination table into what the query and store jobs need, and picks which
 * destination stays chosen after the list changes. UsableRow is the shared check behind
 * QueryTargetFor and StorageTargetFor. The description must match a row and that row's trimmed
 * port must parse as 0 to 65535; otherwise the optional comes back empty and the problem text says
 * why. PickDestination, the time-out conversion and the message builders keep no state.
 */
#include "app/DestinationChoice.h"

#include <limits>

std::optional<INFORMATION_MODEL> InformationModelOfType(const QString& typeText) {
    // The type cell is read as the editor's radio group reads it; only the
    // storage item (and any unknown text with it) names no query model.
    switch (ItemOfTypeText(typeText)) {
    case 0:
        return INFORMATION_MODEL_MODALITY_WORKLIST;
    case 1:
        return INFORMATION_MODEL_STUDY_ROOT;
    case 2:
        return INFORMATION_MODEL_PATIENT_ROOT;
    default:
        return std::nullopt;
    }
}

uint32_t QueryTimeoutMilliseconds(const QString& secondsText) {
    bool ok = false;
    const qlonglong seconds = secondsText.trimmed().toLongLong(&ok);
    // Text that is not a whole number (empty, "abc", "2.5") falls back to 5000 ms; blanks around
    // the number are trimmed first.
    if (!ok)
        return 5000;
    // 4294967295 / 1000 = 4294967 seconds is the most that still fits once multiplied by 1000;
    // more saturates to the uint32 maximum, e.g. "5000000" gives 4294967295.
    constexpr qlonglong kMaxSeconds = std::numeric_limits<uint32_t>::max() / 1000;
    // Zero and negative seconds both give 0.
    if (seconds <= 0)
        return 0;
    if (seconds > kMaxSeconds)
        return std::numeric_limits<uint32_t>::max();
    // E.g. " 30 " gives 30000.
    return static_cast<uint32_t>(seconds * 1000);
}

namespace {

QString Quoted(const QString& text) {
    return QStringLiteral("\"%1\"").arg(text);
}

// The row of `description` when its port is a port number; else -1 and
// `problem` says why, naming the destination by `kind`.
int UsableRow(const TDestinationTable& table, const QString& description, const QString& kind,
              uint32_t* port, QString* problem) {
    const int row = table.FindRow(description);
    if (row < 0) {
        if (problem)
            *problem = QStringLiteral("The %1 destination %2 is not in the destination list.")
                           .arg(kind, Quoted(description));
        return -1;
    }
    bool ok = false;
    const QString portText = table.Cell(kColPort, row).trimmed();
    // Text such as "abc" or "" fails to parse, while "70000" parses but is over the port range;
    // both reach the message below.
    const uint value = portText.toUInt(&ok);
    if (!ok || value > 65535) {
        if (problem)
            *problem = QStringLiteral("The %1 destination %2 cannot be used: its port %3 is not a "
                                      "port number. The previous destination stays in use.")
                           .arg(kind, Quoted(table.Cell(kColDescription, row)), Quoted(portText));
        return -1;
    }
    // `port` may be null: the storage caller only needs the check and reads the port text itself.
    if (port)
        *port = value;
    return row;
}

} // namespace

std::optional<TQueryTarget> QueryTargetFor(const TDestinationTable& table,
                                           const QString& description, QString* problem) {
    TQueryTarget target;
    const int row = UsableRow(table, description, QStringLiteral("query"), &target.port, problem);
    if (row < 0)
        return std::nullopt;
    target.host = table.Cell(kColHost, row);
    target.aet = table.Cell(kColAET, row);
    target.model = InformationModelOfType(table.Cell(kColType, row));
    return target;
}

// The sender reads the port text itself; it only has to be a number here
// for a page to have a chance.
std::optional<TStorageTarget> StorageTargetFor(const TDestinationTable& table,
                                               const QString& description, QString* problem) {
    const int row = UsableRow(table, description, QStringLiteral("storage"), nullptr, problem);
    if (row < 0)
        return std::nullopt;
    return TStorageTarget{table.Cell(kColHost, row), table.Cell(kColPort, row),
                          table.Cell(kColAET, row)};
}

TDestinationPick PickDestination(const QStringList& descriptions, const QString& remembered,
                                 const QString& renamedTo) {
    TDestinationPick pick;
    // An empty list leaves index -1, an empty description and gone false, even when a destination
    // was remembered.
    if (descriptions.isEmpty())
        return pick;
    // The remembered description is tried before renamedTo, each case-insensitively; empty ones
    // are skipped, so with both empty the first destination wins and gone stays false.
    for (const QString& wanted : {remembered, renamedTo}) {
        if (wanted.isEmpty())
            continue;
        for (int i = 0; i < descriptions.size(); ++i) {
            if (descriptions[i].compare(wanted, Qt::CaseInsensitive) == 0) {
                pick.index = i;
                pick.description = descriptions[i];
                return pick;
            }
        }
    }
    // Reached when neither name matches, e.g. list {"PACS","Backup"} with remembered "Old" gives
    // index 0, "PACS" and gone true.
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
