// For tests written while the service-process helper lived in e2e/: it is
// part of the rig now. New tests include "rig/service_process.h"; this folder
// goes once no test includes the old path.
#pragma once

#include "rig/service_process.h"
