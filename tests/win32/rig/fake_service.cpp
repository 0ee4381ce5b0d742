// Placeholder until the fake service lands.
#include "rig/fake_service.h"
