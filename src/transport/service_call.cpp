// Placeholder until the transport lands.
#include "transport/service_call.h"

uint32_t CallService(int32_t, const void*, uint32_t, ServiceReply*) { return TRANSPORT_FAILED; }
uint32_t WriteRequest(HANDLE, int32_t, const void*, uint32_t) { return TRANSPORT_FAILED; }
uint32_t ReadReply(HANDLE, ServiceReply*) { return TRANSPORT_FAILED; }
