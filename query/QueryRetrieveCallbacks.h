#pragma once
// C-FIND response handlers: each turns one response identifier into result
// records of its job. They run on the worker thread, one call per response,
// and act only on responses that carry an identifier.
#include "dicom/DicomTypes.h"
#include "dicom/dcmtk.h"
#include "query/QueryRetrieveThread.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dimse.h>

// Patients, every response a row of its own; in Study Root a response's
// study joins the first earlier patient with the same ID and name.
void FindPatientCallback(TQueryRetrieveData* job, T_DIMSE_C_FindRQ* request, int responseNumber,
                         T_DIMSE_C_FindRSP* response, TDcmDataSet& identifiers);
// Patient Root: the studies of one patient; an answer that names another
// patient ID than the one asked for is dropped and logged. Study Root:
// patients, each with the studies grouped under it. Nothing in the worklist
// model.
void FindStudyCallback(TQueryRetrieveData* job, T_DIMSE_C_FindRQ* request, int responseNumber,
                       T_DIMSE_C_FindRSP* response, TDcmDataSet& identifiers);
void FindSeriesCallback(TQueryRetrieveData* job, T_DIMSE_C_FindRQ* request, int responseNumber,
                        T_DIMSE_C_FindRSP* response, TDcmDataSet& identifiers);

// True when two patients count as one: non-empty IDs equal byte for byte,
// and names equal byte for byte.
bool SamePatient(const TPatientData& a, const TPatientData& b);

void LogPatientData(const TPatientData& patient);
void LogStudyData(const TStudyData& study);
