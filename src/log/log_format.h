// Log line formatting and the choice of log file. Pure code.
#pragma once
