// Command lines as the C run-time splits them (CommandLineToArgvW's rules):
// the service's registered command line is built here. Pure code.
#pragma once

#include <string>
#include <vector>

namespace zxservice {

// One argument quoted so that the C run-time reads it back as it stands
// (left bare when it holds no space, tab, line end or quote).
std::string QuoteArgument(const std::string& arg);
// The arguments quoted and joined by spaces.
std::string CommandLineOf(const std::vector<std::string>& arguments);

}  // namespace zxservice
