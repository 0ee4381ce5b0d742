/*
 * Expands the shared export list twice: once to bind each name from a loaded module, once to check
 * that no member stayed null.
 */
#include "rig/exports.h"

#include "rig/host_fixture.h"

namespace rig {

Exports::Exports(HMODULE module) {
  if (module == nullptr) return;
#define ZX_RIG_BIND(member, name) member = BindExport<PFN_##name>(module, #name);
  ZX_RIG_EXPORTS(ZX_RIG_BIND)
#undef ZX_RIG_BIND
}

Exports::Exports(const HostEnvironment& env) : Exports(env.module()) {}

bool Exports::complete() const {
#define ZX_RIG_FOUND(member, name) &&member != nullptr
  return true ZX_RIG_EXPORTS(ZX_RIG_FOUND);
#undef ZX_RIG_FOUND
}

}  // namespace rig
