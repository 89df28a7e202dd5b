#pragma once
// The header file: a job's header data set saved once per store job and
// read back once per page, so that every page starts as its own copy of the
// header.
#include "dicom/dcmtk.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

// The name the store job passes; the file on disk gets ".hdr" appended and
// lives in the current folder.
constexpr const char* kHeaderFileName = "tallowbrook.dcm";
std::string HeaderFilePath(const std::string& name); // name + ".hdr"

// Shows a failure of the header file to the operator. Tests replace it; an
// empty hook restores the application-modal message box.
using THeaderFileMessage = std::function<void(const QString& text, const QString& caption)>;
void SetHeaderFileMessageHook(THeaderFileMessage hook);

// Saves dataSet (which stays unchanged) as the header file, Implicit VR
// Little Endian with a file meta header. Any earlier header file is removed
// first, so that a failed write never leaves a previous job's header behind
// to be read for this job's pages. False, after telling the operator, when
// the file was not written.
bool WriteHeaderFile(const TDcmDataSet& dataSet, const std::string& name);

// A new data set of its own, fully in memory, so the file can be deleted at
// once; null, after telling the operator, when the file cannot be read.
std::unique_ptr<TDcmDataSet> ReadHeaderFile(const std::string& name);
