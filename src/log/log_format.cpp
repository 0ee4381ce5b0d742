#include "log/log_format.h"
