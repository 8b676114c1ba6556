// The receive side's search for marks: the frame scanner, the header decode
// and field splitting look at many characters per step on the fastest path
// the processor offers, chosen once at run time (the 32-bit DLL runs on
// processors with and without SSE2), and one character rule on every path.
// Tests and benchmarks switch the path explicitly.
#ifndef NATTER_WIRE_SCAN_PATHS_H_
#define NATTER_WIRE_SCAN_PATHS_H_

namespace natter {

enum class ScanPath {
  kPortable,  // eight characters per step, any processor
  kSse2,      // x86 SSE2: sixteen per step, the marks of 64 kept as a bit set
};

// Whether this build and this processor can run the path.
bool ScanPathAvailable(ScanPath path);
// The path FrameScanner, DecodeFrameHeader, msUserDataSplit and ReceiveCycle
// use: the fastest available one unless SwitchScanPath chose another.
ScanPath ActiveScanPath();
const char* ScanPathName(ScanPath path);

// Makes path the active one (the portable path when path is not available)
// and returns the one active before. For tests and benchmarks: call it while
// no other thread receives; a FrameScanner keeps the path it started with.
ScanPath SwitchScanPath(ScanPath path);

}  // namespace natter

#endif  // NATTER_WIRE_SCAN_PATHS_H_
