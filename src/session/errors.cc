/*
 * Maps each refusal's case to a fixed name, shared by what() and describe() through the name()
 * overloads.
 */
#include "session/errors.h"

namespace quavel {

namespace {
const char* name(ContractError::Case) { return "malformed"; }

const char* name(PairingError::Case c) {
  switch (c) {
    case PairingError::Case::unauthorized: return "unauthorized";
    case PairingError::Case::locked: return "locked";
  }
  // Reached only by a value outside the enumeration; leaving out a default label lets compilers
  // warn about an unhandled case.
  return "unauthorized";
}

const char* name(GateError::Case c) {
  switch (c) {
    case GateError::Case::unauthorized: return "unauthorized";
    case GateError::Case::busy: return "busy";
    case GateError::Case::stale: return "stale";
    case GateError::Case::unavailable: return "unavailable";
  }
  return "unauthorized";
}
}  // namespace

// The names are string literals, so the pointer stays valid after the exception is gone.
const char* ContractError::what() const noexcept { return name(case_); }
const char* PairingError::what() const noexcept { return name(case_); }
const char* GateError::what() const noexcept { return name(case_); }

std::string describe(ContractError::Case c) { return name(c); }
std::string describe(PairingError::Case c) { return name(c); }
std::string describe(GateError::Case c) { return name(c); }

}  // namespace quavel
