#pragma once
// Finding, loading and rendering the mustache templates of the tool.
//
// Result documents, generated files and pages are rendered from templates
// found in three places, the first that has a file winning:
//   U/templates       the user's own (U = $HOME/<application name>)
//   B/custom_templates the site's custom templates (B = KavoBaseDir())
//   B/templates       the installation's templates
// Within each place the variant in the user's language ("list.fr.txt")
// wins over the plain name ("list.txt"); when nothing matches, the
// installation's "default" template of the same extension may stand in.
// A missing template is never an error: the lookups answer an empty text.
//
// Partial templates ({{> header.html}}) are the files of
// B/templates/partials, each replaceable by a user's or custom copy (and by
// its language variant) found with the same lookup; they are listed and
// read again at every render.
//
// Names and sub-folders never leave the template folders: a candidate path
// with a ".." component is not examined (and not listed), so a name such
// as "../../etc/passwd" finds nothing.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace kavo {

// Extensions a file of the partials folder must have (compared exactly) to
// become a partial template.
inline constexpr std::array<std::string_view, 6> kTemplateExtensions = {".css",  ".html", ".png",
                                                                        ".jpg", ".json", ".txt"};

// Partial templates by file name, extension included ("header.html").
using TemplatePartials = std::map<std::string, std::string, std::less<>>;

// The path of the first existing template for `name` (see the header
// comment), or empty. Candidates in order, S being `sub_dir` (may be
// empty), L the name in the user's language ("list.txt" -> "list.fr.txt",
// "readme" -> "readme.fr"):
//   U/templates/S/L, U/templates/S/name, B/custom_templates/S/L,
//   B/custom_templates/S/name, B/templates/S/L, B/templates/S/name,
// then, with `allow_default` and unless the name without its extension is
// "default": B/templates/S/default.<lang><ext>, B/templates/S/default<ext>.
// A candidate exists when it is a regular file (links followed).
// Without `candidates` the search stops at the first existing file. With
// it, every candidate is examined and appended (only the existing ones
// when `existing_only`); the list is never cleared. An empty `app_name`
// means the executable's name.
std::string FindTemplateFile(const std::string& name, const std::string& app_name, const std::string& sub_dir,
                             std::vector<std::string>* candidates = nullptr, bool allow_default = false,
                             bool existing_only = false);

// FindTemplateFile for each name in turn, without defaults. Without
// `candidates` it stops at the first name that has a file; with it every
// name is examined (filling the list) and the first hit in name order is
// returned.
std::string FindFirstTemplateFile(const std::vector<std::string>& names, const std::string& app_name,
                                  const std::string& sub_dir, std::vector<std::string>* candidates = nullptr,
                                  bool existing_only = false);

// The bytes of the template found for `name` (defaults allowed), as they
// are; empty when none is found or it cannot be read.
std::string LoadTemplate(const std::string& name, const std::string& app_name = "");

// Empties `files` and `partials`, then registers every partial template
// (see the header comment) under its file name and appends its path to
// `files`. `sub_dir` is not used: partials always come from "partials".
void LoadTemplatePartials(std::vector<std::string>& files, TemplatePartials& partials,
                          const std::string& app_name = "", const std::string& sub_dir = "");

// Renders `template_text` against `context` with the installation's
// partials and the system's helpers (KavoMustache). With `html_escape`
// {{x}} is HTML-escaped and {{{x}}} is not; without it the two swap.
// Template syntax errors (EMustacheError) and helper errors are raised to
// the caller; the context is never changed.
std::string RenderMustache(std::string_view template_text, const Json& context, bool html_escape,
                           const std::string& app_name = "");
// The same for callers holding a loose JSON value rather than a document;
// the tool has one JSON model, so this renders the value as it is.
std::string RenderMustacheSO(std::string_view template_text, const Json& context, bool html_escape,
                             const std::string& app_name = "");
// The same with the context given as JSON text; a text that is not valid
// JSON renders against an empty object.
std::string RenderMustacheJson(std::string_view template_text, std::string_view context_json, bool html_escape,
                               const std::string& app_name = "");

// The language code of template names is fixed when the program starts
// (FallbackLanguage()); tests replace it here (nullopt: back to the real
// one).
void SetTemplateLanguageForTests(std::optional<std::string> language);

}  // namespace kavo
