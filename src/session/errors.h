#pragma once
// The session library's refusals. Each is a small case enumeration thrown as an
// exception of its own type; none carries a text, and describe() gives the bare
// case name, which is how logs and records show them.

#include <exception>
#include <string>

namespace quavel {

// Any violation of the browser-host contract: wire rules, display sizing, pointer
// mapping and the signaling writer's sequence limit all report this one case.
class ContractError : public std::exception {
 public:
  enum class Case { malformed };
  ContractError() = default;
  explicit ContractError(Case c) : case_(c) {}
  static ContractError malformed() { return ContractError(Case::malformed); }
  Case value() const { return case_; }
  const char* what() const noexcept override;
  friend bool operator==(const ContractError& a, const ContractError& b) { return a.case_ == b.case_; }

 private:
  Case case_ = Case::malformed;
};

// A refused pairing redemption. `locked` means the lock-out after three wrong codes
// is running; everything else is `unauthorized`.
class PairingError : public std::exception {
 public:
  enum class Case { unauthorized, locked };
  explicit PairingError(Case c) : case_(c) {}
  static PairingError unauthorized() { return PairingError(Case::unauthorized); }
  static PairingError locked() { return PairingError(Case::locked); }
  Case value() const { return case_; }
  const char* what() const noexcept override;
  friend bool operator==(const PairingError& a, const PairingError& b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

// A refusal of the session gate. `unavailable` means the generation counter is used
// up and lasts for the life of the gate.
class GateError : public std::exception {
 public:
  enum class Case { unauthorized, busy, stale, unavailable };
  explicit GateError(Case c) : case_(c) {}
  static GateError unauthorized() { return GateError(Case::unauthorized); }
  static GateError busy() { return GateError(Case::busy); }
  static GateError stale() { return GateError(Case::stale); }
  static GateError unavailable() { return GateError(Case::unavailable); }
  Case value() const { return case_; }
  const char* what() const noexcept override;
  friend bool operator==(const GateError& a, const GateError& b) { return a.case_ == b.case_; }

 private:
  Case case_;
};

// Default textual forms: the bare case name ("malformed", "locked", "busy", ...).
std::string describe(ContractError::Case c);
std::string describe(PairingError::Case c);
std::string describe(GateError::Case c);
inline std::string describe(const ContractError& e) { return describe(e.value()); }
inline std::string describe(const PairingError& e) { return describe(e.value()); }
inline std::string describe(const GateError& e) { return describe(e.value()); }

}  // namespace quavel
