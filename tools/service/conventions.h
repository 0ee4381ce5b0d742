// The reference service's conventions that are not part of the protocol:
// the pipe id and suffix hosts use when given none (the names of a
// service's stop event and running mutex: access.h). Pure header: no
// platform calls.
#pragma once

#include <cstdint>

namespace zxservice {

// Default pipe id and suffix, which hosts use when they are given none.
constexpr uint32_t kDefaultPipeId = 0x0000D3E0;
constexpr char kDefaultSuffix[] = "zendarix";

}  // namespace zxservice
