/*
 * Turns the search page's fields into query criteria, and a picked patient or study into field
 * values and lock flags, without touching any widget. Dates move between DICOM's eight-digit
 * YYYYMMDD text and QDate; sex and modality move between codes and box item numbers.
 * StudyPickFields takes the result of PatientPickFields and overwrites only the study fields. Each
 * lock function takes the current flags and changes only those it names, except ClearedLocks and
 * NoSelectionLocks, which start from a default TSearchLocks.
 */
#include "app/SearchCriteria.h"

#include "dicom/DicomCharacterSets.h"
#include "dicom/VisibleText.h"

#include <algorithm>

namespace {

// Characters [from, from + count) of `text`, as many as it has.
std::string Slice(const std::string& text, size_t from, size_t count) {
    // substr clamps the count to what is left, so Slice("ABCD", 2, 5) gives "CD". A start at or
    // past the end gives an empty string where substr would throw.
    return from < text.size() ? text.substr(from, count) : std::string();
}

} // namespace

// ---- Dates ------------------------------------------------------------------

std::optional<QDateTime> DicomdateToTDate(const std::string& value) {
    // Only exactly eight ASCII digits get through, so the stoi calls below cannot throw. Eight
    // characters that include dashes, or six digits, give nullopt.
    if (value.size() != 8 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int year = std::stoi(value.substr(0, 4));
    const int month = std::stoi(value.substr(4, 2));
    const int day = std::stoi(value.substr(6, 2));
    // QDate rejects impossible values, such as month 13 or a 31st of a 30-day month, which then
    // give nullopt.
    const QDate date(year, month, day);
    // Year 0 is no calendar year of a DICOM date.
    if (!date.isValid() || year < 1)
        return std::nullopt;
    return QDateTime(date, QTime(0, 0));
}

QString DateCriterion(bool checked, QDate date) {
    // An unchecked box or an invalid date gives an empty criterion.
    if (!checked || !date.isValid())
        return {};
    return QStringLiteral("%1%2%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString BirthDateLabelText(const std::string& dicomDate) {
    // The text is rearranged by position into month-day-year without any check. The day is taken
    // as the last two characters, so short input yields fragments: "ABCDEF" gives "EF-EF-ABCD",
    // and an empty string gives "--".
    const std::string last2 =
        dicomDate.size() >= 2 ? dicomDate.substr(dicomDate.size() - 2) : dicomDate;
    const std::string text = Slice(dicomDate, 4, 2) + "-" + last2 + "-" + Slice(dicomDate, 0, 4);
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// ---- Sex --------------------------------------------------------------------

QString SexCriterion(int itemIndex, const QString& previous) {
    // Items 0 to 2 give the codes M, F and O, and item 3 gives an empty criterion. Any other
    // index, including -1 for no choice, keeps the previous criterion.
    switch (itemIndex) {
    case 0:
        return QStringLiteral("M");
    case 1:
        return QStringLiteral("F");
    case 2:
        return QStringLiteral("O");
    case 3:
        return {};
    default:
        return previous;
    }
}

std::optional<int> SexItemOfCode(const std::string& code) {
    if (code == "M")
        return 0;
    if (code == "F")
        return 1;
    if (code == "O")
        return 2;
    // An empty code maps to item 3, which SexCriterion turns back into an empty criterion. Any
    // other unknown code gives nullopt, which PatientPickFields also turns into item 3.
    if (code.empty())
        return 3;
    return std::nullopt;
}

// ---- Names and modalities ----------------------------------------------------

QString AllCapsName(const QString& name) {
    QString upper = name;
    // Only ASCII a to z are raised, and every other character keeps its case, unlike
    // QString::toUpper.
    for (QChar& c : upper)
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - u'a' + u'A');
    return upper;
}

int ModalityItemOfCode(const QStringList& items, const std::string& code) {
    const QString text = QString::fromLatin1(code.data(), qsizetype(code.size()));
    // The comparison ignores case and the first match wins. The result is -1 when no item matches,
    // including an empty code unless some item is empty.
    for (int i = 0; i < items.size(); ++i)
        if (items[i].compare(text, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// ---- The criteria -------------------------------------------------------------

TSelectorCriteria MapSearchCriteria(const TSearchFields& f, bool allCaps, bool appendStar,
                                    const QString& previousSex) {
    TSelectorCriteria c;
    c.PatientSex = SexCriterion(f.SexIndex, previousSex);
    c.PatientName = allCaps ? AllCapsName(f.PatientName) : f.PatientName;
    c.PatientID = f.PatientId;
    c.PatientBirthDate = DateCriterion(f.BirthDateChecked, f.BirthDate);
    c.StudyDate = DateCriterion(f.StudyDateChecked, f.StudyDate);
    c.SPSStartDate = DateCriterion(f.ProcDateChecked, f.ProcDate);
    c.AccessionNumber = f.AccessionNumber;
    c.ScheduledStationAET = f.ScheduledStationAET;
    c.Modality = f.ModalityText;
    c.RequestedProcedureId = f.RequestedProcedureId;
    c.AppendAsterixToQuery = appendStar;
    return c;
}

// ---- Completion of the description boxes ---------------------------------------

std::optional<TCompletion> CompleteDescription(const QStringList& items, const QString& typed) {
    for (int i = 0; i < items.size(); ++i) {
        // The first matching item wins, so item order sets the priority. The completion holds the
        // part past what was typed: "ch" against "Chest" gives start 2 and length 3. Empty typed
        // text would match item 0, which Changed prevents.
        if (items[i].startsWith(typed, Qt::CaseInsensitive)) {
            const int start = int(typed.size());
            return TCompletion{i, items[i], start, int(items[i].size()) - start};
        }
    }
    return std::nullopt;
}

std::optional<TCompletion> TDescriptionCompleter::Changed(const QStringList& items,
                                                          const QString& text) {
    // The change that follows Backspace is not completed, so the operator can remove a completed
    // tail. fLastKey is reset on every change, so only that one change is skipped.
    if (fLastKey == kBackspace) {
        fLastKey = 0;
        return std::nullopt;
    }
    fLastKey = 0;
    // An emptied box stays empty: completing nothing would put the first
    // item back under the operator's Delete.
    if (text.isEmpty())
        return std::nullopt;
    return CompleteDescription(items, text);
}

// ---- What a pick puts into the page ------------------------------------------------

namespace {

std::optional<QDate> DateOf(const std::string& dicomDate) {
    if (const auto date = DicomdateToTDate(dicomDate))
        return date->date();
    return std::nullopt;
}

} // namespace

TPickedFields PatientPickFields(const TPatientData& d, bool worklist,
                                const QStringList& modalityItems, const QStringList& seriesItems,
                                bool useSpsStartDate, QDate today) {
    // Each text field is decoded with the record's own character set (0008,0005).
    const auto text = [&d](const std::string& bytes) {
        return DecodeDicomText(bytes, d.CharacterSet_0008_0005);
    };
    TPickedFields f;
    f.PatientName = ShownIdentity(d.UTF8DisplayName);
    f.PatientId = ShownIdentity(text(d.ID_0010_0020));
    f.BirthDate = DateOf(d.BirthDate_0010_0030);
    // Unknown sex codes show as item 3, as empty ones do.
    f.SexItem = SexItemOfCode(d.Sex_0010_0040).value_or(3);
    f.StudyDate = today;
    if (worklist) {
        f.RefPhysician = text(d.MWL_ReferringPhysicianName_0008_0090);
        f.AccessionNumber = text(d.MWL_AccessionNumber_0008_0050);
        f.RequestedProcedureId = text(d.MWL_RequestedProcedureID_0040_1001);
        f.ScheduledStationAET = text(d.MWL_SeqSPSAET_0040_0001);
        const auto spsStart = DateOf(d.MWL_SeqSPSStartDate_0040_0002);
        // The study date stays today unless useSpsStartDate is set and the scheduled start date
        // parses.
        if (useSpsStartDate && spsStart)
            f.StudyDate = spsStart;
        // ProcDate takes the scheduled start date either way, and stays empty when that date does
        // not parse.
        f.ProcDate = spsStart;
        f.ModalityItem = ModalityItemOfCode(modalityItems, d.MWL_SeqModality_0008_0060);
        f.StudyDescription = text(d.MWL_StudyDescription_0008_1030);
        f.StudyId = text(d.MWL_StudyId_0020_0010);
        // When the worklist has no series description, the scheduled step's description is used;
        // both can still be overwritten just below.
        f.SeriesDescription = !d.MWL_SeriesDescription_0008_103E.empty()
                                  ? text(d.MWL_SeriesDescription_0008_103E)
                                  : text(d.MWL_SeqSPSDescription_0040_0007);
    }
    // The default series description wins over what the worklist gave.
    if (!seriesItems.isEmpty())
        f.SeriesDescription = seriesItems.front();
    return f;
}

TPickedFields StudyPickFields(TPickedFields f, const TStudyData& study,
                              const std::string& characterSet) {
    const auto text = [&characterSet](const std::string& bytes) {
        return DecodeDicomText(bytes, characterSet);
    };
    f.StudyId = ShownIdentity(text(study.ID_0020_0010));
    f.StudyDescription = text(study.Description_0008_1030);
    // An unparsable study date leaves StudyDate empty, replacing the today default from the
    // patient pick.
    f.StudyDate = DateOf(study.Date_0008_0020);
    f.AccessionNumber = text(study.AccessionNumber_0008_0050);
    f.RefPhysician = text(study.ReferringPhysicianName_0008_0090);
    return f;
}

// ---- Lock states ----------------------------------------------------------------

TSearchLocks ClearedLocks() {
    return TSearchLocks{};
}

TSearchLocks PatientChosenLocks(TSearchLocks l, bool worklist, bool modalityFound) {
    l.Continue = false;
    l.StudyId = true;
    l.StudyDescription = true;
    l.RefPhysician = true;
    l.PatientName = l.PatientId = l.Sex = l.BirthDate = false;
    l.PatientCaptions = true;
    // A worklist pick clears the flags of the fields it filled. Modality is cleared only when the
    // worklist's modality matched an item; otherwise its flag stays as it was.
    if (worklist) {
        l.AccessionNumber = false;
        l.RequestedProcedureId = false;
        l.ScheduledStationAET = false;
        if (modalityFound)
            l.Modality = false;
        l.ProcDate = false;
    } else {
        l.AccessionNumber = true;
    }
    l.StudyList = true;
    l.SeriesNumber = true;
    l.SeriesDescription = true;
    l.StudyDate = true;
    return l;
}

TSearchLocks StudyChosenLocks(TSearchLocks l, bool cached) {
    l.StudyId = l.AccessionNumber = l.StudyDate = l.StudyDescription = false;
    // Only a cached study also clears RefPhysician and sets the operator and series flags; an
    // uncached one leaves them as they were.
    if (cached) {
        l.RefPhysician = false;
        l.OperatorName = l.SeriesNumber = l.SeriesDescription = true;
    }
    return l;
}

TSearchLocks StudyIdChangedLocks(TSearchLocks l, const QString& studyId, bool rowSelected) {
    // Continue is set only when there is a study ID and a selected row. Otherwise the flag is left
    // as it was; this function never clears it.
    if (!studyId.isEmpty() && rowSelected)
        l.Continue = true;
    return l;
}

TSearchLocks NoSelectionLocks() {
    return ClearedLocks();
}

TSearchLocks SelectionLostLocks(TSearchLocks l) {
    // Only Continue changes; every other flag is kept.
    l.Continue = false;
    return l;
}
