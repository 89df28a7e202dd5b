/*
 * Builds C-FIND identifiers: a search identifier for each information model from TSearchCriteria,
 * and study-level identifiers for one known patient. PutModelKeys first adds the model's fixed
 * keys and empty return keys, and then BuildSearchIdentifier adds the patient criteria.
 * BuildStudyLookupIdentifier starts from BuildStudyIdentifier's dataset and adds its own keys on
 * top. (0008,0005) goes in only when a sent value holds a byte of 0x80 or above, or as an empty
 * return key for all-ASCII Unicode searches.
 */
#include "query/QueryIdentifiers.h"

#include "dicom/SupportFunctions.h"
#include "platform/Log.h"

// Examples: "MUELLER" becomes "MUELLER*" and "MUE*" stays as it is. An empty criterion also stays
// empty, so it remains a return key instead of becoming a lone "*".
std::string AppendAsterix(const std::string& criterion, bool append) {
    if (!append || criterion.empty() || criterion.find('*') != std::string::npos)
        return criterion;
    return criterion + "*";
}

// Reading through unsigned char keeps bytes 0x80 to 0xFF from turning negative, so both ISO 8859-1
// upper-half bytes and UTF-8 multibyte sequences are caught.
bool HoldsNonAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80)
            return true;
    return false;
}

namespace {

// There is no default case: a model outside these three adds no model keys. The worklist case
// writes no (0008,0052) level.
void PutModelKeys(TDcmDataSet& ds, INFORMATION_MODEL model, const TSearchCriteria& c) {
    switch (model) {
    case INFORMATION_MODEL_PATIENT_ROOT:
        DcmPutString(ds, 0x0008, 0x0052, "PATIENT");
        break;
    case INFORMATION_MODEL_STUDY_ROOT:
        DcmPutString(ds, 0x0008, 0x0052, "STUDY");
        DcmPutString(ds, 0x0008, 0x0030, "");
        DcmPutString(ds, 0x0008, 0x0050, "");
        DcmPutString(ds, 0x0008, 0x0090, "");
        DcmPutString(ds, 0x0020, 0x0010, "");
        DcmPutString(ds, 0x0020, 0x000D, "");
        DcmPutString(ds, 0x0008, 0x1030, "");
        break;
    case INFORMATION_MODEL_MODALITY_WORKLIST:
        DcmPutString(ds, 0x0008, 0x0050, "");
        DcmPutString(ds, 0x0008, 0x0090, "");
        DcmPutString(ds, 0x0010, 0x1000, "");
        DcmPutString(ds, 0x0020, 0x000D, "");
        // Each value put between the start and the close goes into the sequence's item, so the two
        // calls must stay paired.
        DcmStartSequence(ds, 0x0040, 0x0100);
        DcmPutStringInSequence(ds, 0x0040, 0x0001, c.ScheduledStationAET);
        DcmPutStringInSequence(ds, 0x0040, 0x0002, c.SPSStartDate);
        DcmPutStringInSequence(ds, 0x0040, 0x0007, "");
        DcmPutStringInSequence(ds, 0x0008, 0x0060, c.Modality);
        DcmCloseSequence(ds);
        DcmPutString(ds, 0x0040, 0x1001, c.RequestedProcedureId);
        DcmPutString(ds, 0x0008, 0x1030, "");
        DcmPutString(ds, 0x0008, 0x103E, "");
        DcmPutString(ds, 0x0020, 0x0010, "");
        break;
    }
}

// The worklist fields count only in the worklist model, because PutModelKeys sends them only
// there.
bool CriteriaHoldNonAscii(INFORMATION_MODEL model, const TSearchCriteria& c) {
    if (HoldsNonAscii(c.PatientName) || HoldsNonAscii(c.PatientID) ||
        HoldsNonAscii(c.PatientBirthDate) || HoldsNonAscii(c.PatientSex) ||
        HoldsNonAscii(c.StudyDate) || HoldsNonAscii(c.AccessionNumber))
        return true;
    return model == INFORMATION_MODEL_MODALITY_WORKLIST &&
           (HoldsNonAscii(c.RequestedProcedureId) || HoldsNonAscii(c.ScheduledStationAET) ||
            HoldsNonAscii(c.SPSStartDate) || HoldsNonAscii(c.Modality));
}

} // namespace

