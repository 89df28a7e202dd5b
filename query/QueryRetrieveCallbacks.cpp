#include "query/QueryRetrieveCallbacks.h"

#include "dicom/DicomCharacterSets.h"
#include "dicom/SupportFunctions.h"
#include "platform/Log.h"

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcstack.h>

#include <algorithm>

namespace {

constexpr bool kTopLevel = false;

void One(const TDcmDataSet& ds, int group, int element, bool searchIntoSub, std::string& value) {
    DcmFindAndGetString(ds, group, element, searchIntoSub, value);
}

void All(const TDcmDataSet& ds, int group, int element, std::string& value) {
    DcmFindAndGetStringArray(ds, group, element, kTopLevel, value);
}

void ReadPatientFields(const TDcmDataSet& ds, TPatientData& p) {
    All(ds, 0x0008, 0x0005, p.CharacterSet_0008_0005);
    All(ds, 0x0010, 0x0010, p.Name_0010_0010);
    One(ds, 0x0010, 0x0020, kTopLevel, p.ID_0010_0020);
    One(ds, 0x0010, 0x0030, kTopLevel, p.BirthDate_0010_0030);
    One(ds, 0x0010, 0x0040, kTopLevel, p.Sex_0010_0040);
}

struct TNestedField {
    DcmTagKey key;
    std::string* value;
};

// The first value of each key anywhere in the identifier, found as a search
// into the sequences finds it (an element before what it holds, then its
// later siblings), in one walk for all keys: a search per key walks the
// whole identifier again and costs a large share of each response. Values
// are cut as DcmFindAndGetString cuts them; a key not found, or without a
// value, reads as empty.
template <size_t N> void FirstAnywhere(const TDcmDataSet& ds, const TNestedField (&fields)[N]) {
    DcmElement* found[N] = {};
    bool taken[N] = {};
    size_t left = N;
    DcmStack stack;
    DcmItem& item = ds.Item();
    while (left > 0 && item.nextObject(stack, OFTrue).good()) {
        DcmObject* object = stack.top();
        for (size_t i = 0; i < N; ++i) {
            if (taken[i] || object->getTag() != fields[i].key)
                continue;
            // A search for the key would take this object, so nothing later
            // may stand in for it, element or not.
            taken[i] = true;
            --left;
            found[i] = dynamic_cast<DcmElement*>(object);
        }
    }
    for (size_t i = 0; i < N; ++i) {
        OFString read;
        if (found[i] && found[i]->getOFString(read, 0).good())
            fields[i].value->assign(read.c_str(), std::min(read.length(), kMaxValueLength));
        else
            fields[i].value->clear();
    }
}

void ReadWorklistFields(const TDcmDataSet& ds, TPatientData& p) {
    One(ds, 0x0008, 0x0050, kTopLevel, p.MWL_AccessionNumber_0008_0050);
    All(ds, 0x0008, 0x0090, p.MWL_ReferringPhysicianName_0008_0090);
    All(ds, 0x0010, 0x1000, p.MWL_OtherPatientIds_0010_1000);
    One(ds, 0x0020, 0x000D, kTopLevel, p.MWL_StudyInstanceUID_0020_000D);
    One(ds, 0x0008, 0x103E, kTopLevel, p.MWL_SeriesDescription_0008_103E);
    // The scheduled procedure step values live inside the (0040,0100) item.
    const TNestedField nested[] = {
        {DcmTagKey(0x0040, 0x1001), &p.MWL_RequestedProcedureID_0040_1001},
        {DcmTagKey(0x0008, 0x0060), &p.MWL_SeqModality_0008_0060},
        {DcmTagKey(0x0040, 0x0001), &p.MWL_SeqSPSAET_0040_0001},
        {DcmTagKey(0x0040, 0x0002), &p.MWL_SeqSPSStartDate_0040_0002},
        {DcmTagKey(0x0040, 0x0007), &p.MWL_SeqSPSDescription_0040_0007},
        {DcmTagKey(0x0008, 0x1030), &p.MWL_StudyDescription_0008_1030},
        {DcmTagKey(0x0020, 0x0010), &p.MWL_StudyId_0020_0010},
    };
    FirstAnywhere(ds, nested);
}

void ReadStudyFields(const TDcmDataSet& ds, TStudyData& s) {
    One(ds, 0x0008, 0x0020, kTopLevel, s.Date_0008_0020);
    One(ds, 0x0008, 0x0030, kTopLevel, s.Time_0008_0030);
    One(ds, 0x0008, 0x0050, kTopLevel, s.AccessionNumber_0008_0050);
    All(ds, 0x0008, 0x0090, s.ReferringPhysicianName_0008_0090);
    One(ds, 0x0008, 0x1030, kTopLevel, s.Description_0008_1030);
    One(ds, 0x0020, 0x0010, kTopLevel, s.ID_0020_0010);
    One(ds, 0x0020, 0x000D, kTopLevel, s.InstanceUID_0020_000D);
}

void ReadSeriesFields(const TDcmDataSet& ds, TSeriesData& s) {
    One(ds, 0x0008, 0x103E, kTopLevel, s.Description_0008_103E);
    One(ds, 0x0020, 0x000E, kTopLevel, s.InstanceUID_0020_000E);
    One(ds, 0x0020, 0x0011, kTopLevel, s.Number_0020_0011);
}

// A response without any identifying patient value is of no use as a row.
bool IsEmptyPatient(const TPatientData& p) {
    return p.CharacterSet_0008_0005.empty() && p.Name_0010_0010.empty() && p.ID_0010_0020.empty() &&
           p.BirthDate_0010_0030.empty() && p.Sex_0010_0040.empty();
}

// Counts the response when the handler acts on it at all.
bool Acts(TQueryRetrieveData* job, const T_DIMSE_C_FindRSP* response) {
    if (!job || !response || response->DataSetType != DIMSE_DATASET_PRESENT)
        return false;
    ++job->NumberOfResults;
    return true;
}

TPatientNodeData NewPatientNode() {
    TPatientNodeData node;
    node.Level = LEVEL_PATIENT;
    return node;
}

TStudyNodeData NewStudyNode() {
    TStudyNodeData node;
    node.Level = LEVEL_STUDY;
    return node;
}

// The name as the list shows it. Only a record that becomes a row needs it:
// a study of a patient listed already would decode the name again for
// nothing.
void DecodeDisplayName(TPatientData& p) {
    p.UTF8DisplayName = DecodePersonName(p.Name_0010_0010, p.CharacterSet_0008_0005);
}

// The key under which SamePatient finds a patient: equal keys, same patient.
// The ID and the name as received, byte for byte; the NUL between them
// cannot occur in either, so no two different pairs share a key.
std::string PatientKey(const TPatientData& p) {
    std::string key = p.ID_0010_0020;
    key.push_back('\0');
    key += p.Name_0010_0010;
    return key;
}

// Study Root: the study joins the first listed patient that is the same
// patient; otherwise the patient becomes a new row with this one study. The
// rows are found by an index, so large answers cost linear time.
void FileStudyUnderPatient(TQueryRetrieveData* job, TPatientNodeData&& patient,
                           TStudyNodeData&& study) {
    auto& patients = job->Results.Patients;
    auto& rows = job->PatientRows;
    const bool hasID = !patient.Patient.ID_0010_0020.empty();
    if (hasID) {
        auto found = rows.find(PatientKey(patient.Patient));
        // The caller may have replaced the list since: index it afresh.
        if (found != rows.end() &&
            (found->second >= patients.size() ||
             !SamePatient(patients[found->second].Patient, patient.Patient))) {
            rows.clear();
            for (size_t i = 0; i < patients.size(); ++i)
                if (!patients[i].Patient.ID_0010_0020.empty())
                    rows.emplace(PatientKey(patients[i].Patient), i);
            found = rows.find(PatientKey(patient.Patient));
        }
        if (found != rows.end()) {
            TPatientNodeData& listed = patients[found->second];
            if (!listed.Studies)
                listed.Studies.emplace();
            LogStudyData(study.Study);
            listed.Studies->push_back(std::move(study));
            return;
        }
    }
    LogPatientData(patient.Patient);
    LogStudyData(study.Study);
    DecodeDisplayName(patient.Patient);
    if (!patient.Studies)
        patient.Studies.emplace();
    patient.Studies->push_back(std::move(study));
    if (hasID)
        rows.emplace(PatientKey(patient.Patient), patients.size());
    patients.push_back(std::move(patient));
}

} // namespace

