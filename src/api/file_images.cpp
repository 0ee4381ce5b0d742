// Filled in with its exports.
#include "api/exports.h"
