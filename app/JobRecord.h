#pragma once
// One patient's job, from "Continue" to "&Store" or "&Cancel": everything
// that belongs to it lives here and ends with it as a whole, so no header,
// imported file or page of one patient's job can reach the next one.
#include "app/PageStrip.h"
#include "dicom/dcmtk.h"

#include <QString>

#include <memory>

struct TJobRecord {
    // The header that every page of the job is built from; never reused
    // for another job.
    std::unique_ptr<TDcmDataSet> DataSetHeader;
    // The patient's name as the Scan page shows it.
    QString UTF8PatientName;
    // The file imported for this job (full path), empty when none.
    QString ImportFile;
    // The job's pages, scanned or loaded, in job order.
    TPageStrip Pages;
};