bool SamePatient(const TPatientData& a, const TPatientData& b) {
    // Without an ID nothing says two responses are one person; grouping them
    // would list one patient's study under another.
    if (a.ID_0010_0020.empty() || b.ID_0010_0020.empty())
        return false;
    // DICOM compares IDs exactly: "ab123" and "AB123" are two patients. Two
    // names under one ID are a conflict the operator must see as two rows,
    // not one row that files a page under the other name.
    return a.ID_0010_0020 == b.ID_0010_0020 && a.Name_0010_0010 == b.Name_0010_0010;
}

void LogPatientData(const TPatientData& p) {
    LOG_MESSAGE("Log = CharacterSet  (0008,0005): {}", p.CharacterSet_0008_0005);
    LOG_MESSAGE("Log = Name          (0010,0010): {}", p.Name_0010_0010);
    LOG_MESSAGE("Log = ID            (0010,0020): {}", p.ID_0010_0020);
    LOG_MESSAGE("Log = BirthDate     (0010,0030): {}", p.BirthDate_0010_0030);
    LOG_MESSAGE("Log = Sex           (0010,0040): {}", p.Sex_0010_0040);
}

void LogStudyData(const TStudyData& s) {
    LOG_MESSAGE("Log = Date          (0008,0020): {}", s.Date_0008_0020);
    LOG_MESSAGE("Log = Time          (0008,0030): {}", s.Time_0008_0030);
    LOG_MESSAGE("Log = AccessionNr   (0008,0050): {}", s.AccessionNumber_0008_0050);
    LOG_MESSAGE("Log = Referring     (0008,0090): {}", s.ReferringPhysicianName_0008_0090);
    LOG_MESSAGE("Log = Description   (0008,1030): {}", s.Description_0008_1030);
    LOG_MESSAGE("Log = ID            (0020,0010): {}", s.ID_0020_0010);
    LOG_MESSAGE("Log = InstanceUID   (0020,000D): {}", s.InstanceUID_0020_000D);
}

