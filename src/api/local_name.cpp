#include "api/local_name.h"
