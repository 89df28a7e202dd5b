// The main window's job preparation: "Continue", the Add Patient page and the imported file.
#include "app/SelectPatientForm.h"

void TSelectPatient::ConnectJobPreparation() {
}
