// The reference service's include of the frame and the function numbers,
// until it (and its tests) include the protocol's own headers
// (wire/frame.h, wire/functions.h); nothing else includes this file.
#pragma once

#include "wire/frame.h"
#include "wire/functions.h"
