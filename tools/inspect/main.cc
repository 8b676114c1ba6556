// natter-inspect: prints one readable line per natter frame of a captured
// byte stream. See docs/protocol.md, "Reading a capture".
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "inspect.h"
#include "os.h"

namespace {

// Printed to stdout for --help and to stderr, followed by exit status 2, for bad arguments.
const char kUsage[] =
    "usage: natter-inspect [--from client|server|auto] [--hex] [--no-offsets] [--show-keys] [FILE]\n"
    "\n"
    "Reads a natter byte stream from FILE (standard input when FILE is - or\n"
    "missing) and prints one line per frame: direction, sequence digit, type,\n"
    "header fields and decoded body fields, texts converted from GBK to UTF-8.\n"
    "Bytes outside frames are reported as garbage; a frame left unfinished at\n"
    "the end is reported as incomplete.\n"
    "\n"
    "Login keys are secrets and are hidden unless asked for: in C2S_LOGIN and\n"
    "C2S_RELOGIN frames arg1, arg2 and loginKey print as <hidden>.\n"
    "\n"
    "  --from client|server|auto  direction of the stream (default auto: a frame\n"
    "                             with a digit after \"#\" comes from the client)\n"
    "  --hex                      the input is a hex dump: xxd, plain hex, or both\n"
    "                             sides of a connection as tshark -q -z\n"
    "                             follow,tcp,raw,N (or hex,N) prints them\n"
    "  --no-offsets               leave out the stream offset (@N) of each line\n"
    "  --show-keys                print login keys instead of <hidden>\n"
    "\n"
    "With tshark's follow output the lines flush left are taken as the client's\n"
    "(node 0, which opened the connection), the indented ones as the server's;\n"
    "--from client or server shows that side alone, by default both are shown in\n"
    "the order captured, each line's offset marked with its node (@0:N, @1:N).\n"
    "\n"
    "Exit status: 0 when the input was read, 1 when it could not be read or is\n"
    "no valid hex dump, 2 for bad arguments.\n";

// Returns status so that callers can write return Usage(...).
int Usage(FILE* to, int status) {
  fputs(kUsage, to);
  return status;
}

// Both sides of a conversation from tshark's follow output: one inspector per
// node, fed in the order captured, so that the lines come in that order too.
// --from client or server keeps that side alone, with plain offsets.
int InspectFollowDump(const std::string& text, const natter::inspect::Options& options,
                      const natter::inspect::StreamInspector::Sink& print) {
  using natter::inspect::Direction;
  std::vector<natter::inspect::FollowChunk> chunks;
  std::string error;
  // Returns 1 on a parse error, the same status as an unreadable input.
  if (!natter::inspect::ParseFollowDump(text, &chunks, &error)) {
    fprintf(stderr, "natter-inspect: not tshark's follow output: %s\n", error.c_str());
    return 1;
  }
  // Both nodes are shown only in auto mode, and then each node's offsets are tagged with its
  // number.
  const bool both = options.from == Direction::kAuto;
  natter::inspect::Options sides[2] = {options, options};
  if (both) {
    sides[0].offsetTag = "0:";
    sides[1].offsetTag = "1:";
  }
  // Each node has its own inspector and pending_, so a frame split across two chunks of one node
  // is joined even when chunks of the other node come between them.
  natter::inspect::StreamInspector node0(sides[0], print);
  natter::inspect::StreamInspector node1(sides[1], print);
  // --from client shows node 0 and --from server shows node 1.
  const int only = options.from == Direction::kClient ? 0 : 1;
  for (const natter::inspect::FollowChunk& c : chunks) {
    if (!both && c.node != only) continue;
    (c.node == 0 ? node0 : node1).Feed(c.bytes.data(), c.bytes.size());
  }
  // Only the nodes being shown are finished, so a hidden node prints no garbage or incomplete
  // lines.
  if (both || only == 0) node0.Finish();
  if (both || only == 1) node1.Finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using natter::inspect::Direction;
  natter::inspect::Options options;
  bool hex = false;
  const char* path = nullptr;

  // Arguments may come in any order; the first non-option argument is the file.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(stdout, 0);
    if (arg == "--hex") {
      hex = true;
    } else if (arg == "--no-offsets") {
      options.offsets = false;
    } else if (arg == "--show-keys") {
      options.showKeys = true;
    } else if (arg == "--from" || arg.rfind("--from=", 0) == 0) {
      std::string value;
      if (arg == "--from") {
        // --from with no value that follows it is a usage error, exit status 2.
        if (++i >= argc) return Usage(stderr, 2);
        value = argv[i];
      } else {
        // Skips the seven characters of "--from=".
        value = arg.substr(7);
      }
      if (value == "client") {
        options.from = Direction::kClient;
      } else if (value == "server") {
        options.from = Direction::kServer;
      } else if (value == "auto") {
        options.from = Direction::kAuto;
      } else {
        fprintf(stderr, "natter-inspect: --from takes client, server or auto, not '%s'\n", value.c_str());
        return 2;
      }
    } else if (arg != "-" && arg.size() > 1 && arg[0] == '-') {
      fprintf(stderr, "natter-inspect: unknown option '%s'\n", arg.c_str());
      return Usage(stderr, 2);
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      // A second file argument is a usage error.
      return Usage(stderr, 2);
    }
  }

  natter_host::BinaryStdio();
  natter_host::ConsoleUtf8();
  FILE* in = stdin;
  if (path != nullptr && strcmp(path, "-") != 0) {
    in = fopen(path, "rb");
    if (in == nullptr) {
      fprintf(stderr, "natter-inspect: cannot open %s: %s\n", path, strerror(errno));
      return 1;
    }
  }

  // Each line is flushed as soon as it is written, so output keeps pace with input read from a
  // pipe.
  const auto print = [](const std::string& line) {
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
  };
  natter::inspect::StreamInspector inspector(options, print);

  std::string text;
  // Raw input is fed piece by piece as it is read. Hex input is collected whole first, because the
  // dump parsers need the complete text.
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (hex) {
      text.append(buffer, n);
    } else {
      inspector.Feed(buffer, n);
    }
  }
  // Checked after the loop: for raw input, lines already printed stay, and the exit status is
  // still 1.
  const bool readError = ferror(in) != 0;
  if (in != stdin) fclose(in);
  if (readError) {
    fprintf(stderr, "natter-inspect: read error\n");
    return 1;
  }

  // tshark's follow output is recognized first; any other hex input is parsed as xxd or plain hex.
  if (hex && natter::inspect::IsFollowDump(text)) return InspectFollowDump(text, options, print);
  if (hex) {
    std::string bytes;
    std::string error;
    if (!natter::inspect::ParseHexDump(text, &bytes, &error)) {
      fprintf(stderr, "natter-inspect: not a hex dump: %s\n", error.c_str());
      return 1;
    }
    inspector.Feed(bytes.data(), bytes.size());
  }
  // Reports trailing garbage and any unfinished frame once the whole input has been fed.
  inspector.Finish();
  return 0;
}
