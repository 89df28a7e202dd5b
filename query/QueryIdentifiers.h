#pragma once
// C-FIND identifiers of the patient selector: the search identifier of each
// information model and the study identifier of one patient. Criteria are
// 8-bit text in the system's default code page (ISO 8859-1).
#include "dicom/DicomTextEncoding.h"
#include "dicom/DicomTypes.h"
#include "dicom/dcmtk.h"

#include <memory>
#include <string>

struct TSearchCriteria {
    std::string PatientName;
    std::string PatientID;
    std::string PatientBirthDate;
    std::string PatientSex;
    std::string StudyDate;
    std::string AccessionNumber;
    std::string RequestedProcedureId; // worklist only
    std::string ScheduledStationAET;  // worklist only
    std::string SPSStartDate;         // worklist only
    std::string Modality;             // worklist only
    bool AppendAsterixToQuery = true;
    // Asks for an empty (0008,0005) return key when every criterion is ASCII.
    bool Unicode = true;
    // The set the criteria bytes are in: empty for the default code page,
    // kUtf8CharacterSetTerm for criteria that ISO 8859-1 cannot hold.
    std::string CharacterSet;
};

// criterion + "*" when appending is asked for, the criterion is not empty and
// holds no "*" yet; otherwise the criterion unchanged.
std::string AppendAsterix(const std::string& criterion, bool append);

bool HoldsNonAscii(const std::string& text);

// The search identifier for the model. Name and patient ID follow the "*"
// rule; dates, sex, accession number and the worklist criteria go unchanged
// (dates have no wildcard matching in DICOM). When any criterion sent holds
// non-ASCII bytes, (0008,0005) names the criteria's character set, the
// default code page unless they say otherwise.
std::unique_ptr<TDcmDataSet> BuildSearchIdentifier(INFORMATION_MODEL model,
                                                   const TSearchCriteria& criteria);

// Whether a study query for this patient ID is safe to send: an empty ID or
// one with wildcards would match the studies of every patient.
bool CanQueryStudiesOf(const std::string& patientId);

// The Patient Root study-level identifier of one patient. The ID goes as
// received; when it holds non-ASCII bytes the character set of the response
// it came from goes with it.
std::unique_ptr<TDcmDataSet> BuildStudyIdentifier(const TPatientData& patient);

// The identifier that looks up the study of one patient by its Study ID:
// study level, the patient's ID and `studyId` as matching keys, the study's
// attributes as return keys; in Study Root also the patient's name, birth
// date and sex, so that an answer can be told to be this patient. The
// character set of the patient's response goes with it when either value
// holds non-ASCII bytes (the default code page when that response named
// none).
std::unique_ptr<TDcmDataSet> BuildStudyLookupIdentifier(INFORMATION_MODEL model,
                                                        const TPatientData& patient,
                                                        const std::string& studyId);
