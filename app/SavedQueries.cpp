/*
 * Stores the search page's five saved queries in the settings file. Each key is a prefix from
 * SavedQueryKeyPrefixes followed by the slot number. WriteSavedQuery and ReadSavedQuery both walk
 * the prefixes with a counter k, so their thirteen statements must stay in that list's order.
 * Writing goes through one batch of the file; reading falls back on the fields of a fresh
 * TSavedQuery.
 */
#include "app/SavedQueries.h"

#include "platform/FormStorage.h"
#include "platform/SettingsFile.h"

QString EmptySlotText(int slot) {
    // Slots count from 0 in code and from 1 on screen, so slot 2 is shown as "-- empty slot 3 --".
    return QStringLiteral("-- empty slot %1 --").arg(slot + 1);
}

QStringList EmptySlotTexts() {
    QStringList texts;
    for (int slot = 0; slot < kSavedQuerySlots; ++slot)
        texts << EmptySlotText(slot);
    return texts;
}

const QStringList& SavedQueryKeyPrefixes() {
    // "AccesionNumber_" is the spelling files in the field hold.
    static const QStringList prefixes = {
        "PatientName_",         "PatientId_",          "PatientDob_",
        "PatientDob_Enabled_",  "PatientSex_",         "AccesionNumber_",
        "StudyDate_",           "StudyDate_Enabled_",  "RequestedProcedureId_",
        "ScheduledStationAET_", "ProcedureStartDate_", "ProcedureStartDate_Enabled_",
        "ProcedureModality_"};
    return prefixes;
}

QDateTime ZeroDateTime() {
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0));
}

int SlotOfBox(const QStringList& items, int currentIndex, const QString& text) {
    // The chosen item wins while the box still shows its text, so between two items with the same
    // text the picked one counts. A chosen item past the five slots gives -1 rather than falling
    // through to the text search, which also yields -1 when no item matches.
    if (currentIndex >= 0 && currentIndex < items.size() && items[currentIndex] == text)
        return IsSlot(currentIndex) ? currentIndex : -1;
    const int named = int(items.indexOf(text));
    return IsSlot(named) ? named : -1;
}

bool IsSlot(int slot) {
    return slot >= 0 && slot < kSavedQuerySlots;
}

namespace {

QString KeyOf(int prefix, int slot) {
    // This does no range check of its own. Both callers reach it only after IsSlot and with k
    // below 13; for example, prefix 0 and slot 2 give "PatientName_2".
    return SavedQueryKeyPrefixes()[prefix] + QString::number(slot);
}

} // namespace

platform::SettingsWriteResult WriteSavedQuery(platform::TFormStorage& storage, int slot,
                                              const TSavedQuery& q) {
    platform::SettingsWriteResult result;
    // Without a settings file, as with a bad slot, it returns at once with an error and writes
    // nothing.
    if (!IsSlot(slot) || !storage.File()) {
        result.error = QStringLiteral("No slot or no settings file");
        return result;
    }
    {
        // Each write's result and End's result are merged, so one failing value shows in the
        // returned result. The inner scope ends the batch before that result is returned.
        platform::SettingsFile::Batch batch(*storage.File());
        int k = 0;
        auto note = [&result](const platform::SettingsWriteResult& r) { result.Merge(r); };
        note(storage.WriteString(KeyOf(k++, slot), q.PatientName));
        note(storage.WriteString(KeyOf(k++, slot), q.PatientId));
        note(storage.WriteDateTime(KeyOf(k++, slot), q.PatientDob));
        note(storage.WriteBoolean(KeyOf(k++, slot), q.PatientDobEnabled));
        note(storage.WriteInteger(KeyOf(k++, slot), q.PatientSex));
        note(storage.WriteString(KeyOf(k++, slot), q.AccesionNumber));
        note(storage.WriteDateTime(KeyOf(k++, slot), q.StudyDate));
        note(storage.WriteBoolean(KeyOf(k++, slot), q.StudyDateEnabled));
        note(storage.WriteString(KeyOf(k++, slot), q.RequestedProcedureId));
        note(storage.WriteString(KeyOf(k++, slot), q.ScheduledStationAET));
        note(storage.WriteDateTime(KeyOf(k++, slot), q.ProcedureStartDate));
        note(storage.WriteBoolean(KeyOf(k++, slot), q.ProcedureStartDateEnabled));
        note(storage.WriteInteger(KeyOf(k++, slot), q.ProcedureModality));
        result.Merge(batch.End());
    }
    return result;
}

TSavedQuery ReadSavedQuery(platform::TFormStorage& storage, int slot) {
    TSavedQuery q;
    if (!IsSlot(slot))
        return q;
    // d supplies the read defaults, so a key never written reads back as ZeroDateTime, false, 4 or
    // an empty string.
    const TSavedQuery d;
    int k = 0;
    q.PatientName = storage.ReadString(KeyOf(k++, slot), d.PatientName);
    q.PatientId = storage.ReadString(KeyOf(k++, slot), d.PatientId);
    q.PatientDob = storage.ReadDateTime(KeyOf(k++, slot), d.PatientDob);
    q.PatientDobEnabled = storage.ReadBoolean(KeyOf(k++, slot), d.PatientDobEnabled);
    q.PatientSex = storage.ReadInteger(KeyOf(k++, slot), d.PatientSex);
    q.AccesionNumber = storage.ReadString(KeyOf(k++, slot), d.AccesionNumber);
    q.StudyDate = storage.ReadDateTime(KeyOf(k++, slot), d.StudyDate);
    q.StudyDateEnabled = storage.ReadBoolean(KeyOf(k++, slot), d.StudyDateEnabled);
    q.RequestedProcedureId = storage.ReadString(KeyOf(k++, slot), d.RequestedProcedureId);
    q.ScheduledStationAET = storage.ReadString(KeyOf(k++, slot), d.ScheduledStationAET);
    q.ProcedureStartDate = storage.ReadDateTime(KeyOf(k++, slot), d.ProcedureStartDate);
    q.ProcedureStartDateEnabled =
        storage.ReadBoolean(KeyOf(k++, slot), d.ProcedureStartDateEnabled);
    q.ProcedureModality = storage.ReadInteger(KeyOf(k++, slot), d.ProcedureModality);
    return q;
}
