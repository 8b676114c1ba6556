// Deliberately throwing code, compiled only to show that
// scripts/check-nothrow.sh rejects such an object: a plain new, a growing
// vector and a string.
#include <string>
#include <vector>

int* ProbeNew() { return new int(7); }

std::vector<int> ProbeVector(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

std::string ProbeString(const char* text) { return std::string(text).substr(1); }
