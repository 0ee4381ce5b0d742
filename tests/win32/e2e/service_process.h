// The service-process helper is part of the rig: rig/service_process.h.
#pragma once

#include "rig/service_process.h"
