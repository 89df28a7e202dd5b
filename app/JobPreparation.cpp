#include "app/JobPreparation.h"

#include "dicom/DicomCharacterSets.h"
#include "dicom/DicomTextEncoding.h"
#include "query/QueryIdentifiers.h"

#include <QByteArray>

#include <vector>

namespace {

bool FitsLatin1(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

std::string Latin1(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

std::string Utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), size_t(bytes.size()));
}

// Whether a field shows a value exactly as the query gave it, so that the
// bytes it came with can be written in its place. The page may have shown
// them decoded in the row's own set, as a name, or widened as ISO 8859-1.
bool ShowsQueryValue(const QString& shown, const std::string& bytes,
                     const std::string& characterSet) {
    if (bytes.empty())
        return false;
    const QString text = shown.trimmed();
    // The text reading of the list (DecodeDicomText) is the last of the
    // readings in the declared sets, or the ISO 8859-1 one without them.
    std::vector<QString> readings = {QString::fromLatin1(bytes.data(), qsizetype(bytes.size())),
                                     DecodePersonName(bytes, characterSet)};
    const bool extensions = UsesCodeExtensions(characterSet);
    for (const std::string_view value : SplitCharacterSetValues(characterSet))
        readings.push_back(
            DecodeWithCodePage(bytes, CodePageForCharacterSet(std::string(value)), extensions));
    for (const QString& reading : readings)
        if (reading.trimmed() == text)
            return true;
    return false;
}

// Collects the first refusal; later conversions still run but change
// nothing the operator sees.
class TTextRules {
  public:
    explicit TTextRules(std::string characterSet) : set_(std::move(characterSet)) {}

    // A value of the patient or the order: in the declared set. `origin` is
    // the query's value the field may show unchanged.
    std::string Order(const QString& field, const QString& text,
                      const std::string* origin = nullptr) {
        if (origin && ShowsQueryValue(text, *origin, set_))
            return *origin;
        if (!Latin1Holds(field, text))
            return {};
        // Without a declared set the header declares the default code page
        // as soon as a text is not ASCII.
        if (set_.empty())
            return Latin1(text);
        std::string bytes;
        if (!EncodeForCharacterSet(text, set_, bytes)) {
            Refuse(QStringLiteral("\"%1\" cannot be written in the patient's character set "
                                  "\"%2\". Change the text and press \"Continue\" again.")
                       .arg(field, QString::fromStdString(set_)));
            return {};
        }
        return bytes;
    }

    // A text of the station (descriptions, operator, settings): ISO 8859-1,
    // which the header then writes in the declared set. A description the
    // query gave keeps its bytes, and *fromQuery says so.
    std::string Station(const QString& field, const QString& text,
                        const std::vector<const std::string*>& origins = {},
                        bool* fromQuery = nullptr) {
        for (const std::string* origin : origins) {
            if (origin && ShowsQueryValue(text, *origin, set_)) {
                if (fromQuery)
                    *fromQuery = true;
                return *origin;
            }
        }
        if (!Latin1Holds(field, text))
            return {};
        return Latin1(text);
    }

    // An integer string (Series Number): an optional sign and up to twelve
    // digits in the range of a 32-bit integer, blanks around it allowed. A
    // text that is none is refused, never written as some number.
    std::string Integer(const QString& field, const QString& text) {
        if (!IsIntegerString(text)) {
            Refuse(QStringLiteral("\"%1\" must be a whole number, for example 1. Change the "
                                  "text and press \"Continue\" again.")
                       .arg(field));
            return {};
        }
        return Latin1(text.trimmed());
    }

    const QString& Failure() const { return failure_; }

  private:
    bool Latin1Holds(const QString& field, const QString& text) {
        if (FitsLatin1(text))
            return true;
        Refuse(QStringLiteral("\"%1\" holds characters that the system's code page (ISO 8859-1) "
                              "cannot hold. Change the text and press \"Continue\" again.")
                   .arg(field));
        return false;
    }
    void Refuse(const QString& text) {
        if (failure_.isEmpty())
            failure_ = text;
    }