std::unique_ptr<TDcmDataSet> BuildSearchIdentifier(INFORMATION_MODEL model,
                                                   const TSearchCriteria& c) {
    LOG_METHOD();
    auto ds = TDcmDataSet::Create(kXferUnknown);
    PutModelKeys(*ds, model, c);

    // Only the name and the patient ID get the "*" rule.
    DcmPutString(*ds, 0x0010, 0x0010, AppendAsterix(c.PatientName, c.AppendAsterixToQuery));
    DcmPutString(*ds, 0x0010, 0x0020, AppendAsterix(c.PatientID, c.AppendAsterixToQuery));
    DcmPutString(*ds, 0x0010, 0x0030, c.PatientBirthDate);
    DcmPutString(*ds, 0x0010, 0x0040, c.PatientSex);
    DcmPutString(*ds, 0x0008, 0x0020, c.StudyDate);
    DcmPutString(*ds, 0x0008, 0x0050, c.AccessionNumber);

    // Bytes without a character set would be read as the default
    // repertoire (ASCII) by the peer, so name the set they are in.
    if (CriteriaHoldNonAscii(model, c))
        DcmPutString(*ds, 0x0008, 0x0005,
                     c.CharacterSet.empty() ? kDefaultCharacterSetTerm : c.CharacterSet);
    else if (c.Unicode)
        DcmPutString(*ds, 0x0008, 0x0005, "");
    return ds;
}

bool CanQueryStudiesOf(const std::string& patientId) {
    // Example: "12" gives true, while "", "12*" and "1?2" give false.
    return !patientId.empty() && patientId.find_first_of("*?") == std::string::npos;
}

// Every empty value is a return key, and only the patient ID matches. (0008,0005) is sent only
// when the ID is non-ASCII and the patient's response named a set; there is no fallback to the
// default term.
std::unique_ptr<TDcmDataSet> BuildStudyIdentifier(const TPatientData& patient) {
    LOG_METHOD();
    auto ds = TDcmDataSet::Create(kXferUnknown);
    DcmPutString(*ds, 0x0008, 0x0052, "STUDY");
    DcmPutString(*ds, 0x0008, 0x0020, "");
    DcmPutString(*ds, 0x0008, 0x0030, "");
    DcmPutString(*ds, 0x0008, 0x0050, "");
    DcmPutString(*ds, 0x0008, 0x0090, "");
    DcmPutString(*ds, 0x0010, 0x0020, patient.ID_0010_0020);
    DcmPutString(*ds, 0x0020, 0x0010, "");
    DcmPutString(*ds, 0x0020, 0x000D, "");
    DcmPutString(*ds, 0x0008, 0x1030, "");
    if (HoldsNonAscii(patient.ID_0010_0020) && !patient.CharacterSet_0008_0005.empty())
        DcmPutString(*ds, 0x0008, 0x0005, patient.CharacterSet_0008_0005);
    return ds;
}

std::unique_ptr<TDcmDataSet> BuildStudyLookupIdentifier(INFORMATION_MODEL model,
                                                        const TPatientData& patient,
                                                        const std::string& studyId) {
    LOG_METHOD();
    auto ds = BuildStudyIdentifier(patient);
    // studyId goes into (0020,0010), which BuildStudyIdentifier sent empty, so it becomes a
    // matching key next to the patient ID.
    DcmPutString(*ds, 0x0020, 0x0010, studyId);
    if (model == INFORMATION_MODEL_STUDY_ROOT) {
        DcmPutString(*ds, 0x0010, 0x0010, "");
        DcmPutString(*ds, 0x0010, 0x0030, "");
        DcmPutString(*ds, 0x0010, 0x0040, "");
    }
    // Unlike BuildStudyIdentifier, this also checks studyId and falls back to
    // kDefaultCharacterSetTerm when the patient's response named no set.
    if (HoldsNonAscii(patient.ID_0010_0020) || HoldsNonAscii(studyId))
        DcmPutString(*ds, 0x0008, 0x0005,
                     patient.CharacterSet_0008_0005.empty() ? kDefaultCharacterSetTerm
                                                            : patient.CharacterSet_0008_0005);
    return ds;
}