void FindPatientCallback(TQueryRetrieveData* job, T_DIMSE_C_FindRQ* /*request*/, int responseNumber,
                         T_DIMSE_C_FindRSP* response, TDcmDataSet& identifiers) {
    LOG_METHOD();
    if (!Acts(job, response))
        return;
    LOG_VALUE("Response", responseNumber);
    const bool studyRoot = job->InformationModel == INFORMATION_MODEL_STUDY_ROOT;

    TPatientNodeData patient = NewPatientNode();
    TStudyNodeData study = NewStudyNode();
    if (studyRoot)
        patient.Studies.emplace();
    ReadPatientFields(identifiers, patient.Patient);
    if (job->InformationModel == INFORMATION_MODEL_MODALITY_WORKLIST)
        ReadWorklistFields(identifiers, patient.Patient);
    if (studyRoot)
        ReadStudyFields(identifiers, study.Study);
    if (IsEmptyPatient(patient.Patient))
        return;

    if (studyRoot) {
        FileStudyUnderPatient(job, std::move(patient), std::move(study));
        return;
    }
    // Every response is a row of its own: a worklist with two procedure
    // steps for one patient lists two rows.
    LogPatientData(patient.Patient);
    DecodeDisplayName(patient.Patient);
    job->Results.Patients.push_back(std::move(patient));
}

void FindStudyCallback(TQueryRetrieveData* job, T_DIMSE_C_FindRQ* /*request*/, int responseNumber,
                       T_DIMSE_C_FindRSP* response, TDcmDataSet& identifiers) {
    LOG_METHOD();
    if (!job || (job->InformationModel != INFORMATION_MODEL_PATIENT_ROOT &&
                 job->InformationModel != INFORMATION_MODEL_STUDY_ROOT))
        return;
    if (!Acts(job, response))
        return;
    LOG_VALUE("Response", responseNumber);

    if (job->InformationModel == INFORMATION_MODEL_PATIENT_ROOT) {
        TStudyNodeData study = NewStudyNode();
        ReadStudyFields(identifiers, study.Study);
        // The studies of one patient were asked for: a study of another
        // patient ID would have the pages of this one filed into it.
        std::string answered;
        One(identifiers, 0x0010, 0x0020, kTopLevel, answered);
        if (!answered.empty() && job->DataSet) {
            std::string asked;
            One(*job->DataSet, 0x0010, 0x0020, kTopLevel, asked);
            if (answered != asked) {
                LOG_ERROR("Study answer dropped: patient ID \"{}\" instead of \"{}\", study "
                          "\"{}\" (ID \"{}\")",
                          answered, asked, study.Study.InstanceUID_0020_000D,
                          study.Study.ID_0020_0010);
                return;
            }
        }
        LogStudyData(study.Study);
        job->Results.Studies.push_back(std::move(study));
        return;
    }

    TPatientNodeData patient = NewPatientNode();
    patient.Studies.emplace();
    ReadPatientFields(identifiers, patient.Patient);
    if (IsEmptyPatient(patient.Patient))
        return;
    TStudyNodeData study = NewStudyNode();
    ReadStudyFields(identifiers, study.Study);
    FileStudyUnderPatient(job, std::move(patient), std::move(study));
}

void FindSeriesCallback(TQueryRetrieveData* job, T_DIMSE_C_FindRQ* /*request*/, int responseNumber,
                        T_DIMSE_C_FindRSP* response, TDcmDataSet& identifiers) {
    LOG_METHOD();
    if (!Acts(job, response))
        return;
    LOG_VALUE("Response", responseNumber);
    TSeriesNodeData series;
    series.Level = LEVEL_SERIES;
    ReadSeriesFields(identifiers, series.Series);
    LOG_MESSAGE("Log = Description  (0008,103E): {}", series.Series.Description_0008_103E);
    LOG_MESSAGE("Log = InstanceUID  (0020,000E): {}", series.Series.InstanceUID_0020_000E);
    LOG_MESSAGE("Log = Number       (0020,0011): {}", series.Series.Number_0020_0011);
    job->Results.Series.push_back(std::move(series));
}
