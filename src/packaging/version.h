#pragma once
// Package version texts: up to four dot-separated numbers and an optional
// packaging part after "-", as in 1.2.3-4 (upstream 1.2.3, fourth packaging
// of it). Version parses such a text into five numbers so the package code
// can read the upstream version, replace it while keeping the packaging
// part, print it without the packaging part and bump the packaging part on
// a rebuild. Ordering versions is CompareVersion's job (base/version_compare.h).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kavo {

enum class VersionPart {
  kMajor,
  kMinor,
  kPatch,
  kSubpatch,
  kBuild,
  // No part; for Increment, the last part present.
  kUnknow,
};

class Version {
 public:
  // Every part absent.
  Version() = default;

  // Sets this version from `text` and returns it. The whole text must match
  // ^([0-9]+)(\.([0-9]+))?(\.([0-9]+))?(\.([0-9]+))?(\-([0-9A-Za-z]+(\.[0-9A-Za-z]+)*))?$
  // else Exception "<text> is not a valid version string". A part whose
  // text is not a decimal number that fits in 31 bits ("rc1", "2.1",
  // "99999999999") is stored as absent.
  Version Parse(std::string_view text);

  // The present numbers not excluded, joined by "."; then "-" and the
  // build when present and not excluded. Leading zeros are gone
  // ("1.02" prints "1.2").
  std::string ToString(std::initializer_list<VersionPart> excluded = {}) const;
  std::string ToString(const std::vector<VersionPart>& excluded) const;

  // -1 when absent, and for kUnknow.
  int32_t GetPart(VersionPart part) const;
  // Returns the version after the change; kUnknow changes nothing.
  Version SetPart(VersionPart part, int32_t value);
  // Adds 1 to `part`; kUnknow adds 1 to the build, else to the last number
  // present. Exceptions: "Can't increment build of version %s" (kUnknow
  // and nothing present), "Cannot incrementing a missing version part",
  // and a part at 2147483647, which cannot grow.
  Version Increment(VersionPart part);

  // "major" ... "build" in any letter case; anything else gives kUnknow.
  static VersionPart PartFromName(std::string_view name);

  int32_t Major() const { return GetPart(VersionPart::kMajor); }
  int32_t Minor() const { return GetPart(VersionPart::kMinor); }
  int32_t Patch() const { return GetPart(VersionPart::kPatch); }
  int32_t Subpatch() const { return GetPart(VersionPart::kSubpatch); }
  int32_t Build() const { return GetPart(VersionPart::kBuild); }
  void SetMajor(int32_t value) { SetPart(VersionPart::kMajor, value); }
  void SetMinor(int32_t value) { SetPart(VersionPart::kMinor, value); }
  void SetPatch(int32_t value) { SetPart(VersionPart::kPatch, value); }
  void SetSubpatch(int32_t value) { SetPart(VersionPart::kSubpatch, value); }
  void SetBuild(int32_t value) { SetPart(VersionPart::kBuild, value); }

  bool operator==(const Version&) const = default;

 private:
  // Major, Minor, Patch, Subpatch, Build; -1 (any negative) is absent.
  int32_t parts_[5] = {-1, -1, -1, -1, -1};
};

}  // namespace kavo
