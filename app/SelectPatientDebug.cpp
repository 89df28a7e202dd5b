// The main window's hidden debug mode: the page-file preview and the diagnostic zip.
#include "app/SelectPatientForm.h"

void TSelectPatient::ConnectDebugMode() {
}

void TSelectPatient::OfferDiagnosticZip() {
}
