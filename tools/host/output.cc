/*
 * Converts GBK text from the plug-in into single-line UTF-8 and writes timestamped lines. Line
 * takes the printer's mutex and hands the text to LineUnlocked; a caller already holding mutex()
 * for a listing calls LineUnlocked directly.
 */
#include "output.h"

#include <string.h>

#include "os.h"

namespace natter_host {

std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // inBreak folds a whole run of breaks into one space: "a\r\n\tb" becomes "a b", while "a\x01b"
  // becomes "a\\x01b".
  bool inBreak = false;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n' || c == '\t') {
      if (!inBreak) out.push_back(' ');
      inBreak = true;
      continue;
    }
    inBreak = false;
    if (u < 0x20 || u == 0x7F) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02X", u);
      out.append(esc);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FieldText(const char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != '\0') ++n;
  // The scan stops at size even without a NUL, so a field filled to its last byte is read only
  // within its bounds.
  return OneLine(GbkToUtf8(field, n));
}

std::string PluginText(const char* text) {
  if (text == nullptr) return std::string();
  return OneLine(GbkToUtf8(text, strlen(text)));
}

std::string Count(long long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

void Printer::Line(const std::string& text) {
  MutexLock lock(mu_);
  LineUnlocked(text);
}

void Printer::LineUnlocked(const std::string& text) {
  const std::string line = TimeOfDay() + " " + OneLine(text) + "\n";
  fwrite(line.data(), 1, line.size(), out_);
  fflush(out_);
}

}  // namespace natter_host
