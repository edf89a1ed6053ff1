#pragma once
// Renders a template, or calls one helper, with the system's helper table
// (KavoMustache::GetMustacheHelpers), as the tests of the templates do.
// Header-only: the test binaries that include it link the base library;
// the support library does not.

#include <stdexcept>
#include <string>

#include "base/kavo_mustache.h"

namespace kavo::testing {

// `text` rendered against `context` without HTML escaping (the output
// formats other than html).
inline std::string RenderWithKavoHelpers(const std::string& text, const Json& context) {
  const MustacheHelpers helpers = KavoMustache::GetMustacheHelpers();
  MustacheRenderOptions options;
  options.helpers = &helpers;
  options.html_escape = false;
  return RenderMustacheTemplate(text, context, options);
}

// The helper named `helper` called with `argument`; std::runtime_error when
// the table has no such helper.
inline Json CallKavoHelper(const std::string& helper, const Json& argument) {
  const MustacheHelpers helpers = KavoMustache::GetMustacheHelpers();
  const MustacheHelper* found = helpers.Find(helper);
  if (!found) throw std::runtime_error("no helper " + helper);
  return (*found)(argument);
}

}  // namespace kavo::testing
