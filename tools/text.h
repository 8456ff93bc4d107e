// Text that the nordaio tool prints. No CLI11 and no library here: the
// fuzz targets build this file alone.
//
// Every name and every error line goes through Escape: ASCII controls as
// \n, \t, \r or \ooo; bytes that are no UTF-8 as \xHH; the C1 controls
// (U+0080-U+009F) and the bidirectional embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069) as \uHHHH; the value of a
// "pin-value=" attribute as "(hidden)". Paths are shown with '/' as the
// only separator, so a backslash in a shown path always starts an escape.
// JSON strings follow the same rules in JSON's own escapes and are always
// valid UTF-8: a byte that is no UTF-8 appears as the four characters \xHH.
#ifndef NORDAIO_TOOLS_TEXT_H
#define NORDAIO_TOOLS_TEXT_H

#include <string>

namespace nordaio_tool {

// Text shown to the user, escaped as above.
std::string Escape(const std::string &s);
// The text with the value of every "pin-value=" attribute replaced.
std::string HidePin(const std::string &s);
// A path with every '\' written as '/'.
std::string SlashPath(const std::string &path);
// A path as shown: SlashPath, escaped.
std::string Shown(const std::string &path);
// Shown, in single quotes.
std::string Quote(const std::string &path);
// A JSON string literal of the path or text (quotes included).
std::string JsonString(const std::string &s);
// True when `s` is well-formed UTF-8.
bool ValidUtf8(const std::string &s);

}  // namespace nordaio_tool

#endif  // NORDAIO_TOOLS_TEXT_H
