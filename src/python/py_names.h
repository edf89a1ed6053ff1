#pragma once
// Name conversions between Python's snake_case attribute names and the
// CamelCase property names of the native objects behind them.
//
// Only ASCII letters, digits and "_" survive either conversion; every other
// byte (every byte of a multi-byte UTF-8 character included) is dropped.

#include <string>
#include <string_view>

#include "base/string_array.h"

namespace kavo {

// "getXMLResponse" -> "get_xml_response", "Version2" -> "version_2",
// "x509Cert" -> "x_509_cert", "user-name" -> "user_name", "__init__" ->
// "_init_". A "_" is put before a byte when (not at the start, not right
// after a separator) the previous byte was dropped, or an upper-case
// letter follows a lower-case letter or a digit, or a lower-case letter
// follows a digit, or a digit follows a non-digit, or an upper-case letter
// not after a lower-case one is followed by a lower-case letter
// ("XMLParser" -> "xml_parser").
std::string CamelCaseToSnakeCase(std::string_view text);
// "user_name" -> "userName" ("UserName" with `capitalize_first`),
// "XML_parser" -> "xmlParser", "user2name" -> "user2Name".
std::string SnakeCaseToCamelCase(std::string_view text, bool capitalize_first);
// Whether one entry equals `text` exactly.
bool StringInArray(std::string_view text, const StringArray& array);

}  // namespace kavo
