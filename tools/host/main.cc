// natter-host: a terminal stand-in for the game. Loads the plug-in as the
// game does, hands it a ChatClientInterface filled from the command line,
// prints every callback as one timestamped UTF-8 line, and turns commands read
// from standard input into the plug-in's requests. Exits 0 after quit or at
// the end of the input, once the plug-in has stopped.
#include <stdio.h>

#include <string>

#include "commands.h"
#include "os.h"
#include "output.h"
#include "session.h"

#ifndef NATTER_HOST_BUILD_LIBRARY
#  define NATTER_HOST_BUILD_LIBRARY ""
#endif

namespace {

enum class ReadResult { kLine, kTooLong, kEnd };

// Reads one line without its end. A line longer than kMaxLineBytes is read to
// its end and dropped. Bytes are taken as they are; NUL bytes included.
ReadResult ReadLine(FILE* in, std::string* line) {
  line->clear();
  bool tooLong = false;
  int c;
  bool any = false;
  while ((c = getc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() < natter_host::kMaxLineBytes + 1) {
      line->push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  if (!any) return ReadResult::kEnd;
  if (tooLong || line->size() > natter_host::kMaxLineBytes) return ReadResult::kTooLong;
  return ReadResult::kLine;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace natter_host;

  Options options;
  std::string error;
  const int parsed = ParseOptions(argc, argv, &options, &error);
  if (parsed == 1) {
    fputs(OptionsUsage(), stdout);
    return 0;
  }
  if (parsed != 0) {
    fprintf(stderr, "natter-host: %s\n%s", error.c_str(), OptionsUsage());
    return 2;
  }

  ConsoleUtf8();
  Printer printer(stdout);
  Session session(printer);
  const std::string plugin = ChoosePlugin(options.library, ExecutableDir(), NATTER_HOST_BUILD_LIBRARY);
  if (!session.Start(options, plugin, &error)) {
    fprintf(stderr, "natter-host: %s\n", error.c_str());
    return 1;
  }

  std::string line;
  for (;;) {
    const ReadResult r = ReadLine(stdin, &line);
    if (r == ReadResult::kEnd) break;
    if (r == ReadResult::kTooLong) {
      printer.Line("line too long (at most " + std::to_string(kMaxLineBytes) + " bytes); ignored");
      continue;
    }
    if (line.find('\0') != std::string::npos) {
      printer.Line("line holds a NUL byte; ignored");
      continue;
    }
    if (options.echo && line.find_first_not_of(" \t\r") != std::string::npos) printer.Line("> " + line);
    Command cmd;
    if (!ParseCommand(line, &cmd, &error)) {
      printer.Line(error);
      continue;
    }
    if (!session.Execute(cmd)) break;
  }
  session.Stop();
  return 0;
}