    std::string set_;
    QString failure_;
};

void FillCommon(TSendParameters& sp, const TJobSettings& settings, TTextRules& rules) {
    sp.CallingAET = Latin1(settings.CallingAET);
    sp.Compression = COMPRESSION_NONE;
    sp.TimeOut = Latin1(settings.TimeOut);
    sp.InformationModel = settings.InformationModel;
    sp.SourceFile = SourceFileText(settings.ImportFile);
    TDataSetParameters& d = sp.DataSetParameters;
    d.DefaultInstitutionName =
        rules.Station(QStringLiteral("Institution name"), settings.InstitutionName);
    d.DefaultStationName_0008_1010 =
        rules.Station(QStringLiteral("Station name"), settings.StationName);
    // Built, then moved in: GCC 12 warns falsely (-Wrestrict) on a literal
    // assigned here.
    d.ImageNumber_0020_0013 = std::string("1");
}

} // namespace

bool IsIntegerString(const QString& text) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
        ++i;
    const qsizetype digits = t.size() - i;
    if (digits < 1 || t.size() > 12)
        return false;
    for (; i < t.size(); ++i)
        if (t[i] < u'0' || t[i] > u'9')
            return false;
    bool ok = false;
    const qlonglong value = t.toLongLong(&ok);
    return ok && value >= -2147483648LL && value <= 2147483647LL;
}

std::string DicomDateText(const std::optional<QDate>& date) {
    if (!date || !date->isValid())
        return {};
    return date->toString(QStringLiteral("yyyyMMdd")).toStdString();
}

std::string SexCode(int item) {
    switch (item) {
    case 0:
        return "M";
    case 1:
        return "F";
    case 2:
        return "O";
    default:
        return {};
    }
}

std::string SourceFileText(const QString& path) {
    if (path.isEmpty())
        return {};
    const QByteArray bytes = FitsLatin1(path) ? path.toLatin1() : path.toUtf8();
    const QByteArray text = bytes.toBase64();
    return std::string(text.constData(), size_t(text.size()));
}

const TListViewData* SelectedPatientRow(const TListTree* rows, int selectedItem) {
    if (!rows || selectedItem < 0 || size_t(selectedItem) >= rows->size())
        return nullptr;
    return (*rows)[size_t(selectedItem)].get();
}

const TStudyData* SelectedStudy(const TListViewData& row, INFORMATION_MODEL model, int studyIndex,
                                int studyListCount, bool* outOfStep) {
    if (outOfStep)
        *outOfStep = false;
    if (model != INFORMATION_MODEL_PATIENT_ROOT && model != INFORMATION_MODEL_STUDY_ROOT)
        return nullptr;
    if (!row.fStudies || studyIndex < 0)
        return nullptr;
    const TStudyList& studies = *row.fStudies;
    // The list shows another patient's studies, or fewer than the row
    // holds: its selected line cannot be told apart from a wrong one.
    if (size_t(studyListCount) != studies.size() || size_t(studyIndex) >= studies.size()) {
        if (outOfStep)
            *outOfStep = true;
        return nullptr;
    }
    return &studies[size_t(studyIndex)].Study;
}

bool StudyIdNeedsLookUp(const TListViewData& row, INFORMATION_MODEL model, const TStudyData* study,
                        const std::string& studyId) {
    if (study || (model != INFORMATION_MODEL_PATIENT_ROOT && model != INFORMATION_MODEL_STUDY_ROOT))
        return false;
    // A blank ID would match every study of the patient.
    if (studyId.find_first_not_of(' ') == std::string::npos)
        return false;
    if (!CanQueryStudiesOf(row.fPatientData.ID_0010_0020))
        return false;
    return !row.fStudies || !row.fStudiesIncomplete.isEmpty();
}

