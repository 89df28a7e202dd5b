// The main window's Scan page: page review, file import and the store job.
#include "app/SelectPatientForm.h"

void TSelectPatient::ConnectScanPage() {
}
