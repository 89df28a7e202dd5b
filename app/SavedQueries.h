#pragma once
// The five saved queries of the search page: the 13 values of a slot under
// keys ending in the slot number, in the main window's section of the
// settings file, and which slot the slot box names. No widgets.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "platform/SettingsFile.h"

namespace platform {
class TFormStorage;
} // namespace platform

inline constexpr int kSavedQuerySlots = 5;

// "-- empty slot 1 --" for slot 0: a slot's name until it is first saved.
QString EmptySlotText(int slot);
QStringList EmptySlotTexts();

// The 13 key prefixes, in the order they are written and read.
const QStringList& SavedQueryKeyPrefixes();

// The date-time of a date box that was never saved: 30 December 1899.
QDateTime ZeroDateTime();

// What one slot holds; the defaults are what a slot never saved loads.
struct TSavedQuery {
    QString PatientName;
    QString PatientId;
    QDateTime PatientDob = ZeroDateTime();
    bool PatientDobEnabled = false;
    int PatientSex = 4; // no item chosen
    QString AccesionNumber;
    QDateTime StudyDate = ZeroDateTime();
    bool StudyDateEnabled = false;
    QString RequestedProcedureId;
    QString ScheduledStationAET;
    QDateTime ProcedureStartDate = ZeroDateTime();
    bool ProcedureStartDateEnabled = false;
    int ProcedureModality = 4; // "CT"

    bool operator==(const TSavedQuery&) const = default;
};

// The slot the slot box names: its chosen item while the box shows that
// item's text, else the first item whose text the box shows exactly, else
// -1. A text typed into the box that names no slot names none, so neither a
// load nor a save can reach a slot outside 0 to 4.
int SlotOfBox(const QStringList& items, int currentIndex, const QString& text);
bool IsSlot(int slot);

// Writes the slot's 13 values in one write of the file; nothing for a slot
// outside 0 to 4 (the result's error says so).
platform::SettingsWriteResult WriteSavedQuery(platform::TFormStorage& storage, int slot,
                                              const TSavedQuery& query);
// Reads them, with the defaults for missing keys; the defaults for a slot
// outside 0 to 4, which reads no key.
TSavedQuery ReadSavedQuery(platform::TFormStorage& storage, int slot);