QString StudyIdNotCheckedMessage(const QString& shownStudyId, const QString& reason) {
    return QStringLiteral("The Study ID \"%1\" could not be checked against the studies the "
                          "archive holds for this patient: %2.\n\nThe list of the patient's "
                          "studies is not complete, so the archive may already have a study with "
                          "this ID. Press \"Continue\" again to make a new study with this ID.")
        .arg(shownStudyId, reason);
}

TJobPreparation PrepareFromSearchPage(const TPatientData& patient, const TStudyData* study,
                                      const TSearchPageValues& page, const TJobSettings& settings) {
    TJobPreparation job;
    TSendParameters& sp = job.SendParameters;
    TDataSetParameters& d = sp.DataSetParameters;
    TTextRules rules(patient.CharacterSet_0008_0005);
    const bool worklist = settings.InformationModel == INFORMATION_MODEL_MODALITY_WORKLIST;
    // What the worklist entry put into the page's fields.
    const std::string none;
    const std::string& mwlStudyId = worklist ? patient.MWL_StudyId_0020_0010 : none;
    const std::string& mwlStudyDescription =
        worklist ? patient.MWL_StudyDescription_0008_1030 : none;
    const std::string& mwlAccession = worklist ? patient.MWL_AccessionNumber_0008_0050 : none;
    const std::string& mwlPhysician =
        worklist ? patient.MWL_ReferringPhysicianName_0008_0090 : none;
    const std::string& mwlSeriesDescription =
        worklist ? patient.MWL_SeriesDescription_0008_103E : none;
    const std::string& mwlSpsDescription =
        worklist ? patient.MWL_SeqSPSDescription_0040_0007 : none;

    sp.StoragePacsHost = Latin1(page.StorageHost);
    sp.StoragePacsPort = Latin1(page.StoragePort);
    sp.StoragePacsAet = Latin1(page.StorageAet);
    FillCommon(sp, settings, rules);

    d.PatientName_0010_0010 = patient.Name_0010_0010;
    d.PatientID_0010_0020 = patient.ID_0010_0020;
    d.PatientBirthDate_0010_0030 = patient.BirthDate_0010_0030;
    d.PatientSex_0010_0040 = patient.Sex_0010_0040;
    d.CharacterSet_0008_0005 = patient.CharacterSet_0008_0005;

    if (study) {
        d.StudyInstanceUID_0020_000D = study->InstanceUID_0020_000D;
        d.StudyDate_0008_0020 = study->Date_0008_0020;
        d.StudyTime_0008_0030 = study->Time_0008_0030;
        d.StudyID_0020_0010 = study->ID_0020_0010;
        d.StudyDescription_0008_1030 = study->Description_0008_1030;
        d.StudyDescriptionInDeclaredSet = true;
        d.StudyAccessionNumber_0008_0050 = study->AccessionNumber_0008_0050;
        d.StudyReferringPhysicianName_0008_0090 = study->ReferringPhysicianName_0008_0090;
    } else {
        d.StudyDate_0008_0020 = DicomDateText(page.StudyDate);
        d.StudyID_0020_0010 = rules.Order(QStringLiteral("Study ID"), page.StudyID, &mwlStudyId);
        d.StudyDescription_0008_1030 =
            rules.Station(QStringLiteral("Study Description"), page.StudyDescription,
                          {&mwlStudyDescription}, &d.StudyDescriptionInDeclaredSet);
        d.StudyAccessionNumber_0008_0050 =
            rules.Order(QStringLiteral("Accession Nr."), page.AccessionNumber, &mwlAccession);
        if (!worklist)
            d.StudyReferringPhysicianName_0008_0090 =
                rules.Order(QStringLiteral("Ref.Physician"), page.RefPhysician);
    }
    if (worklist)
        d.MWL_ReferringPhysicianName_0008_0090 =
            rules.Order(QStringLiteral("Ref.Physician"), page.RefPhysician, &mwlPhysician);
    d.MWL_AccessionNumber_0008_0050 = patient.MWL_AccessionNumber_0008_0050;
    d.MWL_OtherPatientIDs_0010_1000 = patient.MWL_OtherPatientIds_0010_1000;
    d.MWL_InstanceUID_0020_000D = patient.MWL_StudyInstanceUID_0020_000D;
    d.MWL_RequestedProcedureID_0040_1001 = patient.MWL_RequestedProcedureID_0040_1001;
    d.MWL_Modality_0008_0060 = patient.MWL_SeqModality_0008_0060;
    d.MWL_UseModality = settings.UseMwlModality;
    d.SyncDates = settings.SyncDates;

    d.SeriesNumber_0020_0011 =
        page.SeriesNumber.isEmpty()
            ? std::string("1")
            : rules.Integer(QStringLiteral("Series number"), page.SeriesNumber);
    d.SeriesDescription_0008_103E = rules.Station(
        QStringLiteral("Series Description"), page.SeriesDescription,
        {&mwlSeriesDescription, &mwlSpsDescription}, &d.SeriesDescriptionInDeclaredSet);
    d.OperatorsName_0008_1070 = rules.Station(QStringLiteral("Operator name"), page.OperatorName);

    job.Failure = rules.Failure();
    return job;
}

