// SPDX-License-Identifier: MIT
// A downstream C++17 program over zolt.hpp, built out of tree.
#include <cstdio>
#include <string>

#include <zolt/zolt.hpp>

int main() {
  int failures = 0;
  // The lambda counts failures through a reference and names the failed check on standard error.
  auto expect = [&failures](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "consumer: expected %s\n", what);
      failures++;
    }
  };
  expect(zolt::version() == ZOLT_VERSION_STRING, "the library's version");
  zolt::Handle<String> text = zolt::make_string("hello");
  expect(text && zolt::to_string(text.get()) == "hello", "a String round trip");
  // The Status takes the registered reference, then answers with the error's id and its full
  // description.
  zolt::Status status(Error_Register(Error_CreateFriendly(12, "empty input")));
  expect(status.id() == 12 && status.to_string() == "friendly 12: empty input", "a Status");
  if (failures != 0) return 1;
  // Passing through std::string gives printf a zero-terminated text for %s.
  std::printf("C++ consumer: zolt %s, %s\n", std::string(zolt::version()).c_str(),
              status.to_string().c_str());
  return 0;
}
