// Line output of natter-host. Callbacks arrive on the plug-in's worker thread
// while commands run on the main thread, so every line goes out whole, under
// one mutex, with a timestamp, and is flushed at once: a script reading the
// other end of a pipe sees each event as it happens.
#ifndef NATTER_TOOLS_HOST_OUTPUT_H_
#define NATTER_TOOLS_HOST_OUTPUT_H_

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "os.h"

namespace natter_host {

// Makes text fit on one line: a run of CR, LF and TAB becomes one space,
// other control characters become \xNN; everything else (UTF-8 included)
// passes unchanged.
std::string OneLine(const std::string& text);

// A text field of a record: at most size bytes, up to the first NUL, in GBK;
// returned in UTF-8, on one line.
std::string FieldText(const char* field, size_t size);
// A NUL-terminated GBK text from the plug-in (null gives "").
std::string PluginText(const char* text);

// "1 user", "2 users": n and the noun, with an s unless n is 1.
std::string Count(long long n, const std::string& noun);

class Printer {
 public:
  explicit Printer(FILE* out) : out_(out) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Writes "HH:MM:SS.mmm " + OneLine(text) + "\n" and flushes.
  void Line(const std::string& text);

  // For callers that must print several lines without another thread's line
  // coming between them (a listing): lock mutex(), then LineUnlocked() per line.
  Mutex& mutex() { return mu_; }
  void LineUnlocked(const std::string& text);

 private:
  FILE* out_;
  Mutex mu_;
};

}  // namespace natter_host

#endif  // NATTER_TOOLS_HOST_OUTPUT_H_