TJobPreparation PrepareFromAddPatientPage(const TAddPatientValues& page,
                                          const TJobSettings& settings) {
    TJobPreparation job;
    // A name of blanks is an empty name once written.
    if (page.PatientName.trimmed().isEmpty() || page.PatientId.trimmed().isEmpty() ||
        page.StudyId.trimmed().isEmpty()) {
        job.Failure = kAddPatientValidationMessage;
        return job;
    }
    TSendParameters& sp = job.SendParameters;
    TDataSetParameters& d = sp.DataSetParameters;

    // The typed patient is the one value that may need more than ISO 8859-1:
    // then the whole header is UTF-8.
    const bool latin1 = FitsLatin1(page.PatientName) && FitsLatin1(page.PatientId);
    d.CharacterSet_0008_0005 = latin1 ? std::string() : std::string(kUtf8CharacterSetTerm);
    TTextRules rules(d.CharacterSet_0008_0005);
    FillCommon(sp, settings, rules);

    d.PatientName_0010_0010 = latin1 ? Latin1(page.PatientName) : Utf8(page.PatientName);
    d.PatientID_0010_0020 = latin1 ? Latin1(page.PatientId) : Utf8(page.PatientId);
    d.PatientBirthDate_0010_0030 = DicomDateText(page.BirthDate);
    d.PatientSex_0010_0040 = SexCode(page.SexItem);
    d.StudyID_0020_0010 = rules.Order(QStringLiteral("Study ID"), page.StudyId);
    d.StudyDescription_0008_1030 =
        rules.Station(QStringLiteral("Study Description"), page.StudyDescription);
    // The worklist model's header reads the worklist field: both carry the
    // typed name, so it reaches the archive in every model.
    d.StudyReferringPhysicianName_0008_0090 =
        rules.Order(QStringLiteral("Ref.Physician"), page.RefPhysician);
    d.MWL_ReferringPhysicianName_0008_0090 = d.StudyReferringPhysicianName_0008_0090;
    d.SeriesNumber_0020_0011 =
        page.SeriesNumber.isEmpty()
            ? std::string()
            : rules.Integer(QStringLiteral("Series number"), page.SeriesNumber);
    d.SeriesDescription_0008_103E =
        rules.Station(QStringLiteral("Series Description"), page.SeriesDescription);
    d.OperatorsName_0008_1070 = rules.Station(QStringLiteral("Operator name"), page.OperatorName);

    job.Failure = rules.Failure();
    return job;
}
