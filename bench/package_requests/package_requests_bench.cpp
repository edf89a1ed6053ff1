// Benchmark of the entry test of package requests over a whole index.
//
//   package_requests_bench <Packages file> [repeats]
//
// Parses the index with both parsers (one after the other, so only one
// parsed form is held at a time), then times MatchesEntry over the JSON
// entries and MatchesEntryDV over the document entries for three requests:
// a package name, the same name with a version range, and target OS,
// architecture and maturity filters without a name (the request the
// options target_os, os_version, architecture and maturity make). Each
// figure is the best of `repeats` passes over the index (default 5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/packages_index.h"
#include "clients/package_request.h"
#include "platform/file_io.h"

namespace {

using kavo::Json;
using kavo::PackageRequest;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct NamedRequest {
  std::string what;
  PackageRequest request;
};

std::vector<NamedRequest> MakeRequests(const std::string& name) {
  std::vector<NamedRequest> requests(3);
  requests[0].what = "name";
  requests[0].request.SetFromText(name);
  requests[1].what = "name(>=1.0,<31)";
  requests[1].request.SetFromText(name + "(>=1.0,<31)");
  requests[2].what = "debian 12, x64, PROD";
  requests[2].request.AddTargetOs("debian", "12");
  requests[2].request.architectures = {"x64"};
  requests[2].request.maturities = {"PROD"};
  return requests;
}

void Time(const char* form, const Json& entries, const std::vector<NamedRequest>& requests, int repeats,
          bool (PackageRequest::*matches)(const Json&) const) {
  for (const NamedRequest& r : requests) {
    double best = 1e300;
    size_t matched = 0;
    for (int i = 0; i < repeats; ++i) {
      const auto start = Clock::now();
      matched = 0;
      for (const Json& entry : entries) matched += (r.request.*matches)(entry) ? 1 : 0;
      best = std::min(best, MsSince(start));
    }
    std::printf("%-14s %-22s index %8.2f ms  per entry %7.1f ns  matched %6zu\n", form, r.what.c_str(), best,
                best * 1e6 / static_cast<double>(entries.size()), matched);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: package_requests_bench <Packages file> [repeats]\n");
    return 2;
  }
  const int repeats = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5;
  try {
    const std::string text = kavo::ReadWholeFile(argv[1], kavo::kIndexFile);
    std::string name;
    std::vector<NamedRequest> requests;
    {
      const auto start = Clock::now();
      const Json entries = kavo::ParsePackagesIndex(text, "main", "https://repo.example.org/kavo", "fr");
      std::printf("JSON entries:     %zu records parsed in %.0f ms\n", entries.size(), MsSince(start));
      if (entries.empty()) throw std::runtime_error("empty index");
      name = entries[entries.size() / 2]["package"].get<std::string>();
      requests = MakeRequests(name);
      Time("MatchesEntry", entries, requests, repeats, &PackageRequest::MatchesEntry);
    }
    {
      const auto start = Clock::now();
      const Json entries = kavo::ParsePackagesIndexDV(text, "main", "https://repo.example.org/kavo", "fr");
      std::printf("document entries: %zu records parsed in %.0f ms\n", entries.size(), MsSince(start));
      Time("MatchesEntryDV", entries, requests, repeats, &PackageRequest::MatchesEntryDV);
    }
    std::printf("(name: %s)\n", name.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "package_requests_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
